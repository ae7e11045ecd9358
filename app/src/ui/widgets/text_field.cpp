/*
 * Draws a one-line text input and turns keys, mouse events and input-method calls into edits of
 * the text model held in edit. In each frame render wires the listeners and adds a
 * TextFieldElement, which shapes the line and finds the scroll in prepaint and draws in paint.
 * Paint then stores the line, bounds and scroll in the field, and mouse hits and input-method
 * queries are answered from these, so they refer to what was last painted. Offsets come in three
 * kinds that must not be mixed: bytes of the text, bytes of the displayed text, and UTF-16 units
 * for the input method.
 */
#include <korvan/app/ui/text_field.hpp>
#include <korvan/app/ui/widgets.hpp>
#include <korvan/ui/div.hpp>
#include <korvan/ui/view_input.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace korvan::app {
namespace {

constexpr std::uint32_t text_colour = 0xe6e2f2;
constexpr std::uint32_t placeholder_colour = 0x8a83a6;
constexpr std::uint32_t background_colour = 0x0b0716;
constexpr std::uint32_t unfocused_border_colour = 0x2a2145;
constexpr std::uint32_t accent_colour = 0x60a5fa;
constexpr float focused_border_alpha = 0.45f;
constexpr float selection_alpha = 0.3f;
// Has to stay below caret_margin: scrolled to the right edge, the caret starts 2 before it and,
// being 1.5 wide, still fits inside the clipped area.
constexpr float caret_width = 1.5f;
// The caret stays at least this far inside the right edge when the text scrolls.
constexpr float caret_margin = 2;

// Only the type changes here. Both sides count UTF-16 units; the step to byte offsets is left to
// edit.
model::Utf16Range to_model(ui::Utf16Range range) {
    return {range.start, range.end};
}

ui::Utf16Range to_ui(model::Utf16Range range) {
    return {range.start, range.end};
}

// An absent range stays absent, so that edit and not this file decides which text it stands for.
std::optional<model::Utf16Range> to_model(std::optional<ui::Utf16Range> range) {
    if (!range) {
        return std::nullopt;
    }
    return to_model(*range);
}

} // namespace

TextField::TextField(model::TextMasking masking) : edit(masking) {}

void TextField::clear(ui::Context<TextField>& cx) {
    edit.clear();
    // Prepaint starts from the stored scroll when a text is too wide. Without this reset, a long
    // text put in before the next paint would begin at the old text's scroll.
    scroll_x = 0;
    cx.notify();
}

// Disabling stops input in three places: on_key_down after the owner's keys, and the two replace
// methods. Focus and selection by mouse go on working. Setting the value it already has asks for
// no redraw.
void TextField::set_disabled(bool value, ui::Context<TextField>& cx) {
    if (disabled != value) {
        disabled = value;
        cx.notify();
    }
}

ui::AnyElement TextField::render(ui::Window& window, ui::Context<TextField>& cx) {
    const bool focused = window.focused() == focus_handle.id();
    // One listener serves releases both inside and outside the field. Without the outside one, a
    // drag that ends beyond the border would leave is_selecting set, and later moves with no
    // button held would go on selecting.
    auto release = cx.listener([](TextField& field, const ui::MouseUpEvent&, ui::Window&,
                                  ui::Context<TextField>&) { field.on_mouse_up(); });
    return ui::div()
        .key_context("TextField")
        .track_focus(focus_handle)
        .w_full()
        .padding_y(ui::px(5))
        .padding_x(ui::px(8))
        .border(1)
        .rounded(6)
        .bg(ui::rgb(background_colour))
        .border_color(focused ? ui::rgba(accent_colour, focused_border_alpha)
                              : ui::rgb(unfocused_border_colour))
        .text_size(13)
        .line_height(ui::LineHeight{ui::LineHeight::Kind::Pixels, 18})
        .when(disabled, [](ui::Div d) { return std::move(d).opacity(0.6f); })
        .on_key_down(
            cx.listener([](TextField& field, const ui::KeyDownEvent& event, ui::Window& window,
                           ui::Context<TextField>& cx) { field.on_key_down(event, window, cx); }))
        .on_mouse_down(ui::MouseButton::Left,
                       cx.listener([](TextField& field, const ui::MouseDownEvent& event,
                                      ui::Window& window, ui::Context<TextField>& cx) {
                           field.on_mouse_down(event.position, event.modifiers.shift, window, cx);
                       }))
        .on_mouse_up(ui::MouseButton::Left, release)
        .on_mouse_up_out(ui::MouseButton::Left, release)
        .on_mouse_move(cx.listener(
            [](TextField& field, const ui::MouseMoveEvent& event, ui::Window&,
               ui::Context<TextField>& cx) { field.on_mouse_move(event.position, cx); }))
        .child(TextFieldElement(cx.entity()));
}

