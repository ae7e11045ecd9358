/*
 * Sends synthetic Qt events to a real window and compares what its listeners and its text handler
 * write down with the order expected of them. Each test gets a fresh window showing one view,
 * which keeps a log across frames and builds a small tree of nested elements. Events go in through
 * the native window, listeners append to the log, and the test takes the log and so empties it.
 * The text handler is handed to the window while a frame is drawn, so a test that moves the focus
 * there draws again before it types or composes.
 */
#include "support.hpp"

#include <korvan/ui/app.hpp>
#include <korvan/ui/div.hpp>
#include <korvan/ui/window.hpp>

#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvan::ui {
namespace {

using Log = std::vector<std::string>;

// Records what the input method asks and tells.
class RecordingHandler final : public InputHandler {
public:
    Log calls;
    // Committed text only: a composition is logged and marked but never added here.
    std::string text;
    // Counted in UTF-16 units and set as if the composition began at 0, whatever `text` already
    // holds.
    std::optional<Utf16Range> marked;
    InputPurpose kind = InputPurpose::Normal;

    // Puts the caret behind the last character. The length is taken from a QString because ranges
    // count UTF-16 units, not bytes: "é" is two bytes but one unit.
    std::optional<SelectedRange> selected_text_range(bool, Window&, App&) override {
        const std::size_t end = QString::fromStdString(text).size();
        return SelectedRange{{end, end}, false};
    }
    std::optional<Utf16Range> marked_text_range(Window&, App&) override { return marked; }
    // Ignores the range asked for and answers with the whole text, reporting through `adjusted`
    // which range that is.
    std::optional<std::string> text_for_range(Utf16Range, Utf16Range& adjusted, Window&,
                                              App&) override {
        adjusted = {0, static_cast<std::size_t>(QString::fromStdString(text).size())};
        return text;
    }
    // Appends even when a range is given, and notes the range only as a suffix. An expected
    // "replace b" therefore also checks that no range was passed.
    void replace_text_in_range(std::optional<Utf16Range> range, std::string_view t, Window&,
                               App&) override {
        calls.push_back("replace " + std::string(t) + (range ? " in range" : ""));
        text += t;
        marked.reset();
    }
    // Logs the selection only when there is one, so "mark vi" also states that none came. Empty
    // text is logged as "mark " and ends the composition.
    void replace_and_mark_text_in_range(std::optional<Utf16Range>, std::string_view t,
                                        std::optional<Utf16Range> selected, Window&,
                                        App&) override {
        std::string call = "mark " + std::string(t);
        if (selected) {
            call += " selecting " + std::to_string(selected->start) + ".." +
                    std::to_string(selected->end);
        }
        calls.push_back(call);
        // Converts before measuring: "xià" is four bytes but three units, which gives the range
        // 0..3.
        marked =
            t.empty()
                ? std::nullopt
                : std::optional<Utf16Range>(Utf16Range{
                      0,
                      static_cast<std::size_t>(
                          QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size())).size())});
    }
    void unmark_text(Window&, App&) override {
        calls.push_back("unmark");
        marked.reset();
    }
    // A fixed rectangle whatever the range, so that a cursor query has a known answer.
    std::optional<Bounds> bounds_for_range(Utf16Range, Window&, App&) override {
        return Bounds{{40, 50}, {10, 18}};
    }
    std::optional<std::size_t> character_index_for_point(Point, Window&, App&) override {
        return std::nullopt;
    }
    InputPurpose purpose(Window&, App&) override { return kind; }
};

// The view under test. Its flags are read when an event arrives, and its handler is shared with
// the drawing callback, which keeps its own reference to it.
struct Probe {
    Log log;
    FocusHandle panel_focus;
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    // On from the start, so "x" is the key that ends at the panel in the tests.
    bool panel_stops_x = true;
    bool capture_stops_presses = false;
    bool button_stops_presses = false;
    // Written by the root's capture listener, the first in the path, so it is filled even when
    // nothing is focused.
    Keystroke last_key;

