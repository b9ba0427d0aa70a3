// Temporary names: drawn at random, cut to fit, linked, renamed or swapped
// into place, and removed on every other way out.
#include "tempname.hpp"

#include <fcntl.h>
#include <sys/stat.h>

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
