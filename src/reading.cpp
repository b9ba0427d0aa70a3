// Reading the program's files: an open that cannot hang, and the stream
// buffer that hands out what each read of a descriptor gives.
#include "reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

Descriptor openForReading(const char* path) {
    Descriptor fd(systemCalls.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
    if (!fd.isOpen()) return fd;
    struct stat status {};
    bool readable = systemCalls.fstat(fd.get(), &status) == 0 &&
                    (S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode));
    // From here on a read waits for a pipe's writer, as reads of a file do.
    if (!readable || !clearNonBlocking(fd.get())) fd.reset();
    return fd;
}

bool clearNonBlocking(int fd) {
    int flags = systemCalls.getFlags(fd);
    return flags >= 0 && systemCalls.setFlags(fd, flags & ~O_NONBLOCK) == 0;
}

std::streamsize DescriptorReader::xsgetn(char* into, std::streamsize count) {
    if (count <= 0) return 0;
    if (gptr() < egptr()) {
        *into = *gptr();
        gbump(1);
        return 1;
    }
    return readInto(into, count);
}

DescriptorReader::int_type DescriptorReader::underflow() {
    if (readInto(&single, 1) == 0) return traits_type::eof();
    setg(&single, &single, &single + 1);
    return traits_type::to_int_type(single);
}

std::streamsize DescriptorReader::readInto(char* into, std::streamsize count) {
    if (readError != 0 || count <= 0) return 0;
    ssize_t got = readSome(fd, into, static_cast<std::size_t>(count));
    if (got >= 0) return got;
    readError = errno;
    return 0;
}
