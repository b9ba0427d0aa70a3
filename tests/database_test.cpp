// The collection file: the writer byte for byte, the loader as a table of
// documents and the collections they give, the round trip, and the save
// dialog with faults injected through its file-call seam.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <sstream>
#include <thread>

#include "allocation_failures.hpp"
#include "cds.hpp"
#include "files.hpp"
#include "piece_buffer.hpp"
#include "support.hpp"
#include "tools.hpp"

namespace {

namespace fs = std::filesystem;

const std::string loadedMessage = "CDs have been succefully loaded!\n";

std::string shown(const Text& text) { return text ? *text : "~"; }

// The collection in a compact form: one line per CD,
// [title|artist|year](song title|artist|h:m:s)...; "~" is an absent text.
std::string describeCollection() {
    std::string all;
    for (std::uint32_t i = 0; i < countCDs; ++i) {
        const sCD& cd = CDData[i];
        all += "[" + shown(cd.title) + "|" + shown(cd.artist) + "|" +
               std::to_string(cd.publicationYear) + "]";
        for (std::uint32_t j = 0; j < cd.numberOfSongs; ++j) {
            const sSong& song = cd.Songs[j];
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

class writer : public ConsoleTest {};
class loader : public ConsoleTest {};
class save_dialog : public ConsoleTest {};

TEST_F(writer, an_empty_collection_is_two_lines) {
    EXPECT_EQ(savedDocument(), "<Data>\n</Data>\n");
    EXPECT_EQ(savedDocument().size(), 15u);
}

TEST_F(writer, writes_every_line_with_its_indentation) {
    CDData[0] = makeCD("Rock <&> Roll", std::nullopt, 4294967291u,
                       {makeSong("One", "", {0, 0, 0}), makeSong(std::nullopt, "Band", {3, 2, 1})});
    CDData[1] = makeCD("Empty", "", 2001, {});
    countCDs = 2;
    EXPECT_EQ(savedDocument(),
              "<Data>\n"
              " <CD>\n"
              "  <Title>Rock <&> Roll</Title>\n"
              "  <YearOfAppearance>-5</YearOfAppearance>\n"
              "  <Song>\n"
              "   <Title>One</Title>\n"
              "   <Interpret></Interpret>\n"
              "   <Duration>00:00:00</Duration>\n"
              "  </Song>\n"
              "  <Song>\n"
              "   <Title></Title>\n"
              "   <Interpret>Band</Interpret>\n"
              "   <Duration>01:02:03</Duration>\n"
              "  </Song>\n"
              " </CD>\n"
              " <CD>\n"
              "  <Title>Empty</Title>\n"
              "  <Interpret></Interpret>\n"
              "  <YearOfAppearance>2001</YearOfAppearance>\n"
              " </CD>\n"
              "</Data>\n");
}

std::string crlf(std::string text) {
    std::string converted;
    for (char c : text) {
        if (c == '\n') converted += '\r';
        converted += c;
    }
    return converted;
}

const std::string sampleDocument =
    "<Data>\n"
    " <CD>\n"
    "  <Title>Abc</Title>\n"
    "  <Interpret>Band</Interpret>\n"
    "  <YearOfAppearance>1999</YearOfAppearance>\n"
    "  <Song>\n"
    "   <Title>S1</Title>\n"
    "   <Duration>00:03:45</Duration>\n"
    "  </Song>\n"
    " </CD>\n"
    "</Data>\n";

struct LoadCase {
    const char* what;
    std::string document;
    std::string collection;
};

const LoadCase loadCases[] = {
    {"CR LF line ends", crlf(sampleDocument), "[Abc|Band|1999](S1|~|0:3:45)\n"},
    {"bare line feeds", sampleDocument, "[Abc|Band|1999](S1|~|0:3:45)\n"},
    {"a blank after the closing tag", "<CD>\n<Title>Abc</Title> \n", "[Abc|~|0]\n"},
    {"a blank and a CR after it", "<CD>\n<Title>Abc</Title> \r\n", "[~|~|0]\n"},
    {"two characters after it", "<CD>\n<Title>Abc</Title>xy\n", "[~|~|0]\n"},
    {"an empty element", "<CD>\r\n<Title></Title>\r\n", "[|~|0]\n"},
    {"indentation and empty lines",
     "\n\n\t<Data>\n \t <CD>\n\n\t\t\t<Title>A</Title>\n  \n\t<Song>\n\t</Song>\n</CD>\n",
     "[A|~|0](~|~|0:0:0)\n"},
    {"other letter case", "<Data>\n<cd>\n<Title>A</Title>\n</cd>\n<CD>\n<TITLE>B</TITLE>\n</CD>\n",
     "[~|~|0]\n"},
    {"an unclosed song runs on to the next </Song>",
     "<CD>\n<Title>A</Title>\n<Song>\n<Title>s1</Title>\n</CD>\n<CD>\n<Title>B</Title>\n"
     "<YearOfAppearance>1990</YearOfAppearance>\n<Duration>01:02</Duration>\n</Song>\n</CD>\n",
     "[A|~|0](B|~|0:1:2)\n"},
    {"an unclosed CD takes what follows",
     "<CD>\n<Title>A</Title>\n<CD>\n<Title>B</Title>\n<Song>\n<Title>s</Title>\n</Song>\n",
     "[B|~|0](s|~|0:0:0)\n"},
    {"a CD after </Data>", "<Data>\n</Data>\n<CD>\n<Title>Late</Title>\n</CD>\n", "[Late|~|0]\n"},
    {"a first line that is a CD", "<CD>\n<Title>First</Title>\n</CD>\n<CD>\n</CD>\n",
     "[First|~|0]\n[~|~|0]\n"},
    {"a title of 85 characters", crlf("<CD>\n<Title>" + std::string(85, 't') + "</Title>\n"),
     "[" + std::string(85, 't') + "|~|0]\n"},
    // 86 characters fill the 101-character line up to its closing tag, which
    // then ends the line; 87 push the closing tag past the line.
    {"a title of 86 characters", crlf("<CD>\n<Title>" + std::string(86, 't') + "</Title>\n"),
     "[" + std::string(86, 't') + "|~|0]\n"},
    {"a title of 87 characters", crlf("<CD>\n<Title>" + std::string(87, 't') + "</Title>\n"),
     "[~|~|0]\n"},
    {"the rest of a long line is the next line",
     "<CD>\n<Title>" + std::string(94, 'x') + "<Title>B</Title>\n", "[B|~|0]\n"},
    {"year 1999abc", "<CD>\n<YearOfAppearance>1999abc</YearOfAppearance>\n", "[~|~|1999]\n"},
    {"year abc", "<CD>\n<YearOfAppearance>abc</YearOfAppearance>\n", "[~|~|0]\n"},
    {"year -5", "<CD>\n<YearOfAppearance>-5</YearOfAppearance>\n", "[~|~|4294967291]\n"},
    // The year is read from its first 20 characters.
    {"a year text of 20 characters",
     "<CD>\n<YearOfAppearance>00000000000000001999</YearOfAppearance>\n", "[~|~|1999]\n"},
    {"a year text of 21 characters",
     "<CD>\n<YearOfAppearance>000000000000000019995</YearOfAppearance>\n", "[~|~|1999]\n"},
    {"a year beyond 32 bits saturates",
     "<CD>\n<YearOfAppearance>99999999999</YearOfAppearance>\n"
     "</CD>\n<CD>\n<YearOfAppearance>-99999999999</YearOfAppearance>\n",
     "[~|~|2147483647]\n[~|~|2147483648]\n"},
    {"a song without Duration and an invalid one",
     "<CD>\n<Song>\n<Title>a</Title>\n</Song>\n<Song>\n<Duration>00:00:30</Duration>\n</Song>\n",
     "[~|~|0](a|~|0:0:0)(~|~|0:0:30)\n"},
    {"the later of two elements wins",
     "<CD>\n<Title>one</Title>\n<Title>two</Title>\n<Interpret>x</Interpret>\n", "[two|~x|0]\n"},
    {"an empty file", "", ""},
    {"white space only", " \r\n\t\n", ""},
    {"a NUL byte ends a line", std::string("<CD>\n<Title>A</Title>\0junk\n", 26), "[A|~|0]\n"},
};

// Lines that begin like a tag but are another word, or whose closing tag is
// one character short or long: none is taken for the tag. Each stands in a
// document where taking it for any tag would change the collection.
const char* const tagLookAlikes[] = {
    "<Comment>",
    "<Cx",
    "<CDx>",
    "<C>",
    "<Sx>",
    "<Son>",
    "<Songs>",
    "<Titles>X</Title>",
    "<Titl>X</Title>",
    "<title>X</title>",
    "<Interpreter>X</Interpret>",
    "<Interpre>X</Interpret>",
    "<YearOfAppearances>5</YearOfAppearance>",
    "<YearOfAppearanc>5</YearOfAppearance>",
    "<Durations>03:03</Duration>",
    "<Duratio>03:03</Duration>",
    "</Co>",
    "</C>",
    "</CDx",
    "</Sx>",
    "</Son>",
    "</Songx",
    "<Title>X</Title",
    "<Title>X</Titl>",
    "<Title>X</Titles>",
    "<Title>X</Title>>>",
    "<Interpret>X</Interpre>",
    "<YearOfAppearance>5</YearOfAppearanc>",
    "<Duration>03:03</Duratio>",
    "<Duration>03:03</Durations>",
};

std::string aroundALookAlike(const std::string& line) {
    return "<CD>\n" + line +
           "\n<Title>A</Title>\n<Interpret>P</Interpret>\n"
           "<YearOfAppearance>1999</YearOfAppearance>\n<Song>\n" +
           line + "\n<Title>s</Title>\n<Interpret>q</Interpret>\n<Duration>01:02</Duration>\n" +
           line + "\n</Song>\n" + line + "\n</CD>\n" + line + "\n<Title>B</Title>\n</CD>\n";
}

// A document that ends exactly at the edge of a 64 KiB piece (or one byte
// before or after it), its last line a title without a line break.
std::string endingAtAPieceEdge(std::size_t pieces, int offset) {
    const std::string last = "<Title>End</Title>";
    std::size_t size = pieces * 65536 + static_cast<std::size_t>(offset);
    std::string document = "<CD>\n";
    while (document.size() + 2 + last.size() <= size) document += "x\n";
    document.resize(size - last.size(), ' ');
    return document + last;
}

// Lines that straddle the loader's 64 KiB pieces: filler lines put a title
// line, and a long line whose rest is a line of its own, across the edge.
std::string acrossTheFirstPiece(std::size_t before) {
    std::string document = "<Data>\n<CD>\n";
    while (document.size() + 2 <= 65536 - before) document += "x\n";
    document.resize(65536 - before, ' ');
    return document + "<Title>Abc</Title>\r\n<Song>\n<Title>" + std::string(94, 'y') +
           "<Title>B</Title>\n</Song>\n";
}

const std::size_t pieceSizes[] = {1, 2, 7, 100, 101, 102, 0};

TEST_F(loader, reads_documents_into_the_collection) {
    std::vector<LoadCase> cases(std::begin(loadCases), std::end(loadCases));
    for (std::size_t before : {1u, 9u, 19u, 60u, 101u, 110u}) {
        cases.push_back({"a piece boundary inside the lines", acrossTheFirstPiece(before),
                         "[Abc|~|0](B|~|0:0:0)\n"});
    }
    for (const char* line : tagLookAlikes) {
        cases.push_back({line, aroundALookAlike(line), "[A|P|1999](s|q|0:1:2)\n"});
    }
    for (std::size_t pieces : {1u, 2u}) {
        for (int offset : {-1, 0, 1}) {
            cases.push_back({"a file that ends at a piece's edge",
                             endingAtAPieceEdge(pieces, offset), "[End|~|0]\n"});
        }
    }
    for (const LoadCase& c : cases) {
        std::string wholeScreen;
        for (std::size_t piece : pieceSizes) {
            resetCollection();
            setInput("");
            PieceBuffer buffer(c.document, piece);
            std::istream file(&buffer);
            loadCD(file);
            std::string expected = c.collection;
            // "~x" marks a CD artist row: [title|x|year] written compactly above.
            if (auto at = expected.find("|~x|"); at != std::string::npos)
                expected.replace(at, 4, "|x|");
            EXPECT_EQ(describeCollection(), expected) << c.what << ", pieces of " << piece;
            if (piece == 1) wholeScreen = output();
            EXPECT_EQ(output(), wholeScreen) << c.what << ", pieces of " << piece;
        }
    }
}

TEST_F(loader, shows_progress_pauses_and_the_closing_message) {
    writeFile("cds.xml",
              "<Data>\n<CD>\n<Song>\n</Song>\n<Song>\n</Song>\n</CD>\n<CD>\n</CD>\n</Data>\n");
    setInput("\nnext\n");
    load();
    EXPECT_EQ(output(),
              "\xC2\xB0 CD 01 has been succefully loaded .... \n "
              "    \xC2\xB0 Song 01 has been succefully loaded .... \n "
              "    \xC2\xB0 Song 02 has been succefully loaded .... \n "
              "\xC2\xB0 CD 02 has been succefully loaded .... \n "
              "CDs have been succefully loaded!\n" +
                  screen::pause);
    EXPECT_EQ(pauses.size(), 4u);
    for (double seconds : pauses) EXPECT_NEAR(seconds, 0.1, 1e-6);
    EXPECT_EQ(readAnswerLine(35), "next");
}

// Serves a text through underflow only, as a pipe would: it cannot seek, so
// the loader has to read it in pieces.
class UnseekableBuffer : public std::streambuf {
  public:
    explicit UnseekableBuffer(std::string text) : content(std::move(text)) {
        setg(content.data(), content.data(), content.data() + content.size());
    }

  private:
    std::string content;
};

TEST_F(loader, reads_a_stream_that_cannot_seek_in_pieces) {
    std::string document;
    for (int i = 0; i < 3000; ++i)
        document += "<CD>\n<Title>CD" + std::to_string(i) + "</Title>\n</CD>\n";
    ASSERT_GT(document.size(), 1u << 16);  // more than the first piece
    UnseekableBuffer buffer(document);
    std::istream file(&buffer);
    setInput("");
    loadCD(file);
    EXPECT_EQ(countCDs, maxCDs);
    EXPECT_EQ(CDData[99].title, "CD99");
    EXPECT_TRUE(output().ends_with("2900 CDs and 0 songs were left out.\n "))
        << output().substr(output().size() - 100);
}

TEST_F(loader, a_missing_file_changes_nothing_and_says_nothing) {
    setInput("next\n");
    load();
    EXPECT_EQ(output(), "");
    EXPECT_EQ(countCDs, 0u);
    EXPECT_EQ(readAnswerLine(35), "next");
}

TEST_F(loader, an_empty_file_still_reports_and_pauses) {
    writeFile("cds.xml", "");
    setInput("\n");
    load();
    EXPECT_EQ(output(), loadedMessage + screen::pause);
}

// Files that are not regular: each load ends at once, without a hang.
struct OddFile {
    const char* what;
    void (*make)();
    std::string screen;  // empty: nothing shown and no pause
};

const OddFile oddFiles[] = {
    {"a folder", [] { fs::create_directory("cds.xml"); }, ""},
    {"a device", [] { fs::create_symlink("/dev/zero", "cds.xml"); }, ""},
    {"a pipe without a writer", [] { ASSERT_EQ(::mkfifo("cds.xml", 0600), 0); },
     loadedMessage + screen::pause},
};

TEST_F(loader, folders_devices_and_pipes_without_a_writer_end_at_once) {
    for (const OddFile& odd : oddFiles) {
        fs::remove_all("cds.xml");
        odd.make();
        setInput("\nnext\n");
        load();
        EXPECT_EQ(output(), odd.screen) << odd.what;
        EXPECT_EQ(countCDs, 0u) << odd.what;
        EXPECT_EQ(readAnswerLine(35), odd.screen.empty() ? "" : "next") << odd.what;
    }
}

TEST_F(loader, reads_a_pipe_until_its_writer_closes_it) {
    ASSERT_EQ(::mkfifo("cds.xml", 0600), 0);
    // The pipe is held open for reading just long enough for a writer to
    // open it without waiting and write the first CD.
    int holder = ::open("cds.xml", O_RDWR);
    int writer = ::open("cds.xml", O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    std::string first = "<CD>\n<Title>First</Title>\n</CD>\n";
    ASSERT_EQ(::write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ::close(holder);
    // The second CD comes only after the loader has read the first and
    // waits for more.
    std::thread late([writer] {
        // Should the loader have left, the write fails instead of ending the test.
        sigset_t brokenPipe;
        sigemptyset(&brokenPipe);
        sigaddset(&brokenPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string second = "<CD>\n<Title>Second</Title>\n</CD>\n";
        EXPECT_EQ(::write(writer, second.data(), second.size()),
                  static_cast<ssize_t>(second.size()));
        ::close(writer);
    });
    setInput("\n");
    load();
    late.join();
    EXPECT_EQ(describeCollection(), "[First|~|0]\n[Second|~|0]\n");
    EXPECT_TRUE(output().ends_with(loadedMessage + screen::pause)) << output();
}

int readCalls = 0;

TEST_F(loader, a_read_error_keeps_what_was_read_and_says_why_it_stopped) {
    writeFile("cds.xml", "<CD>\n<Title>A</Title>\n</CD>\n<CD>\n<Title>B</Title>\n");
    FileCalls real = fileCalls;
    readCalls = 0;
    fileCalls.read = [](int fd, void* bytes, std::size_t count) -> ssize_t {
        if (++readCalls == 1) return ::read(fd, bytes, count);
        errno = EIO;
        return -1;
    };
    setInput("\nnext\n");
    load();
    fileCalls = real;
    EXPECT_EQ(describeCollection(), "[A|~|0]\n[B|~|0]\n");
    EXPECT_EQ(output(),
              "\xC2\xB0 CD 01 has been succefully loaded .... \n "
              "\xC2\xB0 CD 02 has been succefully loaded .... \n "
              "Loading stopped: cannot read file cds.xml: Input/output error\n" +
                  screen::pause);
    EXPECT_EQ(readAnswerLine(35), "next");
}

ssize_t readOneByte(int fd, void* bytes, std::size_t count) {
    return ::read(fd, bytes, std::min<std::size_t>(count, 1));
}

TEST_F(loader, a_file_that_gives_one_byte_per_read_loads_whole) {
    writeFile("cds.xml", sampleDocument + "<CD>\n<Title>" + std::string(101, 'x') + "\n");
    FileCalls real = fileCalls;
    fileCalls.read = readOneByte;
    setInput("\n");
    load();
    fileCalls = real;
    EXPECT_EQ(describeCollection(), "[Abc|Band|1999](S1|~|0:3:45)\n[~|~|0]\n");
    EXPECT_TRUE(output().ends_with(loadedMessage + screen::pause)) << output();
}

// The descriptor stream hands out a character that was looked at (its
// single-character path) before what the next read gives, each once.
TEST_F(loader, the_descriptor_stream_mixes_single_characters_and_blocks) {
    const std::string content = "<CD>\n<Title>Abc</Title>\n";
    writeFile("cds.xml", content);
    for (bool oneBytePerRead : {false, true}) {
        FileCalls real = fileCalls;
        if (oneBytePerRead) fileCalls.read = readOneByte;
        int fd = openForReading("cds.xml");
        ASSERT_GE(fd, 0);
        DescriptorReader stream(fd);
        std::string read;
        char block[4];
        for (;;) {
            int peeked = stream.sgetc();
            if (peeked == std::char_traits<char>::eof()) break;
            std::streamsize got = stream.sgetn(block, sizeof block);
            ASSERT_GE(got, 1);
            EXPECT_EQ(block[0], static_cast<char>(peeked));
            read.append(block, static_cast<std::size_t>(got));
            int taken = stream.sbumpc();
            if (taken == std::char_traits<char>::eof()) break;
            read += static_cast<char>(taken);
        }
        closeQuietly(fd);
        fileCalls = real;
        EXPECT_EQ(read, content) << oneBytePerRead;
        EXPECT_EQ(stream.error(), 0);
    }
}

TEST_F(loader, a_stream_that_throws_counts_as_ended_and_is_marked_bad) {
    std::ifstream folder(".", std::ios::binary);  // reading a folder fails
    ASSERT_TRUE(folder.is_open());
    setInput("");
    loadCD(folder);
    EXPECT_TRUE(folder.bad());
    EXPECT_EQ(countCDs, 0u);
}

TEST_F(loader, appends_and_numbers_each_load_from_one) {
    writeFile("cds.xml", "<CD>\n<Title>A</Title>\n</CD>\n");
    setInput("\n");
    load();
    setInput("\n");
    load();
    EXPECT_EQ(describeCollection(), "[A|~|0]\n[A|~|0]\n");
    EXPECT_TRUE(output().starts_with("\xC2\xB0 CD 01 has"));
}

// A song or a CD block with every kind of line, its texts ending in tag.
std::string everyKindOfSong(const std::string& tag) {
    return "<Song>\n<Title>s" + tag + "</Title>\n<Interpret>q" + tag +
           "</Interpret>\n<Duration>00:01:02</Duration>\n</Song>\n";
}

std::string everyKindOfCd(int number, int songs) {
    std::string tag = std::to_string(number);
    std::string block = "<CD>\n<Title>CD" + tag + "</Title>\n<Interpret>P" + tag +
                        "</Interpret>\n<YearOfAppearance>" + std::to_string(1900 + number) +
                        "</YearOfAppearance>\n";
    for (int j = 0; j < songs; ++j) block += everyKindOfSong(tag + "." + std::to_string(j));
    return block + "</CD>\n";
}

// The blocks beyond the table hold every kind of line: none of them may land
// anywhere in the table.
TEST_F(loader, keeps_to_the_limits_of_the_table) {
    std::string document = everyKindOfCd(0, 32);
    for (int i = 1; i < 102; ++i) document += everyKindOfCd(i, i >= 99 ? 1 : 0);
    writeFile("cds.xml", document);
    setInput("\n");
    load();
    EXPECT_EQ(countCDs, maxCDs);
    EXPECT_EQ(CDData[0].numberOfSongs, maxSongsPerCD);
    const sSong& lastSong = CDData[0].Songs[29];
    EXPECT_EQ(lastSong.title, "s0.29");
    EXPECT_EQ(lastSong.artist, "q0.29");
    EXPECT_EQ(lastSong.duration.minutes, 1u);
    EXPECT_EQ(lastSong.duration.seconds, 2u);
    const sCD& lastCd = CDData[99];
    EXPECT_EQ(lastCd.title, "CD99");
    EXPECT_EQ(lastCd.artist, "P99");
    EXPECT_EQ(lastCd.publicationYear, 1999u);
    ASSERT_EQ(lastCd.numberOfSongs, 1u);
    EXPECT_EQ(lastCd.Songs[0].title, "s99.0");
    EXPECT_FALSE(lastCd.Songs[1].title.has_value());
    EXPECT_TRUE(
        output().ends_with("\xC2\xB0 CD 100 has been succefully loaded .... \n "
                           "    \xC2\xB0 Song 01 has been succefully loaded .... \n "
                           "\xC2\xB0 Collection or CD full: 2 CDs and 4 songs were left "
                           "out.\n " +
                           loadedMessage + screen::pause))
        << output().substr(output().size() - 300);
}

TEST_F(loader, reads_back_what_the_writer_wrote) {
    CDData[0] = makeCD("Abbey Road", "The Beatles", 1969,
                       {makeSong("Come Together", "Lennon", {20, 4, 0}),
                        makeSong("   ", std::nullopt, {99, 99, 99})});
    CDData[1] = makeCD("x<&>y", "", 4294967291u, {});
    CDData[2] = makeCD(std::string(35, 'z'), std::string(35, 'a'), 2022,
                       {makeSong(std::string(35, 'q'), std::string(35, 'r'), {59, 59, 23})});
    countCDs = 3;
    std::string before = describeCollection();
    std::istringstream file(savedDocument());
    resetCollection();
    setInput("");
    loadCD(file);
    EXPECT_EQ(describeCollection(), before);
}

TEST_F(loader, an_absent_title_comes_back_empty) {
    CDData[0] = makeCD(std::nullopt, std::nullopt, 2000, {makeSong(std::nullopt, "a", {1, 1, 0})});
    countCDs = 1;
    std::istringstream file(savedDocument());
    resetCollection();
    setInput("");
    loadCD(file);
    EXPECT_EQ(describeCollection(), "[|~|2000](|a|0:1:1)\n");
}

// ---- The save dialog ------------------------------------------------------

void fillSmallCollection() {
    CDData[0] = makeCD("New", "Band", 2000, {makeSong("Song", std::nullopt, {1, 1, 0})});
    countCDs = 1;
}

void fillFullCollection() {
    for (std::uint32_t i = 0; i < maxCDs; ++i) {
        std::vector<sSong> songs(maxSongsPerCD,
                                 makeSong("A song of the collection", "Singer", {0, 3, 30}));
        CDData[i] = makeCD("CD " + std::to_string(i), "Band", 2000, songs);
    }
    countCDs = maxCDs;
}

const std::string oldContent = "<Data>\n <CD>\n  <Title>Old</Title>\n </CD>\n</Data>\n";

std::vector<std::string> folderEntries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(".")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<std::string> fileAndBackup = {"FinalCDS.xml", "FinalCDS.xml~"};

// Nothing but the file and, where one was made, its backup of old stands in
// the folder.
void expectOnlyTheFileAndItsBackupOf(const std::string& old, const std::string& what) {
    std::vector<std::string> entries = folderEntries();
    EXPECT_TRUE(entries == std::vector<std::string>{"FinalCDS.xml"} || entries == fileAndBackup)
        << what << ": " << ::testing::PrintToString(entries);
    if (fs::exists("FinalCDS.xml~")) {
        EXPECT_EQ(readFile("FinalCDS.xml~"), old) << what;
    }
}

TEST_F(save_dialog, yes_writes_the_collection) {
    fillSmallCollection();
    writeFile("FinalCDS.xml", oldContent);
    setInput("j\n\n");
    save();
    EXPECT_EQ(output(), screen::saveQuestion + screen::savedMessage + screen::pause);
    EXPECT_EQ(readFile("FinalCDS.xml"), savedDocument());
    EXPECT_EQ(folderEntries(), fileAndBackup);
}

TEST_F(save_dialog, two_saves_give_identical_files) {
    fillSmallCollection();
    setInput("j\n\n");
    save();
    std::string first = readFile("FinalCDS.xml");
    setInput("J\n\n");
    save();
    EXPECT_EQ(readFile("FinalCDS.xml"), first);
    EXPECT_EQ(first, savedDocument());
}

TEST_F(save_dialog, no_empties_the_file) {
    fillSmallCollection();
    writeFile("FinalCDS.xml", oldContent);
    setInput("n\n\n");
    save();
    EXPECT_EQ(output(), screen::saveQuestion + screen::clearedMessage + screen::pause);
    EXPECT_TRUE(fs::exists("FinalCDS.xml"));
    EXPECT_EQ(fs::file_size("FinalCDS.xml"), 0u);
}

TEST_F(save_dialog, end_of_input_at_the_question_leaves_the_file) {
    fillSmallCollection();
    writeFile("FinalCDS.xml", oldContent);
    setInput("maybe\n");
    EXPECT_THROW(save(), EndOfInput);
    EXPECT_EQ(readFile("FinalCDS.xml"), oldContent);
}

TEST_F(save_dialog, end_of_input_at_the_question_creates_no_file) {
    fillSmallCollection();
    setInput("maybe\n");
    EXPECT_THROW(save(), EndOfInput);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{});
}

TEST_F(save_dialog, keeps_the_permission_bits) {
    mode_t mask = umask(022);  // the umask does not apply to a replaced file
    for (fs::perms mode :
         {fs::perms(0640), fs::perms(0751), fs::perms(0604), fs::perms(0700), fs::perms(0666)}) {
        fillSmallCollection();
        writeFile("FinalCDS.xml", oldContent);
        fs::permissions("FinalCDS.xml", mode);
        setInput("j\n\n");
        save();
        EXPECT_EQ(fs::status("FinalCDS.xml").permissions(), mode)
            << std::oct << static_cast<int>(mode);
    }
    umask(mask);
}

TEST_F(save_dialog, a_new_file_gets_the_default_bits_less_the_umask) {
    for (const char* answer : {"j\n\n", "n\n\n"}) {
        fs::remove("FinalCDS.xml");
        mode_t mask = umask(027);
        setInput(answer);
        save();
        umask(mask);
        EXPECT_EQ(fs::status("FinalCDS.xml").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
            << answer;
        EXPECT_EQ(readFile("FinalCDS.xml"), answer[0] == 'j' ? "<Data>\n</Data>\n" : "") << answer;
    }
}

TEST_F(save_dialog, a_directory_is_reported_and_nothing_is_asked) {
    fs::create_directory("FinalCDS.xml");
    setInput("j\n\n");
    save();
    EXPECT_EQ(output(), "cannot open file FinalCDS.xml: Is a directory\n" + screen::pause);
    EXPECT_EQ(readAnswerLine(35), "");  // the "j" line went to the screen::pause
    EXPECT_TRUE(fs::is_directory("FinalCDS.xml"));
}

TEST_F(save_dialog, a_link_loop_is_reported_and_nothing_is_asked) {
    fs::create_symlink("FinalCDS.xml", "FinalCDS.xml");
    setInput("j\n\n");
    save();
    EXPECT_EQ(output(),
              "cannot open file FinalCDS.xml: Too many levels of symbolic links\n" + screen::pause);
    EXPECT_TRUE(fs::is_symlink("FinalCDS.xml"));
}

std::string folderAsked;

// A missing file needs a folder that takes new files; the check asks for the
// rights that creating it needs, before the question.
TEST_F(save_dialog, a_missing_file_in_a_folder_that_takes_no_new_files_is_refused) {
    FileCalls real = fileCalls;
    folderAsked.clear();
    fileCalls.access = [](const char* path, int rights) -> int {
        folderAsked = path;
        if ((rights & (W_OK | X_OK)) == (W_OK | X_OK)) {
            errno = EACCES;
            return -1;
        }
        return ::access(path, rights);
    };
    setInput("j\n\n");
    save();
    fileCalls = real;
    EXPECT_EQ(folderAsked, ".");
    EXPECT_EQ(output(), "cannot open file FinalCDS.xml: Permission denied\n" + screen::pause);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{});
    if (::geteuid() == 0) return;  // root may create files in any folder
    fs::create_directory("locked");
    fs::permissions("locked", fs::perms(0555));
    fs::create_symlink("locked/FinalCDS.xml", "FinalCDS.xml");
    setInput("j\n\n");
    save();
    fs::permissions("locked", fs::perms(0755));
    EXPECT_EQ(output(), "cannot open file FinalCDS.xml: Permission denied\n" + screen::pause);
}

int readlinkCalls = 0;
int failingReadlink = 0;

// A link that cannot be read, at the check or at the save's own look-up.
TEST_F(save_dialog, a_link_that_cannot_be_read_is_reported) {
    for (int failing : {1, 2}) {
        fillSmallCollection();
        fs::remove_all("FinalCDS.xml");
        writeFile("real.xml", oldContent);
        fs::create_symlink("real.xml", "FinalCDS.xml");
        FileCalls real = fileCalls;
        readlinkCalls = 0;
        failingReadlink = failing;
        fileCalls.readlink = [](const char* path, char* into, std::size_t size) -> ssize_t {
            if (++readlinkCalls == failingReadlink) {
                errno = EACCES;
                return -1;
            }
            return ::readlink(path, into, size);
        };
        setInput("j\n\n");
        save();
        fileCalls = real;
        EXPECT_EQ(output(), (failing == 1 ? "" : screen::saveQuestion) + "cannot " +
                                (failing == 1 ? "open" : "save") +
                                " file FinalCDS.xml: Permission denied\n" + screen::pause)
            << failing;
        EXPECT_EQ(readFile("real.xml"), oldContent) << failing;
    }
}

TEST_F(save_dialog, a_link_stays_a_link_and_its_target_is_replaced) {
    fillSmallCollection();
    fs::create_directory("elsewhere");
    writeFile("elsewhere/real.xml", oldContent);
    fs::create_symlink("elsewhere/real.xml", "FinalCDS.xml");
    setInput("j\n\n");
    save();
    EXPECT_EQ(output(), screen::saveQuestion + screen::savedMessage + screen::pause);
    EXPECT_TRUE(fs::is_symlink("FinalCDS.xml"));
    EXPECT_EQ(readFile("elsewhere/real.xml"), savedDocument());
    // The backup stands beside the file that the link names.
    EXPECT_EQ(readFile("elsewhere/real.xml~"), oldContent);
    EXPECT_EQ(std::distance(fs::directory_iterator("elsewhere"), fs::directory_iterator()), 2);
}

TEST_F(save_dialog, a_target_that_is_no_regular_file_is_written_in_place) {
    fillSmallCollection();
    fs::create_symlink("/dev/null", "FinalCDS.xml");
    setInput("j\n\n");
    save();
    EXPECT_EQ(output(), screen::saveQuestion + screen::savedMessage + screen::pause);
    EXPECT_TRUE(fs::is_symlink("FinalCDS.xml"));
}

// Each fault makes one system call fail while the file is replaced.
struct Fault {
    const char* what;
    FileCalls calls;
    const char* reason;
};

int writeCalls = 0;

const Fault faults[] = {
    {"the second write fails part-way",
     {[](int fd, const void* bytes, std::size_t count) -> ssize_t {
          if (++writeCalls == 2) {
              errno = ENOSPC;
              return -1;
          }
          return ::write(fd, bytes, count / 2 + 1);
      },
      ::fsync, ::close, ::rename},
     "No space left on device"},
    {"a write that writes nothing",
     {[](int, const void*, std::size_t) -> ssize_t { return 0; }, ::fsync, ::close, ::rename},
     "No space left on device"},
    {"fsync fails",
     {::write,
      [](int) -> int {
          errno = EIO;
          return -1;
      },
      ::close, ::rename},
     "Input/output error"},
    {"close fails",
     {::write, ::fsync,
      [](int fd) -> int {
          ::close(fd);
          errno = EIO;
          return -1;
      },
      ::rename},
     "Input/output error"},
    {"rename fails",
     {::write, ::fsync, ::close,
      [](const char*, const char*) -> int {
          errno = EXDEV;
          return -1;
      }},
     "Invalid cross-device link"},
};

// Answers yes to the save question with the fault's system calls in place.
void saveWith(const Fault& fault) {
    FileCalls real = fileCalls;
    writeCalls = 0;
    fileCalls = fault.calls;
    save();
    fileCalls = real;
}

std::string failedSaveScreen(const Fault& fault) {
    return screen::saveQuestion + "cannot save file FinalCDS.xml: " + fault.reason + "\n" +
           screen::pause;
}

TEST_F(save_dialog, a_failing_step_leaves_the_previous_file_unchanged) {
    for (const Fault& fault : faults) {
        fillSmallCollection();
        writeFile("FinalCDS.xml", oldContent);
        setInput("j\n\n");
        saveWith(fault);
        EXPECT_EQ(output(), failedSaveScreen(fault)) << fault.what;
        EXPECT_EQ(readFile("FinalCDS.xml"), oldContent) << fault.what;
        expectOnlyTheFileAndItsBackupOf(oldContent, fault.what);
    }
}

TEST_F(save_dialog, a_failing_first_save_leaves_no_file) {
    for (const Fault& fault : faults) {
        fillSmallCollection();
        setInput("j\n\n");
        saveWith(fault);
        EXPECT_EQ(output(), failedSaveScreen(fault)) << fault.what;
        EXPECT_EQ(folderEntries(), std::vector<std::string>{}) << fault.what;
    }
}

int interruptions = 0;

TEST_F(save_dialog, interrupted_and_short_writes_are_taken_up_again) {
    struct Case {
        const char* what;
        ssize_t (*write)(int fd, const void* bytes, std::size_t count);
    } cases[] = {
        {"an interrupted write",
         [](int fd, const void* bytes, std::size_t count) -> ssize_t {
             if (interruptions++ < 2) {
                 errno = EINTR;
                 return -1;
             }
             return ::write(fd, bytes, count);
         }},
        {"one byte per write",
         [](int fd, const void* bytes, std::size_t) -> ssize_t { return ::write(fd, bytes, 1); }},
    };
    for (const Case& c : cases) {
        fillFullCollection();
        writeFile("FinalCDS.xml", oldContent);
        FileCalls real = fileCalls;
        fileCalls.write = c.write;
        interruptions = 0;
        setInput("j\n\n");
        save();
        fileCalls = real;
        EXPECT_EQ(output(), screen::saveQuestion + screen::savedMessage + screen::pause) << c.what;
        EXPECT_EQ(readFile("FinalCDS.xml"), savedDocument()) << c.what;
    }
}

std::vector<std::pair<uid_t, gid_t>> ownersAsked;

// Where the owner cannot be kept, the group alone is asked for.
TEST_F(save_dialog, a_refused_owner_keeps_the_group_alone) {
    fillSmallCollection();
    writeFile("FinalCDS.xml", oldContent);
    struct stat old {};
    ASSERT_EQ(::stat("FinalCDS.xml", &old), 0);
    FileCalls real = fileCalls;
    ownersAsked.clear();
    fileCalls.fchown = [](int fd, uid_t owner, gid_t group) -> int {
        ownersAsked.emplace_back(owner, group);
        if (owner != static_cast<uid_t>(-1)) {
            errno = EPERM;
            return -1;
        }
        return ::fchown(fd, owner, group);
    };
    setInput("j\n\n");
    save();
    fileCalls = real;
    EXPECT_EQ(ownersAsked, (std::vector<std::pair<uid_t, gid_t>>{
                               {old.st_uid, old.st_gid}, {static_cast<uid_t>(-1), old.st_gid}}));
    EXPECT_EQ(output(), screen::saveQuestion + screen::savedMessage + screen::pause);
}

int openDescriptors() {
    return static_cast<int>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Saves, emptyings, failures and writes in place, many times over: not one
// descriptor stays open.
TEST_F(save_dialog, leaves_no_descriptor_open) {
    fillSmallCollection();
    int before = openDescriptors();
    for (int i = 0; i < 100; ++i) {
        for (const char* answer : {"j\n\n", "n\n\n"}) {
            setInput(answer);
            save();
        }
        for (const Fault& fault : faults) {
            setInput("j\n\n");
            saveWith(fault);
        }
    }
    fs::remove("FinalCDS.xml");
    fs::create_symlink("/dev/null", "FinalCDS.xml");
    for (int i = 0; i < 100; ++i) {
        setInput("j\n\n");
        save();
    }
    EXPECT_EQ(openDescriptors(), before);
}

std::vector<std::string> syncedKinds;

TEST_F(save_dialog, syncs_the_folder_after_the_rename_and_reports_its_failure) {
    fillSmallCollection();
    writeFile("FinalCDS.xml", oldContent);
    FileCalls real = fileCalls;
    syncedKinds.clear();
    fileCalls.fsync = [](int fd) -> int {
        struct stat status {};
        ::fstat(fd, &status);
        bool folder = S_ISDIR(status.st_mode);
        syncedKinds.push_back(folder ? "folder" : "file");
        if (!folder) return ::fsync(fd);
        errno = EIO;
        return -1;
    };
    setInput("j\n\n");
    save();
    fileCalls = real;
    EXPECT_EQ(syncedKinds, (std::vector<std::string>{"file", "folder"}));
    EXPECT_EQ(output(), screen::saveQuestion +
                            "cannot save file FinalCDS.xml: Input/output error\n" + screen::pause);
    EXPECT_EQ(readFile("FinalCDS.xml"), savedDocument());  // renamed already
}

TEST_F(save_dialog, keeps_owner_and_group_and_takes_a_refusal_calmly) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
    fillSmallCollection();
    writeFile("FinalCDS.xml", oldContent);
    ASSERT_EQ(::chown("FinalCDS.xml", 4242, 4343), 0);
    setInput("j\n\n");
    save();
    struct stat status {};
    ASSERT_EQ(::stat("FinalCDS.xml", &status), 0);
    EXPECT_EQ(status.st_uid, 4242u);
    EXPECT_EQ(status.st_gid, 4343u);

    FileCalls real = fileCalls;
    fileCalls.fchown = [](int, uid_t, gid_t) -> int {
        errno = EPERM;
        return -1;
    };
    setInput("j\n\n");
    save();
    fileCalls = real;
    EXPECT_EQ(output(), screen::saveQuestion + screen::savedMessage + screen::pause);
    EXPECT_EQ(readFile("FinalCDS.xml"), savedDocument());
}

// Runs body in a child process; gives its wait status and what body returned.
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
    for (ssize_t got; (got = ::read(channel[0], bytes, sizeof bytes)) > 0;) {
        said.append(bytes, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return {status, said};
}

TEST_F(save_dialog, a_file_size_limit_is_reported_and_leaves_the_old_file) {
    fillSmallCollection();
    writeFile("FinalCDS.xml", oldContent);
    ASSERT_GT(savedDocument().size(), 100u);
    auto [status, said] = runInChild([this] {
        rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        setInput("j\n\n");
        save();
        return output();
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(said, screen::saveQuestion + "cannot save file FinalCDS.xml: File too large\n" +
                        screen::pause);
    EXPECT_EQ(readFile("FinalCDS.xml"), oldContent);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"FinalCDS.xml"});
}

int signalToRaise = 0;
int syncRecord = -1;  // where the child notes each fsync, as "file" or "folder"
std::string syncedPath() { return fs::current_path().string() + "-synced"; }

// Every signal whose default ends the program, raised from inside the save
// (the first fsync, while the new file has no place yet): each acts only
// once the folder has been synced, and leaves the file whole.
TEST_F(save_dialog, a_signal_during_the_save_acts_once_the_folder_is_synced) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGPIPE, SIGUSR1, SIGUSR2,
                       SIGXCPU, SIGVTALRM, SIGPROF}) {
        fillSmallCollection();
        fs::remove("FinalCDS.xml~");
        writeFile("FinalCDS.xml", oldContent);
        signalToRaise = signal;
        auto [status, said] = runInChild([this] {
            rlimit noCore{0, 0};  // SIGQUIT would leave a core file in the folder
            ::setrlimit(RLIMIT_CORE, &noCore);
            syncRecord = ::open(syncedPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            fileCalls.fsync = [](int fd) -> int {
                struct stat synced {};
                ::fstat(fd, &synced);
                const char* kind = S_ISDIR(synced.st_mode) ? "folder " : "file ";
                (void)!::write(syncRecord, kind, std::strlen(kind));
                if (!S_ISDIR(synced.st_mode)) ::raise(signalToRaise);
                return ::fsync(fd);
            };
            setInput("j\n\n");
            save();
            return output();
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
            << strsignal(signal) << ": wait status " << status;
        EXPECT_EQ(readFile(syncedPath()), "file folder ") << strsignal(signal);
        EXPECT_EQ(readFile("FinalCDS.xml"), savedDocument()) << strsignal(signal);
        EXPECT_EQ(folderEntries(), fileAndBackup) << strsignal(signal);
        fs::remove(syncedPath());
    }
}

// Reads a pipe from before its writer comes until that writer closes it, or,
// when it leaves early, only the first bytes that arrive.
class PipeReader {
  public:
    PipeReader(const char* path, bool leaveEarly)
        : fd(::open(path, O_RDONLY | O_NONBLOCK)),
          reader([this, leaveEarly] { run(leaveEarly); }) {}
    std::string finish() {
        reader.join();
        return received;
    }

  private:
    void run(bool leaveEarly) {
        char bytes[4096];
        for (;;) {
            // Until a writer has come, the pipe shows neither data nor an end.
            pollfd waiting{fd, POLLIN, 0};
            ::poll(&waiting, 1, -1);
            ssize_t got = ::read(fd, bytes, sizeof bytes);
            if (got < 0 && errno == EAGAIN) continue;
            if (got <= 0) break;
            received.append(bytes, static_cast<std::size_t>(got));
            if (leaveEarly) break;
        }
        ::close(fd);
    }

    int fd;
    std::string received;
    std::thread reader;
};

TEST_F(save_dialog, a_pipe_is_written_while_its_reader_reads_and_fails_without_one) {
    fillFullCollection();
    ASSERT_GT(savedDocument().size(), 300000u);  // more than a pipe holds
    ASSERT_EQ(::mkfifo("FinalCDS.xml", 0600), 0);
    struct Case {
        const char* what;
        std::optional<bool> readerLeavesEarly;  // empty: no reader
        std::string result;
    };
    const Case cases[] = {
        {"a reader that reads all", false, screen::savedMessage},
        {"a reader that leaves", true, "cannot save file FinalCDS.xml: Broken pipe\n"},
        {"no reader", std::nullopt, "cannot save file FinalCDS.xml: No such device or address\n"},
    };
    for (const Case& c : cases) {
        std::optional<PipeReader> reader;
        if (c.readerLeavesEarly) reader.emplace("FinalCDS.xml", *c.readerLeavesEarly);
        setInput("j\n\n");
        save();
        EXPECT_EQ(output(), screen::saveQuestion + c.result + screen::pause) << c.what;
        if (reader) {
            std::string received = reader->finish();
            if (!*c.readerLeavesEarly) {
                EXPECT_EQ(received, savedDocument()) << c.what;
            }
        }
    }
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"FinalCDS.xml"});
}

TEST_F(save_dialog, a_failing_empty_is_reported) {
    writeFile("FinalCDS.xml", oldContent);
    FileCalls real = fileCalls;
    fileCalls.close = [](int fd) -> int {
        ::close(fd);
        errno = EIO;
        return -1;
    };
    setInput("n\n\n");
    save();
    fileCalls = real;
    EXPECT_EQ(output(), screen::saveQuestion +
                            "cannot empty file FinalCDS.xml: Input/output error\n" + screen::pause);
}

TEST_F(save_dialog, a_failing_write_in_place_is_reported) {
    fillSmallCollection();
    fs::create_symlink("/dev/null", "FinalCDS.xml");
    FileCalls real = fileCalls;
    fileCalls.fsync = [](int) -> int {
        errno = EIO;
        return -1;
    };
    setInput("j\n\n");
    save();
    fileCalls = real;
    EXPECT_EQ(output(), screen::saveQuestion +
                            "cannot save file FinalCDS.xml: Input/output error\n" + screen::pause);
}

// ---- Every call of a save, failed or interrupted ---------------------------

// The seam in front of every call of the file layer: it notes each call by
// name and, as planned, makes one fail with EIO or kills the program just
// before or just after one (kill point 2k is before call k, 2k + 1 after it).
struct CallPlan {
    int failAt = -1;
    int killAt = -1;
};
CallPlan plan;
std::vector<std::string> callsMade;

void killPoint(int point) {
    if (point == plan.killAt) ::kill(::getpid(), SIGKILL);
}

template <auto Slot>
struct Counted;

template <typename R, typename... A, R (*FileCalls::*Slot)(A...)>
struct Counted<Slot> {
    static inline R (*real)(A...) = nullptr;
    static inline const char* name = nullptr;
    static R call(A... arguments) {
        int number = static_cast<int>(callsMade.size());
        callsMade.emplace_back(name);
        killPoint(2 * number);
        if (number == plan.failAt) {
            errno = EIO;
            return static_cast<R>(-1);
        }
        R result = real(arguments...);
        killPoint(2 * number + 1);
        return result;
    }
    static void install(const char* slotName) {
        name = slotName;
        real = fileCalls.*Slot;
        fileCalls.*Slot = call;
    }
};

// Puts the seam in front of every slot; the test restores fileCalls.
void countEveryCall(CallPlan planned) {
    plan = planned;
    callsMade.clear();
    Counted<&FileCalls::write>::install("write");
    Counted<&FileCalls::fsync>::install("fsync");
    Counted<&FileCalls::close>::install("close");
    Counted<&FileCalls::rename>::install("rename");
    Counted<&FileCalls::fchown>::install("fchown");
    Counted<&FileCalls::read>::install("read");
    Counted<&FileCalls::open>::install("open");
    Counted<&FileCalls::fstat>::install("fstat");
    Counted<&FileCalls::lstat>::install("lstat");
    Counted<&FileCalls::readlink>::install("readlink");
    Counted<&FileCalls::access>::install("access");
    Counted<&FileCalls::mkstemp>::install("mkstemp");
    Counted<&FileCalls::fchmod>::install("fchmod");
    Counted<&FileCalls::unlink>::install("unlink");
    Counted<&FileCalls::linkat>::install("linkat");
    Counted<&FileCalls::getFlags>::install("getFlags");
    Counted<&FileCalls::setFlags>::install("setFlags");
}

// What a failure of one call does to the dialogue.
enum class Outcome {
    notOpened,   // the check before the question fails: nothing is asked
    oldKept,     // the save fails, the old file stays
    newInPlace,  // the save fails after the rename: the new file stands
    noFailure,   // the failure is taken calmly and the save goes on
};

struct SeamCall {
    const char* name;
    Outcome outcome;
};

// The calls of a save over a file that is not empty, in order, and of an
// emptying of it: the check, the look-up, the unnamed new file, its mode and
// content, the backup (a look for an older one, a link renamed into place),
// the new file's name
// through /proc, its rename and the sync of the folder.
const SeamCall saveCalls[] = {
    {"lstat", Outcome::notOpened}, {"open", Outcome::notOpened},   {"close", Outcome::noFailure},
    {"lstat", Outcome::oldKept},   {"open", Outcome::oldKept},     {"fchown", Outcome::noFailure},
    {"fchmod", Outcome::oldKept},  {"write", Outcome::oldKept},    {"fsync", Outcome::oldKept},
    {"lstat", Outcome::noFailure}, {"linkat", Outcome::noFailure}, {"rename", Outcome::noFailure},
    {"linkat", Outcome::oldKept},  {"close", Outcome::oldKept},    {"rename", Outcome::oldKept},
    {"open", Outcome::newInPlace}, {"fsync", Outcome::newInPlace}, {"close", Outcome::noFailure},
};

std::vector<std::string> namesOf(const std::vector<SeamCall>& calls) {
    std::vector<std::string> names;
    for (const SeamCall& call : calls) names.emplace_back(call.name);
    return names;
}

struct Dialogue {
    const char* what;
    const char* answer;
    std::vector<SeamCall> calls;
    std::string newContent;  // what the file holds after it
    std::string action;      // the word of its failure message
    std::string success;     // its message
};

std::vector<Dialogue> dialogues() {
    fillSmallCollection();
    std::vector<SeamCall> emptying(std::begin(saveCalls), std::end(saveCalls));
    emptying.erase(emptying.begin() + 7);  // nothing to write
    return {{"a save",
             "j",
             {std::begin(saveCalls), std::end(saveCalls)},
             savedDocument(),
             "save",
             screen::savedMessage},
            {"an emptying", "n", emptying, "", "empty", screen::clearedMessage}};
}

class seam_calls : public ConsoleTest {
  protected:
    void TearDown() override {
        fileCalls = real;
        ConsoleTest::TearDown();
    }
    // The old file in place, then the dialogue with the planned seam.
    void runDialogue(const Dialogue& dialogue, CallPlan planned) {
        fs::remove("FinalCDS.xml~");
        fillSmallCollection();
        writeFile("FinalCDS.xml", oldContent);
        forgetBackupOfThisRun();
        countEveryCall(planned);
        setInput(dialogue.answer + std::string("\n\n"));
        save();
        fileCalls = real;
    }
    FileCalls real = fileCalls;
};

TEST_F(seam_calls, every_call_of_a_save_or_an_emptying_is_made_through_the_seam) {
    for (const Dialogue& dialogue : dialogues()) {
        runDialogue(dialogue, {});
        EXPECT_EQ(callsMade, namesOf(dialogue.calls)) << dialogue.what;
        EXPECT_EQ(readFile("FinalCDS.xml"), dialogue.newContent) << dialogue.what;
        EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent) << dialogue.what;
    }
}

TEST_F(seam_calls, a_failing_call_is_reported_and_keeps_the_old_file_whole) {
    for (const Dialogue& dialogue : dialogues()) {
        for (std::size_t k = 0; k < dialogue.calls.size(); ++k) {
            runDialogue(dialogue, {static_cast<int>(k), -1});
            std::string what = std::string(dialogue.what) + ", call " + std::to_string(k) + " (" +
                               dialogue.calls[k].name + ") fails";
            std::string failed = "cannot " + dialogue.action +
                                 " file FinalCDS.xml: Input/output error\n" + screen::pause;
            switch (dialogue.calls[k].outcome) {
                case Outcome::notOpened:
                    EXPECT_EQ(output(),
                              "cannot open file FinalCDS.xml: Input/output error\n" + screen::pause)
                        << what;
                    EXPECT_EQ(readFile("FinalCDS.xml"), oldContent) << what;
                    break;
                case Outcome::oldKept:
                    EXPECT_EQ(output(), screen::saveQuestion + failed) << what;
                    EXPECT_EQ(readFile("FinalCDS.xml"), oldContent) << what;
                    break;
                case Outcome::newInPlace:
                    EXPECT_EQ(output(), screen::saveQuestion + failed) << what;
                    EXPECT_EQ(readFile("FinalCDS.xml"), dialogue.newContent) << what;
                    break;
                case Outcome::noFailure:
                    EXPECT_EQ(output(), screen::saveQuestion + dialogue.success + screen::pause)
                        << what;
                    EXPECT_EQ(readFile("FinalCDS.xml"), dialogue.newContent) << what;
                    break;
            }
            expectOnlyTheFileAndItsBackupOf(oldContent, what);
        }
    }
}

// Refuses files without a name with error, as a file system or a kernel
// without O_TMPFILE does.
int refuseTmpfile(const char* path, int flags, mode_t mode, int error) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = error;
        return -1;
    }
    return ::open(path, flags, mode);
}

int openWithoutUnnamedFiles(const char* path, int flags, mode_t mode) {
    return refuseTmpfile(path, flags, mode, EOPNOTSUPP);
}

// The kill points after which a file besides the file and its backup is
// left, out of all the kill points of one dialogue.
struct KillCount {
    std::vector<int> leaving;
    int points = 0;
};

class kill_points : public seam_calls {
  protected:
    // Kills a child at each point in turn, until one runs the dialogue to its
    // end; checks that every kill leaves the file whole.
    KillCount killAtEveryPoint(const Dialogue& dialogue, bool unnamedFiles) {
        KillCount count;
        for (int point = 0;; ++point) {
            fs::remove("FinalCDS.xml~");
            writeFile("FinalCDS.xml", oldContent);
            auto [status, said] = runInChild([&] {
                fillSmallCollection();
                forgetBackupOfThisRun();
                if (!unnamedFiles) fileCalls.open = openWithoutUnnamedFiles;
                countEveryCall({-1, point});
                setInput(dialogue.answer + std::string("\n\n"));
                save();
                return std::string();
            });
            std::string what = std::string(dialogue.what) + ", kill point " + std::to_string(point);
            std::string now = readFile("FinalCDS.xml");
            EXPECT_TRUE(now == oldContent || now == dialogue.newContent) << what << ": " << now;
            if (fs::exists("FinalCDS.xml~")) {
                EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent) << what;
            }
            for (const std::string& entry : folderEntries()) {
                if (entry == "FinalCDS.xml" || entry == "FinalCDS.xml~") continue;
                count.leaving.push_back(point);
                fs::remove(entry);
            }
            if (!WIFSIGNALED(status)) {
                EXPECT_EQ(now, dialogue.newContent) << what;
                count.points = point;
                return count;
            }
        }
    }
};

// The kill points between giving a new file or the backup a temporary name
// (linkat) and renaming it into place.
std::vector<int> namingWindows(const std::vector<SeamCall>& calls) {
    std::vector<int> points;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (std::string_view(calls[i].name) != "linkat") continue;
        std::size_t j = i + 1;
        while (std::string_view(calls[j].name) != "rename") ++j;
        for (std::size_t point = 2 * i + 1; point <= 2 * j; ++point) {
            points.push_back(static_cast<int>(point));
        }
    }
    return points;
}

