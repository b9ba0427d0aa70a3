// Console tools, in the order the data flows: the one reader of standard
// input and the one writer of standard output; the answers read through them;
// the screen, the banner and the pauses; number and text formatting; running
// times; and the sort comparators that several modules share.
#include "tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <thread>

#include "files.hpp"

namespace {

bool isDigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- Standard input ----------------------------------------------------------

namespace {

// Standard input, read ahead in large blocks. Nothing else reads it, so what
// is buffered here is never missed by anyone. The end of input is final.
struct InputBuffer {
    char bytes[1 << 16];
    std::size_t position = 0;
    std::size_t end = 0;
    bool ended = false;
};
InputBuffer input;

ssize_t readFromStandardInput(void* bytes, std::size_t count) {
    return ::read(STDIN_FILENO, bytes, count);
}

int pollOne(int fd, short events) {
    pollfd ready{fd, events, 0};
    return ::poll(&ready, 1, -1);
}

// Makes sure a byte is buffered, reading more when none is. Whatever was
// written is shown first, since the program may now wait. False at the end
// of input. A descriptor that is not ready yet (non-blocking, set so by
// whoever handed it over) is waited for, its flags left as they are; any
// other read error throws ConsoleFailure.
bool inputAvailable() {
    if (input.position < input.end) return true;
    if (input.ended) return false;
    flushStandardOutput();
    for (;;) {
        ssize_t got = readStandardInput(input.bytes, sizeof input.bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            (void)waitUntilReady(STDIN_FILENO, POLLIN);
            continue;
        }
        if (got < 0) throw ConsoleFailure("cannot read standard input", errno);
        input.position = 0;
        input.end = static_cast<std::size_t>(got);
        input.ended = got == 0;
        return !input.ended;
    }
}

std::string_view bufferedInput() {
    return {input.bytes + input.position, input.end - input.position};
}

}  // namespace

ssize_t (*readStandardInput)(void* bytes, std::size_t count) = readFromStandardInput;
int (*waitUntilReady)(int fd, short events) = pollOne;

void restartStandardInput() { input = InputBuffer{}; }

int peekInputByte() {
    if (!inputAvailable()) return endOfInputByte;
    return static_cast<unsigned char>(input.bytes[input.position]);
}

int takeInputByte() {
    if (!inputAvailable()) return endOfInputByte;
    return static_cast<unsigned char>(input.bytes[input.position++]);
}

void skipWhiteSpaceAcrossLines() {
    while (inputAvailable()) {
        if (!isCSpace(static_cast<unsigned char>(input.bytes[input.position]))) return;
        ++input.position;
    }
    throw EndOfInput{};
}

void skipDigits(int base) {
    while (inputAvailable()) {
        // Whole blocks at a time: a run of digits may be as long as the input.
        const char* at = input.bytes + input.position;
        const char* end = input.bytes + input.end;
        while (at < end && digitValue(static_cast<unsigned char>(*at)) < base) ++at;
        input.position = static_cast<std::size_t>(at - input.bytes);
        if (at < end) return;
    }
}

void clearBuffer() {
    while (inputAvailable()) {
        std::string_view rest = bufferedInput();
        const void* lineFeed = std::memchr(rest.data(), '\n', rest.size());
        if (lineFeed != nullptr) {
            input.position +=
                static_cast<std::size_t>(static_cast<const char*>(lineFeed) - rest.data()) + 1;
            return;
        }
        input.position = input.end;
    }
}

// ---- Standard output ---------------------------------------------------------

namespace {

ssize_t writeToStandardOutput(const void* bytes, std::size_t count) {
    return ::write(STDOUT_FILENO, bytes, count);
}

// Standard output, the mirror of the reader: a fixed buffer written out over
// writeStandardOutput when the program waits, pauses or ends, or when it is
// full. Interrupted and short writes are taken up again, a descriptor that is
// not ready is waited for; any other error is kept, the rest of the output is
// dropped, and flushStandardOutput reports it.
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
        while (error == 0 && !pending.empty()) {
            ssize_t written = writeStandardOutput(pending.data(), pending.size());
            if (written < 0 && errno == EINTR) continue;
            if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                (void)waitUntilReady(STDOUT_FILENO, POLLOUT);
                continue;
            }
            if (written <= 0) {
                error = written < 0 ? errno : EIO;
                break;
            }
            pending.remove_prefix(static_cast<std::size_t>(written));
        }
        return error == 0;
    }

    char bytes[1 << 16];
};
// Never destroyed: std::cout is flushed once more when the program ends,
// after the other objects of this file are gone.
OutputWriter& output = *new OutputWriter;

// What std::cout wrote to before the program took it over: tests that have
// redirected it keep their own buffer.
std::streambuf* const untouchedStandardOutput = std::cout.rdbuf();

