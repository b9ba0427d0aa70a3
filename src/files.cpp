// The file layer: opening files for reading without hanging, and replacing,
// writing in place or emptying a file so that nothing is lost or left behind.
// Every system call on a file goes through systemCalls.
#include "files.hpp"

#include <fcntl.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <utility>

namespace {

void closeQuietly(int fd) { (void)systemCalls.close(fd); }

}  // namespace

// ---- Descriptors ---------------------------------------------------------------

void Descriptor::reset(int opened) {
    int error = errno;  // what made opened -1, for the caller to report
    if (fd >= 0) closeQuietly(fd);
    fd = opened;
    errno = error;
}

Failure Descriptor::closeChecked() {
    if (systemCalls.close(std::exchange(fd, -1)) != 0) return errno;
    return std::nullopt;
}

// ---- Reading -----------------------------------------------------------------

Descriptor openForReading(const char* path) {
    Descriptor fd(systemCalls.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
    if (!fd.isOpen()) return fd;
    struct stat status {};
    bool readable = systemCalls.fstat(fd.get(), &status) == 0 &&
                    (S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode));
    // From here on a read waits for a pipe's writer, as reads of a file do.
    if (!readable || !clearNonBlocking(fd.get())) fd.reset();
    return fd;
}

bool clearNonBlocking(int fd) {
    int flags = systemCalls.getFlags(fd);
    return flags >= 0 && systemCalls.setFlags(fd, flags & ~O_NONBLOCK) == 0;
}

std::streamsize DescriptorReader::xsgetn(char* into, std::streamsize count) {
    if (count <= 0) return 0;
    if (gptr() < egptr()) {
        *into = *gptr();
        gbump(1);
        return 1;
    }
    return readInto(into, count);
}

DescriptorReader::int_type DescriptorReader::underflow() {
    if (readInto(&single, 1) == 0) return traits_type::eof();
    setg(&single, &single, &single + 1);
    return traits_type::to_int_type(single);
}

std::streamsize DescriptorReader::readInto(char* into, std::streamsize count) {
    if (readError != 0 || count <= 0) return 0;
    ssize_t got = readSome(fd, into, static_cast<std::size_t>(count));
    if (got >= 0) return got;
    readError = errno;
    return 0;
}

// ---- Writing -----------------------------------------------------------------

namespace {

// Holds back, for its lifetime, every signal that would end the program and
// can be held: one that arrives while a temporary file exists, or before the
// folder that holds the new file is synced, acts only afterwards. The faults
// that the program itself would cause are left alone, so are the signals that
// stop or are ignored by default, and SIGXFSZ, which is ignored instead.
class HeldSignals {
  public:
    HeldSignals() {
        sigset_t held;
        sigfillset(&held);
        for (int left : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGXFSZ, SIGCHLD, SIGCONT,
                         SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH}) {
            sigdelset(&held, left);
        }
        sigprocmask(SIG_BLOCK, &held, &previous);
    }
    ~HeldSignals() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

  private:
    sigset_t previous{};
};

// Ignores a signal for its lifetime: a write past the file-size limit
// (SIGXFSZ) or into a pipe whose reader left (SIGPIPE) then fails with an
// error that is reported, instead of ending the program.
class IgnoredSignal {
  public:
    explicit IgnoredSignal(int ignored) : signal(ignored) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(signal, &ignore, &previous);
    }
    ~IgnoredSignal() { sigaction(signal, &previous, nullptr); }
    IgnoredSignal(const IgnoredSignal&) = delete;
    IgnoredSignal& operator=(const IgnoredSignal&) = delete;

  private:
    int signal;
    struct sigaction previous {};
};

// Not an errno: the file that a change judged is no longer the one its name
// names (another program swapped it meanwhile), so the change starts over.
constexpr int changedMeanwhile = -1;
// How often a change starts over before it gives up with EAGAIN.
constexpr int attemptsAtAChange = 3;

std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

Failure statusOf(const std::string& path, struct stat& status) {
    if (systemCalls.stat(path.c_str(), &status) != 0) return errno;
    return std::nullopt;
}

