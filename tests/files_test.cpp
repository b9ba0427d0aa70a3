// A change of a file through the file layer's face: replacing, emptying and
// checking under every fault the system call table can inject, signals,
// kills, limits, races and lack of memory.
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
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "allocation_failures.hpp"
#include "file_support.hpp"
#include "support.hpp"

namespace {

class replacing : public ScratchFolderTest {};

// ---- Replacing and emptying -----------------------------------------------

TEST_F(replacing, puts_the_new_content_in_place_and_keeps_the_old_as_backup) {
    writeFile(target, oldContent);
    EXPECT_EQ(replaceTarget(), std::nullopt);
    EXPECT_EQ(readFile(target), newContent);
    EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent);
    EXPECT_EQ(folderEntries(), fileAndBackup);
}

TEST_F(replacing, emptying_leaves_an_empty_file_or_creates_one) {
    for (bool existing : {true, false}) {
        fs::remove(target);
        if (existing) writeFile(target, oldContent);
        EXPECT_EQ(emptyTarget(), std::nullopt) << existing;
        EXPECT_TRUE(fs::exists(target)) << existing;
        EXPECT_EQ(fs::file_size(target), 0u) << existing;
    }
}

TEST_F(replacing, a_link_stays_a_link_and_its_target_is_replaced) {
    if (auto gap = cannotHold({Holds::symbolicLinks})) GTEST_SKIP() << *gap;
    fs::create_directory("elsewhere");
    writeFile("elsewhere/real.xml", oldContent);
    fs::create_symlink("elsewhere/real.xml", target);
    EXPECT_EQ(replaceTarget(), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_EQ(readFile("elsewhere/real.xml"), newContent);
    // The backup stands beside the file that the link names.
    EXPECT_EQ(readFile("elsewhere/real.xml~"), oldContent);
    EXPECT_EQ(std::distance(fs::directory_iterator("elsewhere"), fs::directory_iterator()), 2);
}

TEST_F(replacing, a_target_that_is_no_regular_file_is_written_in_place) {
    if (auto gap = cannotHold({Holds::symbolicLinks, Holds::absoluteLinks})) GTEST_SKIP() << *gap;
    fs::create_symlink("/dev/null", target);
    EXPECT_EQ(replaceTarget(), std::nullopt);
    EXPECT_EQ(emptyTarget(), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_EQ(folderEntries(), std::vector<std::string>{target});
}

// Each fault makes one system call fail while the file is replaced.
struct Fault {
    const char* what;
    void (*inject)();
    int error;
};

int writeCalls = 0;

const Fault faults[] = {
    {"the second write fails part-way",
     [] {
         systemCalls.write = [](int fd, const void* bytes, std::size_t count) -> ssize_t {
             if (++writeCalls == 2) {
                 errno = ENOSPC;
                 return -1;
             }
             return ::write(fd, bytes, count / 2 + 1);
         };
     },
     ENOSPC},
    {"a write that writes nothing",
     [] { systemCalls.write = [](int, const void*, std::size_t) -> ssize_t { return 0; }; },
     ENOSPC},
    {"fsync fails",
     [] {
         systemCalls.fsync = [](int) -> int {
             errno = EIO;
             return -1;
         };
     },
     EIO},
    {"close fails",
     [] {
         systemCalls.close = [](int fd) -> int {
             ::close(fd);
             errno = EIO;
             return -1;
         };
     },
     EIO},
    {"every rename fails",
     [] {
         systemCalls.renameat2 = [](int, const char*, int, const char*, unsigned) -> int {
             errno = EXDEV;
             return -1;
         };
     },
     EXDEV},
    // The backup has its name by then: the older one must come back.
    {"the rename into place fails",
     [] {
         systemCalls.renameat2 = [](int fromFolder, const char* from, int toFolder, const char* to,
                                    unsigned flags) -> int {
             if (std::string_view(to) != target || flags != 0) {
                 return ::renameat2(fromFolder, from, toFolder, to, flags);
             }
             errno = EIO;
             return -1;
         };
     },
     EIO},
};

// Replaces the target with the fault's system call in place.
Failure replaceWith(const Fault& fault) {
    SystemCalls real = systemCalls;
    writeCalls = 0;
    fault.inject();
    Failure failure = replaceTarget();
    systemCalls = real;
    return failure;
}

// Each fault with an older backup present: the old file and the older
// backup stay as they were, or, where there was no old file, the older
// backup alone.
TEST_F(replacing, a_failing_step_leaves_the_previous_file_and_its_backup) {
    for (bool existing : {true, false}) {
        for (const Fault& fault : faults) {
            writeOldFileAndOlderBackup();
            if (!existing) fs::remove(target);
            EXPECT_EQ(replaceWith(fault), fault.error) << fault.what;
            if (existing) {
                expectOldFileAndOlderBackup(fault.what);
            } else {
                EXPECT_EQ(folderEntries(), std::vector<std::string>{"FinalCDS.xml~"}) << fault.what;
                EXPECT_EQ(readFile("FinalCDS.xml~"), olderBackup) << fault.what;
            }
        }
    }
}

int interruptions = 0;

TEST_F(replacing, interrupted_and_short_writes_are_taken_up_again) {
    struct Case {
        const char* what;
        ssize_t (*write)(int fd, const void* bytes, std::size_t count);
    } cases[] = {
        {"an interrupted write",
         [](int fd, const void* bytes, std::size_t count) -> ssize_t {
             if (interruptions++ < 2) {
                 errno = EINTR;
                 return -1;
             }
             return ::write(fd, bytes, count);
         }},
        {"one byte per write",
         [](int fd, const void* bytes, std::size_t) -> ssize_t { return ::write(fd, bytes, 1); }},
    };
    const std::string document = repeated(newContent, 8000);
    for (const Case& c : cases) {
        writeFile(target, oldContent);
        systemCalls.write = c.write;
        interruptions = 0;
        EXPECT_EQ(replaceTarget(document), std::nullopt) << c.what;
        systemCalls = SystemCalls{};
        EXPECT_EQ(readFile(target), document) << c.what;
    }
}

// Saves, emptyings, failures and writes in place, many times over: not one
// descriptor stays open.
TEST_F(replacing, leaves_no_descriptor_open) {
    if (auto gap = cannotHold({Holds::symbolicLinks, Holds::absoluteLinks})) GTEST_SKIP() << *gap;
    int before = openDescriptors();
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(replaceTarget(), std::nullopt);
        EXPECT_EQ(emptyTarget(), std::nullopt);
        EXPECT_EQ(checkWritable(target), std::nullopt);
        for (const Fault& fault : faults) replaceWith(fault);
    }
    fs::remove(target);
    fs::create_symlink("/dev/null", target);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(replaceTarget(), std::nullopt);
    EXPECT_EQ(openDescriptors(), before);
}

std::vector<std::string> syncedKinds;
int folderSyncError = 0;
bool failOnlyAfterTheRename = false;

// Whether the change has renamed the new file into place: the target holds
// neither the old content nor the older backup's any more.
bool renamedIntoPlace() {
    std::string now = readFile(target);
    return now != oldContent && now != olderBackup;
}

int recordingFsync(int fd) {
    struct stat status {};
    ::fstat(fd, &status);
    bool folder = S_ISDIR(status.st_mode);
    syncedKinds.push_back(folder ? "folder" : "file");
    if (!folder || (failOnlyAfterTheRename && !renamedIntoPlace())) return ::fsync(fd);
    errno = folderSyncError;
    return -1;
}

// After the rename the change has happened: a folder that cannot be opened
// or synced then is passed over, and the change counts as made. Before it,
// the folder's sync that makes the backup last fails the change on an I/O
// error, which is undone; a file system that cannot sync folders at all
// (EINVAL) is passed over there too.
TEST_F(replacing, syncs_the_folder_after_the_rename_and_passes_over_its_failure) {
    struct Case {
        const char* what;
        int error;       // of the folder's fsync; 0: the folder cannot be opened
        bool onlyAfter;  // only the sync after the rename fails
        Failure result;
    } cases[] = {
        {"the folder's fsync fails after the rename", EIO, true, std::nullopt},
        {"the folder's fsync fails before the rename", EIO, false, EIO},
        {"the folder cannot be synced at all", EINVAL, false, std::nullopt},
        {"the folder cannot be opened", 0, false, std::nullopt},
    };
    for (const Case& c : cases) {
        for (bool empty : {false, true}) {
            writeOldFileAndOlderBackup();
            syncedKinds.clear();
            folderSyncError = c.error;
            failOnlyAfterTheRename = c.onlyAfter;
            if (c.error != 0) {
                systemCalls.fsync = recordingFsync;
            } else {
                systemCalls.openat = [](int folder, const char* path, int flags,
                                        mode_t mode) -> int {
                    bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;  // holds O_DIRECTORY too
                    bool toRead = (flags & O_DIRECTORY) == O_DIRECTORY && (flags & O_PATH) == 0;
                    if (!unnamed && toRead) {
                        syncedKinds.push_back("folder");
                        errno = EACCES;
                        return -1;
                    }
                    return ::openat(folder, path, flags, mode);
                };
            }
            std::string what = std::string(c.what) + (empty ? ", emptied" : ", replaced");
            EXPECT_EQ(empty ? emptyTarget() : replaceTarget(), c.result) << what;
            systemCalls = SystemCalls{};
            ASSERT_FALSE(syncedKinds.empty()) << what;
            EXPECT_EQ(syncedKinds.back(), "folder") << what;
            if (c.result) {
                expectOldFileAndOlderBackup(what);
                continue;
            }
            EXPECT_EQ(readFile(target), empty ? "" : newContent) << what;
            EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent) << what;
        }
    }
}

