// The quicksort engine: Lomuto partition with the last record as pivot,
// whole records exchanged, left part sorted first. The order of equal keys
// is the one this algorithm leaves; the dialog relies on nothing else.
#include "sort.hpp"

#include <cstdint>
#include <utility>

#include "datastructure.hpp"
#include "tools.hpp"

namespace {

const void* textKey(const Text& text) { return text ? text->c_str() : nullptr; }

const void* numberKey(std::int64_t value) {
    return reinterpret_cast<const void*>(static_cast<std::intptr_t>(value));
}

bool isCdKey(int Modechanger) { return Modechanger >= cdTitleKey && Modechanger <= cdYearKey; }

bool isSongKey(int Modechanger) {
    return Modechanger >= songArtistKey && Modechanger <= songDurationKey;
}

const void* cdKey(const sCD& cd, int Modechanger) {
    switch (Modechanger) {
        case cdTitleKey: return textKey(cd.title);
        case cdArtistKey: return textKey(cd.artist);
        case cdSongCountKey: return numberKey(cd.numberOfSongs);
        default: return numberKey(cd.publicationYear);
    }
}

const void* songKey(const sSong& song, int Modechanger) {
    switch (Modechanger) {
        case songArtistKey: return textKey(song.artist);
        case songTitleKey: return textKey(song.title);
        default: return numberKey(durationConverter(song.duration));
    }
}

sSong* songsOf(int songSelecter) {
    return CDData[static_cast<std::size_t>(songSelecter)].Songs.data();
}

}  // namespace

// Exchanges two whole records: a CD with all 30 song slots, used or not.
// Field by field, so that texts trade their storage instead of being moved
// through a temporary copy of the whole record.
void swap(sCD& a, sCD& b) {
    if (&a == &b) return;
    a.title.swap(b.title);
    a.artist.swap(b.artist);
    std::swap(a.publicationYear, b.publicationYear);
    std::swap(a.numberOfSongs, b.numberOfSongs);
    for (std::size_t k = 0; k < a.Songs.size(); ++k) swap1(a.Songs[k], b.Songs[k]);
}

void swap1(sSong& a, sSong& b) {
    if (&a == &b) return;
    a.title.swap(b.title);
    a.artist.swap(b.artist);
    std::swap(a.duration, b.duration);
}

namespace {

// One Lomuto partition of records[low .. high] around the record at high:
// records whose key compares strictly below the pivot's go to the front (in
// scan order, each exchanged even with itself), then the pivot behind them.
template <typename Record, typename KeyOf, typename Exchange>
int lomutoPartition(Record* records, int low, int high, Comparator cmp, KeyOf keyOf,
                    Exchange exchange) {
    // The pivot record is never moved during the scan, so its key stays valid.
    const void* pivot = keyOf(records[high]);
    int i = low - 1;
    for (int j = low; j < high; ++j) {
        if (cmp(keyOf(records[j]), pivot) < 0) {
            ++i;
            exchange(records[i], records[j]);
        }
    }
    exchange(records[i + 1], records[high]);
    return i + 1;
}

}  // namespace

int partition(int low, int high, Comparator cmp, int Modechanger) {
    if (!isCdKey(Modechanger)) return high;
    return lomutoPartition(
        CDData.data(), low, high, cmp,
        [Modechanger](const sCD& cd) { return cdKey(cd, Modechanger); },
        [](sCD& a, sCD& b) { swap(a, b); });
}

void quickSort(int low, int high, Comparator cmp, int Modechanger) {
    if (low >= high) return;
    int pi = partition(low, high, cmp, Modechanger);
    quickSort(low, pi - 1, cmp, Modechanger);
    quickSort(pi + 1, high, cmp, Modechanger);
}

int partition1(int low, int high, Comparator cmp, int Modechanger, int songSelecter) {
    if (!isSongKey(Modechanger)) return high;
    return lomutoPartition(
        songsOf(songSelecter), low, high, cmp,
        [Modechanger](const sSong& song) { return songKey(song, Modechanger); }, swap1);
}

void quickSort1(int low, int high, Comparator cmp, int Modechanger, int songSelector) {
    if (low >= high) return;
    int pi = partition1(low, high, cmp, Modechanger, songSelector);
    quickSort1(low, pi - 1, cmp, Modechanger, songSelector);
    quickSort1(pi + 1, high, cmp, Modechanger, songSelector);
}
