// The quicksort engine and the sort dialog: the order every entry gives, the
// order of equal keys, and random tables checked for order and integrity.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "cds.hpp"
#include "document.hpp"
#include "sort.hpp"
#include "support.hpp"
#include "tools.hpp"

namespace {

// Drives the sort menu with typed input and calls the two quicksort functions directly, then reads
// the resulting order back from the shared table CDData and its counter countCDs. Small fixed
// tables pin exact orders, ties and absent texts included, while the random ones are checked by
// general rules: neighbours in order, no record lost or altered. Because the table and counter are
// global, a test that fills several tables starts each from resetCollection or overwrites the
// records it uses. Input has to be set before sortCDs runs, since the dialog takes both its choice
// and the closing Enter from it.
class sort_dialog : public ConsoleTest {};
class sort_engine : public ConsoleTest {};

const std::string sortMenuScreen = "CDs sortieren\n" + std::string(50, '=') +
                                   "\n\n"
                                   "1. Sortieren nach CD-Titel\n"
                                   "2. Sortieren nach CD-Interpret\n"
                                   "3. Sortieren nach Erscheinungsjahr\n"
                                   "4. Sortieren nach Anzahl Lieder\n"
                                   "5. Sortieren nach Song-Titel\n"
                                   "6. Sortieren nach Song-Interpret\n"
                                   "7. Sortieren nach Song-Duration\n"
                                   "8. Zurueck zum Hauptmenue\n"
                                   "\n"
                                   "Your choice:\n";
// Compared byte for byte with what the dialog prints, so the two have to change together.
const std::string sortedMessage = "\xC2\xB0Sorrting has been suceffully done ..... ok!\n";

// Three CDs whose keys each give another order.
void fillThreeCDs() {
    // Zulu's songs start unordered under each song key: titles b, C, a; artists z, absent, y;
    // durations 3:00, 1:00, 2:00. No two of them tie, so each song entry has exactly one right
    // result.
    CDData[0] = makeCD("Zulu", "a", 2001,
                       {makeSong("b", "z", {0, 3, 0}), makeSong("C", std::nullopt, {0, 1, 0}),
                        makeSong("a", "y", {0, 2, 0})});
    CDData[1] = makeCD("alpha", std::nullopt, 1999, {makeSong("one", "x", {1, 1, 0})});
    CDData[2] = makeCD("Mike", "b", 2010,
                       {makeSong("two", "x", {1, 1, 0}), makeSong("three", "x", {2, 1, 0})});
    // Only the first three slots are written; the counter is what makes them the table, whatever
    // later slots hold.
    countCDs = 3;
}

// Joins the titles in table order, with "~" for an absent one, so a whole order can be compared as
// one string such as "Mike,Zulu,alpha".
std::string cdOrder() {
    std::string order;
    for (std::uint32_t i = 0; i < countCDs; ++i)
        order += (i ? "," : "") + CDData[i].title.value_or("~");
    return order;
}

// The same for the songs of the CD at index cd, which is a position in the table and so changes
// when CDs are sorted.
std::string songOrder(std::uint32_t cd) {
    std::string order;
    for (std::uint32_t j = 0; j < CDData[cd].numberOfSongs; ++j) {
        order += (j ? "," : "") + CDData[cd].Songs[j].title.value_or("~");
    }
    return order;
}

TEST_F(sort_dialog, every_entry_sorts_by_its_label) {
    struct Case {
        const char* entry;
        const char* cds;
        const char* songsOfZulu;
    } cases[] = {
        {"1", "Mike,Zulu,alpha", "b,C,a"},  // bytes: upper case first
        {"2", "Zulu,Mike,alpha", "b,C,a"},  // the absent artist last
        {"3", "alpha,Zulu,Mike", "b,C,a"},  // year: 1999, 2001, 2010
        {"4", "alpha,Mike,Zulu", "b,C,a"},  // songs: 1, 2, 3
        {"5", "Zulu,alpha,Mike", "C,a,b"}, {"6", "Zulu,alpha,Mike", "a,b,C"},  // y, z, absent
        {"7", "Zulu,alpha,Mike", "C,a,b"},                                     // 1:00, 2:00, 3:00
        {"8", "Zulu,alpha,Mike", "b,C,a"},
    };
    for (const Case& c : cases) {
        // Each entry needs the unsorted table again; otherwise it would start from the order the
        // previous entry left.
        resetCollection();
        fillThreeCDs();
        // The first line is the menu choice, the empty one answers the pause after it.
        setInput(std::string(c.entry) + "\n\n");
        sortCDs();
        EXPECT_EQ(cdOrder(), c.cds) << "entry " << c.entry;
        // Zulu has to be looked up by title because CD sorts move it: entry 3 leaves it at index
        // 1, entry 5 at index 0.
        auto zulu = std::find_if(CDData.begin(), CDData.begin() + countCDs,
                                 [](const sCD& cd) { return cd.title == "Zulu"; });
        EXPECT_EQ(songOrder(static_cast<std::uint32_t>(zulu - CDData.begin())), c.songsOfZulu)
            << "entry " << c.entry;
    }
}

// Years loaded from a file may be anywhere in the 32-bit range: years 2^31
// or more apart sort by their value, negative ones first.
TEST_F(sort_dialog, years_far_apart_sort_by_their_value) {
    const std::int32_t years[] = {-2000000000, 0, 2000000000};
    // The three rotations put each year once at each position, so the result cannot come from a
    // lucky starting order.
    for (int rotation = 0; rotation < 3; ++rotation) {
        resetCollection();
        for (int i = 0; i < 3; ++i) {
            std::int32_t year = years[(i + rotation) % 3];
            // The year is stored unsigned, so -2000000000 is held as 2294967296 and would come
            // last if compared that way. The title repeats the signed year, which lets cdOrder
            // show the years themselves.
            CDData[static_cast<std::size_t>(i)] =
                makeCD(std::to_string(year), std::nullopt, static_cast<std::uint32_t>(year), {});
        }
        countCDs = 3;
        setInput("3\n\n");
        sortCDs();
        EXPECT_EQ(cdOrder(), "-2000000000,0,2000000000") << "rotation " << rotation;
    }
}

TEST_F(sort_dialog, confirms_and_pauses) {
    // The 9 is no menu entry: the menu appears a second time, and only then does 3 sort.
    setInput("9\n3\n\n");
    sortCDs();
    EXPECT_EQ(output(), sortMenuScreen + sortMenuScreen + sortedMessage + screen::pause);
    setInput("8\n\n");
    sortCDs();
    EXPECT_EQ(output(),
              sortMenuScreen + "Press Enter to get back to the main menue ..!\n" + screen::pause);
}

TEST_F(sort_dialog, the_listing_and_the_next_save_show_the_new_order) {
    fillThreeCDs();
    setInput("1\n\n");
    sortCDs();
    std::ostringstream document;
    // Saving and listing both work from the table itself, so the order the sort leaves there has
    // to appear in each.
    saveCd(document);
    std::string text = document.str();
    EXPECT_LT(text.find("<Title>Mike</Title>"), text.find("<Title>Zulu</Title>"));
    EXPECT_LT(text.find("<Title>Zulu</Title>"), text.find("<Title>alpha</Title>"));
    setInput("\n");
    ListCDs();
    EXPECT_TRUE(output().starts_with("\nTitel              : Mike\n")) << output();
}

// Comparators are passed as plain functions and can carry no state, so the count is global and
// each test sets it to 0 before sorting.
int comparisons = 0;
int countingCompare(const void* a, const void* b) {
    ++comparisons;
    return numSort(a, b);
}

TEST_F(sort_engine, an_empty_range_or_one_record_calls_no_comparator) {
    comparisons = 0;
    // Bounds are inclusive, so 0 to -1 is the empty range and 0 to 0 a single record.
    quickSort(0, -1, countingCompare, cdYearKey);
    CDData[0] = makeCD("A", std::nullopt, 1, {});
    countCDs = 1;
    quickSort(0, 0, countingCompare, cdYearKey);
    quickSort1(0, -1, countingCompare, songDurationKey, 0);
    EXPECT_EQ(comparisons, 0);
    // The same edge through the dialog: a song sort meets a CD that has no songs.
    setInput("7\n\n");
    sortCDs();
    EXPECT_EQ(CDData[0].title, "A");
}

// Pins the order of ties, which is not the order of entry. With the last record as pivot and only
// smaller ones moved ahead of it, X,Y,Z first becomes Z,Y,X as the pivot changes places with X;
// the remaining pair Y,X is then exchanged, giving Z,X,Y. A stable sort would fail here.
TEST_F(sort_engine, equal_keys_end_as_lomuto_leaves_them) {
    struct Case {
        std::vector<std::pair<const char*, Text>> cds;  // title, artist
        const char* order;
    } cases[] = {
        {{{"X", "same"}, {"Y", "same"}}, "Y,X"},  // a range of two equal records is exchanged
        {{{"X", "same"}, {"Y", "same"}, {"Z", "same"}}, "Z,X,Y"},
        {{{"1", "b"}, {"2", std::nullopt}, {"3", "a"}}, "3,1,2"},
        {{{"1", std::nullopt}, {"2", "b"}, {"3", "a"}}, "3,2,1"},
        {{{"1", std::nullopt}, {"2", std::nullopt}}, "2,1"},
    };
    for (const Case& c : cases) {
        resetCollection();
        for (const auto& [title, artist] : c.cds) CDData[countCDs++] = makeCD(title, artist, 0, {});
        // The cast comes before the subtraction so that the upper bound is computed as a signed
        // number.
        quickSort(0, static_cast<int>(countCDs) - 1, stringSort, cdArtistKey);
        EXPECT_EQ(cdOrder(), c.order);
    }
}

// A key code outside a table, the first one past it (4 for CDs, 3 for
// songs) as much as any other, compares and moves nothing.
TEST_F(sort_engine, an_unknown_key_code_changes_nothing) {
    for (int code : {4, 7, -1}) {
        fillThreeCDs();
        comparisons = 0;
        quickSort(0, 2, countingCompare, code);
        EXPECT_EQ(comparisons, 0) << code;
        EXPECT_EQ(cdOrder(), "Zulu,alpha,Mike") << code;
    }
    for (int code : {3, 7, -1}) {
        fillThreeCDs();
        comparisons = 0;
        // The last argument selects the CD; index 0 is Zulu, whose three songs fill the range 0 to
        // 2.
        quickSort1(0, 2, countingCompare, code, 0);
        EXPECT_EQ(comparisons, 0) << code;
        EXPECT_EQ(songOrder(0), "b,C,a") << code;
    }
}

TEST(comparators, compare_numbers_and_bytes) {
    // A numeric key travels in the pointer's own value and is never dereferenced, whereas
    // stringSort receives real pointers to characters.
    auto number = [](std::intptr_t n) { return reinterpret_cast<const void*>(n); };
    // Only the sign of a comparison counts.
    EXPECT_LT(numSort(number(3), number(10)), 0);
    EXPECT_GT(numSort(number(10), number(3)), 0);
    EXPECT_EQ(numSort(number(5), number(5)), 0);
    EXPECT_LT(numSort(number(-1), number(1)), 0);
    // Only the low 32 bits count, read as a signed number: a key widened
    // without its sign is the same key.
    EXPECT_EQ(numSort(number(static_cast<std::intptr_t>(0xFFFFFFFFu)), number(-1)), 0);
    EXPECT_LT(numSort(number(static_cast<std::intptr_t>(0xFFFFFFFFu)), number(0)), 0);
    // Keys 2^31 or more apart, whose difference does not fit in 32 bits.
    EXPECT_LT(numSort(number(-2000000000), number(2000000000)), 0);
    EXPECT_GT(numSort(number(2000000000), number(-2000000000)), 0);
    // The smallest int is written as a subtraction because 2147483648 does not fit in an int.
    EXPECT_LT(numSort(number(-2147483647 - 1), number(2147483647)), 0);
    EXPECT_GT(numSort(number(2147483647), number(-2147483647 - 1)), 0);
    EXPECT_LT(stringSort("Zebra", "apple"), 0);
    EXPECT_LT(stringSort("abc", "abcd"), 0);
    // Holds only if bytes compare as unsigned: 0xC3 is 195, above 'z' at 122, but would be -61 as
    // a signed char.
    EXPECT_LT(stringSort("z", "\xC3\xA4"), 0);  // bytes above 127 after ASCII
    EXPECT_EQ(stringSort("same", "same"), 0);
    // A null key stands for an absent text and comes after every present one, while the empty
    // string is present and comes first.
    EXPECT_LT(stringSort("", nullptr), 0);
    EXPECT_GT(stringSort(nullptr, "a"), 0);
    EXPECT_EQ(stringSort(nullptr, nullptr), 0);
}

// A CD in words: its own fields, and each song, to see that records travel
// whole.
std::string describeHeader(const sCD& cd) {
    // "~" marks an absent text. randomText produces neither it nor the separators, so absent
    // differs from empty and fields cannot run together.
    return cd.title.value_or("~") + "|" + cd.artist.value_or("~") + "|" +
           std::to_string(cd.publicationYear);
}

std::vector<std::string> describeSongs(const sCD& cd) {
    std::vector<std::string> songs;
    for (std::uint32_t j = 0; j < cd.numberOfSongs; ++j) {
        songs.push_back(cd.Songs[j].title.value_or("~") + "/" + cd.Songs[j].artist.value_or("~") +
                        "/" + std::to_string(durationConverter(cd.Songs[j].duration)));
    }
    return songs;
}

std::string describeCD(const sCD& cd) {
    std::string all = describeHeader(cd);
    for (const std::string& song : describeSongs(cd)) all += ";" + song;
    return all;
}

// The pointer refers into the given text, so it is valid only while that text lives unchanged.
const void* textKeyOf(const Text& text) { return text ? text->c_str() : nullptr; }

// Equal neighbours count as ordered, since ties may end either way round.
bool inOrder(const Text& a, const Text& b) { return stringSort(textKeyOf(a), textKeyOf(b)) <= 0; }

// Gives 0 to below - 1; below must not be 0.
std::uint32_t pick(std::mt19937& random, std::uint32_t below) {
    return static_cast<std::uint32_t>(random() % below);
}

// One text in five is absent, the others have 0 to 2 characters from five, so ties, empty texts
// and prefixes are frequent. 0xC3 brings in a byte above 127.
Text randomText(std::mt19937& random) {
    if (pick(random, 5) == 0) return std::nullopt;
    std::string text;
    for (std::uint32_t k = pick(random, 3); k-- > 0;) text += "aAbB\xC3"[pick(random, 5)];
    return text;
}

void fillRandomTable(std::mt19937& random) {
    resetCollection();
    // 0 to 100 CDs, each with 0 to 30 songs, so empty and single-record ranges turn up too.
    countCDs = pick(random, 101);
    for (std::uint32_t i = 0; i < countCDs; ++i) {
        std::vector<sSong> songs(pick(random, 31));
        for (sSong& song : songs) {
            song = makeSong(randomText(random), randomText(random),
                            {pick(random, 60), pick(random, 60), pick(random, 3)});
        }
        // Years as a file may hold them: anywhere in the 32-bit range.
        CDData[i] = makeCD(randomText(random), randomText(random),
                           static_cast<std::uint32_t>(random()), songs);
    }
}

void expectCdKeysInOrder(int entry) {
    // Starting at 1 and looking back avoids countCDs - 1, which would wrap around for an empty
    // table.
    for (std::uint32_t i = 1; i < countCDs; ++i) {
        const sCD& a = CDData[i - 1];
        const sCD& b = CDData[i];
        if (entry == 1) {
            EXPECT_TRUE(inOrder(a.title, b.title));
        }
        if (entry == 2) {
            EXPECT_TRUE(inOrder(a.artist, b.artist));
        }
        if (entry == 3) {
            // Years are compared as signed, the way the sort orders them: a stored 4294967295 is
            // -1 and belongs before 0.
            EXPECT_LE(static_cast<std::int32_t>(a.publicationYear),
                      static_cast<std::int32_t>(b.publicationYear));
        }
        if (entry == 4) {
            EXPECT_LE(a.numberOfSongs, b.numberOfSongs);
        }
    }
}

void expectSongKeysInOrder(int entry) {
    for (std::uint32_t i = 0; i < countCDs; ++i) {
        const sCD& cd = CDData[i];
        // Songs are compared only within their own CD; there is no order across CDs.
        for (std::uint32_t j = 1; j < cd.numberOfSongs; ++j) {
            const sSong& a = cd.Songs[j - 1];
            const sSong& b = cd.Songs[j];
            if (entry == 5) {
                EXPECT_TRUE(inOrder(a.title, b.title));
            }
            if (entry == 6) {
                EXPECT_TRUE(inOrder(a.artist, b.artist));
            }
            if (entry == 7) {
                EXPECT_LE(durationConverter(a.duration), durationConverter(b.duration));
            }
        }
    }
}

TEST_F(sort_engine, random_tables_come_out_ordered_and_whole) {
    // The fixed seed makes a failing table come back on the next run.
    std::mt19937 random(20261222);
    for (int round = 0; round < 30; ++round) {
        for (int entry = 1; entry <= 7; ++entry) {
            // A fresh table for each entry keeps one sort from starting on the result of another.
            fillRandomTable(random);
            std::vector<std::string> cdsBefore;
            std::vector<std::string> headersBefore;
            std::vector<std::vector<std::string>> songsBefore;
            for (std::uint32_t i = 0; i < countCDs; ++i) {
                cdsBefore.push_back(describeCD(CDData[i]));
                headersBefore.push_back(describeHeader(CDData[i]));
                songsBefore.push_back(describeSongs(CDData[i]));
            }
            setInput(std::to_string(entry) + "\n\n");
            sortCDs();
            if (entry <= 4) {
                expectCdKeysInOrder(entry);
                std::vector<std::string> cdsAfter;
                for (std::uint32_t i = 0; i < countCDs; ++i)
                    cdsAfter.push_back(describeCD(CDData[i]));
                // Ties may land in any order, so both lists are sorted before comparing. A record
                // lost, doubled or mixed with another still shows as a difference.
                std::sort(cdsBefore.begin(), cdsBefore.end());
                std::sort(cdsAfter.begin(), cdsAfter.end());
                ASSERT_EQ(cdsAfter, cdsBefore) << "entry " << entry;
            } else {
                expectSongKeysInOrder(entry);
                for (std::uint32_t i = 0; i < countCDs; ++i) {
                    // Song sorts must leave CD i at index i, so headers are compared by position,
                    // and songs against the same CD's earlier ones, which also catches a song that
                    // strayed to another CD.
                    ASSERT_EQ(describeHeader(CDData[i]), headersBefore[i]);  // the CD stays put
                    std::vector<std::string> songsAfter = describeSongs(CDData[i]);
                    std::sort(songsAfter.begin(), songsAfter.end());
                    std::sort(songsBefore[i].begin(), songsBefore[i].end());
                    ASSERT_EQ(songsAfter, songsBefore[i]) << "entry " << entry << ", CD " << i;
                }
            }
        }
    }
}

}  // namespace
