// Temporary names through the changes that give them: drawn at random past
// names that stand, tried exactly 100 times, and cut to fit the longest name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_support.hpp"
#include "support.hpp"
#include "tempname.hpp"

namespace {

class temporary_names : public ScratchFolderTest {};

// A temporary name through its own interface: it takes a name of the
// pattern's shape beside the file, removes it on every way out, and leaves it
// once placed or given up.
TEST_F(temporary_names, stand_only_while_their_owner_keeps_them) {
    if (auto gap = cannotHold({Holds::hardLinks})) GTEST_SKIP() << *gap;
    CleanUpLog log;
    log.reserve(roomForCleanUpFailures);
    writeFile("file.xml", "bytes");
    int fd = ::open("file.xml", O_RDONLY);
    std::string made;
    {
        TemporaryName name(Place{}, "file.xml", log);
        EXPECT_FALSE(name.isTaken());
        EXPECT_EQ(name.linkFrom(fd), std::nullopt);
        EXPECT_TRUE(name.isTaken());
        made = name.name();
        EXPECT_EQ(name.shown(), made) << "the working folder's names are shown alone";
        EXPECT_TRUE(isTemporaryNameOf(made, "file.xml")) << made;
        EXPECT_EQ(readFile(made), "bytes");
    }
    EXPECT_FALSE(fs::exists(made)) << "removed when its owner goes";
    {
        TemporaryName name(Place{}, "file.xml", log);
        ASSERT_EQ(name.linkFrom(fd), std::nullopt);
        EXPECT_EQ(name.placeAt("placed.xml"), std::nullopt);
        EXPECT_FALSE(name.isTaken());
    }
    EXPECT_EQ(readFile("placed.xml"), "bytes");
    {
        TemporaryName name(Place{}, "file.xml", log);
        ASSERT_EQ(name.linkFrom(fd), std::nullopt);
        EXPECT_EQ(name.placeAtFreeName("placed.xml"), EEXIST) << "a name stands there";
        EXPECT_TRUE(name.isTaken());
        made = name.giveUp();
    }
    EXPECT_EQ(readFile(made), "bytes") << "given up, it stays";
    ::close(fd);
    EXPECT_TRUE(log.empty());
}

// Names of the temporary names' shape, with fixed letters, stand in the
// folder already (folders, which are nobody's leftovers): a save draws names
// of its own and leaves them alone.
TEST_F(temporary_names, are_drawn_at_random_past_names_that_stand_already) {
    std::vector<std::string> standing;
    // No two differ in case alone: exFAT, FAT and NTFS take them for one.
    for (const char* letters : {"XXXXXX", "aaaaaa", "ZZZZZZ", "zYxWvU", "000000", "999999"}) {
        for (const char* base : {".FinalCDS.xml.", ".FinalCDS.xml~."}) {
            standing.push_back(std::string(base) + letters);
            fs::create_directory(standing.back());
            writeFile(standing.back() + "/someone-else.txt", "someone else's");
        }
    }
    for (bool unnamedFiles : {true, false}) {
        if (!unnamedFiles) systemCalls.openat = openWithoutUnnamedFiles;
        for (int round = 0; round < 3; ++round) {
            writeFile(target, oldContent + std::to_string(round));
            EXPECT_EQ(replaceTarget(), std::nullopt) << unnamedFiles << ", round " << round;
            EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent + std::to_string(round));
        }
    }
    for (const std::string& name : standing) {
        EXPECT_EQ(readFile(name + "/someone-else.txt"), "someone else's") << name;
    }
    EXPECT_EQ(folderEntries().size(), standing.size() + 2);
}

// With every temporary name taken, a name is tried exactly 100 times, for
// the new file as for the backup; then the change fails with EEXIST and
// leaves everything as it was.
TEST_F(temporary_names, a_taken_name_is_tried_again_exactly_100_times) {
    if (auto gap = cannotHold({Holds::unnamedFiles, Holds::hardLinks})) GTEST_SKIP() << *gap;
    struct Case {
        const char* what;
        const char* prefix;
        bool inBackup;
    } cases[] = {
        {"the new file", ".FinalCDS.xml.", false},
        {"the backup", ".FinalCDS.xml~.", true},
    };
    for (const Case& c : cases) {
        writeOldFileAndOlderBackup();
        refusedPrefix = c.prefix;
        refuseLinks(toRefusedPrefix, EEXIST);
        ChangeOutcome outcome = replaceFile(target, newContent, keepBackup);
        systemCalls = SystemCalls{};
        EXPECT_EQ(outcome.failure, EEXIST) << c.what;
        EXPECT_EQ((outcome.where != Where::file), c.inBackup) << c.what;
        EXPECT_EQ(linksRefused, 100) << c.what;
        expectOldFileAndOlderBackup(c.what);
    }
}

// A file whose name is near the longest a folder takes (255 bytes): the
// temporary names add 8 bytes to it, and are cut to fit. A save succeeds
// whole wherever the backup's name (one byte more) fits, and is refused with
// ENAMETOOLONG, with nothing changed or left behind, where it does not: a
// backup that cannot be made stops the save. Every temporary name is the
// whole pattern over the name cut to 247 bytes: no NUL cuts one short.
TEST_F(temporary_names, a_name_near_the_longest_gets_what_its_length_allows) {
    if (auto gap = cannotHold({Holds::symbolicLinks})) GTEST_SKIP() << *gap;
    fs::create_directory("sub");
    for (std::size_t length = 240; length <= 255; ++length) {
        for (const char* folder : {".", "sub"}) {
            for (bool unnamedFiles : {true, false}) {
                std::string base(length, 'n');
                std::string real = std::string(folder) + "/" + base;
                fs::remove(target);
                fs::create_symlink(real, target);
                writeFile(real, oldContent);
                systemCalls = SystemCalls{};
                unnamedFilesAllowed = unnamedFiles;
                systemCalls.openat = recordingOpenat;
                systemCalls.linkat = recordingLinkat;
                temporaryNames.clear();
                std::string what = std::to_string(length) + " bytes in " + folder +
                                   (unnamedFiles ? "" : ", named files");
                bool fits = length + 1 <= 255;
                EXPECT_EQ(replaceTarget(), fits ? Failure() : Failure(ENAMETOOLONG)) << what;
                systemCalls = SystemCalls{};
                EXPECT_EQ(readFile(real), fits ? newContent : oldContent) << what;
                if (fits) {
                    EXPECT_EQ(readFile(real + "~"), oldContent) << what;
                } else {
                    EXPECT_NE(::access((real + "~").c_str(), F_OK), 0) << what;
                }
                for (const std::string& name : temporaryNames) {
                    EXPECT_TRUE(isTemporaryNameOf(name, base.substr(0, 247)) ||
                                isTemporaryNameOf(name, (base + "~").substr(0, 247)))
                        << what << ": " << name.size() << " bytes, " << name;
                }
                std::size_t standing = 0;
                for (const auto& entry : fs::directory_iterator(folder)) {
                    std::string name = entry.path().filename().string();
                    if (name.starts_with(".")) ADD_FAILURE() << what << ": " << name << " left";
                    ++standing;
                }
                // The file and its backup, and in "." the link and sub as well.
                std::size_t expected = fits ? 2u : 1u;
                if (folder == std::string(".")) expected += 2;
                EXPECT_EQ(standing, expected) << what;
                ::unlink(real.c_str());
                ::unlink((real + "~").c_str());
            }
        }
    }
}

}  // namespace
