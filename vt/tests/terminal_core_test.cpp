/*
 * Drives TerminalCore from both sides: tests write program output into its terminal and call its
 * resize, paste and key methods, while a fake host records what reaches it. Pane bundles a core
 * with a FakeHost for most tests; PasteTakingHost stands in where the handover of paste text
 * itself matters. Expectations compare the recorded calls, the scroll position and the two sizes
 * the core keeps.
 */
#include <korvan/base/shared_bytes.hpp>
#include <korvan/vt/terminal_core.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvan::vt {
namespace {

struct Resize {
    std::uint16_t cols;
    std::uint16_t rows;
    std::uint32_t cell_width;
    std::uint32_t cell_height;
    friend bool operator==(const Resize&, const Resize&) = default;
};

// Does not override write_paste, so pastes take the base class's route and the tests see them
// arrive in writes.
class FakeHost final : public TerminalHost {
public:
    void write(std::string_view bytes) override { writes.emplace_back(bytes); }
    std::expected<void, TerminalError> resize(std::uint16_t cols, std::uint16_t rows,
                                              std::uint32_t cell_width,
                                              std::uint32_t cell_height) override {
        // Recorded before the failure is decided, so a refused resize counts among the calls too.
        resizes.push_back({cols, rows, cell_width, cell_height});
        if (fail_resize) {
            // The tests expect to_string to give only the first text, and debug_string to add the
            // third as the cause.
            return std::unexpected(TerminalError{"ConPTY resize failed", "no tty", "NoTty"});
        }
        return {};
    }
    bool is_closed() override { return false; }

    std::vector<std::string> writes;
    std::vector<Resize> resizes;
    bool fail_resize = false;
};

struct Pane {
    explicit Pane(bool answer_queries = true, std::uint16_t cols = 80, std::uint16_t rows = 24)
        : host(std::make_shared<FakeHost>()) {
        auto made = TerminalCore::create(host, cols, rows, answer_queries);
        EXPECT_TRUE(made.has_value());
        core.emplace(std::move(*made));
    }
    // Output from the program, with some history, and the viewport scrolled back into it.
    void scroll_back() {
        // On a blank 24-row screen, 40 line breaks leave 41 rows, so the bottom offset is 17 and
        // scrolling back 5 makes it 12.
        for (int i = 0; i < 40; ++i) {
            core->terminal().write("line\r\n");
        }
        core->terminal().scroll_viewport(-5);
        ASSERT_EQ(core->terminal().scrollbar()->offset + 5 + 24,
                  core->terminal().scrollbar()->total);
    }
    bool at_bottom() const {
        const auto bar = core->terminal().scrollbar();
        // A missing scrollbar counts as not being at the bottom.
        return bar && bar->offset + bar->len == bar->total;
    }

    std::shared_ptr<FakeHost> host;
    // Optional so that a test can destroy the core while it still holds the host.
    std::optional<TerminalCore> core;
};

TEST(TerminalCore, StartsWithTheSystemColours) {
    Pane pane;
    // SGR 31 and 97 pick palette entries 1 and 15, which take the system's own colours. Index 196
    // lies in the 6 x 6 x 6 cube: 196 - 16 is 180, or 5 * 36, which is full red with no green or
    // blue.
    pane.core->terminal().write("\x1b[31mA\x1b[38;5;196mB\x1b[97mC");
    auto snapshot = pane.core->snapshot();
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->background, (Rgb{0x0B, 0x07, 0x16}));
    EXPECT_EQ(snapshot->foreground, (Rgb{0xCD, 0xC7, 0xE0}));
    EXPECT_EQ(snapshot->cursor_color, (Rgb{0x60, 0xA5, 0xFA}));
    const std::vector<RenderCell>& row = snapshot->lines.at(0);
    EXPECT_EQ(row.at(0).fg, (Rgb{0xE8, 0x8A, 0x8A}));
    EXPECT_EQ(row.at(1).fg, (Rgb{255, 0, 0})); // index 196 keeps the standard table
    EXPECT_EQ(row.at(2).fg, (Rgb{0xE6, 0xE2, 0xF2}));
}

