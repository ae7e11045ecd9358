// Engine behaviour beyond the grid: replies, the key encoder's modes, reflow, the render state's
// dirty tracking and the graphics seam.

#include "support.hpp"

#include <korvan/base/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

namespace korvan::vt {
namespace {

using testing::escape_bytes;
using testing::TestTerminal;

TEST(Replies, QueriesAnswerThroughTheWriteBack) {
    struct Case {
        std::string setup;
        std::string query;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"", "\x1b[c", "\x1b[?62;22c"},
        {"", "\x1b[>c", "\x1b[>1;10;0c"},
        {"", "\x1b[=c", "\x1bP!|00000000\x1b\\"},
        {"", "\x1b[5n", "\x1b[0n"},
        {"\x1b[3;7H", "\x1b[6n", "\x1b[3;7R"},
        {"\x1b[3;7H", "\x1b[?6n", "\x1b[?3;7;1R"},
        {"\x1b[2;10r\x1b[?6h\x1b[2;3H", "\x1b[6n", "\x1b[2;3R"},
        {"\x1b[?2004h", "\x1b[?2004$p", "\x1b[?2004;1$y"},
        {"", "\x1b[?2004$p", "\x1b[?2004;2$y"},
        {"", "\x1b[?9999$p", "\x1b[?9999;0$y"},
        {"\x1b[4h", "\x1b[4$p", "\x1b[4;1$y"},
        {"", "\x1b[>q", "\x1bP>|korvan(1.7.0)\x1b\\"},
        {"\x1b[1;4:3;38;5;100;48:2::1:2:3m", "\x1bP$qm\x1b\\",
         "\x1bP1$r0;1;4:3;38:5:100;48:2::1:2:3m\x1b\\"},
        {"\x1b[5;20r", "\x1bP$qr\x1b\\", "\x1bP1$r5;20r\x1b\\"},
        {"\x1b[5 q", "\x1bP$q q\x1b\\", "\x1bP1$r5 q\x1b\\"},
        {"", "\x1bP$qx\x1b\\", "\x1bP0$r\x1b\\"},
        {"", "\x1b]4;1;?\x07", "\x1b]4;1;rgb:cdcd/0000/0000\x07"},
        {"\x1b]4;1;#123456\x1b\\", "\x1b]4;1;?\x1b\\", "\x1b]4;1;rgb:1212/3434/5656\x1b\\"},
        {"\x1b]4;1;#123456\x07\x1b]104\x07", "\x1b]4;1;?\x07", "\x1b]4;1;rgb:cdcd/0000/0000\x07"},
        {"\x1b]10;rgb:f/8/0\x07", "\x1b]10;?\x07", "\x1b]10;rgb:ffff/8888/0000\x07"},
        {"\x1b]11;#102030\x07\x1b]111\x07", "\x1b]11;?\x1b\\", "\x1b]11;rgb:0000/0000/0000\x1b\\"},
        {"", "\x1b]10;?;?\x07", "\x1b]10;rgb:ffff/ffff/ffff\x07\x1b]11;rgb:0000/0000/0000\x07"},
        {"\x1b[>3u", "\x1b[?u", "\x1b[?3u"},
        {"", "\x1b[18t", "\x1b[8;24;80t"},
        {"", "\x1b[16t", "\x1b[6;16;8t"},
        {"", "\x1b[14t", "\x1b[4;384;640t"},
        {"", "\x1b[0x", "\x1b[2;1;1;120;120;1;0x"},
        {"", "\x05\x1b]52;c;?\x07\x1b[99n", ""},
    };
    for (const Case& c : cases) {
        TestTerminal t;
        ASSERT_TRUE(t.terminal.resize(80, 24, 8, 16).has_value());
        t.write(c.setup);
        t.take_replies();
        t.write(c.query);
        EXPECT_EQ(escape_bytes(t.take_replies()), escape_bytes(c.reply)) << escape_bytes(c.query);
    }
}

TEST(Replies, NothingIsBuiltWithoutAWriteBack) {
    TestTerminal t(80, 24, 0, /*answer_queries=*/false);
    t.write("\x1b[c\x1b[6n\x1b]10;?\x07\x1b[?u");
    EXPECT_EQ(t.take_replies(), "");
}

TEST(KeyboardModes, FollowTheProgram) {
    TestTerminal t;
    const Emulator& e = t.terminal.emulator();
    KeyboardModes modes = e.keyboard_modes();
    EXPECT_FALSE(modes.cursor_keys_application);
    EXPECT_TRUE(modes.meta_sends_escape);
    EXPECT_TRUE(modes.alt_sends_escape);
    t.write("\x1b[?1h\x1b=\x1b[?67h\x1b[?1036l\x1b[?1039l\x1b[>4;2m\x1b[20h");
    modes = e.keyboard_modes();
    EXPECT_TRUE(modes.cursor_keys_application);
    EXPECT_TRUE(modes.keypad_application);
    EXPECT_TRUE(modes.backarrow_sends_backspace);
    EXPECT_FALSE(modes.meta_sends_escape);
    EXPECT_FALSE(modes.alt_sends_escape);
    EXPECT_EQ(modes.modify_other_keys, 2);
    EXPECT_TRUE(modes.line_feed_new_line);
    t.write("\x1b>\x1b[>4m");
    EXPECT_FALSE(e.keyboard_modes().keypad_application);
    EXPECT_EQ(e.keyboard_modes().modify_other_keys, 0);
}

TEST(KeyboardModes, KittyFlagsStackPerScreen) {
    TestTerminal t;
    const Emulator& e = t.terminal.emulator();
    const auto flags = [&] { return e.keyboard_modes().kitty_flags; };
    t.write("\x1b[>1u\x1b[>3u");
    EXPECT_EQ(flags(), 3);
    t.write("\x1b[=4;2u"); // or
    EXPECT_EQ(flags(), 7);
    t.write("\x1b[=2;3u"); // and-not
    EXPECT_EQ(flags(), 5);
    t.write("\x1b[<u");
    EXPECT_EQ(flags(), 1);
    t.write("\x1b[?1049h");
    EXPECT_EQ(flags(), 0); // the alternate screen has its own stack
    t.write("\x1b[>8u");
    EXPECT_EQ(flags(), 8);
    t.write("\x1b[?1049l");
    EXPECT_EQ(flags(), 1);
    t.write("\x1b[<10u");
    EXPECT_EQ(flags(), 0);
    for (int i = 0; i < 40; ++i) {
        t.write("\x1b[>1u"); // pushing past the depth drops the oldest
    }
    t.write("\x1b[<15u");
    EXPECT_EQ(flags(), 1);
    t.write("\x1b[>2u\x1b"
            "c");
    EXPECT_EQ(flags(), 0);
}

TEST(Reflow, SoftWrappedLinesFollowTheWidth) {
    TestTerminal t(10, 4);
    t.write("0123456789abcdef\r\nshort");
    ASSERT_EQ(t.lines(), (std::vector<std::string>{"0123456789", "abcdef", "short"}));
    ASSERT_TRUE(t.terminal.resize(20, 4, 0, 0).has_value());
    EXPECT_EQ(t.lines(), (std::vector<std::string>{"0123456789abcdef", "short"}));
    EXPECT_EQ(t.terminal.cursor_position(), (CursorPosition{5, 1}));
    ASSERT_TRUE(t.terminal.resize(6, 4, 0, 0).has_value());
    EXPECT_EQ(t.lines(), (std::vector<std::string>{"012345", "6789ab", "cdef", "short"}));
    EXPECT_EQ(t.terminal.cursor_position(), (CursorPosition{5, 3}));
    // Narrower still: the top goes to history, the cursor stays visible.
    ASSERT_TRUE(t.terminal.resize(4, 3, 0, 0).has_value());
    EXPECT_EQ(t.lines(), (std::vector<std::string>{"cdef", "shor", "t"}));
    EXPECT_EQ(t.terminal.cursor_position(), (CursorPosition{1, 2}));
    EXPECT_EQ(t.terminal.selection_text(0, 0, 3, 2), "cdef\nshort");
    t.terminal.scroll_viewport(-100);
    EXPECT_EQ(t.lines().front(), "0123");
}

TEST(Reflow, AfterScrollingTheOrderHolds) {
    TestTerminal t(10, 3);
    t.write("1\r\n2\r\n3\r\n4\r\n5");
    ASSERT_EQ(t.lines(), (std::vector<std::string>{"3", "4", "5"}));
    t.write("\x1bM\x1bM\x1bM"); // reverse index at the top: the screen scrolls down
    ASSERT_EQ(t.lines(), (std::vector<std::string>{"", "3", "4"}));
    ASSERT_TRUE(t.terminal.resize(8, 5, 0, 0).has_value());
    EXPECT_EQ(t.lines(), (std::vector<std::string>{"1", "2", "", "3", "4"}));
    EXPECT_EQ(t.terminal.cursor_position(), (CursorPosition{1, 2}));
}

TEST(Reflow, WideCharactersMoveWhole) {
    TestTerminal t(6, 3);
    t.write("ab\xe4\xbd\xa0\xe5\xa5\xbd"
            "c"); // a b 你 好 wraps: "ab你好" + "c"
    ASSERT_EQ(t.lines(), (std::vector<std::string>{"ab\xe4\xbd\xa0\xe5\xa5\xbd", "c"}));
    ASSERT_TRUE(t.terminal.resize(5, 3, 0, 0).has_value());
    EXPECT_EQ(t.lines(), (std::vector<std::string>{"ab\xe4\xbd\xa0", "\xe5\xa5\xbd"
                                                                     "c"}));
    const RenderSnapshot snapshot = t.snapshot();
    EXPECT_EQ(snapshot.lines[0][4].wide, 3); // spacer head where 好 did not fit
    EXPECT_EQ(snapshot.lines[1][0].wide, 1);
}

TEST(Reflow, AlternateScreenIsCropped) {
    TestTerminal t(10, 3);
    t.write("\x1b[?1049h0123456789\r\nxy");
    ASSERT_TRUE(t.terminal.resize(4, 3, 0, 0).has_value());
    EXPECT_EQ(t.lines(), (std::vector<std::string>{"0123", "xy"}));
    t.write("\x1b[?1049l");
    EXPECT_EQ(t.lines(), std::vector<std::string>{});
}

TEST(Styles, SurviveHistoryReflowAndTheTablesCollection) {
    // 40,000 cells, each in a colour of its own: far more styles than the screens hold at once,
    // so the table drops unused ones several times while rows carry theirs into history.
    constexpr int kCells = 40000;
    const auto color = [](int i) {
        return Rgb{static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256), 7};
    };
    TestTerminal t(20, 4, 1024 * 1024);
    std::string input;
    for (int i = 0; i < kCells; ++i) {
        const Rgb c = color(i);
        input +=
            fmt::format("\x1b[38;2;{};{};{}m{}", c.r, c.g, c.b, static_cast<char>('a' + i % 26));
    }
    t.write(input + "\x1b[0m");
    // Every visible cell shows the colour it was printed in, whatever row it reads from.
    const auto check_view = [&](int first_row, int cols, const char* where) {
        SCOPED_TRACE(where);
        const RenderSnapshot snapshot = t.snapshot();
        for (std::size_t r = 0; r < snapshot.lines.size(); ++r) {
            for (int c = 0; c < cols; ++c) {
                const int i = (first_row + static_cast<int>(r)) * cols + c;
                if (i >= kCells) {
                    break;
                }
                const RenderCell& cell = snapshot.lines[r][static_cast<std::size_t>(c)];
                ASSERT_EQ(cell.text, std::string(1, static_cast<char>('a' + i % 26))) << i;
                ASSERT_TRUE(cell.fg.has_value()) << i;
                ASSERT_EQ(*cell.fg, color(i)) << i;
            }
        }
    };
    // Every row, the history's oldest first (rows on the screens when the table dropped styles
    // among them).
    t.terminal.scroll_viewport(-100000);
    for (int top = 0; top + 4 <= kCells / 20; top += 4) {
        check_view(top, 20, "history and screen");
        t.terminal.scroll_viewport(4);
    }
    t.terminal.scroll_to_bottom();
    ASSERT_TRUE(t.terminal.resize(30, 4, 8, 16).has_value());
    check_view((kCells + 29) / 30 - 4, 30, "reflowed screen");
    t.terminal.scroll_viewport(-50);
    check_view((kCells + 29) / 30 - 54, 30, "reflowed history");

