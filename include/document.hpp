// The collection document: its lines, written from the table and read back
// into it. Where a document comes from or goes to is the collection file's
// (database.hpp); this room knows only the format.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

// The document's first line, its last line, and the whole document of an
// empty collection.
constexpr std::string_view documentStart = "<Data>\n";
constexpr std::string_view documentEnd = "</Data>\n";
constexpr std::string_view emptyDocument = "<Data>\n</Data>\n";
static_assert(emptyDocument.size() == documentStart.size() + documentEnd.size() &&
              emptyDocument.starts_with(documentStart) && emptyDocument.ends_with(documentEnd));

// The document of the whole collection, as a save writes it.
std::string collectionDocument();

// Writes the whole collection document to datei.
void saveCd(std::ostream& datei);

// Reads a collection document from datei and appends its CDs to the table;
// gives how many CD blocks it met, stored or left out. It shows a progress
// line, after a pause, for each CD and song, unless quiet; what does not fit
// into the table is read past and said at the end, on the screen or, quiet,
// on standard error. The stream is read in pieces of a fixed size, so memory
// stays the same whatever its length; a read error counts as its end, and a
// stream buffer that throws leaves the stream marked bad.
std::uint32_t readCollection(std::istream& datei, bool quiet = false);

// readCollection with its progress lines.
void loadCD(std::istream& datei);
