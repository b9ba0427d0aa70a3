// The standard streams: standard input read ahead into one buffer, standard
// output written from one buffer, both over the system call table, and the
// guard that keeps descriptors 0, 1 and 2 open.
#include "streams.hpp"

#include <fcntl.h>

#include <cerrno>
#include <iostream>
#include <new>

#include "syscalls.hpp"

namespace {

// ---- Standard output ---------------------------------------------------------

// A fixed buffer written out with writeAll when the program waits, pauses or
// ends, or when it is full. The first error is kept, the rest of the output
// is dropped, and flushStandardOutput reports it.
class OutputWriter : public std::streambuf {
  public:
    OutputWriter() { setp(bytes, bytes + sizeof bytes); }

    int error = 0;

    void restart() {
        error = 0;
        setp(bytes, bytes + sizeof bytes);
    }

  protected:
    int_type overflow(int_type c) override {
        if (!writeBuffered()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override { return writeBuffered() ? 0 : -1; }

  private:
    bool writeBuffered() {
        std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
        setp(bytes, bytes + sizeof bytes);
        if (error == 0 && !pending.empty()) {
            if (Failure failure = writeAll(STDOUT_FILENO, pending)) error = *failure;
        }
        return error == 0;
    }

    char bytes[1 << 16];
};
// Never destroyed: std::cout is flushed once more when the program ends,
// after the other objects of this file are gone. Made in storage of its own,
// so that nothing is allocated before main.
alignas(OutputWriter) unsigned char outputStorage[sizeof(OutputWriter)];
OutputWriter& output = *::new (outputStorage) OutputWriter;

void throwIfOutputFailed() {
    if (output.error != 0) throw ConsoleFailure("write error", output.error);
}

// ---- Standard input ----------------------------------------------------------

// Standard input, read ahead in large blocks. Nothing else reads it, so what
// is buffered here is never missed by anyone. The end of input is final.
struct InputBuffer {
    char bytes[1 << 16];
    std::size_t position = 0;
    std::size_t end = 0;
    bool ended = false;
};
InputBuffer input;

// Makes sure a byte is buffered, reading more when none is; false at the end
// of input. Nothing is handed out once the screen is gone, and whatever was
// written is shown before the program may wait.
bool inputAvailable() {
    throwIfOutputFailed();
    if (input.position < input.end) return true;
    if (input.ended) return false;
    flushStandardOutput();
    ssize_t got = readSome(STDIN_FILENO, input.bytes, sizeof input.bytes);
    if (got < 0) throw ConsoleFailure("cannot read standard input", errno);
    input.position = 0;
    input.end = static_cast<std::size_t>(got);
    input.ended = got == 0;
    return !input.ended;
}

// ---- Closed descriptors ------------------------------------------------------

// Opens /dev/null in place of a closed standard descriptor, the wrong way
// round for it (reading standard output, writing standard input), so that
// using it fails and is reported, and no file the program opens lands on it.
void reopenIfClosed(int fd) {
    if (systemCalls.getFlags(fd) >= 0 || errno != EBADF) return;
    int opened =
        systemCalls.openat(AT_FDCWD, "/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY, 0);
    if (opened >= 0 && opened != fd) {
        systemCalls.dup2(opened, fd);
        systemCalls.close(opened);
    }
}

// Whether standard output is a terminal: asked once when it starts, since
// the answer cannot change during a run.
bool outputTerminal = false;

void askWhetherOutputIsTerminal() { outputTerminal = systemCalls.isatty(STDOUT_FILENO) == 1; }

}  // namespace

void startStandardStreams() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) reopenIfClosed(fd);
    askWhetherOutputIsTerminal();
    std::cout.rdbuf(&output);
}

bool outputIsTerminal() { return outputTerminal; }

std::streambuf* standardOutputBuffer() { return &output; }

void flushStandardOutput() {
    std::cout.flush();
    throwIfOutputFailed();
}

void restartStandardOutput() {
    output.restart();
    std::cout.clear();
    askWhetherOutputIsTerminal();
}

int peekInputByte() {
    if (!inputAvailable()) return endOfInputByte;
    return static_cast<unsigned char>(input.bytes[input.position]);
}

int takeInputByte() {
    if (!inputAvailable()) return endOfInputByte;
    return static_cast<unsigned char>(input.bytes[input.position++]);
}

std::string_view bufferedInput() {
    if (!inputAvailable()) return {};
    return {input.bytes + input.position, input.end - input.position};
}

void consumeInput(std::size_t count) { input.position += count; }

void restartStandardInput() { input = InputBuffer{}; }
