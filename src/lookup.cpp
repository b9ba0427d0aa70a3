// The collection looked up from the command line: the CDs of one or more
// files listed or searched as the listing shows them, every CD and song of
// each, streamed, with nothing on the screen but the CDs.
#include "lookup.hpp"

#include <cstring>
#include <iostream>
#include <istream>

#include "cds.hpp"
#include "database.hpp"
#include "document.hpp"
#include "reading.hpp"
#include "streams.hpp"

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

// Lists the CDs of file that pass, under a "==> FILE <==" line before the
// first of them where headed; how many did, or -1 when the file could not be
// opened or read (said on standard error; what was read until then stays
// listed).
template <typename Passes>
long long listWhere(const std::string& file, bool headed, Passes passes) {
    Descriptor fd = openForReading(file.c_str());
    if (!fd.isOpen()) {
        int error = errno;
        tellOnTheSide("cannot open file " + file + ": " + whyNotOpened(error));
        return -1;
    }
    DescriptorReader reader(fd.get());
    std::istream stream(&reader);
    long long listed = 0;
    (void)forEachCdIn(stream, [&](const StreamedCd& cd) {
        CdView view{cd.title, cd.artist, cd.publicationYear, cd.songs};
        if (!passes(view)) return;
        if (headed && listed == 0) std::cout << "==> " << file << " <==\n";
        std::cout << listingOf(view);
        ++listed;
    });
    if (reader.error() == 0) return listed;
    tellOnTheSide("cannot read file " + file + ": " + std::strerror(reader.error()));
    return -1;
}

// Every file in turn; grep's statuses: 2 when one could not be read, else 0
// when a CD passed, else 1.
template <typename Passes>
int listEach(const std::vector<std::string>& files, Passes passes) {
    bool failed = false;
    bool listed = false;
    for (const std::string& file : files) {
        long long count = listWhere(file, files.size() > 1, passes);
        failed = failed || count < 0;
        listed = listed || count > 0;
    }
    if (failed) return 2;
    return listed ? 0 : 1;
}

}  // namespace

bool mentions(const CdView& cd, std::string_view foldedText) {
    if (foldedText.empty() || holds(cd.title, foldedText) || holds(cd.artist, foldedText)) {
        return true;
    }
    for (const sSong& song : cd.songs) {
        if (holds(song.title, foldedText) || holds(song.artist, foldedText)) return true;
    }
    return false;
}

int listCollection(const std::vector<std::string>& files) {
    return listEach(files, [](const CdView&) { return true; });
}

int searchCollection(std::string_view text, const std::vector<std::string>& files) {
    std::string folded = foldedCase(text);
    return listEach(files, [&folded](const CdView& cd) { return mentions(cd, folded); });
}
