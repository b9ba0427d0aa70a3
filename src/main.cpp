// Start-up and the main menu loop: every dialogue of the program is reached
// from here, and here the program ends, with its exit status: 1 normally, 2
// when standard input or output failed or memory ran out. The command line
// takes --help, --version, --list, --search, --backups and --restore, and
// "--", which ends the options.
#include <algorithm>
#include <array>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cds.hpp"
#include "database.hpp"
#include "lookup.hpp"
#include "menu.hpp"
#include "signals.hpp"
#include "streams.hpp"
#include "tools.hpp"
#include "wayback.hpp"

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
    sayWhatAnInterruptDrops();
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
            markUnsavedWork(hasUnsavedWork());
        }
    } catch (const EndOfInput&) {
        // Nothing more can be answered; leave without touching any file.
        sayWhatTheEndOfInputLoses();
        return 1;
    }
}

constexpr std::string_view usage =
    "Usage: kandrel [--help | --version | --list [FILE...] | --search TEXT [FILE...]\n"
    "                | --backups [FILE] | --restore FILE]\n"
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
    "  --help           show this text and end\n"
    "  --version        show the version and end\n"
    "  --list [FILE...] list every CD of each FILE (FinalCDS.xml) as \"Auflisten\"\n"
    "                   does\n"
    "  --search TEXT [FILE...]\n"
    "                   list the CDs of each FILE (FinalCDS.xml) whose title or\n"
    "                   performer, or one of whose songs' titles or performers,\n"
    "                   holds TEXT, letters compared without regard to case;\n"
    "                   'kandrel --search TEXT FinalCDS.xml*' searches every\n"
    "                   kept collection too\n"
    "  --backups [FILE] list FILE (FinalCDS.xml) and the collections kept beside\n"
    "                   it, with when each was written and what it holds\n"
    "  --restore FILE   make FILE's collection the one in FinalCDS.xml again; the\n"
    "                   collection that FinalCDS.xml held is kept as a numbered\n"
    "                   backup, so nothing is lost\n"
    "  --               end the options\n"
    "\n"
    "Exit status: 0 after these options (for --list and --search: when a CD was\n"
    "listed); 1 after \"Programm beenden\", when the input ends, when --list or\n"
    "--search listed nothing, or when --backups found no file; 2 when the\n"
    "keyboard, the screen or a FILE fails, a restore is refused or fails, memory\n"
    "runs out or an argument is not one of these options; 128+N after signal N.\n"
    "\n"
    "More in the manual page: man kandrel\n";

// The command line as it is read: "--" ends the options; an option's own
// arguments are taken as they stand.
class Arguments {
  public:
    Arguments(int argc, char** argv) : count(argc), values(argv) {}

    // The next argument, past the first "--".
    std::optional<std::string_view> next() {
        while (at < count) {
            std::string_view argument = values[at++];
            if (optionsEnded || argument != "--") return argument;
            optionsEnded = true;
        }
        return std::nullopt;
    }
    // Whether argument, just taken, stands where an option may.
    bool isOption(std::string_view argument) const {
        return !optionsEnded && argument.size() > 1 && argument.starts_with('-');
    }

  private:
    int count;
    char** values;
    int at = 1;
    bool optionsEnded = false;
};

constexpr std::array<std::string_view, 6> options = {"--help",   "--version", "--list",
                                                     "--search", "--backups", "--restore"};

bool isKnown(std::string_view option) {
    return std::find(options.begin(), options.end(), option) != options.end();
}

// Refuses argument in one line on standard error; status 2.
int refuse(const Arguments& arguments, std::string_view argument) {
    bool unknownOption = arguments.isOption(argument) && !isKnown(argument);
    std::cerr << "kandrel: " << (unknownOption ? "unknown option '" : "unexpected argument '")
              << argument << "'; see 'kandrel --help'\n";
    return 2;
}

int needs(std::string_view option, std::string_view what) {
    std::cerr << "kandrel: option '" << option << "' needs " << what << "; see 'kandrel --help'\n";
    return 2;
}

// Answers the command line: the usage or the version on standard output
// (status 0), a listing or a search of collection files, the kept
// collections or the restore of one, or one line on standard error for any
// other argument (status 2). Nothing else is done: no screen, no pause, and
// no file written but by --restore.
int answerCommandLine(int argc, char** argv) {
    Arguments arguments(argc, argv);
    std::string_view option = arguments.next().value_or("");
    if (!arguments.isOption(option) || !isKnown(option)) return refuse(arguments, option);
    std::optional<std::string_view> text;
    if (option == "--search" && !(text = arguments.next())) return needs(option, "a TEXT");
    std::vector<std::string> files;
    if (option != "--help" && option != "--version") {
        while (std::optional<std::string_view> file = arguments.next()) {
            if (arguments.isOption(*file)) return refuse(arguments, *file);
            bool oneAtMost = option == "--backups" || option == "--restore";
            if (oneAtMost && !files.empty()) return refuse(arguments, *file);
            files.emplace_back(*file);
        }
    } else if (std::optional<std::string_view> more = arguments.next()) {
        return refuse(arguments, *more);
    }
    if (option == "--restore" && files.empty()) return needs(option, "a FILE");
    bool defaulted = files.empty();
    if (defaulted) files.emplace_back(savedFile);
    if (option == "--list") return pointedAt(listCollection(files), defaulted, std::nullopt);
    if (option == "--search") return pointedAt(searchCollection(*text, files), defaulted, text);
    if (option == "--backups") return listKeptCollections(files[0].c_str());
    if (option == "--restore") return restoreCollection(files[0].c_str());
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
