// The backup step of a change: what is worth keeping, a change that keeps
// what the one before left, and a backup made by copying or not at all.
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
#include "support.hpp"

namespace {

class backup : public ScratchFolderTest {};

// The old file, to tell a link or a copy of it from other files.
struct stat oldFile {};

// ---- The backup -----------------------------------------------------------

// What a replacement or an emptying keeps, for each kind of old file.
TEST_F(backup, keeps_whatever_the_file_held_but_nothing_or_the_worthless_content) {
    struct Case {
        const char* what;
        std::optional<std::string> old;  // empty: no file
        bool keptWhenWanted;
    } cases[] = {
        {"a collection", oldContent, true},
        {"one byte", std::string("x"), true},
        {"the worthless content and one byte more", worthless + "x", true},
        {"the worthless content less its last byte", worthless.substr(0, 14), true},
        {"bytes of the worthless content's length", std::string(worthless.size(), 'x'), true},
        {"the worthless content", worthless, false},
        {"an empty file", std::string(), false},
        {"no file", std::nullopt, false},
    };
    for (const Case& c : cases) {
        for (bool empty : {false, true}) {
            for (bool wanted : {true, false}) {
                fs::remove(target);
                writeFile("FinalCDS.xml~", "an older backup");
                if (c.old) writeFile(target, *c.old);
                BackupRule rule{wanted, worthless};
                ChangeOutcome outcome =
                    empty ? emptyFile(target, rule) : replaceFile(target, newContent, rule);
                EXPECT_EQ(outcome.failure, std::nullopt);
                std::string what = std::string(c.what) + (empty ? ", emptied" : ", replaced") +
                                   (wanted ? "" : ", no backup wanted");
                EXPECT_EQ(readFile(target), empty ? "" : newContent) << what;
                bool kept = wanted && c.keptWhenWanted;
                EXPECT_EQ(readFile("FinalCDS.xml~"), kept ? *c.old : "an older backup") << what;
            }
        }
    }
}

// What the backups make of a small old file against the new bytes, as the
// save dialog's rule has it: worth keeping unless empty or the empty
// document; only added to where the new bytes begin with all of it but its
// closing line. A file that is not read (larger than the new bytes, or open
// as a path only) is never only added to.
TEST_F(backup, judges_what_an_old_file_is_worth_and_whether_a_change_only_adds) {
    const BackupRule rule{true, worthless, true, "</Data>\n"};
    const std::string one = "<Data>\n <CD>\n  <Title>One</Title>\n </CD>\n</Data>\n";
    const std::string oneAndTwo =
        "<Data>\n <CD>\n  <Title>One</Title>\n </CD>\n <CD>\n  <Title>Two</Title>\n </CD>\n"
        "</Data>\n";
    struct Case {
        const char* what;
        std::string old;
        std::string bytes;
        bool readable;
        Keeping expected;
    } cases[] = {
        {"an empty file", "", oneAndTwo, true, {false, false}},
        {"the empty document", worthless, oneAndTwo, true, {false, false}},
        {"the worthless size, other bytes",
         std::string(worthless.size(), 'x'),
         oneAndTwo,
         true,
         {true, false}},
        {"a collection that the new one adds to", one, oneAndTwo, true, {true, true}},
        {"the same collection", one, one, true, {true, true}},
        {"another collection", oneAndTwo, one + one, true, {true, false}},
        {"a collection larger than the new one", oneAndTwo, one, true, {true, false}},
        {"a collection without its closing line",
         one.substr(0, one.size() - 8),
         oneAndTwo,
         true,
         {true, false}},
        {"the closing line alone", "</Data>\n", oneAndTwo, true, {true, true}},
        {"a collection that cannot be read", one, oneAndTwo, false, {true, false}},
        {"an empty file that cannot be read", "", oneAndTwo, false, {false, false}},
        {"the empty document, not read", worthless, oneAndTwo, false, {true, false}},
    };
    for (const Case& c : cases) {
        writeFile("old.xml", c.old);
        OldFile old;
        old.fd.reset(::open("old.xml", c.readable ? O_RDONLY : O_PATH));
        old.readable = c.readable;
        ASSERT_EQ(::fstat(old.fd.get(), &old.status), 0) << c.what;
        Keeping kept = whatToKeep(old, c.bytes, rule);
        EXPECT_EQ(kept.worthKeeping, c.expected.worthKeeping) << c.what;
        EXPECT_EQ(kept.onlyAdds, c.expected.onlyAdds) << c.what;
        EXPECT_EQ(isWorthKeeping(old, rule), c.expected.worthKeeping) << c.what;
    }
}

struct stat judgedFile {};
int judgedFileReads = 0;
bool folderSyncedAfterFile = false;
int judgedFileSyncs = 0;

bool isJudgedFile(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && status.st_ino == judgedFile.st_ino &&
           status.st_dev == judgedFile.st_dev;
}

// A change to what the file holds already leaves the file and the backup as
// they are and only syncs the file: a second save of the same collection
// cannot push the collection it replaced out of the backup. The old file is
// read only when its size is that of the new content.
TEST_F(backup, a_change_to_what_the_file_holds_only_syncs_it_and_leaves_the_backup) {
    if (auto gap = cannotHold({Holds::hardLinks})) GTEST_SKIP() << *gap;
    std::string oneByteOff = newContent;
    oneByteOff[20] = 'X';
    struct Case {
        const char* what;
        std::string old;
        bool empty;  // an emptying, else a save of newContent
        bool same;
        bool read;
    } cases[] = {
        {"the new content", newContent, false, true, true},
        {"the new content, one byte off", oneByteOff, false, false, true},
        {"the new content and a byte more", newContent + "\n", false, false, false},
        {"an empty file, emptied", "", true, true, true},
        {"a collection, emptied", oldContent, true, false, false},
    };
    for (const Case& c : cases) {
        writeFile(target, c.old);
        writeFile("FinalCDS.xml~", "an older backup");
        ::stat(target, &judgedFile);
        judgedFileReads = judgedFileSyncs = 0;
        folderSyncedAfterFile = false;
        systemCalls.read = [](int fd, void* bytes, std::size_t count) -> ssize_t {
            if (isJudgedFile(fd)) ++judgedFileReads;
            return ::read(fd, bytes, count);
        };
        systemCalls.fsync = [](int fd) -> int {
            struct stat status {};
            bool folder = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
            if (folder && judgedFileSyncs > 0) folderSyncedAfterFile = true;
            if (isJudgedFile(fd)) ++judgedFileSyncs;
            return ::fsync(fd);
        };
        EXPECT_EQ(c.empty ? emptyTarget() : replaceTarget(), std::nullopt) << c.what;
        systemCalls = SystemCalls{};
        EXPECT_EQ(readFile(target), c.empty ? "" : newContent) << c.what;
        std::string kept = c.same || c.old.empty() ? "an older backup" : c.old;
        EXPECT_EQ(readFile("FinalCDS.xml~"), kept) << c.what;
        struct stat now {};
        ASSERT_EQ(::stat(target, &now), 0);
        EXPECT_EQ(now.st_ino == judgedFile.st_ino, c.same) << c.what << ": replaced";
        EXPECT_EQ(judgedFileSyncs, c.same ? 1 : 0) << c.what;
        // What was only synced is on disk with its name: the folder too.
        if (c.same) {
            EXPECT_TRUE(folderSyncedAfterFile) << c.what;
        }
        EXPECT_EQ(judgedFileReads > 0, c.read) << c.what;
        EXPECT_EQ(folderEntries(), fileAndBackup) << c.what;
    }
}

// Each change keeps what stood before it: there is no state from one change
// to the next.
TEST_F(backup, every_change_keeps_what_the_one_before_left) {
    writeFile(target, oldContent);
    EXPECT_EQ(replaceTarget(), std::nullopt);
    EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent);
    EXPECT_EQ(replaceTarget("third"), std::nullopt);
    EXPECT_EQ(readFile("FinalCDS.xml~"), newContent);
    EXPECT_EQ(emptyTarget(), std::nullopt);
    EXPECT_EQ(readFile("FinalCDS.xml~"), "third");
    // The empty file is not worth keeping: the last content stays the backup.
    EXPECT_EQ(replaceTarget(worthless), std::nullopt);
    EXPECT_EQ(emptyTarget(), std::nullopt);
    EXPECT_EQ(readFile("FinalCDS.xml~"), "third");
    EXPECT_EQ(folderEntries(), fileAndBackup);
}

