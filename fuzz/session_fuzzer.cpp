// Fuzzes a whole console session: arbitrary standard input drives the real
// main menu (entry, loading, saving, sorting, listing) and must always end.
// The first byte sets how many bytes one read of standard input hands out,
// so that lines and numbers fall across the reader's refills. It runs in a
// scratch folder that holds a small cds.xml, in memory where it can.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "streams.hpp"

int kandrel_main(int argc, char** argv);

namespace {

std::filesystem::path scratchFolder;
std::string_view typed;
std::size_t pieceSize = 1;

ssize_t readTyped(int fd, void* bytes, std::size_t count) {
    if (fd != STDIN_FILENO) return ::read(fd, bytes, count);
    std::size_t piece = std::min({count, typed.size(), pieceSize});
    std::memcpy(bytes, typed.data(), piece);
    typed.remove_prefix(piece);
    return static_cast<ssize_t>(piece);
}

void removeScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(scratchFolder, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startFuzzing();
    // A folder in memory where there is one: every save renames and links
    // files, and on a disk each of those is a journal write (the syncs are
    // switched off through the seam already).
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    scratchFolder = base / ("kandrel-session-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratchFolder);
    std::filesystem::current_path(scratchFolder);
    std::atexit(removeScratchFolder);
    systemCalls.read = readTyped;
    std::ofstream("cds.xml", std::ios::binary)
        << "<Data>\r\n <CD>\r\n  <Title>Fuzz</Title>\r\n  <Interpret>Band</Interpret>\r\n"
           "  <YearOfAppearance>2001</YearOfAppearance>\r\n  <Song>\r\n   <Title>One</Title>\r\n"
           "   <Duration>00:03:45</Duration>\r\n  </Song>\r\n </CD>\r\n</Data>\r\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    emptyCollection();
    if (size == 0) return 0;
    pieceSize = data[0] % 8 == 0 ? std::size_t{1} << 16 : data[0] % 8;
    typed = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
    restartStandardInput();
    static char name[] = "kandrel";
    char* arguments[] = {name, nullptr};
    int status = kandrel_main(1, arguments);
    require(status == 1);
    require(countCDs <= maxCDs);
    return 0;
}

// The program itself, with its main renamed so that libFuzzer's main runs.
#define main kandrel_main
#include "../src/main.cpp"
#undef main
