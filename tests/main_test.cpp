// Start-up and the main loop, in-process: the real main runs under another
// name with scripted answers, the pauses and the terminal check replaced.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "allocation_failures.hpp"
#include "files.hpp"

#include "support.hpp"
#include "tools.hpp"

int kandrel_main();

namespace {

namespace fs = std::filesystem;

class program : public ConsoleTest {};

const std::string clear = "\033[H\033[2J";

TEST_F(program, starts_on_a_cleared_screen_with_the_banner_and_a_3_s_pause) {
    outputIsTerminal = [] { return true; };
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

int fsyncCalls = 0;

TEST_F(program, a_failed_closing_save_shows_the_menu_again_and_a_later_one_ends_it) {
    fs::create_directory("FinalCDS.xml");  // the check before the question fails
    setInput("7\n\n");
    EXPECT_EQ(kandrel_main(), 1);  // at the end of input
    EXPECT_EQ(output(), "Logo not found\n\n" + screen::mainMenu +
                            "cannot open file FinalCDS.xml: Is a directory\n" + screen::pause +
                            screen::mainMenu);
    fs::remove("FinalCDS.xml");

    FileCalls real = fileCalls;
    fsyncCalls = 0;
    fileCalls.fsync = [](int fd) -> int {
        if (++fsyncCalls > 1) return ::fsync(fd);
        errno = ENOSPC;  // the first save finds the disk full
        return -1;
    };
    setInput("7\nj\n\n7\nj\n\n6\n");
    EXPECT_EQ(kandrel_main(), 1);
    fileCalls = real;
    EXPECT_EQ(output(), "Logo not found\n\n" + screen::mainMenu + screen::saveQuestion +
                            "cannot save file FinalCDS.xml: No space left on device\n" +
                            screen::pause + screen::mainMenu + screen::saveQuestion +
                            screen::savedMessage + screen::pause);
    EXPECT_EQ(readFile("FinalCDS.xml"), "<Data>\n</Data>\n");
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

}  // namespace

// The program itself, with its main renamed so that GoogleTest's main runs.
#define main kandrel_main
#include "../src/main.cpp"
#undef main
