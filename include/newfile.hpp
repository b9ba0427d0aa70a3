// New files beside the one whose place or content they take: unnamed until
// just before they are renamed or linked into place where the system allows,
// else under a temporary name; their mode, owner, group and ACL; copies; and
// the syncs that make them last. A name it made is removed on every way out
// but a rename into place.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "syscalls.hpp"

// A step of tidying up, on the way out of a change that failed, that failed
// itself: a temporary name that could not be removed ("remove"), or an
// older backup that could not be put back ("restore"); the path and errno,
// and where what could not be put back is kept.
struct CleanUpFailure {
    const char* action;
    std::string path;
    int error;
    std::string keptAt = {};
    bool operator==(const CleanUpFailure&) const = default;
};
using CleanUpLog = std::vector<CleanUpFailure>;

// Room for this many notes is made before a change starts, so that a note
// never allocates while memory runs out (its paths are moved in); a note
// past that room is dropped.
constexpr std::size_t roomForCleanUpFailures = 8;

// Notes a failed step of tidying up, if there is room.
void noteCleanUpFailure(CleanUpLog& log, const char* action, std::string&& path, int error,
                        std::string&& keptAt = {}) noexcept;

// "/proc/self/fd/N" of an open descriptor, built without allocating.
class ProcPath {
  public:
    explicit ProcPath(int fd);
    const char* c_str() const { return text.data(); }

  private:
    std::array<char, 32> text{};
};

// A temporary name beside name in folder, ".name.XXXXXX" with the six X drawn
// at random, name cut where the whole would pass the longest name a folder
// takes: removed on every way out unless it was renamed into place or given
// up; a removal that fails is noted.
class TemporaryName {
  public:
    TemporaryName(const std::string& folder, const std::string& name, CleanUpLog& log);
    ~TemporaryName();
    TemporaryName(TemporaryName&& other) noexcept;
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    TemporaryName& operator=(TemporaryName&&) = delete;

    // Links the open file fd under the name through /proc, with new letters
    // while a name is taken: 100 tries, then EEXIST. ENOENT: no /proc.
    Failure linkFrom(int fd);
    // Creates a new file under the name (mkstemp).
    Descriptor create();
    // Renames it over destination; from then on the name is gone.
    Failure placeAt(const std::string& destination) noexcept;
    // Swaps what it names and what destination names, in one step
    // (RENAME_EXCHANGE); EINVAL where the file system cannot.
    Failure exchangeWith(const std::string& destination) noexcept;
    // Renames what stands at from to a free temporary name (RENAME_NOREPLACE,
    // or a name no file has where the file system lacks that).
    Failure takeFrom(const std::string& from);
    // Leaves the name standing, no longer this object's to remove, and
    // gives its path.
    std::string giveUp() noexcept {
        taken = false;
        return std::move(name);
    }

    bool isTaken() const { return taken; }
    const std::string& path() const { return name; }

  private:
    std::string name;  // the pattern, then the name
    bool taken = false;
    CleanUpLog* cleanUp;
};

// The file whose mode, owner, group and access ACL a new file takes: its
// descriptor (one opened as a path only serves) and its status.
struct Original {
    int fd;
    struct stat status;
};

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
    // syncs it; like and fill must last as long as the new file.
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
    const Original* madeLike = nullptr;
    Filling filling;
};

// Gives fd the owner, group, access ACL and permission bits of like, never
// its set-ID or sticky bits; without like, the usual mode less the umask.
// Where the owner cannot be given, the group alone is tried; where the group
// cannot be kept either, the group's rights are cut to those of others. An
// ACL that cannot be set fails; one the file system has none of is no
// failure.
Failure giveModeOf(int fd, const Original* like);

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