// An old file that cannot be read to tell whether it is worthless is kept.
TEST_F(backup, a_file_that_cannot_be_read_is_kept) {
    if (auto gap = cannotHold({Holds::hardLinks})) GTEST_SKIP() << *gap;
    writeFile(target, worthless);
    systemCalls.read = [](int, void*, std::size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    EXPECT_EQ(replaceTarget(), std::nullopt);
    systemCalls = SystemCalls{};
    EXPECT_EQ(readFile("FinalCDS.xml~"), worthless);
}

// Whether a link's source is the old file, through /proc.
bool linksTheOldFile(std::string_view from, std::string_view) {
    constexpr std::string_view proc = "/proc/self/fd/";
    struct stat status {};
    return from.starts_with(proc) && ::fstat(std::atoi(from.data() + proc.size()), &status) == 0 &&
           status.st_ino == oldFile.st_ino && status.st_dev == oldFile.st_dev;
}

// Where the file system or its rules refuse a second name for the old file,
// the backup is a copy of it, made as the new file is; where that cannot be
// made either, or the link fails otherwise, nothing is changed.
TEST_F(backup, a_refused_link_is_made_by_copying_and_a_backup_that_cannot_be_made_stops_the_save) {
    struct Case {
        const char* what;
        int linkError;
        bool copyFails;
        Failure result;
    } cases[] = {
        {"EPERM", EPERM, false, std::nullopt},
        {"EXDEV", EXDEV, false, std::nullopt},
        {"EMLINK", EMLINK, false, std::nullopt},
        {"EOPNOTSUPP", EOPNOTSUPP, false, std::nullopt},
        {"EIO", EIO, false, EIO},
        {"EPERM, and the copy cannot be written", EPERM, true, ENOSPC},
    };
    for (const Case& c : cases) {
        for (bool unnamedFiles : {true, false}) {
            for (bool empty : {false, true}) {
                std::string what = std::string(c.what) + (unnamedFiles ? "" : ", named files") +
                                   (empty ? ", emptied" : ", replaced");
                writeOldFileAndOlderBackup();
                ::stat(target, &oldFile);
                systemCalls = SystemCalls{};
                if (!unnamedFiles) systemCalls.openat = openWithoutUnnamedFiles;
                refuseLinks(linksTheOldFile, c.linkError);
                if (c.copyFails) {
                    // Only the copy writes the old content.
                    systemCalls.write = [](int fd, const void* bytes,
                                           std::size_t count) -> ssize_t {
                        if (std::string_view(static_cast<const char*>(bytes), count) ==
                            oldContent) {
                            errno = ENOSPC;
                            return -1;
                        }
                        return ::write(fd, bytes, count);
                    };
                }
                ChangeOutcome outcome = empty ? emptyFile(target, keepBackup)
                                              : replaceFile(target, newContent, keepBackup);
                systemCalls = SystemCalls{};
                EXPECT_EQ(outcome.failure, c.result) << what;
                EXPECT_EQ((outcome.where != Where::file), c.result.has_value()) << what;
                EXPECT_TRUE(outcome.cleanUp.empty()) << what;
                if (c.result) {
                    expectOldFileAndOlderBackup(what);
                    continue;
                }
                EXPECT_EQ(readFile(target), empty ? "" : newContent) << what;
                EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent) << what;
                struct stat kept {};
                ASSERT_EQ(::stat("FinalCDS.xml~", &kept), 0);
                EXPECT_NE(kept.st_ino, oldFile.st_ino) << what << ": not a copy";
                EXPECT_EQ(kept.st_mode, oldFile.st_mode) << what;
                EXPECT_EQ(folderEntries(), fileAndBackup) << what;
            }
        }
    }
}

