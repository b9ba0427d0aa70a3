// The collection file: its writer with the save dialog, which replaces
// "FinalCDS.xml" safely, and its loader, which appends the CDs of "cds.xml".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cds.hpp"
#include "datetime.hpp"
#include "tools.hpp"

FileCalls fileCalls = {::write, ::fsync, ::close, ::rename, ::fchown, ::read};

namespace {

constexpr const char* savedFile = "FinalCDS.xml";
constexpr const char* loadedFile = "cds.xml";

// ---- Writing -------------------------------------------------------------

// The document is built as one text and written at once.

// An absent title is written as an empty element.
std::string_view textOrEmpty(const Text& text) { return text ? std::string_view(*text) : ""; }

// One element line: the opening tag with its indentation, the content, the
// closing tag with the line feed.
void appendElement(std::string& out, std::string_view opening, std::string_view content,
                   std::string_view closing) {
    out += opening;
    out += content;
    out += closing;
}

void appendSong(std::string& out, const sSong& song) {
    out += "  <Song>\n";
    appendElement(out, "   <Title>", textOrEmpty(song.title), "</Title>\n");
    if (song.artist) appendElement(out, "   <Interpret>", *song.artist, "</Interpret>\n");
    appendTimeLine(out, song.duration);
    out += "  </Song>\n";
}

void appendCd(std::string& out, const sCD& cd) {
    out += " <CD>\n";
    appendElement(out, "  <Title>", textOrEmpty(cd.title), "</Title>\n");
    if (cd.artist) appendElement(out, "  <Interpret>", *cd.artist, "</Interpret>\n");
    out += "  <YearOfAppearance>";
    appendWithMinimumDigits(out, static_cast<std::int32_t>(cd.publicationYear), 1);
    out += "</YearOfAppearance>\n";
    for (std::uint32_t j = 0; j < cd.numberOfSongs; ++j) appendSong(out, cd.Songs[j]);
    out += " </CD>\n";
}

std::string collectionDocument() {
    std::string out;
    out.reserve(4096 + std::size_t{countCDs} * 4096);
    out += "<Data>\n";
    for (std::uint32_t i = 0; i < countCDs; ++i) appendCd(out, CDData[i]);
    out += "</Data>\n";
    return out;
}

// The outcome of one step of saving: empty on success, else the errno.
using Failure = std::optional<int>;

void reportFailure(std::string_view action, int error) {
    std::cout << "cannot " << action << " file " << savedFile << ": " << std::strerror(error)
              << '\n';
}

Failure writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = fileCalls.write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return ENOSPC;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

Failure closeChecked(int fd) {
    if (fileCalls.close(fd) != 0) return errno;
    return std::nullopt;
}

// Holds SIGINT, SIGTERM and SIGHUP back for its lifetime, so that one that
// arrives while a temporary file exists acts only once the folder is clean.
class HeldSignals {
  public:
    HeldSignals() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signal);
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

namespace fs = std::filesystem;

// The save file as it is on disk: its symbolic links followed to the file
// they name, so that a link stays a link. status is empty while that file
// does not exist yet.
struct SaveTarget {
    fs::path path;
    std::optional<struct stat> status;
};

constexpr int maxLinksFollowed = 40;

Failure findSaveTarget(SaveTarget& target) {
    std::error_code error;
    fs::path path = fs::absolute(savedFile, error);
    if (error) return error.value();
    for (int links = 0; links <= maxLinksFollowed; ++links) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            if (errno != ENOENT) return errno;
            target = {path, std::nullopt};
            return std::nullopt;
        }
        if (!S_ISLNK(status.st_mode)) {
            target = {path, status};
            return std::nullopt;
        }
        fs::path linked = fs::read_symlink(path, error);
        if (error) return error.value();
        path = path.parent_path() / linked;  // an absolute link replaces the path
    }
    return ELOOP;
}

Failure accessible(const fs::path& path, int rights) {
    if (::access(path.c_str(), rights) != 0) return errno;
    return std::nullopt;
}

