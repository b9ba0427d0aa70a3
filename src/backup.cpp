// The backups of a change: what is worth keeping, which backups a change
// makes and their names, the numbered backup, and the "~" backup, prepared
// before the change and renamed back on abort.
#include "backup.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "paths.hpp"

std::string lastBackupName(const std::string& path) { return path + "~"; }

std::string numberedBackupName(const std::string& path, std::uint64_t number) {
    return path + ".~" + std::to_string(number) + "~";
}

bool isWorthKeeping(const OldFile& old, const BackupRule& rule) {
    auto size = static_cast<std::uintmax_t>(old.status.st_size);
    if (size == 0) return false;
    if (!old.readable || size != rule.unlessHolding.size()) return true;
    const std::string* held = old.content(rule.unlessHolding.size());
    return !held || *held != rule.unlessHolding;
}

Keeping whatToKeep(const OldFile& old, std::string_view bytes, const BackupRule& rule) {
    auto size = static_cast<std::uintmax_t>(old.status.st_size);
    bool worth = isWorthKeeping(old, rule);
    if (!worth || !old.readable || size > bytes.size()) return {worth, false};
    const std::string* held = old.content(bytes.size());
    if (!held) return {true, false};
    std::string_view before = *held;
    bool endsRight = before.ends_with(rule.lastLine);
    before.remove_suffix(endsRight ? rule.lastLine.size() : 0);
    return {worth, endsRight && bytes.starts_with(before)};
}

namespace {

constexpr std::uint64_t largestNumber = std::numeric_limits<std::uint64_t>::max();
// How many numbers a change tries past the first, while other runs take them.
constexpr std::uint64_t numbersTried = 100;
// How far a folder that may not be read is searched for a free number.
constexpr std::uint64_t numbersLookedUp = 100'000;

}  // namespace

