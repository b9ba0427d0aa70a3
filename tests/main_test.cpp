// Start-up and the main loop, in-process: the real main runs under another
// name with scripted answers, the pauses and the terminal check replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "allocation_failures.hpp"
#include "cds.hpp"
#include "database.hpp"
#include "streams.hpp"
#include "support.hpp"
#include "tools.hpp"

int kandrel_main(int argc, char** argv);

// The program started without arguments, as a user starts it.
int kandrel_main() {
    static char name[] = "kandrel";
    char* arguments[] = {name, nullptr};
    return kandrel_main(1, arguments);
}

namespace {

namespace fs = std::filesystem;

class program : public ConsoleTest {};

const std::string clear = "\033[H\033[2J";

TEST_F(program, starts_on_a_cleared_screen_with_the_banner_and_a_3_s_pause) {
    systemCalls.isatty = [](int) { return 1; };  // main asks once, at start
    writeFile("Logo.txt", "BANNER\n");
    setInput("7\nn\n\n");
    EXPECT_EQ(kandrel_main(), 1);
    EXPECT_EQ(output(), clear + "BANNER\n\n\n" + clear + screen::mainMenu + screen::saveQuestion +
                            screen::clearedMessage + screen::pause);
    EXPECT_EQ(pauses, std::vector<double>{3.0});
}

TEST_F(program, end_of_input_ends_with_status_1) {
    setInput("6\n");
    EXPECT_EQ(kandrel_main(), 1);
    EXPECT_EQ(output(), "Logo not found\n\n" + screen::mainMenu +
                            "No song created or loaded yet!, you need first of all to load or "
                            "creat at least one song to be able to see the listed itmes!\n" +
                            screen::pause + screen::pause + screen::mainMenu);
}

struct Ending {
    int status;
    std::string errors;
};

Ending runMainWithErrors() {
    std::ostringstream errors;
    std::streambuf* standardError = std::cerr.rdbuf(errors.rdbuf());
    int status = kandrel_main();
    std::cerr.rdbuf(standardError);
    return {status, errors.str()};
}

// A CD typed in at the start of a session: work that no save has written.
const std::string enteredCD = "1\nBlue\n\n2001\nIntro\n\n1:02:03\nn\n";

int failingSync(int) {
    errno = ENOSPC;
    return -1;
}

bool isFolder(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

// The closing entry's rule: only a save that could not be made, with work
// unsaved, keeps the program running.
TEST(closing_rule, holds_the_user_only_when_a_failed_save_would_lose_work) {
    struct Case {
        SaveOutcome outcome;
        bool unsaved;
        bool mustWait;
    } cases[] = {
        {SaveOutcome::saved, true, false},      {SaveOutcome::saved, false, false},
        {SaveOutcome::emptied, true, false},    {SaveOutcome::emptied, false, false},
        {SaveOutcome::notSaved, true, true},    {SaveOutcome::notSaved, false, false},
        {SaveOutcome::notEmptied, true, false}, {SaveOutcome::notEmptied, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(closingMustWait(c.outcome, c.unsaved), c.mustWait)
            << static_cast<int>(c.outcome) << ", unsaved " << c.unsaved;
    }
}

const std::string notSavedYet =
    "The collection is not saved: mend the cause and choose 7 again, or end the input (Ctrl-D) "
    "to leave without saving.\n";

// The closing entry in whole sessions: it keeps the program running only
// when a save that the user wanted failed and work would be lost, and says so
// before its pause; otherwise it ends (status 1). After the closing dialog
// the session asks for the search placeholder, which shows only when the menu
// came back.
TEST_F(program, the_closing_entry_holds_the_user_only_when_work_would_be_lost) {
    struct Case {
        const char* what;
        const char* answer;  // empty: nothing is asked
        void (*inject)();
        const char* report;
        bool saveFailed;  // the check or the save
    } cases[] = {
        {"the check fails", "", [] { fs::create_directory("FinalCDS.xml"); },
         "cannot open file FinalCDS.xml: Is a directory\n", true},
        {"the save fails", "j", [] { systemCalls.fsync = failingSync; },
         "cannot save file FinalCDS.xml: No space left on device\n", true},
        {"the emptying fails", "n", [] { systemCalls.fsync = failingSync; },
         "cannot empty file FinalCDS.xml: No space left on device\n", false},
        {"the save works", "j", [] {}, screen::savedMessage.c_str(), false},
        {"the emptying works", "n", [] {}, screen::clearedMessage.c_str(), false},
        // Once the new file is renamed into place the save has happened.
        {"the folder's sync fails after the rename", "j",
         [] {
             systemCalls.fsync = [](int fd) {
                 return isFolder(fd) ? failingSync(fd) : ::fsync(fd);
             };
         },
         screen::savedMessage.c_str(), false},
        {"the folder cannot be opened after the rename", "j",
         [] {
             systemCalls.openat = [](int folder, const char* path, int flags, mode_t mode) {
                 if ((flags & O_TMPFILE) != O_TMPFILE && (flags & O_DIRECTORY) == O_DIRECTORY &&
                     (flags & O_PATH) == 0) {
                     errno = EACCES;
                     return -1;
                 }
                 return ::openat(folder, path, flags, mode);
             };
         },
         screen::savedMessage.c_str(), false},
    };
    for (const Case& c : cases) {
        for (bool unsaved : {true, false}) {
            resetCollection();
            fs::remove_all("FinalCDS.xml");
            std::string question = *c.answer ? screen::saveQuestion : "";
            std::string answer = *c.answer ? c.answer + std::string("\n") : "";
            setInput((unsaved ? enteredCD : "") + "7\n" + answer + "\n4\n\n");
            c.inject();
            EXPECT_EQ(kandrel_main(), 1);
            systemCalls = SystemCalls{};
            systemCalls.read = consoleRead;
            systemCalls.write = consoleWrite;
            std::string what = std::string(c.what) + (unsaved ? ", with work unsaved" : "");
            bool comesBack = unsaved && c.saveFailed;
            std::string closing = screen::mainMenu + question + c.report +
                                  (comesBack ? notSavedYet : "") + screen::pause;
            EXPECT_TRUE(
                output().ends_with(closing + (comesBack ? screen::mainMenu + "searchSong\n" +
                                                              screen::pause + screen::mainMenu
                                                        : "")))
                << what << ":\n"
                << output();
        }
    }
}

int fsyncCalls = 0;

TEST_F(program, after_a_failed_closing_save_a_later_one_ends_the_program) {
    fsyncCalls = 0;
    systemCalls.fsync = [](int fd) -> int {
        if (++fsyncCalls > 1) return ::fsync(fd);
        errno = ENOSPC;  // the first save finds the disk full
        return -1;
    };
    setInput(enteredCD + "7\nj\n\n7\nj\n\n6\n");
    EXPECT_EQ(kandrel_main(), 1);
    EXPECT_TRUE(output().ends_with(screen::mainMenu + screen::saveQuestion +
                                   "cannot save file FinalCDS.xml: No space left on device\n" +
                                   notSavedYet + screen::pause + screen::mainMenu +
                                   screen::saveQuestion + screen::savedMessage + screen::pause))
        << output();
    EXPECT_NE(readFile("FinalCDS.xml").find("<Title>Blue</Title>"), std::string::npos);
}

// Unsaved work is what a save would write now and the last save of the run
// did not: a sort that moves nothing, or a load that adds nothing, is no
// work, and an emptying is no save.
TEST_F(program, unsaved_work_is_what_differs_from_the_last_save) {
    const std::string twoCDs = "<CD>\n<Title>A</Title>\n</CD>\n<CD>\n<Title>B</Title>\n</CD>\n";
    const std::string twoCDsBackwards =
        "<CD>\n<Title>B</Title>\n</CD>\n<CD>\n<Title>A</Title>\n</CD>\n";
    const std::string load = "2\n\n";
    const std::string save = "3\nj\n\n";
    const std::string empty = "3\nn\n\n";
    const std::string sortByTitle = "5\n1\n\n";
    struct Case {
        const char* what;
        std::string cdsXml;
        std::string typed;
        bool unsaved;
    } cases[] = {
        {"nothing", "", "", false},
        {"a listing", "", "6\n\n\n", false},
        {"a CD entered", "", enteredCD, true},
        {"a load that adds CDs", twoCDs, load, true},
        {"a load that adds nothing", "", load, false},
        {"a sort that moves something", twoCDsBackwards, load + save + sortByTitle, true},
        {"a sort that moves nothing", twoCDs, load + save + sortByTitle, false},
        {"a sort of no CDs", "", sortByTitle, false},
        {"a save", "", enteredCD + save, false},
        {"an emptying", "", enteredCD + empty, true},
        {"a save, then an emptying", "", enteredCD + save + empty, false},
        {"a save, then a sort that moves nothing", "", enteredCD + save + sortByTitle, false},
    };
    for (const Case& c : cases) {
        resetCollection();
        fs::remove("FinalCDS.xml");
        fs::remove("FinalCDS.xml~");
        writeFile("cds.xml", c.cdsXml);
        setInput(c.typed);
        Ending ending = runMainWithErrors();
        EXPECT_EQ(ending.status, 1) << c.what;
        EXPECT_EQ(hasUnsavedWork(), c.unsaved) << c.what;
    }
}

// Where the input ends, the program says on standard error what it loses:
// work that no save has written, or a CD being entered whose title has been
// answered; where nothing is lost it says nothing. No file is touched.
TEST_F(program, the_end_of_input_says_when_it_loses_work) {
    const std::string lost =
        "kandrel: input ended; the changes since the last save were not saved\n";
    struct Case {
        const char* what;
        std::string typed;
        std::string errors;
    } cases[] = {
        {"at the menu, nothing unsaved", "6\n\n\n", ""},
        {"at the menu, a CD entered", enteredCD, lost},
        {"in an entry, before the title", "1\n", ""},
        {"in an entry, after the title", "1\nBlue\n", lost},
        {"in an entry, at a song", "1\nBlue\n\n2001\nIntro\n", lost},
        {"after a save", enteredCD + "3\nj\n\n", ""},
        {"at the save question", enteredCD + "3\n", lost},
    };
    for (const Case& c : cases) {
        resetCollection();
        fs::remove("FinalCDS.xml");
        fs::remove("FinalCDS.xml~");
        setInput(c.typed);
        Ending ending = runMainWithErrors();
        EXPECT_EQ(ending.status, 1) << c.what;
        EXPECT_EQ(ending.errors, c.errors) << c.what;
        EXPECT_EQ(fs::exists("FinalCDS.xml"), c.typed.find("3\nj") != std::string::npos) << c.what;
    }
}

TEST_F(program, running_out_of_memory_ends_with_status_2_and_says_so) {
    std::vector<sSong> songs(maxSongsPerCD,
                             makeSong(std::string(35, 't'), std::string(35, 'a'), {1, 2, 0}));
    CDData[0] = makeCD("CD", "Band", 2000, songs);
    countCDs = 1;
    std::ostringstream errors;
    std::streambuf* standardError = std::cerr.rdbuf(errors.rdbuf());
    setInput("6\n\n7\nj\n\n");
    failingFrom = 1100;  // the listing's text of the CD, and nothing before it
    failingBelow = 60000;
    int status = kandrel_main();
    failingFrom = failingBelow = 0;
    std::cerr.rdbuf(standardError);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(errors.str(), "kandrel: out of memory\n");
    EXPECT_EQ(output(), "Logo not found\n\n" + screen::mainMenu);
    EXPECT_FALSE(fs::exists("FinalCDS.xml"));
}

// Standard output fails part-way (a pipe whose reader left, with SIGPIPE
// ignored), while the answers stand typed ahead in the buffer.
std::size_t bytesAccepted = 0;
std::size_t bytesLeft = 0;

ssize_t writeUntilTheReaderLeaves(int fd, const void* bytes, std::size_t count) {
    if (fd != STDOUT_FILENO) return ::write(fd, bytes, count);
    if (bytesLeft == 0) {
        errno = EPIPE;
        return -1;
    }
    std::size_t taken = std::min(count, bytesLeft);
    bytesLeft -= taken;
    bytesAccepted += taken;
    return static_cast<ssize_t>(taken);
}

TEST_F(program, no_answer_typed_ahead_is_acted_on_once_the_screen_is_gone) {
    std::vector<sSong> songs(maxSongsPerCD, makeSong("A song", "Singer", {0, 3, 30}));
    for (std::uint32_t i = 0; i < maxCDs; ++i) {
        CDData[i] = makeCD("CD " + std::to_string(i), "Band", 2000, songs);
    }
    countCDs = maxCDs;
    writeFile("FinalCDS.xml", "old");
    const std::size_t firstScreen =
        std::string("Logo not found\n\n").size() + screen::mainMenu.size();
    struct Case {
        const char* what;
        std::size_t accepted;  // bytes the reader takes before it leaves
        const char* typed;
    } cases[] = {
        // The listing passes the buffer's size: its writes fail while the
        // answers after it stand read already.
        {"a listing, then a save", firstScreen + 100, "6\n\n3\nj\n\n7\nj\n\n"},
        // Only the question is waiting to be written when "j" is read.
        {"the closing save", firstScreen, "7\nj\n\n"},
    };
    for (const Case& c : cases) {
        setInput(c.typed);
        bytesAccepted = 0;
        bytesLeft = c.accepted;
        systemCalls.write = writeUntilTheReaderLeaves;
        Ending ending = runMainWithErrors();
        systemCalls.write = consoleWrite;
        restartStandardOutput();
        EXPECT_EQ(ending.status, 2) << c.what;
        EXPECT_EQ(ending.errors, "kandrel: write error: Broken pipe\n") << c.what;
        EXPECT_EQ(bytesAccepted, c.accepted) << c.what;
        EXPECT_EQ(readFile("FinalCDS.xml"), "old") << c.what;
        EXPECT_EQ(folderEntries(), std::vector<std::string>{"FinalCDS.xml"}) << c.what;
    }
}

}  // namespace

// The program itself, with its main renamed so that GoogleTest's main runs.
#define main kandrel_main
#include "../src/main.cpp"
#undef main
