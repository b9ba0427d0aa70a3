// The collection file: the save dialog with its check, its question and its
// reports, the last save of this run, what the program's end says, and the
// loading of "cds.xml" or of a collection file named on the command line.
#include "database.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <string>

#include "document.hpp"
#include "files.hpp"
#include "streams.hpp"
#include "tools.hpp"

namespace {

constexpr const char* savedFile = "FinalCDS.xml";
constexpr const char* loadedFile = "cds.xml";

// "cannot <action> file <path>: <step><the system's reason>", a line of its
// own on the screen.
void reportFailure(std::string_view action, std::string_view path, int error,
                   std::string_view step = "") {
    std::cout << "cannot " << action << " file " << path << ": " << step << std::strerror(error)
              << '\n';
}

// One line on standard error, once the screen stands: what the screen's own
// texts leave unsaid.
void tellOnTheSide(const std::string& line) {
    flushStandardOutput();
    std::cerr << "kandrel: " << line << '\n';
}

// Why a file could not be opened, in words: a device says so.
std::string reasonOf(int error) { return error == ENODEV ? "Is a device" : std::strerror(error); }

// The words that name a backup's step of a change that failed there.
std::string backupStep(Where where) {
    if (where == Where::backup)
        return "the backup " + lastBackupName(savedFile) + " could not be made: ";
    if (where == Where::numberedBackup) {
        return "the numbered backup of " + std::string(savedFile) + " could not be made: ";
    }
    return "";
}

// Why the check found that the file cannot be changed.
void reportRefusal(const Refusal& refusal) {
    switch (refusal.what) {
        case Where::file: reportFailure("open", savedFile, refusal.error); break;
        case Where::replacing: reportFailure("replace", savedFile, refusal.error); break;
        case Where::folder:
            std::cout << "cannot create files in the folder of " << savedFile << ": "
                      << std::strerror(refusal.error) << '\n';
            break;
        case Where::reading: reportFailure("read", savedFile, refusal.error); break;
        case Where::backup:
        case Where::numberedBackup:
            reportFailure("save", savedFile, refusal.error, backupStep(refusal.what));
            break;
    }
}

// Every save and every emptying first keeps what the file holds as
// "FinalCDS.xml~", so that one answer can never lose a saved collection; an
// empty file and the document of an empty collection are not worth keeping,
// so that saving an empty collection by mistake leaves the backup alone. A
// change that does not only add CDs (a sort, an emptying, a collection that
// was never loaded) keeps the file it replaces under a numbered name too, so
// that no save is ever lost.
constexpr BackupRule keepTheLastCollection{true, emptyDocument, true, documentEnd};

// Says, after the screen's own message, where the collection that a change
// replaced is kept, if it made a numbered backup.
void tellNumberedBackup(const std::string& numbered) {
    if (numbered.empty()) return;
    tellOnTheSide("the collection that " + std::string(savedFile) + " held is kept as " + numbered);
}

// Makes one change of the file, a save or an emptying; running out of memory
// on the way is its failure.
template <typename Change>
ChangeOutcome changeSavedFile(Change change) {
    // The question stands on the screen before the file is touched: a screen
    // that is gone ends the program here, with the file as it was.
    flushStandardOutput();
    try {
        return change();
    } catch (const std::bad_alloc&) {
        ChangeOutcome outcome;
        outcome.failure = ENOMEM;
        return outcome;
    }
}

// Says how a change went: done on success, the reason otherwise, whatever
// could not be tidied up on the way, and where a numbered backup keeps what
// the file held.
void reportChange(const ChangeOutcome& outcome, std::string_view action, std::string_view done) {
    if (outcome.failure) {
        reportFailure(action, savedFile, *outcome.failure, backupStep(outcome.where));
    } else {
        std::cout << done;
    }
    for (const CleanUpFailure& left : outcome.cleanUp) {
        reportFailure(left.action, left.path, left.error);
        if (!left.keptAt.empty()) {
            std::cout << "the older backup " << left.path << " is kept as " << left.keptAt << '\n';
        }
    }
    if (!outcome.failure) tellNumberedBackup(outcome.numberedBackup);
}

// What the last save of this run that worked wrote: the collection holds
// unsaved work while a save would write anything else. Fifteen bytes need no
// allocation before main.
std::string lastSavedDocument{emptyDocument};

bool saveCollection() {
    std::string document;
    ChangeOutcome outcome = changeSavedFile([&document] {
        document = collectionDocument();
        return replaceFile(savedFile, document, keepTheLastCollection);
    });
    // Kept before anything is said, so that nothing said can undo a save.
    if (!outcome.failure) lastSavedDocument.swap(document);
    reportChange(outcome, "save",
                 "Loaded or created CDs have been saved succefully to an External XML file!\n");
    return !outcome.failure;
}

bool clearSavedFile() {
    ChangeOutcome outcome =
        changeSavedFile([] { return emptyFile(savedFile, keepTheLastCollection); });
    reportChange(outcome, "empty",
                 "Nothing have been saved and existing file has been succefully cleared!\n");
    return !outcome.failure;
}

// The save dialog without its closing pause: the check, the question, and
// the save or the emptying.
SaveOutcome runSaveDialog() {
    if (std::optional<Refusal> refusal = checkWritable(savedFile, keepTheLastCollection)) {
        reportRefusal(*refusal);
        return SaveOutcome::notSaved;
    }
    bool yes = askYesOrNo(
                   "Do you want to save to save to created or loaded CD to an extern XMl "
                   "file ?(J/n)") != 0;
    if (yes) return saveCollection() ? SaveOutcome::saved : SaveOutcome::notSaved;
    return clearSavedFile() ? SaveOutcome::emptied : SaveOutcome::notEmptied;
}

// Whether the file name holds exactly bytes (read under the path rule).
bool fileHoldsExactly(const char* name, const std::string& bytes) {
    Descriptor fd = openForReading(name);
    if (!fd.isOpen()) return false;
    std::string held;
    char piece[4096];
    for (ssize_t got;
         held.size() <= bytes.size() && (got = readSome(fd.get(), piece, sizeof piece)) > 0;) {
        held.append(piece, static_cast<std::size_t>(got));
    }
    return held == bytes;
}

// After the closing save: where the collection now is, and how "CD laden"
// finds it tomorrow, unless cds.xml holds it already.
void tellWhereTheCollectionIs() {
    if (fileHoldsExactly(loadedFile, lastSavedDocument)) return;
    tellOnTheSide("the collection is saved in " + std::string(savedFile) + "; \"CD laden\" reads " +
                  loadedFile + ", so copy " + savedFile + " to " + loadedFile +
                  " to load it next time");
}

}  // namespace

