// Where a name leads and who may replace it: links followed to the real file,
// chains as long as the system follows, and the rules of a shared folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "allocation_failures.hpp"
#include "file_support.hpp"
#include "paths.hpp"
#include "support.hpp"

namespace {

class linked_folder : public ScratchFolderTest {};
class checking : public ScratchFolderTest {};

// ---- Where a name leads ------------------------------------------------------

class where_a_name_leads : public ScratchFolderTest {};

// The file at the end of each chain, by the path its links give, and whether
// it exists; the name stays as it was given where there is no link.
TEST_F(where_a_name_leads, follows_each_link_from_the_folder_that_holds_it) {
    fs::create_directories("sub/deeper");
    writeFile("sub/deeper/real.xml", oldContent);
    fs::create_symlink("deeper/real.xml", "sub/relative");
    fs::create_symlink("sub/relative", "chain");
    fs::create_symlink(fs::absolute("sub/deeper/real.xml"), "absolute");
    fs::create_symlink("nowhere.xml", "dangling");
    struct Case {
        const char* name;
        std::string path;
        bool exists;
    } cases[] = {
        {"sub/deeper/real.xml", "sub/deeper/real.xml", true},
        {"missing.xml", "missing.xml", false},
        {"sub/relative", "sub/deeper/real.xml", true},
        {"chain", "sub/deeper/real.xml", true},
        {"absolute", fs::absolute("sub/deeper/real.xml").string(), true},
        {"dangling", "nowhere.xml", false},
    };
    for (const Case& c : cases) {
        Target found;
        EXPECT_EQ(findTarget(c.name, found), std::nullopt) << c.name;
        EXPECT_EQ(found.path, c.path) << c.name;
        EXPECT_EQ(found.status.has_value(), c.exists) << c.name;
    }
}

// A loop ends with ELOOP and a failed look-up with its errno, and neither
// writes into the target it was given.
TEST_F(where_a_name_leads, a_chain_that_cannot_be_followed_leaves_the_target_alone) {
    fs::create_symlink("loop.b", "loop.a");
    fs::create_symlink("loop.a", "loop.b");
    writeFile("file", "");
    for (auto [name, error] : {std::pair{"loop.a", ELOOP}, std::pair{"file/under", ENOTDIR}}) {
        Target found{"untouched", std::nullopt};
        EXPECT_EQ(findTarget(name, found), Failure(error)) << name;
        EXPECT_EQ(found.path, "untouched") << name;
    }
}

uid_t effectiveUser = 0;

// Who may replace a name: anyone who may write a folder without the sticky
// bit; in a sticky one the file's owner, the folder's owner and root only.
TEST(replacing_a_name, in_a_sticky_folder_is_for_the_owners_and_root_alone) {
    systemCalls.geteuid = [] { return effectiveUser; };
    struct Case {
        const char* what;
        mode_t folderMode;
        uid_t user;
        bool may;
    } cases[] = {
        {"not sticky, another's file", 0777, 1001, true},
        {"sticky, the file's owner", 01777, 1000, true},
        {"sticky, the folder's owner", 01777, 2000, true},
        {"sticky, root", 01777, 0, true},
        {"sticky, anyone else", 01777, 1001, false},
    };
    for (const Case& c : cases) {
        struct stat folder {
        }, file{};
        folder.st_mode = S_IFDIR | c.folderMode;
        folder.st_uid = 2000;
        file.st_mode = S_IFREG | 0644;
        file.st_uid = 1000;
        effectiveUser = c.user;
        EXPECT_EQ(mayReplaceIn(folder, file), c.may) << c.what;
    }
    systemCalls = SystemCalls{};
}

// ---- The folder of a linked target ---------------------------------------------

// The new file and the backup are made beside the file that the link names,
// so that the rename stays within one file system.
TEST_F(linked_folder, the_new_file_and_the_backup_are_made_beside_the_real_file) {
    fs::create_directory("sub");
    writeFile("sub/real.xml", oldContent);
    fs::create_symlink("sub/real.xml", target);
    std::vector<std::string> foldersOpened;
    temporaryNames.clear();
    static std::vector<std::string>* opened;
    opened = &foldersOpened;
    systemCalls.open = [](const char* path, int flags, mode_t mode) {
        if ((flags & O_TMPFILE) == O_TMPFILE) opened->emplace_back(path);
        return ::open(path, flags, mode);
    };
    systemCalls.linkat = recordingLinkat;
    EXPECT_EQ(replaceTarget(), std::nullopt);
    EXPECT_EQ(foldersOpened, std::vector<std::string>{"sub"});
    ASSERT_EQ(temporaryNames.size(), 2u) << ::testing::PrintToString(temporaryNames);
    for (const std::string& name : temporaryNames) {
        EXPECT_TRUE(isTemporaryNameOf(name, "sub", "real.xml") ||
                    isTemporaryNameOf(name, "sub", "real.xml~"))
            << name;
    }
    EXPECT_EQ(readFile("sub/real.xml"), newContent);
    EXPECT_EQ(readFile("sub/real.xml~"), oldContent);
}

// A chain of links is followed exactly as far as the system follows one: 40
// links, not 41; and a link's target may be as long as the system makes one,
// 4095 bytes (PATH_MAX counts the NUL). The check and the save look it up
// alike; the kernel's own open is asked too.
TEST_F(linked_folder, a_chain_of_links_is_followed_as_far_as_the_system_follows_one) {
    struct Case {
        const char* what;
        int links;                // FinalCDS.xml and the links after it
        std::size_t firstTarget;  // the length of FinalCDS.xml's target, 0: short
        bool followed;
    } cases[] = {
        {"40 links", 40, 0, true},
        {"41 links", 41, 0, false},
        {"a target of 4094 bytes", 1, 4094, true},
        {"a target of 4095 bytes", 1, 4095, true},
    };
    fs::create_directory("chain");
    for (const Case& c : cases) {
        fs::remove_all("chain");
        fs::create_directory("chain");
        fs::remove(target);
        writeFile("chain/real.xml", oldContent);
        // FinalCDS.xml -> chain/l1 -> l2 ... -> real.xml
        std::string next = "real.xml";
        for (int i = c.links - 1; i >= 1; --i) {
            std::string name = "l" + std::to_string(i);
            fs::create_symlink(next, "chain/" + name);
            next = name;
        }
        std::string first = "chain/" + next;
        if (c.firstTarget > 0) {
            // "./" as often as it takes, ".//" once where an odd byte is left.
            std::size_t padding = c.firstTarget - first.size();
            first = padding % 2 ? ".//" + repeated("./", (padding - 3) / 2) + first
                                : repeated("./", padding / 2) + first;
            ASSERT_EQ(first.size(), c.firstTarget);
        }
        fs::create_symlink(first, target);
        Descriptor kernel(::open(target, O_RDONLY));
        EXPECT_EQ(kernel.isOpen(), c.followed) << c.what << ": the kernel";
        EXPECT_EQ(checkWritable(target),
                  c.followed ? std::optional<Refusal>() : std::optional(fileRefused(ELOOP)))
            << c.what;
        if (c.firstTarget == 0) {  // a long target leaves no room for a temporary name
            EXPECT_EQ(replaceTarget(), c.followed ? Failure() : Failure(ELOOP)) << c.what;
            EXPECT_EQ(readFile("chain/real.xml"), c.followed ? newContent : oldContent) << c.what;
        }
    }
}

// The same with the real file on another file system, where a rename from
// the working folder would fail.
TEST_F(linked_folder, a_real_file_on_another_file_system_is_replaced) {
    fs::path other = "/dev/shm";
    struct stat here {
    }, there{};
    if (::stat(".", &here) != 0 || ::stat(other.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev) {
        GTEST_SKIP() << "no other file system (/dev/shm) is mounted here";
    }
    fs::path sub = other / ("kandrel-" + std::to_string(::getpid()) + "-linked");
    fs::remove_all(sub);
    fs::create_directory(sub);
    writeFile(sub / "real.xml", oldContent);
    fs::create_symlink(sub / "real.xml", target);
    for (bool unnamedFiles : {true, false}) {
        if (!unnamedFiles) systemCalls.open = openWithoutUnnamedFiles;
        EXPECT_EQ(replaceTarget(), std::nullopt) << unnamedFiles;
        EXPECT_EQ(emptyTarget(), std::nullopt) << unnamedFiles;
        EXPECT_EQ(readFile(sub / "real.xml~"), newContent) << unnamedFiles;
        writeFile(sub / "real.xml", oldContent);
    }
    EXPECT_EQ(folderEntries(), std::vector<std::string>{target});
    EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator()), 2);
    fs::remove_all(sub);
}

