// The collection file: the writer byte for byte, the loader as a table of
// documents and the collections they give, the round trip, and the save
// dialog's texts and flow. How the file layer copes with faults is tested
// through its own interface (files_test.cpp and its rooms' tests).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "allocation_failures.hpp"
#include "cds.hpp"
#include "database.hpp"
#include "file_support.hpp"
#include "files.hpp"
#include "piece_buffer.hpp"
#include "support.hpp"
#include "tools.hpp"

namespace {

namespace fs = std::filesystem;

const std::string loadedMessage = "CDs have been succefully loaded!\n";

class loader : public ConsoleTest {};
class save_dialog : public ConsoleTest {};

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

// cds.xml made a named pipe that holds bytes, its writer still there: the
// pipe is held open for reading just long enough for the writer to open it
// without waiting and write them. Gives the writer, or -1.
int pipeHolding(const std::string& bytes) {
    if (::mkfifo("cds.xml", 0600) != 0) return -1;
    int holder = ::open("cds.xml", O_RDWR);
    int writer = ::open("cds.xml", O_WRONLY | O_NONBLOCK);
    bool written = writer >= 0 && ::write(writer, bytes.data(), bytes.size()) ==
                                      static_cast<ssize_t>(bytes.size());
    ::close(holder);
    return written ? writer : -1;
}

TEST_F(loader, reads_a_pipe_until_its_writer_closes_it) {
    int writer = pipeHolding("<CD>\n<Title>First</Title>\n</CD>\n");
    ASSERT_GE(writer, 0);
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

int errnoAtThePause = 0;

// "CD laden" closes cds.xml before its pause: at the pause after loading a
// pipe, nothing holds it open for reading, so a writer that will not wait
// finds no reader (ENXIO).
TEST_F(loader, closes_the_file_before_its_pause) {
    int writer = pipeHolding("<CD>\n<Title>Only</Title>\n</CD>\n");
    ASSERT_GE(writer, 0);
    // The writer leaves once the loader reads, so that the load ends.
    std::thread leaving([writer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(writer);
    });
    errnoAtThePause = 0;
    systemCalls.read = [](int fd, void* bytes, std::size_t count) -> ssize_t {
        if (fd == STDIN_FILENO && errnoAtThePause == 0) {
            int probe = ::open("cds.xml", O_WRONLY | O_NONBLOCK);
            errnoAtThePause = probe < 0 ? errno : -1;
            if (probe >= 0) ::close(probe);
        }
        return consoleRead(fd, bytes, count);
    };
    setInput("\n");
    load();
    leaving.join();
    systemCalls.read = consoleRead;
    EXPECT_EQ(describeCollection(), "[Only|~|0]\n");
    EXPECT_EQ(errnoAtThePause, ENXIO);
}

int readCalls = 0;

TEST_F(loader, a_read_error_keeps_what_was_read_and_says_why_it_stopped) {
    writeFile("cds.xml", "<CD>\n<Title>A</Title>\n</CD>\n<CD>\n<Title>B</Title>\n");
    readCalls = 0;
    systemCalls.read = [](int fd, void* bytes, std::size_t count) -> ssize_t {
        if (fd == STDIN_FILENO) return consoleRead(fd, bytes, count);
        if (++readCalls == 1) return ::read(fd, bytes, count);
        errno = EIO;
        return -1;
    };
    setInput("\nnext\n");
    load();
    EXPECT_EQ(describeCollection(), "[A|~|0]\n[B|~|0]\n");
    EXPECT_EQ(output(),
              "\xC2\xB0 CD 01 has been succefully loaded .... \n "
              "\xC2\xB0 CD 02 has been succefully loaded .... \n "
              "Loading stopped: cannot read file cds.xml: Input/output error\n" +
                  screen::pause);
    EXPECT_EQ(readAnswerLine(35), "next");
}

std::string firstPiece;
std::size_t piecesRead = 0;

// A read error that cuts a line: the loader keeps nothing of that line, and
// stops with its message, whether the error comes at the first read or after
// a full piece that ends in the middle of a title.
TEST_F(loader, a_read_error_keeps_nothing_of_the_line_it_cut) {
    const std::string start = "<CD>\n";
    const std::string cutTitle = "<Title>abc</Title";  // its ">" never comes
    const std::size_t pieceSize = std::size_t{1} << 16;
    struct Case {
        const char* what;
        std::string piece;  // empty: the first read fails
        std::string collection;
        std::string progress;
    } cases[] = {
        {"at the first read", "", "", ""},
        {"after a full piece",
         start + std::string(pieceSize - start.size() - cutTitle.size(), '\n') + cutTitle,
         "[~|~|0]\n", "\xC2\xB0 CD 01 has been succefully loaded .... \n "},
    };
    for (const Case& c : cases) {
        resetCollection();
        writeFile("cds.xml", "");
        firstPiece = c.piece;
        piecesRead = 0;
        systemCalls.read = [](int fd, void* bytes, std::size_t count) -> ssize_t {
            if (fd == STDIN_FILENO) return consoleRead(fd, bytes, count);
            if (piecesRead++ == 0 && !firstPiece.empty()) {
                EXPECT_EQ(count, firstPiece.size());
                std::memcpy(bytes, firstPiece.data(), firstPiece.size());
                return static_cast<ssize_t>(firstPiece.size());
            }
            errno = EIO;
            return -1;
        };
        setInput("\n");
        load();
        systemCalls.read = consoleRead;
        EXPECT_EQ(describeCollection(), c.collection) << c.what;
        EXPECT_EQ(output(), c.progress +
                                "Loading stopped: cannot read file cds.xml: Input/output error\n" +
                                screen::pause)
            << c.what;
    }
}

ssize_t readOneByte(int fd, void* bytes, std::size_t count) {
    if (fd == STDIN_FILENO) return consoleRead(fd, bytes, count);
    return ::read(fd, bytes, std::min<std::size_t>(count, 1));
}

TEST_F(loader, a_file_that_gives_one_byte_per_read_loads_whole) {
    writeFile("cds.xml", sampleDocument + "<CD>\n<Title>" + std::string(101, 'x') + "\n");
    systemCalls.read = readOneByte;
    setInput("\n");
    load();
    EXPECT_EQ(describeCollection(), "[Abc|Band|1999](S1|~|0:3:45)\n[~|~|0]\n");
    EXPECT_TRUE(output().ends_with(loadedMessage + screen::pause)) << output();
}

// The loader stops at the first end of the file: a pipe whose writer sends
// more after that end has been read is not read again.
int pipeEnds = 0;

ssize_t writeMoreAfterTheEnd(int fd, void* bytes, std::size_t count) {
    if (fd == STDIN_FILENO) return consoleRead(fd, bytes, count);
    ssize_t got = ::read(fd, bytes, count);
    if (got == 0 && pipeEnds++ == 0) {
        // The loader holds the pipe open for reading, so a writer comes in at once.
        int writer = ::open("cds.xml", O_WRONLY | O_NONBLOCK);
        std::string late = "<CD>\n<Title>Late</Title>\n</CD>\n";
        EXPECT_EQ(::write(writer, late.data(), late.size()), static_cast<ssize_t>(late.size()));
        ::close(writer);
    }
    return got;
}

TEST_F(loader, reads_no_more_once_the_file_has_ended) {
    ASSERT_EQ(::mkfifo("cds.xml", 0600), 0);
    int holder = ::open("cds.xml", O_RDWR);
    int writer = ::open("cds.xml", O_WRONLY | O_NONBLOCK);
    // The CD is still open when the end comes, so its block and then the
    // loader's outer loop each look for another line.
    std::string first = "<CD>\n<Title>First</Title>\n";
    ASSERT_EQ(::write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ::close(writer);
    pipeEnds = 0;
    systemCalls.read = writeMoreAfterTheEnd;
    std::thread letGo([holder] {
        // Once the loader has opened the pipe, the first writer is gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(holder);
    });
    setInput("\n");
    load();
    letGo.join();
    EXPECT_EQ(pipeEnds, 1);
    EXPECT_EQ(describeCollection(), "[First|~|0]\n");
    EXPECT_TRUE(output().ends_with(loadedMessage + screen::pause)) << output();
}

// A read of cds.xml interrupted by a signal is made again: the whole file
// loads, and the loader neither stops nor reads on without end.
int fileReads = 0;

TEST_F(loader, an_interrupted_read_is_made_again) {
    writeFile("cds.xml", sampleDocument + "<CD>\n<Title>Second</Title>\n</CD>\n");
    for (int interruptions : {1, 3}) {
        static int left;
        left = interruptions;
        fileReads = 0;
        systemCalls.read = [](int fd, void* bytes, std::size_t count) -> ssize_t {
            if (fd == STDIN_FILENO) return consoleRead(fd, bytes, count);
            if (++fileReads > 100) return 0;  // a loop without end stops here, and fails
            if (left-- > 0) {
                errno = EINTR;
                return -1;
            }
            return ::read(fd, bytes, std::min<std::size_t>(count, 16));
        };
        resetCollection();
        setInput("\n");
        load();
        EXPECT_EQ(describeCollection(), "[Abc|Band|1999](S1|~|0:3:45)\n[Second|~|0]\n")
            << interruptions;
        EXPECT_TRUE(output().ends_with(loadedMessage + screen::pause)) << output();
        EXPECT_LT(fileReads, 100) << interruptions;
    }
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

// With the table full but for what the file brings, the line that says what
// was left out comes for every kind of overflow, and only then.
TEST_F(loader, says_what_was_left_out_for_every_kind_of_overflow) {
    struct Case {
        const char* what;
        std::string document;
        std::uint32_t songs;  // of the last CD, the one loaded
        const char* leftOut;  // empty: no line
    } cases[] = {
        {"nothing left out", everyKindOfCd(1, 29), 29, ""},
        {"one CD without songs", everyKindOfCd(1, 29) + everyKindOfCd(2, 0), 29,
         "\xC2\xB0 Collection or CD full: 1 CDs and 0 songs were left out.\n "},
        {"one song", everyKindOfCd(1, 31), 30,
         "\xC2\xB0 Collection or CD full: 0 CDs and 1 songs were left out.\n "},
        {"a CD with a song", everyKindOfCd(1, 29) + everyKindOfCd(2, 1), 29,
         "\xC2\xB0 Collection or CD full: 1 CDs and 1 songs were left out.\n "},
    };
    for (const Case& c : cases) {
        resetCollection();
        countCDs = maxCDs - 1;  // room for one CD more
        writeFile("cds.xml", c.document);
        setInput("\n");
        load();
        EXPECT_EQ(countCDs, maxCDs) << c.what;
        EXPECT_EQ(CDData[maxCDs - 1].numberOfSongs, c.songs) << c.what;
        EXPECT_TRUE(output().ends_with(std::string(c.leftOut) + loadedMessage + screen::pause))
            << c.what << ":\n"
            << output().substr(output().size() - 200);
    }
}

// ---- The save dialog ------------------------------------------------------

// What standard error received while body ran.
std::string errorsOf(const std::function<void()>& body) {
    std::ostringstream errors;
    std::streambuf* standardError = std::cerr.rdbuf(errors.rdbuf());
    body();
    std::cerr.rdbuf(standardError);
    return errors.str();
}

void fillSmallCollection() {
    CDData[0] = makeCD("New", "Band", 2000, {makeSong("Song", std::nullopt, {1, 1, 0})});
    countCDs = 1;
}

TEST_F(save_dialog, yes_writes_the_collection) {
    fillSmallCollection();
    writeFile("FinalCDS.xml", oldContent);
    setInput("j\n\n");
    save();
    EXPECT_EQ(output(), screen::saveQuestion + screen::savedMessage + screen::pause);
    EXPECT_EQ(readFile("FinalCDS.xml"), savedDocument());
    // The old file held another collection: it keeps a numbered name too.
    EXPECT_EQ(folderEntries(),
              (std::vector<std::string>{"FinalCDS.xml", "FinalCDS.xml.~1~", "FinalCDS.xml~"}));
    EXPECT_EQ(readFile("FinalCDS.xml.~1~"), oldContent);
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

// The input ends at the question: nothing is written, created or emptied.
TEST_F(save_dialog, end_of_input_at_the_question_leaves_the_folder_as_it_was) {
    for (bool withFile : {true, false}) {
        fillSmallCollection();
        fs::remove("FinalCDS.xml");
        if (withFile) writeFile("FinalCDS.xml", oldContent);
        setInput("maybe\n");
        EXPECT_THROW(save(), EndOfInput) << withFile;
        EXPECT_EQ(folderEntries(),
                  withFile ? std::vector<std::string>{"FinalCDS.xml"} : std::vector<std::string>{})
            << withFile;
        if (withFile) {
            EXPECT_EQ(readFile("FinalCDS.xml"), oldContent);
        }
    }
}

// A name that no save can write is reported before the question, and the
// line typed for it goes to the pause.
TEST_F(save_dialog, a_name_that_cannot_be_written_is_reported_and_nothing_is_asked) {
    if (auto gap = cannotHold({Holds::symbolicLinks})) GTEST_SKIP() << *gap;
    struct Case {
        const char* what;
        void (*make)();
        std::string report;
        bool (*stands)();
    } cases[] = {
        {"a folder", [] { fs::create_directory("FinalCDS.xml"); },
         "cannot open file FinalCDS.xml: Is a directory\n",
         [] { return fs::is_directory("FinalCDS.xml"); }},
        {"a link loop", [] { fs::create_symlink("FinalCDS.xml", "FinalCDS.xml"); },
         "cannot open file FinalCDS.xml: Too many levels of symbolic links\n",
         [] { return fs::is_symlink("FinalCDS.xml"); }},
    };
    for (const Case& c : cases) {
        fs::remove_all("FinalCDS.xml");
        c.make();
        setInput("j\n\n");
        save();
        EXPECT_EQ(output(), c.report + screen::pause) << c.what;
        EXPECT_EQ(readAnswerLine(35), "") << c.what;  // the "j" line went to the pause
        EXPECT_TRUE(c.stands()) << c.what;
    }
}

int readlinkCalls = 0;
int failingReadlink = 0;

// A link that cannot be read, at the check (the first look-up), at the note
// before the question (passed over) or at the save's own.
TEST_F(save_dialog, a_link_that_cannot_be_read_is_reported) {
    if (auto gap = cannotHold({Holds::symbolicLinks})) GTEST_SKIP() << *gap;
    // The look-ups: the check's, the note's before the question (which is
    // passed over where it fails), the save's.
    struct Case {
        int failing;  // the look-up whose readlink fails
        std::string screen;
    } cases[] = {
        {1, "cannot open file FinalCDS.xml: Permission denied\n" + screen::pause},
        {2, screen::saveQuestion + screen::savedMessage + screen::pause},
        {3, screen::saveQuestion + "cannot save file FinalCDS.xml: Permission denied\n" +
                screen::pause},
    };
    for (const Case& c : cases) {
        int failing = c.failing;
        fillSmallCollection();
        fs::remove_all("FinalCDS.xml");
        writeFile("real.xml", oldContent);
        fs::create_symlink("real.xml", "FinalCDS.xml");
        readlinkCalls = 0;
        failingReadlink = failing;
        systemCalls.readlinkat = [](int folder, const char* path, char* into,
                                    std::size_t size) -> ssize_t {
            if (++readlinkCalls == failingReadlink) {
                errno = EACCES;
                return -1;
            }
            return ::readlinkat(folder, path, into, size);
        };
        setInput("j\n\n");
        save();
        systemCalls.readlinkat = ::readlinkat;
        EXPECT_EQ(output(), c.screen) << failing;
        if (failing != 2) {
            EXPECT_EQ(readFile("real.xml"), oldContent) << failing;
        }
    }
}

// What the check refuses is said before anything is asked, for a user whom
// the folder's rights bind: a folder that takes no new names (with or without
// the file in it), and another user's file in a folder with the sticky bit
// (where only root can give a file to another user).
TEST_F(save_dialog, what_cannot_be_replaced_is_refused_before_the_question) {
    if (auto gap = cannotHold({Holds::modes, Holds::owners, Holds::otherUsers}))
        GTEST_SKIP() << *gap;
    struct Case {
        const char* what;
        void (*prepare)();
        std::string report;
    } cases[] = {
        {"a writable file in a folder that takes no new names",
         [] {
             writeFile("locked/FinalCDS.xml", oldContent);
             fs::permissions("locked/FinalCDS.xml", fs::perms(0666));
             fs::permissions("locked", fs::perms(0555));
         },
         "cannot create files in the folder of FinalCDS.xml: Permission denied\n"},
        {"no file in that folder", [] { fs::permissions("locked", fs::perms(0555)); },
         "cannot create files in the folder of FinalCDS.xml: Permission denied\n"},
        {"another user's file in a shared folder",
         [] {
             writeFile("locked/FinalCDS.xml", oldContent);
             fs::permissions("locked/FinalCDS.xml", fs::perms(0666));
             fs::permissions("locked", fs::perms(01777));
             if (::chown("locked/FinalCDS.xml", 4242, 4242) != 0) fs::remove("locked");
         },
         "cannot replace file FinalCDS.xml: Operation not permitted\n"},
        // Its backup would have to be a copy, which cannot be read.
        {"another user's file that the user may write but not read",
         [] {
             writeFile("locked/FinalCDS.xml", oldContent);
             fs::permissions("locked/FinalCDS.xml", fs::perms(0222));
             fs::permissions("locked", fs::perms(0777));
             if (::chown("locked/FinalCDS.xml", 4242, 4242) != 0) fs::remove_all("locked");
         },
         "cannot read file FinalCDS.xml: Permission denied\n"},
    };
    for (const Case& c : cases) {
        fillSmallCollection();
        fs::remove_all("locked");
        fs::create_directory("locked");
        c.prepare();
        if (!fs::exists("locked")) continue;  // not root: no file of another user
        std::string before = readFile("locked/FinalCDS.xml");
        std::optional<std::string> said = runUnprivileged([this] {
            if (::chdir("locked") != 0) return std::string("no folder");
            setInput("j\n\n");
            save();
            return output();
        });
        fs::permissions("locked", fs::perms(0755));
        if (!said) GTEST_SKIP() << "cannot run as an unprivileged user here";
        EXPECT_EQ(*said, c.report + screen::pause) << c.what;
        EXPECT_EQ(readFile("locked/FinalCDS.xml"), before) << c.what;
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator("locked")) {
            EXPECT_EQ(entry.path().filename(), "FinalCDS.xml") << c.what;
            ++entries;
        }
        EXPECT_EQ(entries, before.empty() ? 0u : 1u) << c.what;
    }
}

// A backup's name that the save could not take is said before the question,
// in the words the save would use, and nothing is asked or changed.
TEST_F(save_dialog, a_backup_name_that_cannot_be_taken_is_refused_before_the_question) {
    fillSmallCollection();
    writeFile("FinalCDS.xml", oldContent);
    fs::create_directory("FinalCDS.xml~");
    setInput("j\n\n");
    save();
    EXPECT_EQ(output(),
              "cannot save file FinalCDS.xml: the backup FinalCDS.xml~ could not be made: Is a "
              "directory\n" +
                  screen::pause);
    EXPECT_EQ(readFile("FinalCDS.xml"), oldContent);
}

int renamesIntoPlaceTried = 0;

// The rename of the new file into place fails, and so does every rename
// after it that would put the older backup back.
int renameIntoPlaceAndBackFailing(int fromFolder, const char* from, int toFolder, const char* to,
                                  unsigned flags) {
    std::string_view name(to);
    bool intoPlace = (flags & RENAME_EXCHANGE) == 0 && name == "FinalCDS.xml";
    bool back = renamesIntoPlaceTried > 0 && name == "FinalCDS.xml~";
    if (intoPlace) ++renamesIntoPlaceTried;
    if (intoPlace || back) {
        errno = EIO;
        return -1;
    }
    return ::renameat2(fromFolder, from, toFolder, to, flags);
}

// Where the save fails and its undo cannot put the older backup back, the
// screen says each, and ends with where the older backup is kept, which
// holds it.
TEST_F(save_dialog, an_older_backup_that_cannot_be_put_back_is_said_with_where_it_is) {
    fillSmallCollection();
    writeFile("FinalCDS.xml", oldContent);
    writeFile("FinalCDS.xml~", "an older backup");
    renamesIntoPlaceTried = 0;
    const auto realRename = systemCalls.renameat2;
    systemCalls.renameat2 = renameIntoPlaceAndBackFailing;
    setInput("j\n\n");
    (void)errorsOf([] { save(); });
    systemCalls.renameat2 = realRename;
    const std::string screen = output();
    const std::string kept = "the older backup FinalCDS.xml~ is kept as ";
    std::size_t at = screen.find(kept);
    ASSERT_NE(at, std::string::npos) << screen;
    std::string name = screen.substr(at + kept.size());
    name = name.substr(0, name.find('\n'));
    EXPECT_EQ(readFile(name), "an older backup") << name;
    EXPECT_NE(screen.find("cannot save file FinalCDS.xml: Input/output error\n"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("cannot restore file FinalCDS.xml~: Input/output error\n" + kept),
              std::string::npos)
        << screen;
    EXPECT_EQ(readFile("FinalCDS.xml"), oldContent);
}

// Every save and emptying keeps what the file held before it, so that no one
// answer loses what was saved: not "n" after a save, not a save of an empty
// collection by mistake.
TEST_F(save_dialog, the_backup_holds_the_collection_as_it_was_before_the_last_change) {
    fillSmallCollection();
    const std::string collection = savedDocument();
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, bool>> dialogs;  // {answer, collection empty}
        std::string file;
        std::string backup;    // empty: none
        std::size_t numbered;  // the numbered backups made on the way
    } cases[] = {
        {"a save over an older file", {{"j", false}}, collection, oldContent, 1},
        {"a save, then n", {{"j", false}, {"n", false}}, "", collection, 2},
        // The second save writes what the file holds: the collection that the
        // first one replaced stays the backup.
        {"two saves of the same collection",
         {{"j", false}, {"J", false}},
         collection,
         oldContent,
         1},
        {"an empty collection saved by mistake, then n",
         {{"j", false}, {"j", true}, {"n", true}},
         "",
         collection,
         2},
        {"n over an older file", {{"n", false}}, "", oldContent, 1},
    };
    for (const Case& c : cases) {
        for (const std::string& name : folderEntries()) fs::remove(name);
        writeFile("FinalCDS.xml", oldContent);
        for (auto [answer, empty] : c.dialogs) {
            resetCollection();
            if (!empty) fillSmallCollection();
            setInput(answer + std::string("\n\n"));
            save();
        }
        EXPECT_EQ(readFile("FinalCDS.xml"), c.file) << c.what;
        EXPECT_EQ(readFile("FinalCDS.xml~"), c.backup) << c.what;
        std::vector<std::string> entries = folderEntries();
        EXPECT_EQ(entries.size(), 2 + c.numbered) << c.what;
        EXPECT_EQ(
            std::count_if(entries.begin(), entries.end(),
                          [](const std::string& name) { return name.find(".~") != name.npos; }),
            static_cast<std::ptrdiff_t>(c.numbered))
            << c.what;
    }
}

TEST_F(save_dialog, a_link_keeps_its_backup_beside_the_file_it_names) {
    if (auto gap = cannotHold({Holds::symbolicLinks})) GTEST_SKIP() << *gap;
    fillSmallCollection();
    fs::create_directory("elsewhere");
    writeFile("elsewhere/real.xml", oldContent);
    fs::create_symlink("elsewhere/real.xml", "FinalCDS.xml");
    setInput("j\n\nn\n\n");
    save();
    save();
    EXPECT_TRUE(fs::is_symlink("FinalCDS.xml"));
    EXPECT_EQ(readFile("elsewhere/real.xml"), "");
    EXPECT_EQ(readFile("elsewhere/real.xml~"), savedDocument());
    EXPECT_EQ(folderEntries(), std::vector<std::string>({"FinalCDS.xml", "elsewhere"}));
}

const std::string olderBackup = "<Data>\n <CD>\n  <Title>Older</Title>\n </CD>\n</Data>\n";

// The rename into place fails; every other rename is made.
int failingRename(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    if (std::string_view(to) != "FinalCDS.xml" || flags != 0) {
        return ::renameat2(fromFolder, from, toFolder, to, flags);
    }
    errno = EIO;
    return -1;
}

std::string madeTemporaryName;

// How the dialog reports the file layer's failures: after the question, with
// the action that failed and the system's reason, whether it was the backup's,
// and each temporary name that could not be removed on the way out; then the
// pause. The file and its backup stay as they were.
TEST_F(save_dialog, a_failing_save_or_emptying_is_reported_after_the_question) {
    if (auto gap = cannotHold({Holds::unnamedFiles, Holds::hardLinks})) GTEST_SKIP() << *gap;
    struct Case {
        const char* what;
        const char* answer;
        void (*inject)();
        std::string report;  // "NAME" stands for the temporary name made
    } cases[] = {
        {"the rename into place fails", "j", [] { systemCalls.renameat2 = failingRename; },
         "cannot save file FinalCDS.xml: Input/output error\n"},
        {"the backup's link fails", "j",
         [] {
             refusedPrefix = ".FinalCDS.xml~.";
             refuseLinks(toRefusedPrefix, EIO);
         },
         "cannot save file FinalCDS.xml: the backup FinalCDS.xml~ could not be made: "
         "Input/output error\n"},
        {"the numbered backup cannot be made", "j",
         [] {
             refusedPrefix = "FinalCDS.xml.~";
             refuseLinks(toRefusedPrefix, EIO);
         },
         "cannot save file FinalCDS.xml: the numbered backup of FinalCDS.xml could not be made: "
         "Input/output error\n"},
        {"the backup cannot take its name", "n",
         [] {
             // The older backup is swapped out of its name in one step.
             systemCalls.renameat2 = [](int fromFolder, const char* from, int toFolder,
                                        const char* to, unsigned flags) -> int {
                 if (std::string_view(to) != "FinalCDS.xml~") {
                     return ::renameat2(fromFolder, from, toFolder, to, flags);
                 }
                 errno = EROFS;
                 return -1;
             };
         },
         "cannot empty file FinalCDS.xml: the backup FinalCDS.xml~ could not be made: "
         "Read-only file system\n"},
        {"the new file cannot be closed", "n",
         [] {
             systemCalls.close = [](int fd) -> int {
                 ::close(fd);
                 errno = EIO;
                 return -1;
             };
         },
         "cannot empty file FinalCDS.xml: Input/output error\n"},
        {"a named new file that cannot be removed", "j",
         [] {
             systemCalls.openat = [](int folder, const char* path, int flags, mode_t mode) -> int {
                 if ((flags & O_TMPFILE) == O_TMPFILE) {
                     errno = EOPNOTSUPP;
                     return -1;
                 }
                 int fd = ::openat(folder, path, flags, mode);
                 // The new file's; the older backup comes back under one too.
                 if ((flags & O_CREAT) && std::string_view(path).starts_with(".FinalCDS.xml.")) {
                     madeTemporaryName = path;
                 }
                 return fd;
             };
             systemCalls.renameat2 = failingRename;
             systemCalls.unlinkat = [](int folder, const char* path, int flags) -> int {
                 if (!std::string_view(path).starts_with(".FinalCDS.xml.")) {
                     return ::unlinkat(folder, path, flags);
                 }
                 errno = EIO;
                 return -1;
             };
         },
         "cannot save file FinalCDS.xml: Input/output error\n"
         "cannot remove file NAME: Input/output error\n"},
    };
    for (const Case& c : cases) {
        fillSmallCollection();
        for (const std::string& entry : folderEntries()) fs::remove(entry);
        writeFile("FinalCDS.xml", oldContent);
        writeFile("FinalCDS.xml~", olderBackup);
        setInput(c.answer + std::string("\n\n"));
        c.inject();
        save();
        systemCalls = SystemCalls{};
        systemCalls.read = consoleRead;
        systemCalls.write = consoleWrite;
        std::string report = c.report;
        if (std::size_t name = report.find("NAME"); name != std::string::npos) {
            report.replace(name, 4, madeTemporaryName);
            fs::remove(madeTemporaryName);
        }
        EXPECT_EQ(output(), screen::saveQuestion + report + screen::pause) << c.what;
        EXPECT_EQ(readFile("FinalCDS.xml"), oldContent) << c.what;
        EXPECT_EQ(readFile("FinalCDS.xml~"), olderBackup) << c.what;
        EXPECT_EQ(folderEntries(), fileAndBackup) << c.what;
    }
}

// Every operation that opens a file gives its descriptor back, each time:
// the banner, a load, a save over a file of the empty collection's 15 bytes
// (read to judge it), a save over a collection and an emptying.
TEST_F(save_dialog, every_operation_gives_its_descriptors_back) {
    writeFile("Logo.txt", "BANNER\n");
    writeFile("cds.xml", sampleDocument);
    struct Case {
        const char* what;
        void (*run)();
        const char* typed;
        const char* oldFile;  // FinalCDS.xml before each run, or none
    } cases[] = {
        {"the banner", printLogo, "", nullptr},
        {"a load", load, "\n", nullptr},
        {"a save over 15 bytes", save, "j\n\n", "<Data>\n</Data>\n"},
        {"a save over a collection", save, "j\n\n", "<Data>\n <CD>\n </CD>\n</Data>\n"},
        {"an emptying", save, "n\n\n", "<Data>\n <CD>\n </CD>\n</Data>\n"},
    };
    fillSmallCollection();
    for (const Case& c : cases) {
        int before = openDescriptors();
        for (int round = 0; round < 3; ++round) {
            if (c.oldFile) writeFile("FinalCDS.xml", c.oldFile);
            setInput(c.typed);
            c.run();
            EXPECT_EQ(openDescriptors(), before) << c.what << ", round " << round;
        }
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

// ---- Numbered backups: nothing that a save wrote is lost -----------------------

// The note before the question where a save replaces CDs of FinalCDS.xml.
std::string noteLine(const std::string& cds = "2 CDs") {
    return "kandrel: FinalCDS.xml holds " + cds +
           " that this collection does not begin with; a save keeps them as a numbered "
           "backup, and ending the input (Ctrl-D) leaves FinalCDS.xml as it is\n";
}

// The line that says where a change kept what FinalCDS.xml held.
std::string keptLine(const std::string& numbered, const std::string& cds = "2 CDs") {
    return "kandrel: the collection that FinalCDS.xml held (" + cds + ") is kept as " + numbered +
           "; 'kandrel --restore " + numbered + "' brings it back\n";
}

class numbered_backups : public ConsoleTest {
  protected:
    // Runs one step of a day and notes what a save wrote.
    void step(const std::string& what) {
        if (what == "load") {
            setInput("\n");
            load();
        } else if (what == "add") {
            CDData[countCDs++] =
                makeCD("Added", "Typed", 2020, {makeSong("Fresh", std::nullopt, {0, 3, 0})});
        } else if (what == "sort CDs") {
            std::swap(CDData[0], CDData[1]);  // what a sort that moves something does
        } else if (what == "sort songs") {
            std::swap(CDData[0].Songs[0], CDData[0].Songs[1]);
        } else if (what == "j") {
            setInput("j\n\n");
            save();
            written.push_back(savedDocument());
        } else if (what == "n") {
            setInput("n\n\n");
            save();
        }
    }

    std::vector<std::string> written;
};

// Two CDs, the first of two songs, as a file the loader reads (CR LF lines)
// and as the document a save of it writes.
std::string twoCdsSaved() {
    resetCollection();
    CDData[0] = makeCD("First", "One", 2001,
                       {makeSong("A", std::nullopt, {0, 1, 0}), makeSong("B", "X", {0, 2, 0})});
    CDData[1] = makeCD("Second", std::nullopt, 2002, {makeSong("C", std::nullopt, {0, 3, 0})});
    countCDs = 2;
    std::string document = savedDocument();
    resetCollection();
    return document;
}

std::string withCrLf(const std::string& lf) {
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
}

// Each day from a FinalCDS.xml that holds two saved CDs (or what the row
// says): which numbered backups it leaves, what they hold, and the line on
// standard error. Only a change that begins with the old file's CDs (a load
// with CDs added, a load twice) keeps none.
TEST_F(numbered_backups, are_made_for_every_change_that_does_not_only_add) {
    if (auto gap = cannotHold({Holds::symbolicLinks})) GTEST_SKIP() << *gap;
    const std::string saved = twoCdsSaved();
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        std::string old;                         // FinalCDS.xml before the day
        std::vector<std::string> numbered;       // names, each holding old
        bool link = false;                       // FinalCDS.xml leads to other/collection.xml
        std::vector<std::string> standing = {};  // numbered backups there before
    } cases[] = {
        {"load and add", {"load", "add", "j"}, saved, {}},
        {"load twice", {"load", "load", "j"}, saved, {}},
        {"add without loading", {"add", "j"}, saved, {"FinalCDS.xml.~1~"}},
        {"add without loading, past numbers taken",
         {"add", "j"},
         saved,
         {"FinalCDS.xml.~8~"},
         false,
         {"FinalCDS.xml.~2~", "FinalCDS.xml.~7~", "FinalCDS.xml.~x~"}},
        {"sort CDs", {"load", "sort CDs", "j"}, saved, {"FinalCDS.xml.~1~"}},
        {"sort songs", {"load", "sort songs", "j"}, saved, {"FinalCDS.xml.~1~"}},
        {"a sort that moves nothing", {"load", "j"}, saved, {}},
        {"emptying", {"n"}, saved, {"FinalCDS.xml.~1~"}},
        {"the same collection again", {"load", "j", "j"}, saved, {}},
        {"a file not in the program's form", {"load", "j"}, "my own notes\n", {"FinalCDS.xml.~1~"}},
        {"a file that is a link", {"add", "j"}, saved, {"other/collection.xml.~1~"}, true},
    };
    for (const Case& c : cases) {
        for (const std::string& name : folderEntries()) fs::remove_all(name);
        resetCollection();
        writeFile("cds.xml", withCrLf(saved));
        std::string file = "FinalCDS.xml";
        if (c.link) {
            fs::create_directory("other");
            fs::create_symlink("other/collection.xml", "FinalCDS.xml");
            file = "other/collection.xml";
        }
        writeFile(file, c.old);
        for (const std::string& name : c.standing) writeFile(name, "an earlier one");
        written.clear();
        std::string errors = errorsOf([&] {
            for (const std::string& what : c.steps) step(what);
        });
        std::string said;
        for (const std::string& name : c.numbered) {
            EXPECT_EQ(readFile(name), c.old) << c.what << ": " << name;
            said += c.old == saved ? noteLine() + keptLine(name) : keptLine(name, "0 CDs");
        }
        EXPECT_EQ(errors, said) << c.what;
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(c.link ? "other" : ".")) {
            std::string name = entry.path().filename().string();
            if (name.find(".~") != std::string::npos) entries.push_back(name);
        }
        EXPECT_EQ(entries.size(), c.numbered.size() + c.standing.size()) << c.what;
        for (const std::string& name : c.standing) {
            EXPECT_EQ(readFile(name), "an earlier one") << c.what << ": " << name;
        }
    }
}

// What others and odd names plant beside the file, through the check and an
// emptying (which always keeps the old file under a number): numbers of
// another user's files or of links do not count, the largest number there
// is and a name too long for its number are refused before the question,
// and nothing changes then.
TEST_F(numbered_backups, planted_numbers_and_long_names_are_judged_before_the_question) {
    if (auto gap = cannotHold({Holds::symbolicLinks})) GTEST_SKIP() << *gap;
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give files to another user";
    const std::string largest = "18446744073709551615";
    const std::string saved = twoCdsSaved();
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // False where the file system keeps no owners (the row is passed over).
    auto others = [nobody](const std::string& name) {
        struct stat status {};
        return ::lchown(name.c_str(), nobody->pw_uid, nobody->pw_gid) == 0 &&
               ::lstat(name.c_str(), &status) == 0 && status.st_uid == nobody->pw_uid;
    };
    const std::string refused =
        "cannot save file FinalCDS.xml: its numbered backup cannot be made: ";
    const std::string cleared =
        std::string(
            "Do you want to save to save to created or loaded CD to an extern XMl file ?(J/n)") +
        "Nothing have been saved and existing file has been succefully cleared!\n";
    struct Case {
        const char* what;
        std::function<bool()> plant;  // false: cannot be planted here
        std::string screen;
        std::string numbered;  // the backup made, empty when refused
        bool already = false;  // numbered stood before, holding the file
    } cases[] = {
        {"another user's file at the largest number",
         [&] {
             return writeFile("FinalCDS.xml.~" + largest + "~", saved),
                    others("FinalCDS.xml.~" + largest + "~");
         },
         cleared, "FinalCDS.xml.~1~"},
        {"another user's empty file one below it",
         [&] {
             return writeFile("FinalCDS.xml.~18446744073709551614~", ""),
                    others("FinalCDS.xml.~18446744073709551614~");
         },
         cleared, "FinalCDS.xml.~1~"},
        {"another user's link 100 below it",
         [&] {
             fs::create_symlink("elsewhere", "FinalCDS.xml.~18446744073709551515~");
             return others("FinalCDS.xml.~18446744073709551515~");
         },
         cleared, "FinalCDS.xml.~1~"},
        {"the user's own link at the largest number",
         [&] {
             fs::create_symlink("elsewhere", "FinalCDS.xml.~" + largest + "~");
             return true;
         },
         cleared, "FinalCDS.xml.~1~"},
        {"the user's own file at the largest number",
         [&] {
             writeFile("FinalCDS.xml.~" + largest + "~", saved);
             return true;
         },
         refused + "FinalCDS.xml.~" + largest + "~ has the largest number there is\n", ""},
        {"the user's own file one below it",
         [&] {
             writeFile("FinalCDS.xml.~18446744073709551614~", "an earlier one");
             return true;
         },
         cleared, "FinalCDS.xml.~" + largest + "~"},
        {"the user's own file 100 below it",
         [&] {
             writeFile("FinalCDS.xml.~18446744073709551515~", "an earlier one");
             return true;
         },
         cleared, "FinalCDS.xml.~18446744073709551516~"},
        // The newest holds what FinalCDS.xml holds: none is made twice.
        {"the newest holding the same bytes",
         [&] {
             writeFile("FinalCDS.xml.~6~", "an earlier one");
             writeFile("FinalCDS.xml.~7~", saved);
             return true;
         },
         cleared, "FinalCDS.xml.~7~", true},
    };
    for (const Case& c : cases) {
        for (const std::string& name : folderEntries()) fs::remove_all(name);
        writeFile("FinalCDS.xml", saved);
        if (!c.plant()) continue;  // no other owner can be given here
        std::vector<std::string> before = folderEntries();
        fillSmallCollection();
        setInput("n\n\n");
        std::string errors = errorsOf([] { save(); });
        EXPECT_EQ(output(), c.screen + screen::pause) << c.what;
        std::string told = keptLine(c.numbered);
        if (c.already) told.replace(told.find("is kept"), 7, "is already kept");
        EXPECT_EQ(errors, c.numbered.empty() ? "" : noteLine() + told) << c.what;
        std::vector<std::string> after = folderEntries();
        if (c.numbered.empty()) {
            EXPECT_EQ(after, before) << c.what;
            EXPECT_EQ(readFile("FinalCDS.xml"), saved) << c.what;
        } else {
            EXPECT_EQ(readFile(c.numbered), saved) << c.what;
            // The numbered backup, unless it stood already, and the "~".
            EXPECT_EQ(after.size(), before.size() + (c.already ? 1 : 2)) << c.what;
        }
    }
}

// Names too long for a numbered backup: "NAME~" fits in 255 bytes where
// "NAME.~1~" does not, and a 251-byte name with its "~9~" beside it has no
// room for "~10~". Refused before the question; a 250-byte name is saved.
TEST_F(numbered_backups, a_name_too_long_for_its_number_is_refused_before_the_question) {
    if (auto gap = cannotHold({Holds::symbolicLinks})) GTEST_SKIP() << *gap;
    const std::string saved = twoCdsSaved();
    struct Case {
        std::size_t length;
        bool ninthStands;
        bool refusedBefore;
    } cases[] = {{252, false, true}, {254, false, true}, {251, true, true}, {250, true, false}};
    for (const Case& c : cases) {
        for (const std::string& name : folderEntries()) fs::remove_all(name);
        const std::string real(c.length, 'a');
        writeFile(real, saved);
        if (c.ninthStands) writeFile(real + ".~9~", "an earlier one");
        fs::create_symlink(real, "FinalCDS.xml");
        std::vector<std::string> before = folderEntries();
        fillSmallCollection();
        setInput("n\n\n");
        std::string errors = errorsOf([] { save(); });
        std::string what = std::to_string(c.length) + (c.ninthStands ? " with ~9~" : "");
        if (c.refusedBefore) {
            EXPECT_EQ(output(),
                      "cannot save file FinalCDS.xml: its numbered backup cannot be "
                      "made: File name too long\n" +
                          screen::pause)
                << what;
            EXPECT_EQ(folderEntries(), before) << what;
            EXPECT_EQ(readFile(real), saved) << what;
            EXPECT_EQ(errors, "") << what;
        } else {
            EXPECT_EQ(readFile(real + ".~10~"), saved) << what;
        }
    }
}

// A folder that may be written but not read (mode 0300): the names at each
// number are looked up one by one, so the emptying keeps the old file as
// "~1~", past a "~1~" that stands, as "~2~".
TEST_F(numbered_backups, a_folder_that_cannot_be_read_still_gets_its_numbered_backup) {
    if (auto gap = cannotHold({Holds::modes, Holds::otherUsers})) GTEST_SKIP() << *gap;
    const std::string saved = twoCdsSaved();
    fs::create_directory("unread");
    fs::permissions(".", fs::perms(0777));
    for (bool firstStands : {false, true}) {
        for (const auto& entry : fs::directory_iterator("unread")) fs::remove(entry.path());
        writeFile("unread/FinalCDS.xml", saved);
        if (firstStands) writeFile("unread/FinalCDS.xml.~1~", "an earlier one");
        fs::permissions("unread", fs::perms(0777));
        for (const auto& entry : fs::directory_iterator("unread"))
            fs::permissions(entry.path(), fs::perms(0666));
        fs::permissions("unread", fs::perms(0333));
        std::optional<std::string> said = runUnprivileged([this] {
            if (::chdir("unread") != 0) return std::string("cannot enter");
            fillSmallCollection();
            setInput("n\n\n");
            std::string errors = errorsOf([] { save(); });
            return output() + errors;
        });
        fs::permissions("unread", fs::perms(0777));
        if (!said) GTEST_SKIP() << "cannot run as an unprivileged user here";
        std::string numbered = firstStands ? "FinalCDS.xml.~2~" : "FinalCDS.xml.~1~";
        EXPECT_EQ(*said,
                  std::string("Do you want to save to save to created or loaded CD to an extern "
                              "XMl file ?(J/n)") +
                      "Nothing have been saved and existing file has been succefully cleared!\n" +
                      screen::pause + noteLine() + keptLine(numbered))
            << firstStands;
        EXPECT_EQ(readFile(firstStands ? "unread/FinalCDS.xml.~2~" : "unread/FinalCDS.xml.~1~"),
                  saved)
            << firstStands;
    }
}

// The promise, over every day of three steps: each collection that a save
// wrote is still where a user can find it, whole or as the first CDs of a
// file: FinalCDS.xml, FinalCDS.xml~ or a numbered backup.
TEST_F(numbered_backups, every_saved_collection_stays_in_some_file) {
    const std::string saved = twoCdsSaved();
    const std::vector<std::vector<std::string>> actions = {
        {"load", "j"}, {"add", "j"}, {"sort CDs", "j"}, {"n"}, {"load", "sort songs", "j"}};
    for (std::size_t a = 0; a < actions.size(); ++a) {
        for (std::size_t b = 0; b < actions.size(); ++b) {
            for (std::size_t d = 0; d < actions.size(); ++d) {
                for (const std::string& name : folderEntries()) fs::remove_all(name);
                resetCollection();
                writeFile("cds.xml", withCrLf(saved));
                written = {saved};
                writeFile("FinalCDS.xml", saved);
                std::string what = std::to_string(a) + std::to_string(b) + std::to_string(d);
                errorsOf([&] {
                    for (std::size_t day : {a, b, d}) {
                        resetCollection();  // every run starts empty
                        for (const std::string& s : actions[day]) {
                            if (s == "sort CDs" && countCDs < 2) step("load");
                            step(s);
                        }
                    }
                });
                std::vector<std::string> files;
                for (const std::string& name : folderEntries()) files.push_back(readFile(name));
                for (const std::string& document : written) {
                    if (document == "<Data>\n</Data>\n") continue;  // an empty collection
                    std::string_view cds(document.data(), document.size() - 8);
                    bool found = std::any_of(files.begin(), files.end(), [&](const std::string& f) {
                        return f.starts_with(cds);
                    });
                    EXPECT_TRUE(found) << "days " << what << " lost:\n" << document;
                }
            }
        }
    }
}

// ---- What loading and the end say ------------------------------------------------

// A cds.xml that cannot be opened, or that holds no CD, is said on standard
// error, on a terminal again after the next clear; the screen and the
// collection stay as they were: no pause after a file that does not open,
// the closing line and the pause after one read.
TEST_F(loader, says_why_nothing_was_loaded) {
    const std::string loaded = "CDs have been succefully loaded!\n" + screen::pause;
    struct Case {
        const char* what;
        void (*plant)();
        std::string screen;
        std::string errors;
    } cases[] = {
        {"no file", [] {}, "", "kandrel: cannot open file cds.xml: No such file or directory\n"},
        {"a folder", [] { fs::create_directory("cds.xml"); }, "",
         "kandrel: cannot open file cds.xml: Is a directory\n"},
        {"a device", [] { fs::create_symlink("/dev/null", "cds.xml"); }, "",
         "kandrel: cannot open file cds.xml: Is a device\n"},
        {"an empty file", [] { writeFile("cds.xml", ""); }, loaded,
         "kandrel: no CD was found in cds.xml\n"},
        {"random bytes", [] { writeFile("cds.xml", std::string("\x01\xff<Dat\n\0a>>", 11)); },
         loaded, "kandrel: no CD was found in cds.xml\n"},
        {"another XML file", [] { writeFile("cds.xml", "<html>\n<body/>\n</html>\n"); }, loaded,
         "kandrel: no CD was found in cds.xml\n"},
        {"an empty CD", [] { writeFile("cds.xml", "<Data>\n<CD>\n</CD>\n</Data>\n"); },
         "\xC2\xB0 CD 01 has been succefully loaded .... \n " + loaded, ""},
    };
    // On a terminal, the menu's clear that follows would take the line away:
    // it is said again under it.
    for (bool terminal : {false, true}) {
        setOutputTerminal(terminal);
        for (const Case& c : cases) {
            fs::remove_all("cds.xml");
            resetCollection();
            c.plant();
            setInput("\n");
            std::string errors = errorsOf([] {
                load();
                clearScreen();
            });
            EXPECT_EQ(output(), c.screen + (terminal ? "\033[H\033[2J" : "")) << c.what;
            EXPECT_EQ(errors, terminal ? c.errors + c.errors : c.errors) << c.what;
        }
    }
    setOutputTerminal(false);
}

int cdsLoopsLeft = 0;  // how many more opens of cds.xml give ELOOP

// A cds.xml that changes between its look-up and its open is looked at again,
// three attempts in all: once is loaded, three times is said with ELOOP.
TEST_F(loader, a_name_that_changes_before_its_open_is_looked_at_three_times) {
    writeFile("cds.xml", "<Data>\n<CD>\n</CD>\n</Data>\n");
    const auto realOpen = systemCalls.openat;
    for (int loops : {1, 3}) {
        resetCollection();
        cdsLoopsLeft = loops;
        systemCalls.openat = [](int folder, const char* path, int flags, mode_t mode) {
            if (std::string_view(path) == "cds.xml" && (flags & O_PATH) == 0 && cdsLoopsLeft > 0) {
                --cdsLoopsLeft;
                errno = ELOOP;
                return -1;
            }
            return ::openat(folder, path, flags, mode);
        };
        setInput("\n");
        std::string errors = errorsOf([] { load(); });
        systemCalls.openat = realOpen;
        EXPECT_EQ(countCDs, loops == 1 ? 1u : 0u) << loops;
        EXPECT_EQ(errors, loops == 1 ? ""
                                     : "kandrel: cannot open file cds.xml: Too many levels of "
                                       "symbolic links\n")
            << loops;
    }
}

// A cds.xml that only the owner may read, as a user who is not the owner.
TEST_F(loader, says_why_a_file_it_may_not_read_was_not_loaded) {
    writeFile("cds.xml", "<Data>\n<CD>\n</CD>\n</Data>\n");
    fs::permissions("cds.xml", fs::perms(0600));
    if (::geteuid() == 0 && ::chown("cds.xml", 4242, 4242) != 0) GTEST_SKIP() << "no chown";
    std::optional<std::string> said = runUnprivileged([this] {
        setInput("\n");
        std::string errors = errorsOf([] { load(); });
        return output() + "|" + errors;
    });
    if (!said) GTEST_SKIP() << "cannot run as an unprivileged user here";
    EXPECT_EQ(*said, "|kandrel: cannot open file cds.xml: Permission denied\n");
}

// After the closing save, standard error says where the collection is and
// how to load it next time, unless cds.xml holds it already; it advises
// copying over cds.xml only where that loses nothing (no cds.xml, or one this
// run loaded whole), and reads cds.xml only where this run loaded it, so a
// pipe there is never waited on. An emptying at the end says nothing of it.
TEST_F(save_dialog, the_end_says_where_the_collection_is) {
    const std::string saved = "kandrel: the collection is saved in FinalCDS.xml; ";
    const std::string copy = saved +
                             "\"CD laden\" reads cds.xml, so copy FinalCDS.xml to cds.xml to load "
                             "it next time\n";
    const std::string notLoaded = saved +
                                  "\"CD laden\" reads cds.xml, which this run did not load: "
                                  "copying FinalCDS.xml over it would replace what it holds\n";
    const std::string keep = saved +
                             "cds.xml holds CDs or songs that it does not (they were left out "
                             "when it was loaded), so keep cds.xml as it is\n";
    fillSmallCollection();
    const std::string document = savedDocument();
    std::string full;
    for (int i = 0; i < 101; ++i) full += everyKindOfCd(i, 0);
    struct Case {
        const char* what;
        std::function<void()> cdsXml;  // makes cds.xml, if any
        bool load;
        bool add;  // a CD typed after the load
        const char* answer;
        std::string errors;
    } cases[] = {
        {"no cds.xml", [] {}, false, false, "j", copy},
        {"cds.xml not loaded", [&] { writeFile("cds.xml", document); }, false, false, "j",
         notLoaded},
        {"a pipe not loaded", [] { ASSERT_EQ(::mkfifo("cds.xml", 0600), 0); }, false, false, "j",
         notLoaded},
        {"cds.xml loaded, saved as it was", [&] { writeFile("cds.xml", document); }, true, false,
         "j", ""},
        {"cds.xml loaded, a CD added", [&] { writeFile("cds.xml", document); }, true, true, "j",
         copy},
        {"cds.xml loaded, a CD left out", [&] { writeFile("cds.xml", full); }, true, false, "j",
         keep},
        {"an emptying", [&] { writeFile("cds.xml", oldContent); }, false, false, "n", ""},
    };
    const bool pipes = !cannotHold({Holds::pipes});
    for (const Case& c : cases) {
        if (!pipes && c.what == std::string("a pipe not loaded")) continue;
        for (const std::string& name : folderEntries()) fs::remove_all(name);
        restartCollectionFile();
        resetCollection();
        c.cdsXml();
        if (c.load) {
            setInput("\n");
            (void)errorsOf([] { load(); });
        } else {
            fillSmallCollection();
        }
        if (c.add) CDData[countCDs++] = makeCD("Added", "Typed", 2020, {});
        setInput(c.answer + std::string("\n\n"));
        bool ends = false;
        std::string errors = errorsOf([&] { ends = saveBeforeExit(); });
        EXPECT_TRUE(ends) << c.what;
        EXPECT_EQ(errors, c.errors) << c.what;
        std::string message =
            c.answer == std::string("j") ? screen::savedMessage : screen::clearedMessage;
        EXPECT_TRUE(output().ends_with(screen::saveQuestion + message + screen::pause)) << c.what;
    }
}

}  // namespace