// The owner of what the test makes for an unprivileged child, so that the
// child's rights are those its modes give it.
void giveToNobody(const char* path) {
    if (::geteuid() != 0) return;
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(path, nobody->pw_uid, nobody->pw_gid), 0);
}

// A folder with the rights to write and search but not to read (mode 0300):
// the new file comes in, and only the folder's sync is passed over.
TEST_F(replacing, a_folder_that_cannot_be_read_takes_the_new_file) {
    if (auto gap = cannotHold({Holds::modes, Holds::owners, Holds::otherUsers}))
        GTEST_SKIP() << *gap;
    fs::create_directory("unreadable");
    writeFile("unreadable/real.xml", oldContent);
    giveToNobody("unreadable");
    giveToNobody("unreadable/real.xml");
    fs::permissions("unreadable", fs::perms(0300));
    fs::create_symlink("unreadable/real.xml", target);
    std::optional<std::string> said = runUnprivileged([] {
        Failure failure = checkTarget();
        if (!failure) failure = replaceTarget();
        return failure ? std::string(std::strerror(*failure)) : "saved";
    });
    fs::permissions("unreadable", fs::perms(0755));
    if (!said) GTEST_SKIP() << "cannot run as an unprivileged user here";
    EXPECT_EQ(*said, "saved");
    EXPECT_EQ(readFile("unreadable/real.xml"), newContent);
    EXPECT_EQ(readFile("unreadable/real.xml~"), oldContent);
}

