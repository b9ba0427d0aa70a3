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

// Whether the collection holds work that no save has written: a CD entered,
// a CD loaded, or a sort of a non-empty collection, since the start or since
// the last save that worked. The operations that do such work mark it; a save
// that worked marks it saved.
bool hasUnsavedWork();
void markUnsavedWork();
void markWorkSaved();

// The collection file (src/database.cpp).

// The save dialog: asks whether to save, then writes the collection to
// "FinalCDS.xml" (yes) or empties it (no). The file is replaced whole or not
// at all: on any failure before the new content is in place it says why, and
// the previous file stays as it was. Whatever a regular file held before, but
// for nothing or the document of an empty collection, is kept as
// "FinalCDS.xml~" first.
void save();

// How the save dialog ended: saved, emptied, not saved (the check before the
// question failed, or the save itself), or not emptied.
enum class SaveOutcome { saved, emptied, notSaved, notEmptied };

// The same dialogue before the program ends, saying how it ended.
SaveOutcome saveBeforeExit();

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
