// What earlier runs left beside the file, through the change that clears it:
// the program's own names of the user's, removed where nothing is lost by
// it and kept as a numbered backup otherwise; everything else untouched,
// and nothing cleared while another run holds the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_support.hpp"
#include "files.hpp"
#include "leftovers.hpp"
#include "support.hpp"

namespace {

class leftovers : public ScratchFolderTest {};

const BackupRule programsRule{true, worthless, true, "</Data>\n"};
const std::string another = "<Data>\n <CD>\n  <Title>Another</Title>\n </CD>\n</Data>\n";

// One thing planted beside the file before a save, and what the save does
// with it: removes it, keeps it as the numbered backup keptAs, or leaves it.
TEST_F(leftovers, are_removed_where_nothing_is_lost_and_kept_where_something_would_be) {
    struct Case {
        const char* what;
        const char* name;
        void (*plant)(const char* name);
        const char* keptAs;  // nullptr: removed; "" : left alone
    } cases[] = {
        {"an empty new file", ".FinalCDS.xml.aaaaaa", [](const char* name) { writeFile(name, ""); },
         nullptr},
        {"a new file cut short", ".FinalCDS.xml.aaaaaa",
         [](const char* name) { writeFile(name, "<Data>\n <CD>\n  <Ti"); }, nullptr},
        {"what the file holds", ".FinalCDS.xml.Zz0099",
         [](const char* name) { writeFile(name, oldContent); }, nullptr},
        {"what its backup holds", ".FinalCDS.xml~.abcdef",
         [](const char* name) { writeFile(name, olderBackup); }, nullptr},
        {"what a numbered backup holds", ".FinalCDS.xml~.abcdef",
         [](const char* name) {
             writeFile("FinalCDS.xml.~4~", another);
             writeFile(name, another);
         },
         nullptr},
        {"a second name of the file", ".FinalCDS.xml~.abcdef",
         [](const char* name) {
             if (::link(target, name) != 0) writeFile(name, oldContent);  // no hard links here
         },
         nullptr},
        {"a collection that no other file keeps", ".FinalCDS.xml~.abcdef",
         [](const char* name) { writeFile(name, another); }, "FinalCDS.xml.~1~"},
        {"the same after numbered backups up to 4", ".FinalCDS.xml.abcdef",
         [](const char* name) {
             writeFile("FinalCDS.xml.~4~", olderBackup);
             writeFile(name, another);
         },
         "FinalCDS.xml.~5~"},
        {"a name with five letters", ".FinalCDS.xml.abcde",
         [](const char* name) { writeFile(name, ""); }, ""},
        {"a name of another file's", ".FinalCDS.xmlX.abcdef",
         [](const char* name) { writeFile(name, ""); }, ""},
        {"a folder", ".FinalCDS.xml.abcdef", [](const char* name) { fs::create_directory(name); },
         ""},
    };
    for (const Case& c : cases) {
        for (const std::string& entry : folderEntries()) fs::remove_all(entry);
        writeOldFileAndOlderBackup();
        c.plant(c.name);
        std::vector<std::string> before = folderEntries();
        ChangeOutcome outcome = replaceFile(target, newContent, programsRule);
        EXPECT_EQ(outcome.failure, std::nullopt) << c.what;
        bool left = c.keptAs && *c.keptAs == '\0';
        EXPECT_EQ(fs::exists(fs::symlink_status(c.name)), left) << c.what;
        if (left) {
            EXPECT_TRUE(outcome.leftovers.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(outcome.leftovers.size(), 1u) << c.what;
        EXPECT_EQ(outcome.leftovers[0].path, c.name) << c.what;
        EXPECT_EQ(outcome.leftovers[0].keptAs, c.keptAs ? c.keptAs : "") << c.what;
        EXPECT_EQ(outcome.leftovers[0].error, 0) << c.what;
        if (c.keptAs) {
            EXPECT_EQ(readFile(c.keptAs), another) << c.what;
        }
        // Every collection of the folder is still in some file.
        for (const std::string& kept : {oldContent, newContent, another}) {
            bool found = false;
            for (const std::string& entry : folderEntries()) found |= readFile(entry) == kept;
            EXPECT_TRUE(found || kept == another) << c.what << ": " << kept;
        }
        for (const std::string& entry : folderEntries()) {
            EXPECT_FALSE(entry.starts_with(".")) << c.what << ": " << entry;
        }
    }
}

// What is not the user's own (another user's file, a link, a name in
// another folder) is left alone, and so is everything while another run
// holds the folder's lock.
TEST_F(leftovers, only_the_users_own_are_cleared_and_none_while_another_run_changes_the_folder) {
    if (auto gap = cannotHold({Holds::symbolicLinks})) GTEST_SKIP() << *gap;
    writeOldFileAndOlderBackup();
    writeFile("elsewhere.xml", another);
    fs::create_symlink("elsewhere.xml", ".FinalCDS.xml.linked");
    fs::create_directory("sub");
    writeFile("sub/.FinalCDS.xml.abcdef", "");
    const passwd* nobody = ::getpwnam("nobody");
    bool asRoot = ::geteuid() == 0 && nobody != nullptr && !cannotHold({Holds::owners});
    if (asRoot) {
        writeFile(".FinalCDS.xml~.theirs", "");
        ASSERT_EQ(::chown(".FinalCDS.xml~.theirs", nobody->pw_uid, nobody->pw_gid), 0);
    }
    EXPECT_TRUE(replaceFile(target, newContent, programsRule).leftovers.empty());
    EXPECT_TRUE(fs::is_symlink(".FinalCDS.xml.linked"));
    EXPECT_TRUE(fs::exists("sub/.FinalCDS.xml.abcdef"));
    if (asRoot) {
        EXPECT_TRUE(fs::exists(".FinalCDS.xml~.theirs"));
    }

    // Another run holds the folder: what it writes is not taken for litter.
    writeFile(".FinalCDS.xml.inwork", "<Data>\n");
    int folder = ::open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    systemCalls.nanosleep = [](const timespec*, timespec*) { return 0; };
    ChangeOutcome outcome = replaceFile(target, oldContent, programsRule);
    ::close(folder);
    EXPECT_EQ(outcome.failure, std::nullopt);
    EXPECT_TRUE(outcome.leftovers.empty());
    EXPECT_EQ(readFile(".FinalCDS.xml.inwork"), "<Data>\n");
    // Once it has let go, the next change clears it.
    outcome = replaceFile(target, newContent, programsRule);
    ASSERT_EQ(outcome.leftovers.size(), 1u);
    EXPECT_FALSE(fs::exists(".FinalCDS.xml.inwork"));
}

// The room's own test of a name: the program's pattern, exactly.
TEST(own_temporary_names, are_the_patterns_of_the_new_file_and_the_backups) {
    const std::string base = "FinalCDS.xml";
    EXPECT_TRUE(isOwnTemporaryName(".FinalCDS.xml.a1B2c3", base));
    EXPECT_TRUE(isOwnTemporaryName(".FinalCDS.xml~.a1B2c3", base));
    EXPECT_FALSE(isOwnTemporaryName(".FinalCDS.xml.a1B2c", base));
    EXPECT_FALSE(isOwnTemporaryName(".FinalCDS.xml.a1B2c3d", base));
    EXPECT_FALSE(isOwnTemporaryName(".FinalCDS.xml.a1B-c3", base));
    EXPECT_FALSE(isOwnTemporaryName("FinalCDS.xml.a1B2c3", base));
    EXPECT_FALSE(isOwnTemporaryName(".FinalCDS.xml.~1~.a1B2c3", base));
    // A long name is cut as temporary names are.
    std::string longName(250, 'n');
    EXPECT_TRUE(isOwnTemporaryName("." + longName.substr(0, 247) + ".a1B2c3", longName));
}

}  // namespace
