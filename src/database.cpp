// The collection file: the save dialog with its check, its question and its
// reports, the last save of this run, what the program's end says, and the
// loading of "cds.xml" or of a collection file named on the command line.
#include "database.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document.hpp"
#include "files.hpp"
#include "reading.hpp"
#include "signals.hpp"
#include "streams.hpp"
#include "tools.hpp"

namespace {

// Why a step failed, in words: the system's, or, for a numbered backup past
// the last number, the file that holds it.
std::string reasonOf(int error, const std::string& blocking) {
    if (error == EOVERFLOW && !blocking.empty()) {
        return blocking + " has the largest number there is";
    }
    return std::strerror(error);
}

// "cannot <action> file <path>: <step><reason>".
std::string failureWords(std::string_view action, std::string_view path, int error,
                         std::string_view step = "", const std::string& blocking = "") {
    return "cannot " + std::string(action) + " file " + std::string(path) + ": " +
           std::string(step) + reasonOf(error, blocking);
}

// The same as a line of its own on the screen.
void reportFailure(std::string_view action, std::string_view path, int error,
                   std::string_view step = "", const std::string& blocking = "") {
    std::cout << failureWords(action, path, error, step, blocking) << '\n';
}

}  // namespace

void tellOnTheSide(const std::string& line) {
    flushStandardOutput();
    std::cerr << "kandrel: " << line << '\n';
}

std::string cdCount(std::uint64_t cds) { return std::to_string(cds) + (cds == 1 ? " CD" : " CDs"); }

namespace {

// The regular file path, opened under the path rule; closed for anything
// else, so that a pipe or a device is never read.
Descriptor openRegularFile(const char* path) {
    Descriptor fd = openForReading(path);
    struct stat status {};
    if (fd.isOpen() && (systemCalls.fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))) {
        fd.reset();
    }
    return fd;
}

}  // namespace

std::optional<DocumentCount> countOfFile(const char* path) {
    Descriptor fd = openRegularFile(path);
    if (!fd.isOpen()) return std::nullopt;
    DescriptorReader reader(fd.get());
    std::istream stream(&reader);
    DocumentCount count = forEachCdIn(stream, [](const StreamedCd&) {});
    if (reader.error() != 0) return std::nullopt;
    return count;
}

namespace {

// Says what the change did with what earlier runs left beside the file.
void tellLeftovers(const std::vector<Leftover>& leftovers) {
    constexpr std::string_view left =
        ", which an earlier run left behind when it ended during a save";
    for (const Leftover& leftover : leftovers) {
        if (leftover.error != 0) {
            tellOnTheSide("cannot remove file " + leftover.path + std::string(left) + ": " +
                          std::strerror(leftover.error));
        } else if (leftover.keptAs.empty()) {
            tellOnTheSide("removed " + leftover.path + std::string(left));
        } else {
            tellOnTheSide(leftover.path + std::string(left) +
                          ", holds a collection that no other file keeps; it is kept as " +
                          leftover.keptAs);
        }
    }
}

// The words that name a backup's step of a change that failed there.
std::string backupStep(Where where) {
    if (where == Where::backup)
        return "the backup " + lastBackupName(savedFile) + " could not be made: ";
    if (where == Where::numberedBackup) {
        return "the numbered backup of " + std::string(savedFile) + " could not be made: ";
    }
    return "";
}

}  // namespace

std::string refusalWords(const Refusal& refusal) {
    switch (refusal.what) {
        case Where::file: return failureWords("open", savedFile, refusal.error);
        case Where::replacing: return failureWords("replace", savedFile, refusal.error);
        case Where::folder:
            return "cannot create files in the folder of " + std::string(savedFile) + ": " +
                   std::strerror(refusal.error);
        case Where::reading: return failureWords("read", savedFile, refusal.error);
        case Where::backup:
            return failureWords("save", savedFile, refusal.error, backupStep(refusal.what));
        case Where::numberedBackup:
            return failureWords("save", savedFile, refusal.error,
                                "its numbered backup cannot be made: ", refusal.blocking);
    }
    return failureWords("save", savedFile, refusal.error);
}

