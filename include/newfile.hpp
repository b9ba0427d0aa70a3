// New files beside the one whose place or content they take: unnamed until
// just before they are renamed or linked into place where the system allows,
// else under a temporary name (tempname.hpp), with what they take of the old
// file (modes.hpp); the old file itself, opened once; copies; and the syncs
// that make them last.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "modes.hpp"
#include "syscalls.hpp"
#include "tempname.hpp"

// The regular file that a change replaces, opened once: what it holds is
// judged, its backups made and its mode taken through this descriptor, so
// that a file swapped in meanwhile is neither judged nor kept by mistake. A
// file that the process may not read is opened as a path only: it can be
// linked, not read.
class OldFile {
  public:
    Descriptor fd;
    struct stat status {};
    bool readable = false;

    // What it holds, read once through fd from its start and kept, where its
    // status gives it no more than limit bytes; null where it holds more, or
    // cannot be read whole, or held more than its status said when it was
    // read.
    const std::string* content(std::size_t limit) const;

  private:
    mutable bool readOnce = false;
    mutable std::optional<std::string> held;
};

// Whether a link failed because none can be made here: a file system without
// hard links (EPERM, EOPNOTSUPP, ENOSYS), none more for this file (EMLINK),
// the protected hardlinks rule (EPERM), another file system (EXDEV), or no
// /proc to link an open file by (ENOENT). Never an I/O error or a full disk.
bool linkRefused(int error);

// Fills a new file through its descriptor: with a change's bytes, or a copy.
using Filling = std::function<Failure(int fd)>;

// A new file beside name in a place, made whole before it takes any name that
// a reader might open, and without a name at all where the system has
// O_TMPFILE, until placeAt or linkAs names it. Its place's folder must stay
// open while it lives.
//
// Its states, one after the other:
//   unmade   nothing on disk, nothing owned;
//   made     whole and synced, open, unnamed or under its temporary name;
//   named    under its temporary name and closed;
//   placed   under its destination's name, nothing left to remove.
// On every way out it closes what it holds, and its temporary name removes
// itself unless placed.
class NewFile {
  public:
    NewFile(const Place& place, const std::string& beside, CleanUpLog& log)
        : folder(place.folder), name(place, beside, log) {}

    // Makes it with the mode and owners of like (giveModeOf), or the usual
    // mode without it, fills and syncs it; like and what fill reads must last
    // as long as the new file.
    Failure make(const OldFile* like, const Filling& fill);

    // Names it under its temporary name, closes it and renames it over
    // destination, a name in its folder. On failure it has no name.
    Failure placeAt(const std::string& destination);
    // Gives it its temporary name and closes it; where it cannot be linked
    // there (no /proc, or a file system without hard links), it is made again
    // under that name from the start.
    Failure takeTemporaryName();
    TemporaryName& temporaryName() { return name; }

  private:
    enum class State { unmade, made, named, placed };

    // Opens it, unnamed where allowed and possible, and fills and syncs it.
    Failure start(bool unnamed);

    int folder;
    Descriptor fd;
    TemporaryName name;
    State state = State::unmade;
    const OldFile* madeLike = nullptr;
    Filling filling;
};

// Copies all that the open file from holds, from its start, to to.
Failure copyContent(int from, int to);

Failure syncFile(int fd);

// Syncs folder once its renames have happened, so that they survive a power
// cut. A folder that cannot be opened (no right to read it) or synced is
// passed over, as SQLite does with the folder of its journal: a file system
// that refuses to sync a folder cannot be made to. Allocates nothing, so that
// it may follow the rename that makes a change.
void syncFolder(int folder) noexcept;

// Syncs folder before a change commits: as syncFolder, but an I/O error (or
// any failure but a file system that cannot sync folders) fails it.
Failure syncFolderBeforeCommit(int folder) noexcept;
