// Start-up and the main menu loop: every dialogue of the program is reached
// from here, and here the program ends.
#include <array>

#include "cds.hpp"
#include "menu.hpp"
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

}  // namespace

int main() {
    constexpr std::string_view menuTitle = "Kandrel";
    constexpr auto menuItems = labelsOf(mainMenu);
    startConsole();
    try {
        clearScreen();
        printLogo();
        delay(3.0f);
        for (;;) {
            int choice = getMenu(menuTitle, menuItems.data(), menuItems.size());
            // The program ends only once the collection is safe: after a
            // failed closing save the menu comes back, so nothing typed is lost.
            if (choice == closingEntry) {
                if (saveBeforeExit()) return 1;
                continue;
            }
            mainMenu[static_cast<std::size_t>(choice - 1)].operation();
        }
    } catch (const EndOfInput&) {
        // Nothing more can be answered; leave without touching any file.
        return 1;
    }
}
