/*
 * Tests the single-line text field through a window, by keys, mouse and input method. Host wraps
 * the field and records the events it emits and the keys it lets through, which is how a test
 * tells a handled key from an ignored one. The fixture's helpers send input and then render, so
 * that last_layout, last_bounds and the input handler match the field's present state. Text
 * positions inside the field are UTF-8 byte offsets, while the input handler speaks UTF-16, and
 * several checks turn on that difference.
 */
#include <korvan/app/ui/assets.hpp>
#include <korvan/app/ui/text_field.hpp>
#include <korvan/ui/div.hpp>
#include <korvan/ui/window.hpp>

#include <QCoreApplication>
#include <QImage>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QWindow>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace korvan::app {
namespace {

using model::ByteRange;
using model::TextMasking;

// A window holding one field of a given width, in JetBrains Mono so that widths are fixed.
struct Host {
    ui::Entity<TextField> field;
    float field_width = 200;
    // Filled by the subscription made in open, in the order of emission.
    std::vector<TextFieldEvent> events;
    // Keys that reached the host, that is, that the field left to propagate.
    std::vector<std::string> propagated;
    // Kept in the host so that the subscription lasts as long as the host does.
    ui::Subscription events_subscription;

    ui::AnyElement render(ui::Window&, ui::Context<Host>& cx) {
        return ui::div()
            .size_full()
            .p(ui::px(10))
            .font(ui::Font{
                std::string(mono_family), {}, ui::font_weight::normal, ui::FontStyle::Normal})
            .on_key_down(cx.listener(
                [](Host& host, const ui::KeyDownEvent& event, ui::Window&, ui::Context<Host>&) {
                    host.propagated.push_back(event.keystroke.key);
                }))
            .child(ui::div().w(ui::px(field_width)).child(field));
    }
};

// The flags default to false, so a bare {"left"} in a table means the key without modifiers.
struct Key {
    std::string name;
    bool control = false;
    bool shift = false;
    bool alt = false;
};

Key ctrl(std::string name) {
    return {std::move(name), true, false, false};
}
Key shift(std::string name) {
    return {std::move(name), false, true, false};
}
Key ctrl_shift(std::string name) {
    return {std::move(name), true, true, false};
}
Key alt(std::string name) {
    return {std::move(name), false, false, true};
}

class Field : public ::testing::Test {
protected:
    // Builds the host, its field and the event subscription together, so no event can be missed,
    // and then gives the field the focus.
    void open(TextMasking masking, float width = 200) {
        // The static makes the registration run once per process, through the App of whichever
        // test opens a field first; later tests make no such call.
        static const bool fonts_registered = [this] {
            return app.text_system().add_fonts(embedded_fonts()).has_value();
        }();
        ASSERT_TRUE(fonts_registered);
        ui::WindowOptions options;
        options.size = {400, 100};
        window = &ui::Window::open(app, options, [&](ui::Window&, ui::App& a) {
            host = a.new_entity<Host>([&](ui::Context<Host>& cx) {
                Host value;
                value.field = cx.new_entity<TextField>(
                    [masking](ui::Context<TextField>&) { return TextField(masking); });
                value.field_width = width;
                value.events_subscription = cx.subscribe<TextFieldEvent>(
                    value.field,
                    [](Host& self, const ui::Entity<TextField>&, const TextFieldEvent& event,
                       ui::Context<Host>&) { self.events.push_back(event); });
                return value;
            });
            return ui::AnyView(host);
        });
        frame();
        // Focus comes between two frames: the first lays the field out, and the second draws it
        // focused and registers its input handler for the tests to use.
        window->focus(field().focus_handle);
        frame();
    }

    void frame() { (void)window->render_to_image(); }
    const TextField& field() const { return host.read(app).field.read(app); }
    Host& host_state() { return const_cast<Host&>(host.read(app)); }
    template <class F>
    void update_field(F f) {
        // The frame after the change lets a test read layout and scroll at once, without rendering
        // for itself.
        host.read(app).field.update(app, f);
        frame();
    }

