// The file layer: opening files for reading without hanging, and replacing,
// writing in place or emptying a file so that nothing is lost or left behind.
// Every system call on a file goes through systemCalls.
#include "files.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>

// ---- Reading -----------------------------------------------------------------

int openForReading(const char* path) {
    int fd = systemCalls.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat status {};
    bool readable = systemCalls.fstat(fd, &status) == 0 &&
                    (S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode));
    // From here on a read waits for a pipe's writer, as reads of a file do.
    if (!readable || !clearNonBlocking(fd)) {
        closeQuietly(fd);
        return -1;
    }
    return fd;
}

bool clearNonBlocking(int fd) {
    int flags = systemCalls.getFlags(fd);
    return flags >= 0 && systemCalls.setFlags(fd, flags & ~O_NONBLOCK) == 0;
}

void closeQuietly(int fd) { (void)systemCalls.close(fd); }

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

// An open descriptor that is closed on every way out, an exception included,
// unless it has been closed with a check first.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int opened) : fd(opened) {}
    ~Descriptor() {
        if (fd >= 0) closeQuietly(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd; }
    bool isOpen() const { return fd >= 0; }
    void reset(int opened = -1) {
        int error = errno;  // what made opened -1, for the caller to report
        if (fd >= 0) closeQuietly(fd);
        fd = opened;
        errno = error;
    }

    // Closes it and says whether that worked.
    Failure closeChecked() {
        if (systemCalls.close(std::exchange(fd, -1)) != 0) return errno;
        return std::nullopt;
    }

  private:
    int fd = -1;
};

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

// The file as it is on disk: its symbolic links followed to the file they
// name, so that a link stays a link. status is empty while that file does not
// exist yet.
struct Target {
    std::string path;
    std::optional<struct stat> status;
};

constexpr int maxLinksFollowed = 40;

Failure readLink(const std::string& path, std::string& linked) {
    char bytes[4096];
    ssize_t length = systemCalls.readlink(path.c_str(), bytes, sizeof bytes);
    if (length < 0) return errno;
    if (static_cast<std::size_t>(length) >= sizeof bytes) return ENAMETOOLONG;
    linked.assign(bytes, static_cast<std::size_t>(length));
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
        std::string linked;
        if (Failure failure = readLink(path, linked)) return failure;
        // A relative link is read from the folder that holds it.
        path = linked.starts_with('/') || path.find('/') == std::string::npos
                   ? linked
                   : folderOf(path) + "/" + linked;
    }
    return ELOOP;
}

Failure accessible(const std::string& path, int rights) {
    if (systemCalls.access(path.c_str(), rights) != 0) return errno;
    return std::nullopt;
}

mode_t currentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// The temporary name of a new file beside name in folder, as mkstemp takes it:
// ".name.XXXXXX", where the six X stand for random letters or digits.
std::string temporaryPattern(const std::string& folder, const std::string& name) {
    return folder + "/." + name + ".XXXXXX";
}

// A temporary name with its six X filled in.
std::string temporaryName(const std::string& folder, const std::string& name) {
    static std::mt19937 random{std::random_device{}()};
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string path = temporaryPattern(folder, name);
    for (std::size_t i = path.size() - 6; i < path.size(); ++i) path[i] = letters[pick(random)];
    return path;
}