// Opens /dev/null in place of a closed standard descriptor, the wrong way
// round for it (reading standard output, writing standard input), so that
// using it fails and is reported, and no file the program opens lands on it.
void reopenIfClosed(int fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return;
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
    }
}

}  // namespace

ssize_t (*writeStandardOutput)(const void* bytes, std::size_t count) = writeToStandardOutput;

void startConsole() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) reopenIfClosed(fd);
    if (std::cout.rdbuf() == untouchedStandardOutput) std::cout.rdbuf(&output);
    outputIsTerminal();
}

std::streambuf* standardOutputBuffer() { return &output; }

void flushStandardOutput() {
    std::cout.flush();
    if (output.error != 0) throw ConsoleFailure("write error", output.error);
}

void restartStandardOutput() {
    output.restart();
    std::cout.clear();
}

// ---- Answers -----------------------------------------------------------------

namespace {

// Reads an unsigned decimal number as "%u" does after the white space:
// an optional sign, then digits. Empty when there are no digits, or when the
// number does not fit in 32 bits (negative numbers other than 0 included).
std::optional<std::uint32_t> readUnsignedDecimal() {
    skipWhiteSpaceAcrossLines();
    bool negative = false;
    int c = peekInputByte();
    if (c == '+' || c == '-') {
        negative = c == '-';
        takeInputByte();
    }
    if (!isDigit(peekInputByte())) return std::nullopt;
    std::uint64_t value = 0;
    bool tooLarge = false;
    while (!tooLarge && isDigit(peekInputByte())) {
        value = value * 10 + static_cast<std::uint64_t>(takeInputByte() - '0');
        tooLarge = value > std::numeric_limits<std::uint32_t>::max();
    }
    if (tooLarge) skipDigits(10);
    if (tooLarge || (negative && value != 0)) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the UTF-8 sequence that lead begins, 0 when it begins none.
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The first maxLength bytes of text, less the start of a UTF-8 character
// that the cut would split; bytes that are no UTF-8 are cut where they fall.
std::string cutWholeCharacters(std::string text, std::size_t maxLength) {
    if (text.size() <= maxLength) return text;
    std::size_t cut = maxLength;
    for (std::size_t back = 1; back <= 3 && back <= maxLength; ++back) {
        auto byte = static_cast<unsigned char>(text[maxLength - back]);
        if (isContinuationByte(byte)) continue;
        std::size_t start = maxLength - back;
        std::size_t length = sequenceLength(byte);
        bool whole = length > back && start + length <= text.size();
        for (std::size_t i = start + 1; whole && i < start + length; ++i) {
            whole = isContinuationByte(static_cast<unsigned char>(text[i]));
        }
        if (whole) cut = start;
        break;
    }
    text.resize(cut);
    return text;
}

}  // namespace

void waitForEnter() {
    std::cout << "\nBitte Eingabetaste druecken ...";
    clearBuffer();
}

int askYesOrNo(std::string_view Question) {
    for (;;) {
        std::cout << Question;
        int answer = takeInputByte();
        if (answer == endOfInputByte) throw EndOfInput{};
        if (answer != '\n') clearBuffer();
        if (answer == 'j' || answer == 'J') return 1;
        if (answer == 'n' || answer == 'N') return 0;
    }
}

std::string readAnswerLine(std::uint32_t maxLength) {
    if (!inputAvailable()) throw EndOfInput{};
    std::string answer;
    while (answer.size() < maxLength && inputAvailable()) {
        std::string_view rest = bufferedInput();
        rest = rest.substr(0, std::min<std::size_t>(rest.size(), maxLength - answer.size()));
        std::size_t lineEnd = std::min(rest.find('\n'), rest.size());
        answer.append(rest.data(), lineEnd);
        input.position += lineEnd;
        if (lineEnd < rest.size()) break;
    }
    clearBuffer();
    // A NUL byte ends a text, as it does in the collection file.
    answer.resize(untilNul(answer).size());
    return answer;
}

int getText(std::string_view prompt, std::uint32_t maxLength, Text* pointerToString,
            int stringOption) {
    if (pointerToString == nullptr) return 0;
    pointerToString->reset();
    // Up to three bytes more are read, to see whether the cut splits a character.
    std::uint32_t readLength =
        maxLength + std::min(3u, std::numeric_limits<std::uint32_t>::max() - maxLength);
    for (;;) {
        std::cout << prompt << '\n';
        std::string answer = cutWholeCharacters(readAnswerLine(readLength), maxLength);
        if (!answer.empty()) {
            *pointerToString = std::move(answer);
            return 1;
        }
        if (stringOption != 0) return 1;
    }
}

void getNumber(std::string_view prompt, std::uint32_t* pointerToInteger, std::uint32_t min,
               std::uint32_t max) {
    for (;;) {
        std::cout << prompt << '\n';
        std::optional<std::uint32_t> number = readUnsignedDecimal();
        clearBuffer();
        if (number && *number >= min && *number <= max) {
            *pointerToInteger = *number;
            return;
        }
    }
}

// ---- The screen, the banner and the pauses -------------------------------------

namespace {

void sleepOnSteadyClock(std::chrono::nanoseconds duration) {
    // sleep_for waits on the steady clock, so a change of the wall clock
    // neither shortens nor stretches the pause.
    std::this_thread::sleep_for(duration);
}

bool standardOutputIsTerminal() {
    // Asked once, at start-up: the answer cannot change during a run.
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal;
}

}  // namespace

void (*sleepFunction)(std::chrono::nanoseconds duration) = sleepOnSteadyClock;
bool (*outputIsTerminal)() = standardOutputIsTerminal;

void clearScreen() {
    if (outputIsTerminal()) std::cout << "\033[H\033[2J";
}

void printLogo() {
    int fd = openForReading("Logo.txt");
    if (fd < 0) {
        std::cout << "Logo not found\n\n";
        return;
    }
    char piece[4096];
    // A read error ends the banner, as its end does.
    for (ssize_t got; (got = readSome(fd, piece, sizeof piece)) > 0;) std::cout.write(piece, got);
    closeQuietly(fd);
    std::cout << "\n\n";
}

void delay(float number_of_seconds) {
    // What was written stands on the screen during the pause.
    flushStandardOutput();
    if (!(number_of_seconds > 0.0f)) return;
    sleepFunction(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(static_cast<double>(number_of_seconds))));
}

