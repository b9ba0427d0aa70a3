// Console tools, in the order the data flows: the answers read from standard
// input; the screen, the banner and the pauses; number and text formatting;
// running times; and the sort comparators that several modules share. The
// bytes themselves come and go through the standard streams (src/streams.cpp).
#include "tools.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <optional>
#include <string_view>

#include "reading.hpp"
#include "streams.hpp"
#include "syscalls.hpp"

namespace {

bool isDigit(int c) { return c >= '0' && c <= '9'; }

// Takes bytes of standard input while keep(byte) holds, a block at a time: a
// run may be as long as the input. True when a byte that ends the run stands
// next, false at the end of input.
template <typename Keep>
bool takeInputWhile(Keep keep) {
    for (std::string_view ahead; !(ahead = bufferedInput()).empty();) {
        auto stop = std::find_if_not(ahead.begin(), ahead.end(),
                                     [&](char c) { return keep(static_cast<unsigned char>(c)); });
        consumeInput(static_cast<std::size_t>(stop - ahead.begin()));
        if (stop != ahead.end()) return true;
    }
    return false;
}

}  // namespace

// ---- Reading lines and numbers ------------------------------------------------

void skipWhiteSpaceAcrossLines() {
    if (!takeInputWhile(isCSpace)) throw EndOfInput{};
}

void skipDigits(int base) {
    takeInputWhile([base](unsigned char c) { return digitValue(c) < base; });
}

void clearBuffer() {
    for (std::string_view ahead; !(ahead = bufferedInput()).empty();) {
        std::size_t lineFeed = ahead.find('\n');
        if (lineFeed != std::string_view::npos) {
            consumeInput(lineFeed + 1);
            return;
        }
        consumeInput(ahead.size());
    }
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
    std::string_view ahead = bufferedInput();
    if (ahead.empty()) throw EndOfInput{};
    std::string answer;
    while (answer.size() < maxLength && !ahead.empty()) {
        ahead = ahead.substr(0, std::min<std::size_t>(ahead.size(), maxLength - answer.size()));
        std::size_t lineEnd = std::min(ahead.find('\n'), ahead.size());
        answer.append(ahead.data(), lineEnd);
        consumeInput(lineEnd);
        if (lineEnd < ahead.size()) break;
        ahead = bufferedInput();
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

// What repeatAfterTheNextClear holds; empty, it allocates nothing before main.
std::string heldForTheScreen;

}  // namespace

void clearScreen() {
    if (!outputIsTerminal()) return;
    std::cout << "\033[H\033[2J";
    if (heldForTheScreen.empty()) return;
    flushStandardOutput();
    std::cerr << heldForTheScreen;
    heldForTheScreen.clear();
}

void repeatAfterTheNextClear(std::string_view text) {
    if (outputIsTerminal()) heldForTheScreen += text;
}

namespace {

// Writes text with every control character but tab and line feed in a
// visible form, as "^[" for escape and "^?" for delete, so that a banner
// cannot retitle or scramble the terminal.
void writeVisibly(std::string_view text) {
    while (!text.empty()) {
        auto control = std::find_if(text.begin(), text.end(), [](char c) {
            auto byte = static_cast<unsigned char>(c);
            return (byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7f;
        });
        auto plain = static_cast<std::size_t>(control - text.begin());
        std::cout.write(text.data(), static_cast<std::streamsize>(plain));
        if (control == text.end()) return;
        std::cout << '^' << static_cast<char>(*control ^ 0x40);
        text.remove_prefix(plain + 1);
    }
}

// Whether the banner is one the user may trust: the user's own or root's,
// not one that another user left in a shared folder.
bool isOwnBanner(int fd) {
    struct stat status {};
    if (systemCalls.fstat(fd, &status) != 0) return false;
    return status.st_uid == systemCalls.geteuid() || status.st_uid == 0;
}

}  // namespace

void printLogo() {
    Descriptor fd = openForReading("Logo.txt");
    if (!fd.isOpen() || !isOwnBanner(fd.get())) {
        std::cout << "Logo not found\n\n";
        return;
    }
    char piece[4096];
    // A read error ends the banner, as its end does.
    for (ssize_t got; (got = readSome(fd.get(), piece, sizeof piece)) > 0;) {
        writeVisibly({piece, static_cast<std::size_t>(got)});
    }
    fd.reset();
    std::cout << "\n\n";
}

void delay(float number_of_seconds) {
    // What was written stands on the screen during the pause.
    flushStandardOutput();
    if (!(number_of_seconds > 0.0f)) return;
    auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(static_cast<double>(number_of_seconds)));
    constexpr long long perSecond = 1'000'000'000;
    timespec left{static_cast<std::time_t>(duration.count() / perSecond),
                  static_cast<long>(duration.count() % perSecond)};
    // A signal that cuts the pause short is taken up with the time left.
    while (systemCalls.nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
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

void appendTotalTime(std::string& out, long long a) {
    long long hh = a / 3600;
    long long mm = (a - 3600 * hh) / 60;
    long long ss = a - 3600 * hh - 60 * mm;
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

namespace {

// A numeric key: the low 32 bits of the argument, read as a signed number,
// so that a key widened with or without its sign is the same key.
std::int32_t numberIn(const void* key) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key)));
}

}  // namespace

int numSort(const void* num1, const void* num2) {
    // Compared, not subtracted: a difference of 2^31 or more would wrap.
    std::int32_t a = numberIn(num1);
    std::int32_t b = numberIn(num2);
    return (a > b) - (a < b);
}

int stringSort(const void* string1, const void* string2) {
    // An absent text sorts after every present one; two absent texts are equal.
    if (string1 == nullptr || string2 == nullptr) {
        return (string1 == nullptr) - (string2 == nullptr);
    }
    return std::strcmp(static_cast<const char*>(string1), static_cast<const char*>(string2));
}
