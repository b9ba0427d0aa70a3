// The check before a change: the path rule, the rights of the effective user,
// the folder, the old file's backup and the backup's name, judged as the
// change would judge them, with nothing created.
#include "check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "paths.hpp"

namespace {

// How often a name that changes while it is judged is judged again.
constexpr int attemptsAtACheck = 3;

// A check's answer, or the word that the name changed under it.
struct Verdict {
    std::optional<Refusal> refusal;
    bool lookAgain = false;
};

Verdict refused(Refusal::Of what, int error) { return {Refusal{what, error}}; }
Verdict fileRefuses(int error) { return refused(Refusal::Of::file, error); }

// Why new content cannot come into folder under a name of its own, if it
// cannot: the folder's refusal (no right, a read-only file system), or
// another failure of the check itself.
Verdict folderRefuses(const std::string& folder) {
    if (systemCalls.access(folder.c_str(), W_OK | X_OK) == 0) return {};
    bool refused = errno == EACCES || errno == EPERM || errno == EROFS;
    return {Refusal{refused ? Refusal::Of::folder : Refusal::Of::file, errno}};
}

// Opens path where it stands, for writing and without waiting for a reader;
// a name that is no longer what its look-up found is looked at again.
Verdict openWhereItStands(const std::string& path, const struct stat& found) {
    Descriptor fd(systemCalls.open(path.c_str(), openToWriteInPlace, 0));
    if (!fd.isOpen()) return errno == ELOOP ? Verdict{{}, true} : fileRefuses(errno);
    struct stat status {};
    if (systemCalls.fstat(fd.get(), &status) != 0) return fileRefuses(errno);
    if (!sameFile(status, found) || (status.st_mode ^ found.st_mode) & S_IFMT) {
        return {{}, true};
    }
    return {};
}

// A pipe or a device: the path rule, then the right to write it. A pipe is
// not opened, since no reader may be there.
Verdict checkInPlace(const Target& target) {
    if (Failure failure = mayUse(*target.status, Use::writeInPlace)) return fileRefuses(*failure);
    if (!S_ISFIFO(target.status->st_mode)) return openWhereItStands(target.path, *target.status);
    if (systemCalls.access(target.path.c_str(), W_OK) != 0) return fileRefuses(errno);
    return {};
}

// What the backup step would meet: an old file worth keeping that can be
// neither linked (another user's, unreadable) nor copied, and a backup name
// that holds something other than a regular file that may be replaced.
Verdict checkBackup(const Target& target, const struct stat& folder, const BackupRule& rule) {
    OldFile old{Descriptor(systemCalls.open(target.path.c_str(), openToRead, 0)), *target.status};
    old.readable = old.fd.isOpen();
    if (!judge(old, "", rule.unlessHolding).worthKeeping) return {};
    if (!old.readable && old.status.st_uid != systemCalls.geteuid()) {
        return refused(Refusal::Of::reading, EACCES);
    }
    std::string backup = target.path + "~";
    struct stat found {};
    if (systemCalls.lstat(backup.c_str(), &found) != 0) {
        return errno == ENOENT ? Verdict{} : refused(Refusal::Of::backup, errno);
    }
    if (sameFile(found, old.status)) return {};
    if (Failure failure = mayTakeBackupName(found, folder)) {
        return refused(Refusal::Of::backup, *failure);
    }
    return {};
}

// A regular file is replaced by a new one in its folder.
Verdict checkReplacing(const Target& target, const BackupRule& rule) {
    if (Verdict opened = openWhereItStands(target.path, *target.status);
        opened.refusal || opened.lookAgain) {
        return opened;
    }
    std::string folder = folderOf(target.path);
    if (Verdict verdict = folderRefuses(folder); verdict.refusal) return verdict;
    struct stat folderStatus {};
    if (Failure failure = statusOf(folder, folderStatus)) return fileRefuses(*failure);
    if (!mayReplaceIn(folderStatus, *target.status)) return refused(Refusal::Of::replacing, EPERM);
    if (!rule.keep) return {};
    return checkBackup(target, folderStatus, rule);
}

Verdict checkOnce(const char* name, const BackupRule& rule) {
    Target target;
    if (Failure failure = findTarget(name, target)) return fileRefuses(*failure);
    if (!target.status) return folderRefuses(folderOf(target.path));
    if (!S_ISREG(target.status->st_mode)) return checkInPlace(target);
    return checkReplacing(target, rule);
}

}  // namespace

std::optional<Refusal> checkWritable(const char* name, const BackupRule& backup) {
    for (int attempt = 1;; ++attempt) {
        Verdict verdict = checkOnce(name, backup);
        if (!verdict.lookAgain) return verdict.refusal;
        if (attempt == attemptsAtACheck) return Refusal{Refusal::Of::file, EAGAIN};
    }
}
