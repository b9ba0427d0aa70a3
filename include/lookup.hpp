// The collection looked up from the command line: the CDs of one or more
// files listed, or those that hold a text, as "Auflisten" shows them, without
// the menu, a pause or a save.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cds.hpp"

// Lists every CD of each file, every song of it, read as a stream in bounded
// memory (no limit of the menu's table); with more than one file, each
// file's CDs follow a line "==> FILE <==", and a file without any is left
// out. Statuses as grep's: 0 when a CD was listed, 1 when none was, 2 when a
// file could not be opened or read (said on standard error; the others are
// still read).
int listCollection(const std::vector<std::string>& files);

// The same for the CDs in which text occurs.
int searchCollection(std::string_view text, const std::vector<std::string>& files);

// text with its letters in lower case: the ASCII letters and the German
// umlauts in UTF-8 (Ä, Ö, Ü); every other byte as it is.
std::string foldedCase(std::string_view text);

// Whether text (folded already) occurs in the CD's title or performer, or in
// a title or performer of one of its songs, letters compared without regard
// to case. An empty text occurs in every CD.
bool mentions(const CdView& cd, std::string_view foldedText);
