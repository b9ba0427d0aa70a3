// Reading the program's files: opening one without hanging on a folder, a
// device or a pipe without a writer, and a stream buffer over its descriptor.
#pragma once

#include <streambuf>
#include <string>

#include "syscalls.hpp"

// Opens the file that path leads to for reading, as the path rule allows
// (paths.hpp: whose links are followed, whose pipes read), without waiting
// for a pipe's writer; then its reads wait as usual, and a pipe without a
// writer reads as empty. Closed, with errno saying why, when it cannot be
// opened, is refused, or is a folder or a device, so that reading it can
// never block or run on without end.
Descriptor openForReading(const char* path);

// Why a file could not be opened for reading, in words: a device says so.
std::string whyNotOpened(int error);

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
