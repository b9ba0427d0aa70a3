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

// Hard links are refused where the file system has none (EPERM, EOPNOTSUPP),
// or no more for this file (EMLINK), where the protected hardlinks rule
// refuses them (EPERM), and without /proc (ENOENT).
bool linkRefused(int error) {
    return error == EPERM || error == EXDEV || error == EMLINK || error == EOPNOTSUPP ||
           error == ENOENT;
}

// The highest N of the names "base.~N~" in folder, 0 for none.
Failure highestNumber(int folder, const std::string& base, unsigned long& highest) {
    Descriptor fd(systemCalls.openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!fd.isOpen()) return errno;
    std::string prefix = base + ".~";
    highest = 0;
    alignas(dirent64) std::array<char, 1 << 15> entries;
    for (;;) {
        ssize_t got = systemCalls.getdents64(fd.get(), entries.data(), entries.size());
        if (got < 0) return errno;
        if (got == 0) return std::nullopt;
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries.data() + at);
            at += entry->d_reclen;
            std::string_view name = entry->d_name;
            if (!name.starts_with(prefix) || !name.ends_with('~')) continue;
            std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 1);
            unsigned long number = 0;
            auto [end, error] = std::from_chars(digits.begin(), digits.end(), number);
            if (error == std::errc() && end == digits.end() && !digits.empty()) {
                highest = std::max(highest, number);
            }
        }
    }
}

// Makes copy a copy of the old file, with its mode and owners, where its
// second name was refused. A file open as a path only cannot be copied: the
// user may not read it.
Failure makeCopyOf(NewFile& copy, const OldFile& old) {
    if (!old.readable) return EACCES;
    int source = old.fd.get();
    return copy.make(&old, [source](int to) { return copyContent(source, to); });
}

// Links the old file, or else a copy of it, as name in place; EEXIST where
// a name stands there already.
Failure linkOrCopyAs(const Place& place, const std::string& name, const OldFile& old,
                     CleanUpLog& log) {
    ProcPath from(old.fd.get());
    if (systemCalls.linkat(AT_FDCWD, from.c_str(), place.folder, name.c_str(), AT_SYMLINK_FOLLOW) ==
        0) {
        return std::nullopt;
    }
    if (!linkRefused(errno)) return errno;
    NewFile copy(place, name, log);
    if (Failure failure = makeCopyOf(copy, old)) return failure;
    return copy.linkAs(name);
}

}  // namespace

Failure mayTakeBackupName(const struct stat& found, const struct stat& folder) {
    if (S_ISDIR(found.st_mode)) return EISDIR;
    if (!S_ISREG(found.st_mode)) return EEXIST;
    if (!mayReplaceIn(folder, found)) return EPERM;
    return std::nullopt;
}

Failure PreparedBackups::keepNumbered(const Target& target, const OldFile& old) {
    unsigned long highest = 0;
    if (Failure failure = highestNumber(place.folder, target.name, highest)) return failure;
    // A number that another run takes meanwhile is passed for the next one.
    for (unsigned long number = highest + 1; number <= highest + 100; ++number) {
        // Both names first, so that what is made is always undone.
        std::string name = numberedBackupName(target.name, number);
        std::string path = numberedBackupName(target.path, number);
        Failure failure = linkOrCopyAs(place, name, old, *cleanUp);
        if (!failure) {
            numberedPath = std::move(path);
            numberedName = std::move(name);
            madeSomething = true;
            return std::nullopt;
        }
        if (*failure != EEXIST) return failure;
    }
    return EEXIST;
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
// name: in one step where the file system swaps two names, else in two.
Failure PreparedBackups::replaceOlder(TemporaryName& made) {
    Failure failure = made.exchangeWith(backupName);
    if (!failure) {
        older.emplace(std::move(made));  // its name holds the older backup now
        return std::nullopt;
    }
    if (*failure != EINVAL && *failure != ENOSYS && *failure != EOPNOTSUPP) return failure;
    TemporaryName aside(place, backupName, *cleanUp);
    if (Failure moved = aside.takeFrom(backupName)) return moved;
    older.emplace(std::move(aside));
    return made.placeAt(backupName);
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
            return Outcome::failed(*failure, Where::numberedBackup);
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
    if (older) {
        // Swapped back, the new backup's name then goes with the temporary
        // name; renamed back where the names were not swapped.
        Failure failure = older->exchangeWith(backupName);
        if (failure) failure = older->placeAt(backupName);
        if (failure) {
            noteCleanUpFailure(*cleanUp, "restore", std::move(backupPath), *failure,
                               older->giveUp());
        }
        older.reset();
    } else if (backupIsNew && systemCalls.unlinkat(place.folder, backupName.c_str(), 0) != 0) {
        noteCleanUpFailure(*cleanUp, "remove", std::move(backupPath), errno);
    }
    if (!numberedName.empty() && systemCalls.unlinkat(place.folder, numberedName.c_str(), 0) != 0) {
        noteCleanUpFailure(*cleanUp, "remove", std::move(numberedPath), errno);
    }
    numberedPath.clear();
    if (madeSomething) (void)syncFolderBeforeCommit(place.folder);
}