// A backup name that cannot take the backup: nothing is changed.
TEST_F(backup, a_folder_in_the_backups_place_stops_the_save) {
    writeFile(target, oldContent);
    fs::create_directory("FinalCDS.xml~");
    ChangeOutcome outcome = replaceFile(target, newContent, keepBackup);
    EXPECT_EQ(outcome.failure, EISDIR);
    EXPECT_TRUE((outcome.where != Where::file));
    EXPECT_EQ(readFile(target), oldContent);
    EXPECT_TRUE(fs::is_directory("FinalCDS.xml~"));
    EXPECT_EQ(folderEntries(), fileAndBackup);
}

bool isTheOldFile(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && status.st_ino == oldFile.st_ino &&
           status.st_dev == oldFile.st_dev;
}

// Where the old file's second name is refused, its backup is a copy; a seek
// or a read of the old file that fails then fails the save as the backup's,
// with nothing changed and no backup made, never a backup that is empty.
TEST_F(backup, a_copy_that_cannot_read_the_old_file_fails_the_save) {
    struct Case {
        const char* what;
        void (*inject)();
    } cases[] = {
        {"the seek fails",
         [] {
             systemCalls.lseek = [](int fd, off_t offset, int whence) -> off_t {
                 if (!isTheOldFile(fd)) return ::lseek(fd, offset, whence);
                 errno = EIO;
                 return -1;
             };
         }},
        {"the read fails",
         [] {
             systemCalls.read = [](int fd, void* into, std::size_t size) -> ssize_t {
                 if (!isTheOldFile(fd)) return ::read(fd, into, size);
                 errno = EIO;
                 return -1;
             };
         }},
    };
    for (const Case& c : cases) {
        fs::remove("FinalCDS.xml~");
        writeFile(target, oldContent);
        ::stat(target, &oldFile);
        refuseLinks(linksTheOldFile, EPERM);
        c.inject();
        ChangeOutcome outcome = replaceFile(target, newContent, keepBackup);
        systemCalls = SystemCalls{};
        EXPECT_EQ(outcome.failure, EIO) << c.what;
        EXPECT_TRUE((outcome.where != Where::file)) << c.what;
        EXPECT_EQ(readFile(target), oldContent) << c.what;
        EXPECT_EQ(folderEntries(), std::vector<std::string>{target}) << c.what;
    }
}