std::string changeFailureWords(const ChangeOutcome& outcome, std::string_view action) {
    return failureWords(action, savedFile, outcome.failure.value_or(0), backupStep(outcome.where),
                        outcome.blocking);
}

void tellWhatTheChangeKept(const ChangeOutcome& outcome) {
    if (!outcome.failure && !outcome.numberedBackup.empty()) {
        const std::string& numbered = outcome.numberedBackup;
        std::optional<DocumentCount> count = countOfFile(numbered.c_str());
        std::string held = count ? " (" + cdCount(count->cds) + ")" : "";
        tellOnTheSide("the collection that " + std::string(savedFile) + " held" + held + " is " +
                      (outcome.numberedAlready ? "already " : "") + "kept as " + numbered +
                      "; 'kandrel --restore " + numbered + "' brings it back");
    }
    tellLeftovers(outcome.leftovers);
}

namespace {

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
        reportFailure(action, savedFile, *outcome.failure, backupStep(outcome.where),
                      outcome.blocking);
    } else {
        std::cout << done;
    }
    for (const CleanUpFailure& left : outcome.cleanUp) {
        reportFailure(left.action, left.path, left.error);
        if (!left.keptAt.empty()) {
            std::cout << "the older backup " << left.path << " is kept as " << left.keptAt << '\n';
        }
    }
    tellWhatTheChangeKept(outcome);
}

// What the last save of this run that worked wrote: the collection holds
// unsaved work while a save would write anything else. Fifteen bytes need no
// allocation before main.
std::string lastSavedDocument{emptyDocument};