TEST_F(kill_points, a_kill_leaves_a_temporary_file_only_while_it_is_being_named) {
    for (const Dialogue& dialogue : dialogues()) {
        KillCount unnamed = killAtEveryPoint(dialogue, true);
        KillCount named = killAtEveryPoint(dialogue, false);
        EXPECT_EQ(unnamed.points, 2 * static_cast<int>(dialogue.calls.size())) << dialogue.what;
        EXPECT_EQ(unnamed.leaving, namingWindows(dialogue.calls)) << dialogue.what;
        // Named temporary files (mkstemp) stand from their creation on.
        EXPECT_GT(named.leaving.size(), unnamed.leaving.size()) << dialogue.what;
        std::cerr << dialogue.what << ": a kill leaves a file at " << unnamed.leaving.size()
                  << " of " << unnamed.points << " kill points with unnamed new files, at "
                  << named.leaving.size() << " of " << named.points << " with named ones\n";
    }
}

// How O_TMPFILE or /proc can be missing, and the named file used instead.
struct WithoutUnnamed {
    const char* what;
    FileCalls calls;
};

FileCalls withOpen(int (*open)(const char*, int, mode_t)) {
    FileCalls calls = fileCalls;
    calls.open = open;
    return calls;
}

TEST_F(seam_calls, without_unnamed_files_or_proc_a_named_temporary_file_serves) {
    FileCalls noProc = fileCalls;
    noProc.linkat = [](int from, const char* path, int to, const char* linked, int flags) {
        if (std::string_view(path).starts_with("/proc/")) {
            errno = ENOENT;
            return -1;
        }
        return ::linkat(from, path, to, linked, flags);
    };
    const WithoutUnnamed cases[] = {
        {"EOPNOTSUPP", withOpen(openWithoutUnnamedFiles)},
        {"EISDIR", withOpen([](const char* path, int flags, mode_t mode) {
             return refuseTmpfile(path, flags, mode, EISDIR);
         })},
        {"EINVAL", withOpen([](const char* path, int flags, mode_t mode) {
             return refuseTmpfile(path, flags, mode, EINVAL);
         })},
        {"no /proc", noProc},
    };
    for (const WithoutUnnamed& c : cases) {
        fs::remove("FinalCDS.xml~");
        fillSmallCollection();
        writeFile("FinalCDS.xml", oldContent);
        forgetBackupOfThisRun();
        fileCalls = c.calls;
        countEveryCall({});
        setInput("j\n\n");
        save();
        fileCalls = real;
        EXPECT_EQ(output(), screen::saveQuestion + screen::savedMessage + screen::pause) << c.what;
        EXPECT_EQ(readFile("FinalCDS.xml"), savedDocument()) << c.what;
        EXPECT_EQ(folderEntries(), fileAndBackup) << c.what;
        EXPECT_NE(std::find(callsMade.begin(), callsMade.end(), "mkstemp"), callsMade.end())
            << c.what;
    }
}

