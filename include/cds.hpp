// The operations of the main menu on the collection: entering a CD, listing,
// sorting, the placeholders, and the collection file (src/database.cpp).
#pragma once

#include <iosfwd>

// Placeholders: each writes its own name and pauses.
void editCd();
void deleteCD();
void searchSong();