// Finds a save file that cannot be written before anything is asked, and
// creates nothing: a missing file needs a folder that takes new files, a pipe
// the right to write (opening it would end its reader's input), anything else
// is opened for writing and closed again.
Failure checkWritable() {
    SaveTarget target;
    if (Failure failure = findSaveTarget(target)) return failure;
    if (!target.status) return accessible(target.path.parent_path(), W_OK | X_OK);
    if (S_ISFIFO(target.status->st_mode)) return accessible(target.path, W_OK);
    int fd = ::open(target.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return std::nullopt;
}

// Writes bytes over the file where it stands, for targets that are not
// regular files (a device, a pipe) and cannot be replaced by a rename. The
// open does not wait for a pipe's reader: without one the save fails.
Failure writeInPlace(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    IgnoredSignal brokenPipe(SIGPIPE);
    Failure failure;
    if (!clearNonBlocking(fd)) failure = errno;  // the writes wait for the reader
    if (!failure) failure = writeAll(fd, bytes);
    if (!failure && fileCalls.fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        failure = errno;  // devices and pipes that cannot sync are no failure
    }
    Failure closed = closeChecked(fd);
    return failure ? failure : closed;
}

mode_t currentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Gives the temporary file the mode, owner and group of the file it replaces
// (a new file the usual mode), then its content, on disk.
Failure fillTemporaryFile(int fd, const struct stat* replaced, std::string_view bytes) {
    if (replaced) {
        // Where the process may not give the file away, it keeps at least
        // the group if it can; a refusal is no failure. The mode is set
        // afterwards, since a change of owner clears the set-ID bits.
        if (fileCalls.fchown(fd, replaced->st_uid, replaced->st_gid) != 0) {
            (void)fileCalls.fchown(fd, static_cast<uid_t>(-1), replaced->st_gid);
        }
    }
    mode_t mode = replaced ? replaced->st_mode & 07777 : 0666 & ~currentUmask();
    if (::fchmod(fd, mode) != 0) return errno;
    if (Failure failure = writeAll(fd, bytes)) return failure;
    if (fileCalls.fsync(fd) != 0) return errno;
    return std::nullopt;
}

// Writes bytes to a temporary file beside target and renames it into place,
// so that target holds either its old or its new content, never a part. No
// temporary file outlives the call, whatever signal arrives meanwhile.
Failure renameIntoPlace(const fs::path& target, const struct stat* replaced,
                        std::string_view bytes) {
    std::string temporary = (target.parent_path() / ".FinalCDS.xml.XXXXXX").string();
    HeldSignals held;
    IgnoredSignal sizeLimit(SIGXFSZ);
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return errno;
    Failure failure = fillTemporaryFile(fd, replaced, bytes);
    Failure closed = closeChecked(fd);
    if (!failure) failure = closed;
    if (!failure && fileCalls.rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
    if (failure) ::unlink(temporary.c_str());
    return failure;
}

// A rename survives a power cut only once the folder that holds it is synced.
Failure syncFolder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    Failure failure;
    if (fileCalls.fsync(fd) != 0 && errno != EINVAL) failure = errno;
    ::close(fd);
    return failure;
}

// Puts bytes into the save file: a regular or missing one is replaced whole,
// anything else is written where it stands.
Failure replaceSavedFile(std::string_view bytes) {
    SaveTarget target;
    if (Failure failure = findSaveTarget(target)) return failure;
    if (target.status && !S_ISREG(target.status->st_mode)) {
        return writeInPlace(target.path, bytes);
    }
    const struct stat* replaced = target.status ? &*target.status : nullptr;
    if (Failure failure = renameIntoPlace(target.path, replaced, bytes)) return failure;
    return syncFolder(target.path.parent_path());
}

Failure emptySavedFile() {
    int fd = ::open(savedFile, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    return closeChecked(fd);
}

// ---- Loading -------------------------------------------------------------

constexpr std::size_t maxLineLength = 101;
// The stream is read this much at a time, so the loader's memory is the same
// whatever the file's size.
constexpr std::size_t pieceSize = std::size_t{1} << 16;

// Splits a stream into lines the way " %101[^\n]" reads them: white space
// (empty lines included) is skipped first, then at most 101 characters up to
// the next line feed form a line; a longer line goes on as the next one. The
// stream is read in pieces into a buffer of fixed size; what is left of a
// piece moves to the front of the buffer before the next piece is read
// behind it, so a line may straddle any number of pieces.
class LineReader {
  public:
    explicit LineReader(std::istream& stream)
        : source(stream),
          buffer(std::make_unique_for_overwrite<char[]>(capacity)),
          position(buffer.get()),
          end(buffer.get()) {}

    bool next() {
        if (!skipWhiteSpace()) return false;
        while (available() < maxLineLength && !std::memchr(position, '\n', available()) &&
               readPiece()) {
        }
        std::size_t limit = std::min(available(), maxLineLength);
        const void* lineFeed = std::memchr(position, '\n', limit);
        std::size_t length =
            lineFeed ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - position)
                     : limit;
        // A NUL byte ends the line's text.
        std::string_view read(position, length);
        if (mayHoldNul) read = untilNul(read);
        // The white space before the line is gone already, so the line is
        // examined from its first character (what spacesRemove would find).
        current = read;
        position += length;
        return true;
    }

    // The last line read; it stays when a read finds the end.
    std::string_view line() const { return current; }

  private:
    // Room for one piece behind the start of a line that is not yet whole.
    static constexpr std::size_t capacity = pieceSize + maxLineLength;

    std::size_t available() const { return static_cast<std::size_t>(end - position); }

    bool skipWhiteSpace() {
        for (;;) {
            while (position < end && isCSpace(static_cast<unsigned char>(*position))) ++position;
            if (position < end) return true;
            if (!readPiece()) return false;
        }
    }

    // Reads one more piece behind what is left; false at the end.
    bool readPiece() {
        if (ended) return false;
        keepCurrentLine();
        std::size_t left = available();
        std::memmove(buffer.get(), position, left);
        position = buffer.get();
        end = position + left;
        std::size_t got = readFromSource(end, pieceSize);
        if (got == 0) {
            ended = true;
            return false;
        }
        if (!mayHoldNul && std::memchr(end, '\0', got) != nullptr) mayHoldNul = true;
        end += got;
        return true;
    }

    // The buffer is about to move, but the last line must stay readable.
    void keepCurrentLine() {
        if (current.empty()) return;
        std::memmove(lastLine.data(), current.data(), current.size());
        current = {lastLine.data(), current.size()};
    }

    // A read error counts as the end; a stream buffer that throws leaves the
    // stream marked bad.
    std::size_t readFromSource(char* into, std::size_t count) {
        std::streambuf* stream = source.rdbuf();
        if (stream == nullptr) return 0;
        try {
            std::streamsize got = stream->sgetn(into, static_cast<std::streamsize>(count));
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        } catch (const std::exception&) {
            source.setstate(std::ios::badbit);
            return 0;
        }
    }

    std::istream& source;
    std::unique_ptr<char[]> buffer;
    char* position;
    char* end;
    bool ended = false;
    bool mayHoldNul = false;
    std::string_view current;
    std::array<char, maxLineLength> lastLine{};
};

// What a line begins with. Tags count at the start of a line only, with
// their exact case; whatever follows a structure tag does not matter.
enum class LineKind { other, cd, cdEnd, song, songEnd, title, interpret, year, duration };

// Whether line begins with tag. With the tag a literal, the comparison is
// compiled to a few word compares instead of a library call.
template <std::size_t N>
bool beginsWith(std::string_view line, const char (&tag)[N]) {
    return line.size() >= N - 1 && std::memcmp(line.data(), tag, N - 1) == 0;
}

LineKind kindOf(std::string_view line) {
    // The second character tells the tags apart, so one comparison decides.
    if (line.size() < 4 || line[0] != '<') return LineKind::other;
    auto kindIf = [](bool matches, LineKind kind) { return matches ? kind : LineKind::other; };
    switch (line[1]) {
        case 'C': return kindIf(beginsWith(line, "<CD>"), LineKind::cd);
        case 'S': return kindIf(beginsWith(line, "<Song>"), LineKind::song);
        case 'T': return kindIf(beginsWith(line, "<Title>"), LineKind::title);
        case 'I': return kindIf(beginsWith(line, "<Interpret>"), LineKind::interpret);
        case 'Y': return kindIf(beginsWith(line, "<YearOfAppearance>"), LineKind::year);
        case 'D': return kindIf(beginsWith(line, "<Duration>"), LineKind::duration);
        case '/':
            if (line[2] == 'C') return kindIf(beginsWith(line, "</CD>"), LineKind::cdEnd);
            return kindIf(beginsWith(line, "</Song>"), LineKind::songEnd);
        default: return LineKind::other;
    }
}

// The content of an element line that begins with its opening tag: taken
// when the closing tag ends the line, or when exactly one more character (the
// carriage return of a CR LF line end) follows it.
template <std::size_t OpeningSize, std::size_t ClosingSize>
std::optional<std::string_view> elementContent(std::string_view line, const char (&)[OpeningSize],
                                               const char (&closingTag)[ClosingSize]) {
    constexpr std::size_t opening = OpeningSize - 1;
    constexpr std::size_t closing = ClosingSize - 1;
    std::size_t size = line.size();
    auto closesAt = [&](std::size_t end) {
        return std::memcmp(line.data() + end - closing, closingTag, closing) == 0;
    };
    if (size >= opening + closing && closesAt(size)) {
        return line.substr(opening, size - opening - closing);
    }
    if (size >= opening + closing + 1 && closesAt(size - 1)) {
        return line.substr(opening, size - 1 - opening - closing);
    }
    return std::nullopt;
}

void takeTitle(std::string_view line, Text* field) {
    if (auto content = elementContent(line, "<Title>", "</Title>")) field->emplace(*content);
}

void takeInterpret(std::string_view line, Text* field) {
    if (auto content = elementContent(line, "<Interpret>", "</Interpret>")) {
        field->emplace(*content);
    }
}

void takeYear(std::string_view line, std::uint32_t* year) {
    // Years are signed in the file; -5 is stored as 2^32 - 5 and written back
    // as -5. Numbers beyond 32 bits saturate.
    if (auto content = elementContent(line, "<YearOfAppearance>", "</YearOfAppearance>")) {
        *year = static_cast<std::uint32_t>(leadingInteger(content->substr(0, 20)));
    }
}

void takeDuration(std::string_view line, sTime* duration) {
    // The loader keeps whatever the text gives, valid or not.
    if (auto content = elementContent(line, "<Duration>", "</Duration>")) {
        getTimeFromString(content->substr(0, 19), duration);
    }
}

void printProgress(std::string_view line, std::uint32_t number) {
    delay(0.1f);
    // One buffer for every progress line: thousands of them, no allocation each.
    static std::string text;
    text.assign(line);
    appendWithMinimumDigits(text, number, 2);
    text += " has been succefully loaded .... \n ";
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// One pass over a collection document. Blocks that do not fit into the table
// (a CD beyond the 100th, a song beyond a CD's 30th) are read past and
// counted instead of stored.
class CollectionReader {
  public:
    explicit CollectionReader(std::istream& file) : lines(file) {}

    void run() {
        while (lines.next()) {
            if (kindOf(lines.line()) == LineKind::cd) readCdBlock();
        }
        if (skippedCDs > 0 || skippedSongs > 0) {
            std::cout << "\xC2\xB0 Collection or CD full: " << skippedCDs << " CDs and "
                      << skippedSongs << " songs were left out.\n ";
        }
    }

  private:
    void readCdBlock() {
        sCD* cd = countCDs < maxCDs ? &CDData[countCDs] : nullptr;
        if (cd) {
            printProgress("\xC2\xB0 CD ", ++loadedCDcounter);
            loadedSongCounnter = 0;
        } else {
            ++skippedCDs;
        }
        while (lines.next()) {
            LineKind kind = kindOf(lines.line());
            if (cd && kind == LineKind::title) takeTitle(lines.line(), &cd->title);
            if (cd && kind == LineKind::interpret) takeInterpret(lines.line(), &cd->artist);
            if (cd && kind == LineKind::year) takeYear(lines.line(), &cd->publicationYear);
            if (kind == LineKind::song) {
                readSongBlock(cd);
                // The end of the CD is looked for on the line that ended the
                // song block, as on any other.
                kind = kindOf(lines.line());
            }
            if (kind == LineKind::cdEnd) break;
        }
        if (cd) ++countCDs;
    }

    void readSongBlock(sCD* cd) {
        sSong* song =
            cd && cd->numberOfSongs < maxSongsPerCD ? &cd->Songs[cd->numberOfSongs] : nullptr;
        if (song) {
            printProgress("    \xC2\xB0 Song ", ++loadedSongCounnter);
        } else {
            ++skippedSongs;
        }
        while (lines.next()) {
            LineKind kind = kindOf(lines.line());
            if (song && kind == LineKind::title) takeTitle(lines.line(), &song->title);
            if (song && kind == LineKind::interpret) {
                takeInterpret(lines.line(), &song->artist);
            }
            if (song && kind == LineKind::duration) takeDuration(lines.line(), &song->duration);
            if (kind == LineKind::songEnd) break;
        }
        if (song) ++cd->numberOfSongs;
    }

    LineReader lines;
    std::uint32_t loadedCDcounter = 0;
    std::uint32_t loadedSongCounnter = 0;
    std::uint32_t skippedCDs = 0;
    std::uint32_t skippedSongs = 0;
};

// A stream buffer over an open file that hands out what each read gives,
// without waiting for more: a pipe gives what its writer has written so far.
// A read error ends the stream; error() then says which it was.
class DescriptorReader : public std::streambuf {
  public:
    explicit DescriptorReader(int file) : fd(file) {}
    int error() const { return readError; }

  protected:
    std::streamsize xsgetn(char* into, std::streamsize count) override {
        if (gptr() < egptr()) {
            *into = *gptr();
            gbump(1);
            return 1;
        }
        return readSome(into, count);
    }

    int_type underflow() override {
        if (readSome(&single, 1) == 0) return traits_type::eof();
        setg(&single, &single, &single + 1);
        return traits_type::to_int_type(single);
    }

  private:
    std::streamsize readSome(char* into, std::streamsize count) {
        if (readError != 0 || count <= 0) return 0;
        for (;;) {
            ssize_t got = fileCalls.read(fd, into, static_cast<std::size_t>(count));
            if (got >= 0) return got;
            if (errno != EINTR) {
                readError = errno;
                return 0;
            }
        }
    }

    int fd;
    int readError = 0;
    char single = 0;
};

}  // namespace

void saveCd(std::ostream& datei) {
    std::string document = collectionDocument();
    datei.write(document.data(), static_cast<std::streamsize>(document.size()));
}

void save() {
    if (Failure failure = checkWritable()) {
        reportFailure("open", *failure);
        waitForEnter();
        return;
    }
    if (askYesOrNo("Do you want to save to save to created or loaded CD to an extern XMl file "
                   "?(J/n)") != 0) {
        if (Failure failure = replaceSavedFile(collectionDocument())) {
            reportFailure("save", *failure);
        } else {
            std::cout << "Loaded or created CDs have been saved succefully to an External XML "
                         "file!\n";
        }
    } else {
        if (Failure failure = emptySavedFile()) {
            reportFailure("empty", *failure);
        } else {
            std::cout << "Nothing have been saved and existing file has been succefully cleared!\n";
        }
    }
    waitForEnter();
}

void loadCD(std::istream& datei) { CollectionReader(datei).run(); }

void load() {
    int fd = openForReading(loadedFile);
    if (fd < 0) return;
    DescriptorReader file(fd);
    std::istream datei(&file);
    loadCD(datei);
    if (file.error() != 0) {
        std::cout << "Loading stopped: cannot read file " << loadedFile << ": "
                  << std::strerror(file.error()) << '\n';
    } else {
        std::cout << "CDs have been succefully loaded!\n";
    }
    ::close(fd);
    waitForEnter();
}
