// The check before the save's question, through its own interface: what it
// refuses and why, that it creates nothing, the backup it foresees, the rights
// of the effective user, and a name that changes while it is judged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "file_support.hpp"
#include "support.hpp"

namespace {

class checking : public ScratchFolderTest {};

// ---- The check before the question ----------------------------------------

TEST_F(checking, finds_what_cannot_be_written_and_creates_nothing) {
    if (auto gap = cannotHold({Holds::symbolicLinks})) GTEST_SKIP() << *gap;
    EXPECT_EQ(checkWritable(target), std::nullopt);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{});
    fs::create_directory(target);
    EXPECT_EQ(checkWritable(target), fileRefused(EISDIR));
    fs::remove(target);
    fs::create_symlink(target, target);
    EXPECT_EQ(checkWritable(target), fileRefused(ELOOP));
    EXPECT_TRUE(fs::is_symlink(target));
}

std::string folderAsked;

// A missing file needs a folder that takes new files; the check asks for the
// rights that creating it needs.
TEST_F(checking, a_missing_file_needs_a_folder_that_takes_new_files) {
    folderAsked.clear();
    systemCalls.faccessat = [](int folder, const char* path, int rights) -> int {
        folderAsked = path;
        if ((rights & (W_OK | X_OK)) == (W_OK | X_OK)) {
            errno = EACCES;
            return -1;
        }
        return ::faccessat(folder, path, rights, AT_EACCESS);
    };
    const Refusal folderRefused{Refusal::Of::folder, EACCES};
    EXPECT_EQ(checkWritable(target), folderRefused);
    EXPECT_EQ(folderAsked, ".");
    writeFile(target, oldContent);  // a regular file is replaced in its folder too
    folderAsked.clear();
    EXPECT_EQ(checkWritable(target), folderRefused);
    EXPECT_EQ(folderAsked, ".");
}

int accessError = 0;

// Which errors of the folder's access are its refusal to take new files (no
// right, an immutable folder, a read-only file system), and which are the
// check's own failure (a link into a folder that is missing, or no folder).
TEST_F(checking, names_the_folders_refusal_only_for_its_own_errors) {
    struct Case {
        int error;
        Refusal::Of what;
    } cases[] = {
        {EACCES, Refusal::Of::folder}, {EPERM, Refusal::Of::folder}, {EROFS, Refusal::Of::folder},
        {ENOENT, Refusal::Of::file},   {ENOTDIR, Refusal::Of::file}, {EIO, Refusal::Of::file},
    };
    for (const Case& c : cases) {
        accessError = c.error;
        systemCalls.faccessat = [](int, const char*, int) -> int {
            errno = accessError;
            return -1;
        };
        EXPECT_EQ(checkWritable(target), (Refusal{c.what, c.error})) << std::strerror(c.error);
    }
}

// A real folder that takes no new names (mode 0555), for a user whom the
// folder's rights bind: a missing file, and a writable file in it, are
// refused before anything is asked; a file elsewhere is not.
TEST_F(checking, a_folder_that_takes_no_new_names_is_refused) {
    if (auto gap = cannotHold({Holds::modes, Holds::otherUsers})) GTEST_SKIP() << *gap;
    fs::create_directory("locked");
    writeFile("locked/writable.xml", oldContent);
    fs::permissions("locked/writable.xml", fs::perms(0666));
    fs::permissions("locked", fs::perms(0555));
    writeFile("open.xml", oldContent);
    fs::permissions("open.xml", fs::perms(0666));
    fs::permissions(".", fs::perms(0777));
    struct Case {
        const char* linkTo;
        const char* result;
    } cases[] = {
        {"locked/missing.xml", "Permission denied"},
        {"locked/writable.xml", "Permission denied"},
        {"open.xml", "writable"},
    };
    for (const Case& c : cases) {
        fs::remove(target);
        fs::create_symlink(c.linkTo, target);
        std::optional<std::string> said = runUnprivileged([] {
            Failure failure = checkTarget();
            return failure ? std::string(std::strerror(*failure)) : "writable";
        });
        if (!said) GTEST_SKIP() << "cannot run as an unprivileged user here";
        EXPECT_EQ(*said, c.result) << c.linkTo;
    }
    fs::permissions("locked", fs::perms(0755));
    EXPECT_EQ(readFile("locked/writable.xml"), oldContent);
}