// ---- The backup ---------------------------------------------------------------

class backup : public ConsoleTest {};

TEST_F(backup, the_first_change_of_a_run_keeps_the_old_file_and_later_ones_leave_it) {
    fillSmallCollection();
    writeFile("FinalCDS.xml", oldContent);
    writeFile("FinalCDS.xml~", "an older backup");
    setInput("j\n\n");
    save();
    EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent);
    countCDs = 0;
    setInput("j\n\n");
    save();
    EXPECT_EQ(readFile("FinalCDS.xml"), "<Data>\n</Data>\n");
    setInput("n\n\n");
    save();
    EXPECT_EQ(readFile("FinalCDS.xml"), "");
    EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent);
    EXPECT_EQ(folderEntries(), fileAndBackup);
}

TEST_F(backup, an_emptying_keeps_one_too) {
    writeFile("FinalCDS.xml", oldContent);
    setInput("n\n\n");
    save();
    EXPECT_EQ(output(), screen::saveQuestion + screen::clearedMessage + screen::pause);
    EXPECT_EQ(readFile("FinalCDS.xml"), "");
    EXPECT_EQ(readFile("FinalCDS.xml~"), oldContent);
}

TEST_F(backup, an_empty_or_missing_file_makes_none) {
    for (bool missing : {true, false}) {
        fs::remove("FinalCDS.xml");
        forgetBackupOfThisRun();
        if (!missing) writeFile("FinalCDS.xml", "");
        fillSmallCollection();
        setInput("j\n\n");
        save();
        // The second save replaces what this run wrote: still no backup.
        setInput("n\n\n");
        save();
        EXPECT_EQ(folderEntries(), std::vector<std::string>{"FinalCDS.xml"}) << missing;
    }
}