// Links from (a file, or /proc/self/fd/N of an open one with
// AT_SYMLINK_FOLLOW: AT_EMPTY_PATH would need a right that users lack) under a
// new temporary name in folder, trying new names while one is taken.
Failure linkUnderNewName(int fromFolder, const char* from, int flags, const std::string& folder,
                         const std::string& name, std::string& linked) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = temporaryName(folder, name);
        if (systemCalls.linkat(fromFolder, from, AT_FDCWD, candidate.c_str(), flags) == 0) {
            linked = std::move(candidate);
            return std::nullopt;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// The new content of a file that is being replaced: made without a name where
// the system can (O_TMPFILE), so that nothing stays behind if the program is
// killed; otherwise made under a temporary name (mkstemp). On every way out
// but its rename into place, a failure or an exception, it is closed and its
// temporary name removed.
struct NewFile {
    NewFile() = default;
    ~NewFile() {
        if (!placed && !name.empty()) (void)systemCalls.unlink(name.c_str());
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    Descriptor fd;
    std::string name;  // empty while the file has none
    bool placed = false;
};

bool noUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

Failure createNewFile(const std::string& folder, const std::string& name, bool unnamedAllowed,
                      NewFile& file) {
    if (unnamedAllowed) {
        file.fd.reset(systemCalls.open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (file.fd.isOpen()) return std::nullopt;
        if (!noUnnamedFiles(errno)) return errno;
    }
    std::string pattern = temporaryPattern(folder, name);
    file.fd.reset(systemCalls.mkstemp(pattern.data()));
    if (!file.fd.isOpen()) return errno;
    file.name = std::move(pattern);
    return std::nullopt;
}

// Gives the new file the mode, owner and group of the file it replaces (a new
// file the usual mode), then its content, on disk.
Failure fillNewFile(int fd, const struct stat* replaced, std::string_view bytes) {
    if (replaced) {
        // Where the process may not give the file away, it keeps at least
        // the group if it can; a refusal is no failure. The mode is set
        // afterwards, since a change of owner clears the set-ID bits.
        if (systemCalls.fchown(fd, replaced->st_uid, replaced->st_gid) != 0) {
            (void)systemCalls.fchown(fd, static_cast<uid_t>(-1), replaced->st_gid);
        }
    }
    mode_t mode = replaced ? replaced->st_mode & 07777 : 0666 & ~currentUmask();
    if (systemCalls.fchmod(fd, mode) != 0) return errno;
    if (Failure failure = writeAll(fd, bytes)) return failure;
    if (systemCalls.fsync(fd) != 0) return errno;
    return std::nullopt;
}

// Whether the old file holds something worth a backup: anything but nothing
// or worthless. A file that cannot be read to tell is kept, to be safe.
bool worthKeeping(const Target& target, std::string_view worthless) {
    auto size = static_cast<std::uintmax_t>(target.status->st_size);
    if (size == 0) return false;
    if (size != worthless.size()) return true;
    int fd = openForReading(target.path.c_str());
    if (fd < 0) return true;
    std::string held(worthless.size() + 1, '\0');
    std::size_t got = 0;
    for (ssize_t piece;
         got < held.size() && (piece = readSome(fd, held.data() + got, held.size() - got)) > 0;) {
        got += static_cast<std::size_t>(piece);
    }
    closeQuietly(fd);
    return std::string_view(held.data(), got) != worthless;
}

// Keeps the old content of target as target~: a second name for the old file,
// made under a temporary name and renamed over an older backup, so that the
// backup is always whole. Where that cannot be done, there is no backup.
void keepBackup(const Target& target) {
    std::string backup = target.path + "~";
    // A backup that is the old file already (a second try, or a hard link
    // made by hand) is left alone: renaming a file onto itself does nothing.
    struct stat status {};
    if (systemCalls.lstat(backup.c_str(), &status) == 0 && status.st_ino == target.status->st_ino &&
        status.st_dev == target.status->st_dev) {
        return;
    }
    std::string linked;
    if (linkUnderNewName(AT_FDCWD, target.path.c_str(), 0, folderOf(target.path), nameOf(backup),
                         linked)) {
        return;
    }
    if (systemCalls.rename(linked.c_str(), backup.c_str()) != 0) {
        (void)systemCalls.unlink(linked.c_str());
    }
}

// Gives an unnamed new file its temporary name, through /proc; a named one
// has it already. ENOENT means that there is no /proc.
Failure nameNewFile(NewFile& file, const std::string& folder, const std::string& name) {
    if (!file.name.empty()) return std::nullopt;
    std::string procPath = "/proc/self/fd/" + std::to_string(file.fd.get());
    return linkUnderNewName(AT_FDCWD, procPath.c_str(), AT_SYMLINK_FOLLOW, folder, name, file.name);
}

// A rename survives a power cut only once the folder that holds it is synced.
// The rename has happened already and nothing can undo it, so a folder that
// cannot be opened (no right to read it) or synced is passed over, as SQLite
// does with the folder of its journal.
void syncFolder(const std::string& folder) {
    Descriptor fd(systemCalls.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (fd.isOpen()) (void)systemCalls.fsync(fd.get());
}

// One attempt at replacing target with bytes. retryNamed is set when the
// system turned out to have no unnamed files after all (no /proc), so that the
// caller tries again with a named one.
Failure replaceOnce(const Target& target, std::string_view bytes, const BackupRule& backup,
                    bool unnamedAllowed, bool& retryNamed) {
    std::string folder = folderOf(target.path);
    std::string name = nameOf(target.path);
    const struct stat* replaced = target.status ? &*target.status : nullptr;

    NewFile file;
    if (Failure failure = createNewFile(folder, name, unnamedAllowed, file)) return failure;
    if (Failure failure = fillNewFile(file.fd.get(), replaced, bytes)) return failure;
    if (backup.keep && replaced && worthKeeping(target, backup.unlessHolding)) {
        keepBackup(target);
    }
    if (Failure failure = nameNewFile(file, folder, name)) {
        retryNamed = *failure == ENOENT;  // no /proc here
        return failure;
    }
    // Closed before the rename, so that a failure to close leaves the old file.
    if (Failure failure = file.fd.closeChecked()) return failure;
    if (systemCalls.rename(file.name.c_str(), target.path.c_str()) != 0) return errno;
    file.placed = true;
    return std::nullopt;
}

// Replaces target whole, as the header describes.
Failure replaceWhole(const Target& target, std::string_view bytes, const BackupRule& backup) {
    HeldSignals held;
    IgnoredSignal sizeLimit(SIGXFSZ);
    bool retryNamed = false;
    Failure failure = replaceOnce(target, bytes, backup, true, retryNamed);
    if (retryNamed) failure = replaceOnce(target, bytes, backup, false, retryNamed);
    if (failure) return failure;
    syncFolder(folderOf(target.path));
    return std::nullopt;
}

// Opens a target that was not a regular file where it stands, without waiting
// for a pipe's reader and without truncating it. isRegular is set, and the
// file closed, when it has become a regular file since it was looked up: it
// is then replaced instead.
Failure openInPlace(Target& target, Descriptor& fd, bool& isRegular) {
    fd.reset(systemCalls.open(target.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0));
    if (!fd.isOpen()) return errno;
    struct stat status {};
    if (systemCalls.fstat(fd.get(), &status) != 0) return errno;
    isRegular = S_ISREG(status.st_mode);
    if (isRegular) {
        fd.reset();
        target.status = status;
    }
    return std::nullopt;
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

Failure putIntoFile(const char* name, std::string_view bytes, const BackupRule& backup,
                    InPlace inPlace) {
    Target target;
    if (Failure failure = findTarget(name, target)) return failure;
    if (target.status && !S_ISREG(target.status->st_mode)) {
        Descriptor fd;
        bool isRegular = false;
        if (Failure failure = openInPlace(target, fd, isRegular)) return failure;
        if (!isRegular) {
            if (inPlace == InPlace::openAndClose) return fd.closeChecked();
            return writeInPlace(fd, bytes);
        }
    }
    return replaceWhole(target, bytes, backup);
}

}  // namespace

Failure checkWritable(const char* name) {
    Target target;
    if (Failure failure = findTarget(name, target)) return failure;
    if (!target.status) return accessible(folderOf(target.path), W_OK | X_OK);
    if (S_ISFIFO(target.status->st_mode)) return accessible(target.path, W_OK);
    Descriptor fd(systemCalls.open(target.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0));
    if (!fd.isOpen()) return errno;
    // A regular file is replaced by a new one in its folder.
    if (S_ISREG(target.status->st_mode)) return accessible(folderOf(target.path), W_OK | X_OK);
    return std::nullopt;
}

Failure replaceFile(const char* name, std::string_view bytes, const BackupRule& backup) {
    return putIntoFile(name, bytes, backup, InPlace::write);
}

Failure emptyFile(const char* name, const BackupRule& backup) {
    return putIntoFile(name, {}, backup, InPlace::openAndClose);
}
