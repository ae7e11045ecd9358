// What the terminal view draws: a frame of coloured text with its cursor and a selection, saved
// as a PNG; the start-error and held panels; and the element's grid arithmetic.

#include "term_support.hpp"

#include <korvan/base/utf8.hpp>
#include <korvan/ui/channel.hpp>

#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace korvan::app {
namespace {

// A remote pane with nothing behind it: the frame shows exactly what the test writes.
class Frame : public testing::TermWindow {
protected:
    void open_pane(ui::Size size = {480, 200}) {
        auto [tx, rx] = ui::channel<RemotePaneUpdate>();
        sender.emplace(std::move(tx));
        open(
            [&](ui::Window& w, ui::Context<TermView>& cx) {
                return TermView::create_remote(
                    RemoteTerminalHandle{std::make_shared<Session>(), slot, 1}, std::move(rx), w,
                    cx);
            },
            size);
    }

    struct Session final : RemoteSession {
        SessionStatus status() const override {
            SessionStatus connected;
            connected.phase = RemoteConnectionState::Connected{};
            return connected;
        }
    };

    // The device pixel at the middle of a cell, with an offset in logical pixels.
    QColor at_cell(const QImage& image, model::GridPoint cell, float dx = 0, float dy = 0) {
        const ui::Point centre = cell_centre(cell);
        const float scale = window->scale_factor();
        return image.pixelColor(static_cast<int>((centre.x + dx) * scale),
                                static_cast<int>((centre.y + dy) * scale));
    }

    // Whether any pixel of the cell is close to `colour`.
    bool cell_has(const QImage& image, model::GridPoint cell, QColor colour) {
        const TerminalLayout& layout = *read().layout;
        for (float y = 1; y < layout.line_height - 1; y += 1) {
            for (float x = 0; x < layout.cell_width; x += 1) {
                const QColor c =
                    at_cell(image, cell, x - layout.cell_width / 2, y - layout.line_height / 2);
                if (std::abs(c.red() - colour.red()) < 40 &&
                    std::abs(c.green() - colour.green()) < 40 &&
                    std::abs(c.blue() - colour.blue()) < 40) {
                    return true;
                }
            }
        }
        return false;
    }

