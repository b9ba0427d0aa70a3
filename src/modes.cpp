// What a new file takes of the one it replaces: owner and group where they
// may be given, the access ACL, and the permission bits without set-ID bits.
#include "modes.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <string>

namespace {

mode_t currentUmask() {
    mode_t mask = systemCalls.umask(0);
    systemCalls.umask(mask);
    return mask;
}

// Whether a change of mode or owner failed because the file system keeps
// none (FAT, exFAT, many FUSE mounts), or none the user may give.
bool notKeptHere(int error) { return error == EPERM || error == ENOSYS || error == EOPNOTSUPP; }

// Gives fd the owner and group of like, or the group alone; false where the
// group could not be kept. A file system that keeps no owners gives every
// file the same group: that of like is then kept already.
bool takeOwnersOf(int fd, const struct stat& like) {
    if (systemCalls.fchown(fd, like.st_uid, like.st_gid) == 0) return true;
    if (systemCalls.fchown(fd, static_cast<uid_t>(-1), like.st_gid) == 0) return true;
    struct stat made {};
    return systemCalls.fstat(fd, &made) == 0 && made.st_gid == like.st_gid;
}

// Gives fd mode. Where the file system keeps no modes, the file is taken as
// it is when, as its status shows it, it gives its group and others no more
// than mode would: never wider than the file it replaces.
Failure giveMode(int fd, mode_t mode) {
    if (systemCalls.fchmod(fd, mode) == 0) return std::nullopt;
    int error = errno;
    if (!notKeptHere(error)) return error;
    struct stat made {};
    if (systemCalls.fstat(fd, &made) != 0) return errno;
    bool wider = (made.st_mode & 077 & ~mode) != 0;
    return wider ? Failure(error) : std::nullopt;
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

Failure giveModeOf(int fd, const struct stat& like, int likeFd) {
    mode_t mode = like.st_mode & 0777;
    if (!takeOwnersOf(fd, like)) mode = groupNoMoreThanOthers(mode);
    // Before the mode, which then sets the ACL's mask as the old file had it.
    if (Failure failure = copyAccessAcl(likeFd, fd)) return failure;
    return giveMode(fd, mode);
}

Failure giveUsualMode(int fd) {
    // A first file where no modes are kept has none to be narrower than.
    if (systemCalls.fchmod(fd, 0666 & ~currentUmask()) == 0 || notKeptHere(errno)) {
        return std::nullopt;
    }
    return errno;
}
