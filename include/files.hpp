// The file layer: opening the program's files for reading without hanging,
// and replacing, writing in place or emptying a file so that nothing is lost
// or left behind. It knows nothing of CDs: file names and bytes come in, an
// errno or nothing comes out. Its system calls go through systemCalls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <streambuf>
#include <string_view>

#include "syscalls.hpp"

// ---- Reading

// Opens a file for reading without waiting for a pipe's writer, then makes
// its reads wait as usual: a pipe without a writer reads as empty. Gives -1
// when it cannot be opened or is neither a regular file nor a pipe (a folder,
// a device), so that reading it can never block or run on without end.
int openForReading(const char* path);

// Clears O_NONBLOCK on fd, so that its reads and writes wait again; false,
// with errno set, when that fails.
bool clearNonBlocking(int fd);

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
// renamed over the old one. Until that rename has succeeded, a failure leaves
// the old file as it was, and no temporary file stays behind, not even after
// a signal or running out of memory; where the system offers files without a
// name (O_TMPFILE), not even after a kill, but for the instant between naming
// the new file and renaming it. Once the rename has succeeded the change has
// happened: the folder is then synced, so that the rename survives a power
// cut, and a folder that cannot be opened or synced is passed over. Symbolic
// links are followed: the link stays and the file it names is replaced. A
// file that is not regular (a device, a pipe) is written where it stands,
// without waiting for a pipe's reader.

// What a change keeps of the regular file that it replaces: with keep set,
// the old content stays beside it under its name followed by "~", replacing
// an older backup, unless the old file is empty or holds exactly
// unlessHolding (content not worth keeping). The backup is a second name for
// the old file, made under a temporary name and renamed into place, so that
// it is always whole; a backup that cannot be made is skipped.
struct BackupRule {
    bool keep = false;
    std::string_view unlessHolding;
};

// Finds a file that cannot be written before anything is asked, and creates
// nothing: a missing file, or a regular one, needs a folder that takes new
// files (the new content comes in under a name of its own); a pipe needs the
// right to write; anything else is opened for writing and closed again.
Failure checkWritable(const char* name);

// Replaces the file name with bytes, as above.
Failure replaceFile(const char* name, std::string_view bytes, const BackupRule& backup);

// Empties the file name, creating it when missing: a regular file is
// replaced by an empty one, as above; a device or a pipe is opened for
// writing and closed again.
Failure emptyFile(const char* name, const BackupRule& backup);
