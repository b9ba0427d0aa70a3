// The collection document: the writer, which builds it from the table, and
// the reader, which splits a stream into lines and appends the CDs it finds.
#include "document.hpp"

#include <array>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "datastructure.hpp"
#include "datetime.hpp"
#include "tools.hpp"

namespace {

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

// ---- Loading -------------------------------------------------------------

constexpr std::size_t maxLineLength = 101;
// The stream is read this much at a time, so the loader's memory is the same
// whatever the file's size.
constexpr std::size_t pieceSize = std::size_t{1} << 16;

// Splits a stream into lines: white space (empty lines included) is skipped
// first, then at most 101 characters up to the next line feed form a line; a
// longer line goes on as the next one, and a NUL byte ends a line's text. The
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
        // The white space before the line is skipped already, so every tag
        // is looked for at the line's first character.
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

// Counts a block of the table once it has been read, also when running out of
// memory ends the reading: what was read of it stays, as for a file cut short.
struct CountOnExit {
    explicit CountOnExit(std::uint32_t* counted) : counter(counted) {}
    std::uint32_t* counter;
    ~CountOnExit() {
        if (counter) ++*counter;
    }
    CountOnExit(const CountOnExit&) = delete;
    CountOnExit& operator=(const CountOnExit&) = delete;
};

// One pass over a collection document. Blocks that do not fit into the table
// (a CD beyond the 100th, a song beyond a CD's 30th) are read past and
// counted instead of stored.
class CollectionReader {
  public:
    // Quiet, it shows no progress and makes no pause, and says what it left
    // out on standard error.
    explicit CollectionReader(std::istream& file, bool quietly = false)
        : lines(file), quiet(quietly) {}

    // Reads every block; gives how many CD blocks there were, stored or not,
    // and whether any CD or song was left out.
    CollectionRead run() {
        std::uint32_t blocks = 0;
        while (lines.next()) {
            if (kindOf(lines.line()) == LineKind::cd) {
                readCdBlock();
                ++blocks;
            }
        }
        if (skippedCDs > 0 || skippedSongs > 0) {
            (quiet ? std::cerr : std::cout)
                << "\xC2\xB0 Collection or CD full: " << skippedCDs << " CDs and " << skippedSongs
                << " songs were left out.\n"
                << (quiet ? "" : " ");
        }
        return {blocks, skippedCDs > 0 || skippedSongs > 0};
    }

  private:
    void readCdBlock() {
        sCD* cd = countCDs < maxCDs ? &CDData[countCDs] : nullptr;
        CountOnExit counted{cd ? &countCDs : nullptr};
        if (cd) {
            if (!quiet) printProgress("\xC2\xB0 CD ", ++loadedCDcounter);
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
    }

    void readSongBlock(sCD* cd) {
        sSong* song =
            cd && cd->numberOfSongs < maxSongsPerCD ? &cd->Songs[cd->numberOfSongs] : nullptr;
        CountOnExit counted{song ? &cd->numberOfSongs : nullptr};
        if (song) {
            if (!quiet) printProgress("    \xC2\xB0 Song ", ++loadedSongCounnter);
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
    }

    LineReader lines;
    bool quiet;
    std::uint32_t loadedCDcounter = 0;
    std::uint32_t loadedSongCounnter = 0;
    std::uint32_t skippedCDs = 0;
    std::uint32_t skippedSongs = 0;
};

// One pass over a collection document that keeps each CD whole, with every
// song, only until the next: blocks are read as CollectionReader reads them.
class CdStream {
  public:
    CdStream(std::istream& file, const std::function<void(const StreamedCd&)>& each)
        : lines(file), onEach(each) {}

    DocumentCount run() {
        while (lines.next()) {
            if (kindOf(lines.line()) != LineKind::cd) continue;
            readCdBlock();
            ++count.cds;
            onEach(cd);
        }
        return count;
    }

  private:
    void readCdBlock() {
        cd.title.reset();
        cd.artist.reset();
        cd.publicationYear = 0;
        cd.songs.clear();
        while (lines.next()) {
            LineKind kind = kindOf(lines.line());
            if (kind == LineKind::title) takeTitle(lines.line(), &cd.title);
            if (kind == LineKind::interpret) takeInterpret(lines.line(), &cd.artist);
            if (kind == LineKind::year) takeYear(lines.line(), &cd.publicationYear);
            if (kind == LineKind::song) {
                readSongBlock(cd.songs.emplace_back());
                ++count.songs;
                kind = kindOf(lines.line());
            }
            if (kind == LineKind::cdEnd) break;
        }
    }

    void readSongBlock(sSong& song) {
        while (lines.next()) {
            LineKind kind = kindOf(lines.line());
            if (kind == LineKind::title) takeTitle(lines.line(), &song.title);
            if (kind == LineKind::interpret) takeInterpret(lines.line(), &song.artist);
            if (kind == LineKind::duration) takeDuration(lines.line(), &song.duration);
            if (kind == LineKind::songEnd) break;
        }
    }

    LineReader lines;
    const std::function<void(const StreamedCd&)>& onEach;
    StreamedCd cd;
    DocumentCount count;
};

}  // namespace

DocumentCount forEachCdIn(std::istream& datei, const std::function<void(const StreamedCd&)>& each) {
    return CdStream(datei, each).run();
}

std::string collectionDocument() {
    std::string out;
    out.reserve(4096 + std::size_t{countCDs} * 4096);
    out += documentStart;
    for (std::uint32_t i = 0; i < countCDs; ++i) appendCd(out, CDData[i]);
    out += documentEnd;
    return out;
}

void saveCd(std::ostream& datei) {
    std::string document = collectionDocument();
    datei.write(document.data(), static_cast<std::streamsize>(document.size()));
}

CollectionRead readCollection(std::istream& datei, bool quiet) {
    return CollectionReader(datei, quiet).run();
}

void loadCD(std::istream& datei) { (void)readCollection(datei); }