bool saveCollection() {
    std::string document;
    ChangeOutcome outcome;
    {
        // A Ctrl-C during the save acts once this run knows what it saved.
        HeldSignals held;
        outcome = changeSavedFile([&document] {
            document = collectionDocument();
            return replaceFile(savedFile, document, keepTheLastCollection);
        });
        // Kept before anything is said, so that nothing said can undo a save.
        if (!outcome.failure) {
            lastSavedDocument.swap(document);
            markUnsavedWork(false);
        }
    }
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

// Says before the question, where a save would replace CDs of FinalCDS.xml
// that this collection does not begin with, how many, that they would be
// kept, and how to leave the file as it is.
void noteWhatASaveReplaces() {
    OldFile old;
    old.fd = openForReading(savedFile);
    if (!old.fd.isOpen() || systemCalls.fstat(old.fd.get(), &old.status) != 0 ||
        !S_ISREG(old.status.st_mode)) {
        return;
    }
    old.readable = true;
    Keeping keeping = whatToKeep(old, collectionDocument(), keepTheLastCollection);
    if (!keeping.worthKeeping || keeping.onlyAdds) return;
    if (systemCalls.lseek(old.fd.get(), 0, SEEK_SET) != 0) return;
    DescriptorReader reader(old.fd.get());
    std::istream stream(&reader);
    DocumentCount count = forEachCdIn(stream, [](const StreamedCd&) {});
    if (reader.error() != 0 || count.cds == 0) return;
    tellOnTheSide(std::string(savedFile) + " holds " + cdCount(count.cds) +
                  " that this collection does not begin with; a save keeps " +
                  (count.cds == 1 ? "it" : "them") +
                  " as a numbered backup, and ending the input (Ctrl-D) leaves " + savedFile +
                  " as it is");
}

// The save dialog without its closing pause: the check, the question, and
// the save or the emptying.
SaveOutcome runSaveDialog() {
    if (std::optional<Refusal> refusal = checkWritable(savedFile, keepTheLastCollection)) {
        std::cout << refusalWords(*refusal) << '\n';
        return SaveOutcome::notSaved;
    }
    try {
        noteWhatASaveReplaces();
    } catch (const std::bad_alloc&) {
        // A note that memory does not allow is passed over; the save says its own.
    }
    bool yes = askYesOrNo(
                   "Do you want to save to save to created or loaded CD to an extern XMl "
                   "file ?(J/n)") != 0;
    if (yes) return saveCollection() ? SaveOutcome::saved : SaveOutcome::notSaved;
    return clearSavedFile() ? SaveOutcome::emptied : SaveOutcome::notEmptied;
}

// Whether the file name is a regular file that holds exactly bytes (read
// under the path rule; a pipe is never read, so nothing waits on it).
bool fileHoldsExactly(const char* name, const std::string& bytes) {
    Descriptor fd = openRegularFile(name);
    if (!fd.isOpen()) return false;
    std::string held(bytes.size() + 1, '\0');  // one byte more finds a longer file
    held.resize(readUpTo(fd.get(), held.data(), held.size()));
    return held == bytes;
}

// What this run knows of cds.xml: whether it opened it to load it (only then
// is it read again at the end: a file the user never loaded, a pipe say, is
// left alone), and whether a load left CDs or songs of it out of the table.
bool loadedThisRun = false;
bool loadLeftSomethingOut = false;

// Whether a name stands at path (looked at, not opened).
bool standsThere(const char* path) {
    struct stat status {};
    return systemCalls.fstatat(AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW) == 0 ||
           errno != ENOENT;
}

// After the closing save: where the collection now is, and how "CD laden"
// finds it tomorrow, unless cds.xml holds it already. Copying over cds.xml
// is advised only where that loses nothing: no cds.xml, or one that this run
// loaded whole.
void tellWhereTheCollectionIs() {
    const std::string saved = "the collection is saved in " + std::string(savedFile) + "; ";
    if (loadedThisRun && loadLeftSomethingOut) {
        tellOnTheSide(saved + loadedFile +
                      " holds CDs or songs that it does not (they were left "
                      "out when it was loaded), so keep " +
                      loadedFile + " as it is");
        return;
    }
    if (loadedThisRun && fileHoldsExactly(loadedFile, lastSavedDocument)) return;
    if (!loadedThisRun && standsThere(loadedFile)) {
        tellOnTheSide(saved + "\"CD laden\" reads " + loadedFile +
                      ", which this run did not load: copying " + savedFile +
                      " over it would replace what it holds");
        return;
    }
    tellOnTheSide(saved + "\"CD laden\" reads " + loadedFile + ", so copy " + savedFile + " to " +
                  loadedFile + " to load it next time");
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

void restartCollectionFile() {
    lastSavedDocument = emptyDocument;
    loadedThisRun = false;
    loadLeftSomethingOut = false;
}

namespace {

// A line of the load: the menu clears the screen next, so on a terminal it is
// said again under the menu.
void tellOfTheLoad(const std::string& line) {
    tellOnTheSide(line);
    repeatAfterTheNextClear("kandrel: " + line + "\n");
}

}  // namespace

void load() {
    Descriptor fd = openForReading(loadedFile);
    if (!fd.isOpen()) {
        int error = errno;
        tellOfTheLoad("cannot open file " + std::string(loadedFile) + ": " + whyNotOpened(error));
        return;
    }
    loadedThisRun = true;
    markUnsavedWork(true);  // CDs are being added, which Ctrl-C would drop
    int error = 0;
    std::uint32_t blocks = 0;
    try {
        DescriptorReader file(fd.get());
        std::istream datei(&file);
        CollectionRead read = readCollection(datei);
        blocks = read.blocks;
        loadLeftSomethingOut = loadLeftSomethingOut || read.leftSomethingOut;
        error = file.error();
    } catch (const std::bad_alloc&) {
        error = ENOMEM;  // what was read so far stays, as after a read error
    }
    if (error != 0) {
        std::cout << "Loading stopped: cannot read file " << loadedFile << ": "
                  << std::strerror(error) << '\n';
    } else {
        std::cout << "CDs have been succefully loaded!\n";
        if (blocks == 0) tellOfTheLoad("no CD was found in " + std::string(loadedFile));
    }
    fd.reset();
    waitForEnter();
}
