// End-to-end runs of the built program: scripted standard input in a fresh
// folder, the whole screen and the exit status compared byte for byte.
// Each run waits through the 3 s start screen::pause, so there are only a few.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;

struct Session {
    std::string screen;
    int status = -1;
};

// What the end of a session that saved says where cds.xml holds something else.
const std::string whereTheCollectionIs =
    "kandrel: the collection is saved in FinalCDS.xml; \"CD laden\" reads cds.xml, so copy "
    "FinalCDS.xml to cds.xml to load it next time\n";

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

    // Runs the program in the test's folder with arguments, its standard
    // streams as redirections set them; gives its exit status, -1 where a
    // signal ended it.
    int runProgram(const std::string& arguments,
                   const std::string& redirections = "</dev/null >screen 2>errors") {
        // Made anew, never cut short: fusefat loses a truncated file's clusters.
        fs::remove(folder / "screen");
        fs::remove(folder / "errors");
        std::string command = "cd '" + folder.string() + "' && " + programCommand() +
                              (arguments.empty() ? "" : " " + arguments) + " " + redirections;
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Runs a session; standard error must hold exactly errors.
    Session run(const std::string& input, const std::string& errors = "") {
        writeFile(folder / "input", input);
        Session result;
        result.status = runProgram("", "<input >screen 2>errors");
        result.screen = readFile(folder / "screen");
        EXPECT_EQ(readFile(folder / "errors"), errors);
        return result;
    }

    // The names in the test's folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto& entry : fs::directory_iterator(folder)) {
            all.push_back(entry.path().filename().string());
        }
        std::sort(all.begin(), all.end());
        return all;
    }

    fs::path folder;
};

