// The collection looked up from the command line through its own interface:
// the case folding, what a CD mentions, and the listing and search of a file
// with their statuses and their lines on standard error.
#include "lookup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;

// Three CDs: one with a song, one whose performer and first song have
// umlauts, one without songs.
const std::string collection =
    "<Data>\n"
    " <CD>\n  <Title>Nachtfahrt</Title>\n  <Interpret>Die Laternen</Interpret>\n"
    "  <YearOfAppearance>1994</YearOfAppearance>\n"
    "  <Song>\n   <Title>Abfahrt</Title>\n   <Interpret>Die Laternen</Interpret>\n"
    "   <Duration>00:03:45</Duration>\n  </Song>\n </CD>\n"
    " <CD>\n  <Title>Lieder</Title>\n  <Interpret>J\xC3\xBCrgen \xC3\x96zt\xC3\xBCrk</Interpret>\n"
    "  <YearOfAppearance>2001</YearOfAppearance>\n"
    "  <Song>\n   <Title>\xC3\x9C"
    "berfahrt</Title>\n   <Duration>00:04:00</Duration>\n  </Song>\n"
    "  <Song>\n   <Title>Heimweg</Title>\n   <Interpret>Gast</Interpret>\n"
    "   <Duration>01:02:03</Duration>\n  </Song>\n </CD>\n"
    " <CD>\n  <Title>Leer</Title>\n  <YearOfAppearance>2010</YearOfAppearance>\n </CD>\n"
    "</Data>\n";

// Each CD as "Auflisten" shows it.
const std::string first =
    "\nTitel              : Nachtfahrt\n"
    "artist             : Die Laternen\n"
    "Erscheinungsjahr   : 1994\n"
    "Anzahl Lieder      : 1\n"
    "Lieder\n"
    "1. Abfahrt (Die Laternen; 00:03:45)\n"
    "\nGesamtlaufzeit : 03:45\n";
const std::string second =
    "\nTitel              : Lieder\n"
    "artist             : J\xC3\xBCrgen \xC3\x96zt\xC3\xBCrk\n"
    "Erscheinungsjahr   : 2001\n"
    "Anzahl Lieder      : 2\n"
    "Lieder\n"
    "1. \xC3\x9C"
    "berfahrt ( 00:04:00)\n"
    "2. Heimweg (Gast; 01:02:03)\n"
    "\nGesamtlaufzeit : 01:06:03\n";
const std::string third =
    "\nTitel              : Leer\n"
    "Erscheinungsjahr   : 2010\n"
    "Anzahl Lieder      : 0\n"
    "Lieder\n"
    "\nGesamtlaufzeit : 00:00\n";

class lookup : public ConsoleTest {};

TEST(folded_case, lowers_ascii_letters_and_umlauts_and_nothing_else) {
    struct Case {
        std::string text, folded;
    } cases[] = {
        {"Abc XYZ 09", "abc xyz 09"},
        {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
        {"\xC3\xA4\xC3\xB6\xC3\xBC", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // äöü stay
        {"\xC3\x9F \xC3\x89", "\xC3\x9F \xC3\x89"},                // ß, É stay
        {"\x84\x96", "\x84\x96"},                                  // no lead byte
        {"A\xC3", "a\xC3"},                                        // a lead byte at the end
    };
    for (const Case& c : cases) EXPECT_EQ(foldedCase(c.text), c.folded) << c.text;
}

// A search lists each CD that holds the text anywhere, in the listing's
// order and form, whole: its total stays the CD's.
TEST_F(lookup, lists_the_cds_that_hold_the_text) {
    writeFile("FinalCDS.xml", collection);
    struct Case {
        const char* text;
        int status;
        std::string out;
    } cases[] = {
        {"nachtfahrt", 0, first},  // a CD's title
        {"LATERNEN", 0, first},    // a CD's performer, any case
        {"heimweg", 0, second},    // a song's title
        {"gAST", 0, second},       // a song's performer
        {"\xC3\xBC"
         "berfahrt",
         0, second},                            // an umlaut in the other case
        {"j\xC3\x9Crgen \xC3\xB6", 0, second},  // umlauts in both cases
        {"fahrt", 0, first + second},           // several CDs
        {"", 0, first + second + third},        // the empty text
        {"leer", 0, third},                     // a CD without songs
        {"zzz", 1, ""},                         // nothing
        {"Lieder\n", 1, ""},                    // not across lines
    };
    for (const Case& c : cases) {
        Ran ran = run([&] { return searchCollection(c.text, {"FinalCDS.xml"}); });
        EXPECT_EQ(ran.status, c.status) << c.text;
        EXPECT_EQ(ran.out, c.out) << c.text;
        EXPECT_EQ(ran.errors, "") << c.text;
    }
    Ran listed = run([] { return listCollection({"FinalCDS.xml"}); });
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, first + second + third);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"FinalCDS.xml"});
    EXPECT_EQ(readFile("FinalCDS.xml"), collection);
}

