// The file layer through its own interface: names and bytes in, an errno
// out. Replacing, emptying and checking a file under every fault the system
// call table can inject, signals, kills, limits, races and lack of memory;
// the backup; and the descriptor stream that the loader reads.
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
#include "files.hpp"
#include "support.hpp"

// How the check's refusals read in a failure message.
void PrintTo(const Refusal& refusal, std::ostream* out) {
    const char* what[] = {"file", "replacing", "folder"};
    *out << what[static_cast<int>(refusal.what)] << ": " << std::strerror(refusal.error);
}

namespace {

namespace fs = std::filesystem;

const char* const target = "FinalCDS.xml";
const std::string oldContent = "<Data>\n <CD>\n  <Title>Old</Title>\n </CD>\n</Data>\n";
const std::string newContent = "<Data>\n <CD>\n  <Title>New</Title>\n </CD>\n</Data>\n";
const std::vector<std::string> fileAndBackup = {"FinalCDS.xml", "FinalCDS.xml~"};

// A backup of anything but an empty file or the worthless content.
const std::string worthless = "<Data>\n</Data>\n";
const BackupRule keepBackup{true, worthless};

// Replaces or empties the target, keeping a backup as the save dialog does.
Failure replaceTarget(std::string_view bytes = newContent) {
    return replaceFile(target, bytes, keepBackup).failure;
}

Failure emptyTarget() { return emptyFile(target, keepBackup).failure; }

Refusal fileRefused(int error) { return {Refusal::Of::file, error}; }

// The check's errno, whatever it refused.
Failure checkTarget() {
    std::optional<Refusal> refusal = checkWritable(target);
    return refusal ? Failure(refusal->error) : std::nullopt;
}

const std::string olderBackup = "<Data>\n <CD>\n  <Title>Older</Title>\n </CD>\n</Data>\n";

// The old file and an older backup in the folder, nothing else.
void writeOldFileAndOlderBackup() {
    fs::remove_all(target);
    fs::remove_all("FinalCDS.xml~");
    writeFile(target, oldContent);
    writeFile("FinalCDS.xml~", olderBackup);
}

bool sameInode(const char* a, const char* b) {
    struct stat first {
    }, second{};
    return ::stat(a, &first) == 0 && ::stat(b, &second) == 0 && first.st_ino == second.st_ino &&
           first.st_dev == second.st_dev;
}

// A change that failed left both files as they were: two files of their own,
// and nothing else in the folder.
void expectOldFileAndOlderBackup(const std::string& what) {
    EXPECT_EQ(readFile(target), oldContent) << what;
    EXPECT_EQ(readFile("FinalCDS.xml~"), olderBackup) << what;
    EXPECT_FALSE(sameInode(target, "FinalCDS.xml~")) << what;
    EXPECT_EQ(folderEntries(), fileAndBackup) << what;
}

// Nothing but the file and, where one was made, its backup of old stands in
// the folder.
void expectOnlyTheFileAndItsBackupOf(const std::string& old, const std::string& what) {
    std::vector<std::string> entries = folderEntries();
    EXPECT_TRUE(entries == std::vector<std::string>{target} || entries == fileAndBackup)
        << what << ": " << ::testing::PrintToString(entries);
    if (fs::exists("FinalCDS.xml~")) {
        EXPECT_EQ(readFile("FinalCDS.xml~"), old) << what;
    }
}

// Refuses files without a name with error, as a file system or a kernel
// without O_TMPFILE does.
int refuseTmpfile(const char* path, int flags, mode_t mode, int error) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = error;
        return -1;
    }
    return ::open(path, flags, mode);
}

int openWithoutUnnamedFiles(const char* path, int flags, mode_t mode) {
    return refuseTmpfile(path, flags, mode, EOPNOTSUPP);
}

class replacing : public ScratchFolderTest {};
class checking : public ScratchFolderTest {};
class backup : public ScratchFolderTest {};
class descriptor_stream : public ScratchFolderTest {};
class temporary_names : public ScratchFolderTest {};
class linked_folder : public ScratchFolderTest {};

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

TEST_F(replacing, keeps_the_permission_bits) {
    mode_t mask = umask(022);  // the umask does not apply to a replaced file
    for (fs::perms mode :
         {fs::perms(0640), fs::perms(0751), fs::perms(0604), fs::perms(0700), fs::perms(0666)}) {
        writeFile(target, oldContent);
        fs::permissions(target, mode);
        EXPECT_EQ(replaceTarget(), std::nullopt);
        EXPECT_EQ(fs::status(target).permissions(), mode) << std::oct << static_cast<int>(mode);
    }
    umask(mask);
}

