// Console tools, in-process: scripted answers in, stored results and the
// exact screen out.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include "files.hpp"
#include "support.hpp"
#include "tools.hpp"

namespace {

class tools : public ConsoleTest {};

TEST_F(tools, yes_or_no_takes_the_first_character_and_has_no_default) {
    struct Case {
        const char* typed;
        int answer;
        std::size_t questions;
    } cases[] = {
        {"j\n", 1, 1},       {"J\n", 1, 1},    {"ja\n", 1, 1},   {"Ja\n", 1, 1},    {"n\n", 0, 1},
        {"N\n", 0, 1},       {"nein\n", 0, 1}, {"y\nj\n", 1, 2}, {" j\nn\n", 0, 2}, {"\nJ\n", 1, 2},
        {"\n\n\nn\n", 0, 4}, {"j", 1, 1},  // a last line without a break
    };
    for (const Case& c : cases) {
        setInput(c.typed);
        EXPECT_EQ(askYesOrNo("Q?"), c.answer) << c.typed;
        EXPECT_EQ(output(), repeated("Q?", c.questions)) << c.typed;
    }
}

TEST_F(tools, yes_or_no_leaves_the_next_line_alone) {
    setInput("jawohl\nnext\n");
    EXPECT_EQ(askYesOrNo("Q?"), 1);
    EXPECT_EQ(readAnswerLine(35), "next");
}

TEST_F(tools, every_reader_ends_at_end_of_input) {
    Text text;
    std::uint32_t number = 7;
    for (const char* typed : {"", "y\n", "\n"}) {
        setInput(typed);
        EXPECT_THROW(askYesOrNo("Q?"), EndOfInput) << typed;
    }
    for (const char* typed : {"", "\n"}) {
        setInput(typed);
        EXPECT_THROW(getText("T:", 35, &text, 0), EndOfInput) << typed;
    }
    for (const char* typed : {"", "   \n\n \t", "abc\n", "1981\n"}) {
        setInput(typed);
        EXPECT_THROW(getNumber("N:", &number, 1982, 2022), EndOfInput) << typed;
    }
    EXPECT_EQ(number, 7u);
    EXPECT_FALSE(text.has_value());
}

TEST_F(tools, clear_buffer_and_wait_for_enter_return_at_end_of_input) {
    setInput("no line break");
    clearBuffer();
    waitForEnter();
    EXPECT_EQ(output(), "\nBitte Eingabetaste druecken ...");
}

TEST_F(tools, wait_for_enter_discards_what_was_typed) {
    setInput("abc\nnext\n");
    waitForEnter();
    EXPECT_EQ(output(), "\nBitte Eingabetaste druecken ...");
    EXPECT_EQ(readAnswerLine(35), "next");
}

TEST_F(tools, get_text_stores_the_answer_as_typed_up_to_the_limit) {
    struct Case {
        const char* typed;
        int stringOption;
        Text stored;
        std::size_t prompts;
    } cases[] = {
        {"Abbey Road\n", 0, "Abbey Road", 1},
        {"   \n", 0, "   ", 1},            // blanks are a text
        {"\n\nHelp\n", 0, "Help", 3},      // a required text is asked again
        {"\nnext\n", 1, std::nullopt, 1},  // an optional text stays absent
        {"0123456789012345678901234567890123456789\n", 0, "01234567890123456789012345678901234", 1},
        {"last", 0, "last", 1},          // a last line without a break
        {"a\tb \r\n", 0, "a\tb \r", 1},  // nothing is trimmed
    };
    for (const Case& c : cases) {
        setInput(c.typed);
        Text text = "old";
        EXPECT_EQ(getText("Titel:", 35, &text, c.stringOption), 1) << c.typed;
        EXPECT_EQ(text, c.stored) << c.typed;
        EXPECT_EQ(output(), repeated("Titel:\n", c.prompts)) << c.typed;
    }
}

// The shortest lengths over answers that begin with UTF-8 continuation
// bytes, which begin no character: they are cut where they fall, and the
// cut never looks before the answer's first byte.
TEST_F(tools, get_text_cuts_continuation_bytes_at_the_shortest_lengths) {
    struct Case {
        std::uint32_t maxLength;
        std::string typed, stored;
    } cases[] = {
        {1, "\x80\n", "\x80"},
        {1, "\x80\x80\n", "\x80"},
        {2, "\x80\x80\x80\n", "\x80\x80"},
        {2, "\xBF\xC3\xA4\n", "\xBF"},  // the character the cut splits is dropped
    };
    for (const Case& c : cases) {
        setInput(c.typed + "next\n");
        Text text;
        getText("T:", c.maxLength, &text, 0);
        EXPECT_EQ(text, c.stored) << c.maxLength << ": " << c.typed;
        EXPECT_EQ(readAnswerLine(35), "next") << c.typed;
    }
}

TEST_F(tools, get_text_drops_the_rest_of_a_long_line) {
    setInput(std::string(40, 'x') + "\nnext\n");
    Text text;
    getText("T:", 35, &text, 0);
    EXPECT_EQ(text, std::string(35, 'x'));
    EXPECT_EQ(readAnswerLine(35), "next");
}

TEST_F(tools, get_text_cuts_typed_texts_at_whole_characters) {
    const std::string letters34(34, 'a');
    const std::string letters33(33, 'a');
    struct Case {
        std::string typed;
        std::string stored;
    } cases[] = {
        {letters34 + "\xC3\xA4" + "\n", letters34},               // an umlaut across the cut
        {letters33 + "\xC3\xA4" + "\n", letters33 + "\xC3\xA4"},  // it fits exactly
        {letters33 + "\xC3\xA4xyz\n", letters33 + "\xC3\xA4"},    // the cut after it
        {letters33 + "\xE2\x82\xAC\n", letters33},                // a euro sign across it
        {letters34 + "\xF0\x9F\x8E\xB5\n", letters34},            // a four-byte character
        {letters34 + "\xE4rger\n", letters34 + "\xE4"},           // Latin-1 is no UTF-8: kept
        {letters33 + "\xC3\xC3\xC3\n", letters33 + "\xC3\xC3"},   // lone lead bytes are kept
        {letters34 + "\xC3\xA4\nnext\n", letters34},              // a line break right after
        {letters33 + "\xE0\xA4\x95\n", letters33},                // Devanagari: lead byte E0
        {std::string(32, 'a') + "\xE0\xA4\x95\n", std::string(32, 'a') + "\xE0\xA4\x95"},
        {letters33 + "\xF0\x9F\x8E\xB5\n", letters33},  // four bytes, two cut off
        {std::string(32, 'a') + "\xF0\x9F\x8E\xB5\n", std::string(32, 'a')},  // one cut off
        {std::string(31, 'a') + "\xF0\x9F\x8E\xB5x\n", std::string(31, 'a') + "\xF0\x9F\x8E\xB5"},
        // Bytes that begin no UTF-8 character are cut where they fall.
        {letters34 + "\xC0\x80\n", letters34 + "\xC0"},
        {letters34 + "\xC1\x80\n", letters34 + "\xC1"},
        {letters33 + "\xF5\x80\x80\x80\n", letters33 + "\xF5\x80"},
        {letters33 + "\xFF\x80\x80\n", letters33 + "\xFF\x80"},
        // A NUL byte ends the text.
        {std::string("ab\0cd\n", 6), "ab"},
        {letters34 + std::string("\0\xC3\xA4\n", 4), letters34},
    };
    // Typed at once or a few bytes per read, the cut falls on the same byte.
    for (std::size_t piece : {0u, 1u, 2u, 3u, 5u}) {
        setInputPieceSize(piece);
        for (const Case& c : cases) {
            setInput(c.typed);
            Text text;
            getText("T:", 35, &text, 0);
            EXPECT_EQ(text, c.stored) << c.typed << ", pieces of " << piece;
        }
    }
    setInputPieceSize(0);
    // Both ends of each range of lead bytes, the character ending one, two or
    // three bytes past the cut: a character that the cut splits is dropped
    // whole, one that the cut passes by is not kept at all.
    const char* const edgeCharacters[] = {
        "\xC2\x80",     "\xDF\xBF",         "\xE0\xA0\x80",
        "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",
    };
    for (const char* character : edgeCharacters) {
        std::size_t length = std::strlen(character);
        for (std::size_t past = 1; past <= 3; ++past) {
            std::string before(35 - length + past, 'a');
            setInput(before + character + "z\n");
            Text text;
            getText("T:", 35, &text, 0);
            EXPECT_EQ(text, std::string(std::min<std::size_t>(before.size(), 35), 'a'))
                << "lead " << std::hex << (static_cast<unsigned char>(character[0]) + 0) << ", "
                << past << " past the cut";
        }
    }
    setInput(letters34 + "\xC3\xA4\nnext\n");
    Text text;
    getText("T:", 35, &text, 0);
    EXPECT_EQ(readAnswerLine(35), "next");
}

// Standard input comes in pieces of any size: lines, numbers and answers
// that fall across the reader's refills read as when they come at once.
TEST_F(tools, answers_read_alike_whatever_the_pieces_of_input) {
    const std::string typed = "  \n 2000abc\n" + std::string(70000, 'x') +
                              "\nTitle that is longer than thirty-five bytes\nja\n" +
                              std::string(100000, 'y') + "\nnein\nlast";
    for (std::size_t piece : {1u, 2u, 3u, 7u, 4096u, 0u}) {
        setInputPieceSize(piece);
        setInput(typed);
        std::uint32_t year = 0;
        getNumber("J:", &year, 1982, 2022);
        EXPECT_EQ(year, 2000u) << piece;
        clearBuffer();
        Text title;
        getText("T:", 35, &title, 0);
        EXPECT_EQ(title, "Title that is longer than thirty-fi") << piece;
        EXPECT_EQ(askYesOrNo("?"), 1) << piece;
        waitForEnter();
        EXPECT_EQ(askYesOrNo("?"), 0) << piece;
        EXPECT_EQ(readAnswerLine(35), "last") << piece;
        EXPECT_THROW(readAnswerLine(35), EndOfInput) << piece;
    }
}

TEST_F(tools, get_text_without_destination_asks_nothing) {
    setInput("answer\n");
    EXPECT_EQ(getText("T:", 35, nullptr, 0), 0);
    EXPECT_EQ(output(), "");
    EXPECT_EQ(readAnswerLine(35), "answer");
}

TEST_F(tools, get_number_accepts_only_the_range) {
    struct Case {
        const char* typed;
        std::uint32_t stored;
        std::size_t prompts;
    } cases[] = {
        {"1982\n", 1982, 1},
        {"2022\n", 2022, 1},
        {"1981\n2000\n", 2000, 2},
        {"2023\n2000\n", 2000, 2},
        {"-2000\n2000\n", 2000, 2},
        {"abc\n2000\n", 2000, 2},
        {"   2000\n", 2000, 1},
        {"2000abc\n", 2000, 1},
        {"  2000abc\n", 2000, 1},
        {"\n\n2000\n", 2000, 1},  // empty lines are passed over
        {"+2000\n", 2000, 1},
        {"4294969296\n2001\n", 2001, 2},  // beyond 32 bits: never wraps to 2000
        {"99999999999999999999999\n2001\n", 2001, 2},
        {"2000", 2000, 1},
    };
    for (const Case& c : cases) {
        setInput(c.typed);
        std::uint32_t year = 0;
        getNumber("Jahr:", &year, 1982, 2022);
        EXPECT_EQ(year, c.stored) << c.typed;
        EXPECT_EQ(output(), repeated("Jahr:\n", c.prompts)) << c.typed;
    }
}

TEST_F(tools, get_number_takes_the_full_32_bit_range) {
    setInput("4294967295\n");
    std::uint32_t number = 0;
    getNumber("N:", &number, 0, 4294967295u);
    EXPECT_EQ(number, 4294967295u);
}

TEST_F(tools, print_line_ends_with_an_empty_line) {
    setInput("");
    printLine('=', 50);
    EXPECT_EQ(output(), std::string(50, '=') + "\n\n");
    setInput("");
    printLine('=', 0);
    EXPECT_EQ(output(), "\n\n");
}

// The banner as it is stored, but for control characters other than tab and
// line feed, which are shown in a visible form and never reach the terminal.
TEST_F(tools, print_logo_copies_the_banner_and_shows_control_characters_visibly) {
    struct Case {
        std::string stored;
        std::string shown;
    } cases[] = {
        {"line one\nline two\n", "line one\nline two\n"},
        {"no final break", "no final break"},
        {"", ""},
        {std::string(400, 'x') + "\n\tindented\r\n", std::string(400, 'x') + "\n\tindented^M\n"},
        {"\x1b]0;owned\x07title\x1b[2J", "^[]0;owned^Gtitle^[[2J"},
        {std::string("nul\0del\x7f\xc3\xa4", 10), "nul^@del^?\xc3\xa4"},
    };
    for (const Case& c : cases) {
        writeFile("Logo.txt", c.stored);
        setInput("");
        printLogo();
        EXPECT_EQ(output(), c.shown + "\n\n");
    }
}

// Another user's banner in a shared folder is not shown.
TEST_F(tools, print_logo_shows_no_banner_of_another_user) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give the banner to another user";
    if (auto gap = cannotHold({Holds::owners})) GTEST_SKIP() << *gap;
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    writeFile("Logo.txt", "theirs\n");
    ASSERT_EQ(::chown("Logo.txt", nobody->pw_uid, nobody->pw_gid), 0);
    setInput("");
    printLogo();
    EXPECT_EQ(output(), "Logo not found\n\n");
}