TEST_F(backup, one_that_cannot_be_made_is_skipped_and_the_save_goes_on) {
    FileCalls real = fileCalls;
    struct Case {
        const char* what;
        void (*prepare)();
        std::vector<std::string> entries;
    } cases[] = {
        {"hard links refused",
         [] {
             fileCalls.linkat = [](int from, const char* path, int to, const char* linked,
                                   int flags) {
                 if (!std::string_view(path).starts_with("/proc/")) {
                     errno = EPERM;
                     return -1;
                 }
                 return ::linkat(from, path, to, linked, flags);
             };
         },
         {"FinalCDS.xml"}},
        {"a folder in its place", [] { fs::create_directory("FinalCDS.xml~"); }, fileAndBackup},
    };
    for (const Case& c : cases) {
        fs::remove_all("FinalCDS.xml~");
        forgetBackupOfThisRun();
        fillSmallCollection();
        writeFile("FinalCDS.xml", oldContent);
        c.prepare();
        setInput("j\n\n");
        save();
        fileCalls = real;
        EXPECT_EQ(output(), screen::saveQuestion + screen::savedMessage + screen::pause) << c.what;
        EXPECT_EQ(readFile("FinalCDS.xml"), savedDocument()) << c.what;
        EXPECT_EQ(folderEntries(), c.entries) << c.what;
    }
    EXPECT_TRUE(fs::is_directory("FinalCDS.xml~"));
}

