// A new file through its own interface: whole before it takes a name, and
// no name left when it fails, with /proc or without.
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
#include "newfile.hpp"
#include "support.hpp"

namespace {

class new_file : public ScratchFolderTest {};

// ---- A new file through its own interface ------------------------------------

int fillings = 0;

// A new file stands under no name but its temporary one until its rename,
// and under none at all after a failure; without /proc it is made again
// under a temporary name, filled again from the start.
TEST_F(new_file, is_whole_before_its_name_and_leaves_none_when_it_fails) {
    if (auto gap = cannotHold({Holds::unnamedFiles})) GTEST_SKIP() << *gap;
    struct Case {
        const char* what;
        bool withoutProc;
        bool fillFails;
        int fillings;
    } cases[] = {
        {"unnamed, then linked", false, false, 1},
        {"without /proc", true, false, 2},
        {"a filling that fails", false, true, 1},
        {"a filling that fails, without /proc", true, true, 1},
    };
    for (const Case& c : cases) {
        fs::remove("made.xml");
        systemCalls = SystemCalls{};
        if (c.withoutProc) refuseLinks(throughProc, ENOENT);
        fillings = 0;
        CleanUpLog log;
        log.reserve(roomForCleanUpFailures);
        Failure failure;
        {
            NewFile file(Place{}, "made.xml", log);
            Filling fill = [&c](int fd) -> Failure {
                ++fillings;
                if (c.fillFails) return ENOSPC;
                return writeAll(fd, newContent);
            };
            failure = file.make(nullptr, fill);
            if (!failure) {
                EXPECT_EQ(file.placeAt("made.xml"), std::nullopt) << c.what;
            }
        }
        systemCalls = SystemCalls{};
        EXPECT_EQ(failure, c.fillFails ? Failure(ENOSPC) : std::nullopt) << c.what;
        EXPECT_EQ(fillings, c.fillings) << c.what;
        EXPECT_EQ(readFile("made.xml"), c.fillFails ? "" : newContent) << c.what;
        EXPECT_EQ(folderEntries(),
                  c.fillFails ? std::vector<std::string>{} : std::vector<std::string>{"made.xml"})
            << c.what;
        EXPECT_TRUE(log.empty()) << c.what;
    }
}

}  // namespace