    // An erased row's background goes into history with it.
    TestTerminal erased(10, 2);
    erased.write("\x1b[44m\x1b[2K\x1b[0mx\r\n\r\n\r\n");
    erased.terminal.scroll_viewport(-10);
    const RenderSnapshot snapshot = erased.snapshot();
    EXPECT_EQ(snapshot.lines[0][5].style_bg, (StyleColor{1, {4, 0, 0}}));
    EXPECT_EQ(snapshot.lines[0][0].text, "x");
}

TEST(Styles, RowsBegunBetweenColourChangesKeepTheirStylesThroughACollection) {
    // Lines of one-letter colour changes, each line begun after CR LF, so that nothing but the
    // letters between the changes marks a row as styled: the collection that comes in the middle
    // of a line (more cells than it is due after, all still on the screen) must see the row's
    // styles as used, or the styles added after it take their indices.
    constexpr int kCols = 120;
    constexpr int kRows = 160;
    constexpr int kPerLine = 110;
    const auto color = [](int i) {
        return Rgb{static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256), 9};
    };
    std::string input;
    for (int i = 0; i < kRows * kPerLine; ++i) {
        if (i > 0 && i % kPerLine == 0) {
            input += "\r\n";
        }
        const Rgb c = color(i);
        input +=
            fmt::format("\x1b[38;2;{};{};{}m{}", c.r, c.g, c.b, static_cast<char>('a' + i % 26));
    }
    TestTerminal t(kCols, kRows, 0);
    t.write(input);
    const RenderSnapshot snapshot = t.snapshot();
    for (int i = 0; i < kRows * kPerLine; ++i) {
        const RenderCell& cell = snapshot.lines[static_cast<std::size_t>(i / kPerLine)]
                                               [static_cast<std::size_t>(i % kPerLine)];
        ASSERT_EQ(cell.text, std::string(1, static_cast<char>('a' + i % 26))) << i;
        ASSERT_TRUE(cell.fg.has_value()) << i;
        ASSERT_EQ(*cell.fg, color(i)) << i;
    }
}