void TextField::on_key_down(const ui::KeyDownEvent& event, ui::Window& window,
                            ui::Context<TextField>& cx) {
    const ui::Modifiers modifiers = event.keystroke.modifiers;
    const std::string& key = event.keystroke.key;
    const bool control = modifiers.control;
    const bool shift = modifiers.shift;
    // Returns without stopping propagation, so combinations with Alt or the platform key remain
    // available to handlers further out.
    if (modifiers.alt || modifiers.platform) {
        return;
    }

    // The owner's keys work while the field is disabled, and change nothing in it.
    std::optional<TextFieldEvent> owner_event;
    // Escape counts with or without Control and Shift, and Shift+Enter counts as Enter.
    // Control+Enter and Control+Tab are not the owner's events; they match no branch below either
    // and pass on unhandled.
    if (key == "escape") {
        owner_event = TextFieldEvent::Escape;
    } else if (key == "enter" && !control) {
        owner_event = TextFieldEvent::Enter;
    } else if (key == "tab" && !control) {
        owner_event = shift ? TextFieldEvent::ShiftTab : TextFieldEvent::Tab;
    }
    if (owner_event) {
        cx.emit(*owner_event);
        window.stop_propagation();
        return;
    }
    if (disabled) {
        return;
    }

    // Ordinary characters end in the last branch and are passed on; their text comes in through
    // replace_text_in_range. Control+C and Control+V also work with Shift held, while Control+X
    // and Control+A do not.
    bool handled = true;
    if (key == "x" && control && !shift) {
        cut(cx.app());
    } else if (key == "c" && control) {
        copy(cx.app());
    } else if (key == "a" && control && !shift) {
        edit.select_all();
    } else if (key == "v" && control) {
        paste(cx.app());
    } else if (key == "left" && !control) {
        shift ? edit.select_left() : edit.move_left();
    } else if (key == "right" && !control) {
        shift ? edit.select_right() : edit.move_right();
    } else if (key == "home" && !control) {
        shift ? edit.select_to(0) : edit.move_to_start();
    } else if (key == "end" && !control) {
        shift ? edit.select_to(edit.text().size()) : edit.move_to_end();
    } else if (key == "backspace" && !control) {
        edit.backspace();
    } else if (key == "delete" && !control) {
        // Shift+Delete, Control+Insert and Shift+Insert are the older keys for cut, copy and
        // paste.
        shift ? cut(cx.app()) : edit.delete_forward();
    } else if (key == "insert" && control && !shift) {
        copy(cx.app());
    } else if (key == "insert" && shift && !control) {
        paste(cx.app());
    } else {
        handled = false;
    }
    // A key that matched a branch is consumed even when it changed nothing, such as Left at the
    // start of the text, so it does not trigger something outside the field.
    if (handled) {
        window.stop_propagation();
        cx.notify();
    }
}

void TextField::copy(ui::App& app) const {
    // Nothing for a masked field or an empty selection; the clipboard keeps what it had.
    if (auto selected = edit.selected_text()) {
        app.write_clipboard_text(*selected);
    }
}

void TextField::cut(ui::App& app) {
    // The model removes the selection and hands its text over in one step. When it hands over
    // nothing, the clipboard is not written.
    if (auto taken = edit.cut()) {
        app.write_clipboard_text(*taken);
    }
}

