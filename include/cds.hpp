// The operations of the main menu on the collection: entering a CD, listing,
// sorting, the placeholders, and the collection file (src/database.cpp).
#pragma once

#include <iosfwd>
#include <string>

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

// Whether the collection holds work that no save has written: the document
// that a save would write now differs from the one that the last save of
// this run that worked wrote (before any, from the empty collection's).
bool hasUnsavedWork();

// Whether the closing entry must keep the program running: only when its
// save could not be made (the check before the question failed, or the save
// after yes) and work is unsaved. After "n", or with nothing unsaved, the
// program ends.
bool closingMustWait(SaveOutcome closingSave, bool unsavedWork);

// The same dialogue before the program ends. True when the program may end;
// otherwise, before the pause, it says that the collection is not saved and
// how to go on.
bool saveBeforeExit();

// Forgets the saves of this run, as at start-up (a new run, in tests).
void restartCollectionFile();

// Writes the whole collection document to datei.
void saveCd(std::ostream& datei);

// Appends the CDs of "cds.xml" to the collection; does nothing when the file
// cannot be opened or is neither a regular file nor a pipe. A read error ends
// the reading: the CDs read until then stay, and the closing message says why
// it stopped.
void load();

// Appends the CDs of the file path as load does, but without a word or a
// pause on the screen: what does not fit into the table is said on standard
// error. False, after one line on standard error, when the file cannot be
// opened or read.
bool loadQuietly(const char* path);

// The listing of CD i as "Auflisten" shows it, from its blank line and
// "Titel" to "Gesamtlaufzeit".
std::string listingOf(std::uint32_t i);

// Reads a collection document from datei and appends its CDs, printing a
// progress line for each CD and song. The stream is read in pieces of a fixed
// size, so memory stays the same whatever its length; a read error counts as
// its end and marks it bad.
void loadCD(std::istream& datei);