TEST(TerminalCore, ResizeRules) {
    Pane pane;
    FakeHost& host = *pane.host;

    // The same grid with another cell size is passed on, once, and reaches the window reports.
    ASSERT_TRUE(pane.core->resize(80, 24, 9, 18).has_value());
    // Repeats the call exactly; the single entry expected below shows that an unchanged size is
    // not sent again.
    ASSERT_TRUE(pane.core->resize(80, 24, 9, 18).has_value());
    EXPECT_EQ(host.resizes, (std::vector<Resize>{{80, 24, 9, 18}}));
    pane.core->terminal().write("\x1b[16t");
    ASSERT_FALSE(host.writes.empty());
    // The report gives height before width, the reverse of resize's arguments.
    EXPECT_EQ(host.writes.back(), "\x1b[6;18;9t");
    host.writes.clear();
    ASSERT_TRUE(pane.core->resize(80, 24, 10, 20).has_value());
    EXPECT_EQ(host.resizes.back(), (Resize{80, 24, 10, 20}));
    pane.core->terminal().write("\x1b[16t");
    ASSERT_FALSE(host.writes.empty());
    EXPECT_EQ(host.writes.back(), "\x1b[6;20;10t");

    // Too small a grid is raised to 2 x 1, once.
    host.resizes.clear();
    ASSERT_TRUE(pane.core->resize(1, 0, 10, 20).has_value());
    EXPECT_EQ(host.resizes, (std::vector<Resize>{{2, 1, 10, 20}}));
    EXPECT_EQ(pane.core->grid_size(), (GridSize{2, 1}));
    // 0 x 0 is raised to the 2 x 1 already agreed, so nothing new goes to the host.
    ASSERT_TRUE(pane.core->resize(0, 0, 10, 20).has_value());
    EXPECT_EQ(host.resizes.size(), 1U);

    // A failing backend: its error comes back as it is, the emulator has the new size and the
    // agreed size stays, so the same resize is tried again in full.
    host.fail_resize = true;
    auto failed = pane.core->resize(100, 30, 10, 20);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "ConPTY resize failed");
    EXPECT_EQ(failed.error().debug_string(), "ConPTY resize failed (caused by NoTty)");
    EXPECT_EQ(pane.core->grid_size(), (GridSize{100, 30}));
    // The two sizes differ on purpose here. If the agreed size had moved to 100 x 30 as well, the
    // retry below would look unchanged and never reach the host.
    EXPECT_EQ(pane.core->agreed_size(), (GridSize{2, 1}));
    host.fail_resize = false;
    ASSERT_TRUE(pane.core->resize(100, 30, 10, 20).has_value());
    EXPECT_EQ(host.resizes.back(), (Resize{100, 30, 10, 20}));
    // Counts the 2 x 1 resize, the refused 100 x 30 and its retry.
    EXPECT_EQ(host.resizes.size(), 3U);
    EXPECT_EQ(pane.core->agreed_size(), (GridSize{100, 30}));
}

TEST(TerminalCore, CreationKeepsTheGivenSize) {
    Pane pane(true, 0, 0);
    // Creation does not apply the 2 x 1 minimum of resize: the agreed size stays as given, while
    // the emulator's grid is at least 1 x 1.
    EXPECT_EQ(pane.core->agreed_size(), (GridSize{0, 0}));
    EXPECT_EQ(pane.core->grid_size(), (GridSize{1, 1}));
}

