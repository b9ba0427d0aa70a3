// The way back: the collections kept beside the saved file, shown with what
// each holds, and any of them made the saved collection again, through the
// save's own protocol, so that the newest one is kept as well.
#pragma once

#include <optional>
#include <string_view>

// kandrel --backups FILE: one line on standard output for FILE, "FILE~" and
// every "FILE.~N~" that stands beside FILE's real file (in number order):
// its name, when it was last written (local time, to the minute), and how
// many CDs and songs it holds, or what it is instead. Only regular files are
// read, under the path rule. Status 0, 1 when none of them stands, 2 when
// FILE or its folder cannot be looked at (said on standard error).
int listKeptCollections(const char* file);

// kandrel --restore FILE: FinalCDS.xml takes FILE's bytes as a save would
// write them (whole or not at all, with its backups, so the collection it
// held is kept under a number), and standard error says which file holds
// which collection now. A FILE that does not stand, cannot be read, is no
// regular file, holds no CD or is FinalCDS.xml itself is refused, and
// nothing changes. Status 0, 2 when refused or when the change fails.
int restoreCollection(const char* file);

// What --list and --search end with: where they ran on the default file and
// found no CD (status 1) while collections are kept beside it, a line on
// standard error that says so and names the command that shows them. Gives
// status back.
int pointedAt(int status, bool onTheDefaultFile, std::optional<std::string_view> searched);
