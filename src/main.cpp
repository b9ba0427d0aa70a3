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
    {"Programm beenden", save},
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
            mainMenu[static_cast<std::size_t>(choice - 1)].operation();
            if (choice == closingEntry) return 1;
        }
    } catch (const EndOfInput&) {
        // Nothing more can be answered; leave without touching any file.
        return 1;
    }
}
