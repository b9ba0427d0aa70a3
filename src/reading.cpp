// Reading the program's files: an open that cannot hang and that follows the
// path rule, and the stream buffer that hands out what each read gives.
#include "reading.hpp"

#include "paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// Opens the file that name leads to into fd, if the rule allows reading it.
Outcome openOnce(const char* name, Descriptor& fd) {
    Target target;
    if (Failure failure = findTarget(name, target)) return Outcome::failed(*failure);
    if (!target.status) return Outcome::failed(ENOENT);
    if (Failure failure = mayUse(*target.status, Use::read)) return Outcome::failed(*failure);
    fd.reset(systemCalls.openat(target.folder(), target.name.c_str(), openToRead, 0));
    // A link put there since its look-up.
    if (!fd.isOpen()) return errno == ELOOP ? Outcome::lookAgain() : Outcome::failed(errno);
    struct stat status {};
    if (systemCalls.fstat(fd.get(), &status) != 0) return Outcome::failed(errno);
    if (Failure failure = mayUse(status, Use::read)) return Outcome::failed(*failure);
    // From here on a read waits for a pipe's writer, as reads of a file do.
    if (!clearNonBlocking(fd.get())) return Outcome::failed(errno);
    return {};
}

}  // namespace

Descriptor openForReading(const char* path) {
    Descriptor fd;
    Outcome opened = lookingAgainWhileItChanges([&] { return openOnce(path, fd); });
    if (opened.isDone()) return fd;
    fd.reset();
    errno = opened.ends == Outcome::Ends::lookAgain ? ELOOP : opened.error;
    return fd;
}

std::string whyNotOpened(int error) {
    return error == ENODEV ? "Is a device" : std::strerror(error);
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
