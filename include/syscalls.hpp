// The program's effects on the outside world, its files and its standard
// streams, the clock, the pauses and the umask: one table that tests replace
// slot by slot, and the loops that retry reads and writes. It knows nothing
// of CDs, menus or screens.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>

// One slot per system call, as SQLite's aSyscall table keeps them. Every
// call that the program makes on a descriptor or a path goes through here,
// and so does every other effect of the outside world that it uses: the
// clock, the pauses, whether standard output is a terminal, the umask. A
// test can make any of them fail, count them, stop the program there or set
// what they give, all in the same way, and put them all back at once.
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
    int (*access)(const char* path, int rights) = ::access;
    int (*mkstemp)(char* pattern) = ::mkstemp;
    int (*fchmod)(int fd, mode_t mode) = ::fchmod;
    int (*fchown)(int fd, uid_t owner, gid_t group) = ::fchown;
    int (*rename)(const char* from, const char* to) = ::rename;
    int (*unlink)(const char* path) = ::unlink;
    int (*linkat)(int fromFolder, const char* from, int toFolder, const char* to,
                  int flags) = ::linkat;
    int (*getFlags)(int fd) = systemGetFlags;
    int (*setFlags)(int fd, int flags) = systemSetFlags;
    int (*isatty)(int fd) = ::isatty;
    mode_t (*umask)(mode_t mask) = ::umask;
    std::time_t (*time)(std::time_t* now) = ::time;
    // Sleeps on the monotonic clock, so that a change of the wall clock
    // neither shortens nor stretches a pause.
    int (*nanosleep)(const timespec* duration, timespec* left) = ::nanosleep;

    // open(2) and fcntl(2) take their last argument as "...": these give them
    // the fixed form a slot needs.
    static int systemOpen(const char* path, int flags, mode_t mode);
    static int systemGetFlags(int fd);
    static int systemSetFlags(int fd, int flags);
};
extern SystemCalls systemCalls;

// The outcome of an operation on a file: empty on success, else the errno.
using Failure = std::optional<int>;

// Reads up to count bytes. A read interrupted by a signal is made again, and
// a descriptor that is not ready yet (non-blocking) is waited for with poll.
// Gives the count read (0 at the end) or -1 with errno set.
ssize_t readSome(int fd, void* bytes, std::size_t count);

// Writes all of bytes. Interrupted and short writes are taken up again, and a
// descriptor that is not ready yet is waited for with poll. A write that takes
// nothing counts as a full device (ENOSPC), as Git's write_in_full has it.
Failure writeAll(int fd, std::string_view bytes);
