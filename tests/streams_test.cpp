// The standard streams through their own interface: bytes read ahead from
// descriptor 0 and written from one buffer to descriptor 1 under every
// result the system call table can give, no answer handed out once the
// screen is gone, and the guard over closed descriptors 0, 1 and 2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cds.hpp"
#include "database.hpp"
#include "streams.hpp"
#include "support.hpp"
#include "tools.hpp"

namespace {

// The results that the reads of standard input give, one script per case:
// {result, errno}, each read of n bytes a line of n - 1 'j's; past the end,
// the end of input.
std::vector<std::pair<ssize_t, int>> readScript;
std::size_t readsMade = 0;
std::size_t readCalls = 0;  // every read of descriptor 0, the end included
// The results that the writes of standard output give: {result, errno},
// where a result of -2 writes everything asked for, as do writes past the end.
std::vector<std::pair<ssize_t, int>> writeScript;
std::size_t writesMade = 0;
std::string written;
int waitsMade = 0;
short eventsAwaited = 0;

ssize_t scriptedRead(int fd, void* bytes, std::size_t count) {
    if (fd != STDIN_FILENO) return ::read(fd, bytes, count);
    ++readCalls;
    if (readsMade >= readScript.size()) return 0;
    auto [result, error] = readScript[readsMade++];
    if (result < 0) {
        errno = error;
        return -1;
    }
    std::memset(bytes, 'j', std::min(count, static_cast<std::size_t>(result)));
    static_cast<char*>(bytes)[result - 1] = '\n';
    return result;
}

ssize_t scriptedWrite(int fd, const void* bytes, std::size_t count) {
    if (fd != STDOUT_FILENO) return ::write(fd, bytes, count);
    auto [result, error] =
        writesMade < writeScript.size() ? writeScript[writesMade] : std::pair<ssize_t, int>{-2, 0};
    ++writesMade;
    if (result == -1) {
        errno = error;
        return -1;
    }
    std::size_t taken = result == -2 ? count : std::min(count, static_cast<std::size_t>(result));
    written.append(static_cast<const char*>(bytes), taken);
    return static_cast<ssize_t>(taken);
}

int countedPoll(pollfd* descriptors, nfds_t count, int) {
    EXPECT_EQ(count, 1u);
    eventsAwaited = descriptors[0].events;
    ++waitsMade;
    return 1;
}

// Standard input and output, each through its script.
class streams : public ConsoleTest {
  protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        script({}, {});
    }
    void script(std::vector<std::pair<ssize_t, int>> reads,
                std::vector<std::pair<ssize_t, int>> writes) {
        readScript = std::move(reads);
        writeScript = std::move(writes);
        readsMade = writesMade = readCalls = 0;
        waitsMade = 0;
        eventsAwaited = 0;
        written.clear();
        systemCalls.read = scriptedRead;
        systemCalls.write = scriptedWrite;
        systemCalls.poll = countedPoll;
        restartStandardInput();
        restartStandardOutput();
    }
};

// Gives the ConsoleFailure that body throws, or reports that it threw none.
template <typename Body>
std::optional<ConsoleFailure> failureOf(Body body) {
    try {
        body();
    } catch (const ConsoleFailure& failure) {
        return failure;
    }
    return std::nullopt;
}

TEST_F(streams, a_read_that_is_not_ready_waits_and_other_read_errors_fail) {
    struct Case {
        const char* what;
        std::vector<std::pair<ssize_t, int>> script;
        int failure;  // 0: the answer "jj" is read
        int waits;
    } cases[] = {
        {"EAGAIN, then the answer", {{-1, EAGAIN}, {-1, EAGAIN}, {3, 0}}, 0, 2},
        {"EINTR, then the answer", {{-1, EINTR}, {-1, EINTR}, {3, 0}}, 0, 0},
        {"a folder", {{-1, EISDIR}}, EISDIR, 0},
        {"a closed descriptor", {{-1, EBADF}}, EBADF, 0},
        {"EIO", {{-1, EIO}}, EIO, 0},
    };
    for (const Case& c : cases) {
        script(c.script, {});
        if (c.failure == 0) {
            EXPECT_EQ(readAnswerLine(35), "jj") << c.what;
        } else {
            std::optional<ConsoleFailure> failure = failureOf([] { askYesOrNo("?"); });
            ASSERT_TRUE(failure) << c.what;
            EXPECT_STREQ(failure->what(), "cannot read standard input") << c.what;
            EXPECT_EQ(failure->error, c.failure) << c.what;
        }
        EXPECT_EQ(waitsMade, c.waits) << c.what;
        if (c.waits > 0) {
            EXPECT_EQ(eventsAwaited, POLLIN) << c.what;
        }
        EXPECT_EQ(readsMade, c.script.size()) << c.what;
    }
}

