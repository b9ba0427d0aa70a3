// The backups of a change: what of the file a change replaces is worth
// keeping, the backup "NAME~" of the last change and the numbered backup
// "NAME.~N~" of a change that does not only add, prepared before the change,
// kept when it is made and undone, by renames alone, when it fails.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "newfile.hpp"
#include "syscalls.hpp"

// What a change keeps of the regular file that it replaces, unless that file
// is empty or holds exactly unlessHolding (content not worth keeping): with
// keep set, the old content stays beside it under its name followed by "~",
// replacing an older backup; with numbered set, a change whose new content
// does not begin with the old file's CDs keeps the old file under a name of
// its own, "NAME.~N~", that no later change replaces.
struct BackupRule {
    bool keep = false;
    std::string_view unlessHolding;
    bool numbered = false;
};

// The regular file that a change replaces, opened once: what it holds is
// judged, and its backups made, through this descriptor, so that a file
// swapped in meanwhile is neither judged nor kept by mistake. A file that the
// process may not read is opened as a path only: it can be linked, not read.
struct OldFile {
    Descriptor fd;
    struct stat status {};
    bool readable = false;
};

// What the old file holds, against the new bytes.
struct Judgement {
    bool holdsTheNewContent = false;  // then nothing is kept or written
    bool worthKeeping = false;        // not empty, not the worthless content
    bool onlyAdds = false;            // the new bytes begin with its CDs
};

// Judges the old file, reading it only where it is no larger than the new
// bytes or the worthless content. "Begins with its CDs": the old file ends in
// "</Data>\n", and all before that is where the new bytes begin. A file that
// cannot be read is worth keeping, and never only added to, to be safe.
Judgement judge(const OldFile& old, std::string_view bytes, std::string_view worthless);

// Whether a backup's name, where found stands in a folder of status folder,
// may take the new backup: only a regular file that may be replaced (EISDIR
// for a folder, EEXIST for anything else, EPERM where the folder forbids).
Failure mayTakeBackupName(const struct stat& found, const struct stat& folder);

// The backups of one change once they have their names: commit lets the
// older "~" backup go; abort renames it back, and removes the numbered
// backup and a "~" backup that there was none of before, allocating nothing.
// A step of abort that fails is noted, with where the older backup is kept.
class PreparedBackups {
  public:
    explicit PreparedBackups(CleanUpLog& log) : cleanUp(&log) {}

    // Makes the numbered backup of old, which target names.
    Failure keepNumbered(const std::string& target, const OldFile& old);
    // Gives old, which target names, the name target followed by "~"; an
    // older backup keeps a temporary name until the change is committed.
    Failure keepLast(const std::string& target, const struct stat& folderOfTarget,
                     const OldFile& old);
    // Syncs the folder, so that the backups stand before the change.
    Failure sync() noexcept;

    void commit() noexcept;
    void abort() noexcept;

    // The numbered backup made, by the path its target was given by.
    const std::string& numbered() const { return numberedPath; }

  private:
    Failure replaceOlder(TemporaryName& made);

    CleanUpLog* cleanUp;
    std::string folder;
    std::string numberedPath;
    std::string backupPath;
    bool backupIsNew = false;            // there was no "~" backup before
    std::optional<TemporaryName> older;  // where the older "~" backup waits
};
