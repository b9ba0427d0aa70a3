// Test support: a scratch folder per test, the system call table put back
// after each, standard input and output served through the table, and
// fixtures for the collection table.
#include "support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "cds.hpp"
#include "database.hpp"
#include "datetime.hpp"
#include "document.hpp"
#include "streams.hpp"
#include "tools.hpp"

// Replaces entries of systemCalls so that the program's dialogues run inside the test process on
// scripted input, captured output, a fixed clock and pauses that return at once.
// ConsoleTest::SetUp first lets ScratchFolderTest::SetUp save the table and enter a fresh folder,
// then lays its own entries on top; TearDown undoes this in reverse. The replacement calls carry
// no state of their own, so the typed text, the captured text, the clock's year and the pauses
// live in variables that outlast a test and are reset by SetUp. Other helpers run a body in a
// forked child, or try out what the file system can hold.
std::vector<double> ConsoleTest::pauses;

namespace {

// What the test typed, handed to the program's reader in pieces.
std::string typedInput;
// Stays at or below typedInput.size(), so the subtraction in consoleRead cannot wrap; setInput
// resets both together.
std::size_t typedPosition = 0;
// Zero means no limit per read.
std::size_t pieceSize = 0;

// What the program wrote to standard output. Room is made once, so that
// tests that make allocations fail do not meet the capture's own.
std::string& captured() {
    // Never deleted, so output written while the process exits still finds the string alive. The
    // first call allocates 1 MiB; ConsoleTest::SetUp gets there through setInput, before the test
    // body runs.
    static std::string* text = [] {
        auto* made = new std::string;
        made->reserve(std::size_t{1} << 20);
        return made;
    }();
    return *text;
}

// The emulator's words, if any, then the program.
std::vector<std::string> programWords() {
    std::vector<std::string> words;
    std::istringstream runner(KANDREL_RUNNER);
    for (std::string word; runner >> word;) words.push_back(word);
    words.emplace_back(KANDREL_BINARY);
    return words;
}

}  // namespace

bool runsThroughAnEmulator() { return !std::string_view(KANDREL_RUNNER).empty(); }

ssize_t consoleRead(int fd, void* bytes, std::size_t count) {
    if (fd != STDIN_FILENO) return ::read(fd, bytes, count);
    // Once everything typed is consumed, piece is 0, which a reader takes as end of file, so a
    // dialogue that asks too often ends instead of waiting. With 10 bytes typed and a piece size
    // of 4, large reads return 4, 4, 2 and then 0.
    std::size_t piece = std::min(count, typedInput.size() - typedPosition);
    if (pieceSize != 0) piece = std::min(piece, pieceSize);
    std::memcpy(bytes, typedInput.data() + typedPosition, piece);
    typedPosition += piece;
    return static_cast<ssize_t>(piece);
}

ssize_t consoleWrite(int fd, const void* bytes, std::size_t count) {
    if (fd != STDOUT_FILENO) return ::write(fd, bytes, count);
    captured().append(static_cast<const char*>(bytes), count);
    return static_cast<ssize_t>(count);
}

std::string programCommand() {
    std::string command;
    for (const std::string& word : programWords()) {
        if (!command.empty()) command += ' ';
        // The quotes keep a path with spaces as one word for the shell.
        command += "'" + word + "'";
    }
    return command;
}

void execProgram() {
    std::vector<std::string> words = programWords();
    // Holds pointers into words, which must therefore stay unchanged until the exec; the null
    // pointer marks the end of the list for execvp.
    std::vector<char*> arguments;
    for (std::string& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    ::execvp(arguments[0], arguments.data());
}

void keepCoverageCountersApart() {
#ifdef KANDREL_COVERAGE_BUILD
    // Under a limit the counters could be written only in part, into the
    // files every other run merges into.
    std::string apart = (std::filesystem::temp_directory_path() /
                         ("kandrel-counters-" + std::to_string(::getpid())))
                            .string();
    ::setenv("GCOV_PREFIX", apart.c_str(), 1);
#endif
}

std::string programsOwnErrors(const std::string& errors) {
#ifdef KANDREL_COVERAGE_BUILD
    std::string own;
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
        // getline removes the line feed and it is added back here, so a last line that came
        // without one gains one.
        if (!line.starts_with("libgcov profiling error:")) own += line + "\n";
    }
    return own;
#else
    return errors;
#endif
}