    std::shared_ptr<RemoteTerminalSlot> slot = std::make_shared<RemoteTerminalSlot>();
    std::optional<ui::Sender<RemotePaneUpdate>> sender;
};

TEST_F(Frame, ColouredTextACursorAndASelectionReachThePng) {
    open_pane();
    sender->send(RemotePaneUpdate::Output{
        "\x1b[31mRED\x1b[0m \x1b[42;30mGREEN\x1b[0m plain\r\nselect me\r\n$ "});
    ASSERT_TRUE(wait_for_screen("select me"));
    const auto word = find_on_screen("select");
    ASSERT_TRUE(word);
    mouse(ui::MouseDownEvent{ui::MouseButton::Left, cell_centre(*word), {}, 2});
    ASSERT_TRUE(read().selection);

    const QImage image = frame();
    ASSERT_TRUE(image.save(QString::fromStdString((png_folder / "term-frame.png").string())));

    const QColor background(0x0B, 0x07, 0x16);
    // Red glyphs (palette red #E88A8A) inside the first three cells.
    EXPECT_TRUE(cell_has(image, {0, 0}, QColor(0xE8, 0x8A, 0x8A)));
    EXPECT_TRUE(cell_has(image, {0, 1}, QColor(0xE8, 0x8A, 0x8A)));
    // A green background (#6FD49A) behind GREEN, also between its glyphs' strokes.
    EXPECT_TRUE(cell_has(image, {0, 4}, QColor(0x6F, 0xD4, 0x9A)));
    // The selection: the accent at 0.3 over the background, left of the glyphs.
    const QColor selected =
        at_cell(image, {word->row, 0}, -read().layout->cell_width / 2 + 0.5f, 0);
    EXPECT_NEAR(selected.blue(), 0x16 + (0xFA - 0x16) * 0.3, 6);
    EXPECT_NEAR(selected.red(), 0x0B + (0x60 - 0x0B) * 0.3, 6);
    // The focused block cursor after "$ ": the accent at 0.55.
    const auto cursor = read().layout->cursor;
    ASSERT_TRUE(cursor);
    EXPECT_EQ(*cursor, (model::GridPoint{2, 2}));
    const QColor block = at_cell(image, *cursor);
    EXPECT_NEAR(block.blue(), 0x16 + (0xFA - 0x16) * 0.55, 6);
    // A plain cell far to the right stays the pane's background.
    EXPECT_EQ(at_cell(image, {4, 40}), background);
}

TEST_F(Frame, OnlyRowsThatChangedAreShapedAgainAndGlyphsAreShapedOnce) {
    open_pane();
    std::string lines;
    for (int i = 0; i < 30; ++i) {
        lines += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\x1b[0m\r\n";
    }
    sender->send(RemotePaneUpdate::Output{lines + "$ "});
    ASSERT_TRUE(wait_for_screen("line 29"));
    const std::size_t rows = read().row_texts.size();
    ASSERT_GT(rows, 4u);
    const std::uint64_t glyphs = app.text_system().grid_clusters_shaped();

    // Nothing changed: nothing is shaped.
    frame();
    EXPECT_EQ(read().row_cache->shaped_last_frame, 0u);
    // One more line scrolls every row up: only the rows whose cells changed are shaped (the
    // prompt's row and the new one), and no glyph is shaped again.
    sender->send(RemotePaneUpdate::Output{"\r\nline 7"});
    ASSERT_TRUE(wait_for_screen("\nline 7 ")) << screen();
    EXPECT_LE(read().row_cache->shaped_last_frame, 2u);
    EXPECT_EQ(app.text_system().grid_clusters_shaped(), glyphs);
}

TEST_F(Frame, TheFirstOutputOfAFreshPaneOpensNoFontAndShapesNoAsciiGlyph) {
    open_pane();
    ui::TextSystem& text = app.text_system();
    // The grid's face is made ready while the pane is idle, before anything is shown in it.
    EXPECT_TRUE(ui::testing::run_until([&] {
        frame();
        return text.grid_face_ready(read().font, kTermFontSize);
    }));
    const std::uint64_t fonts = text.grid_fonts_loaded();
    const std::uint64_t glyphs = text.grid_clusters_shaped();
    EXPECT_GT(fonts, 0u);
    sender->send(RemotePaneUpdate::Output{"$ echo"});
    ASSERT_TRUE(wait_for_screen("$ echo"));
    EXPECT_EQ(text.grid_fonts_loaded(), fonts);
    EXPECT_EQ(text.grid_clusters_shaped(), glyphs);
}

// The largest difference of one channel between two frames of one size.
int worst_difference(const QImage& a, const QImage& b) {
    int worst = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y);
            const QColor q = b.pixelColor(x, y);
            worst = std::max({worst, std::abs(p.red() - q.red()), std::abs(p.green() - q.green()),
                              std::abs(p.blue() - q.blue())});
        }
    }
    return worst;
}

TEST_F(Frame, RowsPaintedFromTheirKeptPixelsLookAsWhenFirstDrawn) {
    open_pane();
    sender->send(RemotePaneUpdate::Output{"\x1b[1;31mbold red\x1b[0m \x1b[4;44munder blue\x1b[0m "
                                          "\xE6\x97\xA5\xE6\x9C\xAC e\xCC\x81\r\n\x1b[7minverse"
                                          "\x1b[0m \x1b[9mstruck\x1b[0m\r\n\r\n$ "});
    ASSERT_TRUE(wait_for_screen("struck"));
    // Forgotten rows are drawn directly; the next frame paints them from their pixels.
    view.update(app, [](TermView& v, auto&) { v.row_cache.reset(); });
    const QImage direct = frame();
    EXPECT_GT(read().row_cache->shaped_last_frame, 0u);
    const QImage kept = frame();
    EXPECT_EQ(read().row_cache->shaped_last_frame, 0u);
    // Equal up to the rounding of blending the kept pixels (one level of 255).
    ASSERT_EQ(direct.size(), kept.size());
    EXPECT_LE(worst_difference(direct, kept), 1);
}

