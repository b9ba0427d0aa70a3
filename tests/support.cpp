// Test support: redirected console streams, a scratch folder per test and
// fixtures for the collection table.
#include "support.hpp"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cds.hpp"
#include "tools.hpp"

std::vector<double> ConsoleTest::pauses;

namespace {

// What the test typed, handed to the console reader in pieces.
std::string typedInput;
std::size_t typedPosition = 0;
std::size_t pieceSize = 0;

ssize_t readTypedInput(void* bytes, std::size_t count) {
    std::size_t piece = std::min(count, typedInput.size() - typedPosition);
    if (pieceSize != 0) piece = std::min(piece, pieceSize);
    std::memcpy(bytes, typedInput.data() + typedPosition, piece);
    typedPosition += piece;
    return static_cast<ssize_t>(piece);
}

// The real seams, put back before each test. The seams themselves are
// constant-initialised, so they hold the real ones before this runs.
ssize_t (*const realWrite)(const void*, std::size_t) = writeStandardOutput;
int (*const realWait)(int, short) = waitUntilReady;

// The emulator's words, if any, then the program.
std::vector<std::string> programWords() {
    std::vector<std::string> words;
    std::istringstream runner(KANDREL_RUNNER);
    for (std::string word; runner >> word;) words.push_back(word);
    words.emplace_back(KANDREL_BINARY);
    return words;
}

}  // namespace

std::string programCommand() {
    std::string command;
    for (const std::string& word : programWords()) {
        if (!command.empty()) command += ' ';
        command += "'" + word + "'";
    }
    return command;
}

void execProgram() {
    std::vector<std::string> words = programWords();
    std::vector<char*> arguments;
    for (std::string& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    ::execvp(arguments[0], arguments.data());
}

std::string repeated(const std::string& text, std::size_t times) {
    std::string all;
    for (std::size_t i = 0; i < times; ++i) all += text;
    return all;
}

void resetCollection() {
    for (sCD& cd : CDData) cd = sCD{};
    countCDs = 0;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

sCD makeCD(Text title, Text artist, std::uint32_t year, std::vector<sSong> songs) {
    sCD cd;
    cd.title = std::move(title);
    cd.artist = std::move(artist);
    cd.publicationYear = year;
    for (sSong& song : songs) cd.Songs[cd.numberOfSongs++] = std::move(song);
    return cd;
}

sSong makeSong(Text title, Text artist, sTime duration) {
    return sSong{std::move(title), std::move(artist), duration};
}

void ConsoleTest::SetUp() {
    resetCollection();
    forgetBackupOfThisRun();
    pauses.clear();
    sleepFunction = [](std::chrono::nanoseconds duration) {
        pauses.push_back(std::chrono::duration<double>(duration).count());
    };
    outputIsTerminal = [] { return false; };
    readStandardInput = readTypedInput;
    writeStandardOutput = realWrite;
    waitUntilReady = realWait;
    setInput("");
    pieceSize = 0;
    savedOut = std::cout.rdbuf(writtenOutput.rdbuf());

    savedDirectory = std::filesystem::current_path();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    scratch = std::filesystem::temp_directory_path() /
              ("kandrel-" + name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    std::filesystem::current_path(scratch);
}

void ConsoleTest::TearDown() {
    std::cout.rdbuf(savedOut);
    std::filesystem::current_path(savedDirectory);
    std::filesystem::remove_all(scratch);
    resetCollection();
}

void ConsoleTest::setInput(const std::string& input) {
    typedInput = input;
    typedPosition = 0;
    restartStandardInput();
    writtenOutput.str("");
}

void ConsoleTest::setInputPieceSize(std::size_t bytes) { pieceSize = bytes; }
