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

// A temporary name beside name in folder, ".name.XXXXXX" with the six X drawn
// at random, name cut where the whole would pass the longest name a folder
// takes.
//
// Its states:
//   free     no name on disk is its own (before linkFrom, create or takeFrom,
//            and again once placed or given up); the destructor does nothing;
//   taken    a name on disk is its own; the destructor removes it, and notes
//            a removal that fails.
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