// Text whose glyphs reach past its row (marks stacked above and below, a fallback glyph taller
// than the line, marks overhanging the cell before), among rows with backgrounds of their own:
// written, scrolled and overwritten, frame after frame drawn over the last, it gives the pixels
// a frame drawn whole gives; and rows painted from their kept pixels look as a view that never
// kept any draws them.
TEST_F(Frame, TextPastItsRowsDrawnOverTheLastFrameEqualsFramesDrawnWhole) {
    std::string above = "e";
    std::string below = "a";
    for (int i = 0; i < 8; ++i) {
        above += "\xCC\x81"; // U+0301 combining acute accent
        below += "\xCC\xA3"; // U+0323 combining dot below
    }
    const std::string tall = "\xE3\x80\xB1";                  // U+3031, wide, from a CJK font
    const std::string overhang = "x\xD2\x89\xD2\x89\xD2\x89"; // U+0489 three times
    // From the last row up, so that every new line scrolls.
    const std::string screen_bytes =
        "\x1b[99;1Hplain one\r\nc" + above + "d tall above\r\n" +
        "\x1b[44mfilled blue\x1b[K\x1b[0m\r\nc" + below + "d deep below\r\n" + tall + "x" + tall +
        " tall fallback\r\n" + overhang + " \xF0\x9F\x98\x80 overhang\r\n" +
        "\x1b[42mfilled green\x1b[K\x1b[0m\r\ng|[]_\xC3\x85 last\r\n$ ";

    const ui::Size size{480, 300};
    // Every cluster shaped before the first frame: a frame shapes new clusters only for a few
    // milliseconds, and on a busy machine the two panes below would draw them in different
    // frames.
    open_pane(size);
    view.update(app, [&](TermView& t, ui::Context<TermView>&) {
        t.feed_output(true, screen_bytes + "\r\nnew one two three four plain over marks dots c" +
                                below + "d now magenta the tall ones c" + above + "d again" + tall +
                                tall);
    });
    ASSERT_TRUE(ui::testing::run_until([&] {
        frame();
        return read().row_cache->shaped_last_frame == 0;
    }));
    window->close();

    // One pane whose frames are drawn over the last, one drawn whole each time.
    open_pane(size);
    ui::Window* kept_window = window;
    const ui::Entity<TermView> kept_view = view;
    open_pane(size);
    ui::Window* whole_window = window;
    const ui::Entity<TermView> whole_view = view;
    const auto write = [&](std::string_view bytes) {
        for (const ui::Entity<TermView>& v : {kept_view, whole_view}) {
            v.update(app, [&](TermView& t, ui::Context<TermView>&) {
                t.feed_output(bytes.find('\n') != std::string_view::npos, bytes);
            });
        }
    };
    // Where `needle` is on the kept pane's screen.
    const auto row_of = [&](const std::string& needle) -> int {
        const auto& rows = kept_view.read(app).row_texts;
        for (std::size_t row = 0; row < rows.size(); ++row) {
            if (rows[row].find(needle) != std::string::npos) {
                return static_cast<int>(row) + 1;
            }
        }
        ADD_FAILURE() << needle << " is not on the screen";
        return 1;
    };
    const auto at_row = [&](const std::string& needle, const std::string& bytes) {
        return "\x1b[" + std::to_string(row_of(needle)) + ";1H" + bytes;
    };
    QImage kept;
    kept_window->render_to_image(kept);
    std::string written;
    struct Step {
        const char* what;
        std::function<std::string()> bytes;
    };
    const std::vector<Step> steps = {
        {"the screen is written", [&] { return screen_bytes; }},
        {"it scrolls one line", [&] { return std::string("\r\nnew one"); }},
        {"and three more", [&] { return std::string("\r\nnew two\r\nnew three\r\nnew four"); }},
        {"marks stacked above are overwritten",
         [&] { return at_row("tall above", "plain over marks\x1b[K"); }},
        {"marks stacked below are overwritten",
         [&] { return at_row("deep below", "plain over dots\x1b[K"); }},
        {"a plain row takes marks", [&] { return at_row("plain one", "c" + below + "d now"); }},
        {"a row between marks takes a background",
         [&] { return at_row("filled blue", "\x1b[45mnow magenta\x1b[K\x1b[0m"); }},
        {"the tall glyphs are overwritten",
         [&] { return at_row("tall fallback", "plain over the tall ones\x1b[K"); }},
        {"marks come back and scroll",
         [&] { return "\x1b[99;1H\r\nc" + above + "d again\r\n" + tall + tall + "\r\n$ "; }},
        {"the lower half is erased", [&] { return at_row("filled green", "\x1b[J"); }},
    };
    for (const Step& step : steps) {
        const std::string bytes = step.bytes();
        write(bytes);
        written += bytes;
        // Twice: rows new in a frame are painted directly, and from their kept pixels after.
        for (int frame = 0; frame < 2; ++frame) {
            const QImage before = kept.copy();
            kept_window->render_to_image(kept);
            // Drawn whole over pixels of its own, which nothing may show through.
            QImage whole = kept.copy();
            whole.fill(Qt::magenta);
            whole_window->render_to_image(whole);
            EXPECT_TRUE(kept == whole) << step.what << ", frame " << frame;
            if (frame == 0) {
                EXPECT_FALSE(kept == before) << step.what;
            }
        }
        (void)kept.save(QString::fromStdString((png_folder / "ink-past-rows.png").string()));

        // A pane that has seen everything at once and paints every row directly.
        open_pane(size);
        const ui::Entity<TermView> fresh_view = view;
        fresh_view.update(
            app, [&](TermView& t, ui::Context<TermView>&) { t.feed_output(true, written); });
        const QImage fresh = window->render_to_image();
        window->close();
        ASSERT_EQ(fresh.size(), kept.size());
        // Equal up to the rounding of blending the kept pixels (one level of 255).
        EXPECT_LE(worst_difference(fresh, kept), 1) << step.what;
    }
}