// What stands at the backup's name is judged before the question, with the
// reason the save would give, wherever a backup would be made; where the old
// file is not worth keeping, nothing needs the name. The save, asked all the
// same, gives that reason and changes nothing.
TEST_F(checking, a_backup_name_the_save_cannot_take_is_refused_before_the_question) {
    if (auto gap = cannotHold({Holds::pipes, Holds::symbolicLinks})) GTEST_SKIP() << *gap;
    struct Case {
        const char* what;
        void (*plant)();
        int error;
    } cases[] = {
        {"a folder", [] { fs::create_directory("FinalCDS.xml~"); }, EISDIR},
        {"a pipe", [] { ::mkfifo("FinalCDS.xml~", 0600); }, EEXIST},
        {"a link", [] { fs::create_symlink("elsewhere.xml", "FinalCDS.xml~"); }, EEXIST},
    };
    for (const Case& c : cases) {
        for (const std::string& old : {oldContent, worthless, std::string()}) {
            fs::remove_all(target);
            fs::remove_all("FinalCDS.xml~");
            writeFile(target, old);
            c.plant();
            bool needed = old == oldContent;
            std::string what = std::string(c.what) + (needed ? "" : ", nothing worth keeping");
            std::optional<Refusal> refusal = checkWritable(target, keepBackup);
            EXPECT_EQ(refusal,
                      needed ? std::optional(Refusal{Refusal::Of::backup, c.error}) : std::nullopt)
                << what;
            if (!needed) continue;
            ChangeOutcome outcome = replaceFile(target, newContent, keepBackup);
            EXPECT_EQ(outcome.failure, c.error) << what;
            EXPECT_TRUE((outcome.where != Where::file)) << what;
            EXPECT_EQ(readFile(target), oldContent) << what;
        }
    }
    // Without a backup to make, the name is nobody's concern.
    EXPECT_EQ(checkWritable(target), std::nullopt);
}

// An old file that the user may neither read nor link (another user's, mode
// 0222) cannot be kept, so the check says so before the question; the save
// would fail the same way and leaves it whole.
TEST_F(checking, an_old_file_that_can_be_neither_linked_nor_read_is_refused) {
    if (auto gap = cannotHold({Holds::modes, Holds::owners, Holds::otherUsers}))
        GTEST_SKIP() << *gap;
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give the file to another user";
    fs::create_directory("open");
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown("open", nobody->pw_uid, nobody->pw_gid), 0);
    writeFile("open/FinalCDS.xml", oldContent);
    ASSERT_EQ(::chmod("open/FinalCDS.xml", 0222), 0);
    std::optional<std::string> result = runUnprivileged([] {
        std::optional<Refusal> refusal = checkWritable("open/FinalCDS.xml", keepBackup);
        std::string said = refusal ? std::to_string(static_cast<int>(refusal->what)) + " " +
                                         std::strerror(refusal->error)
                                   : "writable";
        Failure saved = replaceFile("open/FinalCDS.xml", newContent, keepBackup).failure;
        return said + ", " + (saved ? std::strerror(*saved) : "saved");
    });
    ASSERT_TRUE(result);
    std::string reading = std::to_string(static_cast<int>(Refusal::Of::reading));
    std::ifstream hardlinks("/proc/sys/fs/protected_hardlinks");
    int protectedHardlinks = 0;
    hardlinks >> protectedHardlinks;
    if (protectedHardlinks != 0) {
        EXPECT_EQ(*result, reading + " Permission denied, Permission denied");
        EXPECT_EQ(readFile("open/FinalCDS.xml"), oldContent);
        EXPECT_FALSE(fs::exists("open/FinalCDS.xml~"));
    } else {
        EXPECT_TRUE(result->starts_with(reading + " Permission denied, ")) << *result;
    }
}