    // Answers whether the field took the key.
    bool press(const Key& key) {
        ui::Keystroke stroke;
        stroke.key = key.name;
        stroke.modifiers.control = key.control;
        stroke.modifiers.shift = key.shift;
        stroke.modifiers.alt = key.alt;
        // The host records a key only if the field let it propagate, so an unchanged count means
        // that the field took it. For "up" the count grows by one and the answer is false.
        const std::size_t before = host_state().propagated.size();
        window->dispatch_key(ui::KeyDownEvent{stroke, false});
        frame();
        return host_state().propagated.size() == before;
    }
    // Typed text without an input method, as the window hands it to the focused field.
    void type(std::string_view text) {
        // Sends one key per byte, so it suits ASCII text only; other characters are entered in the
        // tests through the input method or the clipboard.
        for (char c : text) {
            ui::Keystroke stroke;
            stroke.key = std::string(1, c);
            stroke.key_char = std::string(1, c);
            window->dispatch_key(ui::KeyDownEvent{stroke, false});
        }
        frame();
    }
    void send(QEvent& event) {
        QCoreApplication::sendEvent(window->native(), &event);
        frame();
    }
    void mouse_down(ui::Point at, bool with_shift = false) {
        ui::MouseDownEvent event;
        event.position = at;
        event.modifiers.shift = with_shift;
        window->dispatch_mouse(event);
        frame();
    }
    void mouse_up(ui::Point at) {
        ui::MouseUpEvent event;
        event.position = at;
        window->dispatch_mouse(event);
        frame();
    }
    void mouse_move(ui::Point at) {
        ui::MouseMoveEvent event;
        event.position = at;
        // The left button is reported as held even after mouse_up, so a test can show that the
        // field ends a drag by its own state and not by the button in the event.
        event.pressed_button = ui::MouseButton::Left;
        window->dispatch_mouse(event);
        frame();
    }
    ByteRange selection() const { return field().edit.selection(); }
    // Returns a copy, so the result stays valid when the field is edited afterwards.
    std::string text() const { return std::string(field().edit.text()); }

