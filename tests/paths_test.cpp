// Where a name leads and who may replace it: links followed to the real file,
// chains as long as the system follows, and the rules of a shared folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "allocation_failures.hpp"
#include "check.hpp"
#include "file_support.hpp"
#include "paths.hpp"
#include "reading.hpp"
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
        Target found{Descriptor(), "untouched", "untouched", std::nullopt};
        EXPECT_EQ(findTarget(name, found), Failure(error)) << name;
        EXPECT_EQ(found.path, "untouched") << name;
    }
}

// A file system that a sandbox shows to a lookup by full name only, stood in
// for by the seam, which changes full names alone: where a folder held open
// finds the empty folder under a mount ("mount" stands for "mounted"), or
// where "/" opened by name is another, empty folder than the one names
// start from. The file is found all the same, and a change made in it.
std::string shownByName;
std::string mountedThere;

std::string asSandboxed(const char* path) {
    std::string_view name = path;
    if (shownByName == "/") return name == "/" ? mountedThere : path;
    if (!name.starts_with(shownByName)) return path;
    return mountedThere + std::string(name.substr(shownByName.size()));
}

TEST_F(where_a_name_leads, a_file_system_shown_by_full_name_only_is_found) {
    systemCalls.openat = [](int folder, const char* path, int flags, mode_t mode) {
        if (folder != AT_FDCWD) return ::openat(folder, path, flags, mode);
        return ::openat(folder, asSandboxed(path).c_str(), flags, mode);
    };
    systemCalls.fstatat = [](int folder, const char* path, struct stat* status, int flags) {
        if (folder != AT_FDCWD) return ::fstatat(folder, path, status, flags);
        return ::fstatat(folder, asSandboxed(path).c_str(), status, flags);
    };
    fs::create_directories("mount");
    fs::create_directories("mounted/sub");
    for (bool otherRoot : {false, true}) {
        shownByName = otherRoot ? "/" : fs::absolute("mount").string();
        mountedThere = fs::absolute(otherRoot ? "mount" : "mounted").string();
        const std::string folder = fs::absolute(otherRoot ? "mounted/sub" : "mount/sub").string();
        writeFile("mounted/sub/real.xml", oldContent);
        for (std::string name : {"real.xml", "new.xml"}) {
            Target found;
            EXPECT_EQ(findTarget((folder + "/" + name).c_str(), found), std::nullopt) << name;
            EXPECT_EQ(found.path, folder + "/" + name) << name;
            EXPECT_EQ(found.status.has_value(), name == "real.xml") << name << otherRoot;
        }
        fs::remove(target);
        fs::create_symlink(folder + "/real.xml", target);
        EXPECT_EQ(replaceTarget(), std::nullopt) << otherRoot;
        EXPECT_EQ(readFile("mounted/sub/real.xml"), newContent) << otherRoot;
        EXPECT_EQ(readFile("mounted/sub/real.xml~"), oldContent) << otherRoot;
    }
}

