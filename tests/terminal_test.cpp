// The program in a real terminal (a tmux pane): the menu stands at the top of
// a cleared screen, every prompt is on screen before its answer is typed,
// and a CD typed there is in FinalCDS.xml when the program has ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Standard output is collected until end of file, in pieces of up to 4096 bytes. The exit status
// is dropped, so a failing command shows only in its text, and a failed popen gives an empty
// string.
std::string commandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char piece[4096];
        std::size_t got;
        while ((got = fread(piece, 1, sizeof piece, pipe)) > 0) output.append(piece, got);
        pclose(pipe);
    }
    return output;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) all.push_back(line);
    return all;
}

// Each test gets its own tmux server and scratch folder, both named after the process id, so a
// tmux session of the user is not touched.
class terminal : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "tmux is not installed: the real-terminal test is skipped";
        }
        socket = "kandrel-test-" + std::to_string(getpid());
        folder = fs::temp_directory_path() / socket;
        // Files left under the same process id must go first: an old status file would end the
        // final wait at once.
        fs::remove_all(folder);
        fs::create_directories(folder);
        writeFile(folder / "Logo.txt", "BANNER\n");
        // The status is renamed into place, so that it is never seen half written.
        std::string program = programCommand() + "; echo \\$? > status.part; mv status.part status";
        // The escaped $? passes the outer shell unexpanded, so the shell in the pane fills in the
        // program's exit status. At 100 columns the longest prompt, 80 characters, stays on one
        // row; wrapped, it could not match.
        tmux("new-session -d -s kandrel -x 100 -y 50 -c '" + folder.string() + "' \"" + program +
             "\"");
    }

    void TearDown() override {
        // TearDown runs even after a skip in SetUp; the socket name is then still empty and there
        // is nothing to stop or delete.
        if (socket.empty()) return;
        tmux("kill-server");
        fs::remove_all(folder);
    }

    std::string tmux(const std::string& arguments) {
        // Error messages are merged in, so a tmux failure appears in the text of a failed wait.
        return commandOutput("tmux -L " + socket + " " + arguments + " 2>&1");
    }

    std::vector<std::string> screen() { return lines(tmux("capture-pane -p -t kandrel")); }

    static std::string lastNonEmptyLine(const std::vector<std::string>& rows) {
        // The search runs from the bottom because the capture can hold blank rows below the
        // prompt.
        for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
            if (!row->empty()) return *row;
        }
        return "";
    }

    // Waits (at most 10 s) until the line the cursor follows is expected.
    bool waitForPrompt(const std::string& expected) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The whole row must match, so a prompt already followed by typed text does not count.
            if (lastNonEmptyLine(screen()) == expected) return true;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "waited for \"" << expected << "\", the screen shows:\n"
                      << tmux("capture-pane -p -t kandrel");
        return false;
    }

    // Types one answer line, once its prompt is on the screen.
    void answer(const std::string& prompt, const std::string& typed) {
        ASSERT_TRUE(waitForPrompt(prompt));
        // With -l the text is sent as characters, not looked up as key names, so Enter needs its
        // own call. The text stands in single quotes and must contain none.
        if (!typed.empty()) tmux("send-keys -t kandrel -l '" + typed + "'");
        tmux("send-keys -t kandrel Enter");
    }

    std::string socket;
    fs::path folder;
};

TEST_F(terminal, a_cd_typed_at_the_terminal_is_saved_on_exit) {
    ASSERT_TRUE(waitForPrompt("Your choice:"));
    std::vector<std::string> menu = screen();
    ASSERT_GE(menu.size(), 2u);
    EXPECT_EQ(menu[0], "Kandrel");  // the banner was cleared away
    EXPECT_EQ(menu[1], std::string(50, '='));

    answer("Your choice:", "1");
    answer("Geben Sie bitte den Titel der CD ein:", "Terminal CD");
    // Left empty, the CD's interpreter gets no element in the saved file; only the song has one.
    answer("Geben Sie bitte den Interpreten ein:", "");
    answer("Geben Sie bitte das Erscheinungsjahr ein:", "2020");
    answer("Geben Sie bitte den Titel des Liedes ein:", "Song");
    answer("Geben Sie bitte den Interpreten ein:", "Band");
    answer("   ->", "3:45");
    answer("Moechten Sie noch ein weiteres Lied eingeben (j/n)?", "n");
    ASSERT_TRUE(waitForPrompt("Your choice:"));
    EXPECT_EQ(screen()[0], "Kandrel");
    answer("Your choice:", "7");
    answer("Do you want to save to save to created or loaded CD to an extern XMl file ?(J/n)", "j");
    answer("Bitte Eingabetaste druecken ...", "");

    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The status file appears after the program has ended, so FinalCDS.xml is read only once
    // writing is over, or after 10 s.
    while (!fs::exists(folder / "status") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(readFile(folder / "status"), "1\n");
    // The typed 3:45 is stored as 00:03:45.
    EXPECT_EQ(readFile(folder / "FinalCDS.xml"),
              "<Data>\n"
              " <CD>\n"
              "  <Title>Terminal CD</Title>\n"
              "  <YearOfAppearance>2020</YearOfAppearance>\n"
              "  <Song>\n"
              "   <Title>Song</Title>\n"
              "   <Interpret>Band</Interpret>\n"
              "   <Duration>00:03:45</Duration>\n"
              "  </Song>\n"
              " </CD>\n"
              "</Data>\n");
}

}  // namespace