TEST_F(e2e, shows_the_banner_then_the_menu_and_ends_with_status_1) {
    writeFile(folder / "Logo.txt", "  KANDREL\n  ~~~~~~~\n");
    Session result = run("7\nj\n\n", whereTheCollectionIs);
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
    if (auto gap = cannotHold({Holds::symbolicLinks})) GTEST_SKIP() << *gap;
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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool builtWithAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool builtWithAddressSanitizer = true;
#else
constexpr bool builtWithAddressSanitizer = false;
#endif
#else
constexpr bool builtWithAddressSanitizer = false;
#endif

// The program on the far ends of two pipes, as a script that types into it
// would see it: answers are sent only once the screen shows what came before.
class PipedProgram {
  public:
    explicit PipedProgram(const fs::path& folder) {
        int toProgram[2];
        int fromProgram[2];
        if (::pipe(toProgram) != 0 || ::pipe(fromProgram) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(toProgram[0], STDIN_FILENO);
            ::dup2(fromProgram[1], STDOUT_FILENO);
            for (int fd : {toProgram[0], toProgram[1], fromProgram[0], fromProgram[1]}) ::close(fd);
            if (::chdir(folder.c_str()) != 0) ::_exit(127);
            ::unlink("errors");
            int errors = ::open("errors", O_WRONLY | O_CREAT | O_EXCL, 0600);
            ::dup2(errors, STDERR_FILENO);
            ::close(errors);
            execProgram();
            ::_exit(127);
        }
        ::close(toProgram[0]);
        ::close(fromProgram[1]);
        input = toProgram[1];
        output = fromProgram[0];
    }

    ~PipedProgram() {
        endInput();
        ::close(output);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }

    // Reads until everything shown so far ends with expected, or 10 s pass.
    // True when it arrived; the screen so far is kept in shown.
    bool waitFor(const std::string& expected) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!shown.ends_with(expected)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{output, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char piece[4096];
            ssize_t got = ::read(output, piece, sizeof piece);
            if (got <= 0) return false;
            shown.append(piece, static_cast<std::size_t>(got));
        }
        return true;
    }

    void send(const std::string& answer) {
        EXPECT_EQ(::write(input, answer.data(), answer.size()),
                  static_cast<ssize_t>(answer.size()));
    }

    void endInput() {
        if (input >= 0) ::close(input);
        input = -1;
    }

    // Sends SIGINT, as Ctrl-C does; gives the wait status.
    int interrupt() {
        ::kill(pid, SIGINT);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }

    int exitStatus() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string shown;

  private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

TEST_F(e2e, every_prompt_arrives_on_a_pipe_before_its_answer_is_sent) {
    PipedProgram program(folder);
    struct Step {
        const char* answer;
        std::string shownThen;
    } steps[] = {
        {"", "Logo not found\n\n" + screen::mainMenu},
        {"1\n", "Erfassung einer neuen CD\n" + std::string(50, '=') +
                    "\n\nGeben Sie bitte den Titel der CD ein:\n"},
        {"Blue\n", "Geben Sie bitte den Interpreten ein:\n"},
        {"\n", "Geben Sie bitte das Erscheinungsjahr ein:\n"},
        {"2001\n",
         "Geben Sie bitte die Daten der Lieder ein:\nLied 1:\n"
         "Geben Sie bitte den Titel des Liedes ein:\n"},
        {"Intro\n", "Geben Sie bitte den Interpreten ein:\n"},
        {"\n", "   -> \n"},
        {"1:02:03\n", "Moechten Sie noch ein weiteres Lied eingeben (j/n)?"},
        {"n\n", screen::mainMenu},
        {"7\n", screen::saveQuestion},
        {"j\n", screen::savedMessage + screen::pause},
    };
    for (const Step& step : steps) {
        program.send(step.answer);
        ASSERT_TRUE(program.waitFor(step.shownThen))
            << "after the answer '" << step.answer << "' the screen shows:\n"
            << program.shown;
    }
    program.send("\n");
    program.endInput();
    EXPECT_EQ(program.exitStatus(), 1);
}

// Ctrl-C ends the program at once, by the signal, and says first what it
// drops where a CD is being entered; with nothing unsaved it says nothing.
TEST_F(e2e, an_interrupt_says_that_unsaved_work_is_dropped) {
    for (bool typing : {false, true}) {
        {
            PipedProgram program(folder);
            ASSERT_TRUE(program.waitFor(screen::mainMenu));
            if (typing) {
                program.send("1\n");
                ASSERT_TRUE(program.waitFor("Geben Sie bitte den Titel der CD ein:\n"));
                program.send("Blue\n");
                ASSERT_TRUE(program.waitFor("Geben Sie bitte den Interpreten ein:\n"));
            }
            int status = program.interrupt();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
        }
        EXPECT_EQ(
            readFile(folder / "errors"),
            typing ? "kandrel: interrupted; the changes since the last save were not saved\n" : "")
            << typing;
    }
}

TEST_F(e2e, loader_progress_on_a_pipe_arrives_while_it_loads) {
    writeFile(folder / "cds.xml", "<Data>\n" + repeated(" <CD>\n </CD>\n", 5) + "</Data>\n");
    PipedProgram program(folder);
    ASSERT_TRUE(program.waitFor(screen::mainMenu));
    program.send("2\n");
    ASSERT_TRUE(program.waitFor("\xC2\xB0 CD 01 has been succefully loaded .... \n "));
    auto firstLine = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.waitFor("CDs have been succefully loaded!\n" + screen::pause));
    auto closingLine = std::chrono::steady_clock::now();
    // Four more pauses of 0.1 s lie between the first progress line and the
    // closing one; output held back to the end would arrive all at once.
    EXPECT_GE(closingLine - firstLine, std::chrono::milliseconds(250));
    program.endInput();
    EXPECT_EQ(program.exitStatus(), 1);
}

// ---- The command line -------------------------------------------------------------