Failure accessible(const std::string& path, int rights) {
    if (systemCalls.access(path.c_str(), rights) != 0) return errno;
    return std::nullopt;
}

// In a folder with the sticky bit, only the file's owner, the folder's owner
// or root may remove or replace one of its names; elsewhere anyone who may
// write the folder.
bool mayReplaceIn(const struct stat& folder, const struct stat& file) {
    if ((folder.st_mode & S_ISVTX) == 0) return true;
    uid_t user = ::geteuid();
    return user == 0 || file.st_uid == user || folder.st_uid == user;
}

// ---- Following links

// The file as it is on disk: its symbolic links followed to the file they
// name, so that a link stays a link. status is empty while that file does not
// exist yet.
struct Target {
    std::string path;
    std::optional<struct stat> status;
};

constexpr int maxLinksFollowed = 40;
// The longest target a link may have: PATH_MAX counts its NUL as well.
constexpr std::size_t longestLinkTarget = 4095;

Failure readLink(const std::string& path, std::string& linked) {
    char bytes[longestLinkTarget + 1];
    ssize_t length = systemCalls.readlink(path.c_str(), bytes, sizeof bytes);
    if (length < 0) return errno;
    // A target that fills the buffer may have been cut.
    if (static_cast<std::size_t>(length) >= sizeof bytes) return ENAMETOOLONG;
    linked.assign(bytes, static_cast<std::size_t>(length));
    return std::nullopt;
}

// The kernel's protected_symlinks rule, kept whatever the machine's setting:
// a link in a folder that has the sticky bit and that others may write (such
// as /tmp) is followed only when it belongs to the process's user or to the
// folder's owner, so that no one can point a shared name at a file of ours.
Failure mayFollow(const std::string& path, const struct stat& link) {
    struct stat folder {};
    if (Failure failure = statusOf(folderOf(path), folder)) return failure;
    bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    if (shared && link.st_uid != ::geteuid() && link.st_uid != folder.st_uid) return EACCES;
    return std::nullopt;
}

Failure findTarget(const char* name, Target& target) {
    std::string path = name;
    for (int links = 0; links <= maxLinksFollowed; ++links) {
        struct stat status {};
        if (systemCalls.lstat(path.c_str(), &status) != 0) {
            if (errno != ENOENT) return errno;
            target = {path, std::nullopt};
            return std::nullopt;
        }
        if (!S_ISLNK(status.st_mode)) {
            target = {path, status};
            return std::nullopt;
        }
        if (Failure failure = mayFollow(path, status)) return failure;
        std::string linked;
        if (Failure failure = readLink(path, linked)) return failure;
        // A relative link is read from the folder that holds it.
        path = linked.starts_with('/') || path.find('/') == std::string::npos
                   ? linked
                   : folderOf(path) + "/" + linked;
    }
    return ELOOP;
}

// ---- Temporary names

// Tidying up on the way out of a failed change notes what fails. Room is
// made before the change starts, so that noting never allocates (it may
// happen while memory runs out) and nothing is lost past that room.
constexpr std::size_t roomForCleanUpFailures = 8;

void noteCleanUpFailure(std::vector<CleanUpFailure>& log, const char* action, std::string&& path,
                        int error) {
    if (log.size() < log.capacity()) log.push_back({action, std::move(path), error});
}

// The temporary name of a file beside name in folder, as mkstemp takes it:
// ".name.XXXXXX", where the six X stand for random letters or digits.
std::string temporaryPattern(const std::string& folder, const std::string& name) {
    return folder + "/." + name + ".XXXXXX";
}

// Fills the six X at the end of a pattern with random letters or digits.
void drawTemporaryName(std::string& pattern) {
    static std::mt19937 random{std::random_device{}()};
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    for (std::size_t i = pattern.size() - 6; i < pattern.size(); ++i) {
        pattern[i] = letters[pick(random)];
    }
}

