// The collection looked up from the command line: listed or searched as the
// listing shows it, with nothing on the screen but the CDs.
#include "lookup.hpp"

#include <iostream>

#include "cds.hpp"
#include "database.hpp"

std::string foldedCase(std::string_view text) {
    std::string folded(text);
    for (std::size_t i = 0; i < folded.size(); ++i) {
        char& c = folded[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Ä Ö Ü are C3 84, C3 96, C3 9C; ä ö ü are C3 A4, C3 B6, C3 BC.
        if (c == '\xC3' && i + 1 < folded.size()) {
            char& next = folded[i + 1];
            if (next == '\x84' || next == '\x96' || next == '\x9C') {
                next = static_cast<char>(next + 0x20);
                ++i;
            }
        }
    }
    return folded;
}

namespace {

bool holds(const Text& field, std::string_view foldedText) {
    return field && foldedCase(*field).find(foldedText) != std::string::npos;
}

// Lists the CDs that pass; how many did.
template <typename Passes>
int listWhere(const char* file, Passes passes) {
    if (!loadQuietly(file)) return -1;
    int listed = 0;
    for (std::uint32_t i = 0; i < countCDs; ++i) {
        if (!passes(CDData[i])) continue;
        std::cout << listingOf(i);
        ++listed;
    }
    return listed;
}

}  // namespace

bool mentions(const sCD& cd, std::string_view foldedText) {
    if (foldedText.empty() || holds(cd.title, foldedText) || holds(cd.artist, foldedText)) {
        return true;
    }
    for (std::uint32_t j = 0; j < cd.numberOfSongs; ++j) {
        if (holds(cd.Songs[j].title, foldedText) || holds(cd.Songs[j].artist, foldedText)) {
            return true;
        }
    }
    return false;
}

int listCollection(const char* file) {
    return listWhere(file, [](const sCD&) { return true; }) < 0 ? 2 : 0;
}

int searchCollection(std::string_view text, const char* file) {
    std::string folded = foldedCase(text);
    int listed = listWhere(file, [&folded](const sCD& cd) { return mentions(cd, folded); });
    if (listed < 0) return 2;
    return listed > 0 ? 0 : 1;
}
