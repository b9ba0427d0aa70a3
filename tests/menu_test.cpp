// The numbered-menu routine, in-process: which answers choose an entry and
// which redraw the menu.
#include <gtest/gtest.h>

#include <array>

#include "menu.hpp"
#include "support.hpp"
#include "tools.hpp"

namespace {

class menu : public ConsoleTest {};

constexpr std::array<std::string_view, 7> labels{"Neue CD anlegen", "CD laden",  "CD loeschen",
                                                 "Suchen",          "Sortieren", "Auflisten",
                                                 "Programm beenden"};

TEST_F(menu, draws_the_title_rule_items_and_prompt) {
    setInput("1\n");
    EXPECT_EQ(getMenu("Kandrel", labels.data(), 7), 1);
    EXPECT_EQ(output(), screen::mainMenu);
}

TEST_F(menu, reads_the_answer_like_percent_i) {
    struct Case {
        const char* typed;
        int choice;
        std::size_t draws;
    } cases[] = {
        {"07\n", 7, 1},
        {"0x3\n", 3, 1},
        {"0X3\n", 3, 1},
        {"+7\n", 7, 1},
        {"6abc\n", 6, 1},
        {"   6\n", 6, 1},
        {"\t6*\n", 6, 1},
        {"\n\n \n5\n", 5, 1},          // blank lines are skipped without a redraw
        {"0\n8\n-1\nabc\n2\n", 2, 5},  // out of range or no number: redraw
        {"010\n08\n1\n", 1, 3},        // 010 is 8, 08 reads as 0
        {"0x\n4\n", 4, 2},             // 0x without digits reads as 0
        {"-\n4\n", 4, 2},
        {"2147483648\n-2147483649\n99999999999999999999\n3\n", 3, 4},
        {"4294967297\n0x100000003\n3\n", 3, 3},  // never wraps into range
        {"0x7\n", 7, 1},
        {"0X07\n", 7, 1},
        {"019\n", 1, 1},                      // octal 01, then a character that is no octal digit
        {"0x0a\n0XA\n0xF\n0x0f\n2\n", 2, 5},  // hex letters in both cases: 10 and 15
        {"1A\n", 1, 1},                       // a hex letter ends a decimal number
        {"07A\n", 7, 1},                      // and an octal one
        {"1a\n", 1, 1},
        {"07a\n", 7, 1},
        {"19\n0x1a\n0X1A\n0x1f\n0x1F\n2\n", 2, 6},  // out of range in a later digit
        {"3", 3, 1},                                // a last line without a break
    };
    for (const Case& c : cases) {
        setInput(c.typed);
        EXPECT_EQ(getMenu("Kandrel", labels.data(), 7), c.choice) << c.typed;
        EXPECT_EQ(output(), repeated(screen::mainMenu, c.draws)) << c.typed;
    }
}

TEST_F(menu, the_rest_of_the_answer_line_is_dropped) {
    setInput("2 3 4\nnext\n");
    EXPECT_EQ(getMenu("Kandrel", labels.data(), 7), 2);
    EXPECT_EQ(readAnswerLine(35), "next");
}

TEST_F(menu, an_eight_item_menu_takes_010) {
    constexpr std::array<std::string_view, 8> eight{"a", "b", "c", "d", "e", "f", "g", "h"};
    setInput("010\n");
    EXPECT_EQ(getMenu("CDs sortieren", eight.data(), 8), 8);
}

// A menu of more than nine entries takes every number up to its count,
// in each notation, and nothing past it.
TEST_F(menu, a_twelve_item_menu_takes_every_number_up_to_twelve) {
    constexpr std::array<std::string_view, 12> twelve{"a", "b", "c", "d", "e", "f",
                                                      "g", "h", "i", "j", "k", "l"};
    struct Case {
        const char* typed;
        int choice;
    } cases[] = {
        {"9\n", 9}, {"011\n", 9}, {"0x9\n", 9}, {"10\n", 10}, {"12\n", 12}, {"13\n0xc\n", 12},
    };
    for (const Case& c : cases) {
        setInput(c.typed);
        EXPECT_EQ(getMenu("Zwoelf", twelve.data(), 12), c.choice) << c.typed;
    }
}

// A menu of twenty entries takes its last numbers in every notation.
TEST_F(menu, a_twenty_item_menu_takes_sixteen_to_twenty) {
    std::array<std::string_view, 20> twenty;
    twenty.fill("x");
    struct Case {
        const char* typed;
        int choice;
    } cases[] = {{"16\n", 16},   {"20\n", 20},  {"0x10\n", 16},
                 {"0X14\n", 20}, {"024\n", 20}, {"21\n0x15\n20\n", 20}};
    for (const Case& c : cases) {
        setInput(c.typed);
        EXPECT_EQ(getMenu("Zwanzig", twenty.data(), 20), c.choice) << c.typed;
    }
}

TEST_F(menu, ends_at_end_of_input_instead_of_looping) {
    for (const char* typed : {"", "\n  \n", "9\n", "abc"}) {
        setInput(typed);
        EXPECT_THROW(getMenu("Kandrel", labels.data(), 7), EndOfInput) << typed;
    }
}

TEST_F(menu, clears_the_screen_before_every_drawing) {
    setOutputTerminal(true);
    setInput("9\n1\n");
    getMenu("Kandrel", labels.data(), 7);
    EXPECT_EQ(output(), "\033[H\033[2J" + screen::mainMenu + "\033[H\033[2J" + screen::mainMenu);
}

}  // namespace