// "/proc/self/fd/N" of an open descriptor, built without allocating.
class ProcPath {
  public:
    explicit ProcPath(int fd) {
        constexpr std::string_view prefix = "/proc/self/fd/";
        std::memcpy(text.data(), prefix.data(), prefix.size());
        char* end =
            std::to_chars(text.data() + prefix.size(), text.data() + text.size() - 1, fd).ptr;
        *end = '\0';
    }
    const char* c_str() const { return text.data(); }

  private:
    std::array<char, 32> text{};
};

// A temporary name that a change made: removed on every way out unless it
// was renamed into place; a removal that fails is noted.
class TemporaryName {
  public:
    explicit TemporaryName(std::vector<CleanUpFailure>& log) : cleanUp(log) {}
    ~TemporaryName() {
        if (taken && systemCalls.unlink(path.c_str()) != 0) {
            noteCleanUpFailure(cleanUp, "remove", std::move(path), errno);
        }
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;

    // Links from (a path, or /proc/self/fd/N of an open file with
    // AT_SYMLINK_FOLLOW: AT_EMPTY_PATH would need a right that users lack)
    // under the pattern, with new letters while a name is taken.
    Failure link(const char* from, int flags) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            drawTemporaryName(path);
            if (systemCalls.linkat(AT_FDCWD, from, AT_FDCWD, path.c_str(), flags) == 0) {
                taken = true;
                return std::nullopt;
            }
            if (errno != EEXIST) return errno;
        }
        return EEXIST;
    }

    // Renames it over destination; from then on the name is gone.
    Failure placeAt(const std::string& destination) {
        if (systemCalls.rename(path.c_str(), destination.c_str()) != 0) return errno;
        taken = false;
        return std::nullopt;
    }

    std::string path;  // the pattern, then the name
    bool taken = false;

  private:
    std::vector<CleanUpFailure>& cleanUp;
};

// ---- New files

// A file being made beside the one whose place or content it takes: without
// a name where the system can (O_TMPFILE), so that nothing stays behind if
// the program is killed; otherwise under a temporary name (mkstemp). On every
// way out but its rename into place it is closed and its name removed.
struct NewFile {
    explicit NewFile(std::vector<CleanUpFailure>& log) : name(log) {}

    Descriptor fd;
    TemporaryName name;
};

bool noUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

