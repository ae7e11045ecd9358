#pragma once

// Input as the views see it: keystrokes with key names, mouse and wheel events, dispatch phases,
// focus handles, and the text-input handler that input methods talk to.

#include <korvan/ui/geometry.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvan::ui {

class Window;
class App;

struct Modifiers {
    bool control = false;
    bool alt = false;
    bool shift = false;
    // The Windows key; the Super key here.
    bool platform = false;

    bool none() const { return !control && !alt && !shift && !platform; }
    friend bool operator==(Modifiers, Modifiers) = default;
};

// One key press. `key` is the key's name: a lower-case letter or digit, the unshifted character of
// a symbol key on the current layout ("1" for Shift+1, "=" for Shift+=), or a named key: "enter",
// "escape", "tab", "backspace", "delete", "insert", "home", "end", "pageup", "pagedown", "up",
// "down", "left", "right", "space", "f1" to "f24". `key_char` is the text the key types, when it
// types any.
struct Keystroke {
    Modifiers modifiers;
    std::string key;
    std::optional<std::string> key_char;
};

struct KeyDownEvent {
    Keystroke keystroke;
    bool is_held = false; // auto-repeat
};

struct KeyUpEvent {
    Keystroke keystroke;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward };

struct MouseDownEvent {
    MouseButton button = MouseButton::Left;
    Point position;
    Modifiers modifiers;
    // 1 for a single press, 2 for a double, 3 and more for further presses in quick succession.
    int click_count = 1;
};

struct MouseUpEvent {
    MouseButton button = MouseButton::Left;
    Point position;
    Modifiers modifiers;
    int click_count = 1;
};

struct MouseMoveEvent {
    Point position;
    std::optional<MouseButton> pressed_button;
    Modifiers modifiers;
};

// Pixels when the device reports them (touchpads), else lines (wheel notches). Positive y means
// towards the top of the content (the wheel turned away from the user).
struct ScrollDelta {
    enum class Kind : std::uint8_t { Pixels, Lines };
    Kind kind = Kind::Lines;
    Point delta;

    Point pixels(float line_height) const {
        return kind == Kind::Pixels ? delta : Point{delta.x * line_height, delta.y * line_height};
    }
};

struct ScrollWheelEvent {
    Point position;
    ScrollDelta delta;
    Modifiers modifiers;
};

// A press and a release of the left button on the same element.
struct ClickEvent {
    MouseDownEvent down;
    MouseUpEvent up;
};

using MouseEvent = std::variant<MouseDownEvent, MouseUpEvent, MouseMoveEvent, ScrollWheelEvent>;
using KeyEvent = std::variant<KeyDownEvent, KeyUpEvent>;

// Capture runs from the window's root towards the target, bubble from the target back out.
enum class DispatchPhase : std::uint8_t { Capture, Bubble };

using FocusId = std::uint64_t;

// Names a place the keyboard focus can be. Elements that track a handle receive key events while
// it is focused; a left press on such an element focuses it.
class FocusHandle {
public:
    FocusHandle();

    FocusId id() const { return id_; }
    void focus(Window& window) const;
    bool is_focused(const Window& window) const;

    friend bool operator==(const FocusHandle& a, const FocusHandle& b) { return a.id_ == b.id_; }

private:
    FocusId id_;
};

// A range of UTF-16 code units of the text under composition.
struct Utf16Range {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(Utf16Range, Utf16Range) = default;
};

struct SelectedRange {
    Utf16Range range;
    bool reversed = false;
};

// What an input handler tells the input method beyond the eight operations.
enum class InputPurpose : std::uint8_t {
    Normal,
    // A secret: the input method gets no surrounding text and is asked not to learn or predict.
    Password,
};

// The text-input handler of the focused view: the eight operations an input method needs, in
// UTF-16 offsets. Typed text without an input method also arrives as replace_text_in_range.
class InputHandler {
public:
    virtual ~InputHandler() = default;

    virtual std::optional<SelectedRange> selected_text_range(bool ignore_disabled, Window& window,
                                                             App& app) = 0;
    virtual std::optional<Utf16Range> marked_text_range(Window& window, App& app) = 0;
    // The text of `range`, with the range actually covered in `adjusted`.
    virtual std::optional<std::string> text_for_range(Utf16Range range, Utf16Range& adjusted,
                                                      Window& window, App& app) = 0;
    // Commit: replaces `range` (or the marked text, or the selection) with `text`.
    virtual void replace_text_in_range(std::optional<Utf16Range> range, std::string_view text,
                                       Window& window, App& app) = 0;
    // Compose: replaces `range` with `text` and marks it, selecting `selected` inside it.
    virtual void replace_and_mark_text_in_range(std::optional<Utf16Range> range,
                                                std::string_view text,
                                                std::optional<Utf16Range> selected, Window& window,
                                                App& app) = 0;
    virtual void unmark_text(Window& window, App& app) = 0;
    // Window coordinates of the text of `range`, where the input method puts its window.
    virtual std::optional<Bounds> bounds_for_range(Utf16Range range, Window& window, App& app) = 0;
    virtual std::optional<std::size_t> character_index_for_point(Point point, Window& window,
                                                                 App& app) = 0;

    virtual InputPurpose purpose(Window&, App&) { return InputPurpose::Normal; }
};

// Areas of a drawn title bar that act as the system's: dragging moves the window, the buttons
// minimise, maximise or restore, and close it.
enum class WindowControlArea : std::uint8_t { Drag, Minimize, Maximize, Close };

} // namespace korvan::ui
