// The standard streams: the one reader of standard input and the one writer
// of standard output, over the system call table. It knows nothing of
// answers, menus or CDs: bytes come in and go out, and a failure of either
// stream comes out as ConsoleFailure.
#pragma once

#include <cstddef>
#include <exception>
#include <streambuf>
#include <string_view>

// Thrown when standard input cannot be read or standard output cannot be
// written (other than by a plain end of input). main reports it on standard
// error as "kandrel: <what>: <the system's text>" and ends with status 2,
// touching no file.
struct ConsoleFailure : std::exception {
    ConsoleFailure(const char* failed, int errorNumber) : action(failed), error(errorNumber) {}
    const char* what() const noexcept override { return action; }
    const char* action;  // "write error" or "cannot read standard input"
    int error;
};

// Called once at start-up: descriptors 0, 1 and 2 are made sure to be open,
// so that no file the program opens can take their place, and std::cout
// writes through the program's own buffer from then on.
void startStandardStreams();

// Whether standard output is a terminal (systemCalls.isatty), as asked when
// it started or restarted; false until then.
bool outputIsTerminal();

// ---- Standard output

// The buffer through which std::cout writes to standard output. It is
// written out whenever the program waits for input, pauses or ends, and when
// it is full. After a failed write the rest of the output is dropped.
std::streambuf* standardOutputBuffer();

// Writes out what the buffer holds. Throws ConsoleFailure when that, or an
// earlier write, failed.
void flushStandardOutput();

// Forgets what is buffered for standard output and an earlier write error,
// and asks again whether it is a terminal.
void restartStandardOutput();

// ---- Standard input
//
// Standard input is read ahead in large blocks. Each function below that
// hands out input first throws ConsoleFailure when a write to standard output
// has failed, so that no answer is acted on once the screen is gone; and
// before it waits for more input, it writes out what was written.

// The next byte (0 to 255) without taking it, or taking it; endOfInputByte
// once input has ended. The end of input is final.
constexpr int endOfInputByte = -1;
int peekInputByte();
int takeInputByte();

// What is read ahead: at least one byte, reading more when none is left;
// empty once input has ended.
std::string_view bufferedInput();

// Takes the first count bytes of what bufferedInput gave.
void consumeInput(std::size_t count);

// Forgets what was read ahead and the end of input, so that reading starts
// afresh (a new input source).
void restartStandardInput();
