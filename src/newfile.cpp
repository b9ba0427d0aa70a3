// New files made whole before they take a name, the old file's content read
// once, copies, and the syncs that make files and renames last.
#include "newfile.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace {

// Fills a file that has no name yet where the folder allows it, else one under a temporary name,
// then links or renames it to its destination. make must come first: it keeps the filling and the
// model, which start needs again when takeTemporaryName has to build the file a second time. An
// empty Failure means success, otherwise it holds the errno.
bool noUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

}  // namespace

bool linkRefused(int error) {
    return error == EPERM || error == EXDEV || error == EMLINK || error == EOPNOTSUPP ||
           error == ENOSYS || error == ENOENT;
}

const std::string* OldFile::content(std::size_t limit) const {
    auto size = static_cast<std::uintmax_t>(status.st_size);
    if (!readOnce && size <= limit) {
        readOnce = true;
        auto expected = static_cast<std::size_t>(size);
        std::string bytes(expected + 1, '\0');  // one byte more finds a file grown since
        if (readUpTo(fd.get(), bytes.data(), bytes.size()) == expected) {
            bytes.resize(expected);
            held = std::move(bytes);
        }
    }
    return held && held->size() <= limit ? &*held : nullptr;
}

Failure NewFile::make(const OldFile* like, const Filling& fill) {
    madeLike = like;
    filling = fill;
    return start(true);
}

Failure NewFile::start(bool unnamed) {
    fd.reset();
    state = State::unmade;
    if (unnamed) {
        fd.reset(systemCalls.openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (!fd.isOpen() && !noUnnamedFiles(errno)) return errno;
    }
    if (!fd.isOpen()) fd = name.create();
    if (!fd.isOpen()) return errno;
    Failure given = madeLike ? giveModeOf(fd.get(), madeLike->status, madeLike->fd.get())
                             : giveUsualMode(fd.get());
    if (given) return given;
    if (Failure failure = filling(fd.get())) return failure;
    if (Failure failure = syncFile(fd.get())) return failure;
    state = State::made;
    return std::nullopt;
}

Failure NewFile::takeTemporaryName() {
    if (state == State::named) return std::nullopt;
    if (!name.isTaken()) {
        Failure failure = name.linkFrom(fd.get());
        // No /proc or no links to name an unnamed file by: a named one serves.
        if (failure && linkRefused(*failure)) failure = start(false);
        if (failure) return failure;
    }
    // Closed before any rename, so that a failure to close leaves the old file.
    if (Failure failure = fd.closeChecked()) return failure;
    state = State::named;
    return std::nullopt;
}

Failure NewFile::placeAt(const std::string& destination) {
    if (Failure failure = takeTemporaryName()) return failure;
    if (Failure failure = name.placeAt(destination)) return failure;
    state = State::placed;
    return std::nullopt;
}

Failure copyContent(int from, int to) {
    if (systemCalls.lseek(from, 0, SEEK_SET) != 0) return errno;
    // Off the stack, which may be small; one copy is made at a time.
    static std::array<char, 1 << 16> piece;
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

void syncFolder(int folder) noexcept { (void)syncFolderBeforeCommit(folder); }

Failure syncFolderBeforeCommit(int folder) noexcept {
    Descriptor fd(systemCalls.openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!fd.isOpen() || systemCalls.fsync(fd.get()) == 0) return std::nullopt;
    bool cannotSyncFolders = errno == EINVAL || errno == EROFS || errno == EOPNOTSUPP;
    return cannotSyncFolders ? std::nullopt : Failure(errno);
}
