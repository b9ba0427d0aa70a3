// Durations and calendar dates: tables of texts and what they store and
// return, the duration prompt in-process, and the display forms.
#include <gtest/gtest.h>

#include <sstream>

#include "datetime.hpp"
#include "support.hpp"
#include "tools.hpp"

namespace {

struct DurationCase {
    std::string_view text;
    std::uint32_t hours, minutes, seconds;
    int valid;
};

// Every text starts from a previous value of 9:9:9, so a row that keeps 9:9:9
// shows that the text left the duration untouched.
const DurationCase durationCases[] = {
    {"03:45", 0, 3, 45, 1},
    {"3:5", 0, 3, 5, 1},
    {"1:02:03", 1, 2, 3, 1},
    {"23:59:59", 23, 59, 59, 1},
    {"03:00", 0, 3, 0, 1},   // whole minutes
    {"00:45", 0, 0, 45, 1},  // under a minute
    {"0:30", 0, 0, 30, 1},
    {"01:00:30", 1, 0, 30, 1},
    {"1:00:00", 1, 0, 0, 1},
    {"0:0:1", 0, 0, 1, 1},
    {"00:00", 0, 0, 0, 0},  // a duration of nothing
    {"0:0", 0, 0, 0, 0},
    {"00:00:00", 0, 0, 0, 0},
    {"7", 7, 0, 0, 0},  // fewer than two fields
    {"3:", 3, 0, 0, 0},
    {"24:00:01", 24, 0, 1, 0},
    {"00:60:01", 0, 60, 1, 0},
    {"60:01", 0, 60, 1, 0},
    {"03:60", 0, 3, 60, 0},
    {"01:02:03x", 9, 9, 9, 0},  // a fourth item: left untouched
    {"01:02:03 ", 9, 9, 9, 0},
    {"03:45x", 0, 3, 45, 1},  // after mm:ss only ":digit" counts
    {"03:45 ", 0, 3, 45, 1},
    {"03:45:", 0, 3, 45, 1},
    {"03:45:6", 3, 45, 6, 1},
    {"12:345", 0, 12, 34, 1},  // a field takes two digits at most
    {"123:45", 12, 0, 0, 0},
    {" 03:45", 0, 0, 0, 0},  // no blank is skipped
    {"", 0, 0, 0, 0},
    {"abc", 0, 0, 0, 0},
    {"03-45", 3, 0, 0, 0},
    {"99:99:99", 99, 99, 99, 0},
    {std::string_view("03:45\0:6", 8), 0, 3, 45, 1},  // the text ends at a NUL
};

TEST(duration, parses_and_validates_every_form) {
    for (const DurationCase& c : durationCases) {
        sTime stored{9, 9, 9};
        EXPECT_EQ(getTimeFromString(ExactText(c.text), &stored), c.valid) << c.text;
        EXPECT_EQ(stored.hours, c.hours) << c.text;
        EXPECT_EQ(stored.minutes, c.minutes) << c.text;
        EXPECT_EQ(stored.seconds, c.seconds) << c.text;
    }
}

TEST(duration, converts_to_seconds_in_32_bits) {
    EXPECT_EQ(durationConverter({3, 2, 1}), 3723);
    EXPECT_EQ(durationConverter({45, 3, 0}), 225);
    EXPECT_EQ(durationConverter({99, 99, 99}), 362439);
    EXPECT_EQ(durationConverter({0, 0, 0}), 0);
    EXPECT_EQ(durationConverter({0, 0, 1193047}), 1904);  // 1193047 hours wrap, no overflow
}

class duration_prompt : public ConsoleTest {};

const std::string prompt = "Dauer\n   -> ";

TEST_F(duration_prompt, reports_an_invalid_answer_and_asks_again) {
    setInput("0:00\n1:30\n");
    sTime stored;
    inputTime(prompt, &stored);
    EXPECT_EQ(output(), prompt + "\nDie eingegebene Uhrzeit 0:00 ist ungueltig!\n" + prompt + "\n");
    EXPECT_EQ(stored.hours, 0u);
    EXPECT_EQ(stored.minutes, 1u);
    EXPECT_EQ(stored.seconds, 30u);
}

TEST_F(duration_prompt, shows_an_empty_answer_and_only_19_characters) {
    // Typed at once or a few bytes per read, the answer is cut at the same byte.
    for (std::size_t piece : {0u, 1u, 3u, 7u}) {
        setInputPieceSize(piece);
        setInput("\n0123456789abcdefghijklmno\n03:45\n");
        sTime stored;
        inputTime(prompt, &stored);
        EXPECT_EQ(output(), prompt + "\nDie eingegebene Uhrzeit  ist ungueltig!\n" + prompt +
                                "\nDie eingegebene Uhrzeit 0123456789abcdefghi ist ungueltig!\n" +
                                prompt + "\n")
            << piece;
        EXPECT_EQ(stored.minutes, 3u) << piece;
        EXPECT_EQ(stored.seconds, 45u) << piece;
    }
    setInputPieceSize(0);
}

TEST_F(duration_prompt, ends_at_end_of_input) {
    setInput("00:00\n");
    sTime stored;
    EXPECT_THROW(inputTime(prompt, &stored), EndOfInput);
}

TEST_F(duration_prompt, prints_with_and_without_hours) {
    struct Case {
        sTime time;
        int force;
        const char* shown;
    } cases[] = {
        {{5, 3, 0}, 0, "03:05"},    {{5, 3, 0}, 1, "00:03:05"}, {{3, 2, 1}, 0, "01:02:03"},
        {{3, 2, 1}, 1, "01:02:03"}, {{0, 0, 0}, 1, "00:00:00"},
    };
    for (const Case& c : cases) {
        setInput("");
        printTime(c.time, c.force);
        EXPECT_EQ(output(), c.shown);
    }
}

TEST(duration, writes_the_file_line_with_hours) {
    std::ostringstream file;
    printTimeIntofile(file, {45, 3, 0});
    printTimeIntofile(file, {3, 2, 1});
    printTimeIntofile(file, {0, 0, 0});
    EXPECT_EQ(file.str(),
              "   <Duration>00:03:45</Duration>\n"
              "   <Duration>01:02:03</Duration>\n"
              "   <Duration>00:00:00</Duration>\n");
}

TEST(date, splits_and_validates_date_texts) {
    struct Case {
        std::string_view text;
        int day, month, year, result;
    } cases[] = {
        {"29:2:2000", 29, 2, 2000, -1},
        {"29:2:2024", 29, 2, 2024, -1},
        {"29:2:1900", 29, 2, 1900, 0},
        {"29:2:2023", 29, 2, 2023, 0},
        {"28:2:2023", 28, 2, 2023, -1},
        {"31:4:2021", 31, 4, 2021, 0},
        {"31:6:2021", 31, 6, 2021, 0},
        {"31:9:2021", 31, 9, 2021, 0},
        {"31:11:2021", 31, 11, 2021, 0},
        {"31:1:2021", 31, 1, 2021, -1},
        {"30:4:2021", 30, 4, 2021, -1},
        {"0:1:2000", 0, 1, 2000, 0},
        {"32:1:2000", 32, 1, 2000, 0},
        {"1:0:2000", 1, 0, 2000, 0},
        {"1:13:2000", 1, 13, 2000, 0},
        {"1:1:1000", 1, 1, 1000, -1},
        {"31:12:9999", 31, 12, 9999, -1},
        {"31:12:999", 31, 12, 999, 0},
        {"1:1:10000", 1, 1, 10000, 0},
        {"24:12:2021:5", 24, 12, 2021, 0},  // a third colon
        {"24:12:2021 am Abend", 24, 12, 2021, -1},
        {"07:03:2021", 7, 3, 2021, -1},
        {":12:2021", 0, 2021, 0, 0},  // the first colon is no separator
        {"24.12.2021", 24, 0, 0, 0},  // no colon: month and year 0
        {"24:12", 24, 12, 0, 0},
        {"", 0, 0, 0, 0},
        {"-5:-3:-2000", -5, -3, -2000, 0},
        {"99999999999:1:2000", 2147483647, 1, 2000, 0},
    };
    for (const Case& c : cases) {
        sDate date{7, 7, 7};
        EXPECT_EQ(getDateFromString(ExactText(c.text), &date), c.result) << c.text;
        EXPECT_EQ(date.day, c.day) << c.text;
        EXPECT_EQ(date.month, c.month) << c.text;
        EXPECT_EQ(date.year, c.year) << c.text;
    }
}

// The first and the last day of every month, and the day after the last.
TEST(date, every_month_has_its_length) {
    struct Month {
        int month, year, days;
    } months[] = {
        {1, 2023, 31}, {2, 2023, 28}, {2, 2024, 29},  {2, 2000, 29},  {2, 1900, 28},
        {3, 2023, 31}, {4, 2023, 30}, {5, 2023, 31},  {6, 2023, 30},  {7, 2023, 31},
        {8, 2023, 31}, {9, 2023, 30}, {10, 2023, 31}, {11, 2023, 30}, {12, 2023, 31},
    };
    for (const Month& m : months) {
        for (auto [day, valid] : {std::pair{1, -1}, {m.days, -1}, {m.days + 1, 0}}) {
            std::string text =
                std::to_string(day) + ":" + std::to_string(m.month) + ":" + std::to_string(m.year);
            sDate date;
            EXPECT_EQ(getDateFromString(ExactText(text), &date), valid) << text;
            EXPECT_EQ(Checkday(day, m.month, m.year), valid) << text;
        }
    }
}

TEST(date, every_test_returns_minus_one_for_true) {
    EXPECT_EQ(isLeapYear(2000), -1);
    EXPECT_EQ(isLeapYear(2024), -1);
    EXPECT_EQ(isLeapYear(1900), 0);
    EXPECT_EQ(isLeapYear(2023), 0);
    EXPECT_EQ(CheckYear(1000), -1);
    EXPECT_EQ(CheckYear(999), 0);
    EXPECT_EQ(CheckYear(10000), 0);
    EXPECT_EQ(CheckMonth(12), -1);
    EXPECT_EQ(CheckMonth(0), 0);
    EXPECT_EQ(Checkday(29, 2, 2000), -1);
    EXPECT_EQ(Checkday(31, 13, 2000), 0);
    EXPECT_EQ(Checkday(1, 1, 5), -1);  // the year's range is not tested here
    EXPECT_EQ(isDateValid({1, 1, 2000}), -1);
    EXPECT_EQ(brake_points_check("1:2:3"), -1);
    EXPECT_EQ(brake_points_check(""), -1);
    EXPECT_EQ(brake_points_check(":1:2:3"), -1);  // the first character is not looked at
    EXPECT_EQ(brake_points_check("1:2:3:"), 0);
}

}  // namespace
