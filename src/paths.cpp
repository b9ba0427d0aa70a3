// Where a name leads and who may use it: the one rule for links, pipes and
// devices, the walk that follows a path under it one component at a time,
// and who may replace a name.
#include "paths.hpp"

#include <dirent.h>

#include <cerrno>
#include <memory>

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

Failure statusOfFolder(int folder, struct stat& status) {
    if (systemCalls.fstatat(folder, ".", &status, 0) != 0) return errno;
    return std::nullopt;
}

Failure forEachNameIn(int folder, const std::function<void(std::string_view name)>& each) {
    Descriptor fd(systemCalls.openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!fd.isOpen()) return errno;
    // About 32 KiB, and never more than was allocated.
    constexpr std::size_t entries = (std::size_t{1} << 15) / sizeof(dirent64);
    constexpr std::size_t blockSize = entries * sizeof(dirent64);
    auto block = std::make_unique_for_overwrite<dirent64[]>(entries);
    char* bytes = reinterpret_cast<char*>(block.get());
    for (;;) {
        ssize_t got = systemCalls.getdents64(fd.get(), bytes, blockSize);
        if (got < 0) return errno;
        if (got == 0) return std::nullopt;
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const auto* entry = reinterpret_cast<const dirent64*>(bytes + at);
            at += entry->d_reclen;
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") each(name);
        }
    }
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

// What the link name in folder holds, if the rule lets it be followed.
Failure followedLink(int folder, const std::string& name, const struct stat& link,
                     std::string& linked) {
    if (Failure failure = mayUse(link, Use::follow)) return failure;
    linked.assign(longestLinkTarget + 1, '\0');
    ssize_t length = systemCalls.readlinkat(folder, name.c_str(), linked.data(), linked.size());
    if (length < 0) return errno;
    // A target that fills the buffer may have been cut.
    if (static_cast<std::size_t>(length) >= linked.size()) return ENAMETOOLONG;
    linked.resize(static_cast<std::size_t>(length));
    return std::nullopt;
}

// A path as it is walked: the folder reached so far, held open (closed for
// the working folder), its full name where the walk came from "/", what is
// left to walk, and the path to show.
struct Walk {
    Descriptor folder;
    std::string fromRoot;
    std::string left;
    std::string shown;
    int links = 0;

    int at() const { return folder.isOpen() ? folder.get() : AT_FDCWD; }

    // Goes on from "/" where path is absolute, else from where it stands.
    Failure continueWith(std::string path) {
        if (path.starts_with('/')) {
            folder.reset(systemCalls.openat(AT_FDCWD, "/", openAsFolder, 0));
            if (!folder.isOpen()) return errno;
            fromRoot = "/";
        }
        left = std::move(path);
        return std::nullopt;
    }

    // Some sandboxes show a file system to a lookup by full name only, not
    // to one from a folder held open, which then finds nothing (or the
    // empty folder under a mount, or another "/"). Where a name was not
    // found, the held folder is opened again by its full name; true when
    // that is another folder, now held, in which to look again. Every
    // component of that name was judged on the way, and its last one is not
    // followed if it has become a link.
    bool heldAgainByName() {
        if (fromRoot.empty()) return false;
        Descriptor byName(systemCalls.openat(AT_FDCWD, fromRoot.c_str(), openAsFolder, 0));
        struct stat held {
        }, named{};
        if (!byName.isOpen() || statusOfFolder(at(), held) || statusOfFolder(byName.get(), named) ||
            sameFile(held, named)) {
            errno = ENOENT;
            return false;
        }
        folder = std::move(byName);
        return true;
    }

    // The folder component by its full name, where the walk came from "/"
    // and the held folder has no such name (else ENOENT).
    Descriptor openedByFullName(const std::string& component) {
        if (fromRoot.empty()) {
            errno = ENOENT;
            return Descriptor();
        }
        std::string name = fullNameOf(component);
        return Descriptor(systemCalls.openat(AT_FDCWD, name.c_str(), openAsFolder, 0));
    }

    std::string fullNameOf(const std::string& component) const {
        return fromRoot.ends_with('/') ? fromRoot + component : fromRoot + "/" + component;
    }

    void stepInto(const std::string& component) {
        if (fromRoot.empty()) return;
        if (component == "..") {
            fromRoot = folderOf(fromRoot);
        } else {
            fromRoot = fullNameOf(component);
        }
    }

    // Takes the next component off what is left; true when it is the last.
    bool takeComponent(std::string& component) {
        std::size_t start = left.find_first_not_of('/');
        if (start == std::string::npos) start = left.size();
        std::size_t end = left.find('/', start);
        component = left.substr(start, end == std::string::npos ? end : end - start);
        std::size_t next =
            end == std::string::npos ? left.size() : left.find_first_not_of('/', end);
        left.erase(0, next == std::string::npos ? left.size() : next);
        return left.empty();
    }

    // Steps into the folder component, or follows it where it is a link.
    Failure enter(const std::string& component) {
        if (component.empty() || component == ".") return std::nullopt;
        Descriptor next(systemCalls.openat(at(), component.c_str(), openAsFolder, 0));
        if (!next.isOpen() && errno == ENOENT) {
            if (heldAgainByName()) return enter(component);
            next = openedByFullName(component);
        }
        if (next.isOpen()) {
            folder = std::move(next);
            stepInto(component);
            return std::nullopt;
        }
        if (errno != ENOTDIR) return errno;
        struct stat status {};
        if (systemCalls.fstatat(at(), component.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno;
        }
        if (!S_ISLNK(status.st_mode)) return ENOTDIR;
        std::string linked;
        if (Failure failure = follow(component, status, linked)) return failure;
        return continueWith(linked + "/" + left);
    }

    Failure follow(const std::string& name, const struct stat& link, std::string& linked) {
        if (++links > maxLinksFollowed) return ELOOP;
        return followedLink(at(), name, link, linked);
    }
};

}  // namespace

Failure findTarget(const char* name, Target& target) {
    Walk walk;
    walk.shown = name;
    if (Failure failure = walk.continueWith(name)) return failure;
    for (std::string component;;) {
        if (!walk.takeComponent(component)) {
            if (Failure failure = walk.enter(component)) return failure;
            continue;
        }
        // A path that ends in a slash, or is "/", names the folder itself.
        if (component.empty() && *name != '\0') component = ".";
        struct stat status {};
        if (systemCalls.fstatat(walk.at(), component.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && walk.heldAgainByName()) {
                walk.left = component;
                continue;
            }
            if (errno != ENOENT) return errno;
            target = {std::move(walk.folder), component, walk.shown, std::nullopt};
            return std::nullopt;
        }
        if (!S_ISLNK(status.st_mode)) {
            target = {std::move(walk.folder), component, walk.shown, status};
            return std::nullopt;
        }
        std::string linked;
        if (Failure failure = walk.follow(component, status, linked)) return failure;
        // A relative link is read from the folder that holds it.
        bool fromHere = linked.starts_with('/') || walk.shown.find('/') == std::string::npos;
        walk.shown = fromHere ? linked : folderOf(walk.shown) + "/" + linked;
        if (Failure failure = walk.continueWith(linked)) return failure;
    }
}
