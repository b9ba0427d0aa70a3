// Test support: a scratch folder per test with the system call table put back
// afterwards, and dialogues run in-process with scripted standard input and
// captured standard output, the pauses switched off.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datastructure.hpp"
#include "syscalls.hpp"

// Screens that several suites expect, written out byte for byte.
namespace screen {
inline const std::string pause = "\nBitte Eingabetaste druecken ...";
inline const std::string mainMenu = "Kandrel\n" + std::string(50, '=') +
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
inline const std::string saveQuestion =
    "Do you want to save to save to created or loaded CD to an extern XMl file ?(J/n)";
inline const std::string savedMessage =
    "Loaded or created CDs have been saved succefully to an External XML file!\n";
inline const std::string clearedMessage =
    "Nothing have been saved and existing file has been succefully cleared!\n";
}  // namespace screen

// The text repeated the given number of times.
std::string repeated(const std::string& text, std::size_t times);

// Empties the collection table, as at start-up: nothing is unsaved either.
void resetCollection();

// Noon on the 15th of June of year, local time.
std::time_t middleOfYear(int year);

// Reads a whole file as bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Writes bytes into a new file at path (a regular file there is replaced),
// or into the link, pipe or device that stands there.
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// The names in the current folder, sorted.
std::vector<std::string> folderEntries();

// The descriptors open in this process.
int openDescriptors();

// A copy of a text in a heap block of exactly its length, with no NUL after
// it, so that AddressSanitizer reports a scan that reads past its end.
class ExactText {
  public:
    explicit ExactText(std::string_view text)
        : bytes(std::make_unique<char[]>(text.size())), size(text.size()) {
        std::copy(text.begin(), text.end(), bytes.get());
    }
    operator std::string_view() const { return {bytes.get(), size}; }

  private:
    std::unique_ptr<char[]> bytes;
    std::size_t size;
};

// The built program as a command for sh, and the program itself in place of
// the calling process (returning only when that fails): both through the
// build's emulator where the program is built for another machine.
std::string programCommand();
void execProgram();

// What the program itself wrote to standard error, given all that came
// there: in the coverage build, the lines in which the coverage library says
// that it could not write the program's counters at exit (a file-size limit
// that a test set reaches them too) are left out; other builds keep all.
std::string programsOwnErrors(const std::string& errors);

// In the coverage build, makes the programs started from now on (by this
// process or its children) write their counters into a folder of their own,
// for runs under a limit (file size, stack) that could cut them short;
// elsewhere nothing.
void keepCoverageCountersApart();

// Whether the program under test runs through an emulator (qemu-user, for a
// build for another machine).
bool runsThroughAnEmulator();

// Runs body in a child process; gives its wait status and what body returned.
std::pair<int, std::string> runInChild(const std::function<std::string()>& body);

// Runs body in a child process that has given up root for the user nobody
// (setgroups, setresgid, setresuid), so that the rights of a folder apply;
// as an unprivileged user the child keeps its user. Gives what body returned,
// or an empty optional when the child could not drop root.
std::optional<std::string> runUnprivileged(const std::function<std::string()>& body);

// The collection in a compact form: one line per CD,
// [title|artist|year](song title|artist|h:m:s)...; "~" is an absent text.
std::string describeCollection();

// The document that a save of the collection writes (saveCd).
std::string savedDocument();

// text with every line feed after a carriage return: a file with CR LF ends.
std::string crlf(std::string text);

// A small collection document: one CD with its performer, year and one song.
inline const std::string sampleDocument =
    "<Data>\n"
    " <CD>\n"
    "  <Title>Abc</Title>\n"
    "  <Interpret>Band</Interpret>\n"
    "  <YearOfAppearance>1999</YearOfAppearance>\n"
    "  <Song>\n"
    "   <Title>S1</Title>\n"
    "   <Duration>00:03:45</Duration>\n"
    "  </Song>\n"
    " </CD>\n"
    "</Data>\n";

// Builds a CD record from its parts, for fixtures.
sCD makeCD(Text title, Text artist, std::uint32_t year, std::vector<sSong> songs);
sSong makeSong(Text title, Text artist, sTime duration);

// What a test plants that not every file system can hold: the tests of the
// save run on every file system a user keeps files on (scripts/
// filesystem-tests), and a test that plants what its folder cannot hold
// skips there.
enum class Holds {
    symbolicLinks,
    pipes,         // named pipes
    modes,         // permission bits as chmod sets them
    owners,        // files given to another user (root only)
    unnamedFiles,  // O_TMPFILE
    hardLinks,
    absoluteLinks,  // a symbolic link to "/dev/null" that can be read back
    linkOwners,     // symbolic links given to another user (root only)
    otherUsers,     // a user but the mount's own may enter it (nobody, as root)
};

// Why the file system of the scratch folders cannot hold every one of what,
// found by trying each there once; empty when it holds them all.
std::optional<std::string> cannotHold(std::initializer_list<Holds> what);

// A scratch folder as the working folder, an empty collection, the real
// system calls in the table but for a clock that stands in the middle of
// 2026; the table is put back afterwards, so a test replaces any slot
// without restoring it.
class ScratchFolderTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // From now on the clock stands in the middle of year.
    static void setClockYear(int year);

    std::filesystem::path scratch;

  private:
    std::filesystem::path savedDirectory;
    SystemCalls savedCalls{};
};

// The calls that ConsoleTest puts into the table for the standard streams:
// descriptor 0 reads what setInput gave, descriptor 1 writes into output(),
// and every other descriptor gets the real call. A test that replaces read or
// write for its files hands descriptors 0 and 1 on to these.
ssize_t consoleRead(int fd, void* bytes, std::size_t count);
ssize_t consoleWrite(int fd, const void* bytes, std::size_t count);

// Dialogues in-process: standard input and output through the program's own
// reader and writer, served by consoleRead and consoleWrite.
class ConsoleTest : public ScratchFolderTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Feeds input to standard input and clears what was written so far.
    void setInput(const std::string& input);
    // From now on standard input hands out at most this many bytes per read,
    // as a pipe or a terminal may.
    static void setInputPieceSize(std::size_t bytes);
    // From now on standard output is a terminal, or not, as the program asks
    // it (systemCalls.isatty); what is buffered for it is dropped.
    static void setOutputTerminal(bool terminal);
    // Everything written to standard output since the last setInput.
    std::string output() const;

    // What a command of the command line gave: its status, and what it wrote
    // to standard output and to standard error.
    struct Ran {
        int status;
        std::string out;
        std::string errors;
    };
    Ran run(const std::function<int()>& command);

    // The pauses that delay asked for (systemCalls.nanosleep, which returns
    // at once), in seconds.
    static std::vector<double> pauses;

  private:
    std::streambuf* savedOut = nullptr;
};
