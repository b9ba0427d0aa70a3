// The collection document: the writer byte for byte, the reader as a table
// of documents and the collections they give, read in pieces of every size,
// and the round trip. Loading cds.xml through the menu is database_test's.
#include <gtest/gtest.h>

#include <fstream>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

#include "datastructure.hpp"
#include "document.hpp"
#include "piece_buffer.hpp"
#include "support.hpp"

namespace {

class writer : public ConsoleTest {};
class loader : public ConsoleTest {};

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

// A file that ends in the middle of a tag loads what stands before it and
// nothing more, however the reads cut it: the last, short line is never
// taken for the tag it begins, whatever stood in the buffer behind it before.
TEST_F(loader, a_tag_cut_off_at_the_end_of_the_file_is_not_read) {
    // The line before the cut one has a '>' where "<Song>" has it.
    const std::string document = "<CD>\n<Song>\n</Song>\n<Song>\n</Song>\n<abcd>\n<Song";
    for (std::size_t piece : {1u, 2u, 3u, 5u, 6u, 7u, 0u}) {
        resetCollection();
        setInput("");
        PieceBuffer buffer(document, piece);
        std::istream file(&buffer);
        loadCD(file);
        EXPECT_EQ(describeCollection(), "[~|~|0](~|~|0:0:0)(~|~|0:0:0)\n") << "pieces of " << piece;
    }
    // The same for "<CD>", after a line whose '>' stands where the tag's does.
    resetCollection();
    setInput("");
    PieceBuffer buffer("<CD>\n</CD>\n<C>>\n<CD", 1);
    std::istream file(&buffer);
    loadCD(file);
    EXPECT_EQ(describeCollection(), "[~|~|0]\n");
}

TEST_F(loader, a_stream_that_throws_counts_as_ended_and_is_marked_bad) {
    std::ifstream folder(".", std::ios::binary);  // reading a folder fails
    ASSERT_TRUE(folder.is_open());
    setInput("");
    loadCD(folder);
    EXPECT_TRUE(folder.bad());
    EXPECT_EQ(countCDs, 0u);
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

}  // namespace