    AnyElement render(Window&, Context<Probe>& cx) {
        // Takes the event as `const auto&`, so that one helper serves press, release and click
        // listeners. The label is captured by value because the listener runs long after this
        // render has returned.
        auto note = [&cx](std::string what) {
            return cx.listener([what](Probe& self, const auto&, Window&, Context<Probe>&) {
                self.log.push_back(what);
            });
        };
        // The tests' coordinates rest on these sizes. The root stacks its children: the panel
        // covers y 0 to 100 (200 wide) with the button in its top left 50×20, the menu y 100 to
        // 150 (100 wide), and the close area y 150 to 180 (46 wide). So (10, 10) is the button,
        // (150, 50) bare panel, (10, 120) the menu, (20, 165) the close area and (150, 250) the
        // root alone.
        return div()
            .id("root")
            .size_full()
            .flex()
            .flex_col()
            .capture_key_down(
                cx.listener([](Probe& self, const KeyDownEvent& event, Window&, Context<Probe>&) {
                    self.last_key = event.keystroke;
                    self.log.push_back("root capture " + event.keystroke.key);
                }))
            .on_key_down(
                cx.listener([](Probe& self, const KeyDownEvent& event, Window&, Context<Probe>&) {
                    self.log.push_back("root bubble " + event.keystroke.key);
                }))
            .child(
                div()
                    .id("panel")
                    .w(px(200))
                    .h(px(100))
                    .track_focus(panel_focus)
                    .key_context("Panel")
                    .on_key_down(cx.listener([](Probe& self, const KeyDownEvent& event,
                                                Window& window, Context<Probe>&) {
                        self.log.push_back("panel bubble " + event.keystroke.key);
                        // Stopping here comes after the root's capture listener has run, so only
                        // the root's bubble entry is missing from the log, and the key types no
                        // text.
                        if (self.panel_stops_x && event.keystroke.key == "x") {
                            window.stop_propagation();
                        }
                    }))
                    .capture_any_mouse_down(cx.listener(
                        [](Probe& self, const MouseDownEvent&, Window& window, Context<Probe>&) {
                            self.log.push_back("panel capture down");
                            if (self.capture_stops_presses) {
                                window.stop_propagation();
                            }
                        }))
                    .on_mouse_down(MouseButton::Left, note("panel bubble down"))
                    .on_click(note("panel click"))
                    .child(div()
                               .id("button")
                               .w(px(50))
                               .h(px(20))
                               .on_mouse_down(MouseButton::Left,
                                              cx.listener([](Probe& self, const MouseDownEvent&,
                                                             Window& window, Context<Probe>&) {
                                                  self.log.push_back("button down");
                                                  if (self.button_stops_presses) {
                                                      window.stop_propagation();
                                                  }
                                              }))
                               .on_click(note("button click")))
                    .child(canvas(nullptr, [focus = panel_focus, handler = handler](
                                               Bounds, const std::shared_ptr<void>&, Window& window,
                                               App&) { window.handle_input(focus, handler); })))
            .child(div()
                       .id("menu")
                       .w(px(100))
                       .h(px(50))
                       .on_mouse_down_out(note("menu outside"))
                       .on_mouse_up_out(MouseButton::Left, note("menu up outside")))
            .child(div().id("close").w(px(46)).h(px(30)).window_control_area(
                WindowControlArea::Close));
    }
};

// Opens one window per test. `probe` is declared after `app` and is therefore destroyed before it.
class Input : public ::testing::Test {
protected:
    void SetUp() override {
        WindowOptions options;
        options.size = {400, 300};
        // The builder stores the entity in `probe`, which is how the tests reach the view's state;
        // `state()` must not be called before it has run.
        window = &Window::open(app, options, [this](Window&, App& a) {
            probe = a.new_entity<Probe>([](Context<Probe>&) { return Probe{}; });
            return AnyView(probe);
        });
        // Gives the elements their places and listeners before the first event arrives.
        frame();
    }

    // The image is thrown away; drawing is wanted for what it registers with the window.
    void frame() { (void)window->render_to_image(); }
    // `read` gives a const view, and the cast lets a test set flags in place. Such a write passes
    // through no Context, so tests that switch the stopping flags draw a frame themselves.
    Probe& state() { return const_cast<Probe&>(probe.read(app)); }
    // Leaves an empty log behind, so each expectation covers only what happened since the last
    // call.
    Log take_log() { return std::exchange(state().log, {}); }

