// Keys, mouse, wheel, copy and paste, and the terminal data that moves the selection.

#include <korvan/app/ui/term_services.hpp>
#include <korvan/app/ui/term_view.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/vt/paste.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace korvan::app {

using model::GridPoint;
using model::GridSelection;
using model::TextKey;

namespace {

// Orders the two ends by GridPoint's own comparison, so a drag upwards or to the left is stored
// the same way as one downwards. Code that treats `first` as the start, such as copying and
// shift-click, relies on this.
GridSelection normalised(GridSelection selection) {
    if (selection.second < selection.first) {
        std::swap(selection.first, selection.second);
    }
    return selection;
}

// floor((value - origin) / step): negative or NaN gives 0, then capped at count - 1 and 65535.
std::uint16_t cell_index(float value, float origin, float step, std::uint16_t count) {
    const float index = std::floor((value - origin) / step);
    // Written as a negated test because each comparison with NaN is false: `index < 0` would let
    // NaN through to the integer cast, which is undefined for it.
    if (!(index >= 0)) {
        return 0;
    }
    // A position past the last cell lands on it. With origin 10, step 8 and count 80, x = 47 gives
    // 4, while x = 900 gives 111 and is cut to 79. A count of zero gives cell 0 instead of
    // wrapping below zero.
    const float last = count == 0 ? 0.0f : static_cast<float>(count - 1);
    return static_cast<std::uint16_t>(std::min({index, last, 65535.0f}));
}

// The characters [start, end) of a row text (one character per column), halves of wide
// characters left out.
std::string row_slice(std::string_view text, std::uint16_t start, std::uint16_t end) {
    std::string out;
    std::size_t offset = 0;
    for (std::uint16_t col = 0; offset < text.size() && col < end; ++col) {
        const base::DecodedChar decoded = base::decode_utf8_at(text, offset);
        if (col >= start && decoded.code_point != 0) {
            out.append(text.substr(offset, decoded.length));
        }
        offset += decoded.length;
    }
    return out;
}

} // namespace

// Gives nothing until a layout exists, so the mouse handlers ignore positions before then. With a
// layout, positions outside the grid are pulled to the nearest edge cell instead of being refused,
// which lets a drag continue beyond the border.
std::optional<GridPoint> TermView::grid_point_at(ui::Point position) const {
    if (!layout) {
        return std::nullopt;
    }
    return GridPoint{cell_index(position.y, layout->origin_y, layout->line_height, layout->rows),
                     cell_index(position.x, layout->origin_x, layout->cell_width, layout->cols)};
}

// The cells that one click or drag position covers in the given mode, both ends inclusive.
// Pressing and moving both use it, so a word or row drag grows by whole units.
GridSelection TermView::span_at(GridPoint point, std::uint8_t mode) const {
    const std::uint16_t last_col = layout && layout->cols > 0 ? layout->cols - 1 : 0;
    if (mode == kDragWord) {
        const std::string_view text =
            point.row < row_texts.size() ? std::string_view(row_texts[point.row]) : "";
        const auto [start, end] = model::word_bounds_at(text, point.col);
        // The word's end is exclusive and the span's is inclusive. Bounds 4 and 9 select columns 4
        // to 8; an empty word at 4 would end at 3, so the maximum with `start` keeps the single
        // cell 4.
        const std::uint16_t before_end = end > 0 ? end - 1 : 0;
        return {{point.row, start}, {point.row, std::min(last_col, std::max(start, before_end))}};
    }
    if (mode == kDragRow) {
        return {{point.row, 0}, {point.row, last_col}};
    }
    return {point, point};
}

// Takes the scroll position before the terminal changes. It gives nothing when there is neither a
// selection nor a drag, which turns the later `follow_selection` into a no-op. A drag counts even
// without a selection, because its anchor has to move too.
std::optional<vt::Scrollbar> TermView::scrollbar_if_selecting() {
    vt::TerminalCore* core = backend.core();
    if (!core || (!selection && drag_mode == kDragNone)) {
        return std::nullopt;
    }
    return core->terminal().scrollbar();
}