// How the undo is made to fail, the rename into place failing first.
bool restoreFails = false;
const char* removalFails = nullptr;  // the name whose removal fails
int renamesIntoPlace = 0;

// The rename into place fails, and so, where restoreFails, does any rename
// after it that would put the older backup back (a swap of names, or a
// rename where the file system swaps none).
int failingRenames(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    std::string_view name(to);
    bool swap = (flags & RENAME_EXCHANGE) != 0;
    bool intoPlace = !swap && name == "FinalCDS.xml";
    bool restoring = restoreFails && renamesIntoPlace > 0 && (swap || name == "FinalCDS.xml~");
    if (intoPlace) ++renamesIntoPlace;  // from now on, the undo
    if (intoPlace || restoring) {
        errno = EIO;
        return -1;
    }
    return ::renameat2(fromFolder, from, toFolder, to, flags);
}

int failingRemoval(int folder, const char* path, int flags) {
    if (removalFails && std::string_view(path) == removalFails) {
        errno = EACCES;
        return -1;
    }
    return ::unlinkat(folder, path, flags);
}

// The undo of a save whose rename into place fails reports exactly the steps
// of it that failed, each with its own errno, and where the older backup is
// when it cannot be put back; a false report is as wrong as a missing one.
TEST_F(backup, the_undo_reports_exactly_the_steps_that_failed) {
    struct Case {
        const char* what;
        bool older;     // an older backup stands
        bool numbered;  // the save keeps a numbered backup too
        bool restoreFails;
        const char* removalFails;
        std::vector<std::string> reported;  // action and errno of each note
    } cases[] = {
        {"no older backup: the new one is removed", false, false, false, nullptr, {}},
        {"the older backup is put back", true, false, false, nullptr, {}},
        {"the older backup cannot be put back",
         true,
         false,
         true,
         nullptr,
         {"restore Input/output error"}},
        {"the new backup cannot be removed",
         false,
         false,
         false,
         "FinalCDS.xml~",
         {"remove Permission denied"}},
        {"neither put back nor the numbered backup removed",
         true,
         true,
         true,
         "FinalCDS.xml.~1~",
         {"restore Input/output error", "remove Permission denied"}},
    };
    for (const Case& c : cases) {
        for (const std::string& name : folderEntries()) fs::remove(name);
        writeFile(target, oldContent);
        if (c.older) writeFile("FinalCDS.xml~", "an older backup");
        restoreFails = c.restoreFails;
        removalFails = c.removalFails;
        renamesIntoPlace = 0;
        systemCalls.renameat2 = failingRenames;
        systemCalls.unlinkat = failingRemoval;
        BackupRule rule{true, worthless, c.numbered};
        ChangeOutcome outcome = replaceFile(target, newContent, rule);
        systemCalls = SystemCalls{};
        EXPECT_EQ(outcome.failure, EIO) << c.what;
        std::vector<std::string> reported;
        for (const CleanUpFailure& note : outcome.cleanUp) {
            reported.push_back(std::string(note.action) + " " + std::strerror(note.error));
            if (note.action == std::string("restore")) {
                EXPECT_EQ(readFile(note.keptAt), "an older backup") << c.what;
            }
        }
        EXPECT_EQ(reported, c.reported) << c.what;
        EXPECT_EQ(readFile(target), oldContent) << c.what;
        if (c.older && !c.restoreFails) {
            EXPECT_EQ(readFile("FinalCDS.xml~"), "an older backup") << c.what;
        }
    }
}

