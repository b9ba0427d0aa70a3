// Console tools: line-oriented answers from standard input, the Enter pause,
// screen clearing, separator rows, the banner and pauses. Also the small
// helpers that several modules share: number formatting, a CD's total
// running time, seconds of a duration and the sort comparators. The bytes of
// the answers and the screen pass through the standard streams (streams.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "datastructure.hpp"

// Thrown by every routine that needs an answer when standard input has ended.
// main catches it and ends the program; nothing is written on the way out.
struct EndOfInput : std::exception {
    const char* what() const noexcept override { return "end of standard input"; }
};

// Writes the clear-screen sequence when standard output is a terminal,
// nothing otherwise.
void clearScreen();

// Holds text (lines for standard error) to be written again just after the
// next clear of a terminal, so that what was said is still seen under the
// screen that follows; nothing where standard output is no terminal.
void repeatAfterTheNextClear(std::string_view text);

// Discards standard input up to and including the next line break; returns
// quietly at end of input.
void clearBuffer();

// Shows "\nBitte Eingabetaste druecken ..." and waits for a line.
void waitForEnter();

// Asks Question until the first character of an answer line is j/J (1) or
// n/N (0). Throws EndOfInput when input ends first.
int askYesOrNo(std::string_view Question);

// Copies "Logo.txt" to the screen, or says that it is missing. A banner that
// is neither a regular file nor a pipe counts as missing.
void printLogo();

// Pauses for the given time without using the processor (a sleep, taken up
// again when a signal cuts it short).
void delay(float number_of_seconds);

// Writes zeichen limit times, then a line break and an empty line.
void printLine(char zeichen, std::uint32_t limit);

// Reads at most maxLength characters of the next answer line (the rest of the
// line is dropped). Throws EndOfInput when no line is left.
std::string readAnswerLine(std::uint32_t maxLength);

// Asks for a text of at most maxLength characters and stores it through
// pointerToString. An empty answer is asked again when stringOption is 0 and
// leaves the text absent otherwise. Returns 0 only when pointerToString is
// null (nothing is asked then), 1 otherwise.
int getText(std::string_view prompt, std::uint32_t maxLength, Text* pointerToString,
            int stringOption);

// Asks for an unsigned decimal number until one in min .. max is given and
// stores it through pointerToInteger. Numbers beyond 32 bits are refused.
void getNumber(std::string_view prompt, std::uint32_t* pointerToInteger, std::uint32_t min,
               std::uint32_t max);

// Stores in *zeilenanfang the rest of zeile from its first character that is
// neither a blank nor a tab.
void spacesRemove(std::string_view* zeilenanfang, std::string_view zeile);

// Prints the total line of one CD's running time of a seconds.
void addTime(int a);

// The duration in seconds, in 32-bit arithmetic; no validity rule applies.
int durationConverter(sTime a);

// Sort comparators. A key travels in the argument itself: numSort gets the
// number (its low 32 bits, as a signed number), stringSort the text pointer
// (null for an absent text). Negative means the first key sorts before the
// second, zero that they are equal.
int numSort(const void* num1, const void* num2);
int stringSort(const void* string1, const void* string2);

// White space as the C library's isspace sees it in the "C" locale.
constexpr bool isCSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Skips white space on standard input, across lines. Throws EndOfInput when
// nothing else is left.
void skipWhiteSpaceAcrossLines();

// The value of a digit of a number in any base up to 16 (0-9, a-f, A-F);
// 99 for any other character.
int digitValue(int c);

// Discards the digits of the given base that come next on standard input, a
// block at a time: the rest of a number too large to keep.
void skipDigits(int base);

// Formatting helpers for the program's number fields. The append forms add
// to a text being built, so that a long screen or file is written at once.
void appendWithMinimumDigits(std::string& out, long long value, int digits);  // like "%.2i"
void appendZeroPadded(std::string& out, long long value, int width);          // like "%02i"

// Appends the total line of addTime for a seconds.
void appendTotalTime(std::string& out, long long a);

// The part of a text before its first NUL byte: texts end there.
std::string_view untilNul(std::string_view text);

// Converts the start of text as the C library's atoi does (leading white
// space, an optional sign, decimal digits), saturating at the int32 limits.
std::int32_t leadingInteger(std::string_view text);