// ---- Races and readers ------------------------------------------------------

TEST_F(save_dialog, a_reader_sees_a_whole_document_or_an_empty_file_while_others_save) {
    fillSmallCollection();
    const std::string document = savedDocument();
    writeFile("FinalCDS.xml", document);
    pid_t child = ::fork();
    if (child == 0) {
        fileCalls.fsync = [](int) { return 0; };
        for (int i = 0; i < 400; ++i) {
            setInput("j\n\nn\n\n");
            save();
            save();
        }
        ::_exit(0);
    }
    int reads = 0;
    int cut = 0;
    while (::waitpid(child, nullptr, WNOHANG) == 0) {
        std::string seen = readFile("FinalCDS.xml");
        if (seen != "" && seen != document) ++cut;
        ++reads;
    }
    EXPECT_EQ(cut, 0) << "of " << reads << " reads";
    EXPECT_GT(reads, 0);
}

int swapsDone = 0;

// Between the look-up and the write a pipe makes way for a regular file: the
// write sees it and replaces the file whole instead of writing over it.
int openAfterSwappingThePipe(const char* path, int flags, mode_t mode) {
    if (std::string_view(path) == "FinalCDS.xml" && (flags & O_ACCMODE) == O_WRONLY &&
        swapsDone++ == 0) {
        ::unlink(path);
        writeFile(path, oldContent);
        ::chmod(path, 0640);
    }
    return ::open(path, flags, mode);
}

