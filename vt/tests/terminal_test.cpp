// The terminal binding: the output rewrites, errors, creation, modes, getters and selection text.

#include "support.hpp"

#include <korvan/vt/output_filter.hpp>
#include <korvan/vt/vt_error.hpp>

#include <fmt/format.h>

namespace korvan::vt {
namespace {

using testing::escape_bytes;
using testing::TestTerminal;

// Writes fed one after another through one filter, and what the emulator must receive.
struct FilterCase {
    const char* name;
    std::vector<std::string> writes;
    // Compared with the results of all writes joined, so a case does not pin down which write a
    // byte came out of.
    std::string expected;
};

TEST(OutputFilter, RewritesStringIntroducersOutsideUtf8Only) {
    const std::vector<FilterCase> cases = {
        {"8-bit OSC",
         {"\x9d"
          "0;t\x07"},
         "\x1b]0;t\x07"},
        {"all six introducers", {"\x90\x98\x9c\x9d\x9e\x9f"}, "\x1bP\x1bX\x1b\\\x1b]\x1b^\x1b_"},
        {"UTF-8 with 0x90 as a continuation byte", {"\xc3\xa9\xd1\x90"}, "\xc3\xa9\xd1\x90"},
        {"a character split between writes", {"\xd1", "\x90"}, "\xd1\x90"},
        {"8-bit CSI and other C1 bytes pass", {"\x9b\x80\x85"}, "\x9b\x80\x85"},
        {"a lone DCS after text", {"abc\x90"}, "abc\x1bP"},
        {"a lead byte not followed by a continuation",
         {"\xe2"
          "a\x9d"},
         "\xe2"
         "a\x1b]"},
        {"empty graphics commands are dropped",
         {"a\x1b_G\x1b\\"
          "b\x1b_G\x1b\\"
          "c"},
         "abc"},
        {"an empty graphics command split across writes stays",
         {"\x1b_G", "\x1b\\"},
         "\x1b_G\x1b\\"},
        {"a rewritten APC forms an empty graphics command", {"x\x9fG\x9c"}, "x"},
    };
    for (const FilterCase& c : cases) {
        // A new filter per case: state left by one write reaches the case's next write but not the
        // next case.
        OutputFilter filter;
        std::string scratch;
        std::string out;
        for (const std::string& write : c.writes) {
            // The result is copied at once, because the next call gets the same scratch buffer.
            out += filter.apply(write, scratch);
        }
        EXPECT_EQ(escape_bytes(out), escape_bytes(c.expected)) << c.name;
    }
}

// The rewrites walked one byte at a time, as the filter's definition reads: the reference for
// the filter's block-wise scan.
class ByteWalkFilter {
public:
    // Works in two passes: the loop rewrites introducers byte by byte, then empty graphics
    // commands are cut from the rewritten text. The order matters, since 0x9F G 0x9C becomes an
    // empty graphics command only after the first pass.
    std::string apply(std::string_view input) {
        std::string out;
        for (const char c : input) {
            const auto byte = static_cast<unsigned char>(c);
            // A continuation byte that is still owed passes untouched, even if its value is an
            // introducer's: after 0xD1, 0x90 is part of a character. Any other byte falls through
            // and is judged afresh, so in 0xE2 'a' 0x9D the 'a' resets the count and 0x9D is
            // rewritten.
            if (pending_ != 0 && byte >= 0x80 && byte <= 0xBF) {
                --pending_;
                out.push_back(c);
                continue;
            }
            // The number of continuation bytes this byte announces. ASCII, stray continuation
            // bytes, 0xC0, 0xC1 and 0xF5 upwards announce none, so an introducer straight after
            // 0xC0 is rewritten.
            pending_ = byte >= 0xC2 && byte <= 0xDF   ? 1
                       : byte >= 0xE0 && byte <= 0xEF ? 2
                       : byte >= 0xF0 && byte <= 0xF4 ? 3
                                                      : 0;
            // Pairs of an 8-bit introducer and the character that follows ESC in its 7-bit form.
            // 0x9D is found at index 6 and becomes ESC and the ']' at index 7.
            const std::string_view introducers = "\x90P\x98X\x9c\\\x9d]\x9e^\x9f_";
            const std::size_t at = introducers.find(c);
            // The even-index test keeps a plain 'P', 'X' or ']' from being taken for an
            // introducer, as those sit at odd indexes.
            if (at != std::string_view::npos && at % 2 == 0) {
                out.push_back('\x1b');
                out.push_back(introducers[at + 1]);
            } else {
                out.push_back(c);
            }
        }
        // Searches this call's output alone, so a command split between two writes stays in.
        constexpr std::string_view empty = "\x1b_G\x1b\\";
        // The search resumes where the erased command began. Bytes before and after the gap that
        // now form a new empty command are therefore left in place, and the block-wise filter has
        // to agree.
        for (std::size_t at = out.find(empty); at != std::string::npos; at = out.find(empty, at)) {
            out.erase(at, empty.size());
        }
        return out;
    }

private:
    // Continuation bytes still owed, 0 to 3. It outlives the call so that a character cut between
    // two writes is still recognised.
    int pending_ = 0;
};

TEST(OutputFilter, LongMixedOutputMatchesTheByteWalk) {
    // Pieces that meet at every offset of the filter's 16-byte blocks: ASCII, well-formed
    // characters whose continuation bytes look like introducers, cut and stray sequences, bare
    // introducers and graphics commands.
    const std::vector<std::string> pieces = {
        "plain text ",
        "\xe6\x9c\xac",
        "\xe8\xaa\x9e",
        "\xf0\x9f\x98\x80",
        "\xc3\xa9",
        "\xd1\x90",
        "\xe2",
        "\xf0\x9f",
        "\x9d",
        "\x90",
        "\x80\x9c",
        "\xc0\xaf",
        "\xff",
        "\x1b_G\x1b\\",
        "\x1b_Ga=q\x1b\\",
        "\x1b[31m",
        "\x9fG\x9c",
        "\xed\x9f\xbf",
        "\xf4\x8f\xbf\xbf",
        "\t\r\n",
        "\xe2"
        "a\x9d",
        "\xc3\x1b\x9c",
        "\xf0\x9f\x98\x9e",
    };
    // A fixed seed makes each run test the same texts and cuts, so a failure can be repeated.
    std::uint32_t state = 7;
    const auto next = [&](std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        // The low bits are dropped because they repeat quickly in this kind of generator: the
        // lowest one simply alternates, which would make next(2) alternate too. The bound must not
        // be 0.
        return (state >> 8) % bound;
    };
    for (int round = 0; round < 1000; ++round) {
        std::string text;
        // The clean half draws from the first six pieces, so those must remain well-formed text;
        // new broken or control pieces belong after them.
        while (text.size() < 300) {
            // Half clean text, so many blocks take the quick way.
            text += next(2) == 0 ? pieces[next(static_cast<std::uint32_t>(pieces.size()))]
                                 : pieces[next(6)];
        }
        OutputFilter filter;
        ByteWalkFilter reference;
        std::string scratch;
        std::string out;
        std::string expected;
        for (std::size_t at = 0; at < text.size();) {
            // Writes of 1 to 80 bytes, cut without regard to characters or commands, exercise both
            // the carried state and commands split between writes. The last length may run past
            // the end, where substr stops at the text's size.
            const std::size_t length = 1 + next(80);
            const std::string write = text.substr(at, length);
            out += filter.apply(write, scratch);
            expected += reference.apply(write);
            at += length;
        }
        // Stops at the first round that differs and prints its whole input.
        ASSERT_EQ(escape_bytes(out), escape_bytes(expected)) << escape_bytes(text);
    }
}

TEST(OutputFilter, DropsAnEmptyGraphicsCommandAtEveryBlockOffset) {
    // Colour output puts an ESC in every 16-byte block; the command's ESC and '_' land on each
    // side of a block's edge and in the short tail after the last block.
    const std::string colour = "\x1b[31ma_\x1b[0mb";
    // Lengths 0 to 39 take the command's start through each offset of two 16-byte blocks and into
    // a third.
    for (std::size_t before = 0; before < 40; ++before) {
        for (const std::size_t after : {0u, 1u, 9u, 30u}) {
            std::string text;
            // The 12-byte colour text is repeated until it covers both parts. Cutting it at any
            // length may split a colour sequence, which must come through unchanged.
            while (text.size() < before + after) {
                text += colour;
            }
            const std::string head = text.substr(0, before);
            const std::string tail = text.substr(before, after);
            OutputFilter filter;
            std::string scratch;
            // The argument is a temporary that dies at the end of this statement, so the result is
            // copied into a string here instead of being kept as a view.
            const std::string out(filter.apply(head + "\x1b_G\x1b\\" + tail, scratch));
            EXPECT_EQ(escape_bytes(out), escape_bytes(head + tail)) << before << " " << after;
        }
    }
}

TEST(OutputFilter, PassesTheInputItselfWhenNothingChanges) {
    OutputFilter filter;
    std::string scratch;
    const std::string input = "plain \xe4\xbd\xa0 text";
    // Compares addresses, not text: unchanged output must refer to the caller's bytes and not to a
    // copy in scratch.
    EXPECT_EQ(filter.apply(input, scratch).data(), input.data());
}

TEST(VtError, TextsAndDebugForms) {
    const std::vector<std::tuple<std::int32_t, std::string, std::string>> cases = {
        {-1, "vt: out of memory", "OutOfMemory"},    {-2, "vt: invalid value", "InvalidValue"},
        {-3, "vt: buffer too small", "OutOfSpace"},  {-4, "vt: no value", "NoValue"},
        {-9, "vt: unknown error -9", "Unknown(-9)"}, {7, "vt: unknown error 7", "Unknown(7)"},
    };
    for (const auto& [code, text, debug] : cases) {
        const VtError error = VtError::from_code(code);
        EXPECT_EQ(error.to_string(), text);
        EXPECT_EQ(error.debug_string(), debug);
        // The original number is kept even for codes without a name, such as -9 and 7.
        EXPECT_EQ(error.code, code);
    }
}

TEST(Terminal, CreationRaisesZeroSizesAndCountsIdentities) {
    TestTerminal a(0, 0);
    TestTerminal b(3, 2);
    EXPECT_EQ(a.terminal.cols(), 1);
    EXPECT_EQ(a.terminal.rows(), 1);
    // Holds as long as no other terminal is created between a and b.
    EXPECT_EQ(b.terminal.id(), a.terminal.id() + 1);
    EXPECT_GE(a.terminal.id(), 1u);
    // A resize raises zero sizes just as creation does, taking b from 3x2 to 1x1.
    ASSERT_TRUE(b.terminal.resize(0, 0, 8, 16).has_value());
    EXPECT_EQ(b.terminal.cols(), 1);
    EXPECT_EQ(b.terminal.rows(), 1);
}

TEST(Terminal, ModesByNumberAndKind) {
    TestTerminal t;
    EXPECT_FALSE(t.terminal.mode(2004, false));
    // The '?' marks a DEC private mode; without it the number is an ANSI mode.
    t.write("\x1b[?2004h\x1b[4h");
    EXPECT_TRUE(t.terminal.mode(2004, false));
    EXPECT_TRUE(t.terminal.mode(4, true));
    EXPECT_FALSE(t.terminal.mode(4, false)); // DEC 4 (smooth scroll) is not ANSI 4
    EXPECT_FALSE(t.terminal.mode(9999, false));
    EXPECT_EQ(t.terminal.emulator().mode(ModeKey::ansi(4)), true);
    // Bit 0x8000 marks the ANSI kind, so ANSI 4 and DEC 4 get different keys while DEC numbers
    // stay as they are.
    EXPECT_EQ(ModeKey::ansi(4).value, 0x8004);
    EXPECT_EQ(ModeKey::dec(2004).value, 2004);
}

TEST(Terminal, TitleAndWorkingDirectory) {
    TestTerminal t;
    EXPECT_EQ(t.terminal.title(), std::nullopt);
    EXPECT_EQ(t.terminal.pwd(), std::nullopt);
    t.write("\x1b]2;bad\xff title\x1b\\\x1b]7;file://host/home/x\x07");
    EXPECT_EQ(t.terminal.title(), "bad\xef\xbf\xbd title");
    EXPECT_EQ(t.terminal.pwd(), "file://host/home/x");
    // An empty title reads back as no value, not as an empty string.
    t.write("\x1b]0;\x07");
    EXPECT_EQ(t.terminal.title(), std::nullopt);
    // Title stack.
    t.write("\x1b]2;one\x07\x1b[22;0t\x1b]2;two\x07\x1b[23;0t");
    EXPECT_EQ(t.terminal.title(), "one");
}

TEST(Terminal, OscPayloadOverTheCapIsDropped) {
    TestTerminal t;
    t.write("\x1b]2;kept\x07");
    t.write("\x1b]2;" + std::string(70 * 1024, 'x') + "\x07");
    // The oversized title is discarded whole: neither a shortened version nor an empty title
    // replaces the earlier one.
    EXPECT_EQ(t.terminal.title(), "kept");
}

TEST(Terminal, SelectionTextUnwrapsAndTrims) {
    TestTerminal t(10, 5);
    // The first line fills all ten columns. The wrap waits for another printed character, so the
    // line break that follows leads to row 1 and leaves no blank row between.
    t.write("hello     \r\n0123456789abc\r\n  x  ");
    // Row 0 has trailing spaces, rows 1-2 are one soft-wrapped line.
    EXPECT_EQ(t.terminal.selection_text(0, 0, 9, 3), "hello\n0123456789abc\n  x");
    // Arguments are column then row for each end. In order this runs from column 2 of row 1 to
    // column 3 of row 2, whose blank last cell is trimmed.
    EXPECT_EQ(t.terminal.selection_text(3, 2, 2, 1), "23456789abc"); // either order
    EXPECT_EQ(t.terminal.selection_text(0, 0, 0, 5), std::nullopt);  // row 5 does not exist
    EXPECT_EQ(t.terminal.selection_text(10, 0, 0, 1), std::nullopt);
}

TEST(Terminal, ScrollbarAndViewportFollowHistory) {
    TestTerminal t(10, 3);
    for (int i = 0; i < 10; ++i) {
        t.write("line" + std::to_string(i) + "\r\n");
    }
    // 10 lines and the cursor's empty row: 8 rows in history.
    auto bar = t.terminal.scrollbar();
    ASSERT_TRUE(bar.has_value());
    EXPECT_EQ(bar->total, 11u);
    EXPECT_EQ(bar->offset, 8u);
    EXPECT_EQ(bar->len, 3u);
    // Negative moves go back into history: offset 8 becomes 6, showing rows 6 to 8.
    t.terminal.scroll_viewport(-2);
    EXPECT_EQ(t.lines(), (std::vector<std::string>{"line6", "line7", "line8"}));
    EXPECT_EQ(t.terminal.scrollbar()->offset, 6u);
    // New output while scrolled back keeps the viewport on the same lines.
    t.write("line10\r\n");
    EXPECT_EQ(t.lines(), (std::vector<std::string>{"line6", "line7", "line8"}));
    // A move beyond the oldest row stops at offset 0.
    t.terminal.scroll_viewport(-1000);
    EXPECT_EQ(t.terminal.scrollbar()->offset, 0u);
    EXPECT_EQ(t.lines().front(), "line0");
    t.terminal.scroll_to_bottom();
    // The viewport has three rows, but the cursor's empty last row does not appear in the list.
    EXPECT_EQ(t.lines(), (std::vector<std::string>{"line9", "line10"}));
    // ED 3 clears history.
    t.write("\x1b[3J");
    EXPECT_EQ(t.terminal.scrollbar()->total, 3u);
}

TEST(Terminal, HistoryStaysWithinItsByteBudget) {
    // Each history row of 10 narrow cells costs its stored cells plus the row header.
    TestTerminal t(10, 2, 2000);
    for (int i = 0; i < 1000; ++i) {
        t.write("0123456789");
    }
    const auto bar = t.terminal.scrollbar();
    ASSERT_TRUE(bar.has_value());
    EXPECT_GT(bar->total, 2u);
    // Counts cells without the row header, so this is a looser bound than the real cost. The 2
    // taken off are the screen's own rows.
    EXPECT_LE((bar->total - 2) * (10 * kStoredCellBytes), 2000u);
    t.terminal.scroll_viewport(-100000);
    EXPECT_EQ(t.lines().front(), "0123456789");

    // Grapheme clusters count too: rows of ten cells with 21 code points each hold about 1 KiB.
    TestTerminal clusters(10, 2, 4000);
    std::string cell = "e";
    for (int i = 0; i < 20; ++i) {
        cell += "\xcc\x81";
    }
    for (int i = 0; i < 50; ++i) {
        for (int c = 0; c < 10; ++c) {
            clusters.write(cell);
        }
    }
    // Row header, cells, then four bytes for each of 21 code points in ten cells. Header and code
    // points alone come to 872 bytes, so at most four such rows fit in 4000.
    constexpr std::uint64_t kClusterRowCost = 32 + 10 * kStoredCellBytes + 10 * 21 * 4;
    EXPECT_EQ(clusters.terminal.scrollbar()->total - 2, 4000 / kClusterRowCost);

    // With a budget of 0 nothing scrolled off is kept, leaving just the two screen rows.
    TestTerminal none(10, 2, 0);
    none.write("a\r\nb\r\nc\r\nd");
    EXPECT_EQ(none.terminal.scrollbar()->total, 2u);
}

TEST(Terminal, HistoryKeepsTheNewestLinesAsItsStorageTurnsOver) {
    // Thousands of lines through a small budget: the storage is reused many times over and the
    // lines kept are the newest, in order, their clusters intact. Each row: 12 cells, a cluster
    // of two code points, the header.
    constexpr std::uint64_t kBudget = 64 * 1024;
    // Counts 12 cells although the terminal is 40 wide: the unwritten rest of a row must cost
    // nothing for the equality below to hold. The combining accent shares the cell of its 'e'.
    constexpr std::uint64_t kRowCost = 32 + 12 * kStoredCellBytes + 2 * sizeof(char32_t);
    TestTerminal t(40, 4, kBudget);
    constexpr int kLines = 5000;
    // Zero padding gives each line the same width and therefore the same cost.
    const auto text = [](int i) { return fmt::format("line {:05} e\xcc\x81", i); };
    for (int i = 0; i < kLines; ++i) {
        t.write(text(i) + "\r\n");
    }
    const auto bar = t.terminal.scrollbar();
    ASSERT_TRUE(bar.has_value());
    const std::uint64_t kept = bar->total - bar->len;
    EXPECT_EQ(kept, kBudget / kRowCost);
    t.terminal.scroll_viewport(-100000);
    const int oldest = kLines - 3 - static_cast<int>(kept);
    EXPECT_EQ(t.lines(), (std::vector<std::string>{text(oldest), text(oldest + 1), text(oldest + 2),
                                                   text(oldest + 3)}));
    t.terminal.scroll_to_bottom();
    EXPECT_EQ(t.lines().front(), text(kLines - 3));
}

TEST(Terminal, ColoursReachTheRenderState) {
    TestTerminal t;
    // Entries left unset fall back to the default palette: index 1 is replaced here, while index
    // 100, used by the 'y', is not.
    std::array<std::optional<Rgb>, kPaletteSize> palette{};
    palette[1] = Rgb{0xE8, 0x8A, 0x8A};
    t.terminal.set_palette(palette);
    t.terminal.set_default_colors(Rgb{1, 2, 3}, Rgb{4, 5, 6}, std::nullopt);
    t.write("\x1b[31mx\x1b[38;5;100my");
    const RenderSnapshot snapshot = t.snapshot();
    EXPECT_EQ(snapshot.foreground, (Rgb{1, 2, 3}));
    EXPECT_EQ(snapshot.background, (Rgb{4, 5, 6}));
    EXPECT_EQ(snapshot.cursor_color, std::nullopt);
    EXPECT_EQ(snapshot.lines[0][0].fg, (Rgb{0xE8, 0x8A, 0x8A}));
    EXPECT_EQ(snapshot.lines[0][1].fg, default_palette()[100]);
    t.terminal.set_default_colors(std::nullopt, std::nullopt, Rgb{7, 8, 9});
    EXPECT_EQ(t.snapshot().cursor_color, (Rgb{7, 8, 9}));
}

TEST(Terminal, CallbacksThatThrowDoNotReachTheEmulator) {
    TerminalCallbacks callbacks;
    callbacks.write_back = [](std::string_view) { throw std::runtime_error("closed"); };
    auto terminal = Terminal::create(10, 2, 0, std::move(callbacks));
    ASSERT_TRUE(terminal.has_value());
    // Both sequences ask for a reply, so each makes the callback throw. The text after them must
    // still be printed, which leaves the cursor at column 2.
    terminal->write("\x1b[c\x1b[5nok");
    EXPECT_EQ(terminal->cursor_position(), (CursorPosition{2, 0}));
}

} // namespace
} // namespace korvan::vt
