// The descriptor stream that the loader reads: single characters and blocks,
// a request for nothing, a character put back, a read error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "allocation_failures.hpp"
#include "file_support.hpp"
#include "reading.hpp"
#include "support.hpp"

namespace {

class descriptor_stream : public ScratchFolderTest {};

// ---- The descriptor stream ------------------------------------------------

ssize_t readOneByte(int fd, void* bytes, std::size_t count) {
    return ::read(fd, bytes, std::min<std::size_t>(count, 1));
}

// The descriptor stream hands out a character that was looked at (its
// single-character path) before what the next read gives, each once.
TEST_F(descriptor_stream, mixes_single_characters_and_blocks) {
    const std::string content = "<CD>\n<Title>Abc</Title>\n";
    writeFile("cds.xml", content);
    for (bool oneBytePerRead : {false, true}) {
        if (oneBytePerRead) systemCalls.read = readOneByte;
        Descriptor fd = openForReading("cds.xml");
        ASSERT_TRUE(fd.isOpen());
        DescriptorReader stream(fd.get());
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
        EXPECT_EQ(read, content) << oneBytePerRead;
        EXPECT_EQ(stream.error(), 0);
    }
}

// A request for no bytes takes none, also when a character was looked at.
TEST_F(descriptor_stream, a_request_for_nothing_takes_nothing) {
    writeFile("cds.xml", "ab");
    Descriptor fd = openForReading("cds.xml");
    ASSERT_TRUE(fd.isOpen());
    DescriptorReader stream(fd.get());
    char block[2] = {'x', 'x'};
    EXPECT_EQ(stream.sgetn(block, 0), 0);
    EXPECT_EQ(stream.sgetc(), 'a');
    EXPECT_EQ(stream.sgetn(block, 0), 0);
    EXPECT_EQ(block[0], 'x');
    EXPECT_EQ(stream.sgetn(block, 2), 1);  // the character looked at
    EXPECT_EQ(block[0], 'a');
    EXPECT_EQ(stream.sgetn(block, 2), 1);
    EXPECT_EQ(block[0], 'b');
}

// The character looked at is handed out once, and can be put back: peek,
// read one, nothing more buffered, put back, take it again, then the next.
TEST_F(descriptor_stream, a_character_looked_at_is_handed_out_once_and_can_be_put_back) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "ab", 2), 2);
    ::close(ends[1]);
    Descriptor pipe(ends[0]);
    DescriptorReader stream(pipe.get());
    EXPECT_EQ(stream.sgetc(), 'a');
    char one = 0;
    EXPECT_EQ(stream.sgetn(&one, 1), 1);
    EXPECT_EQ(one, 'a');
    EXPECT_EQ(stream.in_avail(), 0);
    EXPECT_EQ(stream.sungetc(), 'a');
    EXPECT_EQ(stream.sbumpc(), 'a');
    EXPECT_EQ(stream.sbumpc(), 'b');
    EXPECT_EQ(stream.sgetc(), std::char_traits<char>::eof());
}

std::size_t piecesBeforeTheError = 0;
std::size_t streamReads = 0;

// A read error ends the stream for good: nothing is handed out after it, by
// any way of taking, and nothing is read again; the errno stays.
TEST_F(descriptor_stream, a_read_error_ends_the_stream_and_hands_out_nothing) {
    writeFile("cds.xml", "");
    for (std::size_t pieces : {0u, 1u}) {
        piecesBeforeTheError = pieces;
        streamReads = 0;
        systemCalls.read = [](int, void* bytes, std::size_t count) -> ssize_t {
            if (streamReads++ < piecesBeforeTheError) {
                std::memset(bytes, 'x', count);  // a full piece
                return static_cast<ssize_t>(count);
            }
            errno = EIO;
            return -1;
        };
        Descriptor fd = openForReading("cds.xml");
        ASSERT_TRUE(fd.isOpen());
        DescriptorReader stream(fd.get());
        std::string what = pieces ? "after a full piece" : "at the first read";
        char piece[16];
        EXPECT_EQ(stream.sgetn(piece, sizeof piece), pieces ? 16 : 0) << what;
        EXPECT_EQ(stream.sgetn(piece, sizeof piece), 0) << what;
        EXPECT_EQ(stream.sgetc(), std::char_traits<char>::eof()) << what;
        EXPECT_EQ(stream.sbumpc(), std::char_traits<char>::eof()) << what;
        EXPECT_EQ(stream.sgetn(piece, 1), 0) << what;
        EXPECT_EQ(stream.error(), EIO) << what;
        EXPECT_EQ(streamReads, pieces + 1) << what << ": no read after the error";
        systemCalls = SystemCalls{};
    }
}

class opening : public ScratchFolderTest {};

// A pipe is opened without waiting for a writer, and then waits as a file's
// reads do: the descriptor it gives has no O_NONBLOCK. Where that cannot be
// cleared (F_GETFL fails), nothing is handed out.
TEST_F(opening, a_pipe_is_handed_out_blocking_or_not_at_all) {
    ASSERT_EQ(::mkfifo("cds.xml", 0600), 0);
    int writer = ::open("cds.xml", O_RDWR);  // a writer, so that nothing ends early
    ASSERT_GE(writer, 0);
    {
        Descriptor fd = openForReading("cds.xml");
        ASSERT_TRUE(fd.isOpen());
        EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    }
    systemCalls.getFlags = [](int) -> int {
        errno = EIO;
        return -1;
    };
    Descriptor refused = openForReading("cds.xml");
    systemCalls = SystemCalls{};
    EXPECT_FALSE(refused.isOpen());
    EXPECT_EQ(errno, EIO);
    ::close(writer);
}

// Clearing O_NONBLOCK: true on a pipe's read end whether its flags were 0 or
// held it, and the flag is gone; false, with the errno, where the flags
// cannot be read or set.
TEST(clearing_non_blocking, holds_on_a_pipe_and_says_when_the_flags_fail) {
    for (int start : {0, O_NONBLOCK}) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ASSERT_EQ(::fcntl(ends[0], F_SETFL, start), 0);
        EXPECT_TRUE(clearNonBlocking(ends[0])) << start;
        EXPECT_EQ(::fcntl(ends[0], F_GETFL) & O_NONBLOCK, 0) << start;
        for (int failing : {0, 1}) {
            if (failing == 0) systemCalls.getFlags = [](int) { return errno = EIO, -1; };
            if (failing == 1) systemCalls.setFlags = [](int, int) { return errno = EIO, -1; };
            errno = 0;
            EXPECT_FALSE(clearNonBlocking(ends[0])) << start << failing;
            EXPECT_EQ(errno, EIO) << start << failing;
            systemCalls = SystemCalls{};
        }
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

}  // namespace
