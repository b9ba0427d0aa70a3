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
#include <optional>
#include <sstream>
#include <string>

#include "cds.hpp"
#include "datetime.hpp"
#include "tools.hpp"

FileCalls fileCalls = {::write, ::fsync, ::close, ::rename};

namespace {

constexpr const char* savedFile = "FinalCDS.xml";
constexpr const char* loadedFile = "cds.xml";

// ---- Writing -------------------------------------------------------------

void writeText(std::ostream& datei, const Text& text) {
    // An absent title is written as an empty element.
    if (text) datei << *text;
}

void saveSong(std::ostream& datei, const sSong& song) {
    datei << "  <Song>\n";
    datei << "   <Title>";
    writeText(datei, song.title);
    datei << "</Title>\n";
    if (song.artist) datei << "   <Interpret>" << *song.artist << "</Interpret>\n";
    printTimeIntofile(datei, song.duration);
    datei << "  </Song>\n";
}

void saveOneCd(std::ostream& datei, const sCD& cd) {
    datei << " <CD>\n";
    datei << "  <Title>";
    writeText(datei, cd.title);
    datei << "</Title>\n";
    if (cd.artist) datei << "  <Interpret>" << *cd.artist << "</Interpret>\n";
    datei << "  <YearOfAppearance>" << static_cast<std::int32_t>(cd.publicationYear)
          << "</YearOfAppearance>\n";
    for (std::uint32_t j = 0; j < cd.numberOfSongs; ++j)
        saveSong(datei, cd.Songs[j]);
    datei << " </CD>\n";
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

std::string collectionDocument() {
    std::ostringstream document;
    saveCd(document);
    return std::move(document).str();
}

// ---- Loading -------------------------------------------------------------

constexpr std::size_t maxLineLength = 101;

// Splits a document into lines the way " %101[^\n]" reads them: white space
// (empty lines included) is skipped first, then at most 101 characters up to
// the next line feed form a line; a longer line goes on as the next one.
class LineReader {
  public:
    explicit LineReader(std::string_view text) : rest(text) {}

    bool next() {
        std::size_t start = 0;
        while (start < rest.size() && isCSpace(static_cast<unsigned char>(rest[start])))
            ++start;
        rest.remove_prefix(start);
        if (rest.empty()) return false;
        std::size_t length = std::min(rest.find('\n'), std::min(rest.size(), maxLineLength));
        std::string_view read = rest.substr(0, length);
        rest.remove_prefix(length);
        // A NUL byte ends the line's text.
        spacesRemove(&current, untilNul(read));
        return true;
    }

    // The last line read; it stays when a read fails at the end.
    std::string_view line() const { return current; }

  private:
    std::string_view rest;
    std::string_view current;
};

struct Element {
    std::string_view opening;
    std::string_view closing;
};

constexpr Element titleElement{"<Title>", "</Title>"};
constexpr Element interpretElement{"<Interpret>", "</Interpret>"};
constexpr Element yearElement{"<YearOfAppearance>", "</YearOfAppearance>"};
constexpr Element durationElement{"<Duration>", "</Duration>"};

// The content of an element line: the line starts with the opening tag and
// its closing tag either ends the line or is followed by exactly one more
// character (the carriage return of a CR LF line end).
std::optional<std::string_view> elementContent(std::string_view line, const Element& element) {
    if (!line.starts_with(element.opening)) return std::nullopt;
    std::size_t tags = element.opening.size() + element.closing.size();
    if (line.size() >= tags && line.ends_with(element.closing)) {
        return line.substr(element.opening.size(), line.size() - tags);
    }
    if (line.size() >= tags + 1 && line.substr(line.size() - 1 - element.closing.size(),
                                               element.closing.size()) == element.closing) {
        return line.substr(element.opening.size(), line.size() - tags - 1);
    }
    return std::nullopt;
}

void takeText(std::string_view line, const Element& element, Text* field) {
    if (auto content = elementContent(line, element)) *field = std::string(*content);
}

void takeYear(std::string_view line, std::uint32_t* year) {
    // Years are signed in the file; -5 is stored as 2^32 - 5 and written back
    // as -5. Numbers beyond 32 bits saturate.
    if (auto content = elementContent(line, yearElement)) {
        *year = static_cast<std::uint32_t>(leadingInteger(content->substr(0, 20)));
    }
}

void takeDuration(std::string_view line, sTime* duration) {
    // The loader keeps whatever the text gives, valid or not.
    if (auto content = elementContent(line, durationElement)) {
        getTimeFromString(content->substr(0, 19), duration);
    }
}

void printProgress(std::string_view indent, std::string_view what, std::uint32_t number) {
    delay(0.1f);
    std::cout << indent << "\xC2\xB0 " << what << ' ' << withMinimumDigits(number, 2)
              << " has been succefully loaded .... \n ";
}

// One pass over a collection document. Blocks that do not fit into the table
// (a CD beyond the 100th, a song beyond a CD's 30th) are read past and
// counted instead of stored.
class CollectionReader {
  public:
    explicit CollectionReader(std::string_view document) : lines(document) {}

    void run() {
        while (lines.next()) {
            if (lines.line().starts_with("<CD>")) readCdBlock();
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
            printProgress("", "CD", ++loadedCDcounter);
            loadedSongCounnter = 0;
        } else {
            ++skippedCDs;
        }
        while (lines.next()) {
            if (cd) {
                takeText(lines.line(), titleElement, &cd->title);
                takeText(lines.line(), interpretElement, &cd->artist);
                takeYear(lines.line(), &cd->publicationYear);
            }
            // Tested on the line that ended the song block, as on any other.
            if (lines.line().starts_with("<Song>")) readSongBlock(cd);
            if (lines.line().starts_with("</CD>")) break;
        }
        if (cd) ++countCDs;
    }

    void readSongBlock(sCD* cd) {
        sSong* song =
            cd && cd->numberOfSongs < maxSongsPerCD ? &cd->Songs[cd->numberOfSongs] : nullptr;
        if (song) {
            printProgress("    ", "Song", ++loadedSongCounnter);
        } else {
            ++skippedSongs;
        }
        while (lines.next()) {
            if (song) {
                takeText(lines.line(), titleElement, &song->title);
                takeText(lines.line(), interpretElement, &song->artist);
                takeDuration(lines.line(), &song->duration);
            }
            if (lines.line().starts_with("</Song>")) break;
        }
        if (song) ++cd->numberOfSongs;
    }

    LineReader lines;
    std::uint32_t loadedCDcounter = 0;
    std::uint32_t loadedSongCounnter = 0;
    std::uint32_t skippedCDs = 0;
    std::uint32_t skippedSongs = 0;
};

std::string readAll(std::istream& datei) {
    std::string content;
    char piece[1 << 16];
    while (datei.read(piece, sizeof piece) || datei.gcount() > 0) {
        content.append(piece, static_cast<std::size_t>(datei.gcount()));
    }
    return content;
}

}  // namespace

void saveCd(std::ostream& datei) {
    datei << "<Data>\n";
    for (std::uint32_t i = 0; i < countCDs; ++i)
        saveOneCd(datei, CDData[i]);
    datei << "</Data>\n";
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
    std::string document = readAll(datei);
    CollectionReader(document).run();
}

void load() {
    std::ifstream datei(loadedFile, std::ios::binary);
    if (!datei) return;
    loadCD(datei);
    std::cout << "CDs have been succefully loaded!\n";
    datei.close();
    waitForEnter();
}