void save() {
    (void)runSaveDialog();
    waitForEnter();
}

bool hasUnsavedWork() { return collectionDocument() != lastSavedDocument; }

bool closingMustWait(SaveOutcome closingSave, bool unsavedWork) {
    return closingSave == SaveOutcome::notSaved && unsavedWork;
}

bool saveBeforeExit() {
    SaveOutcome outcome = runSaveDialog();
    if (outcome == SaveOutcome::saved) tellWhereTheCollectionIs();
    bool mustWait = closingMustWait(outcome, hasUnsavedWork());
    if (mustWait) {
        std::cout << "The collection is not saved: mend the cause and choose 7 again, or end the "
                     "input (Ctrl-D) to leave without saving.\n";
    }
    waitForEnter();
    return !mustWait;
}

void restartCollectionFile() { lastSavedDocument = emptyDocument; }

bool loadQuietly(const char* path) {
    Descriptor fd = openForReading(path);
    if (!fd.isOpen()) {
        int error = errno;
        tellOnTheSide("cannot open file " + std::string(path) + ": " + reasonOf(error));
        return false;
    }
    DescriptorReader file(fd.get());
    std::istream datei(&file);
    (void)readCollection(datei, true);
    if (file.error() == 0) return true;
    tellOnTheSide("cannot read file " + std::string(path) + ": " + std::strerror(file.error()));
    return false;
}

void load() {
    Descriptor fd = openForReading(loadedFile);
    if (!fd.isOpen()) {
        int error = errno;
        tellOnTheSide("cannot open file " + std::string(loadedFile) + ": " + reasonOf(error));
        return;
    }
    int error = 0;
    std::uint32_t blocks = 0;
    try {
        DescriptorReader file(fd.get());
        std::istream datei(&file);
        blocks = readCollection(datei);
        error = file.error();
    } catch (const std::bad_alloc&) {
        error = ENOMEM;  // what was read so far stays, as after a read error
    }
    if (error != 0) {
        std::cout << "Loading stopped: cannot read file " << loadedFile << ": "
                  << std::strerror(error) << '\n';
    } else {
        std::cout << "CDs have been succefully loaded!\n";
        if (blocks == 0) tellOnTheSide("no CD was found in " + std::string(loadedFile));
    }
    fd.reset();
    waitForEnter();
}
