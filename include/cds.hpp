// The operations of the main menu on the collection: entering a CD, listing,
// sorting and the placeholders. The collection file's are in database.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "datastructure.hpp"

// Records a new CD with its songs at index countCDs, then counts it. With
// the table full it says so, pauses and changes nothing.
void createCD();

// Prints every CD with its songs and its total running time, then pauses.
void ListCDs();

// The sort dialog: sorts the CDs, or the songs of every CD, by the key chosen
// from its menu, then confirms and pauses.
void sortCDs();

// Placeholders: each writes its own name and pauses.
void editCd();
void deleteCD();
void searchSong();

// Whether a CD is being entered and its title has been answered: the record
// at countCDs holds a title but is not counted yet.
bool hasCdBeingEntered();

// A CD as the listing and the search read it: from the table, or streamed
// from a file with any number of songs.
struct CdView {
    const Text& title;
    const Text& artist;
    std::uint32_t publicationYear;
    std::span<const sSong> songs;
};
CdView viewOf(const sCD& cd);

// The listing of a CD (of CD i) as "Auflisten" shows it, from its blank line
// and "Titel" to "Gesamtlaufzeit".
std::string listingOf(const CdView& cd);
std::string listingOf(std::uint32_t i);