TEST(Styles, MoreThanTheTableHoldsPrintPlainUntilTheScreenLetsThemGo) {
    // A screen with more cells than the table has styles, each cell in a colour of its own: the
    // first 65,535 keep their colours however the table grows, the rest print in the default
    // style, and once the screen is cleared new colours take again.
    constexpr int kCols = 300;
    constexpr int kRows = 219;
    constexpr int kCells = kCols * kRows;
    constexpr int kKept = 65535;
    const auto color = [](int i) {
        return Rgb{static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256 % 256),
                   static_cast<std::uint8_t>(1 + i / 65536)};
    };
    TestTerminal t(kCols, kRows, 0);
    std::string input;
    for (int i = 0; i < kCells; ++i) {
        const Rgb c = color(i);
        input += fmt::format("\x1b[38;2;{};{};{}mx", c.r, c.g, c.b);
    }
    // The last cell leaves the cursor waiting to wrap; nothing scrolls.
    t.write(input);
    const RenderSnapshot full = t.snapshot();
    ASSERT_EQ(full.lines.size(), static_cast<std::size_t>(kRows));
    for (int i = 0; i < kCells; ++i) {
        const RenderCell& cell =
            full.lines[static_cast<std::size_t>(i / kCols)][static_cast<std::size_t>(i % kCols)];
        ASSERT_EQ(cell.text, "x") << i;
        if (i < kKept) {
            ASSERT_TRUE(cell.fg.has_value()) << i;
            ASSERT_EQ(*cell.fg, color(i)) << i;
        } else {
            ASSERT_FALSE(cell.fg.has_value()) << i;
        }
    }
    // More new colours while the table is full print plain without a look at every cell for
    // each of them: that took seconds for a screenful.
    std::string more;
    for (int i = kCells; i < kCells + 3 * kCols; ++i) {
        const Rgb c = color(i);
        more += fmt::format("\x1b[38;2;{};{};{}mx", c.r, c.g, c.b);
    }
    const auto start = std::chrono::steady_clock::now();
    t.write("\x1b[H" + more);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(t.snapshot().lines[0][0].text, "x");
    t.write("\x1b[0m\x1b[2J\x1b[H\x1b[38;2;1;2;3my\x1b[48;5;4mz");
    const RenderSnapshot cleared = t.snapshot();
    ASSERT_EQ(cleared.lines[0][0].text, "y");
    ASSERT_TRUE(cleared.lines[0][0].fg.has_value());
    EXPECT_EQ(*cleared.lines[0][0].fg, (Rgb{1, 2, 3}));
    EXPECT_EQ(cleared.lines[0][1].style_bg, (StyleColor{1, {4, 0, 0}}));
}

// One cell as text, every field the painter reads.
std::string describe(const RenderCell& cell) {
    return fmt::format(
        "[{}|w{}|f{}:{},{},{}|b{}:{},{},{}|{}{}{}{}{}{}{}{}u{}]", escape_bytes(cell.text),
        cell.wide, cell.style_fg.kind, cell.style_fg.value[0], cell.style_fg.value[1],
        cell.style_fg.value[2], cell.style_bg.kind, cell.style_bg.value[0], cell.style_bg.value[1],
        cell.style_bg.value[2], cell.bold, cell.faint, cell.italic, cell.underlined,
        cell.strikethrough, cell.inverse, cell.blink, cell.invisible, cell.underline);
}

// The whole content, history included, and the cursor, as text.
std::string describe_all(TestTerminal& t) {
    std::string out;
    t.terminal.scroll_viewport(-1000000);
    for (int page = 0; page < 1000; ++page) {
        const RenderSnapshot snapshot = t.snapshot();
        for (const auto& line : snapshot.lines) {
            for (const RenderCell& cell : line) {
                out += describe(cell);
            }
            out += '\n';
        }
        const auto bar = t.terminal.scrollbar();
        if (!bar || bar->offset + bar->len >= bar->total) {
            break;
        }
        t.terminal.scroll_viewport(static_cast<std::int64_t>(bar->len));
    }
    t.terminal.scroll_to_bottom();
    const auto cursor = t.terminal.cursor_position();
    out += fmt::format("cursor {},{}", cursor->col, cursor->row);
    return out;
}

// Writes `setup` whole to two terminals, then `text` whole to one and a byte at a time to the
// other, and expects the same content, history, cursor and pen (asked for as its status reply).
void expect_whole_write_matches_bytes(const std::string& setup, const std::string& text,
                                      std::uint16_t cols, std::uint16_t rows,
                                      std::uint64_t scrollback) {
    TestTerminal whole(cols, rows, scrollback);
    TestTerminal cut(cols, rows, scrollback);
    whole.write(setup);
    cut.write(setup);
    whole.write(text);
    for (const char c : text) {
        cut.write(std::string_view(&c, 1));
    }
    whole.write("\x1bP$qm\x1b\\");
    cut.write("\x1bP$qm\x1b\\");
    EXPECT_EQ(escape_bytes(whole.take_replies()), escape_bytes(cut.take_replies()))
        << escape_bytes(setup) << " then " << escape_bytes(text);
    EXPECT_EQ(describe_all(whole), describe_all(cut))
        << escape_bytes(setup) << " then " << escape_bytes(text);
}

// Every line, history's oldest first, each cell as describe() gives it; trailing blank lines
// dropped (a taller screen only adds those).
std::vector<std::string> describe_lines(TestTerminal& t) {
    std::vector<std::string> out;
    const auto bar = t.terminal.scrollbar();
    if (!bar) {
        ADD_FAILURE() << "no scrollbar";
        return out;
    }
    for (std::uint64_t line = 0; line < bar->total; ++line) {
        t.terminal.scroll_viewport(-1000000);
        t.terminal.scroll_viewport(static_cast<std::int64_t>(line));
        const std::uint64_t offset = t.terminal.scrollbar()->offset;
        const RenderSnapshot snapshot = t.snapshot();
        const auto row = static_cast<std::uint16_t>(line - offset);
        std::string text;
        for (const RenderCell& cell : snapshot.lines[row]) {
            text += describe(cell);
        }
        // And as the text of a selection reads it.
        const Emulator& emulator = t.terminal.emulator();
        const auto start = emulator.grid_ref(ViewportPoint{row, 0});
        const auto end =
            emulator.grid_ref(ViewportPoint{row, static_cast<std::uint16_t>(emulator.cols() - 1)});
        text += " " + emulator.plain_text(*start, *end, {.unwrap = false, .trim = false});
        out.push_back(std::move(text));
    }
    t.terminal.scroll_to_bottom();
    const RenderSnapshot blank = TestTerminal(t.terminal.emulator().cols(), 1).snapshot();
    std::string blank_line;
    for (const RenderCell& cell : blank.lines[0]) {
        blank_line += describe(cell);
    }
    blank_line += " " + std::string(t.terminal.emulator().cols(), ' ');
    while (!out.empty() && out.back() == blank_line) {
        out.pop_back();
    }
    return out;
}

