// The collection table and the main menu's operations on it: entering a CD
// with its songs, listing the collection, the sort dialog and placeholders.
#include "cds.hpp"

#include <iostream>

#include "tools.hpp"

std::uint32_t countCDs = 0;
std::array<sCD, maxCDs> CDData;

namespace {

void placeholder(std::string_view name) {
    std::cout << name << '\n';
    waitForEnter();
}

}  // namespace

void editCd() {
    placeholder("editCd");
}
void deleteCD() {
    placeholder("deleteCd");
}
void searchSong() {
    placeholder("searchSong");
}
