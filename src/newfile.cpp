// New files made whole before they take a name, copies, and the syncs that
// make files and renames last.
#include "newfile.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <utility>

namespace {

// Fills a file that has no name yet where the folder allows it, else one under a temporary name,
// then links or renames it to its destination. make must come first: it keeps the filling and the
// model, which start needs again when takeTemporaryName has to build the file a second time. An
// empty Failure means success, otherwise it holds the errno.
bool noUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

}  // namespace

Failure NewFile::make(const Original* like, const Filling& fill) {
    if (like) madeLike = *like;
    filling = fill;
    return start(true);
}

Failure NewFile::start(bool unnamed) {
    fd.reset();
    if (unnamed) {
        fd.reset(systemCalls.open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (!fd.isOpen() && !noUnnamedFiles(errno)) return errno;
    }
    // Reached without a descriptor when a named file was asked for, or when the open failed with
    // an error that noUnnamedFiles accepts.
    if (!fd.isOpen()) fd = name.create();
    if (!fd.isOpen()) return errno;
    if (Failure failure = giveModeOf(fd.get(), madeLike ? &*madeLike : nullptr)) return failure;
    if (Failure failure = filling(fd.get())) return failure;
    // Synced last, so that the owner, mode and content set above are all covered before any
    // lasting name is given.
    return syncFile(fd.get());
}

Failure NewFile::takeTemporaryName() {
    if (!fd.isOpen() && name.isTaken()) return std::nullopt;  // named and closed already
    if (!name.isTaken()) {
        Failure failure = name.linkFrom(fd.get());
        // No /proc to name an unnamed file by: a named one serves.
        if (failure == ENOENT) failure = start(false);
        if (failure) return failure;
    }
    // Closed before any rename, so that a failure to close leaves the old file.
    return fd.closeChecked();
}

Failure NewFile::placeAt(const std::string& destination) {
    if (Failure failure = takeTemporaryName()) return failure;
    return name.placeAt(destination);
}

Failure NewFile::linkAs(const std::string& destination) {
    if (fd.isOpen() && !name.isTaken()) {
        ProcPath from(fd.get());
        if (systemCalls.linkat(AT_FDCWD, from.c_str(), AT_FDCWD, destination.c_str(),
                               AT_SYMLINK_FOLLOW) == 0) {
            return fd.closeChecked();
        }
        // EEXIST for a destination already there ends here; ENOENT may only mean that /proc is
        // absent, so the temporary name is tried.
        if (errno != ENOENT) return errno;
    }
    if (Failure failure = takeTemporaryName()) return failure;
    // The temporary name stays taken after this link, so the destructor of name removes it and
    // destination remains.
    if (systemCalls.linkat(AT_FDCWD, name.path().c_str(), AT_FDCWD, destination.c_str(), 0) != 0) {
        return errno;
    }
    return std::nullopt;
}

Failure copyContent(int from, int to) {
    // Copies from the start wherever the offset stood; a pipe cannot seek and fails here.
    if (systemCalls.lseek(from, 0, SEEK_SET) != 0) return errno;
    std::array<char, 1 << 16> piece;
    for (;;) {
        ssize_t got = readSome(from, piece.data(), piece.size());
        if (got < 0) return errno;
        if (got == 0) return std::nullopt;
        if (Failure failure = writeAll(to, {piece.data(), static_cast<std::size_t>(got)})) {
            return failure;
        }
    }
}

Failure syncFile(int fd) {
    if (systemCalls.fsync(fd) != 0) return errno;
    return std::nullopt;
}

void syncFolder(const std::string& folder) { (void)syncFolderBeforeCommit(folder); }

Failure syncFolderBeforeCommit(const std::string& folder) noexcept {
    Descriptor fd(systemCalls.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!fd.isOpen() || systemCalls.fsync(fd.get()) == 0) return std::nullopt;
    // This errno is from fsync, since a failed open has already returned; EIO, for one, is still
    // reported.
    bool cannotSyncFolders = errno == EINVAL || errno == EROFS || errno == EOPNOTSUPP;
    return cannotSyncFolders ? std::nullopt : Failure(errno);
}
