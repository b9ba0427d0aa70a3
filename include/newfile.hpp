// New files beside the one whose place or content they take: unnamed while
// they are filled where the system allows, else under a temporary name; their
// mode, owner and group; copies; and the syncs that make them last. A name it
// made is removed on every way out but a rename into place.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "syscalls.hpp"

// A step of tidying up, on the way out of a change that failed, that failed
// itself: a temporary name that could not be removed ("remove"), or an
// older backup that could not be put back ("restore"); the path and errno.
struct CleanUpFailure {
    const char* action;
    std::string path;
    int error;
    bool operator==(const CleanUpFailure&) const = default;
};
using CleanUpLog = std::vector<CleanUpFailure>;

// Room for this many notes is made before a change starts, so that the list
// never grows while memory runs out; a note past that room is dropped.
constexpr std::size_t roomForCleanUpFailures = 8;

// Notes a failed step of tidying up, if there is room.
void noteCleanUpFailure(CleanUpLog& log, const char* action, std::string&& path, int error);

// A temporary name beside name in folder, ".name.XXXXXX" with the six X drawn
// at random: removed on every way out unless it was renamed into place; a
// removal that fails is noted.
class TemporaryName {
  public:
    TemporaryName(const std::string& folder, const std::string& name, CleanUpLog& log);
    ~TemporaryName();
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;

    // Links the open file fd under the name through /proc, with new letters
    // while a name is taken: 100 tries, then EEXIST. ENOENT: no /proc.
    Failure linkFrom(int fd);
    // Creates a new file under the name (mkstemp).
    Descriptor create();
    // Renames it over destination; from then on the name is gone.
    Failure placeAt(const std::string& destination);

    bool isTaken() const { return taken; }
    const std::string& path() const { return name; }

  private:
    std::string name;  // the pattern, then the name
    bool taken = false;
    CleanUpLog& cleanUp;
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
// a reader might open.
class NewFile {
  public:
    NewFile(const std::string& inFolder, const std::string& beside, CleanUpLog& log)
        : folder(inFolder), name(inFolder, beside, log) {}

    // Makes it with the mode and owners of like (giveModeOf), fills, syncs,
    // names and closes it. It is
    // unnamed while it is filled where the system has O_TMPFILE, and named
    // through /proc once whole; without either, it is made under its
    // temporary name. On failure it has no name.
    Failure make(const Original* like, const Filling& fill);

    // Renames it over destination.
    Failure placeAt(const std::string& destination) { return name.placeAt(destination); }

  private:
    // Opens it, unnamed where allowed and possible, and fills and syncs it.
    Failure start(bool unnamed, const Original* like, const Filling& fill);

    std::string folder;
    Descriptor fd;
    TemporaryName name;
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

// Syncs folder, so that the renames in it survive a power cut. A folder that
// cannot be opened (no right to read it) or synced is passed over, as SQLite
// does with the folder of its journal: a file system that refuses to sync a
// folder cannot be made to.
void syncFolder(const std::string& folder);
