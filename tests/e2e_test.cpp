// End-to-end runs of the built program: scripted standard input in a fresh
// folder, the whole screen and the exit status compared byte for byte.
// Each run waits through the 3 s start screen::pause, so there are only a few.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;

struct Session {
    std::string screen;
    int status = -1;
};

class e2e : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = fs::temp_directory_path() /
                 ("kandrel-e2e-" + std::string(info->name()) + "-" + std::to_string(getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    Session run(const std::string& input) {
        writeFile(folder / "input", input);
        std::string command =
            "cd '" + folder.string() + "' && '" KANDREL_BINARY "' <input >screen 2>errors";
        int status = std::system(command.c_str());
        Session result;
        result.screen = readFile(folder / "screen");
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        EXPECT_EQ(readFile(folder / "errors"), "");
        return result;
    }

    fs::path folder;
};

TEST_F(e2e, shows_the_banner_then_the_menu_and_ends_with_status_1) {
    writeFile(folder / "Logo.txt", "  KANDREL\n  ~~~~~~~\n");
    Session result = run("7\nj\n\n");
    EXPECT_EQ(result.screen, "  KANDREL\n  ~~~~~~~\n\n\n" + screen::mainMenu +
                                 screen::saveQuestion + screen::savedMessage + screen::pause);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(readFile(folder / "FinalCDS.xml"), "<Data>\n</Data>\n");
}

TEST_F(e2e, redraws_the_menu_for_bad_answers_and_runs_the_search_placeholder) {
    Session result = run("0\n8\n-1\nabc\n010\n08\n\n   4\nabc\n07\nn\n");
    EXPECT_EQ(result.screen, "Logo not found\n\n" + repeated(screen::mainMenu, 7) + "searchSong\n" +
                                 screen::pause + screen::mainMenu + screen::saveQuestion +
                                 screen::clearedMessage + screen::pause);
    EXPECT_EQ(result.status, 1);
}

TEST_F(e2e, end_of_input_at_the_menu_ends_with_status_1_and_writes_no_file) {
    Session result = run("\n  \n");
    EXPECT_EQ(result.screen, "Logo not found\n\n" + screen::mainMenu);
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(fs::exists(folder / "FinalCDS.xml"));
}

TEST_F(e2e, end_of_input_at_the_save_question_keeps_the_old_file) {
    writeFile(folder / "FinalCDS.xml", "<Data>\n</Data>\n");
    Session result = run("3\n");
    EXPECT_EQ(result.screen, "Logo not found\n\n" + screen::mainMenu + screen::saveQuestion);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(readFile(folder / "FinalCDS.xml"), "<Data>\n</Data>\n");
}

// A whole session: a CD is entered and saved, read back through a cds.xml
// that links to the saved file, listed, and saved again on the way out.
TEST_F(e2e, a_cd_entered_and_saved_loads_back_whole) {
    fs::create_symlink("FinalCDS.xml", folder / "cds.xml");
    Session result =
        run("1\nBlue\n\n2001\nIntro\nMe\n1:02:03\nn\n"
            "3\nj\n\n"
            "2\n\n"
            "6\n\n"
            "7\nj\n\n");
    const std::string cd =
        " <CD>\n"
        "  <Title>Blue</Title>\n"
        "  <YearOfAppearance>2001</YearOfAppearance>\n"
        "  <Song>\n"
        "   <Title>Intro</Title>\n"
        "   <Interpret>Me</Interpret>\n"
        "   <Duration>01:02:03</Duration>\n"
        "  </Song>\n"
        " </CD>\n";
    EXPECT_EQ(readFile(folder / "FinalCDS.xml"), "<Data>\n" + cd + cd + "</Data>\n");
    const std::string listed =
        "\nTitel              : Blue\n"
        "Erscheinungsjahr   : 2001\n"
        "Anzahl Lieder      : 1\n"
        "Lieder\n"
        "1. Intro (Me; 01:02:03)\n"
        "\nGesamtlaufzeit : 01:02:03\n";
    EXPECT_NE(
        result.screen.find(screen::mainMenu + listed + listed + screen::pause + screen::mainMenu),
        std::string::npos)
        << result.screen;
    EXPECT_EQ(result.status, 1);
}

}  // namespace