TEST(History, RowsReadBackAsTheScreenHeldThem) {
    // History keeps rows of plain one-byte cells more compactly than others; either way a row
    // reads back from history, and re-wraps, exactly as it read on the screen. Lengths around
    // multiples of eight, code points either side of 256, and rows that are almost plain.
    const std::vector<std::string> lines = {
        "",
        "a",
        "abcdefg",
        "abcdefgh",
        "abcdefghi",
        "0123456789abcdef",
        "0123456789abcdefg",
        "caf\xc3\xa9 \xc3\xbf\xc3\xbf\xc3\xbf\xc3\xbf\xc3\xbf \xc2\xa0\xc2\xa1", // up to U+00FF
        "0123456\xc4\x80 at eight",   // U+0100 in the eighth cell
        "0123456789abcdefgh\xc4\x80", // U+0100 the last of nineteen
        "01234567890123456789012\xc4\x80 at twenty-four, in the third eight",
        "tab\there and\tthere",
        "one \x1b[1mbold\x1b[0m cell run",
        "blank in colour\x1b[44m\x1b[K\x1b[0m",
        "wide \xe4\xbd\xa0\xe5\xa5\xbd and a cluster e\xcc\x81",
        "only wide \xe4\xbd\xa0 here",
        "\x1b(0lqqk\x1b(B line drawing",
        "a soft-wrapped line, longer than the screen is wide by some way, and more",
        "0123456789012345678901234567890123456789", // exactly the width
        "trailing spaces    ",
    };
    std::string input;
    for (const std::string& line : lines) {
        input += line + "\r\n";
    }
    TestTerminal screen(40, 40);          // every line stays on the screen
    TestTerminal history(40, 3, 1 << 20); // almost every line goes to history
    screen.write(input);
    history.write(input);
    ASSERT_GT(history.terminal.scrollbar()->total, 20u);
    const auto same_lines = [&] {
        const std::vector<std::string> expected = describe_lines(screen);
        const std::vector<std::string> got = describe_lines(history);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], expected[i]) << "line " << i;
        }
    };
    same_lines();
    for (const std::uint16_t cols : {25, 7, 61}) {
        SCOPED_TRACE(cols);
        ASSERT_TRUE(screen.terminal.resize(cols, 40, 0, 0).has_value());
        ASSERT_TRUE(history.terminal.resize(cols, 3, 0, 0).has_value());
        same_lines();
    }
}

TEST(Printing, WholeWritesMatchTheByteByBytePath) {
    // Whole writes take the bulk paths (runs of ASCII, well-formed UTF-8 straight into the cells,
    // CSI in one go); byte by byte every character is cut and goes through the decoder one code
    // point at a time. Both must leave the same cells: wide characters over wide and narrow
    // ones, clusters, flags, zero-width characters, wraps at the margins, insert mode, colours,
    // character sets and broken sequences.
    const std::vector<std::string> pieces = {
        "word ",
        "a longer run of plain ascii text ",
        "\xe4\xbd\xa0\xe5\xa5\xbd",
        "caf\xc3\xa9 ",
        "cafe\xcc\x81",
        "\xf0\x9f\x98\x80",
        "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",
        "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa",
        "\xe2\x9d\xa4\xef\xb8\x8f",
        "\xe2\x80\x8b",
        "\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7",
        "\xe1\x84\x80\xe1\x85\xa1\xea\xb0\x80",
        "\xd8\x80\xd8\xa8",
        "\xc2\x85",
        "\xed\xa0\x80",
        "\xf0\x9f",
        "\xff",
        "\r\n",
        "\r",
        "\x08\x08",
        "\t",
        "\x1b[31m",
        "\x1b[38;2;1;2;3;48;5;200m",
        "\x1b[0m",
        "\x1b[4h",
        "\x1b[4l",
        "\x1b[3G",
        "\x1b[?69h\x1b[3;12s",
        "\x1b[?69l",
        "\x1b(0qx\x1b(B",
        "\x1bN`",
        "\x1b[2@",
        "\x1b[3P",
        "\x1b[?7l",
        "\x1b[?7h",
        "\x1b[4:3;38:2::10:20:30;58:5:9m",
        "\x1b[1;;3;0053;999999;4:m",
        "\x1b[38;2;255;255;255;48;2;1;2;3m",
        "\x1b[2;5H",
        "\x1b[;7H",
        "\x1b[0;1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;"
        "31;"
        "32;33;34m",
        "\x1b[31<m",
        "\x1b[3\r1;1000;65536;7;12345m",
        "\x1b[9;0012;38;2;1;22;233;38;2;300;1;1;48;5;1256;4000000000m",
        "\xf0\x9f\x98\x80\xf0\x9f\x9a\x80",
        "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
        "\xd8\x80\xf0\x9f\x98\x80",
        "\xe0\xb5\x8e\xf0\x9f\x98\x80",
        "\xf0\x9f\x98\x80\xcc\x81",
        "\xe2\x80\x8d\xf0\x9f\x98\x80",
        // Overlong, surrogate, too large and cut forms with more bytes behind them, and the
        // edges of the well-formed ranges.
        "\xe0\x80\xaf-",
        "\xc1\xbf-",
        "\xf0\x8f\xbf\xbf-",
        "\xf4\x90\x80\x80-",
        "\xf5\x80\x80\x80-",
        "\xed\xbf\xbf-",
        "\xe4\xbdx-",
        "\xf0\x9f\x98x-",
        "\xc2\xa0\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf"
        "\xee\x80\x80\xef\xbf\xbd\xf0\x90\x80\x80\xf4\x8f\xbf\xbf-",
    };
    std::uint32_t state = 11;
    const auto next = [&](std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    };
    for (int round = 0; round < 40; ++round) {
        std::string text;
        while (text.size() < 3000) {
            // Mostly text, so long stretches go through the bulk paths.
            text +=
                pieces[next(3) != 0 ? next(14) : next(static_cast<std::uint32_t>(pieces.size()))];
        }
        TestTerminal whole(17, 5, 64 * 1024);
        TestTerminal bytes(17, 5, 64 * 1024);
        whole.write(text);
        for (const char c : text) {
            bytes.write(std::string_view(&c, 1));
        }
        ASSERT_EQ(describe_all(whole), describe_all(bytes)) << escape_bytes(text);
    }
}

TEST(Printing, AsciiRunsOfEveryLengthMatchTheByteByBytePath) {
    // A run of plain text is stored in blocks of cells, its last block laid over cells already
    // written; each length and starting column, over a row holding text, a wide character and a
    // colour, must leave what one character at a time leaves.
    for (std::size_t length = 1; length <= 70; ++length) {
        for (const int column : {1, 4, 40}) {
            std::string run;
            for (std::size_t i = 0; i < length; ++i) {
                run.push_back(static_cast<char>('!' + (i * 7) % 94));
            }
            const std::string setup = "\x1b[Hbefore the run \xe4\xbd\xa0 \x1b[41mred\x1b[m" +
                                      std::string(60, '=') + "\x1b[1;" + std::to_string(column) +
                                      "H";
            TestTerminal whole(90, 3, 64 * 1024);
            TestTerminal bytes(90, 3, 64 * 1024);
            whole.write(setup);
            bytes.write(setup);
            whole.write(run + "|\r\n");
            for (const char c : run + "|\r\n") {
                bytes.write(std::string_view(&c, 1));
            }
            ASSERT_EQ(describe_all(whole), describe_all(bytes))
                << "length " << length << " column " << column;
        }
    }
}

