// Fuzzes the loader on arbitrary file bytes, read in pieces whose size the
// first byte chooses (0: as much as the loader asks for), so that lines are
// cut at every place: it must stay within the table's limits, and what it
// loaded must come back unchanged through save and load.
#include <sstream>
#include <string>

#include "../tests/piece_buffer.hpp"
#include "fuzz_support.hpp"

namespace {

std::string describe(const Text& text) { return text ? "+" + *text : "-"; }

// The collection as text; an absent title counts as empty, since the writer
// saves it as an empty element.
std::string snapshot() {
    std::string all;
    for (std::uint32_t i = 0; i < countCDs; ++i) {
        const sCD& cd = CDData[i];
        require(cd.numberOfSongs <= maxSongsPerCD);
        all += "\n" + cd.title.value_or("") + "\t" + describe(cd.artist) + "\t" +
               std::to_string(cd.publicationYear);
        for (std::uint32_t j = 0; j < cd.numberOfSongs; ++j) {
            const sSong& song = cd.Songs[j];
            all += "\t" + song.title.value_or("") + "\t" + describe(song.artist) + "\t" +
                   std::to_string(song.duration.hours) + ":" +
                   std::to_string(song.duration.minutes) + ":" +
                   std::to_string(song.duration.seconds);
        }
    }
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t pieceSize = data[0];
    std::string document(reinterpret_cast<const char*>(data) + 1, size - 1);
    emptyCollection();
    PieceBuffer pieces(document, pieceSize);
    std::istream file(&pieces);
    loadCD(file);
    require(countCDs <= maxCDs);
    std::string loaded = snapshot();

    std::ostringstream saved;
    saveCd(saved);
    emptyCollection();
    PieceBuffer savedPieces(saved.str(), pieceSize);
    std::istream again(&savedPieces);
    loadCD(again);
    require(snapshot() == loaded);
    return 0;
}