TEST(TerminalCore, PasteIsPreparedAndBracketedUnderMode2004) {
    struct Case {
        const char* what;
        std::string_view program; // what the program wrote first
        std::string_view text;
        std::vector<std::string> writes;
    };
    // In the nested case, taking out the inner end marker joins the pieces around it into a start
    // marker, which must go as well, leaving only x. An empty writes list means that the host must
    // not be called at all, not even with a bare pair of markers.
    const std::vector<Case> cases = {
        {"line breaks", "", "a\r\nb\nc", {"a\rb\rc"}},
        {"bracketed", "\x1b[?2004h", "a\r\nb\nc", {"\x1b[200~a\rb\rc\x1b[201~"}},
        {"bracketing off again", "\x1b[?2004h\x1b[?2004l", "x", {"x"}},
        {"markers removed until none is left",
         "\x1b[?2004h",
         "\x1b[20\x1b[201~0~x",
         {"\x1b[200~x\x1b[201~"}},
        {"empty", "\x1b[?2004h", "", {}},
        {"only markers", "", "\x1b[200~\x1b[201~", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pane pane;
        pane.core->terminal().write(c.program);
        // Scrolls away from the bottom first; otherwise the check of at_bottom could not tell
        // whether the paste moved the viewport.
        pane.scroll_back();
        pane.core->paste(c.text);
        EXPECT_EQ(pane.host->writes, c.writes);
        // Only a paste that sends something scrolls to the bottom.
        EXPECT_EQ(pane.at_bottom(), !c.writes.empty());
    }
}

// A host that takes pastes over as they are, as the local shell's host does.
class PasteTakingHost final : public TerminalHost {
public:
    void write(std::string_view bytes) override { writes.emplace_back(bytes); }
    void write_paste(base::SharedBytes text, bool bracketed) override {
        // Keeps the SharedBytes as received, so the test can compare the address of its data.
        pastes.push_back({std::move(text), bracketed});
    }
    std::expected<void, TerminalError> resize(std::uint16_t, std::uint16_t, std::uint32_t,
                                              std::uint32_t) override {
        return {};
    }
    bool is_closed() override { return false; }

    struct Paste {
        base::SharedBytes text;
        bool bracketed = false;
    };
    std::vector<std::string> writes;
    std::vector<Paste> pastes;
};

// The text a paste was given reaches the host itself, not a copy, with whether the program
// asked for bracketed pastes; one that would send nothing does not reach it.
TEST(TerminalCore, APasteHandsItsTextToTheHostAsItIs) {
    auto host = std::make_shared<PasteTakingHost>();
    auto core = TerminalCore::create(host, 80, 24, false);
    ASSERT_TRUE(core);
    const std::string text = "ls\n";
    // The bytes are passed with a null owner and point into the local string, which outlives the
    // checks below. Equal addresses there prove that no copy was made on the way.
    core->paste(base::SharedBytes(text, nullptr));
    core->terminal().write("\x1b[?2004h");
    core->paste(base::SharedBytes("\x1b[200~\x1b[201~", nullptr));
    core->paste(base::SharedBytes(text, nullptr));
    // Three pastes were made, but the one of markers alone is dropped before the host. The flag
    // differs between the other two because mode 2004 was switched on after the first.
    ASSERT_EQ(host->pastes.size(), 2u);
    EXPECT_EQ(host->pastes[0].text.view().data(), text.data());
    EXPECT_FALSE(host->pastes[0].bracketed);
    EXPECT_EQ(host->pastes[1].text.view().data(), text.data());
    EXPECT_TRUE(host->pastes[1].bracketed);
    // A paste taken over by write_paste must not be sent through write as well.
    EXPECT_TRUE(host->writes.empty());
}

TEST(TerminalCore, KeysGoToTheHost) {
    Pane pane;
    EXPECT_EQ(pane.core->encode_key("ctrl+c"), "\x03");
    EXPECT_EQ(pane.core->encode_key("backspace"), "\x7f");
    EXPECT_EQ(pane.core->encode_key("no such key"), std::nullopt);
    // encode_key only returns the bytes; sending them is left to send_key.
    EXPECT_TRUE(pane.host->writes.empty());

    pane.scroll_back();
    // An unknown key returns false and leaves both the host and the scroll position alone.
    EXPECT_FALSE(pane.core->send_key("hyper+q"));
    EXPECT_TRUE(pane.host->writes.empty());
    EXPECT_FALSE(pane.at_bottom());

    EXPECT_TRUE(pane.core->send_key("enter"));
    EXPECT_EQ(pane.host->writes, std::vector<std::string>{"\r"});
    EXPECT_TRUE(pane.at_bottom());

    // Application cursor mode changes the up key from ESC [ A to ESC O A, so send_key has to
    // follow the terminal's current modes.
    pane.core->terminal().write("\x1b[?1h");
    EXPECT_TRUE(pane.core->send_key("up"));
    EXPECT_EQ(pane.host->writes.back(), "\x1bOA");
}

TEST(TerminalCore, RepliesReachTheHostOnlyWhenAnsweringQueries) {
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer);
        Pane pane(answer);
        // A write-back holds a second handle on the host while the terminal lives.
        EXPECT_EQ(pane.host.use_count(), answer ? 3 : 2);
        // Asks for the cursor position, the device attributes and the background colour, which
        // must come back as three separate writes.
        pane.core->terminal().write("\x1b[6n\x1b[c\x1b]11;?\x07");
        if (answer) {
            ASSERT_EQ(pane.host->writes.size(), 3U);
            EXPECT_EQ(pane.host->writes[0], "\x1b[1;1R");
        } else {
            EXPECT_TRUE(pane.host->writes.empty());
        }
        pane.core.reset();
        // Back to 1 only if the write-back's handle goes together with the core, so no cycle keeps
        // the host alive.
        EXPECT_EQ(pane.host.use_count(), 1);
    }
}

TEST(TerminalCore, ScreenLines) {
    Pane pane;
    pane.core->terminal().write("hi  \r\n\r\n  there");
    auto lines = pane.core->screen_lines();
    ASSERT_TRUE(lines.has_value());
    // All rows are returned, blank ones at the end included. Within a row, trailing spaces go and
    // leading ones stay.
    ASSERT_EQ(lines->size(), 24U);
    EXPECT_EQ((*lines)[0], "hi");
    EXPECT_EQ((*lines)[1], "");
    EXPECT_EQ((*lines)[2], "  there");
}

} // namespace
} // namespace korvan::vt