// Forks and sends body's text back through a pipe. Body works on the child's copy of memory, so
// its changes to variables and its failed expectations do not reach the parent; only the text and
// the raw wait status do. If body crashes, the text is empty and the status tells the signal.
std::pair<int, std::string> runInChild(const std::function<std::string()>& body) {
    int channel[2];
    EXPECT_EQ(::pipe(channel), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string said = body();
        (void)!::write(channel[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string said;
    char bytes[4096];
    // Reads until the child's end of the pipe closes, and only then waits for the child: waiting
    // first would hang on a text larger than the pipe's buffer, with the child stuck in write. The
    // parent's own write end has to be closed before this, or the end would never come.
    for (ssize_t got; (got = ::read(channel[0], bytes, sizeof bytes)) > 0;) {
        said.append(bytes, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return {status, said};
}

std::optional<std::string> runUnprivileged(const std::function<std::string()>& body) {
    // Travels through the same pipe as body's text, so a body must not return exactly this string.
    static const std::string refused = "\x01could not drop root";
    auto [status, said] = runInChild([&]() -> std::string {
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            // The order matters: groups and group id go first, because a process that has given up
            // user id 0 may no longer change them. Setting the real, effective and saved ids
            // together leaves no way back to root.
            if (nobody == nullptr || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
                ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
                return refused;
            }
        }
        return body();
    });
    // Checked in the parent, where a failure counts for the test; the function still returns
    // whatever text arrived.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    if (said == refused) return std::nullopt;
    return said;
}

std::string repeated(const std::string& text, std::size_t times) {
    std::string all;
    for (std::size_t i = 0; i < times; ++i) all += text;
    return all;
}

void resetCollection() {
    // Clears the whole table, not just the first countCDs records, so nothing beyond the count
    // carries over to the next test.
    for (sCD& cd : CDData) cd = sCD{};
    countCDs = 0;
    restartCollectionFile();  // as at start-up: nothing is unsaved
}

std::time_t middleOfYear(int year) {
    std::tm noon{};
    // tm_year counts from 1900 and tm_mon from 0: 2026 is stored as 126, and month 5 is June.
    noon.tm_year = year - 1900;
    noon.tm_mon = 5;
    noon.tm_mday = 15;
    noon.tm_hour = 12;
    // A negative value lets mktime find out whether summer time applies, so the result is noon on
    // the local clock.
    noon.tm_isdst = -1;
    return std::mktime(&noon);
}

namespace {
int clockYear = 2026;  // the year the test's clock stands in
}  // namespace

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // If the file did not open, the two iterators are equal at once, so a missing file and an
    // empty one give the same result.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    // A regular file is made anew rather than cut short: fusefat, which the
    // tests of FAT run on, loses track of a file's clusters when one is
    // truncated and rewritten. A link, a pipe or a device is written as it
    // stands.
    struct stat status {};
    // lstat looks at a link itself, so a symbolic link is not taken for a regular file and the
    // write goes through to its target. Replacing a regular file also means that other hard links
    // to it keep the old bytes.
    if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::unlink(path.c_str());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> folderEntries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives entries in no fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

int openDescriptors() {
    // The iterator's own descriptor on the folder is counted too, so compare two results rather
    // than rely on the number itself.
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                          std::filesystem::directory_iterator()));
}

namespace {
std::string shown(const Text& text) { return text ? *text : "~"; }
}  // namespace

std::string describeCollection() {
    std::string all;
    for (std::uint32_t i = 0; i < countCDs; ++i) {
        const sCD& cd = CDData[i];
        all += "[" + shown(cd.title) + "|" + shown(cd.artist) + "|" +
               std::to_string(cd.publicationYear) + "]";
        for (std::uint32_t j = 0; j < cd.numberOfSongs; ++j) {
            const sSong& song = cd.Songs[j];
            // Numbers are not padded: a song S1 without an artist that lasts 3 minutes 45 seconds
            // gives (S1|~|0:3:45).
            all += "(" + shown(song.title) + "|" + shown(song.artist) + "|" +
                   std::to_string(song.duration.hours) + ":" +
                   std::to_string(song.duration.minutes) + ":" +
                   std::to_string(song.duration.seconds) + ")";
        }
        all += "\n";
    }
    return all;
}

std::string savedDocument() {
    std::ostringstream document;
    saveCd(document);
    return document.str();
}

std::string crlf(std::string text) {
    std::string converted;
    for (char c : text) {
        // Expects bare line feeds; a text that already has CR LF would end up with two carriage
        // returns.
        if (c == '\n') converted += '\r';
        converted += c;
    }
    return converted;
}

sCD makeCD(Text title, Text artist, std::uint32_t year, std::vector<sSong> songs) {
    sCD cd;
    cd.title = std::move(title);
    cd.artist = std::move(artist);
    cd.publicationYear = year;
    for (sSong& song : songs) cd.Songs[cd.numberOfSongs++] = std::move(song);
    return cd;
}

sSong makeSong(Text title, Text artist, sTime duration) {
    return sSong{std::move(title), std::move(artist), duration};
}

namespace {

// Whether the folder's file system holds one thing, tried in a folder of its
// own there.
bool tryToHold(Holds what, const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::path file = folder / "file";
    writeFile(file, "probe");
    switch (what) {
        case Holds::symbolicLinks: return ::symlink("file", (folder / "link").c_str()) == 0;
        case Holds::pipes: return ::mkfifo((folder / "pipe").c_str(), 0600) == 0;
        case Holds::modes: {
            struct stat status {};
            // The mode is read back, because a file system may accept chmod without keeping the
            // bits.
            return ::chmod(file.c_str(), 0640) == 0 && ::stat(file.c_str(), &status) == 0 &&
                   (status.st_mode & 07777) == 0640;
        }
        case Holds::owners: {
            const passwd* nobody = ::getpwnam("nobody");
            struct stat status {};
            // Giving a file away takes root, so any other user gets false here whatever the file
            // system can do.
            return nobody && ::geteuid() == 0 &&
                   ::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid) == 0 &&
                   ::stat(file.c_str(), &status) == 0 && status.st_uid == nobody->pw_uid;
        }
        case Holds::unnamedFiles: {
            int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        }
        case Holds::hardLinks: return ::link(file.c_str(), (folder / "second").c_str()) == 0;
        case Holds::absoluteLinks: {
            char linked[16] = {};
            std::string link = (folder / "null").string();
            // "/dev/null" has 9 characters; a file system that rewrites absolute targets would
            // give back another length.
            return ::symlink("/dev/null", link.c_str()) == 0 &&
                   ::readlink(link.c_str(), linked, sizeof linked - 1) == 9;
        }
        case Holds::linkOwners: {
            const passwd* nobody = ::getpwnam("nobody");
            std::string link = (folder / "link").string();
            struct stat status {};
            // lchown and lstat act on the link; chown and stat would follow it to the file.
            return nobody && ::geteuid() == 0 && ::symlink("file", link.c_str()) == 0 &&
                   ::lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid) == 0 &&
                   ::lstat(link.c_str(), &status) == 0 && status.st_uid == nobody->pw_uid;
        }
        case Holds::otherUsers: {
            ::chmod(folder.c_str(), 0777);
            std::string path = file.string();
            std::optional<std::string> seen = runUnprivileged([&path] {
                struct stat status {};
                return std::string(::stat(path.c_str(), &status) == 0 ? "seen" : "refused");
            });
            // An empty optional, from a child that could not drop root, compares unequal and so
            // counts as not held.
            return seen == "seen";
        }
    }
    return false;
}

const char* nameOf(Holds what) {
    switch (what) {
        case Holds::symbolicLinks: return "symbolic links";
        case Holds::pipes: return "named pipes";
        case Holds::modes: return "permission bits";
        case Holds::owners: return "files given to another user";
        case Holds::unnamedFiles: return "files without a name (O_TMPFILE)";
        case Holds::hardLinks: return "hard links";
        case Holds::absoluteLinks: return "links to an absolute path that can be read";
        case Holds::linkOwners: return "links given to another user";
        case Holds::otherUsers: return "folders another user may enter";
    }
    return "?";
}

}  // namespace