// A rule that asks for nothing keeps nothing: no backup, no numbered one.
// The program's own rule: the "~" backup and numbered backups.
const BackupRule everyCollection{true, worthless, true};

// ---- The numbered backup's number -------------------------------------------

// A listing of the folder that shows no name, as where names are taken
// meanwhile: the numbers are tried from the first, past every one that is
// taken, to the bound of 100; past it, the change fails before anything
// changes, naming the numbered backup.
TEST_F(backup, a_number_taken_that_the_listing_did_not_show_is_passed_for_the_next) {
    struct Case {
        std::uint64_t standing;  // ~1~ to this one stand
        const char* numbered;    // where the old collection goes; null: the change fails
    } cases[] = {{1, "FinalCDS.xml.~2~"}, {99, "FinalCDS.xml.~100~"}, {100, nullptr}};
    for (const Case& c : cases) {
        for (const std::string& name : folderEntries()) fs::remove(name);
        writeOldFileAndOlderBackup();
        for (std::uint64_t n = 1; n <= c.standing; ++n) {
            writeFile("FinalCDS.xml.~" + std::to_string(n) + "~", "an earlier one");
        }
        const std::vector<std::string> before = folderEntries();
        systemCalls.getdents64 = [](int, void*, std::size_t) -> ssize_t { return 0; };
        ChangeOutcome outcome = replaceFile(target, newContent, everyCollection);
        systemCalls = SystemCalls{};
        std::string what = std::to_string(c.standing) + " standing";
        for (std::uint64_t n = 1; n <= c.standing; ++n) {
            EXPECT_EQ(readFile("FinalCDS.xml.~" + std::to_string(n) + "~"), "an earlier one")
                << what;
        }
        EXPECT_FALSE(fs::exists("FinalCDS.xml.~0~")) << what;
        if (!c.numbered) {
            EXPECT_EQ(outcome.failure, EEXIST) << what;
            EXPECT_EQ(outcome.where, Where::numberedBackup) << what;
            EXPECT_EQ(folderEntries(), before) << what;
            EXPECT_EQ(readFile(target), oldContent) << what;
            EXPECT_EQ(readFile("FinalCDS.xml~"), olderBackup) << what;
            continue;
        }
        EXPECT_EQ(outcome.failure, std::nullopt) << what;
        EXPECT_EQ(outcome.numberedBackup, c.numbered) << what;
        EXPECT_EQ(readFile(c.numbered), oldContent) << what;
        EXPECT_EQ(readFile(target), newContent) << what;
    }
}

// A "~" that is a second name of the old file already holds what it should:
// the check refuses nothing and the save keeps it.
TEST_F(backup, a_backup_that_is_the_old_file_already_is_kept) {
    if (auto gap = cannotHold({Holds::hardLinks})) GTEST_SKIP() << *gap;
    writeFile(target, oldContent);
    fs::create_hard_link(target, "FinalCDS.xml~");
    EXPECT_EQ(checkWritable(target, everyCollection), std::nullopt);
    ChangeOutcome outcome = replaceFile(target, newContent, keepBackup);
    EXPECT_EQ(outcome.failure, std::nullopt);
    EXPECT_EQ(readFile(target), newContent);
    EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent);
}

// ---- The "~" backup where names cannot be swapped ---------------------------

int renameFlagsRefused = 0;  // the flags that give EINVAL
int backupNamesTaken = 0;    // how many names the backup draws stand already
int namesDrawn = 0;

bool intoPlaceFails = false;    // the rename of the new file into place gives EIO
bool everyLinkRefused = false;  // every link gives EPERM, as on exFAT