int logoReads = 0;

// A banner that arrives a byte at a time is shown whole; a read error ends it
// (a read that kept failing would otherwise be retried without end: the
// seam gives up after a few).
TEST_F(tools, print_logo_shows_what_each_read_gives_and_ends_at_a_read_error) {
    struct Case {
        const char* what;
        ssize_t (*read)(int fd, void* bytes, std::size_t count);
        std::string screen;
        int reads;
    } cases[] = {
        {"one byte per read",
         [](int fd, void* bytes, std::size_t) -> ssize_t {
             ++logoReads;
             return ::read(fd, bytes, 1);
         },
         "Banner\nline\n\n\n", 13},  // 12 bytes, then the end
        {"a read error after the first read",
         [](int fd, void* bytes, std::size_t) -> ssize_t {
             if (++logoReads == 1) return ::read(fd, bytes, 4);
             if (logoReads > 10) return 0;
             errno = EIO;
             return -1;
         },
         "Bann\n\n", 2},
    };
    for (const Case& c : cases) {
        writeFile("Logo.txt", "Banner\nline\n");
        systemCalls.read = c.read;
        logoReads = 0;
        setInput("");
        printLogo();
        systemCalls.read = consoleRead;
        EXPECT_EQ(output(), c.screen) << c.what;
        EXPECT_EQ(logoReads, c.reads) << c.what;
    }
}