    ui::App app;
    ui::Window* window = nullptr;
    ui::Entity<Host> host;
};

TEST_F(Field, AMaskedFieldShowsBulletsNeverHandsItsTextOutAndWipesItOnClear) {
    open(TextMasking::Masked);
    type("abc");
    ASSERT_EQ(text(), "abc");
    // One bullet stands for each typed character, so the layout holds three bullets and none of
    // the letters.
    EXPECT_EQ(field().last_layout->text(), "\u2022\u2022\u2022");

    // A marker: if one of the keys below copied or cut, the clipboard would no longer read "kept".
    // The keys still count as handled, so they do not reach the host either.
    app.write_clipboard_text("kept");
    EXPECT_TRUE(press(ctrl("a")));
    for (const Key& key : {ctrl("c"), ctrl("x"), shift("delete"), ctrl("insert")}) {
        EXPECT_TRUE(press(key)) << key.name;
        EXPECT_EQ(app.read_clipboard_text(), "kept") << key.name;
        EXPECT_EQ(text(), "abc") << key.name;
    }
    // Starts from an unlikely value to show that a refused request leaves the output argument
    // untouched.
    ui::Utf16Range covered{9, 9};
    EXPECT_FALSE(window->input_handler()->text_for_range({0, 3}, covered, *window, app));
    EXPECT_EQ(covered, (ui::Utf16Range{9, 9}));
    EXPECT_EQ(window->input_handler()->purpose(*window, app), ui::InputPurpose::Password);

    // The selection made by Ctrl+A has survived the refused cuts, so the paste replaces all of
    // "abc".
    EXPECT_TRUE(press(ctrl("v")));
    EXPECT_EQ(text(), "kept") << "a paste replaces the selection";

    // Taken before the clear in order to look at the same bytes afterwards. This relies on clear
    // keeping the buffer allocated; the four bytes are those of "kept".
    const char* storage = field().edit.text().data();
    update_field([](TextField& f, ui::Context<TextField>& cx) { f.clear(cx); });
    EXPECT_EQ(text(), "");
    EXPECT_EQ(field().scroll_x, 0);
    EXPECT_TRUE(std::all_of(storage, storage + 4, [](char c) { return c == 0; }));
}

TEST_F(Field, EditingKeysFollowTheTableAndTheRestPropagate) {
    // The selection is an ordered byte range, whichever end moved: Shift+Left from 11 gives {10,
    // 11} and Shift+Home gives {0, 11}. Equal ends mean a plain caret.
    struct Case {
        Key key;
        // True also for keys that change nothing, such as Right or Delete at the end of the text:
        // the field takes them and they do not propagate.
        bool handled;
        std::string text;
        ByteRange selection;
    };
    // Each starts from "hello world" with the caret at its end.
    const std::vector<Case> cases = {
        {{"left"}, true, "hello world", {10, 10}},
        {shift("left"), true, "hello world", {10, 11}},
        {{"right"}, true, "hello world", {11, 11}},
        {{"home"}, true, "hello world", {0, 0}},
        {shift("home"), true, "hello world", {0, 11}},
        {{"end"}, true, "hello world", {11, 11}},
        {{"backspace"}, true, "hello worl", {10, 10}},
        {shift("backspace"), true, "hello worl", {10, 10}},
        {{"delete"}, true, "hello world", {11, 11}},
        {ctrl("a"), true, "hello world", {0, 11}},
        {ctrl("left"), false, "hello world", {11, 11}},
        {ctrl("home"), false, "hello world", {11, 11}},
        {ctrl("backspace"), false, "hello world", {11, 11}},
        {ctrl("delete"), false, "hello world", {11, 11}},
        {ctrl_shift("a"), false, "hello world", {11, 11}},
        {ctrl_shift("x"), false, "hello world", {11, 11}},
        {{"insert"}, false, "hello world", {11, 11}},
        {{"up"}, false, "hello world", {11, 11}},
        {{"pagedown"}, false, "hello world", {11, 11}},
        {alt("left"), false, "hello world", {11, 11}},
    };
    open(TextMasking::Plain);
    for (const Case& c : cases) {
        // Every case starts from the same text and caret, so no row depends on the one before it.
        update_field([](TextField& f, ui::Context<TextField>&) {
            f.edit.clear();
            f.edit.insert("hello world");
        });
        EXPECT_EQ(press(c.key), c.handled) << c.key.name;
        EXPECT_EQ(text(), c.text) << c.key.name;
        EXPECT_EQ(selection(), c.selection) << c.key.name;
    }
}

TEST_F(Field, ClipboardKeysCopyCutAndPasteThroughTheSystemClipboard) {
    open(TextMasking::Plain);
    type("hello");
    for (const Key& copy : {ctrl("c"), ctrl_shift("c"), ctrl("insert")}) {
        // Reset before each copy, so the text found afterwards must come from this key and not
        // from the previous round.
        app.write_clipboard_text("-");
        press(ctrl("a"));
        EXPECT_TRUE(press(copy));
        EXPECT_EQ(app.read_clipboard_text(), "hello") << copy.name;
    }
    // End collapses the selection, so the copy below is handled but has nothing to write.
    press({"end"});
    app.write_clipboard_text("-");
    EXPECT_TRUE(press(ctrl("c")));
    EXPECT_EQ(app.read_clipboard_text(), "-") << "an empty selection leaves the clipboard alone";

    // Shift+Left selects the final "o", and the cut leaves "hell". Typing the letter again
    // restores "hello" with the caret at its end for the next key.
    for (const Key& cut : {ctrl("x"), shift("delete")}) {
        press(shift("left"));
        EXPECT_TRUE(press(cut));
        EXPECT_EQ(app.read_clipboard_text(), "o");
        EXPECT_EQ(text(), "hell") << cut.name;
        press({"end"});
        type("o");
    }
    app.write_clipboard_text("");
    press(ctrl("a"));
    EXPECT_TRUE(press(ctrl("v")));
    EXPECT_EQ(text(), "hello") << "an empty clipboard pastes nothing and keeps the selection";
    for (const Key& paste : {ctrl("v"), ctrl_shift("v"), shift("insert")}) {
        // The tab and the line break each turn into one space, so five bytes go in and five come
        // out.
        app.write_clipboard_text("a\tb\nc");
        press(ctrl("a"));
        EXPECT_TRUE(press(paste));
        EXPECT_EQ(text(), "a b c") << "pasted text is made fit for one line";
    }
}

// Covers the keys that the field reports to its owner instead of acting on. They must work in both
// states, so that a disabled field can still be left or dismissed.
TEST_F(Field, OwnerKeysEmitTheirEventsEvenWhileDisabled) {
    using Event = TextFieldEvent;
    // No event means that the key has to propagate to the host instead.
    struct Case {
        Key key;
        std::optional<Event> event;
    };
    const std::vector<Case> cases = {
        {{"escape"}, Event::Escape},
        {ctrl("escape"), Event::Escape},
        {shift("escape"), Event::Escape},
        {{"enter"}, Event::Enter},
        {shift("enter"), Event::Enter},
        {ctrl("enter"), std::nullopt},
        {{"tab"}, Event::Tab},
        {shift("tab"), Event::ShiftTab},
        {ctrl("tab"), std::nullopt},
        {alt("escape"), std::nullopt},
        {alt("enter"), std::nullopt},
        {alt("tab"), std::nullopt},
    };
    open(TextMasking::Plain);
    type("ab");
    for (const bool disabled : {false, true}) {
        update_field(
            [disabled](TextField& f, ui::Context<TextField>& cx) { f.set_disabled(disabled, cx); });
        for (const Case& c : cases) {
            // Cleared for every key, so that a missing, extra or repeated event shows up in the
            // comparison.
            host_state().events.clear();
            EXPECT_EQ(press(c.key), c.event.has_value()) << c.key.name;
            EXPECT_EQ(host_state().events,
                      c.event ? std::vector<Event>{*c.event} : std::vector<Event>{})
                << c.key.name << (disabled ? " disabled" : "");
        }
    }
    // None of these keys, Enter and Tab included, may insert a character.
    EXPECT_EQ(text(), "ab");
}

TEST_F(Field, ADisabledFieldIgnoresEditsButAClickStillMovesTheCaret) {
    open(TextMasking::Plain);
    type("abc");
    update_field([](TextField& f, ui::Context<TextField>& cx) { f.set_disabled(true, cx); });
    // A disabled field lets even its editing keys propagate, unlike an enabled one, which takes
    // all four.
    for (const Key& key : {Key{"backspace"}, Key{"left"}, ctrl("a"), ctrl("v")}) {
        EXPECT_FALSE(press(key)) << key.name;
    }
    type("d");
    // Input methods reach the field without a key event, so refusing keys is not enough and this
    // way in is checked by itself.
    window->input_handler()->replace_and_mark_text_in_range(std::nullopt, "x", std::nullopt,
                                                            *window, app);
    EXPECT_EQ(text(), "abc");
    EXPECT_FALSE(field().edit.marked_range());

    // The field starts at x = 10, so this press falls 2 px inside its left edge and moves the
    // caret from the end of the text to the start.
    mouse_down({12, 20});
    EXPECT_EQ(selection(), (ByteRange{0, 0}));
}

TEST_F(Field, InputMethodCompositionAndCommitCountInUtf16) {
    open(TextMasking::Plain);
    type("a");

    // U+1F600 is two UTF-16 units and four UTF-8 bytes.
    QList<QInputMethodEvent::Attribute> attributes;
    // The position counts UTF-16 units within the composed text: 2 is just after the emoji and
    // before the "x".
    attributes.push_back({QInputMethodEvent::Cursor, 2, 0});
    QInputMethodEvent compose(QString::fromUtf8("\xF0\x9F\x98\x80x"), attributes);
    send(compose);
    EXPECT_EQ(text(), "a\xF0\x9F\x98\x80x");
    // In bytes the composed text starts after "a" and takes 4 + 1, which gives {1, 6}. The same
    // text in UTF-16 takes 2 + 1, hence {1, 4} below.
    EXPECT_EQ(field().edit.marked_range(), (ByteRange{1, 6}));
    // Each frame registers the handler anew.
    auto handler = [this]() -> ui::InputHandler& { return *window->input_handler(); };
    EXPECT_EQ(handler().marked_text_range(*window, app), (ui::Utf16Range{1, 4}));
    const auto selected = handler().selected_text_range(false, *window, app);
    ASSERT_TRUE(selected);
    // One unit for "a" plus the 2 units of the composition's cursor makes 3.
    EXPECT_EQ(selected->range, (ui::Utf16Range{3, 3}));

    // A range that ends inside the pair covers the whole character.
    ui::Utf16Range covered;
    EXPECT_EQ(handler().text_for_range({0, 2}, covered, *window, app), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(covered, (ui::Utf16Range{0, 3}));

    QInputMethodEvent commit;
    // The commit replaces the composed text and does not add to it, so only the leading "a"
    // remains in front.
    commit.setCommitString(QString::fromUtf8("vi\xE1\xBB\x87t"));
    send(commit);
    EXPECT_EQ(text(), "avi\xE1\xBB\x87t");
    EXPECT_FALSE(handler().marked_text_range(*window, app));

    handler().replace_and_mark_text_in_range(std::nullopt, "ka", std::nullopt, *window, app);
    frame();
    // The window must be clean at this point, or the last check could not tell whether unmarking
    // asked for a redraw.
    ASSERT_FALSE(window->is_dirty());
    handler().unmark_text(*window, app);
    EXPECT_EQ(text(), "avi\xE1\xBB\x87tka") << "unmarking keeps the composed text";
    EXPECT_FALSE(field().edit.marked_range());
    EXPECT_FALSE(window->is_dirty()) << "and asks for no redraw";
}

TEST_F(Field, ThePlaceholderTheCaretAndTheSelectionAreDrawnFromTheModel) {
    open(TextMasking::Plain);
    update_field([](TextField& f, ui::Context<TextField>& cx) {
        f.placeholder = "E-mail";
        cx.notify();
    });
    QImage image = window->render_to_image();
    const ui::Bounds box = *field().last_bounds;
    // Captures the image by reference, so after each new render it reads the latest picture.
    auto colour_at = [&](float x, float y) {
        return image.pixelColor(static_cast<int>(x), static_cast<int>(y));
    };
    // A caret at a fractional x covers two pixel columns in part; either is clearly blue.
    auto caret_at = [&](float x) {
        for (const float column : {x, x + 1}) {
            const QColor c = colour_at(column, box.top() + 1);
            // The caret colour has a blue of 0xfa and a red of 0x60, a difference of 154, so a
            // column that is only about half covered still passes 70 on the dark background.
            if (c.blue() - c.red() > 70) {
                return true;
            }
        }
        return false;
    };
    EXPECT_EQ(field().last_layout->text(), "E-mail");
    bool placeholder_drawn = false;
    // Looks for the exact placeholder colour, since somewhere in the first 40 px at least one
    // glyph pixel should be fully covered.
    for (int x = static_cast<int>(box.left()); x < static_cast<int>(box.left() + 40); ++x) {
        for (int y = static_cast<int>(box.top()); y < static_cast<int>(box.bottom()); ++y) {
            placeholder_drawn |= image.pixelColor(x, y) == QColor(0x8a, 0x83, 0xa6);
        }
    }
    EXPECT_TRUE(placeholder_drawn);
    EXPECT_EQ(colour_at(box.left(), box.top() + 1), QColor(0x60, 0xa5, 0xfa))
        << "the caret at the left edge of the content box";

    type("abc");
    press(shift("left"));
    image = window->render_to_image();
    // Index 3 is the end of "abc". The position is used again below, once the caret has been moved
    // back there.
    const float caret_x = box.left() + field().last_layout->x_for_index(3);
    EXPECT_FALSE(caret_at(caret_x)) << "no caret";
    // One px to the right of index 2 lies within the selected "c".
    const float inside = box.left() + field().last_layout->x_for_index(2) + 1;
    const QColor top = colour_at(inside, box.top());
    EXPECT_GT(top.blue(), top.red() + 20) << "the selection reaches the top";
    // The same colour in the first and last pixel rows shows that the highlight fills the whole
    // height of the content box.
    EXPECT_EQ(colour_at(inside, box.bottom() - 1), top) << "and the bottom";

    window->blur();
    update_field([](TextField& f, ui::Context<TextField>& cx) {
        // Moving to the end drops the selection, so only the missing focus can account for the
        // missing caret.
        f.edit.move_to_end();
        cx.notify();
    });
    image = window->render_to_image();
    EXPECT_FALSE(caret_at(caret_x)) << "no caret without the focus";
    window->focus(field().focus_handle);
    image = window->render_to_image();
    EXPECT_TRUE(caret_at(caret_x)) << "the caret after the text";
}

TEST_F(Field, ComposedTextIsUnderlinedUntilItIsCommitted) {
    open(TextMasking::Plain);
    type("x");
    // Whether some pixel row under the text is one solid line of the text colour from x0 to x1.
    auto underlined = [&](std::size_t from, std::size_t to) {
        const QImage image = window->render_to_image();
        const ui::Bounds box = *field().last_bounds;
        // One px is trimmed at both ends, since the underline may cover its outermost columns only
        // in part. The span has to be wider than that, because an empty one would count as solid.
        const int x0 = static_cast<int>(box.left() + field().last_layout->x_for_index(from)) + 1;
        const int x1 = static_cast<int>(box.left() + field().last_layout->x_for_index(to)) - 1;
        for (int y = static_cast<int>(box.top()); y < static_cast<int>(box.bottom()); ++y) {
            bool solid = true;
            for (int x = x0; x <= x1 && solid; ++x) {
                // Letters leave dark gaps between their strokes, so a row that stays this bright
                // from end to end has to be the underline.
                solid = image.pixelColor(x, y).red() > 0xa0;
            }
            if (solid) {
                return true;
            }
        }
        return false;
    };
    window->input_handler()->replace_and_mark_text_in_range(std::nullopt, "mmm", std::nullopt,
                                                            *window, app);
    frame();
    EXPECT_TRUE(underlined(1, 4));
    // With no range given, the marked text is replaced, so the result is "xmmm" and not a second
    // "mmm" after the first. The letters stay the same, and only the underline may go.
    window->input_handler()->replace_text_in_range(std::nullopt, "mmm", *window, app);
    frame();
    EXPECT_EQ(text(), "xmmm");
    EXPECT_FALSE(underlined(1, 4));
}

TEST_F(Field, TheCaretStaysInViewAsTheTextScrolls) {
    open(TextMasking::Plain, 100);
    type("abcdefghijklmnopqrstuvwxyz");
    const ui::Bounds box = *field().last_bounds;
    // Of the 100 px, 2 go to the border and 16 to the padding, which leaves 82 for the text.
    EXPECT_EQ(box.size.width, 100 - 2 - 16) << "the content box lies inside border and padding";
    const float width = field().last_layout->width();
    // The scroll checks need text that overflows the box, so the test stops here if it fits.
    ASSERT_GT(width, box.size.width);
    // The scroll brings the end of the text into view with 2 px to spare. Text 200 px wide in the
    // box of 82 would scroll by 120.
    EXPECT_FLOAT_EQ(field().scroll_x, width - box.size.width + 2);

    press({"home"});
    EXPECT_EQ(field().scroll_x, 0);
    press({"end"});
    const float scrolled = field().scroll_x;
    press({"backspace"});
    EXPECT_EQ(field().scroll_x, scrolled) << "deleting at the end keeps the scroll";

    // The input method's window goes half the element's height below the text.
    const auto bounds = window->input_handler()->bounds_for_range({0, 1}, *window, app);
    ASSERT_TRUE(bounds);
    // The first character is scrolled out to the left, so its reported position lies before the
    // content box and is not clamped to it.
    EXPECT_FLOAT_EQ(bounds->left(), box.left() - field().scroll_x);
    EXPECT_FLOAT_EQ(bounds->top(), box.top() + box.size.height / 2);
}

TEST_F(Field, TheMouseSelectsByDraggingAndAReleaseAnywhereEndsTheDrag) {
    open(TextMasking::Plain);
    type("hello");
    const ui::Bounds box = *field().last_bounds;
    const float middle = box.top() + box.size.height / 2;

    // Above the text the x position does not matter: 100 px to the right still gives offset 0.
    mouse_down({box.left() + 100, box.top() - 2});
    EXPECT_EQ(selection(), (ByteRange{0, 0})) << "a press in the padding above goes to the start";
    // Each press starts a drag, so it is ended before the next one.
    mouse_up({box.left(), middle});
    mouse_down({box.left(), box.bottom() + 2});
    EXPECT_EQ(selection(), (ByteRange{5, 5})) << "a press in the padding below goes to the end";
    mouse_up({box.left(), middle});

    // In a fixed-width font the offset of index 1 is the width of one character, so multiples of
    // it serve as text positions.
    const float glyph = field().last_layout->x_for_index(1);
    mouse_down({box.left() + glyph * 1.1f, middle});
    EXPECT_EQ(selection(), (ByteRange{1, 1}));
    // A press or drag goes to the nearest character boundary: 1.1 widths became 1 above, and 3.9
    // widths become 4 here.
    mouse_move({box.left() + glyph * 3.9f, middle});
    EXPECT_EQ(selection(), (ByteRange{1, 4}));
    // The anchor stays at 1 from the first press and the moving end jumps from 4 to 0, so the
    // range turns over to {0, 1}.
    mouse_down({box.left(), middle}, true);
    EXPECT_EQ(selection(), (ByteRange{0, 1})) << "shift extends from the anchor";

    // The field spans x 10 to 210, so this point is outside it but still within the 400 by 100
    // window.
    mouse_up({390, 90});
    EXPECT_FALSE(field().is_selecting) << "released outside the field";
    // The move still reports a pressed button, yet the selection must stay as it was because the
    // drag is over.
    mouse_move({box.left() + glyph * 5, middle});
    EXPECT_EQ(selection(), (ByteRange{0, 1}));

    // A point 2.5 widths in lies over the third character, whose index is 2.
    EXPECT_EQ(window->input_handler()->character_index_for_point(
                  {box.left() + glyph * 2.5f, middle}, *window, app),
              2u);
    // "hello" is narrower than the box, so its right edge has no character under it, and the
    // answer is empty instead of the last index.
    EXPECT_FALSE(
        window->input_handler()->character_index_for_point({box.right() - 1, middle}, *window, app))
        << "past the end of the line";
}

} // namespace
} // namespace korvan::app