// Every right is judged for the effective user: a process whose real user
// is root but whose effective user is nobody may not create files in a
// folder only root may write.
TEST_F(checking, rights_are_those_of_the_effective_user) {
    if (auto gap = cannotHold({Holds::modes, Holds::owners, Holds::otherUsers}))
        GTEST_SKIP() << *gap;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set the effective user apart";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    fs::create_directory("roots");
    ASSERT_EQ(::chmod("roots", 0755), 0);
    auto [status, said] = runInChild([nobody] {
        if (::setresuid(0, nobody->pw_uid, 0) != 0) return std::string("could not");
        std::optional<Refusal> refusal = checkWritable("roots/FinalCDS.xml");
        if (!refusal) return std::string("writable");
        return std::to_string(static_cast<int>(refusal->what)) + " " +
               std::strerror(refusal->error);
    });
    EXPECT_EQ(said, std::to_string(static_cast<int>(Refusal::Of::folder)) + " Permission denied");
}

int loopsLeft = 0;

// A link put at the name between its look-up and its open (the open says
// ELOOP) is looked at again, as the save does; a name that keeps changing
// gives EAGAIN after three looks, never ELOOP.
TEST_F(checking, a_name_that_changes_while_it_is_judged_is_judged_again) {
    writeFile(target, oldContent);
    for (int loops : {1, 2, 3}) {
        loopsLeft = loops;
        systemCalls.openat = [](int folder, const char* path, int flags, mode_t mode) {
            if ((flags & O_ACCMODE) == O_WRONLY && loopsLeft > 0) {
                --loopsLeft;
                errno = ELOOP;
                return -1;
            }
            return ::openat(folder, path, flags, mode);
        };
        EXPECT_EQ(checkWritable(target, keepBackup),
                  loops < 3 ? std::nullopt : std::optional(Refusal{Refusal::Of::file, EAGAIN}))
            << loops << " changes";
    }
}

// A named pipe with a writer that stays is put at the name just before the
// check opens the old file to read it (a file of the worthless content's
// size, which must be read to be judged): the check judges the descriptor it
// opened, finds a pipe, and looks again, instead of waiting on it for ever.
// A child with an alarm tells a hang from an answer.
bool pipeSwappedIn = false;

TEST_F(checking, a_pipe_swapped_in_before_the_old_file_is_read_is_never_read) {
    if (auto gap = cannotHold({Holds::pipes})) GTEST_SKIP() << *gap;
    writeFile(target, std::string(worthless.size(), 'x'));
    auto [status, said] = runInChild([] {
        ::alarm(10);
        pipeSwappedIn = false;
        systemCalls.openat = [](int folder, const char* path, int flags, mode_t mode) -> int {
            if (!pipeSwappedIn && std::string_view(path) == target &&
                (flags & O_ACCMODE) == O_RDONLY && (flags & O_PATH) == 0) {
                pipeSwappedIn = true;
                ::mkfifo("swapped.fifo", 0600);
                // The writer stays: reading the pipe would wait for its bytes.
                (void)::open("swapped.fifo", O_RDWR);
                ::rename("swapped.fifo", target);
            }
            return ::openat(folder, path, flags, mode);
        };
        std::optional<Refusal> refusal = checkWritable(target, keepBackup);
        return std::string(pipeSwappedIn ? "swapped, " : "not swapped, ") +
               (refusal ? std::strerror(refusal->error) : "writable");
    });
    EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status << ": the check hung";
    EXPECT_EQ(said, "swapped, writable");
}

}  // namespace
