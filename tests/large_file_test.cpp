// Files past 4 GiB, as sparse files that take no room on the disk: the
// loader reads a cds.xml of 5 GiB to the CD at its end, and the save dialog
// replaces a FinalCDS.xml of 5 GiB. A 32-bit build without 64-bit file
// offsets can open neither.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "cds.hpp"
#include "database.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t fiveGiB = std::uint64_t{5} << 30;

// Makes path a file of size zero bytes with tail written after them.
void makeSparseFile(const char* path, std::uint64_t zeros, const std::string& tail) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(zeros)), 0) << path;
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(zeros)),
              static_cast<ssize_t>(tail.size()))
        << path;
    ASSERT_EQ(::close(fd), 0);
}

class large_files : public ConsoleTest {};

TEST_F(large_files, a_cds_xml_past_4_gib_loads_the_cd_at_its_end) {
    makeSparseFile("cds.xml", fiveGiB, "\n<CD>\n<Title>Late</Title>\n</CD>\n");
    ASSERT_GT(fs::file_size("cds.xml"), fiveGiB);
    setInput("\n");
    load();
    ASSERT_EQ(countCDs, 1u);
    EXPECT_EQ(CDData[0].title, "Late");
    EXPECT_EQ(output(),
              "\xC2\xB0 CD 01 has been succefully loaded .... \n "
              "CDs have been succefully loaded!\n" +
                  screen::pause);
}

TEST_F(large_files, a_final_cds_xml_past_4_gib_is_replaced_and_kept_as_backup) {
    makeSparseFile("FinalCDS.xml", fiveGiB, "</Data>\n");
    CDData[0] = makeCD("New", std::nullopt, 2000, {makeSong("Song", std::nullopt, {0, 1, 0})});
    countCDs = 1;
    setInput("j\n\n");
    save();
    EXPECT_EQ(output(), screen::saveQuestion + screen::savedMessage + screen::pause);
    EXPECT_LT(fs::file_size("FinalCDS.xml"), 1000u);
    EXPECT_NE(readFile("FinalCDS.xml").find("<Title>New</Title>"), std::string::npos);
    EXPECT_GT(fs::file_size("FinalCDS.xml~"), fiveGiB);
}

}  // namespace
