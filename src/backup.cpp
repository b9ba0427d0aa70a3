// The backup step of a change: the judgement of what is worth keeping, and
// the backup prepared before the change, kept by its commit, undone on abort.
#include "backup.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

#include "paths.hpp"

namespace {

// What a file of size bytes holds, read through its descriptor; empty when
// it cannot be read whole, or holds more than that.
std::optional<std::string> contentOf(const OldFile& old, std::size_t size) {
    std::string held(size + 1, '\0');  // one byte more finds a file grown since
    std::size_t got = 0;
    for (ssize_t piece; got < held.size() && (piece = readSome(old.fd.get(), held.data() + got,
                                                               held.size() - got)) > 0;) {
        got += static_cast<std::size_t>(piece);
    }
    if (got != size) return std::nullopt;
    held.resize(size);
    return held;
}

}  // namespace

Judgement judge(const OldFile& old, std::string_view bytes, std::string_view worthless) {
    auto size = static_cast<std::uintmax_t>(old.status.st_size);
    bool mayBeNew = size == bytes.size();
    bool mayBeWorthless = size == 0 || size == worthless.size();
    if (!mayBeNew && !mayBeWorthless) return Judgement::worthKeeping;
    if (!old.readable) return size == 0 ? Judgement::notWorthKeeping : Judgement::worthKeeping;
    std::optional<std::string> held = contentOf(old, static_cast<std::size_t>(size));
    if (!held) return Judgement::worthKeeping;
    if (mayBeNew && *held == bytes) return Judgement::holdsTheNewContent;
    if (held->empty() || *held == worthless) return Judgement::notWorthKeeping;
    return Judgement::worthKeeping;
}

namespace {

// Hard links are refused where the file system has none (EPERM, EOPNOTSUPP),
// or no more for this file (EMLINK), where the protected hardlinks rule
// refuses them (EPERM), and without /proc (ENOENT).
bool linkRefused(int error) {
    return error == EPERM || error == EXDEV || error == EMLINK || error == EOPNOTSUPP ||
           error == ENOENT;
}

// A copy of the open file from, of status like, under a temporary name
// beside path, renamed to path.
Failure copyInto(const std::string& path, int from, const struct stat& like, CleanUpLog& log) {
    NewFile copy(folderOf(path), nameOf(path), log);
    Original original{from, like};
    if (Failure failure = copy.make(&original, [from](int to) { return copyContent(from, to); })) {
        return failure;
    }
    return copy.placeAt(path);
}

// The older backup at path, of status found by its look-up, opened to be put
// back if the change fails; it must be a regular file that may be replaced.
Failure openOlder(const std::string& path, const struct stat& found, const struct stat& folder,
                  Descriptor& older, struct stat& status) {
    if (S_ISDIR(found.st_mode)) return EISDIR;
    if (!S_ISREG(found.st_mode)) return EEXIST;
    if (!mayReplaceIn(folder, found)) return EPERM;
    older.reset(systemCalls.open(path.c_str(), openToRead, 0));
    if (!older.isOpen()) return errno;
    if (systemCalls.fstat(older.get(), &status) != 0) return errno;
    if (!S_ISREG(status.st_mode)) return EEXIST;
    return std::nullopt;
}

// Gives the old file the name path: a second name, or a copy where the file
// system refuses one.
Failure nameTheOldFile(const std::string& path, const OldFile& old, CleanUpLog& log) {
    TemporaryName link(folderOf(path), nameOf(path), log);
    Failure failure = link.linkFrom(old.fd.get());
    if (!failure) return link.placeAt(path);
    if (!linkRefused(*failure)) return failure;
    // A file open as a path only cannot be copied: the user may not read it.
    if (!old.readable) return EACCES;
    return copyInto(path, old.fd.get(), old.status, log);
}

}  // namespace

BackupStep prepareBackup(const std::string& target, const struct stat& folderOfTarget,
                         const OldFile& old, CleanUpLog& log) {
    std::string path = target + "~";
    Descriptor older;
    struct stat olderStatus {};
    struct stat found {};
    if (systemCalls.lstat(path.c_str(), &found) == 0) {
        // A backup that is the old file already (a hard link made by hand)
        // holds what it should.
        if (sameFile(found, old.status)) return {};
        if (Failure failure = openOlder(path, found, folderOfTarget, older, olderStatus)) {
            return {failure, std::nullopt};
        }
    } else if (errno != ENOENT) {
        return {errno, std::nullopt};
    }
    if (Failure failure = nameTheOldFile(path, old, log)) return {failure, std::nullopt};
    syncFolder(folderOf(path));
    return {std::nullopt, PreparedBackup(std::move(path), log, std::move(older), olderStatus)};
}

void PreparedBackup::abort() {
    if (older.isOpen()) {
        putOlderBack();
    } else if (systemCalls.unlink(path.c_str()) != 0) {
        noteCleanUpFailure(*cleanUp, "remove", std::string(path), errno);
    }
    syncFolder(folderOf(path));
}

void PreparedBackup::putOlderBack() {
    Failure failure = copyInto(path, older.get(), olderStatus, *cleanUp);
    if (!failure) return;
    noteCleanUpFailure(*cleanUp, "restore", std::string(path), *failure);
    // What stands there now is the old file, which keeps its own name.
    if (systemCalls.unlink(path.c_str()) != 0) {
        noteCleanUpFailure(*cleanUp, "remove", std::string(path), errno);
    }
}