// Keeps the selection and the drag anchor on the same text after a scroll or output. Both are
// stored in viewport rows, so they become wrong as soon as the viewport shows other rows. `before`
// must be read before the change and `after` once it is done.
void TermView::follow_selection(std::optional<vt::Scrollbar> before,
                                std::optional<vt::Scrollbar> after, bool newline) {
    if (!before || !after || !layout) {
        return;
    }
    // Signed on purpose, as the viewport can move either way. If the offset goes from 100 to 97,
    // delta is 3 and text that stood on viewport row 5 is now on row 8.
    const auto delta =
        static_cast<std::int64_t>(before->offset) - static_cast<std::int64_t>(after->offset);
    if (delta != 0) {
        if (selection) {
            selection = model::selection_in_viewport(*selection, delta, layout->rows);
        }
        if (drag_mode != kDragNone) {
            // Each end of the anchor is moved as a selection of one cell, so the two are judged
            // separately. If either has no place in the viewport any more, the drag ends, since
            // there is nothing left to extend from.
            const auto first = model::selection_in_viewport({drag_anchor.first, drag_anchor.first},
                                                            delta, layout->rows);
            const auto second = model::selection_in_viewport(
                {drag_anchor.second, drag_anchor.second}, delta, layout->rows);
            if (first && second) {
                drag_anchor = {first->first, second->first};
            } else {
                drag_mode = kDragNone;
            }
        }
        return;
    }
    // A full scrollback: the text moved up under a viewport that stayed at the bottom.
    if (newline && before->total == after->total && after->total > after->len &&
        after->offset + after->len >= after->total) {
        // Equal offsets hide the movement here. With total 1000, len 24 and offset 976 both before
        // and after, a newline may have shifted the text by an unknown number of rows, so the
        // selection is dropped rather than left on different text.
        selection.reset();
        drag_mode = kDragNone;
    }
}

void TermView::end_selection(ui::Context<TermView>& cx) {
    drag_mode = kDragNone;
    selection.reset();
    cx.notify();
}

void TermView::on_key_down(const ui::KeyDownEvent& event, ui::Window& window,
                           ui::Context<TermView>& cx) {
    // While the view is held, a key press asks for a retry and is consumed; nothing reaches the
    // terminal or the shortcuts.
    if (held) {
        cx.emit(TermViewEvent(TermViewEvent::Retry{}));
        window.stop_propagation();
        return;
    }
    const ui::Modifiers& mods = event.keystroke.modifiers;
    const model::KeyQuery query{event.keystroke.key, mods.control, mods.alt, mods.shift,
                                mods.platform};
    // Whether there is a selection or a preedit is part of the lookup, so the same keys can give a
    // different result depending on the view's state.
    const model::KeyShortcut shortcut =
        model::shortcut_for_key(query, selection.has_value(), preedit.has_value());
    if (const auto* command = shortcut.get<model::KeyShortcut::Command>()) {
        if (command->command == model::UiCommand::Copy ||
            command->command == model::UiCommand::Paste) {
            run_clipboard_command(command->command, cx);
        } else {
            cx.emit(TermViewEvent(TermViewEvent::Command{command->command}));
        }
        window.stop_propagation();
        return;
    }
    const auto* chord = shortcut.get<model::KeyShortcut::KeyChord>();
    if (!chord) {
        // Propagation is not stopped on this path or on the two returns below, so a key that
        // produced no bytes stays available to other handlers.
        return;
    }
    vt::TerminalCore* core = backend.core();
    if (!core) {
        return;
    }
    const RemotePane* remote = backend.remote();
    // Read before the write, so the notice at the end reflects the connection as it was when the
    // key was pressed. The bytes are handed to the host even when paused.
    const bool paused = remote && !remote->slot->is_connected();
    const auto bytes = core->encode_key(chord->chord, event.keystroke.key_char.value_or(""));
    if (!bytes) {
        return;
    }
    // Typing returns the viewport to the bottom. The selection is cleared just below without
    // `follow_selection`, because it does not survive the key anyway.
    core->terminal().scroll_to_bottom();
    core->host()->write(*bytes);
    input_sent(cx);
    drag_mode = kDragNone;
    if (selection) {
        selection.reset();
        cx.notify();
    }
    if (paused) {
        show_input_paused(cx);
    }
    window.stop_propagation();
}