// Before the streams start nothing has asked: the program takes standard
// output for no terminal, so that nothing it writes then clears a screen.
TEST(terminal_check, is_false_before_the_streams_start) {
    auto [status, said] = runInChild([] {
        systemCalls.isatty = [](int) { return 1; };
        return std::string(outputIsTerminal() ? "terminal" : "no terminal");
    });
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(said, "no terminal");
}

// What restartStandardOutput drops is never written: only what comes after.
TEST_F(streams, what_a_restart_drops_is_never_written) {
    setInput("");
    std::cout << "dropped";
    restartStandardOutput();
    std::cout << "kept";
    flushStandardOutput();
    EXPECT_EQ(written, "kept");
}

TEST_F(streams, the_end_of_input_is_final) {
    script({{2, 0}}, {});
    EXPECT_EQ(takeInputByte(), 'j');
    EXPECT_EQ(takeInputByte(), '\n');
    EXPECT_EQ(peekInputByte(), endOfInputByte);
    EXPECT_EQ(takeInputByte(), endOfInputByte);
    EXPECT_EQ(bufferedInput(), "");
    EXPECT_EQ(readCalls, 2u);  // the end is read once, then never again
}

TEST_F(streams, retries_what_can_be_retried_and_reports_the_rest) {
    const std::string screenText = "Kandrel\n" + std::string(70000, '=') + "\nYour choice:\n";
    struct Case {
        const char* what;
        std::vector<std::pair<ssize_t, int>> script;
        int failure;  // 0: the whole screen arrives
        int waits;
    } cases[] = {
        {"EIO", {{-1, EIO}}, EIO, 0},
        {"ENOSPC", {{-1, ENOSPC}}, ENOSPC, 0},
        {"EPIPE", {{-1, EPIPE}}, EPIPE, 0},
        {"EBADF", {{-1, EBADF}}, EBADF, 0},
        // As for the files: a write that takes nothing means a full device.
        {"a write of nothing", {{0, 0}}, ENOSPC, 0},
        {"EAGAIN, then a write", {{-1, EAGAIN}, {-1, EAGAIN}}, 0, 2},
        {"EINTR, then a write", {{-1, EINTR}}, 0, 0},
        {"short writes", {{1, 0}, {7, 0}, {4096, 0}}, 0, 0},
    };
    for (const Case& c : cases) {
        script({}, c.script);
        std::cout << screenText;
        std::optional<ConsoleFailure> failure = failureOf(flushStandardOutput);
        if (c.failure == 0) {
            EXPECT_FALSE(failure) << c.what;
            EXPECT_EQ(written, screenText) << c.what;
        } else {
            ASSERT_TRUE(failure) << c.what;
            EXPECT_STREQ(failure->what(), "write error") << c.what;
            EXPECT_EQ(failure->error, c.failure) << c.what;
            // Nothing more is tried once a write has failed.
            std::size_t writes = writesMade;
            std::cout << "more";
            EXPECT_THROW(flushStandardOutput(), ConsoleFailure) << c.what;
            EXPECT_EQ(writesMade, writes) << c.what;
        }
        EXPECT_EQ(waitsMade, c.waits) << c.what;
        if (c.waits > 0) {
            EXPECT_EQ(eventsAwaited, POLLOUT) << c.what;
        }
    }
}

