// The collection file: its writer with the save dialog, which replaces
// "FinalCDS.xml" safely, and its loader, which appends the CDs of "cds.xml".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cds.hpp"
#include "datetime.hpp"
#include "tools.hpp"

FileCalls fileCalls = {::write, ::fsync, ::close, ::rename};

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

// Opens the file for writing without emptying it (creating it if missing),
// so that a file we cannot write is found before anything is asked.
Failure checkWritable() {
    int fd = ::open(savedFile, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    ::close(fd);
    return std::nullopt;
}

// Writes bytes over the file where it stands, for targets that are not
// regular files (a device, a pipe) and cannot be replaced by a rename.
Failure writeInPlace(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return errno;
    Failure failure = writeAll(fd, bytes);
    if (!failure && fileCalls.fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        failure = errno;  // devices and pipes that cannot sync are no failure
    }
    Failure closed = closeChecked(fd);
    return failure ? failure : closed;
}

// Writes bytes to a temporary file beside target and renames it into place,
// so that target holds either its old or its new content, never a part.
Failure replaceRegularFile(const std::string& target, mode_t mode, std::string_view bytes) {
    std::filesystem::path folder = std::filesystem::path(target).parent_path();
    std::string temporary = (folder / ".FinalCDS.xml.XXXXXX").string();
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return errno;
    Failure failure;
    if (::fchmod(fd, mode) != 0) failure = errno;
    if (!failure) failure = writeAll(fd, bytes);
    if (!failure && fileCalls.fsync(fd) != 0) failure = errno;
    Failure closed = closeChecked(fd);
    if (!failure) failure = closed;
    if (!failure && fileCalls.rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
    if (failure) ::unlink(temporary.c_str());
    return failure;
}

// Puts bytes into the save file. A symbolic link stays a link: the file it
// points to is replaced.
Failure replaceSavedFile(std::string_view bytes) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::canonical(savedFile, error);
    if (error) return error.value();
    struct stat status {};
    if (::stat(target.c_str(), &status) != 0) return errno;
    if (!S_ISREG(status.st_mode)) return writeInPlace(target.string(), bytes);
    return replaceRegularFile(target.string(), status.st_mode & 07777, bytes);
}

Failure emptySavedFile() {
    int fd = ::open(savedFile, O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    return closeChecked(fd);
}

// ---- Loading -------------------------------------------------------------

constexpr std::size_t maxLineLength = 101;

// Splits a document into lines the way " %101[^\n]" reads them: white space
// (empty lines included) is skipped first, then at most 101 characters up to
// the next line feed form a line; a longer line goes on as the next one.
class LineReader {
  public:
    explicit LineReader(std::string_view text)
        : rest(text), mayHoldNul(std::memchr(text.data(), '\0', text.size()) != nullptr) {}

    bool next() {
        std::size_t start = 0;
        while (start < rest.size() && isCSpace(static_cast<unsigned char>(rest[start]))) ++start;
        rest.remove_prefix(start);
        if (rest.empty()) return false;
        std::size_t limit = std::min(rest.size(), maxLineLength);
        const void* lineFeed = std::memchr(rest.data(), '\n', limit);
        std::size_t length =
            lineFeed ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - rest.data())
                     : limit;
        // A NUL byte ends the line's text.
        std::string_view read = rest.substr(0, length);
        if (mayHoldNul) read = untilNul(read);
        // The white space before the line is gone already, so the line is
        // examined from its first character (what spacesRemove would find).
        current = read;
        rest.remove_prefix(length);
        return true;
    }

    // The last line read; it stays when a read fails at the end.
    std::string_view line() const { return current; }

  private:
    std::string_view rest;
    std::string_view current;
    bool mayHoldNul;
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
    explicit CollectionReader(std::string_view document) : lines(document) {}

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

// The whole stream in one block; a read error counts as its end.
struct Document {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::string_view text() const { return {bytes.get(), size}; }
};

Document readAll(std::istream& datei) {
    Document document;
    std::streambuf* source = datei.rdbuf();
    if (source == nullptr) return document;
    // One read when the size is known, growing pieces otherwise.
    std::streamoff end = source->pubseekoff(0, std::ios::end, std::ios::in);
    std::streamoff start = source->pubseekoff(0, std::ios::beg, std::ios::in);
    std::size_t capacity = end > 0 && start == 0 ? static_cast<std::size_t>(end) + 1 : 1 << 16;
    document.bytes = std::make_unique_for_overwrite<char[]>(capacity);
    for (;;) {
        std::streamsize got = source->sgetn(document.bytes.get() + document.size,
                                            static_cast<std::streamsize>(capacity - document.size));
        if (got <= 0) break;
        document.size += static_cast<std::size_t>(got);
        if (document.size == capacity) {
            auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
            std::memcpy(larger.get(), document.bytes.get(), document.size);
            document.bytes = std::move(larger);
            capacity *= 2;
        }
    }
    return document;
}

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

void loadCD(std::istream& datei) {
    Document document = readAll(datei);
    CollectionReader(document.text()).run();
}

void load() {
    std::ifstream datei(loadedFile, std::ios::binary);
    if (!datei) return;
    loadCD(datei);
    std::cout << "CDs have been succefully loaded!\n";
    datei.close();
    waitForEnter();
}