void TermView::on_mouse_down(ui::Point position, int click_count, bool shift,
                             ui::Context<TermView>& cx) {
    const auto point = grid_point_at(position);
    if (!point) {
        return;
    }
    // Shift-click extends from the start of the existing selection and discards its old end. With
    // a start at row 2, column 5, a click on row 4, column 1 selects from there to the click. The
    // drag continues by cell, even if the selection was made by word or row.
    if (shift && selection) {
        const GridPoint start = selection->first;
        drag_anchor = {start, start};
        drag_mode = kDragCell;
        const GridSelection span = normalised(model::span_union({start, start}, {*point, *point}));
        if (*point != start) {
            selection = span;
        } else {
            // Clicking the start cell itself leaves nothing selected, but the drag stays active
            // and can select again on the next move.
            selection.reset();
        }
        cx.notify();
        return;
    }
    const int clicks = std::max(click_count, 1);
    // One click starts a cell drag, two a word drag, three or more a row drag. A count of zero or
    // below has been raised to one.
    const std::uint8_t mode = clicks == 1 ? kDragCell : clicks == 2 ? kDragWord : kDragRow;
    const GridSelection span = span_at(*point, mode);
    drag_anchor = span;
    drag_mode = mode;
    if (mode == kDragCell) {
        // A plain press only sets the anchor. The selection appears once the pointer reaches
        // another cell, so a simple click clears the old selection.
        selection.reset();
    } else {
        selection = normalised(model::span_union(span, span));
    }
    cx.notify();
}

void TermView::on_mouse_move(ui::Point position, std::optional<ui::MouseButton> pressed,
                             ui::Context<TermView>& cx) {
    if (drag_mode == kDragNone) {
        return;
    }
    // An empty `pressed` also differs from Left, so a button released elsewhere ends the drag at
    // the next move. The selection made so far is kept.
    if (pressed != ui::MouseButton::Left) {
        drag_mode = kDragNone;
        return;
    }
    const auto point = grid_point_at(position);
    if (!point) {
        return;
    }
    // The union is built from the original anchor on each move, not from the current selection.
    // That lets the selection shrink again when the pointer turns back, while an anchored word or
    // row stays whole in both directions.
    const GridSelection united =
        normalised(model::span_union(drag_anchor, span_at(*point, drag_mode)));
    if (drag_mode == kDragCell && united.first == united.second) {
        if (selection) {
            selection.reset();
            cx.notify();
        }
        return;
    }
    if (selection != united) {
        selection = united;
        cx.notify();
    }
}

void TermView::on_scroll(const ui::ScrollDelta& delta, ui::Context<TermView>& cx) {
    const float dy = delta.pixels(line_height).y;
    // Rounds to whole rows: 50 pixels at a line height of 20 is 2.5 and becomes 3, while 8 pixels
    // becomes 0 and does nothing. A zero line height can give infinity or NaN, which the branches
    // below handle.
    const double exact = std::round(static_cast<double>(dy) / static_cast<double>(line_height));
    std::int64_t rows = 0;
    if (std::isnan(exact)) {
        rows = 0;
    } else if (exact >= 9.2e18) {
        // Casting a double outside the 64-bit range is undefined, so values near the limit are
        // replaced before the cast.
        rows = std::numeric_limits<std::int64_t>::max();
    } else if (exact <= -9.2e18) {
        // One above the minimum, because `rows` is negated below and the minimum itself has no
        // positive counterpart.
        rows = std::numeric_limits<std::int64_t>::min() + 1;
    } else {
        rows = static_cast<std::int64_t>(exact);
    }
    vt::TerminalCore* core = backend.core();
    if (rows == 0 || !core) {
        return;
    }
    const auto before = scrollbar_if_selecting();
    core->terminal().scroll_viewport(-rows);
    follow_selection(before, core->terminal().scrollbar(), false);
    cx.notify();
}