TEST(Printing, ManyDistinctCharactersMatchTheByteByBytePath) {
    // The bulk path keeps recent characters by their encoded bytes in a table far smaller than
    // Unicode. Thousands of distinct ones of two, three and four bytes, wide, narrow and marks
    // on them, which keep displacing one another there, must leave what one byte at a time does.
    std::string text;
    for (char32_t i = 0; i < 6000; ++i) {
        const std::array<char32_t, 6> picks = {
            0x4E00 + i * 3,      0x400 + i % 0x100, 0xAC00 + i * 5 % 11000,
            0x1F300 + i % 0x300, 0x300 + i % 0x70,  0xA0 + i % 0x500,
        };
        korvan::base::append_utf8(text, picks[i % picks.size()]);
        if (i % 9 == 0) {
            text += ' ';
        }
    }
    expect_whole_write_matches_bytes("", text, 40, 8, 1024 * 1024);
}

TEST(Styles, ACollectionRunAtALineEndWithinTextRenumbersThePen) {
    // Text goes on past its line ends in one pass. A line feed that blanks a row in a background
    // new to the table can make the table's collection due and the next line feed run it, which
    // renumbers the pen's style under the text after them. Unused styles bring the table to a
    // few short of its first collection, at several counts so that one of the line feeds lands
    // on it.
    for (int unused = 16376; unused <= 16383; ++unused) {
        std::string setup;
        for (int i = 0; i < unused; ++i) {
            setup += fmt::format("\x1b[38;2;{};{};7mx", i % 256, i / 256);
        }
        setup += "\x1b[0m\x1b[2J\x1b[5;1H\x1b[38;2;1;2;3m";
        std::string text;
        for (int line = 0; line < 6; ++line) {
            text += fmt::format("\x1b[48;2;9;9;{}m\xe4\xbd\xa0 \xe5\xa5\xbd\r\n\n\xe4\xb8\x96"
                                "\xe7\x95\x8c caf\xc3\xa9 ",
                                line);
        }
        SCOPED_TRACE(unused);
        expect_whole_write_matches_bytes(setup, text + "\x1b[0m", 20, 5, 1024 * 1024);
    }
}

TEST(Styles, SgrReadWholeMatchesSgrCutAtEveryByte) {
    // An SGR lying whole in a write, with text after it, is read in one pass straight into the
    // pen; cut at any byte it goes through the parser's sequence path. Both must leave the same
    // pen and cells, from a plain pen and from one with everything set, for what the one pass
    // takes and for what it hands back (colons, markers, long values, many parameters).
    const std::vector<std::string> sgrs = {
        "\x1b[m",
        "\x1b[0m",
        "\x1b[;m",
        "\x1b[;;1m",
        "\x1b[1;2;3;4;5;6;7;8;9;53m",
        "\x1b[21m",
        "\x1b[22;23;24;25;27;28;29;55;39;49;59m",
        "\x1b[31;42;93;104m",
        "\x1b[37;47;97;107;30;40;90;100m",
        "\x1b[38;5;200m",
        "\x1b[48;5;7;1m",
        "\x1b[38;5m",
        "\x1b[38;5;m",
        "\x1b[38;5;256;1m",
        "\x1b[38;2;1;2;3m",
        "\x1b[48;2;255;255;255;3m",
        "\x1b[38;2;1;2m",
        "\x1b[38;2;1m",
        "\x1b[38;2m",
        "\x1b[38;2;;;m",
        "\x1b[38;2;256;1;1;1m",
        "\x1b[48;2;1;2;3;4m",
        "\x1b[38;2;1;2:3m",
        "\x1b[38;2;1;2<3m",
        "\x1b[38;2;1;2;3 m",
        "\x1b[38;2;1:2;3m",
        "\x1b[48;2;10;20;30:1m",
        "\x1b[38;2;1;2;3\x1b[m",
        "\x1b[38;2;12345;2;3m",
        "\x1b[38;2;1;2;12345m",
        "\x1b[1;1;1;1;1;1;1;1;1;1;1;1;38;2;111;222;133m",
        "\x1b[38m",
        "\x1b[48;1m",
        "\x1b[38;3;1m",
        "\x1b[38;;5;1m",
        "\x1b[58;5;3;1m",
        "\x1b[58;2;1;2;3;3m",
        "\x1b[038;005;009m",
        "\x1b[38;05;12m",
        "\x1b[48;2;0255;01;9999m",
        "\x1b[00001m",
        "\x1b[99999;1m",
        "\x1b[65536;3m",
        "\x1b[1;2;3;4;5;6;7;8;9;21;22;23;24;25;27;28;7m",
        "\x1b[1;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;4m",
        "\x1b[38;2;255;255;255;48;2;255;255;255;1;3m",
        "\x1b[38:5:12m",
        "\x1b[4:3m",
        "\x1b[1;38:2::1:2:3m",
        "\x1b[?1m",
        "\x1b[>4;2m",
        "\x1b[1 m",
        "\x1b[1\x07;3m",
        "\x1b[1;3H",
        "\x1b[31",
    };
    const std::vector<std::string> pens = {"", "\x1b[1;2;3;4;5;7;8;9;53;38;5;200;48;2;9;8;7m"};
    for (const std::string& pen : pens) {
        for (const std::string& sgr : sgrs) {
            // Text that reads as parameters, for a read that runs past the final byte.
            expect_whole_write_matches_bytes(pen, sgr + "1;5mX" + std::string(60, 'y'), 80, 3,
                                             10 * 1024 * 1024);
        }
    }
}

TEST(Styles, TextBetweenSgrsMatchesTextCutAtEveryByte) {
    // Short text between colour changes is printed by the SGR reader itself, and the SGR after
    // it read, without going back through the parser; cut at any byte every piece goes the
    // parser's way. Both must leave the same cells, pen and cursor: in every mode that changes
    // how a letter lands (insert, other charsets, a single shift, no autowrap), over wide
    // characters and clusters, at the right margin, before controls, marks, repeats and the end
    // of a write, and for text just short of and past what the reader takes.
    const auto colored = [](int cells, int letters) {
        std::string out;
        for (int i = 0; i < cells; ++i) {
            out += i % 2 == 0 ? fmt::format("\x1b[38;5;{}m", i % 256)
                              : fmt::format("\x1b[38;2;{};{};{}m", i, 255 - i, i * 7 % 256);
            for (int j = 0; j < letters; ++j) {
                out.push_back(static_cast<char>('a' + (i + j) % 26));
            }
        }
        return out;
    };
    const std::vector<std::string> setups = {
        "",
        std::string(60, '0') + "\x1b[H\x1b[4h",
        "\x1b(0",
        "\x1b*0\x1bN",
        "\x1b[?7l",
        "\x1b[H\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\x1b[H\x1b[C",
        "e\xcc\x81"
        "e\xcc\x81"
        "e\xcc\x81\x1b[H",
        "\x1b[1;110H",
    };
    const std::vector<std::string> texts = {
        colored(90, 1),
        colored(30, 2),
        colored(12, 7),
        colored(6, 15),
        colored(6, 16),
        colored(4, 17),
        // Each with colour changes behind it, so that the reader has room to take it.
        "\x1b[31ma\x1b[32m\xcc\x81\x1b[33mb\xcc\x81\x1b[34mc\x1b[3b\x1b[35md\x1b[1m\x1b[4me" +
            colored(8, 1),
        "\x1b[31ma\r\x1b[32mb\n\x1b[33mc\x7f\x1b[34m\xe4\xbd\xa0\x1b[35mx\xe4\xbd\xa0\x1b[36my\t" +
            colored(8, 1),
        "\x1b[1mab\x1b[22mcd\x1b[38;5m\x1b[2mef\x1b[?5mg\x1b[3 mh\x1b[31" + colored(8, 1),
        colored(8, 1) + "\x1b[31mx",
    };
    for (const std::string& setup : setups) {
        for (const std::string& text : texts) {
            expect_whole_write_matches_bytes(setup, text, 120, 4, 16384);
        }
    }
}

