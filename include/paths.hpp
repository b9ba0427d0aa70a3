// Where a name leads and who may do what with it: the one rule for every name
// the program opens, the walk that follows a path one component at a time
// under it and holds the folder it ends in, and whether a name in a folder
// may be replaced. It opens nothing but folders and knows nothing of content.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "syscalls.hpp"

// How the file layer opens a name it has looked up: never through a link put
// there since, never waiting for the other end of a pipe, never handed on to
// a child.
constexpr int openToRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int openToWriteInPlace = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// A file that may not be read can still be linked through this.
constexpr int openAsPathOnly = O_PATH | O_NOFOLLOW | O_CLOEXEC;
// A folder held open to look names up in.
constexpr int openAsFolder = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder and the last name of a path as it is shown: "." and the path
// without a slash.
std::string folderOf(const std::string& path);
std::string nameOf(const std::string& path);

bool sameFile(const struct stat& a, const struct stat& b);

// The file at the end of a path, as the walk found it: the folder that holds
// it, held open, so that no link put into the path since can lead the
// program elsewhere; its name in that folder; the path to show for it, as its
// links give it; and its status, empty while nothing stands there.
struct Target {
    Descriptor heldFolder;  // closed for the working folder
    std::string name;
    std::string path;
    std::optional<struct stat> status;

    // The folder to look name up in: AT_FDCWD for the working folder.
    int folder() const { return heldFolder.isOpen() ? heldFolder.get() : AT_FDCWD; }
    // That folder as a place to work in, while the target lives.
    Place place() const { return {folder(), folderOf(path)}; }
};

// The status of folder itself (AT_FDCWD: the working folder), or the errno.
Failure statusOfFolder(int folder, struct stat& status);

// Calls each with every name in folder (but "." and ".."), read a block at
// a time into the heap; fails with the errno of the open or of a read, such
// as EACCES for a folder that may be searched but not read.
Failure forEachNameIn(int folder, const std::function<void(std::string_view name)>& each);

// What the program does with the file at the end of a name.
enum class Use { follow, read, writeInPlace };

// The one rule for every name, whatever the machine's settings: a link is
// followed, and a pipe or a character device read or written where it
// stands, only when it belongs to the process's user or to root; a block
// device is never written, nor any device read. Regular files may be read;
// writing them is replacing them (mayReplaceIn). Fails with EACCES, EISDIR
// for a folder, ENODEV for a device that is never read.
Failure mayUse(const struct stat& file, Use use);

// Walks name one component at a time, from the working folder or from "/",
// holding each folder it passes as a descriptor, and follows every link on
// the way, in a folder part as at the end, only where mayUse allows: at most
// 40 links, a relative one from the folder that holds it. Fails, leaving
// target as it was, with ELOOP past 40, ENAMETOOLONG for a link's target
// longer than 4095 bytes, EACCES at a link that mayUse does not follow,
// ENOTDIR where a folder part is no folder, or the errno of a look-up.
Failure findTarget(const char* name, Target& target);

// Whether the process may replace file's name in folder. In a folder with the
// sticky bit only the file's owner, the folder's owner or root may; where
// such a folder may be written by its group or by others (as /tmp), a file of
// a third user is never replaced, not even by root, so that nobody hands the
// program a file of theirs to save into (the kernel's protected_regular rule,
// applied to the rename as well).
bool mayReplaceIn(const struct stat& folder, const struct stat& file);
