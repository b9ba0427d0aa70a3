// Fuzzes a whole console session: arbitrary standard input drives the real
// main menu (entry, loading, saving, sorting, listing) and must always end.
// It runs in a scratch folder that holds a small cds.xml.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_support.hpp"

int kandrel_main();

namespace {

std::filesystem::path scratchFolder;

void removeScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(scratchFolder, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startFuzzing();
    scratchFolder = std::filesystem::temp_directory_path() /
                    ("kandrel-session-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratchFolder);
    std::filesystem::current_path(scratchFolder);
    std::atexit(removeScratchFolder);
    std::ofstream("cds.xml", std::ios::binary)
        << "<Data>\r\n <CD>\r\n  <Title>Fuzz</Title>\r\n  <Interpret>Band</Interpret>\r\n"
           "  <YearOfAppearance>2001</YearOfAppearance>\r\n  <Song>\r\n   <Title>One</Title>\r\n"
           "   <Duration>00:03:45</Duration>\r\n  </Song>\r\n </CD>\r\n</Data>\r\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    emptyCollection();
    std::istringstream typed(std::string(reinterpret_cast<const char*>(data), size));
    std::streambuf* keyboard = std::cin.rdbuf(typed.rdbuf());
    std::cin.clear();
    int status = kandrel_main();
    std::cin.rdbuf(keyboard);
    require(status == 1);
    require(countCDs <= maxCDs);
    return 0;
}

// The program itself, with its main renamed so that libFuzzer's main runs.
#define main kandrel_main
#include "../src/main.cpp"
#undef main
