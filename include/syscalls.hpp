// The program's effects on the outside world, its files and its standard
// streams, the clock, the pauses, the umask, the user and the signal mask: one
// table that tests replace slot by slot, the owner of an open descriptor, and
// the loops that retry reads and writes. It knows nothing of CDs or screens.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>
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
    int (*open)(const char* path, int flags, mode_t mode) = systemOpen;
    int (*close)(int fd) = ::close;
    int (*dup2)(int from, int to) = ::dup2;
    int (*fsync)(int fd) = ::fsync;
    off_t (*lseek)(int fd, off_t offset, int whence) = ::lseek;
    int (*fstat)(int fd, struct stat* status) = ::fstat;
    int (*stat)(const char* path, struct stat* status) = ::stat;
    int (*lstat)(const char* path, struct stat* status) = ::lstat;
    ssize_t (*readlink)(const char* path, char* into, std::size_t size) = ::readlink;
    // Judges the rights of the effective user, as every rule here does.
    int (*access)(const char* path, int rights) = systemAccess;
    int (*mkstemp)(char* pattern) = ::mkstemp;
    int (*fchmod)(int fd, mode_t mode) = ::fchmod;
    int (*fchown)(int fd, uid_t owner, gid_t group) = ::fchown;
    int (*rename)(const char* from, const char* to) = ::rename;
    int (*renameat2)(int fromFolder, const char* from, int toFolder, const char* to,
                     unsigned flags) = ::renameat2;
    ssize_t (*getdents64)(int folder, void* into, std::size_t size) = ::getdents64;
    int (*unlink)(const char* path) = ::unlink;
    int (*linkat)(int fromFolder, const char* from, int toFolder, const char* to,
                  int flags) = ::linkat;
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

    // open(2) and fcntl(2) take their last argument as "...": these give them
    // the fixed form a slot needs.
    static int systemOpen(const char* path, int flags, mode_t mode);
    static int systemAccess(const char* path, int rights);
    static int systemGetFlags(int fd);
    static int systemSetFlags(int fd, int flags);
};
extern SystemCalls systemCalls;

// The outcome of an operation on a file: empty on success, else the errno.
using Failure = std::optional<int>;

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

// Reads up to count bytes. A read interrupted by a signal is made again, and
// a descriptor that is not ready yet (non-blocking) is waited for with poll.
// Gives the count read (0 at the end) or -1 with errno set.
ssize_t readSome(int fd, void* bytes, std::size_t count);

// Writes all of bytes. Interrupted and short writes are taken up again, and a
// descriptor that is not ready yet is waited for with poll. A write that takes
// nothing counts as a full device (ENOSPC), as Git's write_in_full has it.
Failure writeAll(int fd, std::string_view bytes);