std::optional<std::string> cannotHold(std::initializer_list<Holds> what) {
    // Keeps each answer for the life of the process, so a thing is tried only once.
    static std::map<Holds, bool> held;
    std::string missing;
    for (Holds thing : what) {
        if (!held.contains(thing)) {
            std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                           ("kandrel-probe-" + std::to_string(::getpid()));
            // Each probe starts in an empty folder, since several use the same names: a "link"
            // left by one would make the next symlink fail.
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
            held[thing] = tryToHold(thing, folder);
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        // Collects everything missing instead of stopping at the first, as in "hard links, named
        // pipes".
        if (!held[thing]) missing += (missing.empty() ? "" : ", ") + std::string(nameOf(thing));
    }
    if (missing.empty()) return std::nullopt;
    return "the file system here holds no " + missing;
}

void ScratchFolderTest::SetUp() {
    savedCalls = systemCalls;
    // Has to come before setClockYear, whose entry a fresh table would overwrite.
    systemCalls = SystemCalls{};
    resetCollection();
    setClockYear(2026);

    savedDirectory = std::filesystem::current_path();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
        // Names of parameterized tests contain slashes, which would otherwise turn into nested
        // folders.
        if (c == '/') c = '_';
    }
    scratch = std::filesystem::temp_directory_path() /
              ("kandrel-" + name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    std::filesystem::current_path(scratch);
}

void ScratchFolderTest::setClockYear(int year) {
    clockYear = year;
    systemCalls.time = [](std::time_t* now) {
        // Reads clockYear at the time of the call.
        std::time_t noon = middleOfYear(clockYear);
        if (now) *now = noon;
        return noon;
    };
}

void ScratchFolderTest::TearDown() {
    systemCalls = savedCalls;
    // Leaves the scratch folder before it is removed.
    std::filesystem::current_path(savedDirectory);
    std::error_code ignored;
    // A test may have taken away its own rights on the folder, without which its entries could not
    // be deleted.
    std::filesystem::permissions(scratch, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(scratch, ignored);
    resetCollection();
}

void ConsoleTest::SetUp() {
    // Must run first: it fills the table anew and would wipe out the entries set below.
    ScratchFolderTest::SetUp();
    pauses.clear();
    systemCalls.nanosleep = [](const timespec* duration, timespec*) {
        // A request of 1 s and 500000000 ns is recorded as 1.5.
        pauses.push_back(static_cast<double>(duration->tv_sec) +
                         static_cast<double>(duration->tv_nsec) / 1e9);
        return 0;
    };
    systemCalls.isatty = [](int) { return 0; };
    systemCalls.read = consoleRead;
    systemCalls.write = consoleWrite;
    pieceSize = 0;
    savedOut = std::cout.rdbuf(standardOutputBuffer());
    restartStandardOutput();
    setInput("");
}

void ConsoleTest::TearDown() {
    // Runs while the table still holds consoleWrite, so nothing left over from the test can reach
    // the real standard output.
    restartStandardOutput();
    std::cout.rdbuf(savedOut);
    ScratchFolderTest::TearDown();
}

void ConsoleTest::setInput(const std::string& input) {
    // Pushes pending output into the capture before it is cleared; otherwise it would turn up
    // later as output of the new input.
    std::cout.flush();
    captured().clear();
    typedInput = input;
    typedPosition = 0;
    restartStandardInput();
}

void ConsoleTest::setInputPieceSize(std::size_t bytes) { pieceSize = bytes; }

void ConsoleTest::setOutputTerminal(bool terminal) {
    // Neither lambda captures anything, so both convert to the same function pointer type, which
    // the conditional needs.
    systemCalls.isatty = terminal ? [](int) { return 1; } : [](int) { return 0; };
    restartStandardOutput();
}

ConsoleTest::Ran ConsoleTest::run(const std::function<int()>& command) {
    // Also discards input set earlier, so command meets end of file on standard input unless it
    // calls setInput itself.
    setInput("");
    std::ostringstream errors;
    std::streambuf* standardError = std::cerr.rdbuf(errors.rdbuf());
    int status = command();
    std::cerr.rdbuf(standardError);
    return {status, output(), errors.str()};
}

std::string ConsoleTest::output() const {
    std::cout.flush();
    return captured();
}
