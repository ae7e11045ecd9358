// A terminal view over the self-test bash: grid, title, selection and copy, paste, input method
// and the wheel, all driven through the window's own dispatch.

#include "term_support.hpp"

#include <korvan/ui/text.hpp>
#include <korvan/vt/paste.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

namespace korvan::app {
namespace {

using model::GridPoint;

class TermViewShell : public testing::TermWindow {
protected:
    void SetUp() override {
        TermWindow::SetUp();
        open_shell();
        ASSERT_TRUE(wait_for_screen("PS ")) << screen() << read().start_error.value_or("");
    }

    vt::TerminalCore& core() {
        return *view.update(app, [](TermView& v, auto&) { return v.backend.core(); });
    }
};

// Runs at scale 1 and, as a second test of the same binary, under QT_SCALE_FACTOR=1.25.
TEST_F(TermViewShell, GridFollowsTheElementAndTheFontAtTheWindowScale) {
    const float scale = window->scale_factor();
    const float cell = *app.text_system().advance(read().font, kTermFontSize, U'M');
    const float line = std::round(18.2f * scale) / scale;
    const ui::Size size = window->viewport_size();
    const auto cols = static_cast<std::uint16_t>(std::floor(size.width / cell));
    const auto rows = static_cast<std::uint16_t>(std::floor(size.height / line));

    const TerminalLayout& layout = *read().layout;
    EXPECT_FLOAT_EQ(layout.cell_width, cell);
    EXPECT_FLOAT_EQ(layout.line_height, line);
    EXPECT_EQ(layout.cols, cols);
    EXPECT_EQ(layout.rows, rows);
    EXPECT_EQ(read().row_texts.size(), rows);
    EXPECT_EQ(core().terminal().cols(), cols);
    EXPECT_EQ(core().terminal().rows(), rows);
    // The shell learns the same size.
    run_line("stty size");
    EXPECT_TRUE(wait_for_screen(std::to_string(rows) + " " + std::to_string(cols))) << screen();
}

TEST_F(TermViewShell, TheTerminalTitleBecomesTheWindowTitle) {
    EXPECT_EQ(window->title(), "Korvan");
    run_line("printf '\\e]0;T\\a'");
    EXPECT_TRUE(ui::testing::run_until([&] {
        frame();
        return window->title() == "T - Korvan";
    })) << window->title();
}

TEST_F(TermViewShell, DoubleClickSelectsAWordAndCopyTakesExactlyIt) {
    run_line("echo alpha beta_gamma delta");
    ASSERT_TRUE(wait_for_screen("\nalpha beta_gamma delta")) << screen();
    // The output line, not the echoed command.
    const auto rows = read().row_texts;
    std::optional<GridPoint> word;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (rows[row].starts_with("alpha beta_gamma")) {
            word = GridPoint{static_cast<std::uint16_t>(row), 8};
        }
    }
    ASSERT_TRUE(word);
    mouse(ui::MouseDownEvent{ui::MouseButton::Left, cell_centre(*word), {}, 2});
    mouse(ui::MouseUpEvent{ui::MouseButton::Left, cell_centre(*word), {}, 2});
    ASSERT_TRUE(read().selection);
    EXPECT_EQ(read().selection->first, (GridPoint{word->row, 6}));
    EXPECT_EQ(read().selection->second, (GridPoint{word->row, 15}));
    app.write_clipboard_text("");
    key("v", {.control = true, .shift = true});
    EXPECT_TRUE(read().selection) << "an empty clipboard pastes nothing and keeps the selection";