int refusingRenames(int fromFolder, const char* from, int toFolder, const char* to,
                    unsigned flags) {
    if ((flags & static_cast<unsigned>(renameFlagsRefused)) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (intoPlaceFails && std::string_view(to) == target) {
        errno = EIO;
        return -1;
    }
    return ::renameat2(fromFolder, from, toFolder, to, flags);
}

std::vector<std::string> namesStanding;  // the names drawn that stand already

// Whether the name drawn for one of the backup's files stands already: the
// first backupNamesTaken names drawn do, and go on standing.
bool takenBackupName(const char* path) {
    if (!std::string_view(path).starts_with(".FinalCDS.xml~.")) return false;
    ++namesDrawn;
    bool standing =
        std::find(namesStanding.begin(), namesStanding.end(), path) != namesStanding.end();
    if (!standing && backupNamesTaken > 0) {
        --backupNamesTaken;
        namesStanding.emplace_back(path);
        standing = true;
    }
    if (standing) errno = EEXIST;
    return standing;
}

int linkPastTakenNames(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    if (everyLinkRefused) {
        errno = EPERM;
        return -1;
    }
    return takenBackupName(to) ? -1 : ::linkat(fromFolder, from, toFolder, to, flags);
}

int openPastTakenNames(int folder, const char* path, int flags, mode_t mode) {
    bool drawn = (flags & O_EXCL) != 0;
    return drawn && takenBackupName(path) ? -1 : ::openat(folder, path, flags, mode);
}

// Where RENAME_EXCHANGE, or every flag, gives EINVAL, the older backup is set
// aside and the new one renamed over it: saved, "~" holds the old
// collection, and only the two files stand, also where a temporary name the
// backup draws stands already. Where every name it may draw is taken, the
// change fails within its bound of attempts with EEXIST, both files as they
// were.
TEST_F(backup, where_names_cannot_be_swapped_the_older_backup_is_set_aside) {
    struct Case {
        const char* what;
        int refused;
        int taken;  // names the backup draws that stand already
        bool saved;
        bool links = true;
        bool intoPlace = true;  // the rename into place works
        int error = EEXIST;     // where not saved
        bool numbered = false;  // the program's rule, with a numbered backup
    } cases[] = {
        {"no exchange", RENAME_EXCHANGE, 0, true},
        {"no flag at all", RENAME_EXCHANGE | RENAME_NOREPLACE, 0, true},
        {"no exchange, a temporary name taken", RENAME_EXCHANGE, 1, true},
        {"no exchange, every temporary name taken", RENAME_EXCHANGE, 1'000'000, false},
        {"no exchange nor links, a temporary name taken", RENAME_EXCHANGE, 1, true, false},
        {"no exchange nor links, every name taken", RENAME_EXCHANGE, 1'000'000, false, false},
        // The older backup, set aside, comes back where the change fails.
        {"no exchange, the rename into place fails", RENAME_EXCHANGE, 0, false, true, false, EIO},
        {"no exchange nor links, the rename fails", RENAME_EXCHANGE, 0, false, false, false, EIO},
        // The numbered backup's copy takes a name where nothing stands.
        {"no flag nor links, a numbered backup", RENAME_EXCHANGE | RENAME_NOREPLACE, 0, true, false,
         true, 0, true},
    };
    for (const Case& c : cases) {
        for (const std::string& name : folderEntries()) fs::remove(name);
        writeOldFileAndOlderBackup();
        renameFlagsRefused = c.refused;
        backupNamesTaken = c.taken;
        everyLinkRefused = !c.links;
        intoPlaceFails = !c.intoPlace;
        namesDrawn = 0;
        namesStanding.clear();
        systemCalls.renameat2 = refusingRenames;
        systemCalls.linkat = linkPastTakenNames;
        systemCalls.openat = openPastTakenNames;
        ChangeOutcome outcome =
            replaceFile(target, newContent, c.numbered ? everyCollection : keepBackup);
        systemCalls = SystemCalls{};
        if (c.numbered) {
            EXPECT_EQ(readFile("FinalCDS.xml.~1~"), oldContent) << c.what;
            fs::remove("FinalCDS.xml.~1~");
        }
        EXPECT_EQ(folderEntries(), (std::vector<std::string>{target, "FinalCDS.xml~"})) << c.what;
        if (!c.saved) {
            EXPECT_EQ(outcome.failure, c.error) << c.what;
            EXPECT_LE(namesDrawn, 300) << c.what;  // a bound, not a count of calls
            expectOldFileAndOlderBackup(c.what);
            continue;
        }
        EXPECT_EQ(outcome.failure, std::nullopt) << c.what;
        EXPECT_EQ(readFile(target), newContent) << c.what;
        EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent) << c.what;
    }
}

bool everyLink(std::string_view, std::string_view) { return true; }

