// The operations of the main menu on the collection: entering a CD, listing,
// sorting, the placeholders, and the collection file (src/database.cpp).
#pragma once

#include <iosfwd>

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

// The collection file (src/database.cpp).

// The save dialog: asks whether to save, then writes the collection to
// "FinalCDS.xml" (yes) or empties it (no). The file is replaced whole or not
// at all: on any failure it says why and the previous file stays as it was.
// The first change of a run keeps the previous content as "FinalCDS.xml~".
void save();

// The same dialogue before the program ends: true when the file was saved or
// emptied, false when the check, the save or the emptying failed.
bool saveBeforeExit();

// Lets the next change of the file keep a backup again, as at start-up.
void forgetBackupOfThisRun();

// Writes the whole collection document to datei.
void saveCd(std::ostream& datei);

// Appends the CDs of "cds.xml" to the collection; does nothing when the file
// cannot be opened or is neither a regular file nor a pipe. A read error ends
// the reading: the CDs read until then stay, and the closing message says why
// it stopped.
void load();

// Reads a collection document from datei and appends its CDs, printing a
// progress line for each CD and song. The stream is read in pieces of a fixed
// size, so memory stays the same whatever its length; a read error counts as
// its end and marks it bad.
void loadCD(std::istream& datei);