TEST_F(streams, output_is_written_only_when_the_program_waits) {
    script({{2, 0}}, {});
    std::cout << "shown before the answer";
    EXPECT_EQ(writesMade, 0u);
    EXPECT_EQ(askYesOrNo("?"), 1);
    EXPECT_EQ(written, "shown before the answer?");
    EXPECT_EQ(writesMade, 1u);
}

// Answers typed ahead stand in the buffer already; once a write has failed,
// none of them is handed out, by any of the ways input is taken.
TEST_F(streams, no_input_is_handed_out_once_a_write_has_failed) {
    struct Way {
        const char* what;
        void (*take)();
    } ways[] = {
        {"peekInputByte", [] { peekInputByte(); }}, {"takeInputByte", [] { takeInputByte(); }},
        {"bufferedInput", [] { bufferedInput(); }}, {"an answer line", [] { readAnswerLine(35); }},
        {"a yes or no", [] { askYesOrNo("?"); }},
    };
    for (const Way& way : ways) {
        script({{100, 0}}, {{-1, EPIPE}});
        EXPECT_EQ(takeInputByte(), 'j');       // the read ahead, before anything failed
        std::cout << std::string(70000, '=');  // more than the buffer: it is written
        std::optional<ConsoleFailure> failure = failureOf(way.take);
        ASSERT_TRUE(failure) << way.what;
        EXPECT_STREQ(failure->what(), "write error") << way.what;
        EXPECT_EQ(failure->error, EPIPE) << way.what;
    }
}

// Each standard descriptor in turn is closed before the program starts: the
// guard opens it again, so that the files that a load and a save open never
// land on 0, 1 or 2, where the program's reads and writes of its streams
// would reach them.
std::vector<int> descriptorsOpened;

int recordingOpen(int folder, const char* path, int flags, mode_t mode) {
    int fd = ::openat(folder, path, flags, mode);
    descriptorsOpened.push_back(fd);
    return fd;
}

TEST_F(streams, closed_standard_descriptors_are_opened_so_that_no_file_lands_there) {
    writeFile("cds.xml", "<CD>\n<Title>A</Title>\n</CD>\n");
    for (int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        auto [status, said] = runInChild([&] {
            ::close(closed);
            startStandardStreams();
            bool reopened = ::fcntl(closed, F_GETFD) >= 0;
            descriptorsOpened.clear();
            systemCalls.openat = recordingOpen;
            systemCalls.read = consoleRead;
            systemCalls.write = consoleWrite;
            setInput("\nj\n\nn\n\n");
            load();
            save();
            save();
            std::string seen = reopened ? "reopened" : "still closed";
            for (int fd : descriptorsOpened) seen += " " + std::to_string(fd);
            return seen;
        });
        EXPECT_TRUE(said.starts_with("reopened ")) << closed << ": " << said;
        std::istringstream numbers(said.substr(said.find(' ') + 1));
        int files = 0;
        for (int fd; numbers >> fd; ++files) EXPECT_GT(fd, STDERR_FILENO) << closed << ": " << said;
        EXPECT_GE(files, 4) << said;  // the banner is not read: cds.xml, the check, two saves
        EXPECT_EQ(readFile("FinalCDS.xml"), "") << closed;
        std::filesystem::remove("FinalCDS.xml");
        std::filesystem::remove("FinalCDS.xml~");
    }
}

// What descriptor fd is: closed, /dev/null open for reading or writing, a
// pipe, or something else.
std::string whatIs(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return "closed";
    struct stat status {
    }, null{};
    ::fstat(fd, &status);
    ::stat("/dev/null", &null);
    if (S_ISCHR(status.st_mode) && status.st_rdev == null.st_rdev) {
        return (flags & O_ACCMODE) == O_RDONLY ? "null-r" : "null-w";
    }
    return S_ISFIFO(status.st_mode) ? "pipe" : "other";
}

std::string whatAreTheStandardDescriptors() {
    return whatIs(STDIN_FILENO) + " " + whatIs(STDOUT_FILENO) + " " + whatIs(STDERR_FILENO);
}

