// The terminal view: construction, the backend's input operations, rendering with its overlays,
// the transient message, the frame preparation and layout hand-back, and the input method.

#include <korvan/app/ui/term_element.hpp>
#include <korvan/app/ui/term_services.hpp>
#include <korvan/app/ui/term_view.hpp>
#include <korvan/app/ui/widgets.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/ui/div.hpp>

#include <algorithm>
#include <utility>

namespace korvan::app {

using model::TextKey;

namespace {

constexpr std::uint32_t kPaneBackground = 0x0B0716;
constexpr std::uint32_t kPanelBackground = 0x171128;
constexpr std::uint32_t kPanelBorder = 0x2A2145;
constexpr std::uint32_t kMuted = 0x8A83A6;
constexpr std::uint32_t kProblem = 0xE88A8A;
constexpr std::uint32_t kTitle = 0xE6E2F2;
constexpr std::uint32_t kProgressDot = 0xE8C468;
constexpr std::uint32_t kMessage = 0xCDC7E0;

// Built once, in create, and kept in view.font. The panels use panel_font instead, so text around
// the terminal follows the interface font.
ui::Font terminal_font() {
    return ui::Font{"JetBrains Mono",
                    {"Cascadia Mono", "Consolas", "Segoe UI", "Segoe UI Emoji", "Segoe UI Symbol"},
                    ui::font_weight::normal,
                    ui::FontStyle::Normal};
}

ui::Font panel_font() {
    return interface_font();
}

// The error's text followed by its cause, each after ": ".
std::string error_text(const vt::TerminalError& error) {
    // Without a cause the message stands alone, so no dangling ": " is shown. A message "open
    // failed" with the cause "denied" gives "open failed: denied".
    if (error.cause.empty()) {
        return error.message;
    }
    return error.message + ": " + error.cause;
}

ui::SharedString text_of(model::Language language, TextKey key) {
    return ui::SharedString::from_static(model::ui_text(language, key));
}

// The input method counts in UTF-16 units while the preedit is kept as UTF-8, so the byte size
// can't be used. "é" is two bytes but one unit, and an emoji of four bytes is two units.
std::size_t utf16_length(std::string_view text) {
    return base::utf16_offset_from_utf8(text, text.size());
}

// Tone 0 colours the dot as progress and tone 2 marks both dot and title as a problem; any other
// tone gets a muted dot and the normal title colour. The failures built in create_remote use 2.
ui::AnyElement status_panel(const TerminalStatus& status, model::Language language) {
    const std::uint32_t dot = status.tone == 0   ? kProgressDot
                              : status.tone == 2 ? kProblem
                                                 : kMuted;
    const std::uint32_t title = status.tone == 2 ? kProblem : kTitle;
    auto details = ui::div().flex_col().gap(ui::px(2));
    std::vector<ui::AnyElement> lines;
    for (const std::string& detail : status.details) {
        lines.push_back(ui::div().text_size(11).text_color(ui::rgb(kMuted)).child(detail));
    }
    return ui::div()
        .id("term-status")
        .absolute()
        .top(ui::px(12))
        .left(ui::px(12))
        .max_w(ui::px(440))
        .p(ui::px(10))
        .flex_col()
        .gap(ui::px(4))
        .bg(ui::rgb(kPanelBackground))
        .border(1)
        .border_color(ui::rgb(kPanelBorder))
        .rounded(6)
        .font(panel_font())
        .child(ui::div()
                   .flex()
                   .items_center()
                   .gap(ui::px(8))
                   .child(ui::div().size(ui::px(8)).rounded(4).bg(ui::rgb(dot)))
                   .child(ui::div()
                              .text_size(13)
                              .text_color(ui::rgb(title))
                              .child(text_of(language, status.key))))
        .child(std::move(details).children(std::move(lines)));
}

// Sits at the bottom right, opposite the status panel at the top left, so both can be shown
// together.
ui::AnyElement message_panel(const std::string& message) {
    return ui::div()
        .id("term-message")
        .absolute()
        .bottom(ui::px(12))
        .right(ui::px(12))
        .padding_x(ui::px(10))
        .padding_y(ui::px(6))
        .bg(ui::rgb(kPanelBackground))
        .border(1)
        .border_color(ui::rgb(kPanelBorder))
        .rounded(6)
        .font(panel_font())
        .text_size(11)
        .text_color(ui::rgb(kMessage))
        .child(message);
}

} // namespace

// Gives the terminal state of whichever backend is set, so callers needn't know the kind. It is
// null for a view whose start or opening failed, and each caller must check. The pointer leads
// into the backend's own value and must not outlive it.
vt::TerminalCore* TermViewBackend::core() {
    if (LocalBackend* pane = local()) {
        return &pane->core;
    }
    if (RemotePane* pane = remote()) {
        return &pane->core;
    }
    return nullptr;
}

// False comes only from a remote pane that doesn't take the input, and callers answer it with the
// "input paused" message. For a local shell, input first brings a scrolled-back viewport down to
// the newest lines; empty input neither scrolls nor writes.
bool TermViewBackend::write(std::string_view bytes) {
    if (LocalBackend* pane = local()) {
        if (!bytes.empty()) {
            pane->core.terminal().scroll_to_bottom();
            pane->core.host()->write(bytes);
        }
        return true;
    }
    if (RemotePane* pane = remote()) {
        return pane->send_input(bytes);
    }
    // With no backend the bytes are dropped, and true keeps the paused message from appearing in a
    // view that has nothing to pause.
    return true;
}

void TermViewBackend::scroll_to_bottom() {
    if (vt::TerminalCore* terminal = core()) {
        terminal->terminal().scroll_to_bottom();
    }
}

// The part shared by local and remote views: no backend, no task. The label is an entity of its
// own, so a title or directory change can notify its readers without going through the view.
TermView TermView::create(ui::Window& window, ui::Context<TermView>& cx) {
    TermView view;
    view.label =
        cx.app().new_entity<PaneLabel>([](ui::Context<PaneLabel>&) { return PaneLabel{}; });
    view.scale_observer = view.register_observer(window, cx);
    view.font = terminal_font();
    view.scale = window.scale_factor();
    return view;
}

// A view is returned even when the shell can't start. Then start_error is set, the backend stays
// empty and no task runs, so render shows the error in place of the terminal.
TermView TermView::create_local(ui::Window& window, ui::Context<TermView>& cx,
                                const std::vector<std::string>& extra) {
    TermView view = create(window, cx);
    // 80 by 24 is only a starting size, as the pane isn't laid out yet; prepare_frame resizes the
    // core to the real grid.
    auto session = open_local_session(80, 24, extra);
    if (!session) {
        view.start_error = error_text(session.error());
        return view;
    }
    auto [sender, receiver] = make_output_channel();
    auto output = std::make_shared<OutputReceiver>(std::move(receiver));
    // Shared because both the reading side started below and input_sent, which passes it to
    // await_answer on a key press, use the same reader.
    auto reader = std::make_shared<SharedPtyReader>(std::move(session->reader));
    // The last three values start with no pending output, nothing of it fed, and awaits_answer
    // set, so the very first key may already wait for its echo in input_sent. The backend must
    // copy reader and output here, before the calls below move them away.
    view.backend.value =
        LocalBackend{std::move(session->core), session->host, reader, output, {}, 0, true};
    spawn_pty_reader(std::move(reader), std::move(sender));
    // The receiver travels as an argument and ends up as a by-value parameter of output_task, so
    // the coroutine's own frame keeps it alive between resumptions.
    cx.spawn(
        [](ui::WeakEntity<TermView> weak, ui::AsyncApp app,
           std::shared_ptr<OutputReceiver> output) {
            return output_task(std::move(weak), std::move(app), std::move(output));
        },
        std::move(output));
    // Watches separately for the shell's end: it looks at the host every 500 ms and emits Exited
    // once, then stops.
    cx.spawn([](ui::WeakEntity<TermView> weak, ui::AsyncApp app) {
        return tick_task(std::move(weak), std::move(app));
    });
    return view;
}

// Always gives a view. If opening or creating the core fails, it carries only a status: no backend
// is set, no task is spawned, and the updates receiver goes away with the call.
TermView TermView::create_remote(RemoteOpenResult opened, ui::Receiver<RemotePaneUpdate> updates,
                                 ui::Window& window, ui::Context<TermView>& cx) {
    TermView view = create(window, cx);
    if (!opened) {
        // Only a Failed error has text to show. Every other error kind is presented as a missing
        // pairing, so a new kind would land there too unless it gets its own branch.
        if (const auto* failed = opened.error().get<model::RemotePaneError::Failed>()) {
            view.status = TerminalStatus{{remote_tab_title(failed->text)}, 2, TextKey::Error};
        } else {
            view.status = TerminalStatus{{}, 2, TextKey::NeedsPairing};
        }
        return view;
    }
    auto core = RemotePane::create_core(opened->slot);
    if (!core) {
        // No pane will take over the session on this path, so it is let go before the view is
        // returned.
        opened->session.reset();
        view.status =
            TerminalStatus{{remote_tab_title(error_text(core.error()))}, 2, TextKey::Error};
        return view;
    }
    // Braced initializers are evaluated left to right, so the status is read from the session
    // before the last element moves the session away. Putting the session earlier in the list
    // would make that read a null pointer.
    auto pane = std::make_unique<RemotePane>(RemotePane{std::move(*core), opened->slot,
                                                        opened->session->status(), std::nullopt,
                                                        std::move(opened->session)});
    view.backend.value = std::move(pane);
    cx.spawn(
        [](ui::WeakEntity<TermView> weak, ui::AsyncApp app, ui::Receiver<RemotePaneUpdate> rx) {
            return remote_update_task(std::move(weak), std::move(app), std::move(rx));
        },
        std::move(updates));
    return view;
}

// Builds one body and then its overlays. The body is the held panel, the terminal or the start
// error, in that order of precedence; the status and message panels can accompany any of them.
ui::AnyElement TermView::render(ui::Window&, ui::Context<TermView>& cx) {
    const model::Language language = Services::global(cx.app()).language;
    std::optional<TerminalStatus> overlay = status;
    if (RemotePane* pane = backend.remote()) {
        // A live remote pane has its status worked out anew on each render from its state and
        // connection. The stored status therefore shows only when there is no remote pane, as
        // after a failed opening.
        overlay = terminal_status_message(pane->status, pane->slot->is_connected(), language);
    }

    // The key, click and wheel handlers sit on the root rather than on the terminal element, so
    // they stay in place while the held panel or the start error stands in for it.
    auto root =
        ui::div()
            .id("term-view")
            .relative_position()
            .size_full()
            .overflow_hidden()
            .bg(ui::rgb(kPaneBackground))
            .key_context("Terminal")
            .track_focus(focus_handle)
            .on_key_down(
                cx.listener([](TermView& view, const ui::KeyDownEvent& event, ui::Window& window,
                               ui::Context<TermView>& cx) { view.on_key_down(event, window, cx); }))
            .on_mouse_down(
                ui::MouseButton::Left,
                cx.listener([](TermView& view, const ui::MouseDownEvent&, ui::Window& window,
                               ui::Context<TermView>&) { window.focus(view.focus_handle); }))
            .on_scroll_wheel(
                cx.listener([](TermView& view, const ui::ScrollWheelEvent& event, ui::Window&,
                               ui::Context<TermView>& cx) { view.on_scroll(event.delta, cx); }));

    if (held) {
        // child() adds to root in place; the cast only selects the rvalue builder call, and root
        // goes on being used below.
        std::move(root).child(
            ui::div()
                .id("held-panel")
                .size_full()
                .flex_col()
                .items_center()
                .justify_center()
                .gap(ui::px(8))
                .font(panel_font())
                .child(ui::div()
                           .text_size(13)
                           .text_color(ui::rgb(kProblem))
                           .child(text_of(language, TextKey::ShellExitsAtStart)))
                .child(ui::div()
                           .text_size(11)
                           .text_color(ui::rgb(kMuted))
                           .child(text_of(language, TextKey::PressAnyKeyToRetry)))
                .child(button("held-retry", std::nullopt, text_of(language, TextKey::Retry))
                           .on_click(cx.listener([](TermView&, const ui::ClickEvent&, ui::Window&,
                                                    ui::Context<TermView>& cx) {
                               // The view doesn't restart anything itself: it only emits Retry and
                               // leaves the rest to whoever listens.
                               cx.emit(TermViewEvent(TermViewEvent::Retry{}));
                           }))));
    } else if (!start_error) {
        // Also the branch for a failed remote opening: prepare_frame then finds no core and
        // returns a frame without a snapshot, with the status panel over it.
        std::move(root).child(TerminalElement(cx.entity()));
    } else {
        std::move(root).child(ui::div()
                                  .id("start-error")
                                  .p(ui::px(12))
                                  .font(panel_font())
                                  .text_size(13)
                                  .text_color(ui::rgb(kProblem))
                                  .child("Could not start the shell: " + *start_error));
    }
    if (overlay) {
        std::move(root).child(status_panel(*overlay, language));
    }
    if (message) {
        std::move(root).child(message_panel(*message));
    }
    return root;
}

// Each message gets its own generation, and its timer clears only that one. If A is shown at 0 ms
// as generation 1 and B at 2000 ms as generation 2, A's timer at 2500 ms sees 2 and does nothing;
// B goes at 4500 ms.
void TermView::show_message(std::string text, ui::Context<TermView>& cx) {
    ++message_generation;
    message = std::move(text);
    cx.notify();
    cx.spawn(
        [](ui::WeakEntity<TermView> weak, ui::AsyncApp app, std::uint64_t generation) {
            return clear_message_task(std::move(weak), std::move(app), generation);
        },
        message_generation);
}

void TermView::show_input_paused(ui::Context<TermView>& cx) {
    show_message(
        std::string(model::ui_text(Services::global(cx.app()).language, TextKey::InputPaused)), cx);
}

// Brings the core to the size of the frame and gathers what is to be drawn. The order matters: the
// resize comes before the snapshot, so the snapshot has the new grid, and the selection is dropped
// before it is copied into the frame.
PreparedFrame TermView::prepare_frame(float frame_cell_width, float frame_line_height,
                                      float frame_scale, ui::Window& window, std::uint16_t cols,
                                      std::uint16_t rows, std::uint32_t cell_width_px,
                                      std::uint32_t cell_height_px) {
    // Stored before the core is looked up, so the view knows its metrics even when it has no
    // terminal.
    cell_width = frame_cell_width;
    line_height = frame_line_height;
    scale = frame_scale;
    PreparedFrame frame;
    frame.focused = focus_handle.is_focused(window);
    vt::TerminalCore* core = backend.core();
    if (!core) {
        return frame;
    }
    const vt::GridSize before{core->terminal().cols(), core->terminal().rows()};
    // A failed resize leaves the agreed size, so the next frame tries again.
    (void)core->resize(cols, rows, cell_width_px, cell_height_px);
    // Compares what the core reports before and after, not what was asked for, so a resize that
    // failed doesn't count as a change and keeps the selection.
    const bool changed = vt::GridSize{core->terminal().cols(), core->terminal().rows()} != before;
    frame.title = core->terminal().title();
    // An empty title is turned into no title, so the frame has a single way to say that there is
    // none.
    if (frame.title && frame.title->empty()) {
        frame.title.reset();
    }
    // If the snapshot fails, the frame has neither cells nor cursor, but focus, title, preedit and
    // selection are still filled in.
    if (auto snapshot = core->snapshot()) {
        const std::uint16_t snapshot_rows = snapshot->rows;
        frame.snapshot = std::move(*snapshot);
        std::optional<model::GridPoint> cursor;
        if (auto position = core->terminal().cursor_position()) {
            cursor = model::GridPoint{position->row, position->col};
        }
        frame.cursor = model::visible_cursor(cursor, snapshot_rows);
    }
    // Selection points name cells of the old grid: after a change from 120 to 80 columns, column
    // 100 no longer exists. An ongoing drag is ended as well, so it can't go on from such a point.
    if (changed) {
        selection.reset();
        drag_mode = kDragNone;
    }
    frame.preedit = preedit;
    frame.selection = selection;
    return frame;
}

// Keeps the drawn rows and geometry, which the input method queries below rely on. The result is
// true only when this view is focused and its window text is new. An unfocused view doesn't record
// the text, so a change made meanwhile is still noticed at its first focused layout.
bool TermView::update_layout(std::vector<std::string> texts, TerminalLayout frame_layout,
                             bool focused, const std::string& window_text) {
    row_texts = std::move(texts);
    layout = frame_layout;
    if (!focused || window_text == title) {
        return false;
    }
    title = window_text;
    return true;
}

// Bounds also change on plain moves and resizes, so a redraw is asked for only when the scale
// factor differs. The callback holds the view weakly and returns false once it is gone.
ui::Subscription TermView::register_observer(ui::Window& window, ui::Context<TermView>& cx) {
    return window.observe_bounds([weak = cx.weak_entity()](ui::Window& w, ui::App& app) {
        const float factor = w.scale_factor();
        const auto kept = weak.update(app, [&](TermView& view, ui::Context<TermView>& vcx) {
            if (!(factor == view.scale)) {
                view.scale = factor;
                vcx.notify();
            }
        });
        return kept.has_value();
    });
}

// Runs after each slice of output, so it compares first and notifies only on a real change;
// otherwise a flood of output would wake the label's readers for nothing. The values may be moved
// only after that comparison.
void TermView::publish_label(ui::Context<TermView>& cx) {
    std::optional<std::string> title = terminal_title();
    std::optional<std::string> pwd;
    if (vt::TerminalCore* core = backend.core()) {
        pwd = core->terminal().pwd();
    }
    const PaneLabel& shown = label.read(cx.app());
    if (shown.title == title && shown.pwd == pwd) {
        return;
    }
    label.update(cx.app(), [&](PaneLabel& value, ui::Context<PaneLabel>& lcx) {
        value.title = std::move(title);
        value.pwd = std::move(pwd);
        lcx.notify();
    });
}

// A remote pane keeps its title beside its core, so it must be asked first: core() would find the
// remote core too and give that one's title instead.
std::optional<std::string> TermView::terminal_title() {
    if (RemotePane* pane = backend.remote()) {
        return pane->title;
    }
    if (vt::TerminalCore* core = backend.core()) {
        return core->terminal().title();
    }
    return std::nullopt;
}

void term_view_clipboard_listener(const ui::Entity<TermView>& view, model::UiCommand command,
                                  ui::App& app) {
    view.update(
        app, [&](TermView& v, ui::Context<TermView>& cx) { v.run_clipboard_command(command, cx); });
}

// ---- Input method ----

std::optional<ui::SelectedRange> TermView::selected_text_range(bool, ui::Window&,
                                                               ui::Context<TermView>&) {
    // Ranges here count from the start of the preedit, as the terminal offers no document of its
    // own. Without a selection from the input method, the caret is an empty range at the preedit's
    // end: {2, 2} for two characters of one unit each, {0, 0} with no preedit.
    if (preedit_selection) {
        return ui::SelectedRange{*preedit_selection, false};
    }
    const std::size_t end = preedit ? utf16_length(*preedit) : 0;
    return ui::SelectedRange{{end, end}, false};
}

// The marked text is the whole preedit, so the range always starts at 0. No preedit means no
// composition, which is reported as no range rather than an empty one.
std::optional<ui::Utf16Range> TermView::marked_text_range(ui::Window&, ui::Context<TermView>&) {
    if (!preedit) {
        return std::nullopt;
    }
    return ui::Utf16Range{0, utf16_length(*preedit)};
}

std::optional<std::string> TermView::text_for_range(ui::Utf16Range range, ui::Utf16Range& adjusted,
                                                    ui::Window&, ui::Context<TermView>&) {
    auto [text, start, end] = utf16_substring(*this, range.start, range.end);
    adjusted = {start, end};
    return text;
}

// Ends the composition and sends the text to the program. The range is ignored, as text already
// sent to a program can't be replaced from here.
void TermView::replace_text_in_range(std::optional<ui::Utf16Range>, std::string_view text,
                                     ui::Window&, ui::Context<TermView>& cx) {
    // A redraw only for what the commit itself changes on screen (the preedit, the selection, a
    // viewport scrolled back): the echo of the text comes with the program's output, and a frame
    // drawn before it would only hold the echo back.
    bool changed = preedit.has_value() || selection.has_value();
    // Must be read before the write, which scrolls a local viewport down and would hide the
    // difference. With 1000 lines in total, offset 900 and length 24 end at 924, so the view is
    // scrolled back; 976 and 24 end at 1000, the bottom.
    if (vt::TerminalCore* core = backend.core()) {
        const auto bar = core->terminal().scrollbar();
        changed = changed || (bar && bar->offset + bar->len != bar->total);
    }
    preedit.reset();
    preedit_selection.reset();
    // Committed text is typed text: controls other than TAB would act as keys.
    std::string filtered;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const base::DecodedChar decoded = base::decode_utf8_at(text, offset);
        // The original bytes are copied, not encoded again. "a\r\tb" becomes "a\tb", so a carriage
        // return within committed text doesn't submit a line.
        if (decoded.code_point == U'\t' || !base::is_control(decoded.code_point)) {
            filtered.append(text.substr(offset, decoded.length));
        }
        offset += decoded.length;
    }
    if (!filtered.empty()) {
        // The write has to come first: input_sent may wait briefly for the echo and feed it in
        // this same turn. The result is kept so the paused message comes after the state is
        // cleared.
        const bool written = backend.write(filtered);
        input_sent(cx);
        drag_mode = kDragNone;
        selection.reset();
        if (!written) {
            show_input_paused(cx);
        }
    }
    if (changed) {
        cx.notify();
    }
}

