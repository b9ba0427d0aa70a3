// The way back: the kept collections listed with what each holds, one of
// them restored through the save's protocol, and the pointers to them where
// a look-up finds nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lookup.hpp"
#include "support.hpp"
#include "wayback.hpp"

namespace fs = std::filesystem;

namespace {

// A collection of n CDs of one song each, titled from name.
std::string collectionOf(int n, const std::string& name) {
    std::string document = "<Data>\n";
    for (int i = 0; i < n; ++i) {
        document += " <CD>\n  <Title>" + name + std::to_string(i) +
                    "</Title>\n  <Song>\n   <Title>S</Title>\n   <Duration>00:01:00</Duration>\n"
                    "  </Song>\n </CD>\n";
    }
    return document + "</Data>\n";
}

// Written at 2026-12-30 18:05 UTC, the time zone of these tests.
void writeAt(const std::string& name, const std::string& bytes) {
    writeFile(name, bytes);
    const timespec times[2] = {{1798653900, 0}, {1798653900, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class way_back : public ConsoleTest {
  protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

// Every kept collection on a line of its own, in number order, with when it
// was written and what it holds; a file that is not a collection says so.
TEST_F(way_back, lists_the_saved_file_and_every_collection_kept_beside_it) {
    const std::string at = "  2026-12-30 18:05  ";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // name, bytes
        int status;
        std::string out;
    } cases[] = {
        {"none", {}, 1, ""},
        {"only FinalCDS.xml",
         {{"FinalCDS.xml", collectionOf(5, "a")}},
         0,
         "FinalCDS.xml" + at + "5 CDs, 5 songs\n"},
        {"the backups up to ~11~",
         {{"FinalCDS.xml", collectionOf(1, "a")},
          {"FinalCDS.xml~", collectionOf(2, "b")},
          {"FinalCDS.xml.~1~", collectionOf(3, "c")},
          {"FinalCDS.xml.~2~", "my own notes\n"},
          {"FinalCDS.xml.~10~", "<Data>\n</Data>\n"},
          {"FinalCDS.xml.~11~", ""},
          {"FinalCDS.xml.~x~", collectionOf(1, "d")},
          {"other.xml", collectionOf(1, "e")}},
         0,
         "FinalCDS.xml       2026-12-30 18:05  1 CD, 1 song\n"
         "FinalCDS.xml~      2026-12-30 18:05  2 CDs, 2 songs\n"
         "FinalCDS.xml.~1~   2026-12-30 18:05  3 CDs, 3 songs\n"
         "FinalCDS.xml.~2~   2026-12-30 18:05  not a collection\n"
         "FinalCDS.xml.~10~  2026-12-30 18:05  no CD\n"
         "FinalCDS.xml.~11~  2026-12-30 18:05  empty\n"},
        {"only backups",
         {{"FinalCDS.xml.~3~", collectionOf(1, "a")}},
         0,
         "FinalCDS.xml.~3~" + at + "1 CD, 1 song\n"},
    };
    for (const Case& c : cases) {
        for (const std::string& name : folderEntries()) fs::remove_all(name);
        for (const auto& [name, bytes] : c.files) writeAt(name, bytes);
        Ran ran = run([] { return listKeptCollections("FinalCDS.xml"); });
        EXPECT_EQ(ran.status, c.status) << c.what;
        EXPECT_EQ(ran.out, c.out) << c.what;
        EXPECT_EQ(ran.errors, "") << c.what;
    }
}

// A restore makes the file's bytes FinalCDS.xml's through the save, keeps
// what FinalCDS.xml held under a number and says so; whatever it refuses
// changes nothing. The newest collection stays in some file.
TEST_F(way_back, a_restore_brings_a_kept_collection_back_and_keeps_the_newest) {
    const std::string newest = collectionOf(1, "newest");
    const std::string kept = collectionOf(5, "kept");
    const std::string older = collectionOf(2, "older");
    struct Case {
        const char* file;
        int status;
        std::string errors;
        std::string numbered;  // where the newest is kept, when restored
    } cases[] = {
        {"FinalCDS.xml.~1~", 0,
         "kandrel: FinalCDS.xml now holds the collection of FinalCDS.xml.~1~ (5 CDs)\n"
         "kandrel: the collection that FinalCDS.xml held (1 CD) is kept as FinalCDS.xml.~2~; "
         "'kandrel --restore FinalCDS.xml.~2~' brings it back\n",
         "FinalCDS.xml.~2~"},
        {"FinalCDS.xml~", 0,
         "kandrel: FinalCDS.xml now holds the collection of FinalCDS.xml~ (2 CDs)\n"
         "kandrel: the collection that FinalCDS.xml held (1 CD) is kept as FinalCDS.xml.~2~; "
         "'kandrel --restore FinalCDS.xml.~2~' brings it back\n",
         "FinalCDS.xml.~2~"},
        {"missing.xml", 2, "kandrel: cannot restore missing.xml: No such file or directory\n", ""},
        {"FinalCDS.xml", 2, "kandrel: cannot restore FinalCDS.xml: it is FinalCDS.xml itself\n",
         ""},
        {"notes.txt", 2, "kandrel: cannot restore notes.txt: it holds no CD\n", ""},
        {"folder", 2, "kandrel: cannot restore folder: it is not a regular file\n", ""},
    };
    for (const Case& c : cases) {
        for (const std::string& name : folderEntries()) fs::remove_all(name);
        writeFile("FinalCDS.xml", newest);
        writeFile("FinalCDS.xml~", older);
        writeFile("FinalCDS.xml.~1~", kept);
        writeFile("notes.txt", "my own notes\n");
        fs::create_directory("folder");
        const std::vector<std::string> before = folderEntries();
        std::string restored = c.status == 0 ? readFile(c.file) : "";
        Ran ran = run([&] { return restoreCollection(c.file); });
        EXPECT_EQ(ran.status, c.status) << c.file;
        EXPECT_EQ(ran.errors, c.errors) << c.file;
        EXPECT_EQ(ran.out, "") << c.file;
        if (c.status != 0) {
            EXPECT_EQ(folderEntries(), before) << c.file;
            EXPECT_EQ(readFile("FinalCDS.xml"), newest) << c.file;
            continue;
        }
        EXPECT_EQ(readFile("FinalCDS.xml"), restored) << c.file;
        EXPECT_EQ(readFile(c.numbered), newest) << c.file;
        std::vector<std::string> held;
        for (const std::string& name : folderEntries()) {
            if (fs::is_regular_file(name)) held.push_back(readFile(name));
        }
        // The newest and the restored one; what "~" held by hand is no save's.
        for (const std::string& collection : {newest, kept}) {
            EXPECT_NE(std::find(held.begin(), held.end(), collection), held.end()) << c.file;
        }
    }
}

// Where --list or --search of the default file finds nothing while
// collections are kept beside it, standard error says how to see them.
TEST_F(way_back, an_empty_look_up_points_at_the_kept_collections) {
    writeFile("FinalCDS.xml", "");
    struct Case {
        const char* what;
        std::function<int()> lookUp;
        std::string errors;
    } cases[] = {
        {"--list", [] { return pointedAt(listCollection({"FinalCDS.xml"}), true, std::nullopt); },
         "kandrel: FinalCDS.xml holds no CD; the collections kept beside it are shown by "
         "'kandrel --backups'\n"},
        {"--search",
         [] { return pointedAt(searchCollection("Mensch", {"FinalCDS.xml"}), true, "Mensch"); },
         "kandrel: no CD of FinalCDS.xml holds 'Mensch'; the collections kept beside it are "
         "shown by 'kandrel --backups' and searched by 'kandrel --search Mensch "
         "FinalCDS.xml*'\n"},
        {"a file named",
         [] { return pointedAt(listCollection({"FinalCDS.xml"}), false, std::nullopt); }, ""},
    };
    for (bool keptOne : {false, true}) {
        if (keptOne) writeFile("FinalCDS.xml.~1~", collectionOf(5, "a"));
        for (const Case& c : cases) {
            Ran ran = run(c.lookUp);
            EXPECT_EQ(ran.status, 1) << c.what;
            EXPECT_EQ(ran.errors, keptOne ? c.errors : "") << c.what << keptOne;
        }
    }
}

}  // namespace