TEST(Styles, ColourChangesCutInTwoReadNothingPastEitherPiece) {
    // Colour changes and the text between them are read from the write's own bytes with no
    // check for the end where there is room: every cut into two writes, each in a buffer of
    // exactly its size (so the sanitizers see a read past it), leaves what the bytes one by one
    // leave.
    std::string text;
    for (int i = 0; i < 48; ++i) {
        text += i % 3 == 0   ? fmt::format("\x1b[38;5;{}m", i * 5)
                : i % 3 == 1 ? fmt::format("\x1b[48;2;{};{};{}m", i * 5, i, 255 - i)
                             : fmt::format("\x1b[1;38;2;{};{};{}m", i, 200, i * 3);
        text += std::string(static_cast<std::size_t>(i % 18), static_cast<char>('a' + i % 26));
    }
    TestTerminal bytes(120, 4, 16384);
    for (const char c : text) {
        bytes.write(std::string_view(&c, 1));
    }
    const std::string expected = describe_all(bytes);
    const auto write_exact = [](TestTerminal& t, std::string_view piece) {
        const auto buffer = std::make_unique<char[]>(piece.size());
        std::memcpy(buffer.get(), piece.data(), piece.size());
        t.write({buffer.get(), piece.size()});
    };
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        TestTerminal two(120, 4, 16384);
        write_exact(two, std::string_view(text).substr(0, cut));
        write_exact(two, std::string_view(text).substr(cut));
        ASSERT_EQ(describe_all(two), expected) << "cut at " << cut;
    }
}

TEST(Points, ReferencesFollowLinesIntoHistory) {
    TestTerminal t(10, 3, 3 * (32 + 16));
    const Emulator& e = t.terminal.emulator();
    t.write("a\r\nb\r\nc");
    const auto c_ref = e.grid_ref(ViewportPoint{2, 0});
    ASSERT_TRUE(c_ref.has_value());
    t.write("\r\nd\r\ne");
    // "c" scrolled up two rows; its reference still names it.
    EXPECT_EQ(e.grid_ref(ActivePoint{0, 0}), c_ref);
    EXPECT_EQ(e.plain_text(*c_ref, *c_ref, {}), "c");
    const auto oldest = e.screen_point(*e.grid_ref(ViewportPoint{0, 0}));
    ASSERT_TRUE(oldest.has_value());
    EXPECT_EQ(oldest->line, 2u); // "a" and "b" are in history
    // Past the budget the oldest line goes, and a reference to it resolves no more.
    const auto a_line = GridRef{c_ref->line - 2, 0};
    EXPECT_EQ(e.screen_point(a_line)->line, 0u);
    t.write("\r\nf\r\ng\r\nh");
    EXPECT_EQ(e.screen_point(a_line), std::nullopt);
    EXPECT_EQ(e.plain_text(a_line, *c_ref, {}), "");
}

TEST(RenderState, DirtyRowsAndGenerations) {
    TestTerminal t(10, 24);
    auto render = RenderState::create();
    ASSERT_TRUE(render.has_value());
    ASSERT_TRUE(render->update(t.terminal).has_value());
    auto first = render->snapshot();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->dirty, 2);
    EXPECT_EQ(first->dirty_rows.size(), 24u);
    EXPECT_EQ(first->dirty_rows.back(), 23);
    EXPECT_EQ(first->generation, 1u);

    ASSERT_TRUE(render->update(t.terminal).has_value());
    auto second = render->snapshot();
    EXPECT_EQ(second->dirty, 0);
    EXPECT_TRUE(second->dirty_rows.empty());
    EXPECT_EQ(second->generation, 2u);

    t.write("\x1b[5;1Hx");
    ASSERT_TRUE(render->update(t.terminal).has_value());
    auto third = render->snapshot();
    EXPECT_EQ(third->dirty, 1);
    // The cursor left row 0 and went to row 4, where the text changed.
    EXPECT_EQ(third->dirty_rows, (std::vector<std::uint16_t>{0, 4}));

    // Row texts clear only the rows' flags: the next snapshot still sees the full redraw.
    t.write("\x1b]11;#010203\x07");
    ASSERT_TRUE(render->update(t.terminal).has_value());
    auto texts = render->row_texts();
    ASSERT_TRUE(texts.has_value());
    EXPECT_EQ((*texts)[4], "x");
    EXPECT_EQ((*texts)[0], "");
    auto fourth = render->snapshot();
    EXPECT_EQ(fourth->dirty, 2);
    EXPECT_EQ(fourth->background, (Rgb{1, 2, 3}));
}

// Rows are converted again only when they change; a row-text read in between, which clears the
// rows' flags, must not keep a change out of the next snapshot's lines or versions.
TEST(RenderState, LineVersionsFollowEveryChange) {
    TestTerminal t(10, 6);
    t.write("\x1b[?25l\x1b[31m");
    auto render = RenderState::create();
    ASSERT_TRUE(render->update(t.terminal).has_value());
    const auto first = render->snapshot();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->line_versions.size(), 6u);
    EXPECT_EQ(std::set(first->line_versions.begin(), first->line_versions.end()).size(), 6u);

    ASSERT_TRUE(render->update(t.terminal).has_value());
    const auto idle = render->snapshot();
    EXPECT_EQ(idle->line_versions, first->line_versions);

    t.write("\x1b[5;1Hx");
    ASSERT_TRUE(render->update(t.terminal).has_value());
    ASSERT_TRUE(render->row_texts().has_value());
    const auto changed = render->snapshot();
    EXPECT_EQ(changed->lines[4][0].text, "x");
    for (std::size_t r = 0; r < 6; ++r) {
        EXPECT_EQ(changed->line_versions[r] != first->line_versions[r], r == 4) << r;
    }

    // A new palette entry changes the resolved colour of cells already converted.
    t.write("\x1b]4;1;#010203\x07");
    ASSERT_TRUE(render->update(t.terminal).has_value());
    const auto recoloured = render->snapshot();
    EXPECT_EQ(recoloured->lines[4][0].fg, (Rgb{1, 2, 3}));
    EXPECT_NE(recoloured->line_versions[4], changed->line_versions[4]);

    // Scrolled a line up: the moved rows take their conversion with them instead of being
    // converted again, and the cells are those now shown.
    t.write("\x1b[6;1Hz");
    ASSERT_TRUE(render->update(t.terminal).has_value());
    const auto before_scroll = render->snapshot();
    t.write("\r\ny");
    ASSERT_TRUE(render->update(t.terminal).has_value());
    const auto scrolled = render->snapshot();
    EXPECT_EQ(scrolled->lines[3][0].text, "x");
    EXPECT_EQ(scrolled->lines[4][0].text, "z");
    EXPECT_EQ(scrolled->lines[5][0].text, "y");
    // Equal rows (the blank ones) may take any of their equals' versions.
    for (std::size_t r = 0; r < 5; ++r) {
        EXPECT_EQ(std::count(before_scroll->line_versions.begin(),
                             before_scroll->line_versions.end(), scrolled->line_versions[r]),
                  1)
            << r;
    }
    EXPECT_EQ(scrolled->line_versions[3], before_scroll->line_versions[4]);
    EXPECT_EQ(scrolled->line_versions[4], before_scroll->line_versions[5]);
    EXPECT_EQ(std::count(before_scroll->line_versions.begin(), before_scroll->line_versions.end(),
                         scrolled->line_versions[5]),
              0);

    // Another render state never reuses a version.
    auto other = RenderState::create();
    ASSERT_TRUE(other->update(t.terminal).has_value());
    const auto elsewhere = other->snapshot();
    for (const std::uint64_t version : elsewhere->line_versions) {
        EXPECT_EQ(
            std::count(recoloured->line_versions.begin(), recoloured->line_versions.end(), version),
            0);
    }
}

