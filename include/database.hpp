// The collection file: the save dialog that writes the collection to
// "FinalCDS.xml", what it and the program's end say, the last save of this
// run, and the loading of "cds.xml" or of any collection file. The document's
// format is document.hpp's; how files are opened, replaced and read is the
// file layer's (files.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "document.hpp"
#include "files.hpp"

// The file that the save dialog writes, and the one that "CD laden" loads.
inline constexpr const char* savedFile = "FinalCDS.xml";
inline constexpr const char* loadedFile = "cds.xml";

// Every save and every emptying first keeps what the file holds as
// "FinalCDS.xml~", so that one answer can never lose a saved collection; an
// empty file and the document of an empty collection are not worth keeping,
// so that saving an empty collection by mistake leaves the backup alone. A
// change that does not only add CDs (a sort, an emptying, a collection that
// was never loaded, a restore) keeps the file it replaces under a numbered
// name too, so that no save is ever lost.
inline constexpr BackupRule keepTheLastCollection{true, emptyDocument, true, documentEnd};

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

// One line on standard error, "kandrel: " and line, once the screen stands:
// what the screen's own texts leave unsaid.
void tellOnTheSide(const std::string& line);

// "1 CD", "5 CDs".
std::string cdCount(std::uint64_t cds);

// How many CDs and songs the regular file path holds (read under the path
// rule; a pipe or a device is never read); empty when it cannot be read.
std::optional<DocumentCount> countOfFile(const char* path);

// Why the check refused a change of FinalCDS.xml, and why a change of it
// failed (action: "save", "empty"), in the screen's words, without a line
// feed.
std::string refusalWords(const Refusal& refusal);
std::string changeFailureWords(const ChangeOutcome& outcome, std::string_view action);

// Says on standard error where the collection that a change replaced is kept
// (with how many CDs it holds and the command that brings it back), and what
// the change did with what earlier runs left behind.
void tellWhatTheChangeKept(const ChangeOutcome& outcome);
