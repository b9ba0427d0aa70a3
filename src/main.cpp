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
    {"Programm beenden", save},  // run through saveBeforeExit, see main
}};
constexpr int closingEntry = 7;

// Whether the closing entry must keep the program running: only when the
// save could not be made (the check before the question failed, or the save
// after yes) and the collection holds work that no save has written. After
// "n", or with nothing unsaved, the program ends.
bool workWouldBeLost(SaveOutcome closingSave) {
    return closingSave == SaveOutcome::notSaved && hasUnsavedWork();
}

// Start-up and the menu loop. Ends with status 1 after the closing entry
// (unless that would lose work), or at once when standard input ends.
int runMenu() {
    constexpr std::string_view menuTitle = "Kandrel";
    constexpr auto menuItems = labelsOf(mainMenu);
    try {
        clearScreen();
        printLogo();
        delay(3.0f);
        for (;;) {
            int choice = getMenu(menuTitle, menuItems.data(), menuItems.size());
            // After a failed closing save the menu comes back, so that work
            // that is in no file yet is not lost.
            if (choice == closingEntry) {
                if (workWouldBeLost(saveBeforeExit())) continue;
                return 1;
            }
            mainMenu[static_cast<std::size_t>(choice - 1)].operation();
        }
    } catch (const EndOfInput&) {
        // Nothing more can be answered; leave without touching any file.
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