TEST_F(save_dialog, a_pipe_that_becomes_a_regular_file_is_replaced_whole) {
    fillFullCollection();
    for (bool sizeLimit : {false, true}) {
        fs::remove_all("FinalCDS.xml");
        fs::remove("FinalCDS.xml~");
        forgetBackupOfThisRun();
        ASSERT_EQ(::mkfifo("FinalCDS.xml", 0600), 0);
        auto [status, said] = runInChild([&] {
            if (sizeLimit) {
                rlimit limit{4096, 4096};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            swapsDone = 0;
            fileCalls.open = openAfterSwappingThePipe;
            setInput("j\n\n");
            save();
            return output();
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_EQ(said, screen::saveQuestion +
                            (sizeLimit ? "cannot save file FinalCDS.xml: File too large\n"
                                       : screen::savedMessage) +
                            screen::pause)
            << sizeLimit;
        EXPECT_EQ(readFile("FinalCDS.xml"), sizeLimit ? oldContent : savedDocument()) << sizeLimit;
        EXPECT_EQ(fs::status("FinalCDS.xml").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        expectOnlyTheFileAndItsBackupOf(oldContent, sizeLimit ? "size limit" : "no limit");
    }
}

// ---- Out of memory ----------------------------------------------------------

// Blocks of the sizes given fail: a title of 80 characters (81 bytes), the
// document of a one-CD collection (8 KiB), and nothing that the test's own
// screen capture asks for.
class out_of_memory : public ConsoleTest {
  protected:
    static void failBlocksOf(std::size_t from, std::size_t below) {
        failingFrom = from;
        failingBelow = below;
    }
    void TearDown() override {
        failingFrom = failingBelow = 0;
        ConsoleTest::TearDown();
    }
};

TEST_F(out_of_memory, a_load_stops_and_keeps_what_it_read) {
    writeFile("cds.xml", "<CD>\n<Title>A</Title>\n</CD>\n<CD>\n<Title>" + std::string(80, 'x') +
                             "</Title>\n<Interpret>B</Interpret>\n</CD>\n<CD>\n</CD>\n");
    setInput("\nnext\n");
    failBlocksOf(81, 82);
    load();
    failingFrom = failingBelow = 0;
    // The CD being read when memory ran out counts, as in a file cut short.
    EXPECT_EQ(describeCollection(), "[A|~|0]\n[~|~|0]\n");
    EXPECT_FALSE(CDData[2].title.has_value());
    EXPECT_EQ(output(),
              "\xC2\xB0 CD 01 has been succefully loaded .... \n "
              "\xC2\xB0 CD 02 has been succefully loaded .... \n "
              "Loading stopped: cannot read file cds.xml: Cannot allocate memory\n" +
                  screen::pause);
    EXPECT_EQ(readAnswerLine(35), "next");
}

TEST_F(out_of_memory, a_save_fails_and_keeps_the_old_file) {
    fillSmallCollection();
    writeFile("FinalCDS.xml", oldContent);
    setInput("j\n\n");
    failBlocksOf(8000, 9000);
    save();
    failingFrom = failingBelow = 0;
    EXPECT_EQ(output(), screen::saveQuestion +
                            "cannot save file FinalCDS.xml: Cannot allocate memory\n" +
                            screen::pause);
    EXPECT_EQ(readFile("FinalCDS.xml"), oldContent);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"FinalCDS.xml"});
}

}  // namespace