void TermView::run_clipboard_command(model::UiCommand command, ui::Context<TermView>& cx) {
    if (command == model::UiCommand::Copy) {
        if (!selection || !layout) {
            return;
        }
        GridSelection range = *selection;
        const std::uint16_t last_col = layout->cols > 0 ? layout->cols - 1 : 0;
        // The end column is inclusive and may predate a narrower layout, so it is limited to the
        // last column there is now.
        range.second.col = std::min(range.second.col, last_col);
        std::string text;
        if (vt::TerminalCore* core = backend.core()) {
            if (auto copied = core->terminal().selection_text(range.first.col, range.first.row,
                                                              range.second.col, range.second.row)) {
                text = vt::to_crlf(*copied);
            }
        }
        if (text.empty()) {
            // Used when the terminal gives no text: the selection is rebuilt from the row texts
            // held by the view. Rows beyond those add nothing.
            text = model::selection_to_text(range, layout->cols, [&](const model::RowSpan& span) {
                return span.row < row_texts.size()
                           ? row_slice(row_texts[span.row], span.start_col, span.end_col)
                           : std::string();
            });
        }
        if (!text.empty()) {
            cx.app().write_clipboard_text(text);
        }
        // The selection ends even if no text was found; in that case the clipboard keeps its
        // content.
        end_selection(cx);
        return;
    }
    if (command != model::UiCommand::Paste) {
        return;
    }
    // A local pane's host takes the clipboard's bytes as they come, on its writer thread, and
    // prepares them as it writes them: a large paste, which another program may take a while to
    // hand over, costs the UI thread neither the wait nor a pass over it.
    // A clipboard known at once to be empty does nothing, as in a remote pane.
    if (LocalBackend* pane = backend.local()) {
        if (auto text = cx.app().read_clipboard_later()) {
            pane->core.paste_later(std::move(text));
            end_selection(cx);
        }
        return;
    }
    auto text = cx.app().read_clipboard_bytes();
    if (!text) {
        return;
    }
    if (RemotePane* pane = backend.remote()) {
        const model::Language language = Services::global(cx.app()).language;
        // Only a finished paste ends the selection. Each refusal leaves it in place and tells the
        // user why.
        switch (pane->paste(text->view())) {
        case RemotePasteResult::Done:
            end_selection(cx);
            break;
        case RemotePasteResult::TooLarge:
            show_message(std::string(model::ui_text(language, TextKey::PasteTooLarge)), cx);
            break;
        case RemotePasteResult::NotAttached:
            show_input_paused(cx);
            break;
        case RemotePasteResult::Busy:
            show_message(std::string(model::ui_text(language, TextKey::PasteBusy)), cx);
            break;
        }
        return;
    }
    end_selection(cx);
}

// The scroll position is read on both sides of the write, because output can move the viewport
// under a selection.
void TermView::feed_output(bool newline, std::string_view bytes) {
    vt::TerminalCore* core = backend.core();
    if (!core) {
        return;
    }
    const auto before = scrollbar_if_selecting();
    core->terminal().write(bytes);
    follow_selection(before, core->terminal().scrollbar(), newline);
}

// Passes one update to the remote pane, then turns its answer into view state and events. The
// title and the selection are brought up to date before the answer is examined, so this happens
// for a failed update as well.
void TermView::apply_remote_update(const RemotePaneUpdate& update, ui::Context<TermView>& cx) {
    bool newline = false;
    if (const auto* replay = update.get<RemotePaneUpdate::Replay>()) {
        newline = replay->bytes.find('\n') != std::string::npos;
    } else if (const auto* output = update.get<RemotePaneUpdate::Output>()) {
        newline = output->bytes.find('\n') != std::string::npos;
    }
    RemotePane* pane = backend.remote();
    if (!pane) {
        return;
    }
    const auto before = scrollbar_if_selecting();
    auto answer = pane->apply_update(update);
    pane->title = pane->core.terminal().title();
    follow_selection(before, pane->core.terminal().scrollbar(), newline);
    if (!answer) {
        const vt::TerminalError& error = answer.error();
        const std::string text =
            error.cause.empty() ? error.message : error.message + ": " + error.cause;
        fmt::print(stderr, "korvan: remote pane update failed: {}\n", text);
        return;
    }
    if (answer->get<RemoteSessionEvent::Reset>()) {
        // After a reset the pane has a new terminal, so the old cells no longer refer to anything.
        selection.reset();
        drag_mode = kDragNone;
    } else if (const auto* retargeted = answer->get<RemoteSessionEvent::Retargeted>()) {
        cx.emit(TermViewEvent(TermViewEvent::Retitled{retargeted->identifier}));
    } else if (answer->get<RemoteSessionEvent::Ended>()) {
        cx.emit(TermViewEvent(TermViewEvent::Exited{}));
    } else if (answer->get<RemoteSessionEvent::Status>()) {
        SessionStatus fresh = pane->session->status();
        // Compared before `pane->status` is overwritten; afterwards both sides would be equal. The
        // message thus appears when an error is new or has changed, not on each status update that
        // repeats it.
        const bool new_save_error = fresh.save_error && fresh.save_error != pane->status.save_error;
        pane->status = std::move(fresh);
        if (new_save_error) {
            show_message(model::save_access_failed_message(Services::global(cx.app()).language,
                                                           *pane->status.save_error),
                         cx);
        }
        cx.emit(TermViewEvent(TermViewEvent::StatusChanged{}));
    }
}

} // namespace korvan::app
