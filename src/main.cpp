// Start-up and the main menu loop: every dialogue of the program is reached
// from here, and here the program ends, with its exit status: 1 normally, 2
// when standard input or output failed or memory ran out. The command line
// takes --help and --version only, and "--", which ends the options.
#include <array>
#include <cstring>
#include <iostream>
#include <new>
#include <string_view>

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

constexpr std::string_view usage =
    "Usage: kandrel [--help | --version]\n"
    "Keeps a collection of music CDs and their songs at the console: it records\n"
    "CDs with their songs, loads them from cds.xml, sorts them by seven keys,\n"
    "lists them with each CD's total running time and saves them to\n"
    "FinalCDS.xml. The menus are German.\n"
    "\n"
    "It works in the current folder, with these files:\n"
    "  Logo.txt       the banner shown at start-up\n"
    "  cds.xml        the collection that \"CD laden\" loads\n"
    "  FinalCDS.xml   the collection that the save dialog writes\n"
    "  FinalCDS.xml~  what FinalCDS.xml held before the last save or emptying\n"
    "  FinalCDS.xml.~N~  what a save or an emptying that did not only add CDs\n"
    "                 replaced; never removed\n"
    "\n"
    "Options:\n"
    "  --help     show this text and end\n"
    "  --version  show the version and end\n"
    "\n"
    "Exit status: 0 after these options; 1 after \"Programm beenden\" or when the\n"
    "input ends; 2 when the keyboard or the screen fails, memory runs out or an\n"
    "argument is not one of these options; 128+N after signal N.\n"
    "\n"
    "More in the manual page: man kandrel\n";

// Answers the command line: the usage or the version on standard output
// (status 0), or one line on standard error for any other argument (status
// 2). Nothing else is done: no screen, no pause, no file. "--" ends the
// options; what follows it is no option.
int answerCommandLine(int argc, char** argv) {
    bool optionsEnded = false;
    std::string_view option;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
            continue;
        }
        bool known = !optionsEnded && (argument == "--help" || argument == "--version");
        if (i == 1 && known) {
            option = argument;
            continue;
        }
        bool unknownOption =
            !optionsEnded && !known && argument.size() > 1 && argument.starts_with('-');
        std::cerr << "kandrel: " << (unknownOption ? "unknown option '" : "unexpected argument '")
                  << argument << "'; see 'kandrel --help'\n";
        return 2;
    }
    if (option == "--help") {
        std::cout << usage;
    } else {
        std::cout << "kandrel " << KANDREL_VERSION << '\n';
    }
    return 0;
}

// Whether the command line asks for the menu: no argument but "--".
bool asksForTheMenu(int argc, char** argv) {
    return argc == 1 || (argc == 2 && std::string_view(argv[1]) == "--");
}

}  // namespace

int main(int argc, char** argv) {
    startStandardStreams();
    try {
        int status = asksForTheMenu(argc, argv) ? runMenu() : answerCommandLine(argc, argv);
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
