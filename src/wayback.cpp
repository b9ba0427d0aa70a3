// The way back: the collections kept beside the saved file listed with what
// each holds, one of them made the saved collection again through the save's
// own protocol, and the pointers to them where a look-up finds nothing.
#include "wayback.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "backup.hpp"
#include "database.hpp"
#include "document.hpp"
#include "paths.hpp"
#include "reading.hpp"
#include "streams.hpp"

namespace {

// name, in the folder of the file that target's path shows, as a path.
std::string besideTarget(const Target& target, const std::string& name) {
    std::size_t slash = target.path.rfind('/');
    return slash == std::string::npos ? name : target.path.substr(0, slash + 1) + name;
}

// The paths of the collections kept beside target's file: "~" first, then
// every numbered backup in number order (~2~ before ~10~). Fails with the
// errno of the folder's listing, giving "~" alone then.
Failure keptBeside(const Target& target, std::vector<std::string>& paths) {
    paths.push_back(lastBackupName(target.path));
    std::vector<std::pair<std::uint64_t, std::string>> numbered;
    Failure listed = forEachNameIn(target.folder(), [&](std::string_view name) {
        if (std::optional<std::uint64_t> number = numberOf(name, target.name)) {
            numbered.emplace_back(*number, std::string(name));
        }
    });
    std::sort(numbered.begin(), numbered.end());
    for (const auto& [number, name] : numbered) paths.push_back(besideTarget(target, name));
    return listed;
}

// When the file was last written: local time, to the minute.
std::string writtenAt(const struct stat& status) {
    std::tm local{};
    char text[32] = "";
    if (localtime_r(&status.st_mtime, &local) != nullptr) {
        (void)std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    }
    return text;
}

// Whether the regular file path begins as a collection document does.
bool beginsAsADocument(const char* path) {
    Descriptor fd = openForReading(path);
    if (!fd.isOpen()) return false;
    std::string start(documentStart.size(), '\0');
    return readUpTo(fd.get(), start.data(), start.size()) == start.size() && start == documentStart;
}

// What the file at path holds, in words.
std::string whatItHolds(const std::string& path, const struct stat& status) {
    if (!S_ISREG(status.st_mode)) return "not a regular file";
    if (status.st_size == 0) return "empty";
    std::optional<DocumentCount> count = countOfFile(path.c_str());
    if (!count) return "cannot be read";
    if (count->cds > 0) {
        return cdCount(count->cds) + ", " + std::to_string(count->songs) +
               (count->songs == 1 ? " song" : " songs");
    }
    return beginsAsADocument(path.c_str()) ? "no CD" : "not a collection";
}

struct KeptLine {
    std::string path;
    std::string when;
    std::string holds;
};

// The line of path, where a name stands there.
std::optional<KeptLine> lineOf(const std::string& path) {
    Target found;
    if (findTarget(path.c_str(), found) || !found.status) return std::nullopt;
    return KeptLine{path, writtenAt(*found.status), whatItHolds(path, *found.status)};
}

int refuseRestore(const std::string& file, const std::string& why) {
    tellOnTheSide("cannot restore " + file + ": " + why);
    return 2;
}

// The bytes of the regular file file, opened under the path rule and judged
// by its own status; empty with the words of the refusal otherwise.
std::optional<std::string> bytesToRestore(const std::string& file, const struct stat& found,
                                          std::string& why) {
    Descriptor fd = openForReading(file.c_str());
    if (!fd.isOpen()) {
        why = whyNotOpened(errno);
        return std::nullopt;
    }
    struct stat status {};
    if (systemCalls.fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !sameFile(status, found)) {
        why = "it changed while it was read";
        return std::nullopt;
    }
    std::string bytes;
    char piece[4096];
    ssize_t got;
    while ((got = readSome(fd.get(), piece, sizeof piece)) > 0) {
        bytes.append(piece, static_cast<std::size_t>(got));
    }
    if (got < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    return bytes;
}

// Says what a restore did: which file holds which collection now, and where
// the one it replaced is kept.
void tellRestored(const std::string& file, std::uint64_t cds, const ChangeOutcome& outcome,
                  const Target& saved) {
    tellOnTheSide(std::string(savedFile) + " now holds the collection of " + file + " (" +
                  cdCount(cds) + ")");
    tellWhatTheChangeKept(outcome);
    bool heldSomething =
        saved.status && S_ISREG(saved.status->st_mode) && saved.status->st_size > 0;
    if (outcome.numberedBackup.empty() && heldSomething) {
        tellOnTheSide("what " + std::string(savedFile) + " held before is kept as " +
                      lastBackupName(saved.path));
    }
}

// Makes bytes the content of FinalCDS.xml, as the save dialog would.
int restoreBytes(const std::string& file, const std::string& bytes, std::uint64_t cds,
                 const Target& saved) {
    if (std::optional<Refusal> refusal = checkWritable(savedFile, keepTheLastCollection)) {
        tellOnTheSide(refusalWords(*refusal));
        return 2;
    }
    ChangeOutcome outcome;
    try {
        outcome = replaceFile(savedFile, bytes, keepTheLastCollection);
    } catch (const std::bad_alloc&) {
        outcome.failure = ENOMEM;
    }
    for (const CleanUpFailure& left : outcome.cleanUp) {
        tellOnTheSide("cannot " + std::string(left.action) + " file " + left.path + ": " +
                      std::strerror(left.error) +
                      (left.keptAt.empty() ? "" : "; the older backup is kept as " + left.keptAt));
    }
    if (outcome.failure) {
        tellOnTheSide(changeFailureWords(outcome, "save") + "; nothing was restored");
        return 2;
    }
    tellRestored(file, cds, outcome, saved);
    return 0;
}

}  // namespace

int listKeptCollections(const char* file) {
    Target target;
    if (Failure failure = findTarget(file, target)) {
        tellOnTheSide("cannot open file " + std::string(file) + ": " + std::strerror(*failure));
        return 2;
    }
    std::vector<std::string> paths{file};
    Failure listed = keptBeside(target, paths);
    std::vector<KeptLine> lines;
    for (const std::string& path : paths) {
        if (std::optional<KeptLine> line = lineOf(path)) lines.push_back(std::move(*line));
    }
    std::size_t width = 0;
    for (const KeptLine& line : lines) width = std::max(width, line.path.size());
    for (const KeptLine& line : lines) {
        std::cout << line.path << std::string(width - line.path.size() + 2, ' ') << line.when
                  << "  " << line.holds << '\n';
    }
    if (listed) {
        tellOnTheSide("cannot read the folder of " + target.path + ": " + std::strerror(*listed) +
                      "; its numbered backups are not shown");
        return 2;
    }
    return lines.empty() ? 1 : 0;
}

int restoreCollection(const char* file) {
    Target from;
    if (Failure failure = findTarget(file, from))
        return refuseRestore(file, std::strerror(*failure));
    if (!from.status) return refuseRestore(file, std::strerror(ENOENT));
    if (!S_ISREG(from.status->st_mode)) return refuseRestore(file, "it is not a regular file");
    Target saved;
    bool savedStands = !findTarget(savedFile, saved) && saved.status;
    if (savedStands && sameFile(*saved.status, *from.status)) {
        return refuseRestore(file, "it is " + std::string(savedFile) + " itself");
    }
    std::string why;
    std::optional<std::string> bytes = bytesToRestore(file, *from.status, why);
    if (!bytes) return refuseRestore(file, why);
    std::istringstream document(*bytes);
    DocumentCount count = forEachCdIn(document, [](const StreamedCd&) {});
    if (count.cds == 0) return refuseRestore(file, "it holds no CD");
    return restoreBytes(file, *bytes, count.cds, saved);
}

int pointedAt(int status, bool onTheDefaultFile, std::optional<std::string_view> searched) {
    if (status != 1 || !onTheDefaultFile) return status;
    Target target;
    if (findTarget(savedFile, target)) return status;
    std::vector<std::string> paths;
    (void)keptBeside(target, paths);
    bool kept = std::any_of(paths.begin(), paths.end(),
                            [](const std::string& path) { return lineOf(path).has_value(); });
    if (!kept) return status;
    const std::string shown = "the collections kept beside it are shown by 'kandrel --backups'";
    if (!searched) {
        tellOnTheSide(target.path + " holds no CD; " + shown);
    } else {
        tellOnTheSide("no CD of " + target.path + " holds '" + std::string(*searched) + "'; " +
                      shown + " and searched by 'kandrel --search " + std::string(*searched) + " " +
                      target.path + "*'");
    }
    return status;
}
