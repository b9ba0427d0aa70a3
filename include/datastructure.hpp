// The collection's data model: song durations, songs, CDs, calendar dates and
// the one global table of CDs that every operation of the program works on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

constexpr std::uint32_t maxCDs = 100;
constexpr std::uint32_t maxSongsPerCD = 30;

// A text that may be absent; absent is not the same as empty.
using Text = std::optional<std::string>;

struct sTime {
    std::uint32_t seconds = 0;
    std::uint32_t minutes = 0;
    std::uint32_t hours = 0;
};

struct sSong {
    Text title;
    Text artist;
    sTime duration;
};

struct sCD {
    Text title;
    Text artist;
    std::uint32_t publicationYear = 0;
    std::uint32_t numberOfSongs = 0;  // songs in use, from Songs[0] on
    std::array<sSong, maxSongsPerCD> Songs;
};

struct sDate {
    std::int32_t day = 0;
    std::int32_t month = 0;
    std::int32_t year = 0;
};

// The collection: records 0 .. countCDs - 1 of CDData are in use, every later
// record is all zero. Defined in src/cds.cpp.
extern std::uint32_t countCDs;
extern std::array<sCD, maxCDs> CDData;