    // `sendEvent` delivers before it returns, so the event may live on the caller's stack and its
    // effects can be checked on the next line.
    void send(QEvent& event) { QCoreApplication::sendEvent(window->native(), &event); }

    void press(QPointF at, Qt::MouseButton button = Qt::LeftButton) {
        QMouseEvent event(QEvent::MouseButtonPress, at, at, button, button, Qt::NoModifier);
        send(event);
    }
    void release(QPointF at, Qt::MouseButton button = Qt::LeftButton) {
        // The held buttons are NoButton because the released one no longer counts as down, while
        // the press above lists its button in both places.
        QMouseEvent event(QEvent::MouseButtonRelease, at, at, button, Qt::NoButton, Qt::NoModifier);
        send(event);
    }
    // The text is passed apart from the key code, as a keyboard layout would supply it. Left out,
    // the key types nothing.
    void key(int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {}) {
        QKeyEvent event(QEvent::KeyPress, code, modifiers, text);
        send(event);
    }

    App app;
    Window* window = nullptr;
    Entity<Probe> probe;
};

// With no focus the path is the root alone, yet its listeners still run. With the panel focused,
// capture goes from the root inwards and bubble from the panel back out.
TEST_F(Input, KeysRunCaptureThenBubbleAlongTheFocusPathAndStopWhereTold) {
    key(Qt::Key_A, Qt::NoModifier, "a");
    EXPECT_EQ(take_log(), (Log{"root capture a", "root bubble a"})) << "nothing focused";

    window->focus(state().panel_focus);
    frame();
    EXPECT_EQ(window->context_stack(), (std::vector<std::string>{"Panel"}));
    key(Qt::Key_A, Qt::NoModifier, "a");
    EXPECT_EQ(take_log(), (Log{"root capture a", "panel bubble a", "root bubble a"}));
    key(Qt::Key_X, Qt::NoModifier, "x");
    EXPECT_EQ(take_log(), (Log{"root capture x", "panel bubble x"}));
}

// A key turns into text only if a handler is focused, no listener stopped it and its text is
// printable. Of the five keys sent after focusing, two pass: "b" and "é".
TEST_F(Input, TypedTextWithoutAnInputMethodReachesTheFocusedHandler) {
    key(Qt::Key_B, Qt::NoModifier, "b");
    EXPECT_TRUE(state().handler->calls.empty()) << "the handler counts only while focused";

    window->focus(state().panel_focus);
    frame();
    key(Qt::Key_B, Qt::NoModifier, "b");
    key(Qt::Key_X, Qt::NoModifier, "x");                  // stopped by the panel
    key(Qt::Key_C, Qt::ControlModifier, QString("\x03")); // a control character types nothing
    // Return carries "\r", a control character, so it is a key press without typed text.
    key(Qt::Key_Return, Qt::NoModifier, "\r");
    // What is typed comes from the event's text and not from the key code, hence "é" from the E
    // key.
    key(Qt::Key_E, Qt::NoModifier, QString::fromUtf8("\xC3\xA9"));
    EXPECT_EQ(state().handler->calls, (Log{"replace b", "replace \xC3\xA9"}));
}

