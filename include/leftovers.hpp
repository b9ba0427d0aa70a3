// What earlier runs left in a folder when they ended during a change (a kill,
// a power cut) where a file had to be named before it was whole, and the
// lock that a change holds on its folder, so that no other run of the
// program takes for a leftover what this one is still writing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup.hpp"
#include "paths.hpp"
#include "syscalls.hpp"

// The folder of a change, open to be read and locked (flock) while the
// change runs. Another run's lock is waited for a little; where the folder
// cannot be read (mode 0300), locks are not kept, or another run holds it
// still, the change goes on without it, and clears no leftovers.
class FolderLock {
  public:
    explicit FolderLock(int folder);
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool held() const { return locked; }

  private:
    Descriptor fd;  // closing it lets the lock go
    bool locked = false;
};

// What became of one leftover: removed (keptAs empty), or kept as the
// numbered backup keptAs; error is the errno where it could be neither.
struct Leftover {
    std::string path;
    std::string keptAs = {};
    int error = 0;
};

// Clears the folder of target of the temporary names (".NAME.XXXXXX",
// ".NAME~.XXXXXX") that the user's own runs left there: regular files of
// the user's, which no run writes while this one holds the folder's lock.
// One that holds nothing that would be lost (nothing at all, a part of a new
// file that never took its name, or exactly what the file, its "~" backup
// or one of its numbered backups holds) is removed; one that holds anything
// else is kept as the next numbered backup. A file is whole when it ends in
// rule.lastLine. Each leftover is noted in cleared.
void clearLeftovers(const Target& target, const BackupRule& rule, std::vector<Leftover>& cleared);

// Whether name is a temporary name that a change of the file base makes:
// ".base.XXXXXX" or ".base~.XXXXXX", the base cut as temporary names cut it,
// the six X letters or digits.
bool isOwnTemporaryName(std::string_view name, const std::string& base);
