// New files beside the one whose place or content they take: unnamed until
// just before they are renamed or linked into place where the system allows,
// else under a temporary name (tempname.hpp), with what they take of the old
// file (modes.hpp); copies; and the syncs that make them last.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "modes.hpp"
#include "syscalls.hpp"
#include "tempname.hpp"

// Fills a new file through its descriptor: with a change's bytes, or a copy.
using Filling = std::function<Failure(int fd)>;

// A new file beside name in folder, made whole before it takes any name that
// a reader might open, and without a name at all where the system has
// O_TMPFILE, until placeAt or linkAs names it.
class NewFile {
  public:
    NewFile(const std::string& inFolder, const std::string& beside, CleanUpLog& log)
        : folder(inFolder), name(inFolder, beside, log) {}

    // Makes it with the mode and owners of like (giveModeOf), fills and
    // syncs it; what fill reads must last as long as the new file.
    Failure make(const Original* like, const Filling& fill);

    // Names it under its temporary name, closes it and renames it over
    // destination. On failure it has no name.
    Failure placeAt(const std::string& destination);
    // Names it destination, which must not exist yet (EEXIST), and closes it.
    Failure linkAs(const std::string& destination);
    // Gives it its temporary name and closes it; without /proc, it is made
    // again under that name from the start.
    Failure takeTemporaryName();
    TemporaryName& temporaryName() { return name; }

  private:
    // Opens it, unnamed where allowed and possible, and fills and syncs it.
    Failure start(bool unnamed);

    std::string folder;
    Descriptor fd;
    TemporaryName name;
    std::optional<Original> madeLike;
    Filling filling;
};

// Copies all that the open file from holds, from its start, to to.
Failure copyContent(int from, int to);

Failure syncFile(int fd);

// Syncs folder once its renames have happened, so that they survive a power
// cut. A folder that cannot be opened (no right to read it) or synced is
// passed over, as SQLite does with the folder of its journal: a file system
// that refuses to sync a folder cannot be made to.
void syncFolder(const std::string& folder);

// Syncs folder before a change commits: as syncFolder, but an I/O error (or
// any failure but a file system that cannot sync folders) fails it.
Failure syncFolderBeforeCommit(const std::string& folder) noexcept;