void printLine(char zeichen, std::uint32_t limit) {
    std::cout << std::string(limit, zeichen) << "\n\n";
}

void spacesRemove(std::string_view* zeilenanfang, std::string_view zeile) {
    std::size_t first = zeile.find_first_not_of(" \t");
    *zeilenanfang =
        first == std::string_view::npos ? zeile.substr(zeile.size()) : zeile.substr(first);
}

// ---- Number and text formatting ------------------------------------------------

int digitValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

void appendWithMinimumDigits(std::string& out, long long value, int digits) {
    unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    // Built from the right in a local buffer, then appended at once.
    char text[48];
    char* end = text + sizeof text;
    char* first = end;
    do {
        *--first = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    for (int pad = std::min(digits, 40) - static_cast<int>(end - first); pad > 0; --pad)
        *--first = '0';
    if (value < 0) *--first = '-';
    out.append(first, end);
}

void appendZeroPadded(std::string& out, long long value, int width) {
    appendWithMinimumDigits(out, value, value < 0 ? width - 1 : width);
}

std::string_view untilNul(std::string_view text) { return text.substr(0, text.find('\0')); }

std::int32_t leadingInteger(std::string_view text) {
    std::size_t position = 0;
    while (position < text.size() && isCSpace(static_cast<unsigned char>(text[position]))) {
        ++position;
    }
    bool negative = false;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    while (position < text.size() && isDigit(static_cast<unsigned char>(text[position]))) {
        magnitude = std::min(limit, magnitude * 10 + (text[position] - '0'));
        ++position;
    }
    std::int64_t value = negative ? -magnitude : std::min(magnitude, limit - 1);
    return static_cast<std::int32_t>(value);
}

// ---- Durations and the total line ----------------------------------------------

void appendTotalTime(std::string& out, int a) {
    int hh = a / 3600;
    int mm = (a - 3600 * hh) / 60;
    int ss = a - 3600 * hh - 60 * mm;
    out += "\nGesamtlaufzeit : ";
    if (hh > 0) {
        appendWithMinimumDigits(out, hh, 2);
        out += ':';
    }
    appendWithMinimumDigits(out, mm, 2);
    out += ':';
    appendWithMinimumDigits(out, ss, 2);
    out += '\n';
}

void addTime(int a) {
    std::string line;
    appendTotalTime(line, a);
    std::cout << line;
}

int durationConverter(sTime a) {
    // Unsigned arithmetic wraps instead of overflowing; the result is the
    // low 32 bits read as a signed number.
    std::uint32_t seconds = a.hours * 3600u + a.minutes * 60u + a.seconds;
    return static_cast<int>(static_cast<std::int32_t>(seconds));
}

// ---- The comparators -----------------------------------------------------------

int numSort(const void* num1, const void* num2) {
    auto difference =
        reinterpret_cast<std::uintptr_t>(num1) - reinterpret_cast<std::uintptr_t>(num2);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(difference));
}

int stringSort(const void* string1, const void* string2) {
    // An absent text sorts after every present one; two absent texts are equal.
    if (string1 == nullptr || string2 == nullptr) {
        return (string1 == nullptr) - (string2 == nullptr);
    }
    return std::strcmp(static_cast<const char*>(string1), static_cast<const char*>(string2));
}