    app.write_clipboard_text("before");
    // Ctrl+C with a selection copies instead of interrupting.
    EXPECT_TRUE(key("c", {.control = true}));
    EXPECT_EQ(app.read_clipboard_text(), std::optional<std::string>("beta_gamma"));
    EXPECT_FALSE(read().selection);
}

TEST_F(TermViewShell, PasteArrivesBracketedWhileTheProgramAsksForIt) {
    run_line("printf '\\e[?2004h'; cat -v");
    ASSERT_TRUE(ui::testing::run_until([&] {
        frame();
        return core().terminal().mode(2004, false);
    }));
    app.write_clipboard_text("pasted");
    EXPECT_TRUE(key("v", {.control = true, .shift = true}));
    key("enter");
    EXPECT_TRUE(wait_for_screen("^[[200~pasted^[[201~")) << screen();
    key("c", {.control = true});
}

// A large paste leaves the UI thread at once: the key hands the clipboard's bytes to the pane's
// host, which prepares and writes them on its own thread. A key typed meanwhile follows it.
TEST_F(TermViewShell, ALargePasteLeavesTheUiThreadAtOnceAndTheNextKeyFollowsIt) {
    test::TestFolder folder;
    const std::string path = folder.path() / "pasted";
    run_line("stty raw -echo; exec cat > " + path);
    ASSERT_TRUE(ui::testing::run_until([&] {
        frame();
        return !core().terminal().mode(2004, false);
    }));
    ui::testing::run_until([] { return false; }, 200);
    std::string text;
    for (int line = 0; text.size() < (48 << 20); ++line) {
        text.append(79, static_cast<char>('a' + line % 26));
        text += '\n';
    }
    app.write_clipboard_text(text);
    const std::string expected = vt::prepare_paste(text, false) + "z";
    text = {};

    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(key("v", {.control = true, .shift = true}));
    const qint64 held = timer.elapsed();
    key("z", {}, "z");
    EXPECT_LT(held, 50) << "the paste held the UI thread for " << held << " ms";
    EXPECT_TRUE(ui::testing::run_until(
        [&] {
            std::error_code error;
            return std::filesystem::file_size(path, error) >= expected.size();
        },
        60000));
    const std::string written = test::read_file(path);
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected) << "the shell got other bytes";
    app.write_clipboard_text("");
}

TEST_F(TermViewShell, AltShiftSendsTheCharacterTheLayoutTypes) {
    run_line("cat -v");
    // The key is named unshifted; the text is the platform's ("/" is Shift+7 on a German layout).
    key("1", {.alt = true, .shift = true}, "!");
    key(".", {.alt = true, .shift = true}, ">");
    key("7", {.alt = true, .shift = true}, "/");
    key("enter");
    EXPECT_TRUE(wait_for_screen("^[!^[>^[/")) << screen();
    key("c", {.control = true});
}

TEST_F(TermViewShell, InputMethodCommitsReachTheShellAndCompositionsDrawAtTheCursor) {
    // The handler is registered anew by every frame.
    const auto ime = [&] { return window->input_handler(); };
    ASSERT_NE(ime(), nullptr);
    // Controls other than TAB are typed text's business, not the input method's.
    ime()->replace_text_in_range(std::nullopt, "echo ime\x1b_ok\n", *window, app);
    key("enter");
    ASSERT_TRUE(wait_for_screen("\nime_ok")) << screen();

    frame();
    const TerminalLayout layout = *read().layout;
    ASSERT_TRUE(layout.cursor);
    ime()->replace_and_mark_text_in_range(std::nullopt, "abc", std::nullopt, *window, app);
    EXPECT_EQ(ime()->marked_text_range(*window, app), (ui::Utf16Range{0, 3}));
    EXPECT_EQ(ime()->selected_text_range(false, *window, app)->range, (ui::Utf16Range{3, 3}));
    const QImage image = frame();
    // The bar cursor stands after the three composed cells, in the accent colour.
    const float scale = window->scale_factor();
    const float x = layout.origin_x + (layout.cursor->col + 3) * layout.cell_width + 1;
    const float y = layout.origin_y + (layout.cursor->row + 0.5f) * layout.line_height;
    const QColor bar = image.pixelColor(static_cast<int>(x * scale), static_cast<int>(y * scale));
    EXPECT_EQ(bar, QColor(0x60, 0xA5, 0xFA));
    // The bounds the input method gets lie half a line below the composed cells.
    const auto bounds = ime()->bounds_for_range({0, 3}, *window, app);
    ASSERT_TRUE(bounds);
    EXPECT_FLOAT_EQ(bounds->origin.y,
                    layout.origin_y + (layout.cursor->row + 0.5f) * layout.line_height);
    EXPECT_FLOAT_EQ(bounds->size.width, 3 * layout.cell_width);

    ime()->unmark_text(*window, app);
    EXPECT_FALSE(ime()->marked_text_range(*window, app));
}

