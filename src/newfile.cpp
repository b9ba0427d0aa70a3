// New files made whole before they take a name, temporary names that never
// outlive their change, modes and owners, copies and syncs.
#include "newfile.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <random>
#include <string_view>
#include <utility>

void noteCleanUpFailure(CleanUpLog& log, const char* action, std::string&& path, int error,
                        std::string&& keptAt) noexcept {
    if (log.size() < log.capacity()) {
        log.push_back({action, std::move(path), error, std::move(keptAt)});
    }
}

namespace {

// Fills the six X at the end of a pattern with random letters or digits.
void drawTemporaryName(std::string& pattern) {
    static std::mt19937 random{std::random_device{}()};
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    for (std::size_t i = pattern.size() - 6; i < pattern.size(); ++i) {
        pattern[i] = letters[pick(random)];
    }
}

bool noUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

mode_t currentUmask() {
    mode_t mask = systemCalls.umask(0);
    systemCalls.umask(mask);
    return mask;
}

}  // namespace

ProcPath::ProcPath(int fd) {
    constexpr std::string_view prefix = "/proc/self/fd/";
    std::memcpy(text.data(), prefix.data(), prefix.size());
    char* end = std::to_chars(text.data() + prefix.size(), text.data() + text.size() - 1, fd).ptr;
    *end = '\0';
}

// The longest name a folder takes on the file systems Linux knows.
constexpr std::size_t longestName = NAME_MAX;

TemporaryName::TemporaryName(const std::string& folder, const std::string& base, CleanUpLog& log)
    : name(folder + "/." + base.substr(0, longestName - 8) + ".XXXXXX"), cleanUp(&log) {}

TemporaryName::TemporaryName(TemporaryName&& other) noexcept
    : name(std::move(other.name)),
      taken(std::exchange(other.taken, false)),
      cleanUp(other.cleanUp) {}

TemporaryName::~TemporaryName() {
    if (!taken) return;
    // Tried twice: a name that stays is litter beside the user's files.
    if (systemCalls.unlink(name.c_str()) == 0 || errno == ENOENT) return;
    if (systemCalls.unlink(name.c_str()) == 0 || errno == ENOENT) return;
    noteCleanUpFailure(*cleanUp, "remove", std::move(name), errno);
}

// AT_SYMLINK_FOLLOW on /proc/self/fd/N: AT_EMPTY_PATH would need a right that
// users lack.
Failure TemporaryName::linkFrom(int fd) {
    ProcPath from(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        drawTemporaryName(name);
        if (systemCalls.linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) ==
            0) {
            taken = true;
            return std::nullopt;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

Descriptor TemporaryName::create() {
    name.replace(name.size() - 6, 6, "XXXXXX");  // letters drawn for a link that failed
    Descriptor fd(systemCalls.mkstemp(name.data()));
    taken = fd.isOpen();
    return fd;
}

Failure TemporaryName::placeAt(const std::string& destination) noexcept {
    if (systemCalls.rename(name.c_str(), destination.c_str()) != 0) return errno;
    taken = false;
    return std::nullopt;
}

Failure TemporaryName::exchangeWith(const std::string& destination) noexcept {
    if (systemCalls.renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, destination.c_str(),
                              RENAME_EXCHANGE) != 0) {
        return errno;
    }
    return std::nullopt;
}

Failure TemporaryName::takeFrom(const std::string& from) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        drawTemporaryName(name);
        int done =
            systemCalls.renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE);
        if (done != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // No RENAME_NOREPLACE here: a name that nothing stands at serves.
            struct stat status {};
            if (systemCalls.lstat(name.c_str(), &status) == 0) continue;
            if (errno != ENOENT) return errno;
            done = systemCalls.rename(from.c_str(), name.c_str());
        }
        if (done == 0) {
            taken = true;
            return std::nullopt;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

Failure NewFile::make(const Original* like, const Filling& fill) {
    madeLike = like;
    filling = fill;
    return start(true);
}

Failure NewFile::start(bool unnamed) {
    fd.reset();
    if (unnamed) {
        fd.reset(systemCalls.open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (!fd.isOpen() && !noUnnamedFiles(errno)) return errno;
    }
    if (!fd.isOpen()) fd = name.create();
    if (!fd.isOpen()) return errno;
    if (Failure failure = giveModeOf(fd.get(), madeLike)) return failure;
    if (Failure failure = filling(fd.get())) return failure;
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
        if (errno != ENOENT) return errno;
    }
    if (Failure failure = takeTemporaryName()) return failure;
    if (systemCalls.linkat(AT_FDCWD, name.path().c_str(), AT_FDCWD, destination.c_str(), 0) != 0) {
        return errno;
    }
    return std::nullopt;
}

namespace {

// Gives fd the owner and group of like, or the group alone; false where the
// group could not be kept.
bool takeOwnersOf(int fd, const struct stat& like) {
    if (systemCalls.fchown(fd, like.st_uid, like.st_gid) == 0) return true;
    return systemCalls.fchown(fd, static_cast<uid_t>(-1), like.st_gid) == 0;
}

mode_t groupNoMoreThanOthers(mode_t mode) {
    mode_t group = (mode >> 3) & mode & 07;
    return (mode & ~mode_t{070}) | (group << 3);
}

bool noAclHere(int error) { return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP; }

constexpr const char* accessAcl = "system.posix_acl_access";

// The access ACL of from, through /proc where from is open as a path only;
// empty where it has none.
Failure readAccessAcl(int from, std::string& acl) {
    ssize_t size = systemCalls.fgetxattr(from, accessAcl, nullptr, 0);
    bool pathOnly = size < 0 && errno == EBADF;
    ProcPath path(from);
    auto read = [&](void* into, std::size_t room) {
        return pathOnly ? systemCalls.getxattr(path.c_str(), accessAcl, into, room)
                        : systemCalls.fgetxattr(from, accessAcl, into, room);
    };
    if (pathOnly) size = read(nullptr, 0);
    if (size < 0) return noAclHere(errno) ? std::nullopt : Failure(errno);
    acl.resize(static_cast<std::size_t>(size));
    size = read(acl.data(), acl.size());
    if (size < 0) return noAclHere(errno) ? std::nullopt : Failure(errno);
    acl.resize(static_cast<std::size_t>(size));
    return std::nullopt;
}

Failure copyAccessAcl(int from, int to) {
    std::string acl;
    if (Failure failure = readAccessAcl(from, acl)) return failure;
    if (acl.empty()) return std::nullopt;
    if (systemCalls.fsetxattr(to, accessAcl, acl.data(), acl.size(), 0) != 0) return errno;
    return std::nullopt;
}

}  // namespace

Failure giveModeOf(int fd, const Original* like) {
    mode_t mode = 0;
    if (!like) {
        mode = 0666 & ~currentUmask();
    } else {
        mode = like->status.st_mode & 0777;
        if (!takeOwnersOf(fd, like->status)) mode = groupNoMoreThanOthers(mode);
        // Before the mode, which then sets the ACL's mask as the old file had it.
        if (Failure failure = copyAccessAcl(like->fd, fd)) return failure;
    }
    if (systemCalls.fchmod(fd, mode) != 0) return errno;
    return std::nullopt;
}

Failure copyContent(int from, int to) {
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
    bool cannotSyncFolders = errno == EINVAL || errno == EROFS || errno == EOPNOTSUPP;
    return cannotSyncFolders ? std::nullopt : Failure(errno);
}