// Rows converted afresh may take over the room of rows that went; nothing of what those held
// (wider text, clusters, colours, attributes, wide halves) shows through in the new cells.
TEST(RenderState, RowsConvertedAgainHoldOnlyTheirOwnCells) {
    TestTerminal t(12, 4);
    t.write("\x1b[?25l\x1b[1;3;4;7;38;2;1;2;3;48;5;200me\xCC\x81\xE6\x97\xA5xyz\x1b[0m\r\n"
            "\x1b[9;2;31m\xF0\x9F\x98\x80 wide\x1b[0m\r\n\x1b[4:3mcurly\x1b[0m\r\nplain");
    auto render = RenderState::create();
    ASSERT_TRUE(render->update(t.terminal).has_value());
    ASSERT_TRUE(render->snapshot().has_value());
    // Every row new, in other styles and widths, and equal to none before.
    t.write("\x1b[2J\x1b[Habc\r\n\x1b[32md\x1b[0m\r\n\x1b[5mq r s t\x1b[0m\r\n\xE6\x97\xA5!");
    ASSERT_TRUE(render->update(t.terminal).has_value());
    const auto again = render->snapshot();
    auto fresh = RenderState::create();
    ASSERT_TRUE(fresh->update(t.terminal).has_value());
    const auto expected = fresh->snapshot();
    ASSERT_TRUE(again.has_value() && expected.has_value());
    ASSERT_EQ(again->lines.size(), expected->lines.size());
    for (std::size_t r = 0; r < expected->lines.size(); ++r) {
        EXPECT_EQ(again->lines[r], expected->lines[r]) << "row " << r;
    }
}

// A frame reads every row: a row a snapshot has in common with the one before is the same
// storage in both, not a copy, whether it stayed where it was, only had the cursor come or go,
// or moved when the screen scrolled.
TEST(RenderState, RowsInCommonAreSharedBetweenSnapshots) {
    TestTerminal t(10, 4);
    t.write("one\r\ntwo\r\nthree\r\nfour");
    auto render = RenderState::create();
    const auto next = [&] {
        EXPECT_TRUE(render->update(t.terminal).has_value());
        auto snapshot = render->snapshot();
        EXPECT_TRUE(snapshot.has_value());
        return std::move(*snapshot);
    };
    const RenderSnapshot first = next();
    // A key's echo: one cell more on the cursor's row.
    t.write("!");
    const RenderSnapshot echoed = next();
    EXPECT_EQ(echoed.lines[3][4].text, "!");
    // The cursor leaves its row for another: both rows are marked, neither changed.
    t.write("\x1b[1;1H");
    const RenderSnapshot moved = next();
    for (std::size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(&echoed.lines[r] == &first.lines[r], r != 3) << "row " << r;
        EXPECT_EQ(&moved.lines[r], &echoed.lines[r]) << "row " << r;
    }
    t.write("\x1b[4;1H\r\nfive");
    const RenderSnapshot scrolled = next();
    for (std::size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(&scrolled.lines[r], &moved.lines[r + 1]) << "row " << r;
    }
    EXPECT_EQ(scrolled.lines[3][0].text, "f");
}

// A snapshot holds its cells as they were when it was taken, whatever the terminal does next
// and however many snapshots come after: a row converted afresh never goes into storage a
// snapshot still holds. The next snapshot shows each change as a fresh render state does.
TEST(RenderState, ASnapshotKeepsItsCellsWhateverTheTerminalDoesNext) {
    using Rows = std::vector<std::vector<RenderCell>>;
    TestTerminal t(10, 4);
    t.write("\x1b[31mone\r\ntwo\x1b[0m\r\nthree\r\nfour");
    const auto write = [&](std::string_view bytes) { return [&t, bytes] { t.write(bytes); }; };
    const auto resize = [&](std::uint16_t cols, std::uint16_t rows) {
        return [&t, cols, rows] { ASSERT_TRUE(t.terminal.resize(cols, rows, 8, 16).has_value()); };
    };
    const struct {
        const char* what;
        std::function<void()> act;
    } steps[] = {
        {"a row rewritten", write("\x1b[2;1Hchanged")},
        {"a cell echoed", write("\x1b[4;5H!")},
        {"scrolled", write("\x1b[4;1H\r\nnew\r\n\x1b[32mgreen")},
        {"viewport back in history", [&t] { t.terminal.scroll_viewport(-1); }},
        {"viewport at the bottom", [&t] { t.terminal.scroll_to_bottom(); }},
        {"recoloured", write("\x1b]4;2;#010203\x07")},
        {"resized smaller", resize(6, 3)},
        {"cleared", write("\x1b[2J")},
        {"resized larger", resize(12, 5)},
        {"alternate screen", write("\x1b[?1049halt")},
    };
    auto render = RenderState::create();
    ASSERT_TRUE(render->update(t.terminal).has_value());
    std::vector<std::pair<RenderSnapshot, Rows>> held;
    auto first = render->snapshot();
    ASSERT_TRUE(first.has_value());
    held.emplace_back(*first, Rows(first->lines.begin(), first->lines.end()));
    for (const auto& step : steps) {
        step.act();
        ASSERT_TRUE(render->update(t.terminal).has_value()) << step.what;
        auto next = render->snapshot();
        auto fresh = RenderState::create();
        ASSERT_TRUE(fresh->update(t.terminal).has_value()) << step.what;
        const auto expected = fresh->snapshot();
        ASSERT_TRUE(next.has_value() && expected.has_value()) << step.what;
        EXPECT_TRUE(next->lines == expected->lines) << step.what;
        EXPECT_FALSE(next->lines == held.back().first.lines) << step.what;
        for (const auto& [snapshot, cells] : held) {
            EXPECT_TRUE(std::equal(snapshot.lines.begin(), snapshot.lines.end(), cells.begin(),
                                   cells.end()))
                << step.what << ", snapshot " << snapshot.generation;
        }
        held.emplace_back(*next, Rows(next->lines.begin(), next->lines.end()));
    }
}

