// What a new file takes of the one it replaces: owner, group, access ACL and
// permission bits, never set-ID bits, and no more rights than were given.
#pragma once

#include <sys/stat.h>

#include "syscalls.hpp"

// Gives fd the owner, group, access ACL and permission bits of the file
// like, open as likeFd (one open as a path only serves), never its set-ID or
// sticky bits. Where the owner cannot be given, the group alone is tried;
// where the group cannot be kept either, the group's rights are cut to those
// of others. An ACL that cannot be set fails; one the file system has none
// of is no failure. Where the file system keeps no modes (fchmod gives
// EPERM, ENOSYS or EOPNOTSUPP), fd is taken as it stands when it gives its
// group and others no more than those bits; otherwise that errno fails it.
Failure giveModeOf(int fd, const struct stat& like, int likeFd);

// Gives fd the usual mode of a new file: 0666 less the umask, or whatever
// the file system gives where it keeps no modes.
Failure giveUsualMode(int fd);
