// What the tests of the file layer share: the target and its contents, the
// changes as the save dialog makes them, what a change that failed must leave,
// and seams that refuse unnamed files or note the temporary names given.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "files.hpp"
#include "support.hpp"

inline void PrintTo(const Refusal& refusal, std::ostream* out) {
    const char* what = "?";
    switch (refusal.what) {
        case Where::file: what = "file"; break;
        case Where::replacing: what = "replacing"; break;
        case Where::folder: what = "folder"; break;
        case Where::reading: what = "reading"; break;
        case Where::backup: what = "backup"; break;
        case Where::numberedBackup: what = "numbered backup"; break;
    }
    *out << what << ": " << std::strerror(refusal.error);
}

namespace fs = std::filesystem;

inline const char* const target = "FinalCDS.xml";
inline const std::string oldContent = "<Data>\n <CD>\n  <Title>Old</Title>\n </CD>\n</Data>\n";
inline const std::string newContent = "<Data>\n <CD>\n  <Title>New</Title>\n </CD>\n</Data>\n";
inline const std::vector<std::string> fileAndBackup = {"FinalCDS.xml", "FinalCDS.xml~"};

// A backup of anything but an empty file or the worthless content.
inline const std::string worthless = "<Data>\n</Data>\n";
inline const BackupRule keepBackup{true, worthless};

// Replaces or empties the target, keeping a backup as the save dialog does.
inline Failure replaceTarget(std::string_view bytes = newContent) {
    return replaceFile(target, bytes, keepBackup).failure;
}

inline Failure emptyTarget() { return emptyFile(target, keepBackup).failure; }

inline Refusal fileRefused(int error) { return {Refusal::Of::file, error}; }

// The check's errno, whatever it refused.
inline Failure checkTarget() {
    std::optional<Refusal> refusal = checkWritable(target);
    return refusal ? Failure(refusal->error) : std::nullopt;
}

inline const std::string olderBackup = "<Data>\n <CD>\n  <Title>Older</Title>\n </CD>\n</Data>\n";

// The old file and an older backup in the folder, nothing else.
inline void writeOldFileAndOlderBackup() {
    fs::remove_all(target);
    fs::remove_all("FinalCDS.xml~");
    for (const std::string& name : folderEntries()) {
        if (name.starts_with("FinalCDS.xml.~")) fs::remove(name);
    }
    writeFile(target, oldContent);
    writeFile("FinalCDS.xml~", olderBackup);
}

inline bool sameInode(const char* a, const char* b) {
    struct stat first {
    }, second{};
    return ::stat(a, &first) == 0 && ::stat(b, &second) == 0 && first.st_ino == second.st_ino &&
           first.st_dev == second.st_dev;
}

// A change that failed left both files as they were: two files of their own,
// and nothing else in the folder.
inline void expectOldFileAndOlderBackup(const std::string& what) {
    EXPECT_EQ(readFile(target), oldContent) << what;
    EXPECT_EQ(readFile("FinalCDS.xml~"), olderBackup) << what;
    EXPECT_FALSE(sameInode(target, "FinalCDS.xml~")) << what;
    EXPECT_EQ(folderEntries(), fileAndBackup) << what;
}

// Nothing but the file and, where one was made, its backup of old stands in
// the folder.
inline void expectOnlyTheFileAndItsBackupOf(const std::string& old, const std::string& what) {
    std::vector<std::string> entries = folderEntries();
    EXPECT_TRUE(entries == std::vector<std::string>{target} || entries == fileAndBackup)
        << what << ": " << ::testing::PrintToString(entries);
    if (fs::exists("FinalCDS.xml~")) {
        EXPECT_EQ(readFile("FinalCDS.xml~"), old) << what;
    }
}

// Refuses files without a name with error, as a file system or a kernel
// without O_TMPFILE does.
inline int refuseTmpfile(int folder, const char* path, int flags, mode_t mode, int error) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = error;
        return -1;
    }
    return ::openat(folder, path, flags, mode);
}

inline int openWithoutUnnamedFiles(int folder, const char* path, int flags, mode_t mode) {
    return refuseTmpfile(folder, path, flags, mode, EOPNOTSUPP);
}

// Links refused as a file system or its rules refuse them: after
// refuseLinks(which, error), every link for which which(from, to) holds fails
// with error, and is counted in linksRefused; every other is made.
inline bool (*refusedLink)(std::string_view from, std::string_view to) = nullptr;
inline int refusedLinkError = 0;
inline int linksRefused = 0;

inline int refusingLinkat(int fromFolder, const char* from, int toFolder, const char* to,
                          int flags) {
    if (refusedLink && refusedLink(from, to)) {
        ++linksRefused;
        errno = refusedLinkError;
        return -1;
    }
    return ::linkat(fromFolder, from, toFolder, to, flags);
}

inline void refuseLinks(bool (*which)(std::string_view from, std::string_view to), int error) {
    refusedLink = which;
    refusedLinkError = error;
    linksRefused = 0;
    systemCalls.linkat = refusingLinkat;
}

// The links of an open file through /proc: without /proc they fail (ENOENT).
inline bool throughProc(std::string_view from, std::string_view) {
    return from.starts_with("/proc/");
}

// The links to a name that begins with refusedPrefix.
inline std::string refusedPrefix;
inline bool toRefusedPrefix(std::string_view, std::string_view to) {
    return to.starts_with(refusedPrefix);
}

// Names that a save or a backup gave through the seam: each file it created
// or linked under a temporary name, by its name in its folder.
inline std::vector<std::string> temporaryNames;

inline int recordingLinkat(int fromFolder, const char* from, int toFolder, const char* to,
                           int flags) {
    temporaryNames.emplace_back(to);
    return ::linkat(fromFolder, from, toFolder, to, flags);
}

// An open that notes every new file it creates (O_CREAT with O_EXCL), and
// refuses files without a name where unnamedFiles is false.
inline bool unnamedFilesAllowed = true;
inline int recordingOpenat(int folder, const char* path, int flags, mode_t mode) {
    if ((flags & O_CREAT) && (flags & O_EXCL)) temporaryNames.emplace_back(path);
    if (!unnamedFilesAllowed) return openWithoutUnnamedFiles(folder, path, flags, mode);
    return ::openat(folder, path, flags, mode);
}

// Whether name is .base.XXXXXX with the six X letters or digits.
inline bool isTemporaryNameOf(const std::string& name, const std::string& base) {
    std::string start = "." + base + ".";
    if (name.size() != start.size() + 6 || !name.starts_with(start)) return false;
    return std::all_of(name.end() - 6, name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}