std::optional<std::uint64_t> numberOf(std::string_view name, const std::string& base) {
    if (!name.starts_with(base) || !name.substr(base.size()).starts_with(".~") ||
        !name.ends_with('~') || name.size() < base.size() + 4) {
        return std::nullopt;
    }
    std::string_view digits = name.substr(base.size() + 2, name.size() - base.size() - 3);
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

namespace {

// The highest number of base's numbered backups among the names of folder
// that are regular files of the user's or root's: no other user's file, and
// no link, steers it.
Failure highestOwnNumber(int folder, const std::string& base, std::uint64_t& highest) {
    std::vector<std::uint64_t> numbers;
    std::vector<std::string> names;
    Failure listed = forEachNameIn(folder, [&](std::string_view name) {
        if (numberOf(name, base)) names.emplace_back(name);
    });
    if (listed) return listed;
    uid_t user = systemCalls.geteuid();
    highest = 0;
    for (const std::string& name : names) {
        struct stat status {};
        if (systemCalls.fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        bool own = S_ISREG(status.st_mode) && (status.st_uid == user || status.st_uid == 0);
        if (own) highest = std::max(highest, *numberOf(name, base));
    }
    return std::nullopt;
}

// The first number at which no name of base's numbered backups stands in
// folder, looked up one by one: the way that needs no reading of the folder.
Failure firstNumberFree(int folder, const std::string& base, std::uint64_t& first) {
    for (first = 1; first <= numbersLookedUp; ++first) {
        struct stat status {};
        std::string name = numberedBackupName(base, first);
        if (systemCalls.fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (errno != ENOENT) return errno;
        return std::nullopt;
    }
    return EEXIST;
}

// Makes copy a copy of the old file, with its mode and owners, where its
// second name was refused. A file open as a path only cannot be copied: the
// user may not read it.
Failure makeCopyOf(NewFile& copy, const OldFile& old) {
    if (!old.readable) return EACCES;
    int source = old.fd.get();
    return copy.make(&old, [source](int to) { return copyContent(source, to); });
}

}  // namespace

Failure numbersToTry(const Target& target, NumbersToTry& numbers, std::string& blocking) {
    std::uint64_t highest = 0;
    if (highestOwnNumber(target.folder(), target.name, highest)) {
        // A folder that may not be read, or not now: its names are looked up.
        if (Failure failure = firstNumberFree(target.folder(), target.name, numbers.first)) {
            return failure;
        }
    } else if (highest == largestNumber) {
        blocking = numberedBackupName(target.path, highest);
        return EOVERFLOW;
    } else {
        numbers.first = highest + 1;
    }
    numbers.last = numbers.first + std::min(numbersTried - 1, largestNumber - numbers.first);
    return std::nullopt;
}

Failure makeNumbered(const Target& target, const std::function<Failure(const std::string&)>& make,
                     std::string& name, std::string& path, std::string& blocking) {
    NumbersToTry numbers;
    if (Failure failure = numbersToTry(target, numbers, blocking)) return failure;
    // A number that another run takes meanwhile is passed for the next one.
    for (std::uint64_t number = numbers.first;; ++number) {
        // Both names first, so that what is made can always be undone.
        std::string numbered = numberedBackupName(target.name, number);
        std::string shown = numberedBackupName(target.path, number);
        Failure failure = make(numbered);
        if (!failure) {
            name = std::move(numbered);
            path = std::move(shown);
            return std::nullopt;
        }
        if (*failure != EEXIST || number == numbers.last) return failure;
    }
}

Failure mayTakeBackupName(const struct stat& found, const struct stat& folder) {
    if (S_ISDIR(found.st_mode)) return EISDIR;
    if (!S_ISREG(found.st_mode)) return EEXIST;
    if (!mayReplaceIn(folder, found)) return EPERM;
    return std::nullopt;
}

namespace {

// Whether name in folder is a regular file that holds exactly what old holds.
bool holdsTheOldFile(int folder, const std::string& name, const OldFile& old) {
    Descriptor fd(systemCalls.openat(folder, name.c_str(), openToRead, 0));
    struct stat status {};
    if (!fd.isOpen() || systemCalls.fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size != old.status.st_size) {
        return false;
    }
    const std::string* held = old.content(static_cast<std::size_t>(old.status.st_size));
    if (!held) return false;
    std::string theirs(held->size() + 1, '\0');  // one byte more finds a file grown since
    theirs.resize(readUpTo(fd.get(), theirs.data(), theirs.size()));
    return theirs == *held;
}

}  // namespace

bool PreparedBackups::newestNumberedHolds(const Target& target, const OldFile& old) {
    std::uint64_t highest = 0;
    if (highestOwnNumber(target.folder(), target.name, highest) || highest == 0) return false;
    if (!holdsTheOldFile(target.folder(), numberedBackupName(target.name, highest), old)) {
        return false;
    }
    numberedPath = numberedBackupName(target.path, highest);
    numberedAlready = true;
    return true;
}

Failure PreparedBackups::keepNumbered(const Target& target, const OldFile& old) {
    // What the newest numbered backup holds already is not kept twice.
    if (newestNumberedHolds(target, old)) return std::nullopt;
    // Where the old file cannot be linked, a copy is made whole under a
    // temporary name, once, and then renamed to the first number free.
    NewFile copy(place, lastBackupName(target.name), *cleanUp);
    bool copied = false;
    auto linkOrCopy = [&](const std::string& name) -> Failure {
        if (!copied) {
            ProcPath from(old.fd.get());
            if (systemCalls.linkat(AT_FDCWD, from.c_str(), place.folder, name.c_str(),
                                   AT_SYMLINK_FOLLOW) == 0) {
                return std::nullopt;
            }
            if (!linkRefused(errno)) return errno;
            if (Failure made = makeCopyOf(copy, old)) return made;
            if (Failure named = copy.takeTemporaryName()) return named;
            copied = true;
        }
        return copy.temporaryName().placeAtFreeName(name);
    };
    std::string name;
    std::string path;
    Failure failure = makeNumbered(target, linkOrCopy, name, path, blocking);
    if (failure) return failure;
    numberedName = std::move(name);
    numberedPath = std::move(path);
    madeSomething = true;
    return std::nullopt;
}

Failure PreparedBackups::keepLast(const Target& target, const struct stat& folderOfTarget,
                                  const OldFile& old) {
    std::string name = lastBackupName(target.name);
    std::string path = lastBackupName(target.path);
    // A name too long for its backup: the change would keep nothing.
    if (name.size() > NAME_MAX) return ENAMETOOLONG;
    struct stat found {};
    bool olderStands =
        systemCalls.fstatat(place.folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
    if (!olderStands && errno != ENOENT) return errno;
    // A backup that is the old file already (a hard link made by hand)
    // holds what it should.
    if (olderStands && sameFile(found, old.status)) return std::nullopt;
    if (olderStands) {
        if (Failure failure = mayTakeBackupName(found, folderOfTarget)) return failure;
    }
    NewFile copy(place, name, *cleanUp);
    TemporaryName linked(place, name, *cleanUp);
    TemporaryName* made = &linked;
    Failure failure = linked.linkFrom(old.fd.get());
    if (failure && linkRefused(*failure)) {
        failure = makeCopyOf(copy, old);
        if (!failure) failure = copy.takeTemporaryName();
        made = &copy.temporaryName();
    }
    if (failure) return failure;
    backupPath = std::move(path);
    backupName = std::move(name);
    madeSomething = true;
    if (olderStands) return replaceOlder(*made);
    if (Failure placed = made->placeAt(backupName)) return placed;
    backupIsNew = true;
    return std::nullopt;
}

// Puts made in the older backup's place, the older one under a temporary
// name: in one step where the file system swaps two names; else the older
// one first takes a second name (a hard link, or a copy where there are
// none), synced, and made is renamed over it, so that "NAME~" never stands
// empty and no power cut keeps the older backup under no name at all.
Failure PreparedBackups::replaceOlder(TemporaryName& made) {
    Failure failure = made.exchangeWith(backupName);
    if (!failure) {
        older.emplace(std::move(made));  // its name holds the older backup now
        olderReplaced = true;
        return std::nullopt;
    }
    if (*failure != EINVAL && *failure != ENOSYS && *failure != EOPNOTSUPP) return failure;
    if (Failure kept = keepOlderAside()) return kept;
    if (Failure synced = syncFolderBeforeCommit(place.folder)) return synced;
    if (Failure placed = made.placeAt(backupName)) return placed;
    olderReplaced = true;
    // A rename onto another name of the same file changes nothing and leaves
    // both: where inode numbers do not tell links apart (sshfs), the older
    // backup can be the old file already. Its second name then goes.
    made.removeIfStillStanding();
    return std::nullopt;
}

// Gives the older "~" backup a second name, a temporary one, that its undo
// renames back: a hard link of it, or a copy of it where links are refused.
Failure PreparedBackups::keepOlderAside() {
    OldFile olderFile;
    olderFile.fd.reset(systemCalls.openat(place.folder, backupName.c_str(), openToRead, 0));
    if (!olderFile.fd.isOpen()) return errno;
    if (systemCalls.fstat(olderFile.fd.get(), &olderFile.status) != 0) return errno;
    if (!S_ISREG(olderFile.status.st_mode)) return EEXIST;  // swapped in since it was judged
    olderFile.readable = true;
    TemporaryName linked(place, backupName, *cleanUp);
    Failure failure = linked.linkFrom(olderFile.fd.get());
    if (!failure) {
        older.emplace(std::move(linked));
        return std::nullopt;
    }
    if (!linkRefused(*failure)) return failure;
    NewFile copy(place, backupName, *cleanUp);
    if (Failure made = makeCopyOf(copy, olderFile)) return made;
    if (Failure named = copy.takeTemporaryName()) return named;
    older.emplace(std::move(copy.temporaryName()));
    return std::nullopt;
}

Failure PreparedBackups::sync() noexcept {
    if (!madeSomething) return std::nullopt;
    return syncFolderBeforeCommit(place.folder);
}

Outcome PreparedBackups::prepare(const Target& target, const struct stat& folderStatus,
                                 const OldFile& old, const BackupRule& rule,
                                 std::string_view bytes) {
    if (!rule.keep && !rule.numbered) return {};
    place = target.place();
    Keeping keeping = whatToKeep(old, bytes, rule);
    if (!keeping.worthKeeping) return {};
    if (rule.numbered && !keeping.onlyAdds) {
        if (Failure failure = keepNumbered(target, old)) {
            Outcome failed = Outcome::failed(*failure, Where::numberedBackup);
            failed.blocking = std::move(blocking);
            return failed;
        }
    }
    if (rule.keep) {
        if (Failure failure = keepLast(target, folderStatus, old)) {
            return Outcome::failed(*failure, Where::backup);
        }
    }
    return Outcome::of(sync(), Where::backup);
}

std::string PreparedBackups::commit() noexcept {
    settled = true;
    older.reset();
    return std::move(numberedPath);
}

void PreparedBackups::abort() noexcept {
    if (settled) return;
    settled = true;  // undone once, whoever asks first
    if (older && olderReplaced) {
        // Swapped back, the new backup's name then goes with the temporary
        // name; renamed back where the names were not swapped.
        Failure failure = older->exchangeWith(backupName);
        if (failure) failure = older->placeAt(backupName);
        if (failure) {
            noteCleanUpFailure(*cleanUp, "restore", std::move(backupPath), *failure,
                               older->giveUp());
        }
    } else if (backupIsNew && systemCalls.unlinkat(place.folder, backupName.c_str(), 0) != 0) {
        noteCleanUpFailure(*cleanUp, "remove", std::move(backupPath), errno);
    }
    // An older backup that still stands in its place loses only its second name.
    older.reset();
    if (!numberedName.empty() && systemCalls.unlinkat(place.folder, numberedName.c_str(), 0) != 0) {
        noteCleanUpFailure(*cleanUp, "remove", std::move(numberedPath), errno);
    }
    numberedPath.clear();
    if (madeSomething) (void)syncFolderBeforeCommit(place.folder);
}
