// The collection table and the main menu's operations on it: entering a CD
// with its songs, listing the collection, the sort dialog and placeholders.
#include "cds.hpp"

#include <algorithm>
#include <iostream>
#include <limits>

#include "datetime.hpp"
#include "menu.hpp"
#include "signals.hpp"
#include "sort.hpp"
#include "tools.hpp"

std::uint32_t countCDs = 0;
std::array<sCD, maxCDs> CDData;

namespace {

constexpr std::uint32_t maxTextLength = 35;
constexpr std::uint32_t firstYear = 1982;
// The program was written in 2022: the last year taken is never earlier.
constexpr std::uint32_t lastYearAtLeast = 2022;
constexpr int required = 0;
constexpr int optional = 1;
constexpr std::string_view artistPrompt = "Geben Sie bitte den Interpreten ein:";

// The last year taken: the year of the clock, and never one before 2022.
std::uint32_t lastYearTaken() { return std::max(lastYearAtLeast, currentYear()); }

// Asks for the year of appearance until it lies from 1982 to the last year
// taken. A CD of this year can be entered, whenever the program runs: the
// clock is read again for an answer above the last year, so that the new
// year is taken from its first second, even where the prompt came before.
std::uint32_t askYear() {
    std::uint32_t last = lastYearTaken();
    for (;;) {
        std::uint32_t year = 0;
        getNumber("Geben Sie bitte das Erscheinungsjahr ein:", &year, firstYear,
                  std::numeric_limits<std::uint32_t>::max());
        if (year <= last || year <= (last = lastYearTaken())) return year;
    }
}

// The song loop of createCD: songs go into the record at index countCDs, which
// is not counted yet, until the user declines another or the CD is full.
void creatSong() {
    sCD& cd = CDData[countCDs];
    for (;;) {
        sSong& song = cd.Songs[cd.numberOfSongs];
        std::cout << "Lied " << cd.numberOfSongs + 1 << ":\n";
        getText("Geben Sie bitte den Titel des Liedes ein:", maxTextLength, &song.title, required);
        getText(artistPrompt, maxTextLength, &song.artist, optional);
        inputTime(
            "Geben Sie bitte die Dauer des Liedes ein\n   (Format hh:mm:ss oder mm:ss):\n   -> ",
            &song.duration);
        ++cd.numberOfSongs;
        // Asked after every song, the last one included; the limit counts only
        // after the answer.
        bool another = askYesOrNo("Moechten Sie noch ein weiteres Lied eingeben (j/n)?") != 0;
        if (!another || cd.numberOfSongs >= maxSongsPerCD) return;
    }
}

void appendText(std::string& out, const Text& text) {
    // Only the loader can leave a title absent; it is shown as empty.
    if (text) out += *text;
}

// One song line: number, title, performer when present, duration.
void listOneSong(std::string& out, const sSong& song, std::size_t number) {
    appendWithMinimumDigits(out, static_cast<long long>(number), 1);
    out += ". ";
    appendText(out, song.title);
    if (song.artist) {
        out += " (";
        out += *song.artist;
        out += "; ";
    } else {
        out += " ( ";
    }
    appendTime(out, song.duration, 1);
    out += ")\n";
}

}  // namespace

CdView viewOf(const sCD& cd) {
    return {cd.title, cd.artist, cd.publicationYear, {cd.Songs.data(), cd.numberOfSongs}};
}

std::string listingOf(std::uint32_t i) { return listingOf(viewOf(CDData[i])); }

std::string listingOf(const CdView& cd) {
    std::string out = "\nTitel              : ";
    appendText(out, cd.title);
    out += '\n';
    if (cd.artist) {
        out += "artist             : ";
        out += *cd.artist;
        out += '\n';
    }
    out += "Erscheinungsjahr   : ";
    appendWithMinimumDigits(out, static_cast<std::int32_t>(cd.publicationYear), 1);
    out += "\nAnzahl Lieder      : ";
    appendWithMinimumDigits(out, static_cast<long long>(cd.songs.size()), 1);
    out += "\nLieder\n";
    long long gesamtLaufZeit = 0;
    for (std::size_t j = 0; j < cd.songs.size(); ++j) {
        listOneSong(out, cd.songs[j], j + 1);
        gesamtLaufZeit += durationConverter(cd.songs[j].duration);
    }
    appendTotalTime(out, gesamtLaufZeit);
    return out;
}