TEST_F(tools, print_logo_reports_a_missing_banner) {
    setInput("");
    printLogo();
    EXPECT_EQ(output(), "Logo not found\n\n");
}

namespace fs = std::filesystem;

// A banner that could block or run on without end at start-up.
TEST_F(tools, print_logo_passes_over_folders_devices_and_idle_pipes) {
    struct Case {
        const char* what;
        void (*make)();
        std::string screen;
    } cases[] = {
        {"a folder", [] { fs::create_directory("Logo.txt"); }, "Logo not found\n\n"},
        {"a device", [] { fs::create_symlink("/dev/zero", "Logo.txt"); }, "Logo not found\n\n"},
        {"a pipe without a writer", [] { ASSERT_EQ(::mkfifo("Logo.txt", 0600), 0); }, "\n\n"},
    };
    for (const Case& c : cases) {
        fs::remove_all("Logo.txt");
        c.make();
        setInput("");
        printLogo();
        EXPECT_EQ(output(), c.screen) << c.what;
    }
}

TEST_F(tools, spaces_remove_skips_blanks_and_tabs_only) {
    struct Case {
        std::string_view line, rest;
    } cases[] = {
        {" \t  <CD>", "<CD>"}, {"<CD>", "<CD>"}, {"    ", ""}, {"", ""},
        {"\r<CD>", "\r<CD>"},  // a carriage return is no blank
    };
    for (const Case& c : cases) {
        std::string_view rest = "unset";
        spacesRemove(&rest, c.line);
        EXPECT_EQ(rest, c.rest);
        EXPECT_EQ(rest.data() + rest.size(), c.line.data() + c.line.size());
    }
}

