// What earlier runs left in a folder: the folder's lock, the names that are
// the program's own, what a leftover holds against the files that keep the
// collection, and its removal or its keeping as a numbered backup.
#include "leftovers.hpp"

#include <sys/file.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>

#include "tempname.hpp"

namespace {

// How long another run's lock on the folder is waited for: a change takes
// milliseconds, so one that holds it longer has stopped.
constexpr int lockAttempts = 40;
constexpr timespec lockPause{0, 50'000'000};

}  // namespace

FolderLock::FolderLock(int folder)
    : fd(systemCalls.openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)) {
    if (!fd.isOpen()) return;
    for (int attempt = 0; attempt < lockAttempts; ++attempt) {
        if (systemCalls.flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            locked = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return;
        timespec left = lockPause;
        (void)systemCalls.nanosleep(&left, &left);
    }
}

bool isOwnTemporaryName(std::string_view name, const std::string& base) {
    constexpr std::size_t letters = 6;
    if (name.size() <= letters) return false;
    std::string_view start = name.substr(0, name.size() - letters);
    bool drawn = std::all_of(name.end() - letters, name.end(),
                             [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    return drawn &&
           (start == temporaryNamePrefix(base) || start == temporaryNamePrefix(base + "~"));
}

namespace {

// A file of the folder, open to be read, and its status.
struct Opened {
    Descriptor fd;
    struct stat status {};
};

// Opens name in folder as the regular file that stands there, or not at all.
bool openRegular(int folder, const std::string& name, Opened& file) {
    file.fd.reset(systemCalls.openat(folder, name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    return file.fd.isOpen() && systemCalls.fstat(file.fd.get(), &file.status) == 0 &&
           S_ISREG(file.status.st_mode);
}

// Reads count bytes of fd from at into bytes; false where it cannot.
bool readAt(int fd, off_t at, char* bytes, std::size_t count) {
    return systemCalls.lseek(fd, at, SEEK_SET) == at && readUpTo(fd, bytes, count) == count;
}

// Whether two open files hold the same bytes, compared a piece at a time.
bool sameBytes(const Opened& a, const Opened& b) {
    if (a.status.st_size != b.status.st_size) return false;
    constexpr std::size_t pieceSize = 1 << 16;
    auto pieces = std::make_unique_for_overwrite<char[]>(2 * pieceSize);
    char* first = pieces.get();
    char* second = first + pieceSize;
    for (off_t at = 0; at < a.status.st_size;) {
        auto count = static_cast<std::size_t>(
            std::min<off_t>(static_cast<off_t>(pieceSize), a.status.st_size - at));
        if (!readAt(a.fd.get(), at, first, count) || !readAt(b.fd.get(), at, second, count) ||
            !std::equal(first, first + count, second)) {
            return false;
        }
        at += static_cast<off_t>(count);
    }
    return true;
}

// Whether the file ends in lastLine: whole, as a new file is once written.
bool endsIn(const Opened& file, std::string_view lastLine) {
    if (lastLine.empty()) return true;
    auto count = static_cast<off_t>(lastLine.size());
    if (file.status.st_size < count) return false;
    std::string tail(lastLine.size(), '\0');
    return readAt(file.fd.get(), file.status.st_size - count, tail.data(), tail.size()) &&
           tail == lastLine;
}

// The files that keep the collection: the file, its "~" backup and its
// numbered backups, among names.
std::vector<std::string> keepers(const Target& target, const std::vector<std::string>& names) {
    std::vector<std::string> found{target.name, lastBackupName(target.name)};
    std::string numbered = target.name + ".~";
    for (const std::string& name : names) {
        if (name.starts_with(numbered) && name.ends_with('~')) found.push_back(name);
    }
    return found;
}

// Whether what leftover holds is held by one of the keepers too, as its
// bytes or as another name of the same file.
bool heldElsewhere(int folder, const Opened& leftover, const std::vector<std::string>& keepers) {
    for (const std::string& name : keepers) {
        Opened keeper;
        if (!openRegular(folder, name, keeper)) continue;
        if (sameFile(keeper.status, leftover.status) || sameBytes(keeper, leftover)) return true;
    }
    return false;
}

// Removes the leftover name, or keeps it as the next numbered backup.
Leftover clearOne(const Target& target, const BackupRule& rule, const std::string& name,
                  const std::vector<std::string>& keepersOfIt) {
    Leftover cleared{Place{target.folder(), folderOf(target.path)}.show(name)};
    Opened leftover;
    if (!openRegular(target.folder(), name, leftover)) return cleared;  // gone meanwhile
    bool worthless = leftover.status.st_size == 0 || !endsIn(leftover, rule.lastLine) ||
                     heldElsewhere(target.folder(), leftover, keepersOfIt);
    if (worthless) {
        if (systemCalls.unlinkat(target.folder(), name.c_str(), 0) != 0) cleared.error = errno;
        return cleared;
    }
    std::string kept;
    std::string blocking;
    auto renameHere = [&](const std::string& numbered) {
        return renameWithoutReplacing(target.folder(), name.c_str(), numbered.c_str());
    };
    if (Failure failure = makeNumbered(target, renameHere, kept, cleared.keptAs, blocking)) {
        cleared.error = *failure;
    }
    return cleared;
}

}  // namespace

void clearLeftovers(const Target& target, const BackupRule& rule, std::vector<Leftover>& cleared) {
    std::vector<std::string> names;
    if (forEachNameIn(target.folder(), [&](std::string_view name) { names.emplace_back(name); })) {
        return;  // a folder that cannot be read keeps what it holds
    }
    uid_t user = systemCalls.geteuid();
    std::vector<std::string> keepersOfIt = keepers(target, names);
    for (const std::string& name : names) {
        if (!isOwnTemporaryName(name, target.name)) continue;
        struct stat status {};
        if (systemCalls.fstatat(target.folder(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_uid != user) {
            continue;
        }
        cleared.push_back(clearOne(target, rule, name, keepersOfIt));
    }
}
