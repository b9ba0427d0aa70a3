// Song durations: their text form, the validity rule, the duration prompt,
// display and the collection file's Duration line. Calendar dates: splitting
// a day:month:year text and testing it against the Gregorian calendar. The
// year of the clock.
#include "datetime.hpp"

#include <iostream>
#include <ostream>

#include "syscalls.hpp"
#include "tools.hpp"

namespace {

constexpr int trueValue = -1;
constexpr int falseValue = 0;

int truth(bool value) { return value ? trueValue : falseValue; }

// Takes one or two digits at *position, as "%2[0-9]" does.
bool takeField(std::string_view text, std::size_t* position, std::uint32_t* value) {
    std::size_t start = *position;
    while (*position < text.size() && *position - start < 2 && text[*position] >= '0' &&
           text[*position] <= '9') {
        *value = *value * 10 + static_cast<std::uint32_t>(text[*position] - '0');
        ++*position;
    }
    return *position > start;
}

bool takeColon(std::string_view text, std::size_t* position) {
    if (*position >= text.size() || text[*position] != ':') return false;
    ++*position;
    return true;
}

// A duration of the mm:ss or hh:mm:ss form (fieldsTaken 2 or 3) that lies
// within a day and is not zero; 03:00 and 00:45 are songs like any other.
bool isValidDuration(const sTime& time, int fieldsTaken) {
    bool zero = time.hours == 0 && time.minutes == 0 && time.seconds == 0;
    return fieldsTaken >= 2 && time.hours <= 23 && time.minutes <= 59 && time.seconds <= 59 &&
           !zero;
}

// Position just after the n-th colon counted from the second character, or
// npos when the text holds fewer.
std::size_t afterColon(std::string_view text, int n) {
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == ':' && --n == 0) return i + 1;
    }
    return std::string_view::npos;
}

int numberAfterColon(std::string_view text, int n) {
    text = untilNul(text);
    std::size_t start = afterColon(text, n);
    return start == std::string_view::npos ? 0 : leadingInteger(text.substr(start));
}

}  // namespace

int getTimeFromString(std::string_view Input, sTime* Dauer) {
    Input = untilNul(Input);
    std::uint32_t fields[3] = {0, 0, 0};
    std::size_t position = 0;
    // The count of fields (and the final character) that the scan takes
    // decides the form, like "%2[0-9]:%2[0-9]:%2[0-9]%c".
    int count = 0;
    if (takeField(Input, &position, &fields[0])) {
        count = 1;
        if (takeColon(Input, &position) && takeField(Input, &position, &fields[1])) {
            count = 2;
            if (takeColon(Input, &position) && takeField(Input, &position, &fields[2])) {
                count = position < Input.size() ? 4 : 3;
            }
        }
    }
    if (count == 4) return 0;
    sTime parsed;
    if (count == 2) {
        parsed.minutes = fields[0];
        parsed.seconds = fields[1];
    } else {
        parsed.hours = fields[0];
        parsed.minutes = fields[1];
        parsed.seconds = fields[2];
    }
    *Dauer = parsed;
    return isValidDuration(parsed, count) ? 1 : 0;
}

void inputTime(std::string_view prompt, sTime* Dauer) {
    constexpr std::uint32_t keptCharacters = 19;
    for (;;) {
        std::cout << prompt << '\n';
        std::string answer = readAnswerLine(keptCharacters);
        if (getTimeFromString(answer, Dauer) == 1) return;
        std::cout << "Die eingegebene Uhrzeit " << answer << " ist ungueltig!\n";
    }
}

void appendTime(std::string& out, sTime Dauer, int forcePrintHour) {
    // The fields are printed as ints, as "%02i" does.
    if (Dauer.hours != 0 || forcePrintHour != 0) {
        appendZeroPadded(out, static_cast<std::int32_t>(Dauer.hours), 2);
        out += ':';
    }
    appendZeroPadded(out, static_cast<std::int32_t>(Dauer.minutes), 2);
    out += ':';
    appendZeroPadded(out, static_cast<std::int32_t>(Dauer.seconds), 2);
}

void appendTimeLine(std::string& out, sTime Dauer) {
    out += "   <Duration>";
    appendTime(out, Dauer, 1);
    out += "</Duration>\n";
}

void printTime(sTime Dauer, int forcePrintHour) {
    std::string text;
    appendTime(text, Dauer, forcePrintHour);
    std::cout << text;
}

void printTimeIntofile(std::ostream& datei, sTime Dauer) {
    std::string line;
    appendTimeLine(line, Dauer);
    datei << line;
}

int isLeapYear(int year) { return truth((year % 4 == 0 && year % 100 != 0) || year % 400 == 0); }

int CheckYear(int year) { return truth(year >= 1000 && year <= 9999); }

int CheckMonth(int month) { return truth(month >= 1 && month <= 12); }

int Checkday(int day, int month, int year) {
    bool longMonth = month == 1 || month == 3 || month == 5 || month == 7 || month == 8 ||
                     month == 10 || month == 12;
    bool shortMonth = month == 4 || month == 6 || month == 9 || month == 11;
    if (day >= 1 && day <= 31 && longMonth) return trueValue;
    if (day >= 1 && day <= 30 && shortMonth) return trueValue;
    if (day >= 1 && day <= 28 && month == 2) return trueValue;
    return truth(day == 29 && month == 2 && isLeapYear(year) != 0);
}

int isDateValid(sDate date) {
    if (CheckYear(date.year) == 0) return falseValue;
    if (CheckMonth(date.month) == 0) return falseValue;
    return Checkday(date.day, date.month, date.year);
}

int getDay(std::string_view day) { return leadingInteger(untilNul(day)); }

int getMonth(std::string_view month) { return numberAfterColon(month, 1); }

int getYear(std::string_view Year) { return numberAfterColon(Year, 2); }

int brake_points_check(std::string_view date) {
    return truth(afterColon(untilNul(date), 3) == std::string_view::npos);
}

int getDateFromString(std::string_view input, sDate* date) {
    date->day = getDay(input);
    date->month = getMonth(input);
    date->year = getYear(input);
    return truth(isDateValid(*date) != 0 && brake_points_check(input) != 0);
}

std::uint32_t currentYear() {
    std::time_t now = systemCalls.time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) return 0;
    return static_cast<std::uint32_t>(local.tm_year + 1900);
}
