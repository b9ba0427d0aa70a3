// The check before a change: the path rule, the rights of the effective user,
// the folder, the old file's backup and the backup's name, judged as the
// change would judge them, with nothing created.
#include "check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "paths.hpp"

namespace {

Outcome fileRefuses(int error) { return Outcome::failed(error, Where::file); }

// Why new content cannot come into folder under a name of its own, if it
// cannot: the folder's refusal (no right, a read-only file system), or
// another failure of the check itself.
Outcome folderRefuses(int folder) {
    if (systemCalls.faccessat(folder, ".", W_OK | X_OK) == 0) return {};
    bool refused = errno == EACCES || errno == EPERM || errno == EROFS;
    return Outcome::failed(errno, refused ? Where::folder : Where::file);
}

// Opens the target where it stands, for writing and without waiting for a
// reader; a name that is no longer what its look-up found is looked at again.
Outcome openWhereItStands(const Target& target) {
    const struct stat& found = *target.status;
    Descriptor fd(systemCalls.openat(target.folder(), target.name.c_str(), openToWriteInPlace, 0));
    if (!fd.isOpen()) return errno == ELOOP ? Outcome::lookAgain() : fileRefuses(errno);
    struct stat status {};
    if (systemCalls.fstat(fd.get(), &status) != 0) return fileRefuses(errno);
    if (!sameFile(status, found) || (status.st_mode ^ found.st_mode) & S_IFMT) {
        return Outcome::lookAgain();
    }
    return {};
}

// A pipe or a device: the path rule, then the right to write it. A pipe is
// not opened, since no reader may be there.
Outcome checkInPlace(const Target& target) {
    if (Failure failure = mayUse(*target.status, Use::writeInPlace)) return fileRefuses(*failure);
    if (!S_ISFIFO(target.status->st_mode)) return openWhereItStands(target);
    if (systemCalls.faccessat(target.folder(), target.name.c_str(), W_OK) != 0) {
        return fileRefuses(errno);
    }
    return {};
}

// Opens the old file to be read, judged by its own status: a name that no
// longer leads to the regular file looked up is looked at again, so that
// nothing else (a pipe swapped in, whose reads would wait) is read.
Outcome openOldFile(const Target& target, OldFile& old) {
    old.fd.reset(systemCalls.openat(target.folder(), target.name.c_str(), openToRead, 0));
    old.readable = old.fd.isOpen();
    if (!old.readable) {
        if (errno == ELOOP) return Outcome::lookAgain();
        old.status = *target.status;
        return {};
    }
    if (systemCalls.fstat(old.fd.get(), &old.status) != 0) return fileRefuses(errno);
    if (!S_ISREG(old.status.st_mode) || !sameFile(old.status, *target.status)) {
        return Outcome::lookAgain();
    }
    return {};
}

// What the numbered backup would meet: no number left (the largest there
// is stands), no free name found in a folder that cannot be read, or a name
// too long for the folder.
Outcome checkNumbered(const Target& target) {
    NumbersToTry numbers;
    std::string blocking;
    if (Failure failure = numbersToTry(target, numbers, blocking)) {
        Outcome refused = Outcome::failed(*failure, Where::numberedBackup);
        refused.blocking = std::move(blocking);
        return refused;
    }
    if (numberedBackupName(target.name, numbers.first).size() > NAME_MAX) {
        return Outcome::failed(ENAMETOOLONG, Where::numberedBackup);
    }
    return {};
}

// What the backup steps would meet: an old file worth keeping that can be
// neither linked (another user's, unreadable) nor copied, a numbered backup
// that cannot be made, and a "~" name that holds something other than a
// regular file that may be replaced.
Outcome checkBackup(const Target& target, const struct stat& folder, const BackupRule& rule) {
    OldFile old;
    if (Outcome opened = openOldFile(target, old); !opened.isDone()) return opened;
    if (!isWorthKeeping(old, rule)) return {};
    if (!old.readable && old.status.st_uid != systemCalls.geteuid()) {
        return Outcome::failed(EACCES, Where::reading);
    }
    // Whether a save would only add is not known yet, and emptying never
    // does: the numbered backup is judged whenever the rule makes one.
    if (rule.numbered) {
        if (Outcome numbered = checkNumbered(target); !numbered.isDone()) return numbered;
    }
    std::string backup = lastBackupName(target.name);
    struct stat found {};
    if (systemCalls.fstatat(target.folder(), backup.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Outcome{} : Outcome::failed(errno, Where::backup);
    }
    if (sameFile(found, old.status)) return {};
    if (Failure failure = mayTakeBackupName(found, folder)) {
        return Outcome::failed(*failure, Where::backup);
    }
    return {};
}

// A regular file is replaced by a new one in its folder.
Outcome checkReplacing(const Target& target, const BackupRule& rule) {
    if (Outcome opened = openWhereItStands(target); !opened.isDone()) return opened;
    if (Outcome refused = folderRefuses(target.folder()); !refused.isDone()) return refused;
    struct stat folderStatus {};
    if (Failure failure = statusOfFolder(target.folder(), folderStatus)) {
        return fileRefuses(*failure);
    }
    if (!mayReplaceIn(folderStatus, *target.status)) {
        return Outcome::failed(EPERM, Where::replacing);
    }
    if (!rule.keep) return {};
    return checkBackup(target, folderStatus, rule);
}

Outcome checkOnce(const char* name, const BackupRule& rule) {
    Target target;
    if (Failure failure = findTarget(name, target)) return fileRefuses(*failure);
    if (!target.status) return folderRefuses(target.folder());
    if (!S_ISREG(target.status->st_mode)) return checkInPlace(target);
    return checkReplacing(target, rule);
}

}  // namespace

std::optional<Refusal> checkWritable(const char* name, const BackupRule& backup) {
    Outcome checked = lookingAgainWhileItChanges([&] { return checkOnce(name, backup); });
    switch (checked.ends) {
        case Outcome::Ends::done: return std::nullopt;
        case Outcome::Ends::failed:
            return Refusal{checked.where, checked.error, std::move(checked.blocking)};
        case Outcome::Ends::lookAgain: break;
    }
    return Refusal{Where::file, EAGAIN};  // the name kept changing under the check
}
