// Console tools: every answer the program reads from standard input goes
// through these routines, which take one line at a time. Also the shared
// helpers for numbers, running times and the sort comparators.
#include "tools.hpp"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <thread>

namespace {

void sleepOnSteadyClock(std::chrono::nanoseconds duration) {
    // sleep_for waits on the steady clock, so a change of the wall clock
    // neither shortens nor stretches the pause.
    std::this_thread::sleep_for(duration);
}

bool standardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool isDigit(int c) { return c >= '0' && c <= '9'; }

// Reads an unsigned decimal number as "%u" does after the white space:
// an optional sign, then digits. Empty when there are no digits, or when the
// number does not fit in 32 bits (negative numbers other than 0 included).
std::optional<std::uint32_t> readUnsignedDecimal() {
    skipWhiteSpaceAcrossLines();
    bool negative = false;
    int c = std::cin.peek();
    if (c == '+' || c == '-') {
        negative = c == '-';
        std::cin.get();
    }
    if (!isDigit(std::cin.peek())) return std::nullopt;
    std::uint64_t value = 0;
    bool tooLarge = false;
    while (isDigit(std::cin.peek())) {
        value = value * 10 + static_cast<std::uint64_t>(std::cin.get() - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            tooLarge = true;
            value = std::numeric_limits<std::uint32_t>::max();
        }
    }
    if (tooLarge || (negative && value != 0)) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

void (*sleepFunction)(std::chrono::nanoseconds duration) = sleepOnSteadyClock;
bool (*outputIsTerminal)() = standardOutputIsTerminal;

void skipWhiteSpaceAcrossLines() {
    for (;;) {
        int c = std::cin.peek();
        if (c == std::char_traits<char>::eof()) throw EndOfInput{};
        if (!isCSpace(c)) return;
        std::cin.get();
    }
}

void clearScreen() {
    if (outputIsTerminal()) std::cout << "\033[H\033[2J" << std::flush;
}

void clearBuffer() {
    for (;;) {
        int c = std::cin.get();
        if (c == '\n' || c == std::char_traits<char>::eof()) return;
    }
}

void waitForEnter() {
    std::cout << "\nBitte Eingabetaste druecken ..." << std::flush;
    clearBuffer();
}

int askYesOrNo(std::string_view Question) {
    for (;;) {
        std::cout << Question << std::flush;
        int answer = std::cin.get();
        if (answer == std::char_traits<char>::eof()) throw EndOfInput{};
        if (answer != '\n') clearBuffer();
        if (answer == 'j' || answer == 'J') return 1;
        if (answer == 'n' || answer == 'N') return 0;
    }
}

void printLogo() {
    std::ifstream logo("Logo.txt", std::ios::binary);
    if (!logo) {
        std::cout << "Logo not found\n\n";
        return;
    }
    char piece[4096];
    while (logo.read(piece, sizeof piece) || logo.gcount() > 0) {
        std::cout.write(piece, logo.gcount());
    }
    std::cout << "\n\n";
}

void delay(float number_of_seconds) {
    if (!(number_of_seconds > 0.0f)) return;
    sleepFunction(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(static_cast<double>(number_of_seconds))));
}

void printLine(char zeichen, std::uint32_t limit) {
    std::cout << std::string(limit, zeichen) << "\n\n";
}

std::string readAnswerLine(std::uint32_t maxLength) {
    if (std::cin.peek() == std::char_traits<char>::eof()) throw EndOfInput{};
    std::string answer;
    while (answer.size() < maxLength) {
        int c = std::cin.peek();
        if (c == '\n' || c == std::char_traits<char>::eof()) break;
        answer.push_back(static_cast<char>(std::cin.get()));
    }
    clearBuffer();
    // A NUL byte ends a text, as it does in the collection file.
    answer.resize(untilNul(answer).size());
    return answer;
}

int getText(std::string_view prompt, std::uint32_t maxLength, Text* pointerToString,
            int stringOption) {
    if (pointerToString == nullptr) return 0;
    pointerToString->reset();
    for (;;) {
        std::cout << prompt << '\n';
        std::string answer = readAnswerLine(maxLength);
        if (!answer.empty()) {
            *pointerToString = std::move(answer);
            return 1;
        }
        if (stringOption != 0) return 1;
    }
}

void getNumber(std::string_view prompt, std::uint32_t* pointerToInteger, std::uint32_t min,
               std::uint32_t max) {
    for (;;) {
        std::cout << prompt << '\n';
        std::optional<std::uint32_t> number = readUnsignedDecimal();
        clearBuffer();
        if (number && *number >= min && *number <= max) {
            *pointerToInteger = *number;
            return;
        }
    }
}

void spacesRemove(std::string_view* zeilenanfang, std::string_view zeile) {
    std::size_t first = zeile.find_first_not_of(" \t");
    *zeilenanfang =
        first == std::string_view::npos ? zeile.substr(zeile.size()) : zeile.substr(first);
}

void appendTotalTime(std::string& out, int a) {
    int hh = a / 3600;
    int mm = (a - 3600 * hh) / 60;
    int ss = a - 3600 * hh - 60 * mm;
    out += "\nGesamtlaufzeit : ";
    if (hh > 0) {
        appendWithMinimumDigits(out, hh, 2);
        out += ':';
    }
    appendWithMinimumDigits(out, mm, 2);
    out += ':';
    appendWithMinimumDigits(out, ss, 2);
    out += '\n';
}

void addTime(int a) {
    std::string line;
    appendTotalTime(line, a);
    std::cout << line;
}

int durationConverter(sTime a) {
    // Unsigned arithmetic wraps instead of overflowing; the result is the
    // low 32 bits read as a signed number.
    std::uint32_t seconds = a.hours * 3600u + a.minutes * 60u + a.seconds;
    return static_cast<int>(static_cast<std::int32_t>(seconds));
}

int numSort(const void* num1, const void* num2) {
    auto difference =
        reinterpret_cast<std::uintptr_t>(num1) - reinterpret_cast<std::uintptr_t>(num2);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(difference));
}

int stringSort(const void* string1, const void* string2) {
    // An absent text sorts after every present one; two absent texts are equal.
    if (string1 == nullptr || string2 == nullptr) {
        return (string1 == nullptr) - (string2 == nullptr);
    }
    return std::strcmp(static_cast<const char*>(string1), static_cast<const char*>(string2));
}

void appendWithMinimumDigits(std::string& out, long long value, int digits) {
    unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    // Built from the right in a local buffer, then appended at once.
    char text[48];
    char* end = text + sizeof text;
    char* first = end;
    do {
        *--first = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    for (int pad = std::min(digits, 40) - static_cast<int>(end - first); pad > 0; --pad)
        *--first = '0';
    if (value < 0) *--first = '-';
    out.append(first, end);
}

void appendZeroPadded(std::string& out, long long value, int width) {
    appendWithMinimumDigits(out, value, value < 0 ? width - 1 : width);
}

std::string_view untilNul(std::string_view text) { return text.substr(0, text.find('\0')); }

std::int32_t leadingInteger(std::string_view text) {
    std::size_t position = 0;
    while (position < text.size() && isCSpace(static_cast<unsigned char>(text[position]))) {
        ++position;
    }
    bool negative = false;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    while (position < text.size() && isDigit(static_cast<unsigned char>(text[position]))) {
        magnitude = std::min(limit, magnitude * 10 + (text[position] - '0'));
        ++position;
    }
    std::int64_t value = negative ? -magnitude : std::min(magnitude, limit - 1);
    return static_cast<std::int32_t>(value);
}