TEST_F(replacing, a_new_file_gets_the_default_bits_less_the_umask) {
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
TEST_F(replacing, the_umask_stays_as_it_was_for_every_new_file_of_a_run) {
    mode_t mask = umask(022);
    for (int round = 0; round < 3; ++round) {
        fs::remove(target);
        EXPECT_EQ(round % 2 ? emptyTarget() : replaceTarget(), std::nullopt) << round;
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644)) << round;
    }
    mode_t after = umask(mask);
    EXPECT_EQ(after, mode_t{022});
}

TEST_F(replacing, a_link_stays_a_link_and_its_target_is_replaced) {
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
    {"rename fails",
     [] {
         systemCalls.rename = [](const char*, const char*) -> int {
             errno = EXDEV;
             return -1;
         };
     },
     EXDEV},
    // The backup has its name by then: the older one must come back.
    {"the rename into place fails",
     [] {
         systemCalls.rename = [](const char* from, const char* to) -> int {
             if (std::string_view(to) != target) return ::rename(from, to);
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

std::vector<std::pair<uid_t, gid_t>> ownersAsked;

// Where the owner cannot be kept, the group alone is asked for.
TEST_F(replacing, a_refused_owner_keeps_the_group_alone) {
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

TEST_F(replacing, keeps_owner_and_group_and_takes_a_refusal_calmly) {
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

// Saves, emptyings, failures and writes in place, many times over: not one
// descriptor stays open.
TEST_F(replacing, leaves_no_descriptor_open) {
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

// After the rename the change has happened: a folder that cannot be opened
// or synced then is passed over, and the change counts as made.
TEST_F(replacing, syncs_the_folder_after_the_rename_and_passes_over_its_failure) {
    struct Case {
        const char* what;
        void (*inject)();
    } cases[] = {
        {"the folder's fsync fails",
         [] {
             systemCalls.fsync = [](int fd) -> int {
                 struct stat status {};
                 ::fstat(fd, &status);
                 bool folder = S_ISDIR(status.st_mode);
                 syncedKinds.push_back(folder ? "folder" : "file");
                 if (!folder) return ::fsync(fd);
                 errno = EIO;
                 return -1;
             };
         }},
        {"the folder cannot be opened",
         [] {
             systemCalls.open = [](const char* path, int flags, mode_t mode) -> int {
                 bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;  // holds O_DIRECTORY too
                 if (!unnamed && (flags & O_DIRECTORY) == O_DIRECTORY) {
                     syncedKinds.push_back("folder");
                     errno = EACCES;
                     return -1;
                 }
                 return ::open(path, flags, mode);
             };
         }},
    };
    for (const Case& c : cases) {
        for (bool empty : {false, true}) {
            writeFile(target, oldContent);
            syncedKinds.clear();
            c.inject();
            EXPECT_EQ(empty ? emptyTarget() : replaceTarget(), std::nullopt) << c.what;
            systemCalls = SystemCalls{};
            ASSERT_FALSE(syncedKinds.empty()) << c.what;
            EXPECT_EQ(syncedKinds.back(), "folder") << c.what;
            EXPECT_EQ(readFile(target), empty ? "" : newContent) << c.what;
            EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent) << c.what;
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
        // the new file's.
        EXPECT_EQ(readFile(syncedPath()), "file folder folder ") << strsignal(signal);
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
int openAfterSwappingThePipe(const char* path, int flags, mode_t mode) {
    if (std::string_view(path) == target && (flags & O_ACCMODE) == O_WRONLY && swapsDone++ == 0) {
        ::unlink(path);
        writeFile(path, oldContent);
        ::chmod(path, 0640);
    }
    return ::open(path, flags, mode);
}

TEST_F(replacing, a_pipe_that_becomes_a_regular_file_is_replaced_whole) {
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
            systemCalls.open = openAfterSwappingThePipe;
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
                    if (!unnamedFiles) systemCalls.open = openWithoutUnnamedFiles;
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

// ---- Temporary names ---------------------------------------------------------

// Names that a save or a backup gave through the seam: each file it created
// or linked under a temporary name.
std::vector<std::string> temporaryNames;

int recordingLinkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    temporaryNames.emplace_back(to);
    return ::linkat(fromFolder, from, toFolder, to, flags);
}

int recordingMkstemp(char* pattern) {
    int fd = ::mkstemp(pattern);
    temporaryNames.emplace_back(pattern);
    return fd;
}

// Whether name is folder/.base.XXXXXX with the six X letters or digits.
bool isTemporaryNameOf(const std::string& name, const std::string& folder,
                       const std::string& base) {
    std::string start = folder + "/." + base + ".";
    if (name.size() != start.size() + 6 || !name.starts_with(start)) return false;
    return std::all_of(name.end() - 6, name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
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
// temporary name adds 8 bytes to it, the backup's 9. A save succeeds whole
// where both temporary names fit, and is refused with ENAMETOOLONG, with
// nothing changed or left behind, where either does not: a backup that
// cannot be made stops the save. Every temporary name is the whole pattern:
// no NUL cuts one short.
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
                bool fits = length + 9 <= 255;
                EXPECT_EQ(replaceTarget(), fits ? Failure() : Failure(ENAMETOOLONG)) << what;
                systemCalls = SystemCalls{};
                EXPECT_EQ(readFile(real), fits ? newContent : oldContent) << what;
                if (fits) {
                    EXPECT_EQ(readFile(real + "~"), oldContent) << what;
                } else {
                    EXPECT_NE(::access((real + "~").c_str(), F_OK), 0) << what;
                }
                for (const std::string& name : temporaryNames) {
                    EXPECT_TRUE(isTemporaryNameOf(name, folder, base) ||
                                isTemporaryNameOf(name, folder, base + "~"))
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

// ---- The check before the question ----------------------------------------

TEST_F(checking, finds_what_cannot_be_written_and_creates_nothing) {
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
    systemCalls.access = [](const char* path, int rights) -> int {
        folderAsked = path;
        if ((rights & (W_OK | X_OK)) == (W_OK | X_OK)) {
            errno = EACCES;
            return -1;
        }
        return ::access(path, rights);
    };
    const Refusal folderRefused{Refusal::Of::folder, EACCES};
    EXPECT_EQ(checkWritable(target), folderRefused);
    EXPECT_EQ(folderAsked, ".");
    writeFile(target, oldContent);  // a regular file is replaced in its folder too
    folderAsked.clear();
    EXPECT_EQ(checkWritable(target), folderRefused);
    EXPECT_EQ(folderAsked, ".");
}

// A real folder that takes no new names (mode 0555), for a user whom the
// folder's rights bind: a missing file, and a writable file in it, are
// refused before anything is asked; a file elsewhere is not.
TEST_F(checking, a_folder_that_takes_no_new_names_is_refused) {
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

// ---- Every call through the seam ----------------------------------------------

// The seam in front of every slot of the table: it notes each call by name
// and what it acts on, and, as planned, makes one fail with EIO or kills the
// program just before or just after one (kill point 2k is before call k,
// 2k + 1 after it).
struct CallPlan {
    int failAt = -1;
    int killAt = -1;
    int swapAt = -1;            // another program renames swappedIn over the target first
    bool readEachTime = false;  // another program reads the target before each call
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
    if (path.starts_with("./.FinalCDS.xml~.")) return "backup's temporary name";
    if (path.starts_with("./.FinalCDS.xml.")) return "new file's temporary name";
    return std::string(path);
}

std::string roleOf(int fd, auto...) { return descriptorRole(fd); }
std::string roleOf(pollfd* descriptors, auto...) { return descriptorRole(descriptors->fd); }
std::string roleOf(const char* path, auto...) { return pathRole(path); }
std::string roleOf(const char* path, int flags, mode_t) {
    std::string role = pathRole(path);
    if ((flags & O_TMPFILE) == O_TMPFILE) return role + " unnamed";
    if ((flags & O_ACCMODE) != O_RDONLY) role += " for writing";
    if (flags & O_TRUNC) role += " truncated";
    return role;
}
std::string roleOf(const char* from, const char* to) {
    return pathRole(from) + " to " + pathRole(to);
}
std::string roleOf(int, const char* from, int, const char* to, int) {
    return pathRole(from) + " to " + pathRole(to);
}

template <auto Slot>
struct Counted;

template <typename R, typename... A, R (*SystemCalls::*Slot)(A...)>
struct Counted<Slot> {
    static inline R (*real)(A...) = nullptr;
    static inline const char* name = nullptr;
    static R call(A... arguments) {
        int number = static_cast<int>(callsMade.size());
        swapPoint(number);
        readPoint();
        callsMade.push_back(std::string(name) + " " + roleOf(arguments...));
        killPoint(2 * number);
        if (number == plan.failAt) {
            errno = EIO;
            return static_cast<R>(-1);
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

// Puts the seam in front of every slot; the fixture puts the table back.
void countEveryCall(CallPlan planned) {
    plan = planned;
    callsMade.clear();
    readsSeen.clear();
    Counted<&SystemCalls::read>::install("read");
    Counted<&SystemCalls::write>::install("write");
    Counted<&SystemCalls::poll>::install("poll");
    Counted<&SystemCalls::open>::install("open");
    Counted<&SystemCalls::close>::install("close");
    Counted<&SystemCalls::dup2>::install("dup2");
    Counted<&SystemCalls::fsync>::install("fsync");
    Counted<&SystemCalls::lseek>::install("lseek");
    Counted<&SystemCalls::fstat>::install("fstat");
    Counted<&SystemCalls::stat>::install("stat");
    Counted<&SystemCalls::lstat>::install("lstat");
    Counted<&SystemCalls::readlink>::install("readlink");
    Counted<&SystemCalls::access>::install("access");
    Counted<&SystemCalls::mkstemp>::install("mkstemp");
    Counted<&SystemCalls::fchmod>::install("fchmod");
    Counted<&SystemCalls::fchown>::install("fchown");
    Counted<&SystemCalls::rename>::install("rename");
    Counted<&SystemCalls::unlink>::install("unlink");
    Counted<&SystemCalls::linkat>::install("linkat");
    Counted<&SystemCalls::getFlags>::install("getFlags");
    Counted<&SystemCalls::setFlags>::install("setFlags");
}

// The calls of a save whose failure costs nothing but what they are for: the
// owner (the group is tried alone, then the file keeps the process's), a read
// of the old file (it is kept then, to be safe), closing a file only read,
// and the folder's syncs, which a file system may refuse. Every other
// failing call fails the save and leaves both files as they were.
bool failsCalmly(const std::string& call) {
    return call.starts_with("fchown") || call == "read old file" || call == "close old file" ||
           call == "close older backup" || call == "open folder" || call == "fsync folder" ||
           call == "close folder";
}

struct Change {
    const char* what;
    Failure (*run)();
    std::string newContent;  // what the file holds after it
};

const Change changes[] = {
    {"a save", [] { return replaceTarget(); }, newContent},
    {"an emptying", emptyTarget, ""},
};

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
    for (const Change& change : changes) {
        std::vector<std::string> calls = callsOf(change);
        EXPECT_EQ(readFile(target), change.newContent) << change.what;
        EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent) << change.what;
        std::size_t rename = firstCall(calls, "rename new file's temporary name to target");
        std::size_t fileSync = firstCall(calls, "fsync file");
        std::size_t backupLink = firstCall(calls, "linkat old file to backup's temporary name");
        std::size_t backupName = firstCall(calls, "rename backup's temporary name to backup");
        auto folderSync = std::find(calls.begin() + static_cast<std::ptrdiff_t>(backupName),
                                    calls.end(), "fsync folder");
        ASSERT_LT(rename, calls.size()) << change.what << ": " << ::testing::PrintToString(calls);
        EXPECT_LT(fileSync, rename) << change.what;
        EXPECT_LT(backupLink, backupName) << change.what;
        EXPECT_LT(folderSync - calls.begin(), static_cast<std::ptrdiff_t>(rename)) << change.what;
        EXPECT_NE(std::find(calls.begin() + static_cast<std::ptrdiff_t>(rename), calls.end(),
                            "fsync folder"),
                  calls.end())
            << change.what;
        for (const std::string& call : calls) {
            EXPECT_FALSE(call.starts_with("open target for writing") ||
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
            if (failsCalmly(calls[k])) {
                EXPECT_EQ(failure, std::nullopt) << what;
                EXPECT_EQ(readFile(target), change.newContent) << what;
                EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent) << what;
                EXPECT_EQ(folderEntries(), fileAndBackup) << what;
            } else {
                EXPECT_EQ(failure, EIO) << what;
                expectOldFileAndOlderBackup(what);
            }
        }
    }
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
        std::size_t rename = firstCall(calls, "rename new file's temporary name to target");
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
        {"EOPNOTSUPP", [] { systemCalls.open = openWithoutUnnamedFiles; }},
        {"EISDIR",
         [] {
             systemCalls.open = [](const char* path, int flags, mode_t mode) {
                 return refuseTmpfile(path, flags, mode, EISDIR);
             };
         }},
        {"EINVAL",
         [] {
             systemCalls.open = [](const char* path, int flags, mode_t mode) {
                 return refuseTmpfile(path, flags, mode, EINVAL);
             };
         }},
        {"no /proc",
         [] {
             systemCalls.linkat = [](int from, const char* path, int to, const char* linked,
                                     int flags) {
                 if (std::string_view(path).starts_with("/proc/")) {
                     errno = ENOENT;
                     return -1;
                 }
                 return ::linkat(from, path, to, linked, flags);
             };
         }},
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
        EXPECT_NE(firstCall(callsMade, "mkstemp new file's temporary name"), callsMade.size())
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
                if (!unnamedFiles) systemCalls.open = openWithoutUnnamedFiles;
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
            for (const std::string& entry : folderEntries()) {
                if (entry == "FinalCDS.xml" || entry == "FinalCDS.xml~") continue;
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
// (linkat) and renaming that name into place, each point once for every name
// that stands then.
std::vector<int> namingWindows(const std::vector<std::string>& calls) {
    std::vector<std::pair<std::size_t, std::size_t>> windows;  // linkat, rename
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (!calls[i].starts_with("linkat")) continue;
        std::string name = calls[i].substr(calls[i].rfind(" to ") + 4);
        std::size_t j = i + 1;
        while (j < calls.size() && !calls[j].starts_with("rename " + name + " to ")) ++j;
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
    for (const Change& change : changes) {
        std::vector<std::string> calls = callsOf(change);
        KillCount unnamed = killAtEveryPoint(change, true);
        KillCount named = killAtEveryPoint(change, false);
        EXPECT_EQ(unnamed.points, 2 * static_cast<int>(calls.size())) << change.what;
        EXPECT_EQ(unnamed.leaving, namingWindows(calls)) << change.what;
        // Named temporary files (mkstemp) stand from their creation on.
        EXPECT_GT(named.leaving.size(), unnamed.leaving.size()) << change.what;
        std::cerr << change.what << ": a kill leaves a file at " << unnamed.leaving.size() << " of "
                  << unnamed.points << " kill points with unnamed new files, at "
                  << named.leaving.size() << " of " << named.points << " with named ones\n";
    }
}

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

struct stat judgedFile {};
int judgedFileReads = 0;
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
        systemCalls.read = [](int fd, void* bytes, std::size_t count) -> ssize_t {
            if (isJudgedFile(fd)) ++judgedFileReads;
            return ::read(fd, bytes, count);
        };
        systemCalls.fsync = [](int fd) -> int {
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
bool linksTheOldFile(const char* from) {
    constexpr std::string_view proc = "/proc/self/fd/";
    struct stat status {};
    return std::string_view(from).starts_with(proc) &&
           ::fstat(std::atoi(from + proc.size()), &status) == 0 &&
           status.st_ino == oldFile.st_ino && status.st_dev == oldFile.st_dev;
}

int refusedLinkError = 0;

int refuseTheOldFilesLink(int fromFolder, const char* from, int toFolder, const char* to,
                          int flags) {
    if (linksTheOldFile(from)) {
        errno = refusedLinkError;
        return -1;
    }
    return ::linkat(fromFolder, from, toFolder, to, flags);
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
                if (!unnamedFiles) systemCalls.open = openWithoutUnnamedFiles;
                refusedLinkError = c.linkError;
                systemCalls.linkat = refuseTheOldFilesLink;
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
                EXPECT_EQ(outcome.inBackup, c.result.has_value()) << what;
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
    EXPECT_TRUE(outcome.inBackup);
    EXPECT_EQ(readFile(target), oldContent);
    EXPECT_TRUE(fs::is_directory("FinalCDS.xml~"));
    EXPECT_EQ(folderEntries(), fileAndBackup);
}

// ---- The descriptor stream ------------------------------------------------

ssize_t readOneByte(int fd, void* bytes, std::size_t count) {
    return ::read(fd, bytes, std::min<std::size_t>(count, 1));
}

// The descriptor stream hands out a character that was looked at (its
// single-character path) before what the next read gives, each once.
TEST_F(descriptor_stream, mixes_single_characters_and_blocks) {
    const std::string content = "<CD>\n<Title>Abc</Title>\n";
    writeFile("cds.xml", content);
    for (bool oneBytePerRead : {false, true}) {
        if (oneBytePerRead) systemCalls.read = readOneByte;
        Descriptor fd = openForReading("cds.xml");
        ASSERT_TRUE(fd.isOpen());
        DescriptorReader stream(fd.get());
        std::string read;
        char block[4];
        for (;;) {
            int peeked = stream.sgetc();
            if (peeked == std::char_traits<char>::eof()) break;
            std::streamsize got = stream.sgetn(block, sizeof block);
            ASSERT_GE(got, 1);
            EXPECT_EQ(block[0], static_cast<char>(peeked));
            read.append(block, static_cast<std::size_t>(got));
            int taken = stream.sbumpc();
            if (taken == std::char_traits<char>::eof()) break;
            read += static_cast<char>(taken);
        }
        EXPECT_EQ(read, content) << oneBytePerRead;
        EXPECT_EQ(stream.error(), 0);
    }
}

// A request for no bytes takes none, also when a character was looked at.
TEST_F(descriptor_stream, a_request_for_nothing_takes_nothing) {
    writeFile("cds.xml", "ab");
    Descriptor fd = openForReading("cds.xml");
    ASSERT_TRUE(fd.isOpen());
    DescriptorReader stream(fd.get());
    char block[2] = {'x', 'x'};
    EXPECT_EQ(stream.sgetn(block, 0), 0);
    EXPECT_EQ(stream.sgetc(), 'a');
    EXPECT_EQ(stream.sgetn(block, 0), 0);
    EXPECT_EQ(block[0], 'x');
    EXPECT_EQ(stream.sgetn(block, 2), 1);  // the character looked at
    EXPECT_EQ(block[0], 'a');
    EXPECT_EQ(stream.sgetn(block, 2), 1);
    EXPECT_EQ(block[0], 'b');
}

// The character looked at is handed out once, and can be put back: peek,
// read one, nothing more buffered, put back, take it again, then the next.
TEST_F(descriptor_stream, a_character_looked_at_is_handed_out_once_and_can_be_put_back) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "ab", 2), 2);
    ::close(ends[1]);
    Descriptor pipe(ends[0]);
    DescriptorReader stream(pipe.get());
    EXPECT_EQ(stream.sgetc(), 'a');
    char one = 0;
    EXPECT_EQ(stream.sgetn(&one, 1), 1);
    EXPECT_EQ(one, 'a');
    EXPECT_EQ(stream.in_avail(), 0);
    EXPECT_EQ(stream.sungetc(), 'a');
    EXPECT_EQ(stream.sbumpc(), 'a');
    EXPECT_EQ(stream.sbumpc(), 'b');
    EXPECT_EQ(stream.sgetc(), std::char_traits<char>::eof());
}

std::size_t piecesBeforeTheError = 0;
std::size_t streamReads = 0;

// A read error ends the stream for good: nothing is handed out after it, by
// any way of taking, and nothing is read again; the errno stays.
TEST_F(descriptor_stream, a_read_error_ends_the_stream_and_hands_out_nothing) {
    writeFile("cds.xml", "");
    for (std::size_t pieces : {0u, 1u}) {
        piecesBeforeTheError = pieces;
        streamReads = 0;
        systemCalls.read = [](int, void* bytes, std::size_t count) -> ssize_t {
            if (streamReads++ < piecesBeforeTheError) {
                std::memset(bytes, 'x', count);  // a full piece
                return static_cast<ssize_t>(count);
            }
            errno = EIO;
            return -1;
        };
        Descriptor fd = openForReading("cds.xml");
        ASSERT_TRUE(fd.isOpen());
        DescriptorReader stream(fd.get());
        std::string what = pieces ? "after a full piece" : "at the first read";
        char piece[16];
        EXPECT_EQ(stream.sgetn(piece, sizeof piece), pieces ? 16 : 0) << what;
        EXPECT_EQ(stream.sgetn(piece, sizeof piece), 0) << what;
        EXPECT_EQ(stream.sgetc(), std::char_traits<char>::eof()) << what;
        EXPECT_EQ(stream.sbumpc(), std::char_traits<char>::eof()) << what;
        EXPECT_EQ(stream.sgetn(piece, 1), 0) << what;
        EXPECT_EQ(stream.error(), EIO) << what;
        EXPECT_EQ(streamReads, pieces + 1) << what << ": no read after the error";
        systemCalls = SystemCalls{};
    }
}

}  // namespace
