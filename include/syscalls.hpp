// The program's effects on the outside world, its files and its standard
// streams, the clock, the pauses, the umask, the user and the signal mask: one
// table that tests replace slot by slot, the owner of an open descriptor, the
// shape in which a step on files ends, and the loops that retry reads and
// writes. It knows nothing of CDs or screens.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

// One slot per system call, as SQLite's aSyscall table keeps them: every call
// on a descriptor or a path, the clock, the pauses, whether standard output is
// a terminal, the umask, the effective user and group, the signal mask. A
// test can make any of them fail, count them, stop the program there or set
// what they give, and put them all back at once. Left outside, since no test
// needs to vary them: the seed of temporary names (std::random_device), the
// clock's conversion to local time (localtime_r) and the signal actions.
struct SystemCalls {
    ssize_t (*read)(int fd, void* bytes, std::size_t count) = ::read;
    ssize_t (*write)(int fd, const void* bytes, std::size_t count) = ::write;
    int (*poll)(pollfd* descriptors, nfds_t count, int timeout) = ::poll;
    // Every name is looked up from a folder held open (AT_FDCWD: the working
    // folder), so that no link put into a path since leads anywhere else.
    int (*openat)(int folder, const char* path, int flags, mode_t mode) = systemOpenat;
    int (*close)(int fd) = ::close;
    int (*dup2)(int from, int to) = ::dup2;
    int (*fsync)(int fd) = ::fsync;
    off_t (*lseek)(int fd, off_t offset, int whence) = ::lseek;
    int (*fstat)(int fd, struct stat* status) = ::fstat;
    int (*fstatat)(int folder, const char* path, struct stat* status, int flags) = ::fstatat;
    ssize_t (*readlinkat)(int folder, const char* path, char* into,
                          std::size_t size) = ::readlinkat;
    // Judges the rights of the effective user, as every rule here does.
    int (*faccessat)(int folder, const char* path, int rights) = systemFaccessat;
    int (*fchmod)(int fd, mode_t mode) = ::fchmod;
    int (*fchown)(int fd, uid_t owner, gid_t group) = ::fchown;
    int (*renameat2)(int fromFolder, const char* from, int toFolder, const char* to,
                     unsigned flags) = ::renameat2;
    ssize_t (*getdents64)(int folder, void* into, std::size_t size) = ::getdents64;
    int (*unlinkat)(int folder, const char* path, int flags) = ::unlinkat;
    int (*linkat)(int fromFolder, const char* from, int toFolder, const char* to,
                  int flags) = ::linkat;
    int (*flock)(int fd, int operation) = ::flock;
    ssize_t (*fgetxattr)(int fd, const char* name, void* into, std::size_t size) = ::fgetxattr;
    ssize_t (*getxattr)(const char* path, const char* name, void* into,
                        std::size_t size) = ::getxattr;
    int (*fsetxattr)(int fd, const char* name, const void* value, std::size_t size,
                     int flags) = ::fsetxattr;
    int (*getFlags)(int fd) = systemGetFlags;
    int (*setFlags)(int fd, int flags) = systemSetFlags;
    int (*isatty)(int fd) = ::isatty;
    mode_t (*umask)(mode_t mask) = ::umask;
    uid_t (*geteuid)() = ::geteuid;
    gid_t (*getegid)() = ::getegid;
    int (*sigprocmask)(int how, const sigset_t* set, sigset_t* old) = ::sigprocmask;
    std::time_t (*time)(std::time_t* now) = ::time;
    // Sleeps on the monotonic clock, so that a change of the wall clock
    // neither shortens nor stretches a pause.
    int (*nanosleep)(const timespec* duration, timespec* left) = ::nanosleep;

    // openat(2) and fcntl(2) take their last argument as "...": these give
    // them the fixed form a slot needs.
    static int systemOpenat(int folder, const char* path, int flags, mode_t mode);
    static int systemFaccessat(int folder, const char* path, int rights);
    static int systemGetFlags(int fd);
    static int systemSetFlags(int fd, int flags);
};
extern SystemCalls systemCalls;