TEST_F(replacing, a_file_size_limit_is_reported_and_leaves_the_old_file) {
    writeFile(target, oldContent);
    auto [status, said] = runInChild([] {
        rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Failure failure = replaceTarget(std::string(1000, 'x'));
        return failure ? std::string(std::strerror(*failure)) : "saved";
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(said, "File too large");
    EXPECT_EQ(readFile(target), oldContent);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{target});
}

int signalToRaise = 0;
int syncRecord = -1;  // where the child notes each fsync, as "file" or "folder"
std::string syncedPath() { return fs::current_path().string() + "-synced"; }

// Every signal whose default ends the program, raised from inside the save
// (the first fsync, while the new file has no place yet): each acts only
// once the folder has been synced, and leaves the file whole.
TEST_F(replacing, a_signal_during_the_save_acts_once_the_folder_is_synced) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGPIPE, SIGUSR1, SIGUSR2,
                       SIGXCPU, SIGVTALRM, SIGPROF}) {
        fs::remove("FinalCDS.xml~");
        writeFile(target, oldContent);
        signalToRaise = signal;
        auto [status, said] = runInChild([] {
            rlimit noCore{0, 0};  // SIGQUIT would leave a core file in the folder
            ::setrlimit(RLIMIT_CORE, &noCore);
            syncRecord = ::open(syncedPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            systemCalls.fsync = [](int fd) -> int {
                struct stat synced {};
                ::fstat(fd, &synced);
                const char* kind = S_ISDIR(synced.st_mode) ? "folder " : "file ";
                (void)!::write(syncRecord, kind, std::strlen(kind));
                if (!S_ISDIR(synced.st_mode)) ::raise(signalToRaise);
                return ::fsync(fd);
            };
            replaceTarget();
            return std::string();
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
            << strsignal(signal) << ": wait status " << status;
        // The new file, the folder with the backup's name, the folder with
        // the new file's; where the file system has no hard links, the
        // backup is a copy, synced too.
        EXPECT_EQ(readFile(syncedPath()), cannotHold({Holds::hardLinks})
                                              ? "file file folder folder "
                                              : "file folder folder ")
            << strsignal(signal);
        EXPECT_EQ(readFile(target), newContent) << strsignal(signal);
        EXPECT_EQ(folderEntries(), fileAndBackup) << strsignal(signal);
        fs::remove(syncedPath());
    }
}

// Reads a pipe from before its writer comes until that writer closes it, or,
// when it leaves early, only the first bytes that arrive.
class PipeReader {
  public:
    PipeReader(const char* path, bool leaveEarly)
        : fd(::open(path, O_RDONLY | O_NONBLOCK)),
          reader([this, leaveEarly] { run(leaveEarly); }) {}
    std::string finish() {
        reader.join();
        return received;
    }

  private:
    void run(bool leaveEarly) {
        char bytes[4096];
        for (;;) {
            // Until a writer has come, the pipe shows neither data nor an end.
            pollfd waiting{fd, POLLIN, 0};
            ::poll(&waiting, 1, -1);
            ssize_t got = ::read(fd, bytes, sizeof bytes);
            if (got < 0 && errno == EAGAIN) continue;
            if (got <= 0) break;
            received.append(bytes, static_cast<std::size_t>(got));
            if (leaveEarly) break;
        }
        ::close(fd);
    }

    int fd;
    std::string received;
    std::thread reader;
};

TEST_F(replacing, a_pipe_is_written_while_its_reader_reads_and_fails_without_one) {
    if (auto gap = cannotHold({Holds::pipes})) GTEST_SKIP() << *gap;
    const std::string document = repeated(newContent, 8000);  // more than a pipe holds
    ASSERT_EQ(::mkfifo(target, 0600), 0);
    struct Case {
        const char* what;
        std::optional<bool> readerLeavesEarly;  // empty: no reader
        Failure result;
    };
    const Case cases[] = {
        {"a reader that reads all", false, std::nullopt},
        {"a reader that leaves", true, EPIPE},
        {"no reader", std::nullopt, ENXIO},
    };
    for (const Case& c : cases) {
        std::optional<PipeReader> reader;
        if (c.readerLeavesEarly) reader.emplace(target, *c.readerLeavesEarly);
        EXPECT_EQ(replaceTarget(document), c.result) << c.what;
        if (reader) {
            std::string received = reader->finish();
            if (!*c.readerLeavesEarly) {
                EXPECT_EQ(received, document) << c.what;
            }
        }
    }
    EXPECT_EQ(folderEntries(), std::vector<std::string>{target});
}

int failingClose(int fd) {
    ::close(fd);
    errno = EIO;
    return -1;
}

// A close or a sync that fails is reported, also where a device is written
// or emptied in place.
TEST_F(replacing, a_failing_close_or_sync_is_reported_on_every_path) {
    if (auto gap = cannotHold({Holds::symbolicLinks, Holds::absoluteLinks})) GTEST_SKIP() << *gap;
    struct Case {
        const char* what;
        bool device;  // the target a link to /dev/null, else a regular file
        bool empty;
        void (*inject)();
    } cases[] = {
        {"a regular file emptied, its new file's close fails", false, true,
         [] { systemCalls.close = failingClose; }},
        {"a device written, its close fails", true, false,
         [] { systemCalls.close = failingClose; }},
        {"a device emptied, its close fails", true, true, [] { systemCalls.close = failingClose; }},
        {"a device written, its sync fails", true, false,
         [] {
             systemCalls.fsync = [](int) -> int {
                 errno = EIO;
                 return -1;
             };
         }},
    };
    for (const Case& c : cases) {
        fs::remove(target);
        if (c.device) {
            fs::create_symlink("/dev/null", target);
        } else {
            writeFile(target, oldContent);
        }
        c.inject();
        EXPECT_EQ(c.empty ? emptyTarget() : replaceTarget(), EIO) << c.what;
        systemCalls = SystemCalls{};
        if (!c.device) {
            EXPECT_EQ(readFile(target), oldContent) << c.what;
        }
        EXPECT_EQ(folderEntries(), std::vector<std::string>{target}) << c.what;
    }
}

int swapsDone = 0;

// Between the look-up and the write a pipe makes way for a regular file: the
// write sees it and replaces the file whole instead of writing over it.
int openAfterSwappingThePipe(int folder, const char* path, int flags, mode_t mode) {
    if (std::string_view(path) == target && (flags & O_ACCMODE) == O_WRONLY && swapsDone++ == 0) {
        ::unlink(path);
        writeFile(path, oldContent);
        ::chmod(path, 0640);
    }
    return ::openat(folder, path, flags, mode);
}

TEST_F(replacing, a_pipe_that_becomes_a_regular_file_is_replaced_whole) {
    if (auto gap = cannotHold({Holds::pipes, Holds::modes})) GTEST_SKIP() << *gap;
    const std::string document = repeated(newContent, 8000);
    for (bool sizeLimit : {false, true}) {
        fs::remove_all(target);
        fs::remove("FinalCDS.xml~");
        ASSERT_EQ(::mkfifo(target, 0600), 0);
        auto [status, said] = runInChild([&] {
            if (sizeLimit) {
                rlimit limit{4096, 4096};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            swapsDone = 0;
            systemCalls.openat = openAfterSwappingThePipe;
            Failure failure = replaceTarget(document);
            return failure ? std::string(std::strerror(*failure)) : "saved";
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_EQ(said, sizeLimit ? "File too large" : "saved");
        EXPECT_EQ(readFile(target), sizeLimit ? oldContent : document) << sizeLimit;
        EXPECT_EQ(fs::status(target).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        expectOnlyTheFileAndItsBackupOf(oldContent, sizeLimit ? "size limit" : "no limit");
    }
}

// Every allocation of a save, replacing a file or emptying it, with or
// without unnamed files, fails in turn, over every kind of old file, with an
// older backup present: each failure is reported, and leaves the old file
// and the older backup whole, no temporary file and no descriptor behind.
TEST_F(replacing, running_out_of_memory_at_any_allocation_leaves_nothing_behind) {
    const std::optional<std::string> oldFiles[] = {
        std::string(), worthless, std::string(worthless.size(), 'x'), oldContent, std::nullopt};
    for (const std::optional<std::string>& old : oldFiles) {
        for (bool unnamedFiles : {true, false}) {
            for (bool empty : {false, true}) {
                int before = openDescriptors();
                for (std::size_t k = 1;; ++k) {
                    fs::remove(target);
                    writeFile("FinalCDS.xml~", olderBackup);
                    if (old) writeFile(target, *old);
                    systemCalls = SystemCalls{};
                    if (!unnamedFiles) systemCalls.openat = openWithoutUnnamedFiles;
                    std::string what = std::string(empty ? "emptying" : "replacing") +
                                       (unnamedFiles ? "" : " with named files") + " over " +
                                       (old ? std::to_string(old->size()) + " bytes" : "no file") +
                                       ", allocation " + std::to_string(k);
                    allocationsUntilFailure = k;
                    Failure failure = empty ? emptyTarget() : replaceTarget();
                    bool allocationsLeft = allocationsUntilFailure != 0;
                    allocationsUntilFailure = 0;
                    EXPECT_EQ(openDescriptors(), before) << what;
                    if (failure) {
                        EXPECT_EQ(failure, ENOMEM) << what;
                        EXPECT_EQ(readFile("FinalCDS.xml~"), olderBackup) << what;
                        if (old) {
                            EXPECT_EQ(readFile(target), *old) << what;
                        } else {
                            EXPECT_FALSE(fs::exists(target)) << what;
                        }
                    } else {
                        bool kept = old && !old->empty() && *old != worthless;
                        EXPECT_EQ(readFile(target), empty ? "" : newContent) << what;
                        EXPECT_EQ(readFile("FinalCDS.xml~"), kept ? *old : olderBackup) << what;
                    }
                    EXPECT_EQ(folderEntries(), old || !failure
                                                   ? fileAndBackup
                                                   : std::vector<std::string>{"FinalCDS.xml~"})
                        << what;
                    if (allocationsLeft) break;  // the save made fewer than k allocations
                    ASSERT_LT(k, 100u) << "a save that never ends its allocations";
                }
            }
        }
    }
}

// The save dialog's own rule, numbered backups on, in a folder whose path is
// too long to be held without an allocation: every allocation fails in turn.
// Once the new file has its name the change has happened, so no allocation
// may come after that rename: a save is reported made exactly when the file
// holds the new content, and then its numbered backup has its name.
TEST_F(replacing, no_allocation_comes_after_the_rename_into_place) {
    const BackupRule programsRule{true, worthless, true, "</Data>\n"};
    const std::string folder = "a-folder-with-a-long-name";
    const std::string file = folder + "/FinalCDS.xml";
    fs::create_directory(folder);
    for (std::size_t k = 1;; ++k) {
        fs::remove_all(folder);
        fs::create_directory(folder);
        writeFile(file, oldContent);
        writeFile(folder + "/FinalCDS.xml~", olderBackup);
        std::string what = "allocation " + std::to_string(k);
        allocationsUntilFailure = k;
        ChangeOutcome outcome = replaceFile(file.c_str(), newContent, programsRule);
        bool allocationsLeft = allocationsUntilFailure != 0;
        allocationsUntilFailure = 0;
        if (outcome.failure) {
            EXPECT_EQ(outcome.failure, ENOMEM) << what;
            EXPECT_EQ(readFile(file), oldContent) << what << ": replaced, yet reported failed";
            EXPECT_FALSE(fs::exists(file + ".~1~")) << what;
        } else {
            EXPECT_EQ(readFile(file), newContent) << what;
            EXPECT_EQ(outcome.numberedBackup, file + ".~1~") << what;
            EXPECT_EQ(readFile(file + ".~1~"), oldContent) << what;
        }
        if (allocationsLeft) break;  // the save made fewer than k allocations
        ASSERT_LT(k, 200u) << "a save that never ends its allocations";
    }
}

// ---- Every call through the seam ----------------------------------------------

// The seam in front of every slot of the table: it notes each call by name
// and what it acts on, and, as planned, makes one fail with EIO or kills the
// program just before or just after one (kill point 2k is before call k,
// 2k + 1 after it).
struct CallPlan {
    int failAt = -1;
    int killAt = -1;
    int swapAt = -1;             // another program renames swappedIn over the target first
    bool readEachTime = false;   // another program reads the target before each call
    int alsoFailAt = -1;         // from this call on every call fails, in the undo of the first
    bool noMemoryAfter = false;  // every allocation fails once failAt has failed
};
CallPlan plan;
std::string swappedIn;
std::vector<std::string> readsSeen;  // what each read found, "(missing)" for no file

void readPoint() {
    if (!plan.readEachTime) return;
    readsSeen.push_back(fs::exists(target) ? readFile(target) : "(missing)");
}

void swapPoint(int number) {
    if (number != plan.swapAt) return;
    writeFile("swapped.tmp", swappedIn);
    ::rename("swapped.tmp", target);
}
std::vector<std::string> callsMade;

void killPoint(int point) {
    if (point == plan.killAt) ::kill(::getpid(), SIGKILL);
}

// The old file and the older backup, so that a call on either is told from
// one on a new file.
struct stat oldFile {};
struct stat olderFile {};

std::string descriptorRole(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return "closed";
    if (status.st_ino == oldFile.st_ino && status.st_dev == oldFile.st_dev) return "old file";
    if (status.st_ino == olderFile.st_ino && status.st_dev == olderFile.st_dev) {
        return "older backup";
    }
    return S_ISDIR(status.st_mode) ? "folder" : "file";
}

// What a call acts on, in words: the target, its backup, a temporary name, the
// folder, or an open file through /proc.
std::string pathRole(std::string_view path) {
    if (path == target) return "target";
    if (path == "FinalCDS.xml~") return "backup";
    if (path == ".") return "folder";
    constexpr std::string_view proc = "/proc/self/fd/";
    if (path.starts_with(proc)) return descriptorRole(std::atoi(path.substr(proc.size()).data()));
    if (path.starts_with(".FinalCDS.xml~.")) return "backup's temporary name";
    if (path.starts_with(".FinalCDS.xml.")) return "new file's temporary name";
    return std::string(path);
}

std::string roleOf(int fd, auto...) { return descriptorRole(fd); }
std::string roleOf(pollfd* descriptors, auto...) { return descriptorRole(descriptors->fd); }
std::string roleOf(const char* path, auto...) { return pathRole(path); }
// A name looked up in a folder: the name says what it is.
std::string roleOf(int, const char* path, auto...) { return pathRole(path); }
std::string roleOf(int, const char* path, int flags, mode_t) {
    std::string role = pathRole(path);
    if ((flags & O_TMPFILE) == O_TMPFILE) return role + " unnamed";
    if (flags & O_PATH) return role + " as a path";
    if (flags & O_CREAT) return role + " created";
    if ((flags & O_ACCMODE) != O_RDONLY) role += " for writing";
    if (flags & O_TRUNC) role += " truncated";
    return role;
}
std::string roleOf(int, const char* from, int, const char* to, unsigned flags) {
    std::string role = pathRole(from) + " to " + pathRole(to);
    if (flags & RENAME_EXCHANGE) role += " swapped";
    if (flags & RENAME_NOREPLACE) role += " not replacing";
    return role;
}
std::string roleOf(int, const char* from, int, const char* to, int) {
    return pathRole(from) + " to " + pathRole(to);
}
// An attribute of an open file.
std::string roleOf(int fd, const char*, void*, std::size_t) { return descriptorRole(fd); }
std::string roleOf(int fd, const char*, const void*, std::size_t, int) {
    return descriptorRole(fd);
}
// The calls that act on no file: the user, the umask, the signal mask, the clock.
std::string roleOf() { return ""; }
std::string roleOf(mode_t) { return ""; }
std::string roleOf(int, const sigset_t*, sigset_t*) { return ""; }
std::string roleOf(std::time_t*) { return ""; }
std::string roleOf(const timespec*, timespec*) { return ""; }

template <auto A, auto B>
constexpr bool sameSlot() {
    if constexpr (std::is_same_v<decltype(A), decltype(B)>) {
        return A == B;
    } else {
        return false;
    }
}

template <auto Slot>
struct Counted;

template <typename R, typename... A, R (*SystemCalls::*Slot)(A...)>
struct Counted<Slot> {
    static inline R (*real)(A...) = nullptr;
    static inline const char* name = nullptr;
    static R call(A... arguments) {
        // The seam's own notes may allocate, whatever the plan.
        std::size_t from = std::exchange(failingFrom, 0);
        std::size_t below = std::exchange(failingBelow, 0);
        int number = static_cast<int>(callsMade.size());
        swapPoint(number);
        readPoint();
        std::string role = roleOf(arguments...);
        callsMade.push_back(role.empty() ? std::string(name) : std::string(name) + " " + role);
        killPoint(2 * number);
        if (number == plan.failAt && plan.noMemoryAfter) {
            from = 0;
            below = SIZE_MAX;
        }
        failingFrom = from;
        failingBelow = below;
        // A call that cannot fail (the user, the group, the umask) is never made to.
        bool planned = number == plan.failAt || (plan.alsoFailAt >= 0 && number >= plan.alsoFailAt);
        if constexpr (std::is_signed_v<R>) {
            if (planned) {
                // A close that fails has let its descriptor go all the same, as
                // Linux does.
                if constexpr (sameSlot<Slot, &SystemCalls::close>()) (void)real(arguments...);
                errno = EIO;
                return static_cast<R>(-1);
            }
        }
        R result = real(arguments...);
        killPoint(2 * number + 1);
        return result;
    }
    static void install(const char* slotName) {
        name = slotName;
        if (systemCalls.*Slot != call) real = systemCalls.*Slot;
        systemCalls.*Slot = call;
    }
};

// Puts the seam in front of every slot of the table; the fixture puts the
// table back.
void countEveryCall(CallPlan planned) {
    plan = planned;
    callsMade.clear();
    readsSeen.clear();
    std::apply([](auto... slot) { (Counted<decltype(slot)::member>::install(slot.name), ...); },
               everySystemCall);
}

// The calls of a save whose failure costs nothing but what they are for: the
// owner (the group is tried alone, then the file keeps the process's), a read
// of the old file (it is kept then, to be safe), closing a file only read, a
// folder that cannot be opened to be synced, the signal mask (held signals
// are a help, not a need), and the folder's sync once the new file has its
// name. Every other failing call (the folder's sync before
// that rename among them) fails the save and leaves both files as they were.
bool failsCalmly(const std::vector<std::string>& calls, std::size_t k, bool afterTheRename) {
    const std::string& call = calls[k];
    // The folder, opened to be synced, locked or listed (the leftovers of
    // earlier runs): a change without them is made all the same.
    std::string next = k + 1 < calls.size() ? calls[k + 1] : "";
    bool openedForLittle =
        call == "openat folder" &&
        (next == "fsync folder" || next == "flock folder" || next == "getdents64 folder");
    // The old file read to compare its content: where links are refused, a
    // read after its rewind is the copy that its backups are made of.
    bool copying = std::find(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(k),
                             "lseek old file") != calls.begin() + static_cast<std::ptrdiff_t>(k);
    bool comparing = call == "read old file" && !copying;
    // Where no owners are kept, the new file's group is looked at; without
    // its status the mode is narrowed instead.
    bool groupLookedAt = call == "fstat file" && k > 0 && calls[k - 1].starts_with("fchown");
    // Where no names are swapped, the look for a second name that a rename
    // onto the same file would leave: without it, none is removed.
    bool secondNameLookedFor = call == "fstatat backup's temporary name" && k > 0 &&
                               calls[k - 1].starts_with("renameat2 backup's temporary name");
    return call.starts_with("fchown") || comparing || groupLookedAt || secondNameLookedFor ||
           call == "close old file" || call == "close older backup" || openedForLittle ||
           call == "close folder" || call == "flock folder" || call == "getdents64 folder" ||
           call == "sigprocmask" || call == "geteuid" || call == "getegid" ||
           call == "umask" ||  // never made to fail
           (afterTheRename && call == "fsync folder");
}

struct Change {
    const char* what;
    Failure (*run)();
    std::string newContent;  // what the file holds after it
    bool numbered = false;   // a numbered backup keeps the old file too
};

const BackupRule keepEveryCollection{true, worthless, true};

const Change changes[] = {
    {"a save", [] { return replaceTarget(); }, newContent},
    {"an emptying", emptyTarget, ""},
    {"a save that keeps a numbered backup",
     [] { return replaceFile(target, newContent, keepEveryCollection).failure; }, newContent, true},
};

// Removes the numbered backups of the target, after checking that they hold
// the old file.
void expectAndRemoveNumbered(bool wanted, const std::string& what) {
    EXPECT_EQ(fs::exists("FinalCDS.xml.~1~"), wanted) << what;
    if (wanted) {
        EXPECT_EQ(readFile("FinalCDS.xml.~1~"), oldContent) << what;
    }
    fs::remove("FinalCDS.xml.~1~");
}

class seam_calls : public ScratchFolderTest {
  protected:
    // The old file and an older backup in place, then the change with the
    // planned seam.
    Failure runChange(const Change& change, CallPlan planned) {
        writeOldFileAndOlderBackup();
        ::stat(target, &oldFile);
        ::stat("FinalCDS.xml~", &olderFile);
        countEveryCall(planned);
        Failure failure = change.run();
        systemCalls = SystemCalls{};
        return failure;
    }

    // The calls of a change that fails nowhere.
    std::vector<std::string> callsOf(const Change& change) {
        runChange(change, {});
        return callsMade;
    }
};

std::size_t firstCall(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

// What keeps the old file and its backup safe, whatever the order of the
// other calls: the new content is written only to the new file and synced
// before the rename; the backup takes its name, from the old file's own
// descriptor, and that name is synced before the new file takes the old
// one's; the folder is synced after that rename too. The old file is only
// read.
TEST_F(seam_calls, the_new_file_and_the_backup_are_synced_before_the_rename) {
    if (auto gap = cannotHold({Holds::unnamedFiles, Holds::hardLinks})) GTEST_SKIP() << *gap;
    for (const Change& change : changes) {
        std::vector<std::string> calls = callsOf(change);
        EXPECT_EQ(readFile(target), change.newContent) << change.what;
        EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent) << change.what;
        std::size_t rename = firstCall(calls, "renameat2 new file's temporary name to target");
        std::size_t fileSync = firstCall(calls, "fsync file");
        std::size_t backupLink = firstCall(calls, "linkat old file to backup's temporary name");
        // The older backup is swapped out of its name in one step.
        std::size_t backupName =
            firstCall(calls, "renameat2 backup's temporary name to backup swapped");
        auto folderSync = std::find(calls.begin() + static_cast<std::ptrdiff_t>(backupName),
                                    calls.end(), "fsync folder");
        ASSERT_LT(rename, calls.size()) << change.what << ": " << ::testing::PrintToString(calls);
        EXPECT_LT(fileSync, rename) << change.what;
        EXPECT_LT(backupLink, backupName) << change.what;
        EXPECT_LT(folderSync - calls.begin(), static_cast<std::ptrdiff_t>(rename)) << change.what;
        // The new file takes a name only after the backup stands, just before its rename.
        // The last look at the name comes between the two, so that nothing
        // swapped in before it is replaced unjudged.
        std::size_t newName = firstCall(calls, "linkat file to new file's temporary name");
        EXPECT_GT(static_cast<std::ptrdiff_t>(newName), folderSync - calls.begin()) << change.what;
        EXPECT_EQ(newName + 3, rename) << change.what << ": " << ::testing::PrintToString(calls);
        EXPECT_EQ(calls[rename - 1], "fstatat target") << change.what;
        EXPECT_NE(std::find(calls.begin() + static_cast<std::ptrdiff_t>(rename), calls.end(),
                            "fsync folder"),
                  calls.end())
            << change.what;
        for (const std::string& call : calls) {
            EXPECT_FALSE(call.starts_with("openat target for writing") ||
                         call.ends_with("truncated") || call == "write old file" ||
                         call == "fchmod old file" || call == "fchown old file")
                << change.what << ": " << call;
        }
    }
}

TEST_F(seam_calls, a_failing_call_is_reported_and_keeps_both_files_as_they_were) {
    for (const Change& change : changes) {
        std::vector<std::string> calls = callsOf(change);
        for (std::size_t k = 0; k < calls.size(); ++k) {
            Failure failure = runChange(change, {static_cast<int>(k), -1});
            std::string what =
                std::string(change.what) + ", call " + std::to_string(k) + " (" + calls[k] + ")";
            std::size_t rename = firstCall(calls, "renameat2 new file's temporary name to target");
            // Once the new file has its name the change is made; a temporary
            // name whose removal fails once is removed at the second try.
            bool afterTheRename = k > rename;
            if (afterTheRename || failsCalmly(calls, k, afterTheRename)) {
                EXPECT_EQ(failure, std::nullopt) << what;
                EXPECT_EQ(readFile(target), change.newContent) << what;
                EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent) << what;
                expectAndRemoveNumbered(change.numbered, what);
                EXPECT_EQ(folderEntries(), fileAndBackup) << what;
                for (const std::string& name : folderEntries()) {
                    if (name.starts_with(".")) fs::remove(name);
                }
            } else {
                EXPECT_EQ(failure, EIO) << what;
                expectOldFileAndOlderBackup(what);
            }
        }
    }
}

// Each call of a save that keeps both backups fails, and then each call of
// the undo that follows, and every call after it: the file and the older backup are as they were,
// no numbered backup stays, or the report names where what could not be put back or removed stands;
// the undo never allocates.
TEST_F(seam_calls, a_failing_undo_says_where_the_older_backup_is) {
    const Change& change = changes[2];
    std::vector<std::string> calls = callsOf(change);
    std::size_t rename = firstCall(calls, "renameat2 new file's temporary name to target");
    for (std::size_t k = 0; k <= rename; ++k) {
        if (failsCalmly(calls, k, false)) continue;
        runChange(change, {static_cast<int>(k), -1});
        std::vector<std::string> failing = callsMade;
        for (std::size_t j = k + 1; j < failing.size(); ++j) {
            writeOldFileAndOlderBackup();
            ::stat(target, &oldFile);
            ::stat("FinalCDS.xml~", &olderFile);
            // From the first failure on, no allocation succeeds: an undo that
            // allocated would end in ENOMEM, or not at all.
            countEveryCall({static_cast<int>(k), -1, -1, false, static_cast<int>(j), true});
            ChangeOutcome outcome = replaceFile(target, newContent, keepEveryCollection);
            failingFrom = failingBelow = 0;
            systemCalls = SystemCalls{};
            std::string what = "call " + std::to_string(k) + " (" + calls[k] + "), then " +
                               std::to_string(j) + " (" + failing[j] + ")";
            EXPECT_EQ(outcome.failure, EIO) << what;
            EXPECT_EQ(readFile(target), oldContent) << what;
            std::vector<std::string> left;
            for (const std::string& name : folderEntries()) {
                if (name != "FinalCDS.xml" && name != "FinalCDS.xml~") left.push_back(name);
            }
            std::string older = readFile("FinalCDS.xml~");
            bool restored = older == olderBackup;
            for (const CleanUpFailure& note : outcome.cleanUp) {
                std::string at = note.keptAt.empty() ? note.path : note.keptAt;
                std::string name = fs::path(at).filename().string();
                if (note.action == std::string("restore")) {
                    EXPECT_EQ(readFile(at), olderBackup) << what << ": " << at;
                    restored = true;
                }
                left.erase(std::remove(left.begin(), left.end(), name), left.end());
            }
            EXPECT_TRUE(restored) << what << ": the older backup is " << older;
            EXPECT_EQ(left, std::vector<std::string>{}) << what << ": not reported";
            for (const std::string& name : folderEntries()) {
                if (name.starts_with(".") || name.starts_with("FinalCDS.xml.~")) fs::remove(name);
            }
        }
    }
}

// A status call that fails fails the change with its errno, and leaves what
// the link leads to as it was: the folder of a link's file, and a device
// written where it stands.
// A device written where it stands whose O_NONBLOCK cannot be cleared fails
// the change with the errno of the flags' get or set.
TEST_F(replacing, a_device_whose_flags_cannot_be_cleared_fails_the_change) {
    if (auto gap = cannotHold({Holds::symbolicLinks, Holds::absoluteLinks})) GTEST_SKIP() << *gap;
    fs::create_symlink("/dev/null", target);
    for (bool get : {true, false}) {
        if (get)
            systemCalls.getFlags = [](int fd) {
                return fd > 2 ? (errno = EIO, -1) : ::fcntl(fd, F_GETFL);
            };
        if (!get)
            systemCalls.setFlags = [](int fd, int flags) {
                return fd > 2 ? (errno = EIO, -1) : ::fcntl(fd, F_SETFL, flags);
            };
        EXPECT_EQ(replaceTarget(), EIO) << get;
        systemCalls = SystemCalls{};
    }
}

int loopsLeft = 0;  // how many more opens of the old file give ELOOP

// A name that changes between its look-up and the old file's open (ELOOP:
// a link swapped in) is looked at again, three attempts in all: twice is
// saved, three times fails with EAGAIN and changes nothing.
TEST_F(replacing, a_name_that_changes_before_its_open_is_looked_at_three_times) {
    for (int loops : {2, 3}) {
        writeOldFileAndOlderBackup();
        loopsLeft = loops;
        systemCalls.openat = [](int folder, const char* path, int flags, mode_t mode) {
            bool oldFileRead = std::string_view(path) == target &&
                               (flags & O_ACCMODE) == O_RDONLY && (flags & O_PATH) == 0 &&
                               (flags & O_DIRECTORY) == 0;
            if (oldFileRead && loopsLeft > 0) {
                --loopsLeft;
                errno = ELOOP;
                return -1;
            }
            return ::openat(folder, path, flags, mode);
        };
        Failure failure = replaceTarget();
        systemCalls = SystemCalls{};
        if (loops == 2) {
            EXPECT_EQ(failure, std::nullopt);
            EXPECT_EQ(readFile(target), newContent);
            EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent);
        } else {
            EXPECT_EQ(failure, EAGAIN);
            expectOldFileAndOlderBackup("three times");
        }
    }
}

TEST_F(replacing, a_status_that_cannot_be_had_fails_the_change) {
    if (auto gap = cannotHold({Holds::symbolicLinks, Holds::absoluteLinks})) GTEST_SKIP() << *gap;
    writeFile("real.xml", oldContent);
    fs::create_symlink("real.xml", target);
    systemCalls.fstatat = [](int folder, const char* path, struct stat* status, int flags) -> int {
        if (std::string_view(path) != "." || flags != 0) {
            return ::fstatat(folder, path, status, flags);
        }
        errno = EIO;
        return -1;
    };
    EXPECT_EQ(replaceTarget(), Failure(EIO));
    systemCalls = SystemCalls{};
    EXPECT_EQ(readFile("real.xml"), oldContent);
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"FinalCDS.xml", "real.xml"}));

    fs::remove(target);
    fs::create_symlink("/dev/null", target);
    systemCalls.fstat = [](int fd, struct stat* status) -> int {
        if (::fstat(fd, status) != 0 || !S_ISCHR(status->st_mode)) return ::fstat(fd, status);
        errno = EIO;
        return -1;
    };
    EXPECT_EQ(replaceTarget(), Failure(EIO));
    EXPECT_EQ(emptyTarget(), Failure(EIO));
    systemCalls = SystemCalls{};
    EXPECT_TRUE(fs::is_symlink(target));
}

bool pipeSwapped = false;

// A pipe swapped in for the old file between its look-up and its open: the
// change starts over and treats it as the pipe it is (no reader: ENXIO); it
// never renames a regular file over it.
TEST_F(replacing, a_pipe_swapped_in_before_the_old_file_opens_is_taken_for_a_pipe) {
    if (auto gap = cannotHold({Holds::pipes})) GTEST_SKIP() << *gap;
    writeOldFileAndOlderBackup();
    pipeSwapped = false;
    systemCalls.openat = [](int folder, const char* path, int flags, mode_t mode) -> int {
        if (!pipeSwapped && std::string_view(path) == target && (flags & O_ACCMODE) == O_RDONLY) {
            pipeSwapped = true;
            ::mkfifo("swapped.fifo", 0600);
            ::rename("swapped.fifo", target);
        }
        return ::openat(folder, path, flags, mode);
    };
    ChangeOutcome outcome = replaceFile(target, newContent, keepEveryCollection);
    systemCalls = SystemCalls{};
    EXPECT_TRUE(pipeSwapped);
    EXPECT_EQ(outcome.failure, ENXIO);
    struct stat status {};
    ASSERT_EQ(::lstat(target, &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(readFile("FinalCDS.xml~"), olderBackup);
    EXPECT_EQ(folderEntries(), fileAndBackup);
}

// Another program renames an empty file, or another collection, over the
// target before one call of the change in turn. The change judges and keeps
// the file that it replaces: the backup is never the empty file, and it
// loses the older backup only for the collection that the save replaced.
// Only a swap just before the rename into place, after the change's last
// look at the name, replaces a file that it has not judged: no rename can
// tell.
TEST_F(seam_calls, a_file_swapped_in_during_the_change_is_the_one_judged_and_kept) {
    const std::string anotherCollection =
        "<Data>\n <CD>\n  <Title>Other</Title>\n </CD>\n</Data>\n";
    for (const Change& change : changes) {
        std::vector<std::string> calls = callsOf(change);
        std::size_t rename = firstCall(calls, "renameat2 new file's temporary name to target");
        ASSERT_LT(rename, calls.size());
        for (const std::string& swapped : {std::string(), anotherCollection}) {
            swappedIn = swapped;
            for (std::size_t k = 0; k <= rename; ++k) {
                std::string what = std::string(change.what) + ", " +
                                   (swapped.empty() ? "an empty file" : "a collection") +
                                   " swapped in before call " + std::to_string(k) + " (" +
                                   calls[k] + ")";
                EXPECT_EQ(runChange(change, {-1, -1, static_cast<int>(k)}), std::nullopt) << what;
                EXPECT_EQ(readFile(target), change.newContent) << what;
                std::string kept = readFile("FinalCDS.xml~");
                std::string expected = k == rename       ? oldContent
                                       : swapped.empty() ? olderBackup
                                                         : swapped;
                EXPECT_EQ(kept, expected) << what;
                if (change.numbered) {
                    // The numbered backup holds the file judged, if worth keeping.
                    bool worth = k == rename || !swapped.empty();
                    EXPECT_EQ(fs::exists("FinalCDS.xml.~1~"), worth) << what;
                    if (worth) {
                        EXPECT_EQ(readFile("FinalCDS.xml.~1~"), k == rename ? oldContent : swapped)
                            << what;
                    }
                    fs::remove("FinalCDS.xml.~1~");
                }
                EXPECT_EQ(folderEntries(), fileAndBackup) << what;
            }
        }
    }
}

// Another program that reads the file at any point of a change, before
// each of its calls and after the last, finds the old document or the new
// one whole: never a file cut short, never no file.
TEST_F(seam_calls, a_reader_at_any_point_of_a_change_finds_a_whole_document) {
    for (const Change& change : changes) {
        CallPlan reading;
        reading.readEachTime = true;
        EXPECT_EQ(runChange(change, reading), std::nullopt) << change.what;
        readsSeen.push_back(readFile(target));
        ASSERT_EQ(readsSeen.size(), callsMade.size() + 1) << change.what;
        for (std::size_t k = 0; k < readsSeen.size(); ++k) {
            const std::string& seen = readsSeen[k];
            EXPECT_TRUE(seen == oldContent || seen == change.newContent)
                << change.what << ", before call " << k << ": " << seen;
        }
        EXPECT_EQ(readsSeen.front(), oldContent) << change.what;
        EXPECT_EQ(readsSeen.back(), change.newContent) << change.what;
    }
}

TEST_F(seam_calls, every_call_of_the_check_is_made_through_the_seam) {
    writeFile(target, oldContent);
    countEveryCall({});
    EXPECT_EQ(checkWritable(target), std::nullopt);
    std::vector<std::string> calls = callsMade;
    for (std::size_t k = 0; k < calls.size(); ++k) {
        countEveryCall({static_cast<int>(k), -1});
        EXPECT_EQ(checkTarget(), calls[k].starts_with("close") ? Failure() : Failure(EIO))
            << calls[k];
        systemCalls = SystemCalls{};
    }
    EXPECT_EQ(readFile(target), oldContent);
}

// How O_TMPFILE or /proc can be missing, and the named file used instead.
TEST_F(seam_calls, without_unnamed_files_or_proc_a_named_temporary_file_serves) {
    struct Case {
        const char* what;
        void (*inject)();
    } cases[] = {
        {"EOPNOTSUPP", [] { systemCalls.openat = openWithoutUnnamedFiles; }},
        {"EISDIR",
         [] {
             systemCalls.openat = [](int folder, const char* path, int flags, mode_t mode) {
                 return refuseTmpfile(folder, path, flags, mode, EISDIR);
             };
         }},
        {"EINVAL",
         [] {
             systemCalls.openat = [](int folder, const char* path, int flags, mode_t mode) {
                 return refuseTmpfile(folder, path, flags, mode, EINVAL);
             };
         }},
        {"no /proc", [] { refuseLinks(throughProc, ENOENT); }},
    };
    for (const Case& c : cases) {
        fs::remove("FinalCDS.xml~");
        writeFile(target, oldContent);
        c.inject();
        countEveryCall({});
        EXPECT_EQ(replaceTarget(), std::nullopt) << c.what;
        systemCalls = SystemCalls{};
        EXPECT_EQ(readFile(target), newContent) << c.what;
        EXPECT_EQ(folderEntries(), fileAndBackup) << c.what;
        EXPECT_NE(firstCall(callsMade, "openat new file's temporary name created"),
                  callsMade.size())
            << c.what << ": " << ::testing::PrintToString(callsMade);
    }
}

// The kill points after which a file besides the file and its backup is
// left, out of all the kill points of one change.
struct KillCount {
    std::vector<int> leaving;
    int points = 0;
};

class kill_points : public seam_calls {
  protected:
    // Kills a child at each point in turn, until one runs the change to its
    // end; checks that every kill leaves the file whole.
    KillCount killAtEveryPoint(const Change& change, bool unnamedFiles) {
        KillCount count;
        for (int point = 0;; ++point) {
            writeOldFileAndOlderBackup();
            auto [status, said] = runInChild([&] {
                if (!unnamedFiles) systemCalls.openat = openWithoutUnnamedFiles;
                countEveryCall({-1, point});
                change.run();
                return std::string();
            });
            std::string what = std::string(change.what) + ", kill point " + std::to_string(point);
            std::string now = readFile(target);
            std::string backup = readFile("FinalCDS.xml~");
            EXPECT_TRUE(now == oldContent || now == change.newContent) << what << ": " << now;
            // Once the new content stands, the backup holds the old.
            EXPECT_TRUE(backup == oldContent || (backup == olderBackup && now == oldContent))
                << what << ": " << backup;
            // While the old file stands, the older backup is in some file.
            bool olderKept = false;
            for (const std::string& entry : folderEntries()) {
                olderKept = olderKept || readFile(entry) == olderBackup;
            }
            EXPECT_TRUE(now != oldContent || olderKept) << what << ": the older backup is gone";
            for (const std::string& entry : folderEntries()) {
                if (entry == "FinalCDS.xml" || entry == "FinalCDS.xml~") continue;
                if (entry.starts_with("FinalCDS.xml.~")) {
                    EXPECT_EQ(readFile(entry), oldContent) << what << ": " << entry;
                    fs::remove(entry);
                    continue;
                }
                // What a kill leaves under a temporary name is a whole
                // collection, where new files are named only once whole.
                std::string left = readFile(entry);
                EXPECT_TRUE(!unnamedFiles || left == oldContent || left == olderBackup ||
                            left == change.newContent)
                    << what << ": " << entry << " holds " << left;
                count.leaving.push_back(point);
                fs::remove(entry);
            }
            if (!WIFSIGNALED(status)) {
                EXPECT_EQ(now, change.newContent) << what;
                count.points = point;
                return count;
            }
        }
    }
};

// The kill points between giving a new file or the backup a temporary name
// (linkat) and renaming that name into place or removing it (the older
// backup waits under the backup's temporary name, once the two are swapped,
// until the change is made), each point once for every name that stands then.
std::vector<int> namingWindows(const std::vector<std::string>& calls) {
    std::vector<std::pair<std::size_t, std::size_t>> windows;  // linkat, rename
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (!calls[i].starts_with("linkat")) continue;
        std::string name = calls[i].substr(calls[i].rfind(" to ") + 4);
        if (name.starts_with("FinalCDS.xml.~")) continue;  // a numbered backup, made to stay
        std::size_t j = i + 1;
        // A swap gives the name to the older backup, which waits under it.
        auto placed = [&](const std::string& call) {
            return call.starts_with("renameat2 " + name + " to ") && !call.ends_with(" swapped");
        };
        while (j < calls.size() && !placed(calls[j]) && calls[j] != "unlinkat " + name) {
            ++j;
        }
        windows.emplace_back(i, j);
    }
    std::vector<int> points;
    for (std::size_t point = 0; point <= 2 * calls.size(); ++point) {
        for (auto [link, rename] : windows) {
            if (point >= 2 * link + 1 && point <= 2 * rename)
                points.push_back(static_cast<int>(point));
        }
    }
    return points;
}

TEST_F(kill_points, a_kill_leaves_a_temporary_file_only_while_it_is_being_named) {
    if (auto gap = cannotHold({Holds::unnamedFiles})) GTEST_SKIP() << *gap;
    for (const Change& change : changes) {
        std::vector<std::string> calls = callsOf(change);
        KillCount unnamed = killAtEveryPoint(change, true);
        KillCount named = killAtEveryPoint(change, false);
        EXPECT_EQ(unnamed.points, 2 * static_cast<int>(calls.size())) << change.what;
        EXPECT_EQ(unnamed.leaving, namingWindows(calls)) << change.what;
        // Named temporary files (created under their name) stand from their creation on.
        EXPECT_GT(named.leaving.size(), unnamed.leaving.size()) << change.what;
        std::cerr << change.what << ": a kill leaves a file at " << unnamed.leaving.size() << " of "
                  << unnamed.points << " kill points with unnamed new files, at "
                  << named.leaving.size() << " of " << named.points << " with named ones\n";
    }
}

// ---- What a file system lacks ------------------------------------------------

// The gaps of the file systems people keep files on, each a seam in front of
// the calls it takes away: no hard links (exFAT, FAT, many FUSE mounts: EPERM
// or ENOSYS), no files without a name (EOPNOTSUPP), no rename flags (EINVAL),
// no modes or owners (EPERM or ENOSYS), no folder sync (EINVAL).
struct Gaps {
    const char* what;
    int links = 0;  // the errno of every link, 0: links are made
    bool unnamedFiles = true;
    bool renameFlags = true;
    int modes = 0;  // the errno of every fchmod and fchown, 0: they are made
    bool folderSync = true;
};

const Gaps gapRows[] = {
    {"no hard links (EPERM)", EPERM},
    {"no hard links (ENOSYS)", ENOSYS},
    {"no files without a name", 0, false},
    {"no rename flags", 0, true, false},
    {"no modes or owners (EPERM)", 0, true, true, EPERM},
    {"no modes or owners (ENOSYS)", 0, true, true, ENOSYS},
    {"no folder sync", 0, true, true, 0, false},
    {"none of it, as on FAT", ENOSYS, false, false, ENOSYS, false},
};

Gaps gaps;

int gappedLinkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    if (gaps.links != 0) {
        errno = gaps.links;
        return -1;
    }
    return ::linkat(fromFolder, from, toFolder, to, flags);
}
int gappedOpenat(int folder, const char* path, int flags, mode_t mode) {
    if (!gaps.unnamedFiles) return openWithoutUnnamedFiles(folder, path, flags, mode);
    return ::openat(folder, path, flags, mode);
}
int gappedRename(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    if (!gaps.renameFlags && flags != 0) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(fromFolder, from, toFolder, to, flags);
}
int gappedFchmod(int fd, mode_t mode) {
    if (gaps.modes != 0) {
        errno = gaps.modes;
        return -1;
    }
    return ::fchmod(fd, mode);
}
int gappedFchown(int fd, uid_t owner, gid_t group) {
    if (gaps.modes != 0) {
        errno = gaps.modes;
        return -1;
    }
    return ::fchown(fd, owner, group);
}
int gappedFsync(int fd) {
    struct stat status {};
    if (!gaps.folderSync && ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return ::fsync(fd);
}

// Takes away what the row's file system lacks; a seam put in front of the
// table afterwards stands in front of these.
void takeAway(const Gaps& row) {
    gaps = row;
    systemCalls.linkat = gappedLinkat;
    systemCalls.openat = gappedOpenat;
    systemCalls.renameat2 = gappedRename;
    systemCalls.fchmod = gappedFchmod;
    systemCalls.fchown = gappedFchown;
    systemCalls.fsync = gappedFsync;
}

class file_system_gaps : public seam_calls {
  protected:
    // The promise of a change, whatever happened to it: the file holds the
    // old collection or the new one, whole; every collection that must be
    // kept is in some file (the old one always, the older backup while the
    // old file stands); and once a change with nothing taken away but the
    // gaps has run, no temporary name is left and the numbered backups hold
    // the old collection.
    void expectThePromiseKept(const Change& change, const Gaps& row, const std::string& what) {
        std::string now = readFile(target);
        EXPECT_TRUE(now == oldContent || now == change.newContent) << what << ": " << now;
        auto inSomeFile = [](const std::string& bytes) {
            for (const std::string& entry : folderEntries()) {
                if (readFile(entry) == bytes) return true;
            }
            return false;
        };
        EXPECT_TRUE(inSomeFile(oldContent)) << what << ": the old collection is in no file";
        EXPECT_TRUE(now != oldContent || inSomeFile(olderBackup))
            << what << ": the older backup is in no file";
        systemCalls = SystemCalls{};
        takeAway(row);
        EXPECT_EQ(change.run(), std::nullopt) << what << ", the next change";
        systemCalls = SystemCalls{};
        for (const std::string& entry : folderEntries()) {
            EXPECT_FALSE(entry.starts_with(".")) << what << ": " << entry << " is left";
            if (entry.starts_with("FinalCDS.xml.~")) {
                std::string kept = readFile(entry);
                EXPECT_TRUE(kept == oldContent || kept == olderBackup || kept == change.newContent)
                    << what << ": " << entry << " holds " << kept;
            }
        }
        EXPECT_EQ(readFile(target), change.newContent) << what;
    }

    void startOver() {
        for (const std::string& entry : folderEntries()) fs::remove(entry);
        writeOldFileAndOlderBackup();
    }
};

// Each change, with each gap alone and with all of them, made whole: the new
// collection at the name, the old one its backup and, where the change does
// not only add, its numbered backup, and nothing else in the folder.
TEST_F(file_system_gaps, a_change_is_made_whole_and_keeps_its_backups) {
    for (const Gaps& row : gapRows) {
        for (const Change& change : changes) {
            std::string what = std::string(row.what) + ", " + change.what;
            startOver();
            takeAway(row);
            EXPECT_EQ(change.run(), std::nullopt) << what;
            systemCalls = SystemCalls{};
            EXPECT_EQ(readFile(target), change.newContent) << what;
            EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent) << what;
            expectAndRemoveNumbered(change.numbered, what);
            EXPECT_EQ(folderEntries(), fileAndBackup) << what;
        }
    }
}

// Every call of each change fails in turn, with each gap: the promise holds.
TEST_F(file_system_gaps, a_failing_call_keeps_the_promise) {
    for (const Gaps& row : gapRows) {
        for (const Change& change : changes) {
            startOver();
            takeAway(row);
            std::vector<std::string> calls = callsOf(change);
            for (std::size_t k = 0; k < calls.size(); ++k) {
                std::string what = std::string(row.what) + ", " + change.what + ", call " +
                                   std::to_string(k) + " (" + calls[k] + ") fails";
                startOver();
                ::stat(target, &oldFile);
                ::stat("FinalCDS.xml~", &olderFile);
                takeAway(row);
                countEveryCall({static_cast<int>(k), -1});
                (void)change.run();
                systemCalls = SystemCalls{};
                expectThePromiseKept(change, row, what);
            }
        }
    }
}

// A kill at every point of each change, with each gap: the promise holds, and
// the next change clears what the kill left.
TEST_F(file_system_gaps, a_kill_at_any_point_keeps_the_promise) {
    for (const Gaps& row : gapRows) {
        for (const Change& change : changes) {
            for (int point = 0;; ++point) {
                std::string what = std::string(row.what) + ", " + change.what + ", kill point " +
                                   std::to_string(point);
                startOver();
                auto [status, said] = runInChild([&] {
                    takeAway(row);
                    countEveryCall({-1, point});
                    change.run();
                    return std::string();
                });
                bool killed = WIFSIGNALED(status);
                expectThePromiseKept(change, row, what);
                if (!killed) break;
                ASSERT_LT(point, 400) << what;
            }
        }
    }
}

// Every allocation of each change fails in turn, with each gap: the promise
// holds, and a change reported failed has changed nothing.
TEST_F(file_system_gaps, running_out_of_memory_keeps_the_promise) {
    for (const Gaps& row : gapRows) {
        for (const Change& change : changes) {
            for (std::size_t k = 1;; ++k) {
                std::string what = std::string(row.what) + ", " + change.what + ", allocation " +
                                   std::to_string(k);
                startOver();
                takeAway(row);
                allocationsUntilFailure = k;
                Failure failure = change.run();
                bool allocationsLeft = allocationsUntilFailure != 0;
                allocationsUntilFailure = 0;
                systemCalls = SystemCalls{};
                if (failure) {
                    EXPECT_EQ(failure, ENOMEM) << what;
                    expectOldFileAndOlderBackup(what);
                }
                expectThePromiseKept(change, row, what);
                if (allocationsLeft) break;
                ASSERT_LT(k, 300u) << what;
            }
        }
    }
}

}  // namespace
