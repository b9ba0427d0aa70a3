// The collection looked up from the command line: a file's CDs listed, or
// those that hold a text, as "Auflisten" shows them, without the menu, a
// pause or a save.
#pragma once

#include <string>
#include <string_view>

#include "datastructure.hpp"

// Lists every CD of file; 0, or 2 when the file cannot be read.
int listCollection(const char* file);

// Lists the CDs of file in which text occurs; 0 when one did, 1 when none
// did, 2 when the file cannot be read.
int searchCollection(std::string_view text, const char* file);

// text with its letters in lower case: the ASCII letters and the German
// umlauts in UTF-8 (Ä, Ö, Ü); every other byte as it is.
std::string foldedCase(std::string_view text);

// Whether text (folded already) occurs in the CD's title or performer, or in
// a title or performer of one of its songs, letters compared without regard
// to case. An empty text occurs in every CD.
bool mentions(const sCD& cd, std::string_view foldedText);