namespace {

// One CD of the listing, built as one text so the screen gets it at once.
void listOneCD(std::uint32_t i) { std::cout << listingOf(i); }

void sortAllCDs(Comparator cmp, int Modechanger) {
    // With no CDs, high is -1 and nothing is sorted.
    quickSort(0, static_cast<int>(countCDs - 1u), cmp, Modechanger);
}

void sortSongsOfEveryCD(Comparator cmp, int Modechanger) {
    for (std::uint32_t i = 0; i < countCDs; ++i) {
        quickSort1(0, static_cast<int>(CDData[i].numberOfSongs - 1u), cmp, Modechanger,
                   static_cast<int>(i));
    }
}

// The sort menu. Entry 3 sorts by year and entry 4 by song count, as their
// labels say.
constexpr std::array<MenuEntry, 8> sortMenu{{
    {"Sortieren nach CD-Titel", [] { sortAllCDs(stringSort, cdTitleKey); }},
    {"Sortieren nach CD-Interpret", [] { sortAllCDs(stringSort, cdArtistKey); }},
    {"Sortieren nach Erscheinungsjahr", [] { sortAllCDs(numSort, cdYearKey); }},
    {"Sortieren nach Anzahl Lieder", [] { sortAllCDs(numSort, cdSongCountKey); }},
    {"Sortieren nach Song-Titel", [] { sortSongsOfEveryCD(stringSort, songTitleKey); }},
    {"Sortieren nach Song-Interpret", [] { sortSongsOfEveryCD(stringSort, songArtistKey); }},
    {"Sortieren nach Song-Duration", [] { sortSongsOfEveryCD(numSort, songDurationKey); }},
    {"Zurueck zum Hauptmenue", nullptr},
}};

void placeholder(std::string_view name) {
    std::cout << name << '\n';
    waitForEnter();
}

}  // namespace

bool hasCdBeingEntered() { return countCDs < maxCDs && CDData[countCDs].title.has_value(); }

void editCd() { placeholder("editCd"); }
void deleteCD() { placeholder("deleteCd"); }
void searchSong() { placeholder("searchSong"); }

void createCD() {
    if (countCDs >= maxCDs) {
        // The collection is kept: the user can still save it.
        std::cout << "Maximum number of cds reached!\n";
        waitForEnter();
        return;
    }
    sCD& cd = CDData[countCDs];
    clearScreen();
    std::cout << "Erfassung einer neuen CD\n";
    printLine('=', 50);
    cd.numberOfSongs = 0;
    getText("Geben Sie bitte den Titel der CD ein:", maxTextLength, &cd.title, required);
    markUnsavedWork(true);  // a CD being entered, which Ctrl-C would drop
    getText(artistPrompt, maxTextLength, &cd.artist, optional);
    cd.publicationYear = askYear();
    std::cout << "Geben Sie bitte die Daten der Lieder ein:\n";
    creatSong();
    ++countCDs;
}

void ListCDs() {
    if (countCDs == 0) {
        std::cout << "No song created or loaded yet!, you need first of all to load or creat at "
                     "least one song to be able to see the listed itmes!\n";
        waitForEnter();
    }
    for (std::uint32_t i = 0; i < countCDs; ++i) listOneCD(i);
    waitForEnter();
}

void sortCDs() {
    constexpr std::string_view menuTitle = "CDs sortieren";
    constexpr auto menuItems = labelsOf(sortMenu);
    int choice = getMenu(menuTitle, menuItems.data(), menuItems.size());
    const MenuEntry& entry = sortMenu[static_cast<std::size_t>(choice - 1)];
    if (entry.operation) {
        entry.operation();
        markUnsavedWork(true);  // until the menu knows better
        std::cout << "\xC2\xB0Sorrting has been suceffully done ..... ok!\n";
    } else {
        std::cout << "Press Enter to get back to the main menue ..!\n";
    }
    waitForEnter();
}