int openWithoutWritableNull(int folder, const char* path, int flags, mode_t mode) {
    if (std::string_view(path) == "/dev/null" && (flags & O_ACCMODE) != O_RDONLY) {
        errno = EACCES;
        return -1;
    }
    return ::openat(folder, path, flags, mode);
}

// The guard over descriptors 0, 1 and 2 at start-up, in a child each time:
// a closed one is opened on /dev/null the wrong way round (reading standard
// output, writing standard input), so that using it fails and is reported;
// an open one, a pipe included, stays, whatever errno held before. Where
// /dev/null cannot be opened for writing, standard input stays closed, and a
// file opened later for reading may take descriptor 0 like any other: the
// banner and the loader read it and give it back.
TEST_F(streams, the_start_up_guard_fills_closed_descriptors_and_leaves_open_ones) {
    writeFile("cds.xml", "<CD>\n<Title>A</Title>\n</CD>\n");
    writeFile("Logo.txt", "BANNER");
    struct Case {
        const char* what;
        std::vector<int> closed;
        bool nullWritable;
        bool staleEbadf;    // errno holds EBADF when the guard starts
        const char* after;  // what 0, 1 and 2 are then, standard input a pipe
    } cases[] = {
        {"none closed, errno EBADF before", {}, true, true, "pipe KEEP KEEP"},
        {"standard input closed", {0}, true, false, "null-w KEEP KEEP"},
        {"standard output closed", {1}, true, true, "pipe null-r KEEP"},
        {"standard error closed", {2}, true, false, "pipe KEEP null-r"},
        {"all three closed", {0, 1, 2}, true, false, "null-w null-r null-r"},
        {"standard input closed, /dev/null read-only", {0}, false, false, "closed KEEP KEEP"},
        {"standard error closed, /dev/null read-only", {2}, false, false, "pipe KEEP null-r"},
        {"input and error closed, /dev/null read-only", {0, 2}, false, true, "closed KEEP null-r"},
    };
    for (const Case& c : cases) {
        auto [status, said] = runInChild([&] {
            int typed[2];
            if (::pipe(typed) != 0) return std::string("no pipe");
            ::dup2(typed[0], STDIN_FILENO);
            ::close(typed[0]);
            std::string kept = whatIs(STDOUT_FILENO) + " " + whatIs(STDERR_FILENO);
            for (int fd : c.closed) ::close(fd);
            if (!c.nullWritable) systemCalls.openat = openWithoutWritableNull;
            errno = c.staleEbadf ? EBADF : 0;
            startStandardStreams();
            std::string seen = whatAreTheStandardDescriptors();
            // Standard output and error as the test found them read "KEEP".
            std::istringstream words(seen);
            std::istringstream before(kept);
            std::string in, out, error, outBefore, errorBefore;
            words >> in >> out >> error;
            before >> outBefore >> errorBefore;
            bool outKept = std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end();
            bool errorKept = std::find(c.closed.begin(), c.closed.end(), 2) == c.closed.end();
            if (outKept && out == outBefore) out = "KEEP";
            if (errorKept && error == errorBefore) error = "KEEP";
            seen = in + " " + out + " " + error;
            if (in == "closed") {
                // Descriptor 0 is no longer the test's standard input.
                systemCalls.read = ::read;
                systemCalls.write = consoleWrite;
                restartStandardOutput();
                printLogo();
                bool banner = output().find("BANNER") != std::string::npos;
                try {
                    load();  // reads cds.xml from descriptor 0
                } catch (const ConsoleFailure&) {
                    // Its closing pause finds standard input closed again.
                }
                seen += std::string(banner ? ", banner shown" : ", no banner") + ", " +
                        std::to_string(countCDs) + " CD loaded, then " + whatIs(STDIN_FILENO);
            }
            return seen;
        });
        std::string expected = c.after;
        if (expected.starts_with("closed")) expected += ", banner shown, 1 CD loaded, then closed";
        EXPECT_EQ(said, expected) << c.what;
    }
}

}  // namespace
