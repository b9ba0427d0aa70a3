// Temporary names beside the file whose place they take: drawn at random,
// cut to fit, linked from an open file through /proc, renamed or swapped into
// place, and removed on every other way out, a failed removal noted.
#pragma once

#include <cstddef>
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

// What every temporary name beside name begins with: a dot, name cut where
// the whole would pass the longest name a folder takes, and a dot; six
// letters or digits follow.
std::string temporaryNamePrefix(const std::string& name);

// Renames from to to, both names in folder, never over anything that stands
// at to (EEXIST then): with RENAME_NOREPLACE, or, where the file system
// lacks it, after a look that finds to free. That look holds against another
// run of the program because a change holds its folder's lock meanwhile
// (leftovers.hpp).
Failure renameWithoutReplacing(int folder, const char* from, const char* to) noexcept;

// A temporary name beside name in a place, ".name.XXXXXX" with the six X
// drawn at random, name cut where the whole would pass the longest name a
// folder takes. Its place's folder must stay open while it lives.
//
// Its states:
//   free     no name on disk is its own (before linkFrom or create,
//            and again once placed or given up); the destructor does nothing;
//   taken    a name on disk is its own; the destructor removes it, and notes
//            a removal that fails.
class TemporaryName {
  public:
    TemporaryName(const Place& place, const std::string& name, CleanUpLog& log);
    ~TemporaryName();
    TemporaryName(TemporaryName&& other) noexcept;
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    TemporaryName& operator=(TemporaryName&&) = delete;

    // Links the open file fd under the name through /proc, with new letters
    // while a name is taken: 100 tries, then EEXIST. ENOENT: no /proc.
    Failure linkFrom(int fd);
    // Creates a new file under the name, open for reading and writing, with
    // new letters while a name is taken: 100 tries, then EEXIST.
    Descriptor create();
    // Renames it over destination, a name in the same folder; from then on
    // the name is gone.
    Failure placeAt(const std::string& destination) noexcept;
    // After placeAt: removes the name where it still stands, as a rename
    // onto another name of the same file leaves it.
    void removeIfStillStanding() noexcept;
    // Renames it to destination, a name in the same folder that nothing may
    // stand at (EEXIST then, and it keeps its name).
    Failure placeAtFreeName(const std::string& destination) noexcept;
    // Swaps what it names and what destination names, in one step
    // (RENAME_EXCHANGE); EINVAL where the file system cannot.
    Failure exchangeWith(const std::string& destination) noexcept;
    // Leaves the name standing, no longer this object's to remove, and
    // gives the path that shows it.
    std::string giveUp() noexcept;

    bool isTaken() const { return taken; }
    // The name in its folder, and the path that shows it.
    const std::string& name() const { return own; }
    const std::string& shown() const { return shownPath; }

  private:
    // New letters, for the name and the path that shows it alike.
    void draw();

    int folder;
    std::string own;        // the pattern, then the name
    std::string shownPath;  // made with the name, so that no note allocates
    bool taken = false;
    CleanUpLog* cleanUp;
};
