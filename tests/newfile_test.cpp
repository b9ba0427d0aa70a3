// New files through the calls that make them: the mode, owner and group they
// take, and the temporary names they are given, drawn, tried and cut.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/xattr.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "allocation_failures.hpp"
#include "file_support.hpp"
#include "newfile.hpp"
#include "support.hpp"

namespace {

class modes : public ScratchFolderTest {};
class new_file : public ScratchFolderTest {};
class temporary_names : public ScratchFolderTest {};

// The permission bits stay; set-user-ID, set-group-ID and sticky bits never
// pass to the new file.
TEST_F(modes, keeps_the_permission_bits) {
    mode_t mask = umask(022);  // the umask does not apply to a replaced file
    struct Case {
        mode_t old;
        mode_t kept;
    } cases[] = {
        {0640, 0640},  {0751, 0751},  {0604, 0604},  {0700, 0700},  {0666, 0666},
        {04755, 0755}, {02750, 0750}, {01644, 0644}, {07777, 0777},
    };
    for (const Case& c : cases) {
        writeFile(target, oldContent);
        ASSERT_EQ(::chmod(target, c.old), 0);
        EXPECT_EQ(replaceTarget(), std::nullopt);
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(c.kept)) << std::oct << c.old;
    }
    umask(mask);
}

// Where neither the owner nor the group can be kept, the file's group is the
// process's own: the rights the old file gave its group shrink to those it
// gave others.
TEST_F(modes, a_group_that_cannot_be_kept_gets_no_more_than_others) {
    struct Case {
        mode_t old;
        mode_t kept;
    } cases[] = {{0660, 0600}, {0664, 0644}, {0640, 0600},
                 {0604, 0604}, {0777, 0777}, {0750, 0700}};
    for (const Case& c : cases) {
        writeFile(target, oldContent);
        ASSERT_EQ(::chmod(target, c.old), 0);
        systemCalls.fchown = [](int, uid_t, gid_t) -> int {
            errno = EPERM;
            return -1;
        };
        EXPECT_EQ(replaceTarget(), std::nullopt);
        systemCalls = SystemCalls{};
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(c.kept)) << std::oct << c.old;
    }
}

// An access ACL as the kernel keeps it: the owner rw-, user 4242 r--, the
// group r--, the mask r--, others ---.
std::string accessAclBytes() {
    auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        std::string bytes(8, '\0');
        std::memcpy(bytes.data(), &tag, 2);
        std::memcpy(bytes.data() + 2, &perm, 2);
        std::memcpy(bytes.data() + 4, &id, 4);
        return bytes;
    };
    std::uint32_t version = 2;
    std::string acl(reinterpret_cast<const char*>(&version), 4);
    constexpr std::uint32_t undefined = static_cast<std::uint32_t>(-1);
    acl += entry(0x01, 6, undefined) + entry(0x02, 4, 4242) + entry(0x04, 4, undefined) +
           entry(0x10, 4, undefined) + entry(0x20, 0, undefined);
    return acl;
}

// The old file's access ACL passes to the new file and to its backup's
// copy; one that cannot be set fails the save before the rename.
TEST_F(modes, an_access_acl_is_copied_and_one_that_cannot_be_set_fails_the_save) {
    writeFile(target, oldContent);
    std::string acl = accessAclBytes();
    if (::setxattr(target, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
    }
    auto aclOf = [](const char* path) {
        std::string bytes(256, '\0');
        ssize_t size = ::getxattr(path, "system.posix_acl_access", bytes.data(), bytes.size());
        bytes.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
        return bytes;
    };
    EXPECT_EQ(replaceTarget(), std::nullopt);
    EXPECT_EQ(aclOf(target), acl);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));

    systemCalls.fsetxattr = [](int, const char*, const void*, std::size_t, int) -> int {
        errno = EIO;
        return -1;
    };
    EXPECT_EQ(replaceTarget(oldContent), Failure(EIO));
    systemCalls = SystemCalls{};
    EXPECT_EQ(readFile(target), newContent);
    EXPECT_EQ(folderEntries(), fileAndBackup);
}

TEST_F(modes, a_new_file_gets_the_default_bits_less_the_umask) {
    for (bool empty : {false, true}) {
        fs::remove(target);
        mode_t mask = umask(027);
        EXPECT_EQ(empty ? emptyTarget() : replaceTarget(), std::nullopt) << empty;
        umask(mask);
        EXPECT_EQ(fs::status(target).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
            << empty;
        EXPECT_EQ(readFile(target), empty ? "" : newContent) << empty;
    }
}

// The umask is read by setting it, so it must be put back: a second new file
// of the same run, and every file the process makes after it, still get the
// umask's bits.
TEST_F(modes, the_umask_stays_as_it_was_for_every_new_file_of_a_run) {
    mode_t mask = umask(022);
    for (int round = 0; round < 3; ++round) {
        fs::remove(target);
        EXPECT_EQ(round % 2 ? emptyTarget() : replaceTarget(), std::nullopt) << round;
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644)) << round;
    }
    mode_t after = umask(mask);
    EXPECT_EQ(after, mode_t{022});
}

std::vector<std::pair<uid_t, gid_t>> ownersAsked;

