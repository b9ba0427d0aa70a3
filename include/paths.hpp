// Where a name leads and who may do what with it: the one rule for every name
// the program opens, the links of a chain followed under it, and whether a
// name in a folder may be replaced. It opens nothing and knows nothing of
// content.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "syscalls.hpp"

// How the file layer opens a name it has looked up: never through a link put
// there since, never waiting for the other end of a pipe, never handed on to
// a child.
constexpr int openToRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int openToWriteInPlace = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// A file that may not be read can still be linked through this.
constexpr int openAsPathOnly = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// The folder and the last name of a path: "." and the path without a slash.
std::string folderOf(const std::string& path);
std::string nameOf(const std::string& path);

bool sameFile(const struct stat& a, const struct stat& b);

// The status of path, links followed, or the errno.
Failure statusOf(const std::string& path, struct stat& status);

// The file as it is on disk: its symbolic links followed to the file they
// name, so that a link stays a link. status is empty while that file does not
// exist yet.
struct Target {
    std::string path;
    std::optional<struct stat> status;
};

// What the program does with the file at the end of a name.
enum class Use { follow, read, writeInPlace };

// The one rule for every name, whatever the machine's settings: a link is
// followed, and a pipe or a character device read or written where it
// stands, only when it belongs to the process's user or to root; a block
// device is never written, nor any device read. Regular files may be read;
// writing them is replacing them (mayReplaceIn). Fails with EACCES, EISDIR
// for a folder, ENODEV for a device that is never read.
Failure mayUse(const struct stat& file, Use use);

// Follows the links from name to the file they lead to, at most 40 of them,
// a relative one from the folder that holds it. Fails, leaving target as it
// was, with ELOOP past 40, ENAMETOOLONG for a target longer than 4095 bytes,
// EACCES at a link that mayUse does not follow, or the errno of a look-up.
Failure findTarget(const char* name, Target& target);

// Whether the process may replace file's name in folder. In a folder with the
// sticky bit only the file's owner, the folder's owner or root may; where
// such a folder may be written by its group or by others (as /tmp), a file of
// a third user is never replaced, not even by root, so that nobody hands the
// program a file of theirs to save into (the kernel's protected_regular rule,
// applied to the rename as well).
bool mayReplaceIn(const struct stat& folder, const struct stat& file);
