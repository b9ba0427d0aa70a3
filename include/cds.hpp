// The operations of the main menu on the collection: entering a CD, listing,
// sorting, the placeholders, and the collection file (src/database.cpp).
#pragma once

#include <iosfwd>

// Records a new CD with its songs at index countCDs, then counts it. With
// the table full it says so, pauses and changes nothing.
void createCD();

// Prints every CD with its songs and its total running time, then pauses.
void ListCDs();

// Placeholders: each writes its own name and pauses.
void editCd();
void deleteCD();
void searchSong();