// Where the owner cannot be kept, the group alone is asked for.
TEST_F(modes, a_refused_owner_keeps_the_group_alone) {
    writeFile(target, oldContent);
    struct stat old {};
    ASSERT_EQ(::stat(target, &old), 0);
    ownersAsked.clear();
    systemCalls.fchown = [](int fd, uid_t owner, gid_t group) -> int {
        ownersAsked.emplace_back(owner, group);
        if (owner != static_cast<uid_t>(-1)) {
            errno = EPERM;
            return -1;
        }
        return ::fchown(fd, owner, group);
    };
    EXPECT_EQ(replaceTarget(), std::nullopt);
    EXPECT_EQ(ownersAsked, (std::vector<std::pair<uid_t, gid_t>>{
                               {old.st_uid, old.st_gid}, {static_cast<uid_t>(-1), old.st_gid}}));
}

TEST_F(modes, keeps_owner_and_group_and_takes_a_refusal_calmly) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
    writeFile(target, oldContent);
    ASSERT_EQ(::chown(target, 4242, 4343), 0);
    EXPECT_EQ(replaceTarget(), std::nullopt);
    struct stat status {};
    ASSERT_EQ(::stat(target, &status), 0);
    EXPECT_EQ(status.st_uid, 4242u);
    EXPECT_EQ(status.st_gid, 4343u);

    systemCalls.fchown = [](int, uid_t, gid_t) -> int {
        errno = EPERM;
        return -1;
    };
    EXPECT_EQ(replaceTarget(oldContent), std::nullopt);
    EXPECT_EQ(readFile(target), oldContent);
}

// Files of the temporary names' shape, with fixed letters, stand in the
// folder already: a save draws names of its own and leaves them alone.
TEST_F(temporary_names, are_drawn_at_random_past_names_that_stand_already) {
    std::vector<std::string> standing;
    for (const char* letters :
         {"XXXXXX", "aaaaaa", "AAAAAA", "zzzzzz", "ZZZZZZ", "000000", "999999"}) {
        for (const char* base : {".FinalCDS.xml.", ".FinalCDS.xml~."}) {
            standing.push_back(std::string(base) + letters);
            writeFile(standing.back(), "someone else's");
        }
    }
    for (bool unnamedFiles : {true, false}) {
        if (!unnamedFiles) systemCalls.open = openWithoutUnnamedFiles;
        for (int round = 0; round < 3; ++round) {
            writeFile(target, oldContent + std::to_string(round));
            EXPECT_EQ(replaceTarget(), std::nullopt) << unnamedFiles << ", round " << round;
            EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent + std::to_string(round));
        }
    }
    for (const std::string& name : standing) EXPECT_EQ(readFile(name), "someone else's") << name;
    EXPECT_EQ(folderEntries().size(), standing.size() + 2);
}

int namesTried = 0;
const char* takenPrefix = nullptr;

// With every temporary name taken, a name is tried exactly 100 times, for
// the new file as for the backup; then the change fails with EEXIST and
// leaves everything as it was.
TEST_F(temporary_names, a_taken_name_is_tried_again_exactly_100_times) {
    struct Case {
        const char* what;
        const char* prefix;
        bool inBackup;
    } cases[] = {
        {"the new file", "./.FinalCDS.xml.", false},
        {"the backup", "./.FinalCDS.xml~.", true},
    };
    for (const Case& c : cases) {
        writeOldFileAndOlderBackup();
        namesTried = 0;
        takenPrefix = c.prefix;
        systemCalls.linkat = [](int fromFolder, const char* from, int toFolder, const char* to,
                                int flags) {
            if (std::string_view(to).starts_with(takenPrefix)) {
                ++namesTried;
                errno = EEXIST;
                return -1;
            }
            return ::linkat(fromFolder, from, toFolder, to, flags);
        };
        ChangeOutcome outcome = replaceFile(target, newContent, keepBackup);
        systemCalls = SystemCalls{};
        EXPECT_EQ(outcome.failure, EEXIST) << c.what;
        EXPECT_EQ(outcome.inBackup, c.inBackup) << c.what;
        EXPECT_EQ(namesTried, 100) << c.what;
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
                if (!unnamedFiles) systemCalls.open = openWithoutUnnamedFiles;
                systemCalls.linkat = recordingLinkat;
                systemCalls.mkstemp = recordingMkstemp;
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
                    EXPECT_TRUE(isTemporaryNameOf(name, folder, base.substr(0, 247)) ||
                                isTemporaryNameOf(name, folder, (base + "~").substr(0, 247)))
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

// ---- A new file through its own interface ------------------------------------

int fillings = 0;

int linkWithoutProc(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    if (std::string_view(from).starts_with("/proc/")) {
        errno = ENOENT;
        return -1;
    }
    return ::linkat(fromFolder, from, toFolder, to, flags);
}

// A new file stands under no name but its temporary one until its rename,
// and under none at all after a failure; without /proc it is made again
// under a temporary name, filled again from the start.
TEST_F(new_file, is_whole_before_its_name_and_leaves_none_when_it_fails) {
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
        if (c.withoutProc) systemCalls.linkat = linkWithoutProc;
        fillings = 0;
        CleanUpLog log;
        log.reserve(roomForCleanUpFailures);
        Failure failure;
        {
            NewFile file(".", "made.xml", log);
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