// --list and --search over a small collection, as the program runs them: at
// once, without banner or pause, every status and both streams exact, and
// nothing written but standard output.
TEST_F(e2e, lists_and_searches_the_collection_from_the_command_line) {
    const std::string collection =
        "<Data>\n <CD>\n  <Title>Nachtfahrt</Title>\n  <Interpret>Die Laternen</Interpret>\n"
        "  <YearOfAppearance>1994</YearOfAppearance>\n  <Song>\n   <Title>Abfahrt</Title>\n"
        "   <Duration>00:03:45</Duration>\n  </Song>\n </CD>\n"
        " <CD>\n  <Title>Leer</Title>\n  <YearOfAppearance>2010</YearOfAppearance>\n </CD>\n"
        "</Data>\n";
    const std::string first =
        "\nTitel              : Nachtfahrt\nartist             : Die Laternen\n"
        "Erscheinungsjahr   : 1994\nAnzahl Lieder      : 1\nLieder\n1. Abfahrt ( 00:03:45)\n"
        "\nGesamtlaufzeit : 03:45\n";
    const std::string second =
        "\nTitel              : Leer\nErscheinungsjahr   : 2010\nAnzahl Lieder      : 0\n"
        "Lieder\n\nGesamtlaufzeit : 00:00\n";
    writeFile(folder / "FinalCDS.xml", collection);
    writeFile(folder / "other.xml",
              collection.substr(0, collection.find(" <CD>\n  <Title>Leer")) + "</Data>\n");
    fs::create_directory(folder / "sub");
    const std::string help = "; see 'kandrel --help'\n";
    struct Case {
        const char* arguments;
        int status;
        std::string out;
        std::string errors;
    } cases[] = {
        {"--list", 0, first + second, ""},
        {"--list other.xml", 0, first, ""},
        {"--list -- other.xml", 0, first, ""},
        {"--search laternen", 0, first, ""},
        {"--search LEER FinalCDS.xml", 0, second, ""},
        {"--search nichts", 1, "", ""},
        {"--search ''", 0, first + second, ""},
        {"--search -x", 1, "", ""},  // the text may begin with a dash
        {"--list missing.xml", 2, "",
         "kandrel: cannot open file missing.xml: No such file or directory\n"},
        {"--search a sub", 2, "", "kandrel: cannot open file sub: Is a directory\n"},
        {"--search", 2, "", "kandrel: option '--search' needs a TEXT" + help},
        {"--list other.xml missing.xml FinalCDS.xml", 2,
         "==> other.xml <==\n" + first + "==> FinalCDS.xml <==\n" + first + second,
         "kandrel: cannot open file missing.xml: No such file or directory\n"},
        {"--search leer other.xml FinalCDS.xml", 0, "==> FinalCDS.xml <==\n" + second, ""},
        {"--backups a.xml b.xml", 2, "", "kandrel: unexpected argument 'b.xml'" + help},
        {"--restore", 2, "", "kandrel: option '--restore' needs a FILE" + help},
        {"--restore other.xml -x", 2, "", "kandrel: unknown option '-x'" + help},
        {"--list -v", 2, "", "kandrel: unknown option '-v'" + help},
        {"-- --list", 2, "", "kandrel: unexpected argument '--list'" + help},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runProgram(c.arguments), c.status) << c.arguments;
        EXPECT_EQ(readFile(folder / "screen"), c.out) << c.arguments;
        EXPECT_EQ(readFile(folder / "errors"), c.errors) << c.arguments;
        EXPECT_EQ(names(), (std::vector<std::string>{"FinalCDS.xml", "errors", "other.xml",
                                                     "screen", "sub"}))
            << c.arguments;
        EXPECT_EQ(readFile(folder / "FinalCDS.xml"), collection) << c.arguments;
    }
    // A screen that cannot be written fails it.
    EXPECT_EQ(runProgram("--list", "</dev/null >/dev/full 2>errors"), 2);
    EXPECT_EQ(readFile(folder / "errors"), "kandrel: write error: No space left on device\n");
}

// "kandrel --" is "kandrel": the banner, the menu, and the end of input.
TEST_F(e2e, a_lone_double_dash_starts_the_program_as_no_argument_does) {
    writeFile(folder / "Logo.txt", "BANNER");
    EXPECT_EQ(runProgram("--"), 1);
    EXPECT_EQ(readFile(folder / "screen"), "BANNER\n\n" + screen::mainMenu);
}