// ---- A shared folder ----------------------------------------------------------

// A folder with the sticky bit that everyone may write, as /tmp, owned by
// root. Only root can give files and links to other users, so these run
// where the suite runs as root (CI), in a child that drops to nobody.
class shared_folder : public ScratchFolderTest {
  protected:
    void SetUp() override {
        ScratchFolderTest::SetUp();
        nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || nobody == nullptr) {
            GTEST_SKIP() << "only root can give files to another user";
        }
        fs::create_directory("shared");
        fs::permissions("shared", fs::perms(01777));
    }
    const passwd* nobody = nullptr;
};

constexpr uid_t anotherUser = 4242;

std::string describe(const std::optional<Refusal>& refusal) {
    return refusal ? ::testing::PrintToString(*refusal) : "writable";
}

std::string describe(const Failure& failure) { return failure ? std::strerror(*failure) : "saved"; }

// Another user's file there can be replaced by no one but its owner, the
// folder's owner and root: the check refuses it before anything is asked,
// and the save, which looks again, makes no link it could not remove. The
// user's own file there is replaced as anywhere.
TEST_F(shared_folder, only_the_users_own_file_is_replaced) {
    struct Case {
        const char* what;
        uid_t owner;
        const char* said;
    } cases[] = {
        {"another user's file", anotherUser,
         "replacing: Operation not permitted, Operation not permitted"},
        {"the user's own file", nobody->pw_uid, "writable, saved"},
    };
    for (const Case& c : cases) {
        for (const auto& entry : fs::directory_iterator("shared")) fs::remove(entry.path());
        writeFile("shared/FinalCDS.xml", oldContent);
        fs::permissions("shared/FinalCDS.xml", fs::perms(0666));
        ASSERT_EQ(::chown("shared/FinalCDS.xml", c.owner, c.owner), 0);
        std::optional<std::string> said = runUnprivileged([] {
            if (::chdir("shared") != 0) return std::string("no folder");
            std::string check = describe(checkWritable(target));
            return check + ", " + describe(replaceTarget());
        });
        ASSERT_TRUE(said.has_value());
        EXPECT_EQ(*said, c.said) << c.what;
        bool replaced = c.owner != anotherUser;
        EXPECT_EQ(readFile("shared/FinalCDS.xml"), replaced ? newContent : oldContent) << c.what;
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator("shared")) {
            std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "FinalCDS.xml" || (replaced && name == "FinalCDS.xml~"))
                << c.what << ": " << name;
            ++entries;
        }
        EXPECT_EQ(entries, replaced ? 2u : 1u) << c.what;
    }
}