// Shows text still being composed; nothing is sent until replace_text_in_range commits it. Empty
// text cancels the composition. Otherwise the viewport returns to the bottom, where the cursor
// that anchors the preedit is.
void TermView::replace_and_mark_text_in_range(std::optional<ui::Utf16Range>, std::string_view text,
                                              std::optional<ui::Utf16Range> selected, ui::Window&,
                                              ui::Context<TermView>& cx) {
    if (text.empty()) {
        preedit.reset();
        preedit_selection.reset();
    } else {
        backend.scroll_to_bottom();
        preedit = std::string(text);
        preedit_selection = selected;
        drag_mode = kDragNone;
        selection.reset();
    }
    cx.notify();
}

// Drops the preedit without sending it; only a commit writes to the backend.
void TermView::unmark_text(ui::Window&, ui::Context<TermView>& cx) {
    preedit.reset();
    preedit_selection.reset();
    cx.notify();
}

std::optional<ui::Bounds> TermView::bounds_for_range(ui::Utf16Range range, ui::Bounds, ui::Window&,
                                                     ui::Context<TermView>&) {
    // The geometry comes from the last update_layout, so there is no answer before the first
    // layout or while it has no cursor.
    if (!layout || !layout->cursor) {
        return std::nullopt;
    }
    const model::PixelRect rect =
        model::ime_bounds(*layout->cursor, {layout->origin_x, layout->origin_y},
                          {layout->cell_width, layout->line_height}, preedit.value_or(""),
                          model::Utf16Range{range.start, range.end});
    // The origin moves down by half the height while the size stays: y 100 with height 20 becomes
    // 110 to 130.
    return ui::Bounds{{rect.x, rect.y + rect.height / 2}, {rect.width, rect.height}};
}

// The reverse of bounds_for_range: from a point to an index in the preedit. It therefore needs a
// preedit as well, where the other makes do with empty text.
std::optional<std::size_t> TermView::character_index_for_point(ui::Point point, ui::Window&,
                                                               ui::Context<TermView>&) {
    if (!layout || !layout->cursor || !preedit) {
        return std::nullopt;
    }
    return model::ime_char_index_at({point.x, point.y}, *layout->cursor,
                                    {layout->origin_x, layout->origin_y},
                                    {layout->cell_width, layout->line_height}, *preedit);
}

} // namespace korvan::app
