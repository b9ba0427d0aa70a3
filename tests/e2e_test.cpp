// End-to-end runs of the built program: scripted standard input in a fresh
// folder, the whole screen and the exit status compared byte for byte.
// Each run waits through the 3 s start pause, so there are only a few.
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

const std::string menuScreen = "Kandrel\n" + std::string(50, '=') +
                               "\n\n"
                               "1. Neue CD anlegen\n"
                               "2. CD laden\n"
                               "3. CD loeschen\n"
                               "4. Suchen\n"
                               "5. Sortieren\n"
                               "6. Auflisten\n"
                               "7. Programm beenden\n"
                               "\n"
                               "Your choice:\n";

std::string menus(int times) {
    std::string all;
    for (int i = 0; i < times; ++i)
        all += menuScreen;
    return all;
}

TEST_F(e2e, shows_the_banner_then_the_menu_and_ends_with_status_1) {
    writeFile(folder / "Logo.txt", "  KANDREL\n  ~~~~~~~\n");
    Session result = run("7\n");
    EXPECT_EQ(result.screen, "  KANDREL\n  ~~~~~~~\n\n\n" + menuScreen);
    EXPECT_EQ(result.status, 1);
}

TEST_F(e2e, redraws_the_menu_for_bad_answers_and_runs_the_search_placeholder) {
    Session result = run("0\n8\n-1\nabc\n010\n08\n\n   4\nabc\n07\n");
    EXPECT_EQ(result.screen, "Logo not found\n\n" + menus(7) +
                                 "searchSong\n\nBitte Eingabetaste druecken ..." + menuScreen);
    EXPECT_EQ(result.status, 1);
}

TEST_F(e2e, end_of_input_at_the_menu_ends_with_status_1_and_writes_no_file) {
    Session result = run("\n  \n");
    EXPECT_EQ(result.screen, "Logo not found\n\n" + menuScreen);
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(fs::exists(folder / "FinalCDS.xml"));
}

}  // namespace