TEST_F(tools, delay_sleeps_for_the_time_asked) {
    delay(3.0f);
    delay(0.1f);
    delay(0.0f);
    ASSERT_EQ(pauses.size(), 2u);
    EXPECT_DOUBLE_EQ(pauses[0], 3.0);
    EXPECT_NEAR(pauses[1], 0.1, 1e-6);
}

TEST_F(tools, clear_screen_writes_the_sequence_only_to_a_terminal) {
    setInput("");
    clearScreen();
    EXPECT_EQ(output(), "");
    setOutputTerminal(true);
    clearScreen();
    EXPECT_EQ(output(), "\033[H\033[2J");
}

TEST_F(tools, a_question_is_written_as_data_not_as_a_format) {
    setInput("j\n");
    askYesOrNo("%s%n%i 100%");
    EXPECT_EQ(output(), "%s%n%i 100%");
}

TEST(number_format, pads_like_printf) {
    struct Case {
        long long value;
        int digits;
        const char* precision;  // "%.*i"
        const char* zeroWidth;  // "%0*i"
    } cases[] = {
        {0, 2, "00", "00"},
        {5, 2, "05", "05"},
        {123, 2, "123", "123"},
        {-5, 2, "-05", "-5"},
        {-5, 3, "-005", "-05"},  // the sign counts in the width, not in the digits
        {-12, 2, "-12", "-12"},
        {7, 1, "7", "7"},
        // Padding stops at 40 digits.
        {3, 40, "0000000000000000000000000000000000000003",
         "0000000000000000000000000000000000000003"},
        {3, 41, "0000000000000000000000000000000000000003",
         "0000000000000000000000000000000000000003"},
    };
    for (const Case& c : cases) {
        std::string precision = "x";
        std::string zeroWidth = "x";
        appendWithMinimumDigits(precision, c.value, c.digits);
        appendZeroPadded(zeroWidth, c.value, c.digits);
        EXPECT_EQ(precision, std::string("x") + c.precision);
        EXPECT_EQ(zeroWidth, std::string("x") + c.zeroWidth);
    }
}

TEST(leading_integer, converts_like_atoi_and_saturates) {
    struct Case {
        std::string_view text;
        std::int32_t value;
    } cases[] = {
        {"1999", 1999},
        {"1999abc", 1999},
        {"abc", 0},
        {"", 0},
        {"-5", -5},
        {" \t\r\n+42", 42},
        {"- 5", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"99999999999999999999", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-99999999999999999999", -2147483647 - 1},
    };
    for (const Case& c : cases) EXPECT_EQ(leadingInteger(ExactText(c.text)), c.value) << c.text;
}

}  // namespace
