// Quicksort over the CD table and over the songs of one CD, in place, by one
// key at a time with an exchangeable comparator.
#pragma once

// A comparator gets two keys (a number or a text pointer carried in the
// argument itself) and returns a negative number when the first sorts first.
using Comparator = int (*)(const void*, const void*);

struct sCD;
struct sSong;

// The steps of the sorts, exposed for testing: exchanging two records, and
// one partition of a range around its last record. Each returns the index
// where the pivot record ends up.
void swap(sCD& a, sCD& b);
void swap1(sSong& a, sSong& b);
int partition(int low, int high, Comparator cmp, int Modechanger);
int partition1(int low, int high, Comparator cmp, int Modechanger, int songSelecter);

// Key codes (Modechanger) of the CD sort.
constexpr int cdTitleKey = 0;
constexpr int cdArtistKey = 1;
constexpr int cdSongCountKey = 2;
constexpr int cdYearKey = 3;

// Key codes of the song sort.
constexpr int songArtistKey = 0;
constexpr int songTitleKey = 1;
constexpr int songDurationKey = 2;

// Sorts the CD records low .. high of CDData ascending by the key that
// Modechanger selects. Each CD moves with all its songs.
void quickSort(int low, int high, Comparator cmp, int Modechanger);

// Sorts the songs low .. high of the CD at index songSelector ascending.
void quickSort1(int low, int high, Comparator cmp, int Modechanger, int songSelector);
