// The numbered-menu routine that the main menu and the sort dialog share.
#include "menu.hpp"

#include <iostream>
#include <limits>
#include <optional>

#include "streams.hpp"
#include "tools.hpp"

namespace {

// Reads one integer in the notation of "%i": white space (line breaks
// included) first, an optional sign, then 0x/0X and hex digits, a leading 0
// and octal digits, or decimal digits. Empty when no number is there, or when
// it does not fit in an int. Throws EndOfInput when only white space is left.
std::optional<int> readMenuNumber() {
    skipWhiteSpaceAcrossLines();
    bool negative = false;
    if (peekInputByte() == '+' || peekInputByte() == '-') negative = takeInputByte() == '-';
    if (digitValue(peekInputByte()) > 9) return std::nullopt;

    int base = 10;
    if (peekInputByte() == '0') {
        takeInputByte();
        base = 8;
        if (peekInputByte() == 'x' || peekInputByte() == 'X') {
            takeInputByte();
            base = 16;
        }
    }
    constexpr long long tooLarge = std::numeric_limits<long long>::max() / 16;
    long long value = 0;
    while (value < tooLarge && digitValue(peekInputByte()) < base) {
        value = std::min(tooLarge, value * base + digitValue(takeInputByte()));
    }
    skipDigits(base);  // the rest of a number that is too large already
    if (negative) value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

void drawMenu(std::string_view menuTitle, const std::string_view* menuItems,
              std::uint16_t numberOfMenuItems) {
    clearScreen();
    std::cout << menuTitle << '\n';
    printLine('=', 50);
    for (std::uint32_t i = 0; i < numberOfMenuItems; ++i) {
        std::cout << i + 1 << ". " << menuItems[i] << '\n';
    }
    std::cout << "\nYour choice:\n";
}

}  // namespace

int getMenu(std::string_view menuTitle, const std::string_view* menuItems,
            std::uint16_t numberOfMenuItems) {
    for (;;) {
        drawMenu(menuTitle, menuItems, numberOfMenuItems);
        std::optional<int> input = readMenuNumber();
        clearBuffer();
        if (input && *input >= 1 && *input <= numberOfMenuItems) return *input;
    }
}
