// Song durations (text form, validation, console input, display, the line of
// the collection file), calendar dates (splitting and validation) and the
// current year of the clock.
#pragma once

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>
#include <string_view>

#include "datastructure.hpp"

// Parses "hh:mm:ss" or "mm:ss" (one or two digits per field, no blanks) into
// *Dauer and returns 1 when the duration is valid: two or three fields,
// hours <= 23, minutes and seconds <= 59, and not zero. The values are stored
// even when invalid, except when a character follows a complete third field:
// then *Dauer is left untouched.
int getTimeFromString(std::string_view Input, sTime* Dauer);

// Asks for a duration until the answer is valid and stores it in *Dauer.
// Throws EndOfInput when input ends first.
void inputTime(std::string_view prompt, sTime* Dauer);

// Shows a duration as mm:ss, or hh:mm:ss when it has hours or forcePrintHour
// is set. No line break.
void printTime(sTime Dauer, int forcePrintHour);

// Writes the Duration line of the collection file.
void printTimeIntofile(std::ostream& datei, sTime Dauer);

// The append forms of printTime and printTimeIntofile, for texts being built.
void appendTime(std::string& out, sTime Dauer, int forcePrintHour);
void appendTimeLine(std::string& out, sTime Dauer);

// Calendar dates. Every test returns -1 for true and 0 for false.
int isLeapYear(int year);
int CheckYear(int year);
int CheckMonth(int month);
int Checkday(int day, int month, int year);
int isDateValid(sDate date);

// The numbers of a date text "day:month:year". A field whose colon is missing
// gives 0; colons are looked for from the second character on.
int getDay(std::string_view day);
int getMonth(std::string_view month);
int getYear(std::string_view Year);

// -1 when the text holds at most two colons after its first character.
int brake_points_check(std::string_view date);

// Fills *date from the text and returns -1 when it is a valid date with at
// most two colons.
int getDateFromString(std::string_view input, sDate* date);

// The calendar year of the clock (systemCalls.time) in local time; 0 when it
// cannot be told.
std::uint32_t currentYear();
