// The protocol of one change of a file, and the writes in place.
//
// A change of a regular or missing file, step by step:
//    step          function                      what is true after it
//    1 look up     findTarget (putOnce)          the file the name leads to, by the one rule
//      lock        FolderLock (replaceWhole)     no other run changes this folder meanwhile
//      clear       clearLeftovers                what earlier runs left is gone or kept
//    2 open        openOldFile                   the old file is open once, the one looked up
//    3 judge       holdsExactly                  a file that holds the bytes is only synced
//    4 new file    NewFile::make                 the bytes are in a file of no name, synced
//    5 backups     PreparedBackups::prepare      the backups stand under their names, synced
//    6 name        NewFile::takeTemporaryName    the new file has a temporary name, closed
//    7 last look   stillNamesTheJudgedFile       the name still leads to the file of step 2
//    8 rename      TemporaryName::placeAt        the change is made: no return from here
//    9 sync        syncFolder                    the rename lasts through a power cut
//   10 commit      PreparedBackups::commit       the older backup's temporary name is gone
// Until step 8 a failure, a signal (held meanwhile) or a lack of memory
// undoes step 5 and removes 4 and 6, through their owners' destructors; a
// name found changed at step 2 or 7 starts the change over at step 1. From
// step 8 on nothing allocates and nothing fails.
#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>

#include "paths.hpp"
#include "signals.hpp"