// The two options people type first, and anything else: each answers at
// once, on the right stream and with its status, and creates no file; the
// usage and the version need no screen, banner or pause.
TEST_F(e2e, the_command_line_takes_help_and_version_and_refuses_anything_else) {
    writeFile(folder / "Logo.txt", "BANNER\n");
    struct Case {
        const char* arguments;
        int status;
        std::string firstLine;  // of standard output, or words it must hold
        std::string errors;
    } cases[] = {
        {"--version", 0, "kandrel " KANDREL_VERSION "\n", ""},
        {"--help", 0,
         "Usage: kandrel [--help | --version | --list [FILE...] | --search TEXT [FILE...]\n"
         "                | --backups [FILE] | --restore FILE]",
         ""},
        {"--help", 0, "man kandrel", ""},
        {"--help", 0, "FinalCDS.xml~", ""},
        {"-x", 2, "", "kandrel: unknown option '-x'; see 'kandrel --help'\n"},
        {"--verbose", 2, "", "kandrel: unknown option '--verbose'; see 'kandrel --help'\n"},
        {"cds.xml", 2, "", "kandrel: unexpected argument 'cds.xml'; see 'kandrel --help'\n"},
        {"--help --version", 2, "",
         "kandrel: unexpected argument '--version'; see 'kandrel --help'\n"},
        {"--version -x", 2, "", "kandrel: unknown option '-x'; see 'kandrel --help'\n"},
        // "--" ends the options: what follows is no option.
        {"--version --", 0, "kandrel " KANDREL_VERSION "\n", ""},
        {"-- --help", 2, "", "kandrel: unexpected argument '--help'; see 'kandrel --help'\n"},
        {"-- -x", 2, "", "kandrel: unexpected argument '-x'; see 'kandrel --help'\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runProgram(c.arguments), c.status) << c.arguments;
        std::string screen = readFile(folder / "screen");
        if (c.status == 0) {
            bool version = std::string_view(c.arguments).starts_with("--version");
            EXPECT_TRUE(version ? screen == c.firstLine
                                : screen.starts_with(c.firstLine + "\n") ||
                                      screen.find(c.firstLine) != std::string::npos)
                << c.arguments << ":\n"
                << screen;
            EXPECT_EQ(screen.find("BANNER"), std::string::npos) << c.arguments;
        } else {
            EXPECT_EQ(screen, "") << c.arguments;
        }
        EXPECT_EQ(readFile(folder / "errors"), c.errors) << c.arguments;
        EXPECT_EQ(names(), (std::vector<std::string>{"Logo.txt", "errors", "screen"}))
            << c.arguments;
    }
    // A screen that cannot be written fails it.
    EXPECT_EQ(runProgram("--version", "</dev/null >/dev/full 2>errors"), 2);
    EXPECT_EQ(readFile(folder / "errors"), "kandrel: write error: No space left on device\n");
}

// ---- Standard streams that fail --------------------------------------------------

// Runs the program with its standard descriptors set up by prepare (in the
// child, in the test's folder); gives its wait status, and what it wrote to
// standard error through the file "errors".
struct Ended {
    int status = -1;
    std::string errors;
};

Ended runWith(const fs::path& folder, const std::function<void()>& prepare) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        // Made anew, never cut short: fusefat loses a truncated file's clusters.
        ::unlink("errors");
        int errors = ::open("errors", O_WRONLY | O_CREAT | O_EXCL, 0600);
        ::dup2(errors, STDERR_FILENO);
        ::close(errors);
        prepare();
        execProgram();
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(folder / "errors")};
}

void typeFrom(const char* path) {
    int typed = ::open(path, O_RDONLY);
    ::dup2(typed, STDIN_FILENO);
    ::close(typed);
}

