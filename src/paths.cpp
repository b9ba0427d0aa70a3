// Where a name leads and who may use it: the one rule for links, pipes and
// devices, link chains followed under it, and who may replace a name.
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

namespace {

bool isUsersOrRoots(const struct stat& file) {
    return file.st_uid == systemCalls.geteuid() || file.st_uid == 0;
}

}  // namespace

Failure mayUse(const struct stat& file, Use use) {
    mode_t kind = file.st_mode & S_IFMT;
    if (kind == S_IFDIR) return use == Use::follow ? Failure(EACCES) : Failure(EISDIR);
    if (kind == S_IFREG) return use == Use::read ? std::nullopt : Failure(EACCES);
    if (kind == S_IFLNK) return use == Use::follow && isUsersOrRoots(file) ? Failure() : EACCES;
    if (use == Use::follow) return EACCES;
    if (kind == S_IFBLK) return use == Use::read ? ENODEV : EACCES;
    if (kind == S_IFCHR && use == Use::read) return ENODEV;
    if (!isUsersOrRoots(file)) return EACCES;
    return std::nullopt;
}

bool mayReplaceIn(const struct stat& folder, const struct stat& file) {
    if ((folder.st_mode & S_ISVTX) == 0) return true;
    uid_t user = systemCalls.geteuid();
    bool ownerOrRoot = user == 0 || file.st_uid == user || folder.st_uid == user;
    bool shared = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    bool handedOver = file.st_uid != user && file.st_uid != folder.st_uid;
    return ownerOrRoot && !(shared && handedOver);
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
        if (Failure failure = mayUse(status, Use::follow)) return failure;
        std::string linked;
        if (Failure failure = readLink(path, linked)) return failure;
        // A relative link is read from the folder that holds it.
        path = linked.starts_with('/') || path.find('/') == std::string::npos
                   ? linked
                   : folderOf(path) + "/" + linked;
    }
    return ELOOP;
}
