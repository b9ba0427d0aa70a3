// The backup step of a change: what of the file a change replaces is worth
// keeping, and the backup "NAME~" that is prepared before the change, kept
// when it is made and undone when it fails.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "newfile.hpp"
#include "syscalls.hpp"

// What a change keeps of the regular file that it replaces: with keep set,
// the old content stays beside it under its name followed by "~", replacing
// an older backup, unless the old file is empty or holds exactly
// unlessHolding (content not worth keeping).
struct BackupRule {
    bool keep = false;
    std::string_view unlessHolding;
};

// The regular file that a change replaces, opened once: what it holds is
// judged, and its backup made, through this descriptor, so that a file
// swapped in meanwhile is neither judged nor kept by mistake. A file that the
// process may not read is opened as a path only: it can be linked, not read.
struct OldFile {
    Descriptor fd;
    struct stat status {};
    bool readable = false;
};

enum class Judgement { notWorthKeeping, worthKeeping, holdsTheNewContent };

// What the old file holds: the new bytes already, nothing or the worthless
// content, or something worth a backup. It is read only where its size is
// that of the new or the worthless content; one that cannot be read then is
// worth keeping, to be safe.
Judgement judge(const OldFile& old, std::string_view bytes, std::string_view worthless);

// A backup that has taken its name path: commit lets the older backup go,
// abort puts it back (a copy of it, since its own name is gone) or, where
// there was none (older not open), removes the backup. A step of abort that
// fails is noted in the log.
class PreparedBackup {
  public:
    PreparedBackup(std::string backup, CleanUpLog& log, Descriptor olderBackup,
                   const struct stat& olderBackupStatus)
        : path(std::move(backup)),
          cleanUp(&log),
          older(std::move(olderBackup)),
          olderStatus(olderBackupStatus) {}

    void commit() { older.reset(); }
    void abort();

  private:
    void putOlderBack();

    std::string path;
    CleanUpLog* cleanUp;
    Descriptor older;
    struct stat olderStatus;
};

// How the backup step went: failure set when no backup could be made (then
// nothing was changed); made empty where none was needed (the backup is the
// old file already).
struct BackupStep {
    Failure failure;
    std::optional<PreparedBackup> made;
};

// Gives the old file, which is target, the name target followed by "~", in
// a folder of status folderOfTarget: a second name for it, or a copy where
// the file system refuses one; then syncs the folder, so that the backup is
// whole and on disk before the new file takes the old one's name. An older
// backup is kept open for the undo.
BackupStep prepareBackup(const std::string& target, const struct stat& folderOfTarget,
                         const OldFile& old, CleanUpLog& log);