// A session on a stack of 24 KiB: a load, a sort, a listing and a save that
// makes both backups. No buffer of the program lives on the stack.
TEST_F(e2e, a_session_runs_on_a_small_stack) {
    if (builtWithAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's frames need a larger stack";
    if (runsThroughAnEmulator()) GTEST_SKIP() << "the emulator would run on that stack too";
    writeFile(folder / "cds.xml",
              "<Data>\n <CD>\n  <Title>Zed</Title>\n  <Song>\n   <Title>S</Title>\n"
              "   <Duration>00:01:00</Duration>\n  </Song>\n </CD>\n"
              " <CD>\n  <Title>Abc</Title>\n </CD>\n</Data>\n");
    writeFile(folder / "FinalCDS.xml", "my own notes\n");
    writeFile(folder / "input", "2\n\n5\n1\n\n6\n\n7\nj\n\n");
    // The limit is set just before the program starts; a signal gives -1.
    Ended ended = runWith(folder, [] {
        typeFrom("input");
        int screen = ::open("screen", O_WRONLY | O_CREAT | O_EXCL, 0600);
        ::dup2(screen, STDOUT_FILENO);
        ::close(screen);
        keepCoverageCountersApart();
        rlimit stack{24 * 1024, 24 * 1024};
        ::setrlimit(RLIMIT_STACK, &stack);
    });
    EXPECT_EQ(ended.status, 1);
    std::string screen = readFile(folder / "screen");
    EXPECT_LT(screen.find("Titel              : Abc"), screen.find("Titel              : Zed"));
    EXPECT_TRUE(readFile(folder / "FinalCDS.xml").starts_with("<Data>\n <CD>\n  <Title>Abc"));
    EXPECT_EQ(readFile(folder / "FinalCDS.xml~"), "my own notes\n");
    EXPECT_EQ(readFile(folder / "FinalCDS.xml.~1~"), "my own notes\n");
}

TEST_F(e2e, a_screen_that_cannot_be_written_ends_with_status_2_and_runs_no_typed_save) {
    writeFile(folder / "FinalCDS.xml", "old");
    writeFile(folder / "input", "7\nj\n\n");
    struct Case {
        const char* what;
        void (*output)();
        std::string errors;
    } cases[] = {
        {"/dev/full",
         [] {
             int full = ::open("/dev/full", O_WRONLY);
             ::dup2(full, STDOUT_FILENO);
             ::close(full);
         },
         "kandrel: write error: No space left on device\n"},
        {"closed", [] { ::close(STDOUT_FILENO); }, "kandrel: write error: Bad file descriptor\n"},
    };
    for (const Case& c : cases) {
        Ended ended = runWith(folder, [&] {
            typeFrom("input");
            c.output();
        });
        EXPECT_EQ(ended.status, 2) << c.what;
        EXPECT_EQ(ended.errors, c.errors) << c.what;
        EXPECT_EQ(readFile(folder / "FinalCDS.xml"), "old") << c.what;
        EXPECT_FALSE(fs::exists(folder / "FinalCDS.xml~")) << c.what;
    }
}

TEST_F(e2e, a_folder_as_standard_input_ends_with_status_2) {
    Ended ended = runWith(folder, [] {
        typeFrom(".");
        int screen = ::open("screen", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(screen, STDOUT_FILENO);
        ::close(screen);
    });
    EXPECT_EQ(ended.status, 2);
    EXPECT_EQ(ended.errors, "kandrel: cannot read standard input: Is a directory\n");
    EXPECT_EQ(readFile(folder / "screen"), "Logo not found\n\n" + screen::mainMenu);
}

// A parent that hands over a non-blocking pipe and writes the session only
// later: the program waits for it instead of taking the empty pipe for the end.
TEST_F(e2e, a_non_blocking_empty_pipe_is_waited_for) {
    int typed[2];
    ASSERT_EQ(::pipe2(typed, O_NONBLOCK), 0);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3300));
        std::string session = "6\n\n\n7\nj\n\n";
        EXPECT_EQ(::write(typed[1], session.data(), session.size()),
                  static_cast<ssize_t>(session.size()));
        ::close(typed[1]);
    });
    Ended ended = runWith(folder, [&] {
        ::dup2(typed[0], STDIN_FILENO);
        ::close(typed[0]);
        ::close(typed[1]);
        int screen = ::open("screen", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(screen, STDOUT_FILENO);
        ::close(screen);
    });
    ::close(typed[0]);
    writer.join();
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.errors, whereTheCollectionIs);
    EXPECT_EQ(readFile(folder / "FinalCDS.xml"), "<Data>\n</Data>\n");
    // Every screen is drawn once: waiting for the pipe draws nothing.
    EXPECT_EQ(readFile(folder / "screen"),
              "Logo not found\n\n" + screen::mainMenu +
                  "No song created or loaded yet!, you need first of all to load or creat at "
                  "least one song to be able to see the listed itmes!\n" +
                  screen::pause + screen::pause + screen::mainMenu + screen::saveQuestion +
                  screen::savedMessage + screen::pause);
}

// The answers stand typed ahead, so the screen of the closing dialog is
// written only at the end, by the last flush; a file-size limit on standard
// output (with SIGXFSZ ignored, as a shell may leave it) makes that flush
// fail, and the program says so and ends with status 2.
TEST_F(e2e, a_write_error_at_the_last_flush_ends_with_status_2) {
    const std::string banner(3000, '*');
    writeFile(folder / "Logo.txt", banner);
    // Room for the banner, the menu and the question, which is written out
    // before the file is touched; not for the message and the pause after it.
    const std::size_t room =
        banner.size() + 2 + screen::mainMenu.size() + screen::saveQuestion.size() + 10;
    // After "j" the end's line about the saved collection would follow the
    // screen: it is never said once the screen is gone.
    for (const char* answer : {"n", "j"}) {
        fs::remove(folder / "FinalCDS.xml");
        fs::remove(folder / "screen");
        writeFile(folder / "input", "7\n" + std::string(answer) + "\n\n");
        Ended ended = runWith(folder, [room] {
            typeFrom("input");
            keepCoverageCountersApart();
            int screen = ::open("screen", O_WRONLY | O_CREAT | O_EXCL, 0600);
            ::dup2(screen, STDOUT_FILENO);
            ::close(screen);
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{room, room};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
        EXPECT_EQ(ended.status, 2) << answer;
        EXPECT_EQ(programsOwnErrors(ended.errors), "kandrel: write error: File too large\n")
            << answer;
        EXPECT_EQ(fs::file_size(folder / "screen"), room) << answer;
        EXPECT_TRUE(fs::exists(folder / "FinalCDS.xml")) << answer;  // the change was made
    }
}

}  // namespace