// Each cell's colours, however often they change along a row: set, kept, changed back to the
// default, and palette and direct colours side by side.
TEST(RenderState, EveryCellHasItsOwnColours) {
    TestTerminal t(10, 2);
    t.write("\x1b[31ma\x1b[32mbc\x1b[38;2;1;2;3md\x1b[39;41me\x1b[48;2;4;5;6mf\x1b[49mg"
            "\x1b[7;33mh");
    const RenderSnapshot s = t.snapshot();
    const Palette& palette = default_palette();
    struct Expected {
        std::optional<Rgb> fg;
        std::optional<Rgb> bg;
        std::uint8_t fg_kind;
        std::uint8_t bg_kind;
    };
    const Expected expected[] = {
        {palette[1], std::nullopt, 1, 0},   {palette[2], std::nullopt, 1, 0},
        {palette[2], std::nullopt, 1, 0},   {Rgb{1, 2, 3}, std::nullopt, 2, 0},
        {std::nullopt, palette[1], 0, 1},   {std::nullopt, Rgb{4, 5, 6}, 0, 2},
        {std::nullopt, std::nullopt, 0, 0}, {palette[3], std::nullopt, 1, 0},
    };
    ASSERT_GE(s.lines.size(), 1u);
    for (std::size_t col = 0; col < std::size(expected); ++col) {
        const RenderCell& cell = s.lines[0][col];
        EXPECT_EQ(cell.fg, expected[col].fg) << col;
        EXPECT_EQ(cell.bg, expected[col].bg) << col;
        EXPECT_EQ(cell.style_fg.kind, expected[col].fg_kind) << col;
        EXPECT_EQ(cell.style_bg.kind, expected[col].bg_kind) << col;
    }
    EXPECT_TRUE(s.lines[0][7].inverse);
}

TEST(RenderState, CursorStyleAndVisibility) {
    TestTerminal t;
    RenderSnapshot s = t.snapshot();
    ASSERT_TRUE(s.cursor.has_value());
    EXPECT_EQ(s.cursor_style, (CursorStyle{1, false}));
    t.write("\x1b[3 q\x1b[2;5H");
    s = t.snapshot();
    EXPECT_EQ(s.cursor_style, (CursorStyle{2, true}));
    EXPECT_EQ(s.cursor->x, 4);
    EXPECT_EQ(s.cursor->y, 1);
    t.write("\x1b[6 q\x1b[?25l");
    s = t.snapshot();
    EXPECT_FALSE(s.cursor.has_value());
    EXPECT_EQ(s.cursor_style, (CursorStyle{0, false}));
    // Scrolled back past the cursor: no cursor either.
    t.write("\x1b[?25h");
    for (int i = 0; i < 30; ++i) {
        t.write("\r\n");
    }
    t.terminal.scroll_viewport(-30);
    EXPECT_FALSE(t.snapshot().cursor.has_value());
}

TEST(RenderState, RowTextsJoinCellsAndStripWhiteSpace) {
    TestTerminal t(10, 3);
    t.write("ab\r\n\xe4\xbd\xa0x\xe3\x80\x80");
    auto render = RenderState::create();
    ASSERT_TRUE(render->update(t.terminal).has_value());
    const auto texts = render->row_texts();
    ASSERT_TRUE(texts.has_value());
    // The spacer after a wide character is an empty cell, so it reads as a space; the ideographic
    // space at the end is White_Space and goes.
    EXPECT_EQ(*texts, (std::vector<std::string>{"ab", "\xe4\xbd\xa0 x", ""}));
}

TEST(RenderState, ReverseVideoSwapsTheDefaultColours) {
    TestTerminal t;
    t.terminal.set_default_colors(Rgb{1, 1, 1}, Rgb{2, 2, 2}, std::nullopt);
    t.write("\x1b[?5h");
    const RenderSnapshot s = t.snapshot();
    EXPECT_EQ(s.foreground, (Rgb{2, 2, 2}));
    EXPECT_EQ(s.background, (Rgb{1, 1, 1}));
}

// A graphics state that records what the emulator tells it.
class RecordingSink final : public GraphicsSink {
public:
    struct Log {
        std::vector<std::string> commands;
        std::vector<std::pair<GraphicsEvent, GraphicsContext>> events;
    };
    explicit RecordingSink(std::shared_ptr<Log> log) : log_(std::move(log)) {}

    GraphicsResult graphics_command(std::string_view body,
                                    const GraphicsContext& context) override {
        log_->commands.emplace_back(body);
        GraphicsResult result;
        if (context.replies_enabled) {
            result.reply = "\x1b_Gi=1;OK\x1b\\";
        }
        result.cursor_cols = 3;
        result.cursor_rows = 1;
        return result;
    }
    void graphics_event(GraphicsEvent event, const GraphicsContext& context) override {
        log_->events.emplace_back(event, context);
    }

private:
    std::shared_ptr<Log> log_;
};

TEST(Graphics, CommandsReachTheSinkWithTheirRepliesAndCursorMovement) {
    TestTerminal t(20, 5);
    auto log = std::make_shared<RecordingSink::Log>();
    t.terminal.emulator().set_graphics_sink(std::make_unique<RecordingSink>(log));
    t.write("\x1b_Ga=T,i=1;AAAA\x1b\\");
    t.write("\x1b_Xnot graphics\x1b\\");
    ASSERT_EQ(log->commands, std::vector<std::string>{"a=T,i=1;AAAA"});
    EXPECT_EQ(t.take_replies(), "\x1b_Gi=1;OK\x1b\\");
    EXPECT_EQ(t.terminal.cursor_position(), (CursorPosition{3, 1}));

    TestTerminal quiet(20, 5, 0, /*answer_queries=*/false);
    quiet.terminal.emulator().set_graphics_sink(std::make_unique<RecordingSink>(log));
    quiet.write("\x1b_Ga=q\x1b\\");
    EXPECT_EQ(quiet.take_replies(), "");
}

TEST(Graphics, EventsTellWhatMovesPlacements) {
    TestTerminal t(10, 3);
    auto log = std::make_shared<RecordingSink::Log>();
    t.terminal.emulator().set_graphics_sink(std::make_unique<RecordingSink>(log));
    const auto kinds = [&] {
        std::vector<GraphicsEvent> out;
        for (const auto& [event, context] : log->events) {
            out.push_back(event);
        }
        log->events.clear();
        return out;
    };
    t.write("a\r\nb\r\nc\r\nd");
    ASSERT_EQ(kinds(), std::vector<GraphicsEvent>{GraphicsEvent::output_scrolled});
    t.write("\r\ne");
    ASSERT_EQ(log->events.size(), 1u);
    EXPECT_EQ(log->events[0].second.screen_top_line, 2u);
    EXPECT_EQ(log->events[0].second.oldest_line, 0u);
    kinds();
    t.terminal.scroll_viewport(-1);
    ASSERT_EQ(log->events.size(), 1u);
    EXPECT_EQ(log->events[0].first, GraphicsEvent::viewport_scrolled);
    EXPECT_EQ(log->events[0].second.viewport_top_line, 1u);
    kinds();
    t.write("\x1b[2J");
    EXPECT_EQ(kinds(), std::vector<GraphicsEvent>{GraphicsEvent::display_erased});
    t.write("\x1b[?1049h");
    ASSERT_EQ(log->events.size(), 1u);
    EXPECT_TRUE(log->events[0].second.alternate_screen);
    kinds();
    ASSERT_TRUE(t.terminal.resize(12, 3, 8, 16).has_value());
    EXPECT_EQ(kinds(), std::vector<GraphicsEvent>{GraphicsEvent::resized});
    t.write("\x1b"
            "c");
    EXPECT_EQ(kinds(), (std::vector<GraphicsEvent>{GraphicsEvent::reset}));
}

TEST(Graphics, CommandsWithoutASinkAreConsumed) {
    TestTerminal t(20, 2);
    t.write("a\x1b_Ga=T,f=100;" + std::string(5000, 'A') + "\x1b\\b");
    EXPECT_EQ(t.lines(), std::vector<std::string>{"ab"});
}

} // namespace
} // namespace korvan::vt