TEST_F(TermViewShell, TheWheelMovesTheSelectionWithTheText) {
    run_line("seq 1 60");
    ASSERT_TRUE(wait_for_screen("\n60 ")) << screen();
    const auto at = find_on_screen("57");
    ASSERT_TRUE(at);
    mouse(ui::MouseDownEvent{ui::MouseButton::Left, cell_centre(*at), {}, 2});
    mouse(ui::MouseUpEvent{ui::MouseButton::Left, cell_centre(*at), {}, 2});
    ASSERT_TRUE(read().selection);

    mouse(ui::ScrollWheelEvent{cell_centre(*at), {ui::ScrollDelta::Kind::Lines, {0, 3}}, {}});
    ASSERT_TRUE(read().selection);
    EXPECT_EQ(read().selection->first.row, at->row + 3);
    EXPECT_EQ(read().row_texts[at->row + 3].substr(0, 2), "57");
    EXPECT_TRUE(key("c", {.control = true}));
    EXPECT_EQ(app.read_clipboard_text(), std::optional<std::string>("57"));

    // Text pushed past the last row takes the selection with it.
    mouse(ui::MouseDownEvent{ui::MouseButton::Left, cell_centre(*at), {}, 3});
    mouse(ui::MouseUpEvent{ui::MouseButton::Left, cell_centre(*at), {}, 3});
    ASSERT_TRUE(read().selection);
    const auto rows = read().layout->rows;
    mouse(ui::ScrollWheelEvent{
        cell_centre(*at), {ui::ScrollDelta::Kind::Lines, {0, static_cast<float>(rows)}}, {}});
    EXPECT_FALSE(read().selection);
}

TEST_F(TermViewShell, AViewDroppedWithItsShellLeavesNothingRunning) {
    auto other = app.new_entity<TermView>([&](ui::Context<TermView>& cx) {
        return TermView::create_local(*window, cx,
                                      powershell_extra_args(shell_spec_from_env().program));
    });
    auto child =
        other.update(app, [](TermView& v, ui::Context<TermView>&) -> std::shared_ptr<SharedChild> {
            LocalBackend* local = v.backend.local();
            return local ? local->host->child() : nullptr;
        });
    ASSERT_TRUE(child);
    other = {};
    // The shell is hung up, and the tasks wake once more to find the view gone.
    EXPECT_TRUE(ui::testing::run_until([&] { return child_has_exited(*child); }, 3000));
    ui::testing::run_until([] { return false; }, 600);
}

TEST_F(TermViewShell, AFloodOfOutputLeavesTheEventLoopTurning) {
    run_line("yes");
    ASSERT_TRUE(wait_for_screen("\ny  "));
    // Each turn of the loop comes back quickly while the shell keeps writing.
    QElapsedTimer timer;
    qint64 longest = 0;
    for (int turn = 0; turn < 40; ++turn) {
        timer.start();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        longest = std::max(longest, timer.elapsed());
    }
    EXPECT_LT(longest, 500);
    key("c", {.control = true});
    EXPECT_TRUE(wait_for_screen("^C"));
}

