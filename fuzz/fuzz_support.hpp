// Shared set-up of the fuzz targets: discarding output and error streams and
// standard output, the pauses and fsync switched off, and a fresh collection
// for every input.
#pragma once

#include <cstdlib>
#include <iostream>
#include <streambuf>

#include "cds.hpp"
#include "database.hpp"
#include "datastructure.hpp"
#include "document.hpp"
#include "files.hpp"
#include "syscalls.hpp"
#include "tools.hpp"

// Accepts and drops everything written to it.
class DiscardingBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

inline void startFuzzing() {
    static DiscardingBuffer discarded;
    std::cout.rdbuf(&discarded);
    std::cerr.rdbuf(&discarded);  // what a session says when its input ends
    systemCalls.nanosleep = [](const timespec*, timespec*) { return 0; };
    systemCalls.isatty = [](int) { return 0; };
    systemCalls.fsync = [](int) { return 0; };
    // A session takes std::cout over for standard output: drop what it writes.
    systemCalls.write = [](int fd, const void* bytes, std::size_t count) -> ssize_t {
        if (fd == STDOUT_FILENO) return static_cast<ssize_t>(count);
        return ::write(fd, bytes, count);
    };
}

// Records beyond countCDs are still zero (only the record at countCDs can
// have been filled when a dialogue was cut short), so only those are reset;
// no save of an earlier input counts.
inline void emptyCollection() {
    std::uint32_t used = countCDs < maxCDs ? countCDs + 1 : maxCDs;
    for (std::uint32_t i = 0; i < used; ++i) CDData[i] = sCD{};
    countCDs = 0;
    restartCollectionFile();
}

// Stops the run with a crash report that libFuzzer keeps as an artifact.
inline void require(bool condition) {
    if (!condition) std::abort();
}