// Whether two names of one file show one inode number here (not on sshfs
// without use_ino, nor where no links are made).
bool linksShareTheirInode() {
    writeFile("probe", "");
    std::error_code failed;
    fs::create_hard_link("probe", "probe.link", failed);
    bool shared = !failed && sameInode("probe", "probe.link");
    fs::remove("probe");
    fs::remove("probe.link");
    return shared;
}

// The program's rule makes its numbered backup a second name of the old
// file where links are made through /proc, and all the same without files
// without a name and without /proc (a copy, as where links are refused);
// nothing else is left.
TEST_F(backup, a_numbered_backup_needs_neither_unnamed_files_nor_proc) {
    for (int row : {0, 1, 2}) {  // with /proc; without it; without links
        bool links = row != 2;
        for (const std::string& name : folderEntries()) fs::remove(name);
        writeOldFileAndOlderBackup();
        struct stat before {};
        ::stat(target, &before);
        if (row > 0) systemCalls.openat = openWithoutUnnamedFiles;
        if (row > 0) refuseLinks(links ? throughProc : everyLink, links ? ENOENT : EPERM);
        ChangeOutcome outcome = replaceFile(target, newContent, everyCollection);
        systemCalls = SystemCalls{};
        EXPECT_EQ(outcome.failure, std::nullopt) << links;
        EXPECT_EQ(outcome.numberedBackup, "FinalCDS.xml.~1~") << links;
        EXPECT_EQ(readFile("FinalCDS.xml.~1~"), oldContent) << links;
        EXPECT_EQ(readFile(target), newContent) << links;
        EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent) << links;
        EXPECT_EQ(folderEntries(),
                  (std::vector<std::string>{target, "FinalCDS.xml.~1~", "FinalCDS.xml~"}))
            << links;
        struct stat numbered {};
        ::stat("FinalCDS.xml.~1~", &numbered);
        if (row == 0 && linksShareTheirInode()) {
            EXPECT_EQ(numbered.st_ino, before.st_ino) << "a second name, not a copy";
        }
    }
}

struct stat growingFile {};
bool grown = false;
bool growthSeen = false;  // reads of the open file reach past its old end

// The first read of the old file gives half of what was asked, and the file
// then grows by 1 MiB, as another program that appends to it would.
ssize_t readThatGrowsTheFile(int fd, void* bytes, std::size_t count) {
    struct stat status {};
    bool old = ::fstat(fd, &status) == 0 && sameFile(status, growingFile);
    if (!old || grown) return ::read(fd, bytes, count);
    grown = true;
    ssize_t got = ::read(fd, bytes, count / 2 > 0 ? count / 2 : 1);
    int appender = ::open(target, O_WRONLY | O_APPEND);
    std::string more(1 << 20, 'm');
    EXPECT_EQ(::write(appender, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(appender);
    char past = 0;
    growthSeen = ::pread(fd, &past, 1, growingFile.st_size) == 1;
    return got;
}

// An old file that grows while its backup copies it is copied whole, as it
// stands at the end: saved, and "~" holds the grown file (or, where reads of
// the open file do not reach past its old end, as through fusefat, the file
// as it was: never a part of either).
TEST_F(backup, an_old_file_that_grows_while_it_is_copied_is_copied_whole) {
    std::string old = "<Data>\n" + std::string(10'000 - 15, 'x') + "\n</Data>\n";
    writeFile(target, old);
    ::stat(target, &growingFile);
    grown = growthSeen = false;
    refuseLinks(everyLink, EPERM);
    systemCalls.read = readThatGrowsTheFile;
    ChangeOutcome outcome = replaceFile(target, newContent, keepBackup);
    systemCalls = SystemCalls{};
    EXPECT_TRUE(grown);
    EXPECT_EQ(outcome.failure, std::nullopt);
    EXPECT_EQ(readFile(target), newContent);
    const std::string kept = readFile("FinalCDS.xml~");
    const std::string whole = old + std::string(1 << 20, 'm');
    EXPECT_EQ(kept.size(), (growthSeen ? whole : old).size());
    EXPECT_TRUE(kept == (growthSeen ? whole : old));
}

TEST_F(backup, the_empty_rule_keeps_nothing) {
    writeFile(target, oldContent);
    EXPECT_EQ(replaceFile(target, newContent, BackupRule{}).failure, std::nullopt);
    EXPECT_EQ(emptyFile(target, BackupRule{}).failure, std::nullopt);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{target});
}

}  // namespace