// Every slot of the table, once, with its name: a seam that stands in front
// of all of them (the tests' call counter) takes them from here, and a slot
// added to the table and not here fails the assertion below.
template <auto Member>
struct Slot {
    static constexpr auto member = Member;
    const char* name;
};
inline constexpr std::tuple everySystemCall{
    Slot<&SystemCalls::read>{"read"},
    Slot<&SystemCalls::write>{"write"},
    Slot<&SystemCalls::poll>{"poll"},
    Slot<&SystemCalls::openat>{"openat"},
    Slot<&SystemCalls::close>{"close"},
    Slot<&SystemCalls::dup2>{"dup2"},
    Slot<&SystemCalls::fsync>{"fsync"},
    Slot<&SystemCalls::lseek>{"lseek"},
    Slot<&SystemCalls::fstat>{"fstat"},
    Slot<&SystemCalls::fstatat>{"fstatat"},
    Slot<&SystemCalls::readlinkat>{"readlinkat"},
    Slot<&SystemCalls::faccessat>{"faccessat"},
    Slot<&SystemCalls::fchmod>{"fchmod"},
    Slot<&SystemCalls::fchown>{"fchown"},
    Slot<&SystemCalls::renameat2>{"renameat2"},
    Slot<&SystemCalls::getdents64>{"getdents64"},
    Slot<&SystemCalls::unlinkat>{"unlinkat"},
    Slot<&SystemCalls::linkat>{"linkat"},
    Slot<&SystemCalls::flock>{"flock"},
    Slot<&SystemCalls::fgetxattr>{"fgetxattr"},
    Slot<&SystemCalls::getxattr>{"getxattr"},
    Slot<&SystemCalls::fsetxattr>{"fsetxattr"},
    Slot<&SystemCalls::getFlags>{"getFlags"},
    Slot<&SystemCalls::setFlags>{"setFlags"},
    Slot<&SystemCalls::isatty>{"isatty"},
    Slot<&SystemCalls::umask>{"umask"},
    Slot<&SystemCalls::geteuid>{"geteuid"},
    Slot<&SystemCalls::getegid>{"getegid"},
    Slot<&SystemCalls::sigprocmask>{"sigprocmask"},
    Slot<&SystemCalls::time>{"time"},
    Slot<&SystemCalls::nanosleep>{"nanosleep"},
};
static_assert(std::tuple_size_v<decltype(everySystemCall)> * sizeof(void (*)()) ==
                  sizeof(SystemCalls),
              "every slot of SystemCalls is listed in everySystemCall");

// The outcome of one call on a file: empty on success, else the errno.
using Failure = std::optional<int>;

// Where a change of a file fails, or where the check before it finds that
// it would.
enum class Where {
    file,            // the file itself may not be opened, written or replaced
    replacing,       // the folder's sticky bit keeps the file from being replaced
    folder,          // the folder takes no new names (the new content needs one)
    reading,         // the old file, whose backup must be a copy, cannot be read
    backup,          // the "~" backup
    numberedBackup,  // the numbered backup
};

// How a step of the file layer ended: done; failed, where and with which
// errno; or finding that a name no longer leads where its look-up led, so
// that the step is made again from the look-up on.
struct Outcome {
    enum class Ends { done, failed, lookAgain };
    Ends ends = Ends::done;
    Where where = Where::file;
    int error = 0;
    std::string blocking = {};  // EOVERFLOW: the file whose number is the last there is

    static Outcome failed(int error, Where where = Where::file) {
        return {Ends::failed, where, error, {}};
    }
    static Outcome of(Failure failure, Where where = Where::file) {
        return failure ? failed(*failure, where) : Outcome{};
    }
    static Outcome lookAgain() { return {Ends::lookAgain, Where::file, 0, {}}; }
    bool isDone() const { return ends == Ends::done; }
};

// How often a step is made while the name it looks up keeps changing.
constexpr int attemptsWhileANameChanges = 3;

// Makes attempt, a step that gives an Outcome, again while it ends in
// lookAgain, attemptsWhileANameChanges times in all; gives its last outcome,
// lookAgain when the name never held still.
template <typename Attempt>
Outcome lookingAgainWhileItChanges(Attempt attempt) {
    Outcome outcome;
    for (int made = 0; made < attemptsWhileANameChanges; ++made) {
        outcome = attempt();
        if (outcome.ends != Outcome::Ends::lookAgain) break;
    }
    return outcome;
}

// An open descriptor, owned: closed on every way out, an exception included,
// unless it has been closed with a check first. Made from the call that
// opens it, so that nothing lies between the open and its owner.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int opened) : fd(opened) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        reset(std::exchange(other.fd, -1));
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd; }
    bool isOpen() const { return fd >= 0; }

    // Closes what it holds, if anything, and takes opened; errno stays as
    // the call that gave opened left it.
    void reset(int opened = -1);

    // Closes it and says whether that worked.
    Failure closeChecked();

  private:
    int fd = -1;
};

// "/proc/self/fd/N" of an open descriptor, built without allocating: the
// name through which a file open as a descriptor is linked or read.
class ProcPath {
  public:
    explicit ProcPath(int fd);
    const char* c_str() const { return text.data(); }

  private:
    std::array<char, 32> text{};
};

// A folder that the file layer works in: its descriptor (AT_FDCWD for the
// working folder), held open by whoever made the place, and the path that
// messages show for it, "." for the working folder.
struct Place {
    int folder = AT_FDCWD;
    std::string shown = ".";

    // name in the folder as messages show it: "shown/name", or name alone
    // in the working folder.
    std::string show(std::string_view name) const;
};

// Reads up to count bytes. A read interrupted by a signal is made again, and
// a descriptor that is not ready yet (non-blocking) is waited for with poll.
// Gives the count read (0 at the end) or -1 with errno set.
ssize_t readSome(int fd, void* bytes, std::size_t count);

// Reads with readSome until count bytes are in, or the file ends or a read
// fails (which counts as its end); gives how many came.
std::size_t readUpTo(int fd, char* bytes, std::size_t count);

// Writes all of bytes. Interrupted and short writes are taken up again, and a
// descriptor that is not ready yet is waited for with poll. A write that takes
// nothing counts as a full device (ENOSPC), as Git's write_in_full has it.
Failure writeAll(int fd, std::string_view bytes);