// A link there that another user planted, pointing at a file of the user's,
// is not followed, at the check nor at the save, whatever the machine's
// protected_symlinks setting; a link of the user's own, or of the folder's
// owner, is followed as anywhere.
TEST_F(shared_folder, a_link_is_followed_only_when_it_is_the_users_or_the_folder_owners) {
    fs::create_directory("mine");
    writeFile("mine/collection.xml", oldContent);
    ASSERT_EQ(::chown("mine", nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chown("mine/collection.xml", nobody->pw_uid, nobody->pw_gid), 0);
    struct Case {
        const char* what;
        uid_t owner;
        bool followed;
    } cases[] = {
        {"another user's link", anotherUser, false},
        {"the user's own link", nobody->pw_uid, true},
        {"the folder owner's link", 0, true},
    };
    for (const Case& c : cases) {
        fs::remove("shared/FinalCDS.xml");
        fs::remove("mine/collection.xml~");
        writeFile("mine/collection.xml", oldContent);
        fs::create_symlink("../mine/collection.xml", "shared/FinalCDS.xml");
        ASSERT_EQ(::lchown("shared/FinalCDS.xml", c.owner, c.owner), 0);
        std::optional<std::string> said = runUnprivileged([] {
            if (::chdir("shared") != 0) return std::string("no folder");
            std::string check = describe(checkWritable(target));
            return check + ", " + describe(replaceTarget());
        });
        ASSERT_TRUE(said.has_value());
        EXPECT_EQ(*said,
                  c.followed ? "writable, saved" : "file: Permission denied, Permission denied")
            << c.what;
        EXPECT_EQ(readFile("mine/collection.xml"), c.followed ? newContent : oldContent) << c.what;
        EXPECT_EQ(fs::exists("mine/collection.xml~"), c.followed) << c.what;
        EXPECT_TRUE(fs::is_symlink("shared/FinalCDS.xml")) << c.what;
    }
}

// A link that cannot be read, at the check or at the save's own look-up.
TEST_F(checking, a_link_that_cannot_be_read_is_reported_and_leaves_its_file) {
    writeFile("real.xml", oldContent);
    fs::create_symlink("real.xml", target);
    systemCalls.readlink = [](const char*, char*, std::size_t) -> ssize_t {
        errno = EACCES;
        return -1;
    };
    EXPECT_EQ(checkWritable(target), fileRefused(EACCES));
    EXPECT_EQ(replaceTarget(), EACCES);
    EXPECT_EQ(readFile("real.xml"), oldContent);
}

}  // namespace
