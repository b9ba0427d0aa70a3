// Start-up and the main menu loop: every dialogue of the program is reached
// from here, and here the program ends, with its exit status: 1 normally, 2
// when standard input or output failed or memory ran out.
#include <array>
#include <cstring>
#include <iostream>
#include <new>

#include "cds.hpp"
#include "menu.hpp"
#include "streams.hpp"
#include "tools.hpp"

namespace {

constexpr std::array<MenuEntry, 7> mainMenu{{
    {"Neue CD anlegen", createCD},
    {"CD laden", load},
    {"CD loeschen", save},
    {"Suchen", searchSong},
    {"Sortieren", sortCDs},
    {"Auflisten", ListCDs},
    {"Programm beenden", save},  // run through saveBeforeExit, see runMenu
}};
constexpr int closingEntry = 7;

// What was typed since the last save is lost when the input ends: the
// collection's unsaved work, or a CD being entered.
void sayWhatTheEndOfInputLoses() {
    if (!hasUnsavedWork() && !hasCdBeingEntered()) return;
    flushStandardOutput();  // the screen first, then the line about it
    std::cerr << "kandrel: input ended; the changes since the last save were not saved\n";
}

// Start-up and the menu loop. Ends with status 1 after the closing entry
// (unless its save failed and work would be lost), or at once when
// standard input ends.
int runMenu() {
    constexpr std::string_view menuTitle = "Kandrel";
    constexpr auto menuItems = labelsOf(mainMenu);
    try {
        clearScreen();
        printLogo();
        delay(3.0f);
        for (;;) {
            int choice = getMenu(menuTitle, menuItems.data(), menuItems.size());
            if (choice == closingEntry) {
                if (saveBeforeExit()) return 1;
                continue;
            }
            mainMenu[static_cast<std::size_t>(choice - 1)].operation();
        }
    } catch (const EndOfInput&) {
        // Nothing more can be answered; leave without touching any file.
        sayWhatTheEndOfInputLoses();
        return 1;
    }
}

}  // namespace

int main() {
    startStandardStreams();
    try {
        int status = runMenu();
        flushStandardOutput();
        return status;
    } catch (const ConsoleFailure& failure) {
        // The screen or the keyboard is gone: nothing more is done.
        std::cerr << "kandrel: " << failure.action << ": " << std::strerror(failure.error) << '\n';
        return 2;
    } catch (const std::bad_alloc&) {
        std::cerr << "kandrel: out of memory\n";
        try {
            flushStandardOutput();
        } catch (const ConsoleFailure&) {
            // What the screen had is lost with it; the status says so already.
        }
        return 2;
    }
}
