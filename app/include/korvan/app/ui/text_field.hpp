#pragma once

// The single-line text input (the sign-in dialog's e-mail and password fields): a view over the
// text-edit model, drawn by its own element. It edits from the keyboard with selection and the
// clipboard, selects with the mouse, scrolls to keep the caret in view, takes composed text from
// an input method, and reports four keys to its owner. It emits nothing when the text changes:
// the owner reads the text through `edit` when it needs it.

#include <korvan/model/text_edit.hpp>
#include <korvan/ui/app.hpp>
#include <korvan/ui/element.hpp>
#include <korvan/ui/input.hpp>
#include <korvan/ui/text.hpp>
#include <korvan/ui/window.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvan::app {

enum class TextFieldEvent : std::uint8_t {
    Enter = 0,    // "enter" without Ctrl
    Escape = 1,   // "escape", with or without Ctrl or Shift
    Tab = 2,      // "tab" without Ctrl or Shift
    ShiftTab = 3, // "tab" with Shift, without Ctrl
};

class TextField {
public:
    explicit TextField(model::TextMasking masking);

    // The text, the selection, the composition and the masking. A masked field shows one bullet
    // per character and never hands its text out.
    model::TextEdit edit;
    // Drawn while the text is empty.
    ui::SharedString placeholder;
    ui::FocusHandle focus_handle;
    // What the last paint drew: the shaped display text (or placeholder) and the content box.
    std::optional<ui::ShapedLine> last_layout;
    std::optional<ui::Bounds> last_bounds;
    // The horizontal scroll of the last paint, in logical pixels.
    float scroll_x = 0;
    // Set by the owner: the editing keys are ignored and the field is drawn faded.
    bool disabled = false;
    // A left-button drag that began in the field is in progress.
    bool is_selecting = false;

    // What the owner does to empty the field: wipes the text, scrolls back, redraws.
    void clear(ui::Context<TextField>& cx);
    // Redraws only when the flag changed.
    void set_disabled(bool value, ui::Context<TextField>& cx);

    ui::AnyElement render(ui::Window& window, ui::Context<TextField>& cx);

    // Input handlers.
    void on_key_down(const ui::KeyDownEvent& event, ui::Window& window, ui::Context<TextField>& cx);
    void on_mouse_down(ui::Point position, bool shift, ui::Window& window,
                       ui::Context<TextField>& cx);
    void on_mouse_move(ui::Point position, ui::Context<TextField>& cx);
    void on_mouse_up();

    // Geometry for the input method, from the last painted frame.
    std::optional<std::size_t> index_for_position(ui::Point point) const;
    std::optional<ui::Bounds> bounds_for_index(ui::Utf16Range range, ui::Bounds element) const;

    // The text-input handler's eight operations, in UTF-16 offsets.
    std::optional<ui::SelectedRange> selected_text_range(bool ignore_disabled, ui::Window& window,
                                                         ui::Context<TextField>& cx);
    std::optional<ui::Utf16Range> marked_text_range(ui::Window& window, ui::Context<TextField>& cx);
    std::optional<std::string> text_for_range(ui::Utf16Range range, ui::Utf16Range& adjusted,
                                              ui::Window& window, ui::Context<TextField>& cx);
    void replace_text_in_range(std::optional<ui::Utf16Range> range, std::string_view text,
                               ui::Window& window, ui::Context<TextField>& cx);
    void replace_and_mark_text_in_range(std::optional<ui::Utf16Range> range, std::string_view text,
                                        std::optional<ui::Utf16Range> selected, ui::Window& window,
                                        ui::Context<TextField>& cx);
    void unmark_text(ui::Window& window, ui::Context<TextField>& cx);
    std::optional<ui::Bounds> bounds_for_range(ui::Utf16Range range, ui::Bounds element,
                                               ui::Window& window, ui::Context<TextField>& cx);
    std::optional<std::size_t> character_index_for_point(ui::Point point, ui::Window& window,
                                                         ui::Context<TextField>& cx);
    // A masked field asks the input method to keep out: no surrounding text, no learning.
    ui::InputPurpose input_purpose(ui::Window& window, ui::Context<TextField>& cx);

private:
    std::size_t hit_index(ui::Point position) const;
    void copy(ui::App& app) const;
    void cut(ui::App& app);
    void paste(ui::App& app);
};

// What the field's element computes before it paints.
struct TextFieldPrepaint {
    ui::ShapedLine line;
    std::optional<ui::Quad> caret;
    std::optional<ui::Quad> selection;
    float scroll_x = 0;
};

// Draws a field: one line of the display text (or the placeholder), the selection or the caret,
// scrolled so that the caret stays in view; registers the field as the text-input handler.
class TextFieldElement final : public ui::CustomElement<std::monostate, TextFieldPrepaint> {
public:
    explicit TextFieldElement(ui::Entity<TextField> field) : field_(std::move(field)) {}

    std::pair<ui::LayoutId, std::monostate> request_layout(ui::Window& window,
                                                           ui::App& app) override;
    TextFieldPrepaint prepaint(ui::Bounds bounds, std::monostate& layout, ui::Window& window,
                               ui::App& app) override;
    void paint(ui::Bounds bounds, std::monostate& layout, TextFieldPrepaint& prepaint,
               ui::Window& window, ui::App& app) override;

private:
    ui::Entity<TextField> field_;
};

} // namespace korvan::app