TEST_F(TermViewShell, AKeysEchoIsPaintedAtOnceWhileSlowFramesStream) {
    // Frames that each take 20 ms and each ask for the next: a stream, paced to a fifth of the
    // UI thread, one frame in 100 ms. A key's echo is not held to that pace.
    bool streaming = true;
    std::function<void(ui::Window&, ui::App&)> slow = [&](ui::Window& w, ui::App&) {
        QThread::msleep(20);
        if (streaming) {
            w.on_next_frame(slow);
        }
    };
    window->on_next_frame(slow);
    ui::testing::run_until([] { return false; }, 300);
    std::vector<double> times;
    for (int i = 1; i <= 7; ++i) {
        QElapsedTimer clock;
        clock.start();
        type("q");
        // The window paints by itself; the row texts are those of the last painted frame.
        const bool echoed = ui::testing::run_until(
            [&] { return screen().find("> " + std::string(i, 'q')) != std::string::npos; }, 2000);
        ASSERT_TRUE(echoed) << screen();
        times.push_back(static_cast<double>(clock.elapsed()));
        ui::testing::run_until([] { return false; }, 40 + 10 * i);
    }
    streaming = false;
    std::sort(times.begin(), times.end());
    for (double t : times)
        std::printf("%.0f ", t);
    EXPECT_LT(times[times.size() / 2], 45.0) << "slowest " << times.back() << " ms";
}

// A key typed into a quiet shell waits for the program's answer and draws it in the key's own
// turn: no turn of the event loop comes between the key and the frame with its echo.
TEST_F(TermViewShell, AKeysEchoIsDrawnBeforeItsDispatchReturns) {
    // A wait long enough for the slowest machine: what is shown is that the echo is fed and
    // drawn inside the dispatch, not how soon it comes.
    view.update(app, [](TermView& v, auto&) { v.answer_wait = std::chrono::seconds(5); });
    run_line("cat");
    ASSERT_TRUE(wait_for_screen("cat"));
    ui::testing::run_until([] { return false; }, 300);
    ASSERT_EQ(screen().find('q'), std::string::npos) << screen();
    type("q");
    EXPECT_NE(screen().find("q"), std::string::npos) << screen();
    type("w");
    EXPECT_NE(screen().find("qw"), std::string::npos) << screen();
    key("c", {.control = true});
}

// A key whose answer does not come within the wait (no echo, or one that crosses a network)
// stops the keys after it from waiting, until an answer comes within the wait again.
TEST_F(TermViewShell, AKeyLeftUnansweredStopsTheNextFromWaiting) {
    view.update(app, [](TermView& v, auto&) { v.answer_wait = std::chrono::milliseconds(300); });
    run_line("read -rs secret");
    ASSERT_TRUE(wait_for_screen("read -rs secret"));
    ui::testing::run_until([] { return false; }, 300);
    QElapsedTimer clock;
    clock.start();
    type("a");
    const qint64 first = clock.restart();
    type("b");
    const qint64 second = clock.elapsed();
    EXPECT_GE(first, 250);
    EXPECT_LT(second, 150);
    // The shell's answer to the end of the line, its prompt, comes within the wait: the next key
    // waits again, and its echo is drawn in its turn.
    key("enter");
    ASSERT_TRUE(ui::testing::run_until(
        [&] {
            frame();
            const std::string text = screen();
            return text.find("PS ") != text.rfind("PS ");
        },
        5000))
        << screen();
    ui::testing::run_until([] { return false; }, 300);
    view.update(app, [](TermView& v, auto&) { v.answer_wait = std::chrono::seconds(5); });
    type("z");
    EXPECT_NE(screen().find("z"), std::string::npos) << screen();
}

TEST_F(TermViewShell, TheShellEndingIsReportedOnce) {
    run_line("exit");
    EXPECT_TRUE(ui::testing::run_until([&] { return !events.empty(); }, 3000));
    ui::testing::run_until([] { return false; }, 700);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_TRUE(events[0].get<TermViewEvent::Exited>());
}

} // namespace
} // namespace korvan::app
