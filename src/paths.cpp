// Where a name leads: link chains followed under the kernel's rule of whose
// links may be followed, and the sticky folder's rule of who may replace.
#include "paths.hpp"

#include <cerrno>

std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

Failure statusOf(const std::string& path, struct stat& status) {
    if (systemCalls.stat(path.c_str(), &status) != 0) return errno;
    return std::nullopt;
}

bool mayReplaceIn(const struct stat& folder, const struct stat& file) {
    if ((folder.st_mode & S_ISVTX) == 0) return true;
    uid_t user = systemCalls.geteuid();
    return user == 0 || file.st_uid == user || folder.st_uid == user;
}

namespace {

constexpr int maxLinksFollowed = 40;
// The longest target a link may have: PATH_MAX counts its NUL as well.
constexpr std::size_t longestLinkTarget = 4095;

Failure readLink(const std::string& path, std::string& linked) {
    char bytes[longestLinkTarget + 1];
    ssize_t length = systemCalls.readlink(path.c_str(), bytes, sizeof bytes);
    if (length < 0) return errno;
    // A target that fills the buffer may have been cut.
    if (static_cast<std::size_t>(length) >= sizeof bytes) return ENAMETOOLONG;
    linked.assign(bytes, static_cast<std::size_t>(length));
    return std::nullopt;
}

// The kernel's protected_symlinks rule, kept whatever the machine's setting:
// a link in a folder that has the sticky bit and that others may write (such
// as /tmp) is followed only when it belongs to the process's user or to the
// folder's owner, so that no one can point a shared name at a file of ours.
Failure mayFollow(const std::string& path, const struct stat& link) {
    struct stat folder {};
    if (Failure failure = statusOf(folderOf(path), folder)) return failure;
    bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    uid_t user = systemCalls.geteuid();
    if (shared && link.st_uid != user && link.st_uid != folder.st_uid) return EACCES;
    return std::nullopt;
}

}  // namespace

Failure findTarget(const char* name, Target& target) {
    std::string path = name;
    for (int links = 0; links <= maxLinksFollowed; ++links) {
        struct stat status {};
        if (systemCalls.lstat(path.c_str(), &status) != 0) {
            if (errno != ENOENT) return errno;
            target = {path, std::nullopt};
            return std::nullopt;
        }
        if (!S_ISLNK(status.st_mode)) {
            target = {path, status};
            return std::nullopt;
        }
        if (Failure failure = mayFollow(path, status)) return failure;
        std::string linked;
        if (Failure failure = readLink(path, linked)) return failure;
        // A relative link is read from the folder that holds it.
        path = linked.starts_with('/') || path.find('/') == std::string::npos
                   ? linked
                   : folderOf(path) + "/" + linked;
    }
    return ELOOP;
}