// Nothing is focused here: the root's capture listener alone supplies the keystroke to compare.
TEST_F(Input, KeyNamesUseTheUnshiftedKey) {
    struct Case {
        int code;
        Qt::KeyboardModifiers modifiers;
        QString text;
        std::string name;
        // Empty when the event has no text or only a control character.
        std::optional<std::string> typed;
        // In the order control, alt, shift, meta, as the rows below show.
        Modifiers expected_modifiers;
    };
    // Shifted symbols are named by the key that makes them: "!" is "1" with shift, and its typed
    // text stays "!". Control does not by itself remove the typed text: control and comma still
    // give ",", while control, shift and C arrive as "\x03" and give none.
    const Case cases[] = {
        {Qt::Key_A, Qt::ShiftModifier, "A", "a", "A", {false, false, true, false}},
        {Qt::Key_Exclam, Qt::ShiftModifier, "!", "1", "!", {false, false, true, false}},
        {Qt::Key_Plus,
         Qt::ShiftModifier | Qt::AltModifier,
         "+",
         "=",
         "+",
         {false, true, true, false}},
        {Qt::Key_Underscore, Qt::ShiftModifier, "_", "-", "_", {false, false, true, false}},
        {Qt::Key_Return, Qt::NoModifier, "\r", "enter", std::nullopt, {}},
        {Qt::Key_Enter, Qt::KeypadModifier, "\r", "enter", std::nullopt, {}},
        {Qt::Key_Backtab, Qt::ShiftModifier, "", "tab", std::nullopt, {false, false, true, false}},
        {Qt::Key_PageUp,
         Qt::ControlModifier,
         "",
         "pageup",
         std::nullopt,
         {true, false, false, false}},
        {Qt::Key_F5, Qt::NoModifier, "", "f5", std::nullopt, {}},
        {Qt::Key_Space, Qt::NoModifier, " ", "space", " ", {}},
        {Qt::Key_Escape, Qt::NoModifier, "\x1b", "escape", std::nullopt, {}},
        {Qt::Key_C,
         Qt::ControlModifier | Qt::ShiftModifier,
         "\x03",
         "c",
         std::nullopt,
         {true, false, true, false}},
        {Qt::Key_Comma, Qt::ControlModifier, ",", ",", ",", {true, false, false, false}},
        {Qt::Key_A, Qt::MetaModifier, "a", "a", "a", {false, false, false, true}},
    };
    for (const Case& c : cases) {
        key(c.code, c.modifiers, c.text);
        const Keystroke& got = state().last_key;
        EXPECT_EQ(got.key, c.name) << c.name;
        EXPECT_EQ(got.key_char, c.typed) << c.name;
        EXPECT_EQ(got.modifiers, c.expected_modifiers) << c.name;
    }
    // A modifier alone is no keystroke.
    take_log();
    // The loop's entries were taken just before, so anything in the log now would come from this
    // key.
    key(Qt::Key_Shift, Qt::ShiftModifier);
    EXPECT_TRUE(take_log().empty());
}

// The expected order shows the phases: the panel's capture listener, then the menu's outside
// listener, then the button and the panel bubbling. On release the outside listener comes before
// the clicks, which again run from the button outwards.
TEST_F(Input, MouseListenersRunInTheirPhaseAndClicksNeedAnUnstoppedPress) {
    const QPointF button(10, 10);
    press(button);
    release(button);
    EXPECT_EQ(take_log(),
              (Log{"panel capture down", "menu outside", "button down", "panel bubble down",
                   "menu up outside", "button click", "panel click"}));

    // The button has already seen the press when it stops it, so it still gets its click; the
    // panel, further out, gets none.
    state().button_stops_presses = true;
    frame();
    press(button);
    release(button);
    EXPECT_EQ(take_log(), (Log{"panel capture down", "menu outside", "button down",
                               "menu up outside", "button click"}))
        << "the panel's bubble listener and its click never see the stopped press";

    // Now even the menu's outside listener is skipped. The release was not stopped, so "menu up
    // outside" still appears.
    state().capture_stops_presses = true;
    frame();
    press(button);
    release(button);
    EXPECT_EQ(take_log(), (Log{"panel capture down", "menu up outside"}))
        << "stopped in capture, the press reaches nothing else and clicks nothing";

    // Pressing on the menu is inside it; a press and release apart are no click.
    state().capture_stops_presses = false;
    state().button_stops_presses = false;
    frame();
    // The menu sees no outside press, since this one is within it. The release at (10, 10) is
    // outside it and over the button, which was never pressed and so does not click.
    press(QPointF(10, 120));
    release(QPointF(10, 10));
    EXPECT_EQ(take_log(), (Log{"menu up outside"}));
}

// All three points miss the button. The first two hit the panel and differ only in the mouse
// button; the last hits the root, which tracks no focus.
TEST_F(Input, ALeftPressFocusesTheTrackedElementUnderIt) {
    press(QPointF(150, 50), Qt::RightButton);
    EXPECT_FALSE(window->focused().has_value());
    press(QPointF(150, 50));
    EXPECT_EQ(window->focused(), state().panel_focus.id());
    press(QPointF(150, 250));
    EXPECT_EQ(window->focused(), state().panel_focus.id()) << "a press elsewhere keeps the focus";
}