TEST_F(Frame, AnUnfocusedCursorIsAHollowBox) {
    open_pane();
    sender->send(RemotePaneUpdate::Output{"$ "});
    ASSERT_TRUE(wait_for_screen("$"));
    window->blur();
    const QImage image = frame();
    const model::GridPoint cursor{0, 2};
    EXPECT_EQ(at_cell(image, cursor), QColor(0x0B, 0x07, 0x16));
    // The 1 px border, smoothed: mostly accent.
    const QColor edge = at_cell(image, cursor, -read().layout->cell_width / 2 + 0.5f);
    EXPECT_GT(edge.blue(), 0xB0);
    EXPECT_GT(edge.green(), 0x70);
}

TEST_F(Frame, RowTextsKeepOneCharacterPerColumn) {
    open_pane();
    // A wide character, a combining sequence, an invisible underlined cell, an inverse cell.
    sender->send(
        RemotePaneUpdate::Output{"\xE6\x97\xA5x e\xCC\x81y \x1b[8;4mh\x1b[0m \x1b[7mI\x1b[0m"});
    ASSERT_TRUE(wait_for_screen("x"));
    const std::string& row = read().row_texts[0];
    EXPECT_EQ(row.substr(0, 12), std::string("\xE6\x97\xA5\0x ey   I", 12));
    EXPECT_EQ(base::count_characters(row), read().layout->cols);

    const QImage image = frame();
    const QColor foreground(0xCD, 0xC7, 0xE0);
    // The inverse cell: a foreground-coloured box with text in the background colour.
    EXPECT_EQ(at_cell(image, {0, 9}, -read().layout->cell_width / 2 + 0.5f), foreground);
    EXPECT_TRUE(cell_has(image, {0, 9}, QColor(0x0B, 0x07, 0x16)));
    // The invisible cell still shows its underline; its letter does not.
    bool underline = false;
    for (float y = 0; y < read().layout->line_height / 2; y += 1) {
        // A 1 px line, smoothed over two device rows.
        underline = underline || at_cell(image, {0, 7}, 0, y).red() > 0x80;
    }
    EXPECT_TRUE(underline);
    EXPECT_NE(at_cell(image, {0, 7}, 0, -2), foreground);
}

TEST_F(Frame, ANewGridDropsTheSelectionAndAnUnchangedOneKeepsIt) {
    open_pane();
    sender->send(RemotePaneUpdate::Output{"some words"});
    ASSERT_TRUE(wait_for_screen("words"));
    mouse(ui::MouseDownEvent{ui::MouseButton::Left, cell_centre({0, 1}), {}, 2});
    ASSERT_TRUE(read().selection);
    const TerminalLayout layout = *read().layout;
    const auto prepare = [&](std::uint16_t cols, std::uint16_t rows) {
        return view.update(app, [&](TermView& v, ui::Context<TermView>&) {
            return v.prepare_frame(layout.cell_width, layout.line_height, 1, *window, cols, rows, 8,
                                   18);
        });
    };
    EXPECT_TRUE(prepare(layout.cols, layout.rows).selection);
    EXPECT_TRUE(read().selection);
    EXPECT_EQ(read().drag_mode, kDragWord);
    EXPECT_FALSE(prepare(layout.cols - 1, layout.rows).selection);
    EXPECT_FALSE(read().selection);
    EXPECT_EQ(read().drag_mode, kDragNone);
    EXPECT_EQ(slot->size().cols, layout.cols - 1);
}

class Panels : public testing::TermWindow {
protected:
    // Whether the element drew anything but the pane's background.
    bool has_ink(const QImage& image, const char* id) {
        const auto bounds = window->element_bounds(id);
        if (!bounds) {
            return false;
        }
        const float scale = window->scale_factor();
        for (float y = bounds->origin.y; y < bounds->origin.y + bounds->size.height; y += 1) {
            for (float x = bounds->origin.x; x < bounds->origin.x + bounds->size.width; x += 1) {
                if (image.pixelColor(static_cast<int>(x * scale), static_cast<int>(y * scale)) !=
                    QColor(0x0B, 0x07, 0x16)) {
                    return true;
                }
            }
        }
        return false;
    }
};

