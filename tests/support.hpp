// Test support: runs a dialogue in-process with scripted standard input and
// captured standard output, in a scratch folder, with the pauses switched off.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "datastructure.hpp"

// Empties the collection table, as at start-up.
void resetCollection();

// Reads a whole file as bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// Builds a CD record from its parts, for fixtures.
sCD makeCD(Text title, Text artist, std::uint32_t year, std::vector<sSong> songs);
sSong makeSong(Text title, Text artist, sTime duration);

class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Feeds input to standard input and clears what was written so far.
    void setInput(const std::string& input);
    // Everything written to standard output since the last setInput.
    std::string output() const { return writtenOutput.str(); }

    // The pauses that delay asked for, in seconds.
    static std::vector<double> pauses;

    std::filesystem::path scratch;

  private:
    std::istringstream typedInput;
    std::ostringstream writtenOutput;
    std::streambuf* savedIn = nullptr;
    std::streambuf* savedOut = nullptr;
    std::filesystem::path savedDirectory;
};
