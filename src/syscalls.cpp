// The system call table of the files and the standard streams, the owner of
// an open descriptor, its /proc name, and the one read loop and the one write
// loop that both edges use.
#include "syscalls.hpp"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstring>

int SystemCalls::systemOpenat(int folder, const char* path, int flags, mode_t mode) {
    return ::openat(folder, path, flags, mode);
}
int SystemCalls::systemFaccessat(int folder, const char* path, int rights) {
    return ::faccessat(folder, path, rights, AT_EACCESS);
}
int SystemCalls::systemGetFlags(int fd) { return ::fcntl(fd, F_GETFL); }
int SystemCalls::systemSetFlags(int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); }

SystemCalls systemCalls;

void Descriptor::reset(int opened) {
    int error = errno;  // what made opened -1, for the caller to report
    if (fd >= 0) (void)systemCalls.close(fd);
    fd = opened;
    errno = error;
}

Failure Descriptor::closeChecked() {
    if (systemCalls.close(std::exchange(fd, -1)) != 0) return errno;
    return std::nullopt;
}

ProcPath::ProcPath(int fd) {
    constexpr std::string_view prefix = "/proc/self/fd/";
    std::memcpy(text.data(), prefix.data(), prefix.size());
    char* end = std::to_chars(text.data() + prefix.size(), text.data() + text.size() - 1, fd).ptr;
    *end = '\0';
}

std::string Place::show(std::string_view name) const {
    if (shown == ".") return std::string(name);
    std::string path = shown;
    if (!path.ends_with('/')) path += '/';
    return path.append(name);
}

namespace {

bool notReadyYet(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Waits until fd is ready for events. Its result does not matter: the call
// that follows says whether the descriptor is ready, or how it failed.
void waitUntilReady(int fd, short events) {
    pollfd ready{fd, events, 0};
    (void)systemCalls.poll(&ready, 1, -1);
}

}  // namespace

ssize_t readSome(int fd, void* bytes, std::size_t count) {
    for (;;) {
        ssize_t got = systemCalls.read(fd, bytes, count);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (!notReadyYet(errno)) return -1;
        waitUntilReady(fd, POLLIN);
    }
}

std::size_t readUpTo(int fd, char* bytes, std::size_t count) {
    std::size_t got = 0;
    for (ssize_t piece; got < count && (piece = readSome(fd, bytes + got, count - got)) > 0;) {
        got += static_cast<std::size_t>(piece);
    }
    return got;
}

Failure writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = systemCalls.write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written == 0) {
            return ENOSPC;
        } else if (notReadyYet(errno)) {
            waitUntilReady(fd, POLLOUT);
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return std::nullopt;
}
