// Temporary names: drawn at random, cut to fit, linked, renamed or swapped
// into place, and removed on every other way out.
#include "tempname.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

}  // namespace

// The longest name a folder takes on the file systems Linux knows.
constexpr std::size_t longestName = NAME_MAX;
// How often new letters are drawn while the names drawn are taken.
constexpr int namesTried = 100;

std::string temporaryNamePrefix(const std::string& name) {
    std::string prefix = ".";
    prefix.append(name, 0, longestName - 8);
    prefix += '.';
    return prefix;
}

TemporaryName::TemporaryName(const Place& place, const std::string& base, CleanUpLog& log)
    : folder(place.folder),
      own(temporaryNamePrefix(base) + "XXXXXX"),
      shownPath(place.show(own)),
      cleanUp(&log) {}

TemporaryName::TemporaryName(TemporaryName&& other) noexcept
    : folder(other.folder),
      own(std::move(other.own)),
      shownPath(std::move(other.shownPath)),
      taken(std::exchange(other.taken, false)),
      cleanUp(other.cleanUp) {}

void TemporaryName::draw() {
    drawTemporaryName(own);
    std::copy(own.end() - 6, own.end(), shownPath.end() - 6);
}

TemporaryName::~TemporaryName() {
    if (!taken) return;
    // Tried twice: a name that stays is litter beside the user's files.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (systemCalls.unlinkat(folder, own.c_str(), 0) == 0 || errno == ENOENT) return;
    }
    int error = errno;
    noteCleanUpFailure(*cleanUp, "remove", giveUp(), error);
}

std::string TemporaryName::giveUp() noexcept {
    taken = false;
    return std::move(shownPath);
}

// AT_SYMLINK_FOLLOW on /proc/self/fd/N: AT_EMPTY_PATH would need a right that
// users lack.
Failure TemporaryName::linkFrom(int fd) {
    ProcPath from(fd);
    for (int attempt = 0; attempt < namesTried; ++attempt) {
        draw();
        if (systemCalls.linkat(AT_FDCWD, from.c_str(), folder, own.c_str(), AT_SYMLINK_FOLLOW) ==
            0) {
            taken = true;
            return std::nullopt;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

Descriptor TemporaryName::create() {
    for (int attempt = 0; attempt < namesTried; ++attempt) {
        draw();
        Descriptor fd(
            systemCalls.openat(folder, own.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.isOpen()) {
            taken = true;
            return fd;
        }
        if (errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return Descriptor();
}

Failure TemporaryName::placeAt(const std::string& destination) noexcept {
    if (systemCalls.renameat2(folder, own.c_str(), folder, destination.c_str(), 0) != 0) {
        return errno;
    }
    taken = false;
    return std::nullopt;
}

void TemporaryName::removeIfStillStanding() noexcept {
    struct stat status {};
    if (systemCalls.fstatat(folder, own.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        (void)systemCalls.unlinkat(folder, own.c_str(), 0);
    }
}

Failure TemporaryName::placeAtFreeName(const std::string& destination) noexcept {
    if (Failure failure = renameWithoutReplacing(folder, own.c_str(), destination.c_str())) {
        return failure;
    }
    taken = false;
    return std::nullopt;
}

Failure TemporaryName::exchangeWith(const std::string& destination) noexcept {
    if (systemCalls.renameat2(folder, own.c_str(), folder, destination.c_str(), RENAME_EXCHANGE) !=
        0) {
        return errno;
    }
    return std::nullopt;
}

Failure renameWithoutReplacing(int folder, const char* from, const char* to) noexcept {
    if (systemCalls.renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return std::nullopt;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // No RENAME_NOREPLACE here: only a name that nothing stands at is taken.
    struct stat status {};
    if (systemCalls.fstatat(folder, to, &status, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    if (systemCalls.renameat2(folder, from, folder, to, 0) != 0) return errno;
    return std::nullopt;
}