Failure createNewFile(const std::string& folder, const std::string& name, bool unnamedAllowed,
                      NewFile& file) {
    file.name.path = temporaryPattern(folder, name);
    if (unnamedAllowed) {
        file.fd.reset(systemCalls.open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (file.fd.isOpen()) return std::nullopt;
        if (!noUnnamedFiles(errno)) return errno;
    }
    file.fd.reset(systemCalls.mkstemp(file.name.path.data()));
    if (!file.fd.isOpen()) return errno;
    file.name.taken = true;
    return std::nullopt;
}

// Gives an unnamed new file its temporary name, through /proc; a named one
// has it already. ENOENT means that there is no /proc.
Failure nameNewFile(NewFile& file) {
    if (file.name.taken) return std::nullopt;
    return file.name.link(ProcPath(file.fd.get()).c_str(), AT_SYMLINK_FOLLOW);
}

mode_t currentUmask() {
    mode_t mask = systemCalls.umask(0);
    systemCalls.umask(mask);
    return mask;
}

// Gives a new file the mode, owner and group of the file like (a file
// without one the usual mode).
Failure giveModeOf(int fd, const struct stat* like) {
    if (like) {
        // Where the process may not give the file away, it keeps at least
        // the group if it can; a refusal is no failure. The mode is set
        // afterwards, since a change of owner clears the set-ID bits.
        if (systemCalls.fchown(fd, like->st_uid, like->st_gid) != 0) {
            (void)systemCalls.fchown(fd, static_cast<uid_t>(-1), like->st_gid);
        }
    }
    mode_t mode = like ? like->st_mode & 07777 : 0666 & ~currentUmask();
    if (systemCalls.fchmod(fd, mode) != 0) return errno;
    return std::nullopt;
}

Failure syncFile(int fd) {
    if (systemCalls.fsync(fd) != 0) return errno;
    return std::nullopt;
}

// Copies all that the open file from holds, from its start, to to.
Failure copyContent(int from, int to) {
    if (systemCalls.lseek(from, 0, SEEK_SET) != 0) return errno;
    std::array<char, 1 << 16> piece;
    for (;;) {
        ssize_t got = readSome(from, piece.data(), piece.size());
        if (got < 0) return errno;
        if (got == 0) return std::nullopt;
        if (Failure failure = writeAll(to, {piece.data(), static_cast<std::size_t>(got)})) {
            return failure;
        }
    }
}

// A copy of the open file from (whose status is like) beside name in
// folder, with its mode, owner and content, synced and under a temporary
// name, closed.
Failure makeCopyUnder(int from, const struct stat& like, const std::string& folder,
                      const std::string& name, bool unnamedAllowed, NewFile& copy) {
    if (Failure failure = createNewFile(folder, name, unnamedAllowed, copy)) return failure;
    if (Failure failure = giveModeOf(copy.fd.get(), &like)) return failure;
    if (Failure failure = copyContent(from, copy.fd.get())) return failure;
    if (Failure failure = syncFile(copy.fd.get())) return failure;
    Failure failure = nameNewFile(copy);
    if (failure && *failure == ENOENT && unnamedAllowed) {
        // No /proc to name an unnamed file by: a named one serves.
        copy.fd.reset();
        return makeCopyUnder(from, like, folder, name, false, copy);
    }
    if (failure) return failure;
    return copy.fd.closeChecked();
}

// A rename survives a power cut only once the folder that holds it is synced.
// A folder that cannot be opened (no right to read it) or synced is passed
// over, as SQLite does with the folder of its journal: the renames have
// happened, and a file system that refuses to sync a folder cannot be made to.
void syncFolder(const std::string& folder) {
    Descriptor fd(systemCalls.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (fd.isOpen()) (void)systemCalls.fsync(fd.get());
}

// ---- The old file

// The regular file that a change replaces, opened once: what it holds is
// judged, and its backup made, through this descriptor, so that a file
// swapped in meanwhile is neither judged nor kept by mistake. A file that the
// process may not read is opened as a path only: it can then be linked but
// not read.
struct OldFile {
    Descriptor fd;
    struct stat status {};
    bool readable = false;
};

// Opens the file that target names, or says that it changed since its look-up.
Failure openOldFile(const Target& target, OldFile& old) {
    const char* path = target.path.c_str();
    old.fd.reset(systemCalls.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    old.readable = old.fd.isOpen();
    if (!old.fd.isOpen() && errno == EACCES) {
        old.fd.reset(systemCalls.open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    }
    if (!old.fd.isOpen()) return errno == ELOOP || errno == ENOENT ? changedMeanwhile : errno;
    if (systemCalls.fstat(old.fd.get(), &old.status) != 0) return errno;
    if (!S_ISREG(old.status.st_mode) || !sameFile(old.status, *target.status)) {
        return changedMeanwhile;
    }
    return std::nullopt;
}

enum class Judgement { notWorthKeeping, worthKeeping, holdsTheNewContent };

// What a file of size bytes holds, read through its descriptor; empty when
// it cannot be read whole, or holds more than that.
std::optional<std::string> contentOf(const OldFile& old, std::size_t size) {
    std::string held(size + 1, '\0');  // one byte more finds a file grown since
    std::size_t got = 0;
    for (ssize_t piece; got < held.size() && (piece = readSome(old.fd.get(), held.data() + got,
                                                               held.size() - got)) > 0;) {
        got += static_cast<std::size_t>(piece);
    }
    if (got != size) return std::nullopt;
    held.resize(size);
    return held;
}

// What the old file holds: the new content already, nothing or the worthless
// content, or something worth a backup. It is read only where its size is
// that of the new or the worthless content; a file that cannot be read then
// is kept, to be safe.
Judgement judge(const OldFile& old, std::string_view bytes, std::string_view worthless) {
    auto size = static_cast<std::uintmax_t>(old.status.st_size);
    bool mayBeNew = size == bytes.size();
    bool mayBeWorthless = size == 0 || size == worthless.size();
    if (!mayBeNew && !mayBeWorthless) return Judgement::worthKeeping;
    if (!old.readable) return size == 0 ? Judgement::notWorthKeeping : Judgement::worthKeeping;
    std::optional<std::string> held = contentOf(old, static_cast<std::size_t>(size));
    if (!held) return Judgement::worthKeeping;
    if (mayBeNew && *held == bytes) return Judgement::holdsTheNewContent;
    if (held->empty() || *held == worthless) return Judgement::notWorthKeeping;
    return Judgement::worthKeeping;
}

// The file that was judged still has its name (or there is still none),
// just before the new file takes it.
Failure stillNamesTheJudgedFile(const Target& target, const OldFile& old) {
    struct stat status {};
    if (systemCalls.lstat(target.path.c_str(), &status) != 0) {
        if (errno != ENOENT) return errno;
        return target.status ? Failure(changedMeanwhile) : std::nullopt;
    }
    if (!target.status || !sameFile(status, old.status)) return changedMeanwhile;
    return std::nullopt;
}

// ---- The backup

// The backup of one change, a step of it as a journal is a step of a
// database commit. prepare gives the old file the backup's name (a second
// name for it, or a copy where the file system refuses a second name), and
// syncs the folder, so that the backup is whole and on disk before the new
// file takes the old one's name; it keeps the older backup open. abort puts
// the older backup back (a copy of it: its own name is gone), or removes the
// backup where there was none before; commit lets the older one go.
class Backup {
  public:
    Backup(const std::string& target, const struct stat& folderOfTarget,
           std::vector<CleanUpFailure>& log)
        : path(target + "~"),
          folder(folderOf(path)),
          name(nameOf(path)),
          folderStatus(folderOfTarget),
          cleanUp(log) {}

    Failure prepare(const OldFile& old, bool unnamed) {
        unnamedAllowed = unnamed;
        struct stat status {};
        if (systemCalls.lstat(path.c_str(), &status) == 0) {
            // A backup that is the old file already (a hard link made by
            // hand) holds what it should.
            if (sameFile(status, old.status)) return std::nullopt;
            if (Failure failure = openOlder(status)) return failure;
        } else if (errno != ENOENT) {
            return errno;
        }
        TemporaryName link(cleanUp);
        NewFile copy(cleanUp);
        link.path = temporaryPattern(folder, name);
        TemporaryName* made = &link;
        Failure failure = link.link(ProcPath(old.fd.get()).c_str(), AT_SYMLINK_FOLLOW);
        if (failure && linkRefused(*failure)) {
            failure = makeCopyUnder(old.fd.get(), old.status, folder, name, unnamedAllowed, copy);
            made = &copy.name;
        }
        if (failure) return failure;
        if (Failure placed = made->placeAt(path)) return placed;
        renamed = true;
        syncFolder(folder);
        return std::nullopt;
    }

    void commit() { renamed = false; }

    void abort() {
        if (!renamed) return;
        renamed = false;
        if (older.isOpen()) {
            putOlderBack();
        } else if (systemCalls.unlink(path.c_str()) != 0) {
            noteCleanUpFailure(cleanUp, "remove", std::string(path), errno);
        }
        syncFolder(folder);
    }

  private:
    // Hard links are refused where the file system has none (EPERM,
    // EOPNOTSUPP), or no more for this file (EMLINK), where the protected
    // hardlinks rule refuses them (EPERM), and without /proc (ENOENT).
    static bool linkRefused(int error) {
        return error == EPERM || error == EXDEV || error == EMLINK || error == EOPNOTSUPP ||
               error == ENOENT;
    }

    Failure openOlder(const struct stat& status) {
        if (S_ISDIR(status.st_mode)) return EISDIR;
        if (!S_ISREG(status.st_mode)) return EEXIST;
        if (!mayReplaceIn(folderStatus, status)) return EPERM;
        older.reset(
            systemCalls.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
        if (!older.isOpen()) return errno;
        if (systemCalls.fstat(older.get(), &olderStatus) != 0) return errno;
        if (!S_ISREG(olderStatus.st_mode)) return EEXIST;
        return std::nullopt;
    }

    void putOlderBack() {
        NewFile copy(cleanUp);
        Failure failure =
            makeCopyUnder(older.get(), olderStatus, folder, name, unnamedAllowed, copy);
        if (!failure) failure = copy.name.placeAt(path);
        if (!failure) return;
        noteCleanUpFailure(cleanUp, "restore", std::string(path), *failure);
        // What stands there now is the old file, which keeps its own name.
        if (systemCalls.unlink(path.c_str()) != 0) {
            noteCleanUpFailure(cleanUp, "remove", std::string(path), errno);
        }
    }

    std::string path;
    std::string folder;
    std::string name;
    const struct stat& folderStatus;
    std::vector<CleanUpFailure>& cleanUp;
    bool unnamedAllowed = true;
    bool renamed = false;
    Descriptor older;
    struct stat olderStatus {};
};

// ---- Replacing

// Makes the new content of target: a file of its own beside it with the old
// file's mode, owner and group (a new file the usual mode), written, synced,
// named and closed. retryNamed is set when the system turned out to have no
// unnamed files after all (no /proc), so that a named one is tried instead.
Failure makeNewFile(const Target& target, const OldFile& old, std::string_view bytes,
                    bool unnamedAllowed, NewFile& file, bool& retryNamed) {
    if (Failure failure =
            createNewFile(folderOf(target.path), nameOf(target.path), unnamedAllowed, file)) {
        return failure;
    }
    if (Failure failure = giveModeOf(file.fd.get(), target.status ? &old.status : nullptr)) {
        return failure;
    }
    if (Failure failure = writeAll(file.fd.get(), bytes)) return failure;
    if (Failure failure = syncFile(file.fd.get())) return failure;
    if (Failure failure = nameNewFile(file)) {
        retryNamed = *failure == ENOENT;  // no /proc here
        return failure;
    }
    // Closed before the rename, so that a failure to close leaves the old file.
    return file.fd.closeChecked();
}

// One attempt at replacing target with bytes: the new file is made, then the
// backup, and the new file takes the name only if it still names the file
// that was judged. A backup made is undone when that fails.
Failure replaceOnce(const Target& target, const struct stat& folderStatus, std::string_view bytes,
                    const BackupRule& rule, bool unnamedAllowed, bool& retryNamed,
                    ChangeOutcome& outcome) {
    OldFile old;
    Judgement judgement = Judgement::notWorthKeeping;
    if (target.status) {
        if (Failure failure = openOldFile(target, old)) return failure;
        if (!mayReplaceIn(folderStatus, old.status)) return EPERM;
        judgement = judge(old, bytes, rule.unlessHolding);
    }
    // What the file holds already is only synced: the backup stays as it is.
    if (judgement == Judgement::holdsTheNewContent) return syncFile(old.fd.get());

    NewFile file(outcome.cleanUp);
    if (Failure failure = makeNewFile(target, old, bytes, unnamedAllowed, file, retryNamed)) {
        return failure;
    }
    Backup backup(target.path, folderStatus, outcome.cleanUp);
    if (rule.keep && judgement == Judgement::worthKeeping) {
        if (Failure failure = backup.prepare(old, unnamedAllowed)) {
            outcome.inBackup = true;
            return failure;
        }
    }
    Failure failure = stillNamesTheJudgedFile(target, old);
    if (!failure) failure = file.name.placeAt(target.path);
    if (failure) {
        backup.abort();
    } else {
        backup.commit();
    }
    return failure;
}

// Replaces target whole, as the header describes.
Failure replaceWhole(const Target& target, std::string_view bytes, const BackupRule& rule,
                     ChangeOutcome& outcome) {
    HeldSignals held;
    IgnoredSignal sizeLimit(SIGXFSZ);
    std::string folder = folderOf(target.path);
    struct stat folderStatus {};
    if (Failure failure = statusOf(folder, folderStatus)) return failure;
    bool retryNamed = false;
    Failure failure = replaceOnce(target, folderStatus, bytes, rule, true, retryNamed, outcome);
    if (retryNamed) {
        outcome.inBackup = false;
        failure = replaceOnce(target, folderStatus, bytes, rule, false, retryNamed, outcome);
    }
    if (failure) return failure;
    syncFolder(folder);
    return std::nullopt;
}

// ---- Writing in place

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
Failure putInPlace(const Target& target, std::string_view bytes, InPlace inPlace) {
    Descriptor fd(
        systemCalls.open(target.path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd.isOpen()) return errno == ELOOP ? changedMeanwhile : errno;
    struct stat status {};
    if (systemCalls.fstat(fd.get(), &status) != 0) return errno;
    if (S_ISREG(status.st_mode)) return changedMeanwhile;
    if (inPlace == InPlace::openAndClose) return fd.closeChecked();
    return writeInPlace(fd, bytes);
}

Failure putOnce(const char* name, std::string_view bytes, const BackupRule& backup, InPlace inPlace,
                ChangeOutcome& outcome) {
    Target target;
    if (Failure failure = findTarget(name, target)) return failure;
    if (target.status && !S_ISREG(target.status->st_mode)) {
        return putInPlace(target, bytes, inPlace);
    }
    return replaceWhole(target, bytes, backup, outcome);
}

ChangeOutcome putIntoFile(const char* name, std::string_view bytes, const BackupRule& backup,
                          InPlace inPlace) {
    ChangeOutcome outcome;
    try {
        outcome.cleanUp.reserve(roomForCleanUpFailures);
        for (int attempt = 0; attempt < attemptsAtAChange; ++attempt) {
            outcome.inBackup = false;
            Failure failure = putOnce(name, bytes, backup, inPlace, outcome);
            if (failure != changedMeanwhile) {
                outcome.failure = failure;
                return outcome;
            }
        }
        outcome.failure = EAGAIN;  // the file kept changing under the save
    } catch (const std::bad_alloc&) {
        outcome.failure = ENOMEM;
    }
    return outcome;
}

// Why new content cannot come into folder under a name of its own, if it
// cannot: the folder's refusal (no right, a read-only file system), or
// another failure of the check itself.
std::optional<Refusal> folderRefuses(const std::string& folder) {
    Failure failure = accessible(folder, W_OK | X_OK);
    if (!failure) return std::nullopt;
    bool refused = *failure == EACCES || *failure == EPERM || *failure == EROFS;
    return Refusal{refused ? Refusal::Of::folder : Refusal::Of::file, *failure};
}

}  // namespace

std::optional<Refusal> checkWritable(const char* name) {
    auto fileRefuses = [](int error) { return Refusal{Refusal::Of::file, error}; };
    Target target;
    if (Failure failure = findTarget(name, target)) return fileRefuses(*failure);
    std::string folder = folderOf(target.path);
    if (!target.status) return folderRefuses(folder);
    if (S_ISFIFO(target.status->st_mode)) {
        if (Failure failure = accessible(target.path, W_OK)) return fileRefuses(*failure);
        return std::nullopt;
    }
    Descriptor fd(
        systemCalls.open(target.path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd.isOpen()) return fileRefuses(errno);
    if (!S_ISREG(target.status->st_mode)) return std::nullopt;
    // A regular file is replaced by a new one in its folder.
    if (auto refusal = folderRefuses(folder)) return refusal;
    struct stat folderStatus {};
    if (Failure failure = statusOf(folder, folderStatus)) return fileRefuses(*failure);
    if (!mayReplaceIn(folderStatus, *target.status)) return Refusal{Refusal::Of::replacing, EPERM};
    return std::nullopt;
}

ChangeOutcome replaceFile(const char* name, std::string_view bytes, const BackupRule& backup) {
    return putIntoFile(name, bytes, backup, InPlace::write);
}

ChangeOutcome emptyFile(const char* name, const BackupRule& backup) {
    return putIntoFile(name, {}, backup, InPlace::openAndClose);
}
