// The protocol of one change of a file: the old file judged once, the new file
// made, the backup step, the last look, the rename and the folder's sync; and
// the writes in place.
#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "paths.hpp"
#include "signals.hpp"

namespace {

// How an attempt at a change, or a step of one, ended: done, failed with an
// errno, or finding that the name no longer names the file that was judged
// (another program swapped it meanwhile), so that the change starts over.
struct Attempt {
    enum class Ends { done, failed, startOver };
    Ends ends = Ends::done;
    int error = 0;
    bool inBackup = false;          // the failure was a backup's: nothing was changed
    bool inNumberedBackup = false;  // and that backup the numbered one
    std::string numbered = {};      // the numbered backup that a change made

    static Attempt of(Failure failure) {
        Attempt attempt;
        if (failure) {
            attempt.ends = Ends::failed;
            attempt.error = *failure;
        }
        return attempt;
    }
    static Attempt startOver() {
        Attempt attempt;
        attempt.ends = Ends::startOver;
        return attempt;
    }
};

// How often a change starts over before it gives up with EAGAIN.
constexpr int attemptsAtAChange = 3;

// Opens the regular file that target names, as it was looked up.
Attempt openOldFile(const Target& target, OldFile& old) {
    const char* path = target.path.c_str();
    old.fd.reset(systemCalls.open(path, openToRead, 0));
    old.readable = old.fd.isOpen();
    if (!old.fd.isOpen() && errno == EACCES) {
        old.fd.reset(systemCalls.open(path, openAsPathOnly, 0));
    }
    if (!old.fd.isOpen()) {
        return errno == ELOOP || errno == ENOENT ? Attempt::startOver() : Attempt::of(errno);
    }
    if (systemCalls.fstat(old.fd.get(), &old.status) != 0) return Attempt::of(errno);
    if (!S_ISREG(old.status.st_mode) || !sameFile(old.status, *target.status)) {
        return Attempt::startOver();
    }
    return {};
}

// The last look before the rename: the file that was judged still has its
// name (or there is still none).
Attempt stillNamesTheJudgedFile(const Target& target, const OldFile& old) {
    struct stat status {};
    if (systemCalls.lstat(target.path.c_str(), &status) != 0) {
        if (errno != ENOENT) return Attempt::of(errno);
        return target.status ? Attempt::startOver() : Attempt{};
    }
    if (!target.status || !sameFile(status, old.status)) return Attempt::startOver();
    return {};
}

// Takes the old file's name for file, where the last look finds it the one
// that was judged; the backups are kept when that worked and undone otherwise.
Attempt commit(const Target& target, const OldFile& old, NewFile& file, PreparedBackups& backups) {
    // Named first, so that the last look comes just before the rename.
    Attempt done = Attempt::of(file.takeTemporaryName());
    if (done.ends == Attempt::Ends::done) done = stillNamesTheJudgedFile(target, old);
    if (done.ends == Attempt::Ends::done) done = Attempt::of(file.placeAt(target.path));
    if (done.ends != Attempt::Ends::done) {
        backups.abort();
        return done;
    }
    // The rename lasts before the older backup goes: then one of the two
    // holds it, whatever a power cut keeps.
    syncFolder(folderOf(target.path));
    done.numbered = backups.numbered();
    backups.commit();
    return done;
}

// The backups that the rule asks of this change, with their names synced;
// a failure says which of them it was.
Attempt prepareBackups(PreparedBackups& backups, const Target& target,
                       const struct stat& folderStatus, const OldFile& old, const BackupRule& rule,
                       const Judgement& judgement) {
    auto failedIn = [](Failure failure, bool numbered) {
        Attempt attempt = Attempt::of(failure);
        attempt.inBackup = failure.has_value();
        attempt.inNumberedBackup = numbered && failure.has_value();
        return attempt;
    };
    if (!judgement.worthKeeping) return {};
    if (rule.numbered && !judgement.onlyAdds) {
        if (Failure failure = backups.keepNumbered(target.path, old))
            return failedIn(failure, true);
    }
    if (rule.keep) {
        if (Failure failure = backups.keepLast(target.path, folderStatus, old)) {
            return failedIn(failure, false);
        }
    }
    return failedIn(backups.sync(), false);
}

// One attempt at replacing target with bytes, in a folder of folderStatus.
Attempt replaceOnce(const Target& target, const struct stat& folderStatus, std::string_view bytes,
                    const BackupRule& rule, CleanUpLog& log) {
    OldFile old;
    Judgement judgement;
    if (target.status) {
        if (Attempt opened = openOldFile(target, old); opened.ends != Attempt::Ends::done) {
            return opened;
        }
        if (!mayReplaceIn(folderStatus, old.status)) return Attempt::of(EPERM);
        judgement = judge(old, bytes, rule.unlessHolding);
    }
    // What the file holds already is only synced: the backups stay as they are.
    if (judgement.holdsTheNewContent) {
        Attempt synced = Attempt::of(syncFile(old.fd.get()));
        if (synced.ends == Attempt::Ends::done) syncFolder(folderOf(target.path));
        return synced;
    }

    NewFile file(folderOf(target.path), nameOf(target.path), log);
    Original original{old.fd.get(), old.status};
    const Original* like = target.status ? &original : nullptr;
    if (Failure failure = file.make(like, [bytes](int fd) { return writeAll(fd, bytes); })) {
        return Attempt::of(failure);
    }
    PreparedBackups backups(log);
    if (Attempt prepared = prepareBackups(backups, target, folderStatus, old, rule, judgement);
        prepared.ends != Attempt::Ends::done) {
        backups.abort();
        return prepared;
    }
    return commit(target, old, file, backups);
}

// Replaces a regular or missing target whole, signals held.
Attempt replaceWhole(const Target& target, std::string_view bytes, const BackupRule& rule,
                     CleanUpLog& log) {
    HeldSignals held;
    IgnoredSignal sizeLimit(SIGXFSZ);
    std::string folder = folderOf(target.path);
    struct stat folderStatus {};
    if (Failure failure = statusOf(folder, folderStatus)) return Attempt::of(failure);
    return replaceOnce(target, folderStatus, bytes, rule, log);
}

// Writes bytes over a device or a pipe where it stands.
Failure writeInPlace(Descriptor& fd, std::string_view bytes) {
    IgnoredSignal brokenPipe(SIGPIPE);
    IgnoredSignal sizeLimit(SIGXFSZ);
    if (!clearNonBlocking(fd.get())) return errno;  // the writes wait for the reader
    if (Failure failure = writeAll(fd.get(), bytes)) return failure;
    if (systemCalls.fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) {
        return errno;  // devices and pipes that cannot sync are no failure
    }
    return fd.closeChecked();
}

enum class InPlace { write, openAndClose };

// Opens a target that was not a regular file where it stands, without
// waiting for a pipe's reader, without truncating it and without following a
// link put there since its look-up; one that has become a regular file or a
// link meanwhile is looked up again.
Attempt putInPlace(const Target& target, std::string_view bytes, InPlace inPlace) {
    Descriptor fd(systemCalls.open(target.path.c_str(), openToWriteInPlace, 0));
    if (!fd.isOpen()) return errno == ELOOP ? Attempt::startOver() : Attempt::of(errno);
    struct stat status {};
    if (systemCalls.fstat(fd.get(), &status) != 0) return Attempt::of(errno);
    if (S_ISREG(status.st_mode)) return Attempt::startOver();
    if (Failure failure = mayUse(status, Use::writeInPlace)) return Attempt::of(failure);
    if (inPlace == InPlace::openAndClose) return Attempt::of(fd.closeChecked());
    return Attempt::of(writeInPlace(fd, bytes));
}

Attempt putOnce(const char* name, std::string_view bytes, const BackupRule& backup, InPlace inPlace,
                CleanUpLog& log) {
    Target target;
    if (Failure failure = findTarget(name, target)) return Attempt::of(failure);
    if (target.status && !S_ISREG(target.status->st_mode)) {
        if (Failure failure = mayUse(*target.status, Use::writeInPlace)) {
            return Attempt::of(failure);
        }
        return putInPlace(target, bytes, inPlace);
    }
    return replaceWhole(target, bytes, backup, log);
}

ChangeOutcome putIntoFile(const char* name, std::string_view bytes, const BackupRule& backup,
                          InPlace inPlace) {
    ChangeOutcome outcome;
    try {
        outcome.cleanUp.reserve(roomForCleanUpFailures);
        for (int attempt = 0; attempt < attemptsAtAChange; ++attempt) {
            Attempt made = putOnce(name, bytes, backup, inPlace, outcome.cleanUp);
            if (made.ends == Attempt::Ends::startOver) continue;
            if (made.ends == Attempt::Ends::failed) outcome.failure = made.error;
            outcome.inBackup = made.inBackup;
            outcome.inNumberedBackup = made.inNumberedBackup;
            outcome.numberedBackup = std::move(made.numbered);
            return outcome;
        }
        outcome.failure = EAGAIN;  // the file kept changing under the save
    } catch (const std::bad_alloc&) {
        outcome.failure = ENOMEM;
    }
    return outcome;
}

}  // namespace

ChangeOutcome replaceFile(const char* name, std::string_view bytes, const BackupRule& backup) {
    return putIntoFile(name, bytes, backup, InPlace::write);
}

ChangeOutcome emptyFile(const char* name, const BackupRule& backup) {
    return putIntoFile(name, {}, backup, InPlace::openAndClose);
}
