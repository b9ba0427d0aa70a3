// The collection document: its lines, written from the table and read back
// into it. Where a document comes from or goes to is the collection file's
// (database.hpp); this room knows only the format.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "datastructure.hpp"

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

// What one reading of a collection document met: how many CD blocks, stored
// or left out, and whether a CD or a song did not fit into the table.
struct CollectionRead {
    std::uint32_t blocks = 0;
    bool leftSomethingOut = false;
};

// Reads a collection document from datei and appends its CDs to the table;
// gives what it met. It shows a progress
// line, after a pause, for each CD and song, unless quiet; what does not fit
// into the table is read past and said at the end, on the screen or, quiet,
// on standard error. The stream is read in pieces of a fixed size, so memory
// stays the same whatever its length; a read error counts as its end, and a
// stream buffer that throws leaves the stream marked bad.
CollectionRead readCollection(std::istream& datei, bool quiet = false);

// readCollection with its progress lines.
void loadCD(std::istream& datei);

// One CD of a document as it is streamed: every song of it, none left out.
struct StreamedCd {
    Text title;
    Text artist;
    std::uint32_t publicationYear = 0;
    std::vector<sSong> songs;
};

// How many CD blocks and song blocks a document holds.
struct DocumentCount {
    std::uint64_t cds = 0;
    std::uint64_t songs = 0;
};

// Reads a collection document from datei as readCollection does, but into no
// table: calls each with every CD in turn, with all of its songs, and keeps
// a CD only until the next one is read, so memory stays that of the largest
// CD. Gives how many CDs and songs it met; nothing is shown.
DocumentCount forEachCdIn(std::istream& datei, const std::function<void(const StreamedCd&)>& each);
