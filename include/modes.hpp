// What a new file takes of the one it replaces: owner, group, access ACL and
// permission bits, never set-ID bits, and no more rights than were given.
#pragma once

#include <sys/stat.h>

#include "syscalls.hpp"

// The file whose mode, owner, group and access ACL a new file takes: its
// descriptor (one opened as a path only serves) and its status.
struct Original {
    int fd;
    struct stat status;
};
// Gives fd the owner, group, access ACL and permission bits of like, never
// its set-ID or sticky bits; without like, the usual mode less the umask.
// Where the owner cannot be given, the group alone is tried; where the group
// cannot be kept either, the group's rights are cut to those of others. An
// ACL that cannot be set fails; one the file system has none of is no
// failure.
Failure giveModeOf(int fd, const Original* like);
