// The file layer: opening the program's files for reading without hanging,
// and replacing, writing in place or emptying a file so that nothing is lost
// or left behind. It knows nothing of CDs: file names and bytes come in, an
// errno or nothing comes out. Its system calls go through systemCalls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "syscalls.hpp"

// An open descriptor, owned: closed on every way out, an exception included,
// unless it has been closed with a check first. Made from the call that
// opens it, so that nothing lies between the open and its owner.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int opened) : fd(opened) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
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

// ---- Reading

// Opens a file for reading without waiting for a pipe's writer, then makes
// its reads wait as usual: a pipe without a writer reads as empty. Closed
// (not open) when it cannot be opened or is neither a regular file nor a
// pipe (a folder, a device), so that reading it can never block or run on
// without end.
Descriptor openForReading(const char* path);

// Clears O_NONBLOCK on fd, so that its reads and writes wait again; false,
// with errno set, when that fails.
bool clearNonBlocking(int fd);

// A stream buffer over an open file that hands out what each read gives,
// without waiting for more: a pipe gives what its writer has written so far.
// A read error ends the stream for good: nothing more is read or handed out,
// and error() says which it was.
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
// renamed over the old one. Until that rename has succeeded, a failure leaves
// the old file and its backup as they were, and no temporary file stays
// behind, not even after a signal or running out of memory; where the system
// offers files without a name (O_TMPFILE), not even after a kill, but for the
// instant between naming a new file and renaming it. Once the rename has
// succeeded the change has happened: the folder is then synced, so that the
// rename survives a power cut, and a folder that cannot be opened or synced
// is passed over. A file that already holds exactly the new content is only
// synced. Symbolic links are followed, as the kernel's protected_symlinks
// rule allows whatever the machine's setting: in a folder that has the sticky
// bit and that others may write, only a link of the process's user or of the
// folder's owner. The link stays and the file it names is replaced. In a
// folder with the sticky bit only the file's owner, the folder's owner or
// root may replace a file. A file that is not regular (a device, a pipe) is
// written where it stands, without waiting for a pipe's reader.

// What a change keeps of the regular file that it replaces: with keep set,
// the old content stays beside it under its name followed by "~", replacing
// an older backup, unless the old file is empty or holds exactly
// unlessHolding (content not worth keeping). The backup is a second name for
// the old file, or a copy where the file system refuses a second name; it
// takes its name, synced, before the new file takes the old one's, and a
// change that fails puts the older backup back. A backup that cannot be made
// fails the change.
struct BackupRule {
    bool keep = false;
    std::string_view unlessHolding;
};

// Why a file cannot be written: what was refused, and the errno.
struct Refusal {
    enum class Of {
        file,       // the file itself cannot be opened for writing
        replacing,  // the folder's sticky bit keeps the file from being replaced
        folder,     // the folder takes no new names (the new content needs one)
    };
    Of what;
    int error;
    bool operator==(const Refusal&) const = default;
};

// Finds a file that cannot be written before anything is asked, and creates
// nothing: a missing file, or a regular one, needs a folder that takes new
// files; a regular one in a folder with the sticky bit needs the right to
// replace it; a pipe needs the right to write; anything else is opened for
// writing and closed again.
std::optional<Refusal> checkWritable(const char* name);

// A step of tidying up, on the way out of a change that failed, that failed
// itself: a temporary name that could not be removed ("remove"), or an
// older backup that could not be put back ("restore"); the path and errno.
struct CleanUpFailure {
    const char* action;
    std::string path;
    int error;
    bool operator==(const CleanUpFailure&) const = default;
};

// How a change went: failure is empty when it was made. inBackup says that
// the failure was the backup's, so that nothing was changed.
struct ChangeOutcome {
    Failure failure;
    bool inBackup = false;
    std::vector<CleanUpFailure> cleanUp;
};

// Replaces the file name with bytes, as above.
ChangeOutcome replaceFile(const char* name, std::string_view bytes, const BackupRule& backup);

// Empties the file name, creating it when missing: a regular file is
// replaced by an empty one, as above; a device or a pipe is opened for
// writing and closed again.
ChangeOutcome emptyFile(const char* name, const BackupRule& backup);