void TextField::paste(ui::App& app) {
    // An empty clipboard inserts nothing, and so leaves the selection in place. A password
    // field reads it into a wiped buffer only.
    if (edit.masked()) {
        // The view points into the buffer held by pasted, which is declared in the condition and
        // so lives until the insertion is done.
        if (auto pasted = app.read_clipboard_secret(); pasted && !pasted->empty()) {
            edit.insert(pasted->view());
        }
    } else if (auto pasted = app.read_clipboard_text(); pasted && !pasted->empty()) {
        edit.insert(*pasted);
    }
}

void TextField::on_mouse_down(ui::Point position, bool shift, ui::Window& window,
                              ui::Context<TextField>& cx) {
    focus_handle.focus(window);
    // Starts a drag: from here on_mouse_move extends the selection until on_mouse_up. With Shift
    // the press itself extends the present selection instead of placing a new caret.
    is_selecting = true;
    const std::size_t index = hit_index(position);
    if (shift) {
        edit.select_to(index);
    } else {
        edit.set_caret(index);
    }
    cx.notify();
}

void TextField::on_mouse_move(ui::Point position, ui::Context<TextField>& cx) {
    // Moves arrive without a pressed button as well; only those after a press in this field may
    // select.
    if (!is_selecting) {
        return;
    }
    edit.select_to(hit_index(position));
    cx.notify();
}

void TextField::on_mouse_up() {
    is_selecting = false;
}

// Gives a byte offset into the text for any point, so a drag may leave the field: above it means
// the start, below it the end, and beside it the nearest position. With no text the painted line
// is the placeholder, whose offsets mean nothing to edit, hence 0.
std::size_t TextField::hit_index(ui::Point position) const {
    if (edit.text().empty() || !last_bounds || !last_layout) {
        return 0;
    }
    if (position.y < last_bounds->top()) {
        return 0;
    }
    if (position.y > last_bounds->bottom()) {
        return edit.text().size();
    }
    // Adding the scroll turns a window position into one on the whole line. With the left edge at
    // 100 and a scroll of 30, a press at 150 lies at 80 on the line. The index found counts bytes
    // of the displayed text and has to be converted back to the text's own.
    const std::size_t display =
        last_layout->closest_index_for_x(position.x - last_bounds->left() + scroll_x);
    return edit.text_offset_from_display(display);
}

// Stricter than hit_index: a point outside the bounds, or one where the line reports no character,
// gives nothing rather than the nearest position. The result is in UTF-16 units.
std::optional<std::size_t> TextField::index_for_position(ui::Point point) const {
    if (!last_bounds || !last_layout) {
        return std::nullopt;
    }
    const ui::Bounds& bounds = *last_bounds;
    // The edges count as inside.
    if (point.x < bounds.left() || point.x > bounds.right() || point.y < bounds.top() ||
        point.y > bounds.bottom()) {
        return std::nullopt;
    }
    if (edit.text().empty()) {
        return std::nullopt;
    }
    const auto display = last_layout->index_for_x(point.x - bounds.left() + scroll_x);
    if (!display) {
        return std::nullopt;
    }
    return edit.offset_to_utf16(edit.text_offset_from_display(*display));
}

std::optional<ui::Bounds> TextField::bounds_for_index(ui::Utf16Range range,
                                                      ui::Bounds element) const {
    const model::ByteRange bytes = edit.offset_from_utf16(to_model(range));
    if (!last_layout || !last_bounds) {
        return std::nullopt;
    }
    const bool empty = edit.text().empty();
    // The placeholder may be the painted line when the text is empty, so every offset then maps to
    // its start. Otherwise this reverses hit_index: position 80 on the line, a left edge of 100
    // and a scroll of 30 give 150.
    auto x_of = [&](std::size_t offset) {
        const std::size_t display = empty ? 0 : edit.display_offset(offset);
        return last_bounds->left() + last_layout->x_for_index(display) - scroll_x;
    };
    const float left = x_of(bytes.start);
    // At least one pixel wide, so that an empty range, a bare caret, still yields a box.
    const float right = std::max(x_of(bytes.end), left + 1);
    // Half a line lower than the text: the input method's window then sits below the line.
    return ui::Bounds{{left, element.top() + element.size.height / 2},
                      {right - left, element.size.height}};
}

