// CD entry and the collection listing, in-process: scripted answers in, the
// exact screen and the stored collection out.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "cds.hpp"
#include "datetime.hpp"
#include "support.hpp"
#include "tools.hpp"

namespace {

// Both fixtures add nothing to ConsoleTest; they exist so that the tests for entering a CD and
// those for listing are reported as two suites.
class cd_entry : public ConsoleTest {};
class listing : public ConsoleTest {};

const std::string heading = "Erfassung einer neuen CD\n" + std::string(50, '=') + "\n\n";
const std::string cdTitlePrompt = "Geben Sie bitte den Titel der CD ein:\n";
// The same question is asked for the CD and for each of its songs, so songPrompts uses it too.
const std::string artistPrompt = "Geben Sie bitte den Interpreten ein:\n";
const std::string yearPrompt = "Geben Sie bitte das Erscheinungsjahr ein:\n";
const std::string songsIntro = "Geben Sie bitte die Daten der Lieder ein:\n";
const std::string songTitlePrompt = "Geben Sie bitte den Titel des Liedes ein:\n";
const std::string durationPrompt =
    "Geben Sie bitte die Dauer des Liedes ein\n   (Format hh:mm:ss oder mm:ss):\n   -> \n";
const std::string anotherSong = "Moechten Sie noch ein weiteres Lied eingeben (j/n)?";

// The screen text of one song whose answers are all taken at the first try. The typed answers are
// not part of the output, so the prompts follow one another directly.
std::string songPrompts(int number) {
    return "Lied " + std::to_string(number) + ":\n" + songTitlePrompt + artistPrompt +
           durationPrompt + anotherSong;
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". The prompts counted here cannot overlap themselves.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(cd_entry, records_a_cd_and_the_listing_shows_it) {
    setInput(
        "Abbey Road\nThe Beatles\n1999\n"
        "Come Together\nLennon\n4:20\nj\n"
        "Something\n\n00:00\n3:03\nn\n");
    createCD();
    // A refused duration repeats the duration prompt alone: after 00:00 the second song's title
    // and artist are not asked again, and 3:03 completes it.
    EXPECT_EQ(output(), heading + cdTitlePrompt + artistPrompt + yearPrompt + songsIntro +
                            songPrompts(1) + "Lied 2:\n" + songTitlePrompt + artistPrompt +
                            durationPrompt + "Die eingegebene Uhrzeit 00:00 ist ungueltig!\n" +
                            durationPrompt + anotherSong);
    ASSERT_EQ(countCDs, 1u);
    const sCD& cd = CDData[0];
    EXPECT_EQ(cd.title, "Abbey Road");
    EXPECT_EQ(cd.artist, "The Beatles");
    EXPECT_EQ(cd.publicationYear, 1999u);
    ASSERT_EQ(cd.numberOfSongs, 2u);
    EXPECT_EQ(cd.Songs[1].title, "Something");
    // The blank line given for the song's artist is stored as no artist at all, not as an empty
    // string. The listing tells the two apart.
    EXPECT_FALSE(cd.Songs[1].artist.has_value());

    // setInput also starts the output afresh, which is why the comparison below sees the listing
    // without the prompts of createCD. The one line given here answers the pause at the end. The
    // total is 4:20 + 3:03 = 7:23.
    setInput("\n");
    ListCDs();
    EXPECT_EQ(output(),
              "\nTitel              : Abbey Road\n"
              "artist             : The Beatles\n"
              "Erscheinungsjahr   : 1999\n"
              "Anzahl Lieder      : 2\n"
              "Lieder\n"
              "1. Come Together (Lennon; 00:04:20)\n"
              "2. Something ( 00:03:03)\n"
              "\nGesamtlaufzeit : 07:23\n" +
                  screen::pause);
}

TEST_F(cd_entry, starts_on_a_cleared_screen) {
    setOutputTerminal(true);
    setInput("Blue\n\n2001\nIntro\n\n1:02:03\nn\n");
    createCD();
    // The two escape sequences, cursor home and clear screen, are 3 and 4 characters long, hence
    // the 7. They are expected here because the output is set to be a terminal; the test above,
    // without that, expects the heading first.
    EXPECT_EQ(output().substr(0, 7 + heading.size()), "\033[H\033[2J" + heading);
}

TEST_F(cd_entry, asks_for_the_year_until_it_is_in_range) {
    // Five answers are refused: 1981, 2027, -2000, abc and 4294969296. The last is 2^32 + 2000 and
    // would pass as 2000 if it were cut to 32 bits. The sixth prompt skips the blank line and
    // takes 2000 from "  2000abc", ignoring the blanks before it and the letters after it.
    setInput("T\n\n1981\n2027\n-2000\nabc\n4294969296\n\n  2000abc\nS\n\n1:01\nn\n");
    createCD();                                  // in 2026 by the test's clock
    EXPECT_EQ(count(output(), yearPrompt), 6u);  // the blank line asks nothing
    EXPECT_EQ(CDData[0].publicationYear, 2000u);
    EXPECT_FALSE(CDData[0].artist.has_value());
}

// The last year taken is the year of the clock, and never one before 2022.
TEST_F(cd_entry, takes_the_years_from_1982_to_the_current_one) {
    struct Case {
        int clockYear;
        std::uint32_t year;
        bool taken;
    } cases[] = {
        {2026, 1982, true},  {2026, 2023, true}, {2026, 2026, true},  {2026, 2027, false},
        {2026, 1981, false}, {2021, 2022, true}, {2021, 2023, false}, {2040, 2040, true},
        {2040, 2041, false}, {2100, 2100, true},
    };
    for (const Case& c : cases) {
        // A new CD goes into the slot numbered countCDs. Without the reset the second case would
        // fill CDData[1], while the checks below read CDData[0].
        resetCollection();
        setClockYear(c.clockYear);
        // A year refused is asked again; 2000 is taken always.
        setInput("T\n\n" + std::to_string(c.year) + "\n2000\nS\n\n1:01\nn\n");
        // When the year is taken at once, the spare 2000 is read as the song's title and S as its
        // artist. The blank line then meets the duration prompt before 1:01 does. That shift is
        // harmless here, as the checks look at the year and its prompts alone.
        createCD();
        EXPECT_EQ(CDData[0].publicationYear, c.taken ? c.year : 2000u)
            << c.year << " in " << c.clockYear;
        EXPECT_EQ(count(output(), yearPrompt), c.taken ? 1u : 2u)
            << c.year << " in " << c.clockYear;
    }
}

// The time zone in TZ for the life of the object, then the one before.
class TimeZone {
  public:
    // The old value is copied into a string before setenv, because the pointer from getenv may not
    // survive a change to the environment. tzset then makes the C library's time functions take up
    // the new zone.
    explicit TimeZone(const char* zone) {
        if (const char* before = std::getenv("TZ")) previous = before;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A TZ that was not set is removed again rather than set to an empty string, which would mean
    // a different zone. As TZ belongs to the whole process, nested objects must end in the reverse
    // order of their making.
    ~TimeZone() {
        if (previous) {
            ::setenv("TZ", previous->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // A copy would put the old zone back a second time, perhaps while another object's zone should
    // be in force.
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

  private:
    // Empty when TZ was not set at all, which is not the same as set to "".
    std::optional<std::string> previous;
};

// The instant of a local time in the time zone in force.
std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    // struct tm counts years from 1900 and months from 0, so December 2026 becomes 126 and 11.
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // A negative value lets mktime find out whether summer time applies. The 0 left by the braces
    // would claim standard time and could shift the result by an hour.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// At namespace scope because the lambda that returns it as the time captures nothing.
std::time_t clockNow = 0;

// The year of the clock in local time, around New Year where the local date
// is a day away from UTC's (UTC-14 is 14 hours ahead of UTC, UTC+12 twelve
// hours behind); 0 when the clock fails.
TEST(current_year, is_the_year_of_the_clock_in_local_time) {
    struct Case {
        const char* zone;
        // Year, month, day, hour, minute and second. Midnight of 1 January 2027 in UTC-14 is still
        // 10:00 on 31 December 2026 in UTC, so a year worked out in UTC would be 2026 and fail
        // that case.
        std::optional<std::array<int, 6>> local;  // empty: the instant below
        // Used when local is empty. Instant 0 is 14:00 on 1 January 1970 in UTC-14 but noon on 31
        // December 1969 in UTC+12. The value -1 is what time returns on failure.
        std::time_t instant;
        std::uint32_t year;
    } cases[] = {
        {"UTC-14", std::array{2026, 12, 31, 23, 59, 59}, 0, 2026},
        {"UTC-14", std::array{2027, 1, 1, 0, 0, 0}, 0, 2027},
        {"UTC+12", std::array{2026, 12, 31, 23, 59, 59}, 0, 2026},
        {"UTC+12", std::array{2027, 1, 1, 0, 0, 0}, 0, 2027},
        {"UTC-14", std::nullopt, 0, 1970},
        {"UTC+12", std::nullopt, 0, 1969},
        {"UTC", std::nullopt, -1, 0},  // the clock failed
    };
    // This is a plain TEST without a fixture, so it saves the system calls and puts them back
    // itself.
    SystemCalls real = systemCalls;
    for (const Case& c : cases) {
        // Must come before localTime, since mktime reads the zone in force, and must live until
        // currentYear has been called.
        TimeZone zone(c.zone);
        const auto& t = c.local;
        clockNow = t ? localTime((*t)[0], (*t)[1], (*t)[2], (*t)[3], (*t)[4], (*t)[5]) : c.instant;
        systemCalls.time = [](std::time_t*) { return clockNow; };
        EXPECT_EQ(currentYear(), c.year) << c.zone << " at " << clockNow;
    }
    systemCalls = real;
}

std::vector<std::time_t> clockReadings;
std::size_t clockReads = 0;

// The clock gives the readings in turn, then the last one for good.
void setClockReadings(std::vector<std::time_t> readings) {
    // The list must hold at least one reading, as the lambda below falls back on the last one.
    clockReadings = std::move(readings);
    clockReads = 0;
    systemCalls.time = [](std::time_t*) {
        // With two readings the index runs 0, 1, 1, 1 and so on: the counter keeps growing while
        // min holds the index at the last element.
        return clockReadings[std::min(clockReads++, clockReadings.size() - 1)];
    };
}

// The last year taken is read again for an answer above it: the new year's
// CDs are taken from its first second, although the prompt came before.
TEST_F(cd_entry, a_cd_of_the_new_year_is_taken_just_after_midnight) {
    // Both instants are built from local time, as the year is taken in local time too. So they lie
    // in 2026 and 2027 in whatever zone the test runs.
    const std::time_t lastSecond = localTime(2026, 12, 31, 23, 59, 59);
    const std::time_t afterMidnight = localTime(2027, 1, 1, 0, 0, 5);
    struct Case {
        const char* what;
        // In the second case 2028 is above 2026, the clock is read again and gives 2027, and 2028
        // is still refused; 2027 then passes at the second prompt. In the third the single reading
        // repeats, so reading again does not help 2027.
        std::vector<std::time_t> clock;
        std::string years;
        std::uint32_t taken;
        std::size_t prompts;
    } cases[] = {
        {"midnight passes at the prompt", {lastSecond, afterMidnight}, "2027\n", 2027, 1},
        {"a year beyond the new one", {lastSecond, afterMidnight}, "2028\n2027\n", 2027, 2},
        {"still the old year", {lastSecond}, "2027\n2026\n", 2026, 2},
    };
    for (const Case& c : cases) {
        resetCollection();
        setClockReadings(c.clock);
        setInput("T\n\n" + c.years + "S\n\n1:01\nn\n");
        createCD();
        EXPECT_EQ(CDData[0].publicationYear, c.taken) << c.what;
        EXPECT_EQ(count(output(), yearPrompt), c.prompts) << c.what;
    }
}

TEST_F(cd_entry, asks_again_for_an_empty_title_and_cuts_long_ones) {
    setInput("\n" + std::string(40, 'x') + "\n   \n2010\nSong\nA\n1:01\nn\n");
    createCD();
    EXPECT_EQ(count(output(), cdTitlePrompt), 2u);
    // The five characters beyond 35 are dropped with their line and do not spill into the artist
    // prompt. Three blanks count as an answer there, unlike an empty line.
    EXPECT_EQ(CDData[0].title, std::string(35, 'x'));
    EXPECT_EQ(CDData[0].artist, "   ");  // the next prompt read the next line
}

TEST_F(cd_entry, ends_the_song_loop_after_the_thirtieth_song) {
    std::string answers = "Thirty\nBand\n2020\n";
    // Even the thirtieth song is answered with j, so it must be the limit that ends the loop and
    // not the answer.
    for (int i = 1; i <= 30; ++i) answers += "Song " + std::to_string(i) + "\n\n1:01\nj\n";
    answers += "left over\n";
    setInput(answers);
    createCD();
    EXPECT_EQ(countCDs, 1u);
    EXPECT_EQ(CDData[0].numberOfSongs, 30u);
    EXPECT_EQ(CDData[0].Songs[29].title, "Song 30");
    EXPECT_EQ(count(output(), anotherSong), 30u);
    EXPECT_TRUE(output().ends_with(songPrompts(30)));
    // The thirtieth j was still read, since the next line to come is the one after it.
    EXPECT_EQ(readAnswerLine(35), "left over");
}

TEST_F(cd_entry, a_full_table_is_kept_and_the_program_goes_on) {
    for (std::uint32_t i = 0; i < maxCDs; ++i) {
        CDData[i] = makeCD("CD " + std::to_string(i), std::nullopt, 2000, {});
    }
    // Filling the slots does not count them, so the count is set by hand.
    countCDs = maxCDs;
    setInput("typed\nnext\n");
    createCD();
    EXPECT_EQ(output(), "Maximum number of cds reached!\n" + screen::pause);
    EXPECT_EQ(countCDs, maxCDs);
    EXPECT_EQ(CDData[99].title, "CD 99");
    // The pause took exactly one line, "typed"; no CD prompt used up the next one.
    EXPECT_EQ(readAnswerLine(35), "next");
}

TEST_F(cd_entry, the_hundredth_cd_can_be_entered) {
    // 99 CDs leave the slot with index 99, the last one, free. This is the other side of the limit
    // tested above.
    countCDs = maxCDs - 1;
    setInput("Last\n\n2022\nS\n\n1:01\nn\n");
    createCD();
    EXPECT_EQ(countCDs, maxCDs);
    EXPECT_EQ(CDData[99].title, "Last");
}

TEST_F(cd_entry, end_of_input_leaves_the_cd_uncounted) {
    setInput("Half\nBand\n2001\nSong\n");
    // The input ends where the song's artist is asked for. The exception leaves createCD before
    // the count goes up, so the half-entered CD is not part of the collection.
    EXPECT_THROW(createCD(), EndOfInput);
    EXPECT_EQ(countCDs, 0u);
}

TEST_F(listing, totals_cover_one_cd_each) {
    struct Case {
        // The order is seconds, minutes, hours: {45, 3, 0} is 3:45. Two songs of 59:30 and 0:30
        // make 3570 + 30 = 3600 seconds, just enough for the form with hours.
        std::vector<sTime> songs;
        const char* total;
    } cases[] = {
        {{{45, 3, 0}}, "03:45"},
        {{{59, 59, 0}}, "59:59"},
        {{{30, 59, 0}, {30, 0, 0}}, "01:00:00"},
        {{{0, 0, 25}}, "25:00:00"},
        {{}, "00:00"},
        {{{30, 0, 0}}, "00:30"},  // an invalid loaded duration counts as stored
    };
    for (const Case& c : cases) {
        resetCollection();
        std::vector<sSong> songs;
        for (sTime t : c.songs) songs.push_back(makeSong("S", std::nullopt, t));
        CDData[0] = makeCD("T", std::nullopt, 2000, songs);
        countCDs = 1;
        setInput("\n");
        ListCDs();
        EXPECT_TRUE(
            output().ends_with("\nGesamtlaufzeit : " + std::string(c.total) + "\n" + screen::pause))
            << output();
    }
}

TEST_F(listing, the_total_line_has_a_short_and_a_long_form) {
    struct Case {
        // From 3600 seconds on the hours are shown, and they do not roll over into days: 90000 /
        // 3600 gives 25.
        int seconds;
        const char* line;
    } cases[] = {
        {225, "\nGesamtlaufzeit : 03:45\n"},     {3599, "\nGesamtlaufzeit : 59:59\n"},
        {3600, "\nGesamtlaufzeit : 01:00:00\n"}, {90000, "\nGesamtlaufzeit : 25:00:00\n"},
        {0, "\nGesamtlaufzeit : 00:00\n"},
    };
    for (const Case& c : cases) {
        // No answer is needed, as addTime only prints; the call clears the output of the case
        // before.
        setInput("");
        addTime(c.seconds);
        EXPECT_EQ(output(), c.line);
    }
}

TEST_F(listing, two_cds_and_ten_songs) {
    std::vector<sSong> ten;
    for (int i = 1; i <= 10; ++i) ten.push_back(makeSong("s" + std::to_string(i), "a", {0, 1, 0}));
    CDData[0] = makeCD("Ten", std::nullopt, 2001, ten);
    // A missing title still gets its line, left blank, while a missing artist gets none; the empty
    // artist here does get one. The second total is 20:00 and not 30:00, so the sum starts again
    // for each CD.
    CDData[1] = makeCD(std::nullopt, "", 2002, {makeSong(std::nullopt, std::nullopt, {0, 20, 0})});
    countCDs = 2;
    setInput("\n");
    ListCDs();
    std::string tenLines;
    for (int i = 1; i <= 10; ++i) {
        tenLines += std::to_string(i) + ". s" + std::to_string(i) + " (a; 00:01:00)\n";
    }
    EXPECT_EQ(output(),
              "\nTitel              : Ten\n"
              "Erscheinungsjahr   : 2001\n"
              "Anzahl Lieder      : 10\n"
              "Lieder\n" +
                  tenLines +
                  "\nGesamtlaufzeit : 10:00\n"
                  "\nTitel              : \n"
                  "artist             : \n"
                  "Erscheinungsjahr   : 2002\n"
                  "Anzahl Lieder      : 1\n"
                  "Lieder\n"
                  "1.  ( 00:20:00)\n"
                  "\nGesamtlaufzeit : 20:00\n" +
                  screen::pause);
}

// Years that only the collection file gives: "abc" loads as 0, "-5" as
// 2^32 - 5; the listing prints the year as a signed number.
TEST_F(listing, odd_loaded_years_are_listed_as_numbers) {
    struct Case {
        // The same 32 bits read as signed: from 2^31 on, 2^32 is taken off, so 4294967291 shows as
        // -5 and 2147483648 as -2147483648.
        std::uint32_t stored;
        const char* shown;
    } cases[] = {
        {0, "0"}, {4294967291u, "-5"}, {2147483647u, "2147483647"}, {2147483648u, "-2147483648"},
        {7, "7"},
    };
    for (const Case& c : cases) {
        resetCollection();
        // A CD without songs still prints the "Lieder" line and a total of 00:00.
        CDData[0] = makeCD("T", std::nullopt, c.stored, {});
        countCDs = 1;
        setInput("\n");
        ListCDs();
        EXPECT_EQ(output(),
                  "\nTitel              : T\nErscheinungsjahr   : " + std::string(c.shown) +
                      "\nAnzahl Lieder      : 0\nLieder\n\nGesamtlaufzeit : 00:00\n" +
                      screen::pause)
            << c.stored;
    }
}

TEST_F(listing, an_empty_collection_pauses_twice) {
    setInput("\n\nnext\n");
    ListCDs();
    EXPECT_EQ(output(),
              "No song created or loaded yet!, you need first of all to load or creat at least "
              "one song to be able to see the listed itmes!\n" +
                  screen::pause + screen::pause);
    // Two lines went to the two pauses; a third pause would have swallowed "next".
    EXPECT_EQ(readAnswerLine(35), "next");
}

TEST_F(listing, placeholders_name_themselves_and_pause) {
    // One line for each of the three pauses.
    setInput("\n\n\n");
    editCd();
    deleteCD();
    searchSong();
    EXPECT_EQ(output(), "editCd\n" + screen::pause + "deleteCd\n" + screen::pause + "searchSong\n" +
                            screen::pause);
}

}  // namespace
