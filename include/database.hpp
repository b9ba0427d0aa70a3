// The collection file: the save dialog that writes the collection to
// "FinalCDS.xml", what it and the program's end say, the last save of this
// run, and the loading of "cds.xml" or of any collection file. The document's
// format is document.hpp's; how files are opened, replaced and read is the
// file layer's (files.hpp).
#pragma once

// The save dialog: asks whether to save, then writes the collection to
// "FinalCDS.xml" (yes) or empties it (no), and pauses. The file is replaced
// whole or not at all: on any failure before the new content is in place it
// says why, and the previous file stays as it was. Whatever a regular file
// held before, but for nothing or the document of an empty collection, is
// kept as "FinalCDS.xml~" first, and under a numbered name too where the
// change does not only add CDs.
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