std::optional<ui::SelectedRange> TextField::selected_text_range(bool, ui::Window&,
                                                                ui::Context<TextField>&) {
    // The reversed flag tells which end moves: when it is set, the caret stands at the start of
    // the range, as in prepaint.
    return ui::SelectedRange{to_ui(edit.range_to_utf16(edit.selection())), edit.reversed()};
}

std::optional<ui::Utf16Range> TextField::marked_text_range(ui::Window&, ui::Context<TextField>&) {
    const auto marked = edit.marked_range();
    if (!marked) {
        return std::nullopt;
    }
    return to_ui(edit.range_to_utf16(*marked));
}

std::optional<std::string> TextField::text_for_range(ui::Utf16Range range, ui::Utf16Range& adjusted,
                                                     ui::Window&, ui::Context<TextField>&) {
    auto found = edit.text_for_utf16_range(to_model(range));
    if (!found) {
        return std::nullopt;
    }
    // Written only when text was found. It is the range the returned text really covers, which the
    // caller has to use in place of the one it asked for.
    adjusted = to_ui(found->second);
    // The string is a member of found and not a local variable, so without std::move it would be
    // copied.
    return std::move(found->first);
}

void TextField::replace_text_in_range(std::optional<ui::Utf16Range> range, std::string_view text,
                                      ui::Window&, ui::Context<TextField>& cx) {
    // Needed although on_key_down checks too: these calls come from the input method and do not
    // pass through it.
    if (disabled) {
        return;
    }
    edit.replace_utf16_range(to_model(range), text);
    cx.notify();
}

void TextField::replace_and_mark_text_in_range(std::optional<ui::Utf16Range> range,
                                               std::string_view text,
                                               std::optional<ui::Utf16Range> selected, ui::Window&,
                                               ui::Context<TextField>& cx) {
    if (disabled) {
        return;
    }
    // The mark set here is what marked_text_range reports and what prepaint underlines.
    edit.replace_and_mark_utf16_range(to_model(range), text, to_model(selected));
    cx.notify();
}

void TextField::unmark_text(ui::Window&, ui::Context<TextField>&) {
    edit.unmark();
}

std::optional<ui::Bounds> TextField::bounds_for_range(ui::Utf16Range range, ui::Bounds element,
                                                      ui::Window&, ui::Context<TextField>&) {
    return bounds_for_index(range, element);
}

std::optional<std::size_t> TextField::character_index_for_point(ui::Point point, ui::Window&,
                                                                ui::Context<TextField>&) {
    return index_for_position(point);
}

ui::InputPurpose TextField::input_purpose(ui::Window&, ui::Context<TextField>&) {
    return edit.masked() ? ui::InputPurpose::Password : ui::InputPurpose::Normal;
}

// Takes the full width and the height of one line without measuring the text, so a long text
// scrolls instead of widening the field. The line height of 18 pixels set in render makes the
// element 18 high.
std::pair<ui::LayoutId, std::monostate> TextFieldElement::request_layout(ui::Window& window,
                                                                         ui::App&) {
    const ui::TextStyle& text = window.text_style();
    ui::Style style;
    style.size.width = ui::relative(1);
    style.size.height = ui::px(text.line_height.resolve(text.font_size));
    return {window.request_layout(style, {}), std::monostate{}};
}