TEST_F(Panels, AShellThatCannotStartShowsTheError) {
    ::setenv("KORVAN_SHELL", "/nonexistent", 1);
    open([](ui::Window& w, ui::Context<TermView>& cx) { return TermView::create_local(w, cx); });
    ::unsetenv("KORVAN_SHELL");
    ASSERT_TRUE(read().start_error);
    EXPECT_NE(read().start_error->find("/nonexistent"), std::string::npos) << *read().start_error;
    EXPECT_TRUE(read().backend.is_none());
    const QImage image = frame();
    EXPECT_TRUE(image.save(QString::fromStdString((png_folder / "start-error.png").string())));
    EXPECT_TRUE(has_ink(image, "start-error"));
    // Keys reach nothing.
    EXPECT_FALSE(key("enter"));
}

TEST_F(Panels, AHeldPaneAsksForARetryByKeyOrButton) {
    open([](ui::Window& w, ui::Context<TermView>& cx) {
        TermView held = TermView::create(w, cx);
        held.held = true;
        return held;
    });
    const QImage image = frame();
    EXPECT_TRUE(image.save(QString::fromStdString((png_folder / "held.png").string())));
    EXPECT_TRUE(has_ink(image, "held-panel"));
    const auto retry = window->element_bounds("held-retry");
    ASSERT_TRUE(retry);
    EXPECT_TRUE(has_ink(image, "held-retry"));

    const ui::Point centre{retry->origin.x + retry->size.width / 2,
                           retry->origin.y + retry->size.height / 2};
    mouse(ui::MouseMoveEvent{centre, std::nullopt, {}});
    mouse(ui::MouseDownEvent{ui::MouseButton::Left, centre, {}, 1});
    mouse(ui::MouseUpEvent{ui::MouseButton::Left, centre, {}, 1});
    ASSERT_EQ(events.size(), 1U);
    EXPECT_TRUE(events[0].get<TermViewEvent::Retry>());

    // Any key, a shortcut too, and it stops there.
    EXPECT_TRUE(key("t", {.control = true, .shift = true}));
    EXPECT_TRUE(key("q", {}, "q"));
    ASSERT_EQ(events.size(), 3U);
    EXPECT_TRUE(events[2].get<TermViewEvent::Retry>());
}

TEST(TerminalGrid, LinesAreWholeDevicePixelsAndTheGridHasAFloor) {
    EXPECT_FLOAT_EQ(terminal_line_height(1.0f), 18.0f);
    EXPECT_FLOAT_EQ(terminal_line_height(1.25f), 18.4f);
    EXPECT_FLOAT_EQ(terminal_line_height(1.5f), 18.0f);
    EXPECT_FLOAT_EQ(terminal_line_height(2.0f), 18.0f);

    struct Case {
        ui::Size size;
        model::GridPoint grid;
    };
    const std::vector<Case> cases{
        {{800, 360}, {20, 100}},        {{5, 5}, {1, 2}},
        {{NAN, NAN}, {1, 2}},           {{-10, -10}, {1, 2}},
        {{8e6f, 8e6f}, {65535, 65535}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(terminal_grid_size(c.size, 8.0f, 18.0f), c.grid)
            << c.size.width << " x " << c.size.height;
    }
}

TEST(TerminalGrid, TheTitleFlagAndTheScreenReaderCheck) {
    EXPECT_TRUE(a11y_title_enabled(" 1 "));
    EXPECT_TRUE(a11y_title_enabled("1"));
    for (const char* off : {"true", "0", "", "11", "1 1"}) {
        EXPECT_FALSE(a11y_title_enabled(std::string_view(off))) << off;
    }
    EXPECT_FALSE(a11y_title_enabled(std::nullopt));

    static int asked = 0;
    static bool answer = true;
    const auto query = [] {
        ++asked;
        return answer;
    };
    EXPECT_TRUE(screen_reader_active(5000, query));
    answer = false;
    EXPECT_TRUE(screen_reader_active(5999, query)); // cached
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(screen_reader_active(6000, query)); // a second later
    EXPECT_FALSE(screen_reader_active(100, query));  // the clock went back
    EXPECT_EQ(asked, 3);
}

} // namespace
} // namespace korvan::app