// A file that cannot be read is one line on standard error and status 2; a
// file with no CD lists nothing (status 1, as grep's); every CD of a file is
// listed, with every song, past the table's 100 CDs and 30 songs.
TEST_F(lookup, says_what_it_cannot_read_and_lists_every_cd_and_song) {
    fs::create_directory("folder");
    writeFile("empty.xml", "");
    std::string full = "<Data>\n";
    for (int i = 0; i < 150; ++i) full += "<CD>\n<Title>T</Title>\n</CD>\n";
    full += "<CD>\n<Title>Long</Title>\n";
    for (int i = 0; i < 40; ++i) {
        full += "<Song>\n<Title>s" + std::to_string(i) +
                "</Title>\n<Duration>00:01:00</Duration>\n</Song>\n";
    }
    writeFile("full.xml", full + "</CD>\n</Data>\n");
    struct Case {
        const char* file;
        int status;
        std::string errors;
        std::size_t blocks;
    } cases[] = {
        {"missing.xml", 2, "kandrel: cannot open file missing.xml: No such file or directory\n", 0},
        {"folder", 2, "kandrel: cannot open file folder: Is a directory\n", 0},
        {"/dev/null", 2, "kandrel: cannot open file /dev/null: Is a device\n", 0},
        // Opened, but every read fails: said as a read of the file.
        {"/proc/self/mem", 2, "kandrel: cannot read file /proc/self/mem: Input/output error\n", 0},
        {"empty.xml", 1, "", 0},
        {"full.xml", 0, "", 151},
    };
    for (const Case& c : cases) {
        for (bool search : {false, true}) {
            Ran ran = run(
                [&] { return search ? searchCollection("", {c.file}) : listCollection({c.file}); });
            EXPECT_EQ(ran.status, c.status) << c.file;
            EXPECT_EQ(ran.errors, c.errors) << c.file;
            std::size_t blocks = 0;
            for (std::size_t at = 0; (at = ran.out.find("Titel ", at)) != std::string::npos; ++at) {
                ++blocks;
            }
            EXPECT_EQ(blocks, c.blocks) << c.file;
        }
    }
    Ran ran = run([] { return searchCollection("s39", {"full.xml"}); });
    EXPECT_EQ(ran.status, 0);
    EXPECT_NE(ran.out.find("Anzahl Lieder      : 40\n"), std::string::npos);
    EXPECT_NE(ran.out.find("40. s39 ( 00:01:00)\n\nGesamtlaufzeit : 40:00\n"), std::string::npos)
        << ran.out;
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"empty.xml", "folder", "full.xml"}));
}

// Several files: each one's CDs under "==> FILE <==", a file that gives
// nothing left out, one that cannot be read said and the others still read,
// and grep's statuses.
TEST_F(lookup, reads_every_file_named_under_its_own_heading) {
    writeFile("FinalCDS.xml", collection);
    writeFile("FinalCDS.xml.~1~", "<Data>\n</Data>\n");
    writeFile("FinalCDS.xml.~2~", collection);
    const std::vector<std::string> files{"FinalCDS.xml", "missing.xml", "FinalCDS.xml.~1~",
                                         "FinalCDS.xml.~2~"};
    Ran found = run([&] { return searchCollection("heimweg", files); });
    EXPECT_EQ(found.status, 2);
    EXPECT_EQ(found.out, "==> FinalCDS.xml <==\n" + second + "==> FinalCDS.xml.~2~ <==\n" + second);
    EXPECT_EQ(found.errors, "kandrel: cannot open file missing.xml: No such file or directory\n");
    const std::vector<std::string> readable{"FinalCDS.xml.~1~", "FinalCDS.xml.~2~"};
    Ran listed = run([&] { return listCollection(readable); });
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "==> FinalCDS.xml.~2~ <==\n" + first + second + third);
    Ran none = run([&] { return searchCollection("zzz", readable); });
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
}

// Another user's link is not followed, as with every name the program opens.
TEST_F(lookup, another_users_link_is_refused) {
    if (auto gap = cannotHold({Holds::symbolicLinks, Holds::owners, Holds::linkOwners}))
        GTEST_SKIP() << *gap;
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
    writeFile("real.xml", collection);
    fs::create_symlink("real.xml", "link.xml");
    ASSERT_EQ(::lchown("link.xml", 4242, 4242), 0);
    Ran ran = run([] { return listCollection({"link.xml"}); });
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.errors, "kandrel: cannot open file link.xml: Permission denied\n");
}

}  // namespace