// Works out all that paint draws but changes nothing in the field: the new scroll travels in the
// result, and paint stores it.
TextFieldPrepaint TextFieldElement::prepaint(ui::Bounds bounds, std::monostate&, ui::Window& window,
                                             ui::App& app) {
    const TextField& field = field_.read(app);
    const model::TextEdit& edit = field.edit;
    const ui::TextStyle& style = window.text_style();
    const bool has_text = !edit.text().empty();

    const std::string shown = has_text ? edit.display_text() : field.placeholder.str();
    const ui::Hsla colour = ui::rgb(has_text ? text_colour : placeholder_colour);
    const ui::TextRun plain{0, style.font, colour, std::nullopt, std::nullopt, std::nullopt};
    std::vector<ui::TextRun> runs;
    const auto marked = has_text ? edit.marked_range() : std::nullopt;
    if (marked) {
        // The text under composition is underlined in its own colour.
        const model::ByteRange display = edit.display_range(*marked);
        // The run lengths are bytes of the shown string and together cover it. With 10 bytes and a
        // mark at 3 to 7 they are 3, 4 and 3; with a mark at 0 to 4 the first is empty and is
        // dropped. The reference wrappers let the loop bind to the runs themselves, as a braced
        // list of runs would hold constant copies.
        ui::TextRun before = plain;
        before.len = display.start;
        ui::TextRun composed = plain;
        composed.len = display.end - display.start;
        composed.underline = ui::UnderlineStyle{colour, 1, false};
        ui::TextRun after = plain;
        after.len = shown.size() - display.end;
        for (ui::TextRun& run : {std::ref(before), std::ref(composed), std::ref(after)}) {
            if (run.len > 0) {
                runs.push_back(run);
            }
        }
    } else {
        ui::TextRun whole = plain;
        whole.len = shown.size();
        runs.push_back(whole);
    }
    ui::ShapedLine line = app.text_system().shape_line(shown, style.font_size, runs);

    const model::ByteRange selection = edit.selection();
    const std::size_t caret = edit.reversed() ? selection.start : selection.end;
    // Both stay 0 without text, which puts the caret in front of the placeholder.
    float caret_x = 0;
    float scroll = 0;
    if (has_text) {
        caret_x = line.x_for_index(edit.display_offset(caret));
        // The old scroll is kept while the caret remains visible, so the text does not jump on
        // each key. In a width of 200, a caret at 250 with scroll 0 exceeds 198 and moves the
        // scroll to 52; moving back to 60 keeps 52, and moving to 30 lowers it to 30. A text that
        // fits resets the scroll to 0.
        if (line.width() > bounds.size.width) {
            scroll = field.scroll_x;
            if (caret_x - scroll > bounds.size.width - caret_margin) {
                scroll = caret_x - bounds.size.width + caret_margin;
            }
            if (scroll > caret_x) {
                scroll = caret_x;
            }
        }
    }

    TextFieldPrepaint result{line, std::nullopt, std::nullopt, scroll};
    const float origin_x = bounds.left() - scroll;
    // The result holds either a selection or a caret, not both.
    if (selection.start < selection.end) {
        const model::ByteRange display = edit.display_range(selection);
        ui::Quad quad;
        quad.bounds =
            ui::Bounds::from_corners({origin_x + line.x_for_index(display.start), bounds.top()},
                                     {origin_x + line.x_for_index(display.end), bounds.bottom()});
        quad.background = ui::rgba(accent_colour, selection_alpha);
        result.selection = quad;
    } else {
        ui::Quad quad;
        quad.bounds = {{origin_x + caret_x, bounds.top()}, {caret_width, bounds.size.height}};
        quad.background = ui::rgb(accent_colour);
        result.caret = quad;
    }
    return result;
}

void TextFieldElement::paint(ui::Bounds bounds, std::monostate&, TextFieldPrepaint& prepaint,
                             ui::Window& window, ui::App& app) {
    const TextField& field = field_.read(app);
    ui::handle_view_input(window, field.focus_handle, field_, bounds);
    const bool focused = window.focused() == field.focus_handle.id();

    // Cuts off the parts of a scrolled line that lie outside the field; the pop below must match
    // it. The order of drawing puts the selection behind the text and the caret in front.
    window.push_content_mask(bounds);
    if (prepaint.selection) {
        window.paint_quad(*prepaint.selection);
    }
    const ui::TextStyle& style = window.text_style();
    // A line that cannot be drawn leaves the rest of the frame alone.
    (void)window.paint_shaped_line(prepaint.line, {bounds.left() - prepaint.scroll_x, bounds.top()},
                                   style.line_height.resolve(style.font_size));
    // The caret needs focus, while a selection is drawn without it too.
    if (prepaint.caret && focused) {
        window.paint_quad(*prepaint.caret);
    }
    window.pop_content_mask();

    // These three belong together: hit tests combine the line, its position and its scroll, and
    // would be off if one came from another frame. There is no notify, since that would request a
    // new frame from every paint.
    field_.update(app, [&](TextField& value, ui::Context<TextField>&) {
        value.last_layout = prepaint.line;
        value.last_bounds = bounds;
        value.scroll_x = prepaint.scroll_x;
    });
}

} // namespace korvan::app