namespace {

// Opens the regular file that target names, as it was looked up.
Outcome openOldFile(const Target& target, OldFile& old) {
    const char* name = target.name.c_str();
    old.fd.reset(systemCalls.openat(target.folder(), name, openToRead, 0));
    old.readable = old.fd.isOpen();
    if (!old.fd.isOpen() && errno == EACCES) {
        old.fd.reset(systemCalls.openat(target.folder(), name, openAsPathOnly, 0));
    }
    if (!old.fd.isOpen()) {
        return errno == ELOOP || errno == ENOENT ? Outcome::lookAgain() : Outcome::failed(errno);
    }
    if (systemCalls.fstat(old.fd.get(), &old.status) != 0) return Outcome::failed(errno);
    if (!S_ISREG(old.status.st_mode) || !sameFile(old.status, *target.status)) {
        return Outcome::lookAgain();
    }
    return {};
}

// Whether the old file holds bytes already; it is read only where the sizes
// match.
bool holdsExactly(const OldFile& old, std::string_view bytes) {
    if (!old.readable || static_cast<std::uintmax_t>(old.status.st_size) != bytes.size()) {
        return false;
    }
    const std::string* held = old.content(bytes.size());
    return held && *held == bytes;
}

// The last look before the rename: the file that was judged still has its
// name (or there is still none).
Outcome stillNamesTheJudgedFile(const Target& target, const OldFile& old) {
    struct stat status {};
    if (systemCalls.fstatat(target.folder(), target.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) !=
        0) {
        if (errno != ENOENT) return Outcome::failed(errno);
        return target.status ? Outcome::lookAgain() : Outcome{};
    }
    if (!target.status || !sameFile(status, old.status)) return Outcome::lookAgain();
    return {};
}

// Steps 6 to 10: takes the old file's name for file, where the last look
// finds it the one that was judged, and keeps the backups.
Outcome commit(const Target& target, const OldFile& old, NewFile& file, PreparedBackups& backups,
               ChangeOutcome& made) {
    // Named first, so that the last look comes just before the rename.
    Outcome placed = Outcome::of(file.takeTemporaryName());
    if (placed.isDone()) placed = stillNamesTheJudgedFile(target, old);
    if (placed.isDone()) placed = Outcome::of(file.placeAt(target.name));
    if (!placed.isDone()) return placed;
    // The rename lasts before the older backup goes: then one of the two
    // holds it, whatever a power cut keeps.
    syncFolder(target.folder());
    made.numberedAlready = backups.numberedStoodAlready();
    made.numberedBackup = backups.commit();
    return {};
}

// One attempt at replacing target, in a folder of folderStatus, with bytes.
Outcome replaceOnce(const Target& target, const struct stat& folderStatus, std::string_view bytes,
                    const BackupRule& rule, ChangeOutcome& made) {
    OldFile old;
    if (target.status) {
        if (Outcome opened = openOldFile(target, old); !opened.isDone()) return opened;
        if (!mayReplaceIn(folderStatus, old.status)) return Outcome::failed(EPERM);
        // What the file holds already is only synced: the backups stay as they are.
        if (holdsExactly(old, bytes)) {
            Outcome synced = Outcome::of(syncFile(old.fd.get()));
            if (synced.isDone()) syncFolder(target.folder());
            return synced;
        }
    }
    NewFile file(target.place(), target.name, made.cleanUp);
    const OldFile* like = target.status ? &old : nullptr;
    if (Failure failure = file.make(like, [bytes](int fd) { return writeAll(fd, bytes); })) {
        return Outcome::failed(*failure);
    }
    PreparedBackups backups(made.cleanUp);
    if (target.status) {
        Outcome prepared = backups.prepare(target, folderStatus, old, rule, bytes);
        if (!prepared.isDone()) return prepared;
    }
    return commit(target, old, file, backups, made);
}

// Replaces a regular or missing target whole, signals held.
Outcome replaceWhole(const Target& target, std::string_view bytes, const BackupRule& rule,
                     ChangeOutcome& made) {
    HeldSignals held;
    IgnoredSignal sizeLimit(SIGXFSZ);
    struct stat folderStatus {};
    if (Failure failure = statusOfFolder(target.folder(), folderStatus)) {
        return Outcome::failed(*failure);
    }
    FolderLock lock(target.folder());
    if (lock.held()) clearLeftovers(target, rule, made.leftovers);
    return replaceOnce(target, folderStatus, bytes, rule, made);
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
Outcome putInPlace(const Target& target, std::string_view bytes, InPlace inPlace) {
    Descriptor fd(systemCalls.openat(target.folder(), target.name.c_str(), openToWriteInPlace, 0));
    if (!fd.isOpen()) return errno == ELOOP ? Outcome::lookAgain() : Outcome::failed(errno);
    struct stat status {};
    if (systemCalls.fstat(fd.get(), &status) != 0) return Outcome::failed(errno);
    if (S_ISREG(status.st_mode)) return Outcome::lookAgain();
    if (Failure failure = mayUse(status, Use::writeInPlace)) return Outcome::failed(*failure);
    if (inPlace == InPlace::openAndClose) return Outcome::of(fd.closeChecked());
    return Outcome::of(writeInPlace(fd, bytes));
}

Outcome putOnce(const char* name, std::string_view bytes, const BackupRule& backup, InPlace inPlace,
                ChangeOutcome& made) {
    Target target;
    if (Failure failure = findTarget(name, target)) return Outcome::failed(*failure);
    if (target.status && !S_ISREG(target.status->st_mode)) {
        if (Failure failure = mayUse(*target.status, Use::writeInPlace)) {
            return Outcome::failed(*failure);
        }
        return putInPlace(target, bytes, inPlace);
    }
    return replaceWhole(target, bytes, backup, made);
}

ChangeOutcome putIntoFile(const char* name, std::string_view bytes, const BackupRule& backup,
                          InPlace inPlace) {
    ChangeOutcome made;
    try {
        made.cleanUp.reserve(roomForCleanUpFailures);
        Outcome outcome =
            lookingAgainWhileItChanges([&] { return putOnce(name, bytes, backup, inPlace, made); });
        // A file that keeps changing under the change is left to its changer.
        if (outcome.ends == Outcome::Ends::lookAgain) outcome = Outcome::failed(EAGAIN);
        if (!outcome.isDone()) {
            made.failure = outcome.error;
            made.where = outcome.where;
            made.blocking = std::move(outcome.blocking);
        }
    } catch (const std::bad_alloc&) {
        made.failure = ENOMEM;
        made.where = Where::file;
    }
    return made;
}

}  // namespace

ChangeOutcome replaceFile(const char* name, std::string_view bytes, const BackupRule& backup) {
    return putIntoFile(name, bytes, backup, InPlace::write);
}

ChangeOutcome emptyFile(const char* name, const BackupRule& backup) {
    return putIntoFile(name, {}, backup, InPlace::openAndClose);
}
