// The backups of a change: which of them a change makes (the rule and what
// of the old file is worth keeping), their names, the backup "NAME~" of the
// last change and the numbered backup "NAME.~N~" of a change that does not
// only add, prepared before the change, kept when it is made and undone,
// allocating nothing, when it fails.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "newfile.hpp"
#include "paths.hpp"
#include "syscalls.hpp"

// What a change keeps of the regular file that it replaces, unless that file
// is empty or holds exactly unlessHolding (content not worth keeping): with
// keep set, the old content stays beside it as "NAME~", replacing an older
// backup; with numbered set, a change whose new content does not begin with
// all of the old file before its last line (lastLine, the document's closing
// line) keeps the old file under a name of its own, "NAME.~N~", that no later
// change replaces.
struct BackupRule {
    bool keep = false;
    std::string_view unlessHolding;
    bool numbered = false;
    std::string_view lastLine = {};
};

// The names of the backups of the file at path (or of a name in a folder):
// "path~" and "path.~N~".
std::string lastBackupName(const std::string& path);
std::string numberedBackupName(const std::string& path, std::uint64_t number);

// The number of name if it is the numbered backup "base.~N~" of base.
std::optional<std::uint64_t> numberOf(std::string_view name, const std::string& base);

// The numbers at which numbered backups of the file target names are tried:
// from one past the highest that a regular file of the user's or root's has
// as "NAME.~N~" in its folder (nobody else's file, and no link, counts), or,
// where the folder cannot be read (mode 0300), from the first that no name
// stands at, looked up one by one; to 99 past that, and never past the
// largest number there is. Where the highest is that number already, it
// fails with EOVERFLOW, blocking the path of the file that holds it.
struct NumbersToTry {
    std::uint64_t first = 1;
    std::uint64_t last = 100;
};
Failure numbersToTry(const Target& target, NumbersToTry& numbers, std::string& blocking);

// Makes a numbered backup of the file target names at the first number of
// numbersToTry that is free, with make(name), which makes it under name in
// that folder or fails with EEXIST where a name stands there already; past
// the last number, EEXIST. Gives the backup's name in the folder and the
// path that shows it; what make made is the caller's to undo should anything
// fail after it.
Failure makeNumbered(const Target& target, const std::function<Failure(const std::string&)>& make,
                     std::string& name, std::string& path, std::string& blocking);

// Whether the old file is worth keeping at all: not empty, not the worthless
// content. A file that cannot be read is worth keeping, to be safe.
bool isWorthKeeping(const OldFile& old, const BackupRule& rule);

// What the backups of a change make of the old file, against its new bytes.
struct Keeping {
    bool worthKeeping = false;
    bool onlyAdds = false;  // the new bytes begin with all of it before its last line
};

// Judges the old file, reading it only where it is no larger than the new
// bytes or the worthless content; one that cannot be read is never only
// added to.
Keeping whatToKeep(const OldFile& old, std::string_view bytes, const BackupRule& rule);

// Whether a backup's name, where found stands in a folder of status folder,
// may take the new backup: only a regular file that may be replaced (EISDIR
// for a folder, EEXIST for anything else, EPERM where the folder forbids).
Failure mayTakeBackupName(const struct stat& found, const struct stat& folder);

// The backups of one change.
//
// Its states, one after the other:
//   empty      nothing made; nothing to undo;
//   prepared   the numbered backup and the "~" backup stand, synced, and the
//              older "~" backup waits under a temporary name; undone by
//              abort or by the destructor;
//   committed  the older backup's temporary name is gone; the backups stay.
// A step of the undo that fails is noted, with where the older backup is kept.
class PreparedBackups {
  public:
    explicit PreparedBackups(CleanUpLog& log) : cleanUp(&log) {}
    ~PreparedBackups() { abort(); }
    PreparedBackups(const PreparedBackups&) = delete;
    PreparedBackups& operator=(const PreparedBackups&) = delete;

    // Makes and syncs the backups that rule asks of a change that writes
    // bytes over old, which target names, in a folder of status folder. A
    // failure says where, and leaves nothing made. The target must outlive
    // the backups.
    Outcome prepare(const Target& target, const struct stat& folder, const OldFile& old,
                    const BackupRule& rule, std::string_view bytes);

    // Keeps the backups; gives the numbered backup's path (empty for none),
    // by the path its target was given by. Allocates nothing.
    std::string commit() noexcept;
    // Whether that numbered backup is the newest one that stood already,
    // holding exactly what the old file holds.
    bool numberedStoodAlready() const { return numberedAlready; }
    // Undoes what prepare made, allocating nothing; nothing once committed.
    void abort() noexcept;

  private:
    Failure keepNumbered(const Target& target, const OldFile& old);
    bool newestNumberedHolds(const Target& target, const OldFile& old);
    Failure keepLast(const Target& target, const struct stat& folderOfTarget, const OldFile& old);
    Failure replaceOlder(TemporaryName& made);
    Failure keepOlderAside();
    Failure sync() noexcept;

    CleanUpLog* cleanUp;
    Place place;  // set once something is made
    bool madeSomething = false;
    std::string numberedName, numberedPath;  // in the folder, and as shown
    std::string blocking;                    // the numbered backup that has the last number
    bool numberedAlready = false;            // numberedPath stood before, holding the old file
    std::string backupName, backupPath;
    bool backupIsNew = false;            // there was no "~" backup before
    std::optional<TemporaryName> older;  // where the older "~" backup waits
    bool olderReplaced = false;          // and it no longer stands at "~"
    bool settled = false;                // committed or undone: nothing more to do
};
