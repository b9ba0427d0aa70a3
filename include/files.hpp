// The file layer: every system call on the program's files goes through here,
// behind one table of calls that tests replace. It knows nothing of CDs: file
// names and bytes come in, an errno or nothing comes out.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <streambuf>
#include <string_view>

// The system calls of the file layer, one slot each, as SQLite's aSyscall
// table keeps them. Tests replace a slot to make that call fail, count it or
// interrupt the program there; the first four are listed in the order older
// tests set them.
struct FileCalls {
    ssize_t (*write)(int fd, const void* bytes, std::size_t count);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*fchown)(int fd, uid_t owner, gid_t group) = ::fchown;
    ssize_t (*read)(int fd, void* bytes, std::size_t count) = ::read;
    int (*open)(const char* path, int flags, mode_t mode) = systemOpen;
    int (*fstat)(int fd, struct stat* status) = ::fstat;
    int (*lstat)(const char* path, struct stat* status) = ::lstat;
    ssize_t (*readlink)(const char* path, char* into, std::size_t size) = ::readlink;
    int (*access)(const char* path, int rights) = ::access;
    int (*mkstemp)(char* pattern) = ::mkstemp;
    int (*fchmod)(int fd, mode_t mode) = ::fchmod;
    int (*unlink)(const char* path) = ::unlink;
    int (*linkat)(int fromFolder, const char* from, int toFolder, const char* to,
                  int flags) = ::linkat;
    int (*getFlags)(int fd) = systemGetFlags;
    int (*setFlags)(int fd, int flags) = systemSetFlags;

    // open(2) and fcntl(2) take their last argument as "...": these give them
    // the fixed form a slot needs.
    static int systemOpen(const char* path, int flags, mode_t mode);
    static int systemGetFlags(int fd);
    static int systemSetFlags(int fd, int flags);
};
extern FileCalls fileCalls;

// The outcome of a file operation: empty on success, else the errno.
using Failure = std::optional<int>;

// ---- Reading

// Opens a file for reading without waiting for a pipe's writer, then makes
// its reads wait as usual: a pipe without a writer reads as empty. Gives -1
// when it cannot be opened or is neither a regular file nor a pipe (a folder,
// a device), so that reading it can never block or run on without end.
int openForReading(const char* path);

// Clears O_NONBLOCK on fd, so that its reads and writes wait again; false,
// with errno set, when that fails.
bool clearNonBlocking(int fd);

// Reads up to count bytes, retrying when a signal interrupts the read. Gives
// the count read (0 at the end) or -1 with errno set.
ssize_t readSome(int fd, void* bytes, std::size_t count);

// Closes a descriptor; a failure to close one only read is of no interest.
void closeQuietly(int fd);

// A stream buffer over an open file that hands out what each read gives,
// without waiting for more: a pipe gives what its writer has written so far.
// A read error ends the stream; error() then says which it was.
class DescriptorReader : public std::streambuf {
  public:
    explicit DescriptorReader(int file) : fd(file) {}
    int error() const { return readError; }

  protected:
    std::streamsize xsgetn(char* into, std::streamsize count) override;
    int_type underflow() override;

  private:
    std::streamsize readInto(char* into, std::streamsize count);

    int fd;
    int readError = 0;
    char single = 0;
};

// ---- Writing
//
// A regular (or missing) file is replaced whole or not at all: the new
// content goes into a file of its own in the same folder, is synced and then
// renamed over the old one, and the folder is synced after that. On any
// failure the old file stays as it was, and no temporary file is left behind,
// not even by a signal; where the system offers files without a name
// (O_TMPFILE), not even by a kill, but for the instant between naming the new
// file and renaming it. Symbolic links are followed: the link stays and the
// file it names is replaced. A file that is not regular (a device, a pipe) is
// written where it stands, without waiting for a pipe's reader.
//
// backupDue: when set and the file replaced is a regular file that is not
// empty, its old content is kept beside it under its name followed by "~",
// replacing an older backup; a backup that cannot be made is skipped. It is
// cleared once the file has been changed (or backed up), so that a caller
// that keeps it for a whole run backs up only what stood before the run.

// Finds a file that cannot be written before anything is asked, and creates
// nothing: a missing file needs a folder that takes new files, a pipe the
// right to write, anything else is opened for writing and closed again.
Failure checkWritable(const char* name);

// Replaces the file name with bytes, as above.
Failure replaceFile(const char* name, std::string_view bytes, bool& backupDue);

// Empties the file name, creating it when missing: a regular file is
// replaced by an empty one, as above; a device or a pipe is opened for
// writing and closed again.
Failure emptyFile(const char* name, bool& backupDue);