// The same on the machine the suite runs on: the device and the scratch
// folder by full name are the files that their names show. Where not, the
// failure says how the machine's file systems are put together.
std::string mountsOfThisMachine() {
    std::ifstream table("/proc/self/mountinfo");
    std::string all((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
    std::error_code ignored;
    return "root: " + fs::read_symlink("/proc/self/root", ignored).string() + "\n" + all;
}

TEST_F(where_a_name_leads, a_full_name_leads_where_the_system_resolves_it) {
    for (std::string name : {std::string("/dev/null"), fs::absolute(target).string()}) {
        writeFile(target, oldContent);
        struct stat named {};
        ASSERT_EQ(::stat(name.c_str(), &named), 0) << name;
        Target found;
        EXPECT_EQ(findTarget(name.c_str(), found), std::nullopt) << name << mountsOfThisMachine();
        ASSERT_TRUE(found.status.has_value()) << name << mountsOfThisMachine();
        EXPECT_TRUE(sameFile(*found.status, named)) << name << mountsOfThisMachine();
    }
}

// A link whose target reads as empty (a readlink that gives 0, which no
// kernel gives for a link): the check and the save judge the name alike,
// and no errno left from an earlier call is reported.
TEST_F(where_a_name_leads, a_link_read_as_empty_is_judged_alike_by_the_check_and_the_save) {
    if (auto gap = cannotHold({Holds::symbolicLinks})) GTEST_SKIP() << *gap;
    writeFile("real.xml", oldContent);
    fs::create_symlink("real.xml", target);
    systemCalls.readlinkat = [](int, const char*, char*, std::size_t) -> ssize_t {
        errno = EBADF;  // stale: a call that succeeds leaves errno as it is
        return 0;
    };
    std::optional<Refusal> refused = checkWritable(target, keepBackup);
    Failure failure = replaceTarget();
    systemCalls = SystemCalls{};
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(failure, refused->error);
    EXPECT_NE(refused->error, EBADF);
    EXPECT_EQ(readFile("real.xml"), oldContent);
}

// A folder whose names fill many blocks of the listing: each name is given
// once, "." and ".." never (under AddressSanitizer, no block is read past
// its end).
TEST_F(where_a_name_leads, every_name_of_a_large_folder_is_listed_once) {
    fs::create_directory("many");
    for (int i = 0; i < 3000; ++i) writeFile("many/name-" + std::to_string(i) + ".xml", "");
    Descriptor folder(::open("many", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.isOpen());
    std::vector<std::string> names;
    EXPECT_EQ(forEachNameIn(folder.get(), [&](std::string_view name) { names.emplace_back(name); }),
              std::nullopt);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names.size(), 3000u);
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    EXPECT_EQ(std::count(names.begin(), names.end(), "."), 0);
}

uid_t effectiveUser = 0;

// Who may replace a name: anyone who may write a folder without the sticky
// bit; in a sticky one the file's owner, the folder's owner and root only;
// and where others or the group may write the sticky folder, a third user's
// file by nobody, root included. The folder belongs to 2000, the file to
// 1000 unless the row says otherwise.
TEST(replacing_a_name, in_a_sticky_folder_is_for_the_owners_and_root_alone) {
    systemCalls.geteuid = [] { return effectiveUser; };
    struct Case {
        const char* what;
        mode_t folderMode;
        uid_t user;
        bool may;
        uid_t fileOwner = 1000;
    } cases[] = {
        {"not sticky, another's file", 0777, 1001, true},
        {"sticky, only its owner writes, root", 01755, 0, true},
        {"sticky, only its owner writes, the folder's owner", 01755, 2000, true},
        {"shared, the file's owner", 01777, 1000, true},
        {"shared, the folder's owner, a third user's file", 01777, 2000, false},
        {"shared, root, a third user's file", 01777, 0, false},
        {"shared, root, a file of the folder's owner", 01777, 0, true, 2000},
        {"shared, root, root's own file", 01777, 0, true, 0},
        {"the group writes it, root, a third user's file", 01775, 0, false},
        {"shared, anyone else", 01777, 1001, false},
    };
    for (const Case& c : cases) {
        struct stat folder {
        }, file{};
        folder.st_mode = S_IFDIR | c.folderMode;
        folder.st_uid = 2000;
        file.st_mode = S_IFREG | 0644;
        file.st_uid = c.fileOwner;
        effectiveUser = c.user;
        EXPECT_EQ(mayReplaceIn(folder, file), c.may) << c.what;
    }
    systemCalls = SystemCalls{};
}

// The one rule over every kind of file, every use and every owner, as the
// file's status gives them: the process's user is 1000, whatever runs the
// test. Each row gives the errno for following, reading and writing in place,
// for a file of the user, of root and of another user (0: allowed).
TEST(the_rule, judges_kind_use_and_owner_alone) {
    systemCalls.geteuid = [] { return uid_t{1000}; };
    struct Row {
        const char* kind;
        mode_t type;
        int follow[3], read[3], write[3];  // by the user, root, another user
    } rows[] = {
        {"a regular file", S_IFREG, {EACCES, EACCES, EACCES}, {0, 0, 0}, {EACCES, EACCES, EACCES}},
        {"a folder",
         S_IFDIR,
         {EACCES, EACCES, EACCES},
         {EISDIR, EISDIR, EISDIR},
         {EISDIR, EISDIR, EISDIR}},
        {"a link", S_IFLNK, {0, 0, EACCES}, {EACCES, EACCES, EACCES}, {EACCES, EACCES, EACCES}},
        {"a pipe", S_IFIFO, {EACCES, EACCES, EACCES}, {0, 0, EACCES}, {0, 0, EACCES}},
        {"a socket", S_IFSOCK, {EACCES, EACCES, EACCES}, {0, 0, EACCES}, {0, 0, EACCES}},
        {"a character device",
         S_IFCHR,
         {EACCES, EACCES, EACCES},
         {ENODEV, ENODEV, ENODEV},
         {0, 0, EACCES}},
        {"a block device",
         S_IFBLK,
         {EACCES, EACCES, EACCES},
         {ENODEV, ENODEV, ENODEV},
         {EACCES, EACCES, EACCES}},
    };
    const uid_t owners[] = {1000, 0, 1001};
    for (const Row& row : rows) {
        for (int who = 0; who < 3; ++who) {
            struct stat file {};
            file.st_mode = row.type | 0777;
            file.st_uid = owners[who];
            std::string what = std::string(row.kind) + " of " + std::to_string(owners[who]);
            auto expected = [](int error) { return error ? Failure(error) : std::nullopt; };
            EXPECT_EQ(mayUse(file, Use::follow), expected(row.follow[who])) << what << ", followed";
            EXPECT_EQ(mayUse(file, Use::read), expected(row.read[who])) << what << ", read";
            EXPECT_EQ(mayUse(file, Use::writeInPlace), expected(row.write[who]))
                << what << ", written in place";
        }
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
    // The folder an unnamed file is made in, by the last name of its path.
    systemCalls.openat = [](int folder, const char* path, int flags, mode_t mode) {
        if ((flags & O_TMPFILE) == O_TMPFILE) {
            opened->emplace_back(
                fs::read_symlink("/proc/self/fd/" + std::to_string(folder)).filename().string());
        }
        return ::openat(folder, path, flags, mode);
    };
    // The folder each temporary name is linked into, and the name.
    static std::vector<std::string>* linkedInto;
    std::vector<std::string> foldersLinked;
    linkedInto = &foldersLinked;
    systemCalls.linkat = [](int fromFolder, const char* from, int toFolder, const char* to,
                            int flags) {
        linkedInto->emplace_back(
            fs::read_symlink("/proc/self/fd/" + std::to_string(toFolder)).filename().string());
        return recordingLinkat(fromFolder, from, toFolder, to, flags);
    };
    EXPECT_EQ(replaceTarget(), std::nullopt);
    EXPECT_EQ(foldersOpened, std::vector<std::string>{"sub"});
    EXPECT_EQ(foldersLinked, (std::vector<std::string>{"sub", "sub"}));
    ASSERT_EQ(temporaryNames.size(), 2u) << ::testing::PrintToString(temporaryNames);
    for (const std::string& name : temporaryNames) {
        EXPECT_TRUE(isTemporaryNameOf(name, "real.xml") || isTemporaryNameOf(name, "real.xml~"))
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
        if (!unnamedFiles) systemCalls.openat = openWithoutUnnamedFiles;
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
// protected_symlinks setting; a link of the user's own, or of root (who owns
// the folder here), is followed as anywhere.
TEST_F(shared_folder, a_link_is_followed_only_when_it_is_the_users_or_roots) {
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
        {"root's link", 0, true},
    };
    for (const Case& c : cases) {
        fs::remove("shared/FinalCDS.xml");
        fs::remove("mine/collection.xml~");
        writeFile("mine/collection.xml", oldContent);
        ASSERT_EQ(::chown("mine/collection.xml", nobody->pw_uid, nobody->pw_gid), 0);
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
    if (auto gap = cannotHold({Holds::symbolicLinks})) GTEST_SKIP() << *gap;
    writeFile("real.xml", oldContent);
    fs::create_symlink("real.xml", target);
    systemCalls.readlinkat = [](int, const char*, char*, std::size_t) -> ssize_t {
        errno = EACCES;
        return -1;
    };
    EXPECT_EQ(checkWritable(target), fileRefused(EACCES));
    EXPECT_EQ(replaceTarget(), EACCES);
    EXPECT_EQ(readFile("real.xml"), oldContent);
}

// ---- The one rule for every name, user by user ----------------------------------

// Where the name stands, and what stands there, and whose it is.
enum class Folder { own, anothers, shared, sharedOfAnother };
enum class Thing { file, link, fifo, charDevice, blockDevice };

struct RuleRow {
    const char* what;
    Folder folder;
    Thing thing;
    bool anothers;      // the thing belongs to the other user, not to the one who runs
    std::string check;  // what the check says before the question
    std::string save;   // how the save ends
    std::string read;   // how opening the same thing for reading ends
};

std::string said(const std::optional<Refusal>& refusal) {
    if (!refusal) return "writable";
    const char* what[] = {"file", "replacing", "folder", "reading", "backup"};
    return std::string(what[static_cast<int>(refusal->what)]) + ": " +
           std::strerror(refusal->error);
}

const std::string secret = "what only its owner may read\n";

// Makes folder as the row asks, for a run by user with the other user
// other, and puts the thing at the name in it; a link leads to linked.
void plant(const RuleRow& row, const std::string& folder, uid_t user, uid_t other,
           const std::string& name, const std::string& linked) {
    fs::create_directory(folder);
    bool shared = row.folder == Folder::shared || row.folder == Folder::sharedOfAnother;
    bool othersFolder = row.folder == Folder::anothers || row.folder == Folder::sharedOfAnother;
    uid_t thingOwner = row.anothers ? other : user;
    std::string path = folder + "/" + name;
    switch (row.thing) {
        case Thing::file: writeFile(path, oldContent); break;
        case Thing::link: fs::create_symlink(linked, path); break;
        case Thing::fifo: ::mkfifo(path.c_str(), 0666); break;
        case Thing::charDevice: ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)); break;
        // A block device that no driver serves: nothing can ever reach a disk.
        case Thing::blockDevice: ::mknod(path.c_str(), S_IFBLK | 0666, makedev(240, 250)); break;
    }
    if (row.thing != Thing::link) ::chmod(path.c_str(), 0666);
    EXPECT_EQ(::lchown(path.c_str(), thingOwner, static_cast<gid_t>(-1)), 0) << row.what;
    EXPECT_EQ(::chown(folder.c_str(), othersFolder ? other : user, static_cast<gid_t>(-1)), 0);
    ::chmod(folder.c_str(), shared ? 01777 : 0755);
}

// What the check, the save and the read of the thing give, and whether
// anything of the other user's, or the file behind the link, changed.
std::string tryTheRow(const std::string& folder, const std::string& linked) {
    std::string name = folder + "/FinalCDS.xml";
    std::string reading = folder + "/cds.xml";
    std::string result = said(checkWritable(name.c_str(), keepBackup));
    Failure saved = replaceFile(name.c_str(), newContent, keepBackup).failure;
    result += " | " + (saved ? std::string(std::strerror(*saved)) : "saved");
    Descriptor fd = openForReading(reading.c_str());
    result += " | " + (fd.isOpen() ? std::string("read") : std::string(std::strerror(errno)));
    if (readFile(linked) != secret) result += " | the linked file changed";
    return result;
}

// Every row as root, with nobody as the other user: nobody's links, pipes
// and devices are not followed, read or written; nobody's file in a shared
// folder is not taken over; block devices are never written, devices never
// read. The file behind a link is in a folder only root may enter.
TEST_F(where_a_name_leads, the_rule_holds_for_root_against_another_user) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
    fs::create_directory("vault");
    ::chmod("vault", 0700);
    const std::string linked = fs::absolute("vault/secret").string();
    const std::string denied = "file: Permission denied | Permission denied | Permission denied";
    const std::string noDevice = "No such device or address";
    RuleRow rows[] = {
        {"own folder, own file", Folder::own, Thing::file, false, "writable", "saved", "read"},
        {"own folder, another's file", Folder::own, Thing::file, true, "writable", "saved", "read"},
        {"another's folder, another's file", Folder::anothers, Thing::file, true, "writable",
         "saved", "read"},
        {"shared, another's file", Folder::shared, Thing::file, true,
         "replacing: Operation not permitted", "Operation not permitted", "read"},
        {"shared and another's, a file of the folder's owner", Folder::sharedOfAnother, Thing::file,
         true, "writable", "saved", "read"},
        {"own folder, another's link", Folder::own, Thing::link, true, "", "", ""},
        {"another's folder, another's link", Folder::anothers, Thing::link, true, "", "", ""},
        {"shared, another's link", Folder::shared, Thing::link, true, "", "", ""},
        {"shared and another's, its owner's link", Folder::sharedOfAnother, Thing::link, true, "",
         "", ""},
        {"another's folder, own link", Folder::anothers, Thing::link, false, "writable", "saved",
         "read"},
        {"own folder, another's pipe", Folder::own, Thing::fifo, true, "", "", ""},
        {"shared, another's pipe", Folder::shared, Thing::fifo, true, "", "", ""},
        {"shared, own pipe", Folder::shared, Thing::fifo, false, "writable", noDevice, "read"},
        {"own folder, another's character device", Folder::own, Thing::charDevice, true,
         "file: Permission denied", "Permission denied", "No such device"},
        {"own folder, own character device", Folder::own, Thing::charDevice, false, "writable",
         "saved", "No such device"},
        {"own folder, own block device", Folder::own, Thing::blockDevice, false,
         "file: Permission denied", "Permission denied", "No such device"},
        {"shared, another's block device", Folder::shared, Thing::blockDevice, true,
         "file: Permission denied", "Permission denied", "No such device"},
    };
    int number = 0;
    for (const RuleRow& row : rows) {
        std::string folder = "case" + std::to_string(number++);
        writeFile(linked, secret);
        plant(row, folder, 0, nobody->pw_uid, "FinalCDS.xml", linked);
        ::chmod(folder.c_str(), 0755);
        // The same thing under the name the loader reads.
        RuleRow reading = row;
        plant(reading, folder, 0, nobody->pw_uid, "cds.xml", linked);
        std::string expected =
            row.check.empty() ? denied : row.check + " | " + row.save + " | " + row.read;
        if (row.thing == Thing::link && !row.anothers) {
            // The user's own link is followed: the save replaces what it leads to.
            EXPECT_EQ(tryTheRow(folder, linked), expected + " | the linked file changed")
                << row.what;
            EXPECT_EQ(readFile(linked), newContent) << row.what;
            continue;
        }
        EXPECT_EQ(tryTheRow(folder, linked), expected) << row.what;
        struct stat status {};
        ASSERT_EQ(::lstat((folder + "/FinalCDS.xml").c_str(), &status), 0) << row.what;
        if (row.anothers && expected.find("saved") == std::string::npos) {
            EXPECT_EQ(status.st_uid, nobody->pw_uid) << row.what << ": the other's thing stays";
        }
        if (row.thing == Thing::file && row.save != "saved") {
            EXPECT_EQ(readFile(folder + "/FinalCDS.xml"), oldContent) << row.what;
        }
    }
}

// The rule holds for every component of a path, not only its last one: root
// keeps its own link FinalCDS.xml -> shared/sub/FinalCDS.xml, and sub, in a
// shared sticky folder, is another user's link to a folder of that user's
// choice. Neither the save nor the check nor a read goes through it, and
// nothing is written there; root's own link in the same place is followed.
TEST_F(where_a_name_leads, a_link_in_a_folder_part_is_followed_only_when_it_is_the_users) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
    fs::create_directory("shared");
    ::chmod("shared", 01777);
    fs::create_directory("chosen");
    writeFile("chosen/FinalCDS.xml", oldContent);
    writeFile("chosen/cds.xml", oldContent);
    ASSERT_EQ(::chown("chosen", nobody->pw_uid, nobody->pw_gid), 0);
    fs::create_symlink("../chosen", "shared/sub");
    fs::create_symlink("shared/sub/FinalCDS.xml", target);
    for (uid_t owner : {nobody->pw_uid, uid_t{0}}) {
        ASSERT_EQ(::lchown("shared/sub", owner, static_cast<gid_t>(-1)), 0);
        bool followed = owner == 0;
        std::string what = followed ? "root's own link" : "another user's link";
        EXPECT_EQ(checkWritable(target, keepBackup),
                  followed ? std::nullopt : std::optional(fileRefused(EACCES)))
            << what;
        EXPECT_EQ(replaceTarget(), followed ? Failure() : Failure(EACCES)) << what;
        Descriptor fd = openForReading("shared/sub/cds.xml");
        EXPECT_EQ(fd.isOpen(), followed) << what;
        std::vector<std::string> there;
        for (const auto& entry : fs::directory_iterator("chosen")) {
            there.push_back(entry.path().filename().string());
        }
        std::sort(there.begin(), there.end());
        EXPECT_EQ(there,
                  followed ? (std::vector<std::string>{"FinalCDS.xml", "FinalCDS.xml~", "cds.xml"})
                           : (std::vector<std::string>{"FinalCDS.xml", "cds.xml"}))
            << what;
        EXPECT_EQ(readFile("chosen/FinalCDS.xml"), followed ? newContent : oldContent) << what;
    }
}

// The same rule for a user who is not root: in its own folder, a link of
// root's is followed and a link or a pipe of a third user's is not; in a
// shared folder of root's, a third user's file is not replaced.
TEST_F(where_a_name_leads, the_rule_holds_for_a_user_against_a_third_one) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
    const uid_t third = 4242;
    fs::create_directory("public");
    const std::string linked = fs::absolute("public/open.xml").string();
    const std::string denied = "file: Permission denied | Permission denied | Permission denied";
    struct UserRow {
        RuleRow row;
        uid_t linkOwner;  // for a link: whose it is
    } rows[] = {
        {{"own folder, root's link", Folder::own, Thing::link, true, "file: Permission denied",
          "Permission denied", "read"},
         0},
        {{"own folder, a third user's link", Folder::own, Thing::link, true, "", "", ""}, third},
        {{"own folder, a third user's pipe", Folder::own, Thing::fifo, true, "", "", ""}, third},
        {{"shared, a third user's file", Folder::shared, Thing::file, true,
          "replacing: Operation not permitted", "Operation not permitted", "read"},
         third},
        {{"shared, own file", Folder::shared, Thing::file, false, "writable", "saved", "read"},
         third},
    };
    int number = 0;
    for (const UserRow& user : rows) {
        const RuleRow& row = user.row;
        std::string folder = fs::absolute("case" + std::to_string(number++)).string();
        writeFile(linked, secret);
        ::chmod(linked.c_str(), 0644);
        uid_t other = row.thing == Thing::link ? user.linkOwner : third;
        plant(row, folder, nobody->pw_uid, other, "FinalCDS.xml", linked);
        plant(row, folder, nobody->pw_uid, other, "cds.xml", linked);
        if (row.folder == Folder::shared) {
            EXPECT_EQ(::chown(folder.c_str(), 0, static_cast<gid_t>(-1)), 0);
        }
        std::optional<std::string> result =
            runUnprivileged([&] { return tryTheRow(folder, linked); });
        ASSERT_TRUE(result) << "could not drop root";
        std::string expected =
            row.check.empty() ? denied : row.check + " | " + row.save + " | " + row.read;
        EXPECT_EQ(*result, expected) << row.what;
        if (row.thing == Thing::file && row.anothers) {
            EXPECT_EQ(readFile(folder + "/FinalCDS.xml"), oldContent) << row.what;
        }
    }
}

}  // namespace