TEST_F(Input, InputMethodEventsAndQueriesReachTheFocusedHandler) {
    window->focus(state().panel_focus);
    frame();

    // The rectangle expected below is the fixed answer of the handler's `bounds_for_range`.
    QInputMethodQueryEvent enabled(Qt::ImEnabled | Qt::ImCursorRectangle | Qt::ImHints |
                                   Qt::ImSurroundingText);
    send(enabled);
    EXPECT_TRUE(enabled.value(Qt::ImEnabled).toBool());
    EXPECT_EQ(enabled.value(Qt::ImCursorRectangle).toRect(), QRect(40, 50, 10, 18));

    QList<QInputMethodEvent::Attribute> attributes;
    // For a Cursor attribute the first number is the position and the second only says whether the
    // cursor shows. It therefore arrives as the empty selection 1..1.
    attributes.push_back({QInputMethodEvent::Cursor, 1, 1});
    QInputMethodEvent compose(QString::fromUtf8("xi\xC3\xA0"), attributes);
    send(compose);
    // No preedit and no commit text is how a composition is cancelled. The handler is told by
    // marking empty text.
    QInputMethodEvent cancel(QString(), {});
    send(cancel);
    QInputMethodEvent compose_again(QString::fromUtf8("vi"), {});
    send(compose_again);
    QInputMethodEvent commit;
    // The commit reaches the handler as a single replace, with no unmark before it.
    commit.setCommitString(QString::fromUtf8("vi\xE1\xBB\x87t"));
    send(commit);
    EXPECT_EQ(state().handler->calls, (Log{"mark xi\xC3\xA0 selecting 1..1", "mark ", "mark vi",
                                           "replace vi\xE1\xBB\x87t"}));

    // The handler does hold text now, so an empty surrounding text in the answer means that the
    // password purpose kept it back.
    state().handler->text = "hunter2";
    state().handler->kind = InputPurpose::Password;
    QInputMethodQueryEvent secret(Qt::ImHints | Qt::ImSurroundingText);
    send(secret);
    EXPECT_TRUE(secret.value(Qt::ImHints).toInt() & Qt::ImhSensitiveData);
    EXPECT_TRUE(secret.value(Qt::ImSurroundingText).toString().isEmpty());

    // Without a focused handler the window reports that it takes no text input.
    window->blur();
    frame();
    QInputMethodQueryEvent none(Qt::ImEnabled);
    send(none);
    EXPECT_FALSE(none.value(Qt::ImEnabled).toBool());
}

// The new handle belongs to no element, and no frame is drawn after the move: `focus` itself must
// tell the old handler to unmark.
TEST_F(Input, MovingTheFocusDropsTheComposition) {
    window->focus(state().panel_focus);
    frame();
    QInputMethodEvent compose(QString("ka"), {});
    send(compose);
    FocusHandle elsewhere;
    window->focus(elsewhere);
    EXPECT_EQ(state().handler->calls, (Log{"mark ka", "unmark"}));
}

// The window is 400 wide. At x 398 the press falls on the border and no listener hears of it; at
// 390 it is inside again, and right of the menu, which logs it as outside.
TEST_F(Input, APressOnTheFramelessWindowsBorderResizesInsteadOfReachingListeners) {
    press(QPointF(398, 120));
    EXPECT_TRUE(take_log().empty());
    press(QPointF(390, 120));
    EXPECT_EQ(take_log(), (Log{"menu outside"}));
}

TEST_F(Input, APressAndReleaseOnACloseAreaClosesTheWindow) {
    // Taken first because the window is gone afterwards. The lookup by id then finds nothing, and
    // the fixture's `window` pointer must no longer be used.
    const WindowId id = window->id();
    press(QPointF(20, 165));
    release(QPointF(20, 165));
    EXPECT_EQ(app.window(id), nullptr);
}

} // namespace
} // namespace korvan::ui
