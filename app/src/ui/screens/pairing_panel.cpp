/*
 * Drives the pairing dialog: user actions go to a background service task as events, and the
 * dialog redraws from the snapshots that come back. create wires the two channels, and
 * receive_task feeds the snapshots into receive. Panel and service share an epoch number: opening,
 * retrying or cancelling raises it, and a snapshot with a lower one is dropped, so a late result
 * can't undo what the user just did. render picks its content from view.phase, and the free
 * functions at the end change the panel through its entity.
 */
#include <korvan/app/ui/assets.hpp>
#include <korvan/app/ui/screens/pairing.hpp>
#include <korvan/app/ui/screens/screen_style.hpp>
#include <korvan/app/ui/widgets.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/ui/div.hpp>
#include <korvan/ui/task.hpp>

#include <utility>

namespace korvan::app {
namespace {

using model::TextKey;

// Hands each snapshot to PairingPanel::receive. The panel is held through a weak handle, so this
// loop doesn't keep it alive; it ends when the channel yields nothing more or the panel can no
// longer be updated.
ui::Task<void> receive_task(ui::WeakEntity<PairingPanel> panel, ui::AsyncApp app,
                            ui::Receiver<PairingView> snapshots) {
    while (true) {
        std::optional<PairingView> snapshot = co_await snapshots.recv();
        if (!snapshot) {
            co_return;
        }
        const auto applied =
            panel.update(app, [&snapshot](PairingPanel& self, ui::Context<PairingPanel>& cx) {
                // Moving out of the borrowed local leaves nothing stale behind, as the next turn
                // of the loop receives a new snapshot.
                self.receive(std::move(*snapshot), cx);
            });
        if (!applied) {
            // Dropping the receiver here lets the service task end at its next snapshot.
            co_return;
        }
    }
}

// Status line with a coloured dot before the label. flex_none holds the dot at 8 px when space is
// tight, while the zero minimum width lets the label shrink below its natural width.
ui::AnyElement pill(std::uint32_t dot, ui::SharedString label, std::uint32_t label_color) {
    return ui::div()
        .id("pairing-status")
        .flex_row()
        .items_center()
        .gap(ui::px(8))
        .child(ui::div().size(ui::px(8)).rounded(9999).flex_none().bg(ui::rgb(dot)))
        .child(ui::div().min_w(ui::px(0)).text_color(ui::rgb(label_color)).child(ui::text(label)));
}

// Lays the formatted code out one character per element, so the spacing comes from the row's gap
// and not from the font. Each glyph is copied into its own string, because the formatted text dies
// when this function returns.
ui::AnyElement code_row(std::string_view code) {
    std::vector<ui::AnyElement> glyphs;
    const std::string formatted = model::format_device_code(code);
    std::string_view rest = formatted;
    while (!rest.empty()) {
        std::string_view glyph = base::first_characters(rest, 1);
        // Falls back to a single byte when no whole character can be taken. Without it
        // remove_prefix would drop nothing and the loop would never end.
        if (glyph.empty()) {
            glyph = rest.substr(0, 1);
        }
        rest.remove_prefix(glyph.size());
        if (glyph == " ") {
            // A space becomes a fixed spacer. With the 4 px row gap on both sides, the characters
            // around it stand 4 + 10 + 4 = 18 px apart, against 4 px inside a group.
            glyphs.emplace_back(ui::div().w(ui::px(10)));
        } else {
            glyphs.emplace_back(ui::div().child(ui::text(std::string(glyph))));
        }
    }
    return ui::div()
        .id("pairing-code")
        .flex_row()
        .items_center()
        .gap(ui::px(4))
        .font(
            ui::Font{std::string(heading_family), {}, ui::font_weight::bold, ui::FontStyle::Normal})
        .text_size(32)
        .text_color(ui::rgb(screen::text))
        .children(std::move(glyphs));
}

std::string failure_text(model::Language language, const model::CoreErr& error) {
    // A message that is empty or only white space would leave nothing after the separator, so the
    // error code is shown instead: message "  " with code "timeout" ends in "timeout". The trim is
    // only a test; a real message is shown as it came.
    const std::string_view shown =
        base::trim_white_space(error.message).empty() ? error.code : error.message;
    return std::string(model::ui_text(language, TextKey::Error)) + " \u00b7 " + std::string(shown);
}

} // namespace

// An absent clock or links_file selects the default. The inner expected of links_file may itself
// hold an error; that is passed on to the service and doesn't stop the panel from being created.
PairingPanel
PairingPanel::create(ui::Context<PairingPanel>& cx, std::shared_ptr<model::CoreApi> core,
                     std::optional<std::expected<std::filesystem::path, std::string>> links_file,
                     std::optional<PairingClock> clock) {
    // Events travel over the first channel and snapshots over the second. The service task gets
    // its own copy of inbox_sender, since the tasks it spawns post their answers and ticks to the
    // same inbox the panel writes to.
    auto [inbox_sender, inbox_receiver] = ui::channel<PairingEvent>();
    auto [snapshot_sender, snapshot_receiver] = ui::channel<PairingView>();
    ui::App& app = cx.app();
    app.spawn(pairing_service_task(
        app.to_async(), std::move(inbox_receiver), inbox_sender, std::move(snapshot_sender),
        std::move(core), clock ? std::move(*clock) : PairingClock::monotonic(),
        links_file ? std::move(*links_file) : links_file_path().location()));
    app.spawn(receive_task(cx.weak_entity(), app.to_async(), std::move(snapshot_receiver)));
    // The first snapshot then already carries the saved links.
    (void)inbox_sender.send(PairingEvent{PairingEvent::LinksChanged{}});
    PairingPanel panel;
    panel.inbox = std::move(inbox_sender);
    return panel;
}

// Starts a new attempt for a machine, also when the dialog is already open: the retry button comes
// through here too. The service cancels the attempt in progress when it handles Start, so no
// separate Cancel is sent.
void PairingPanel::open_for(std::string machine_id, std::string machine_name, ui::Window& window,
                            ui::Context<PairingPanel>& cx) {
    // Raised before the send so that Start carries the new number. The strings are copied into the
    // event because they are moved into the shown target further down.
    ++epoch;
    (void)inbox->send(PairingEvent{PairingEvent::Start{machine_id, machine_name, epoch}});
    // Shows the requesting state at once, without waiting for the service. Only the saved links
    // are carried over; the fingerprint, codes and save error of the previous attempt go away with
    // the old view.
    PairingView shown;
    shown.links = std::move(view.links);
    shown.target = PairingTarget{std::move(machine_id), std::move(machine_name)};
    shown.phase = PairingPhase{PairingPhase::Requesting{}};
    shown.epoch = epoch;
    view = std::move(shown);
    open = true;
    picker_open = false;
    // Escape reaches on_key_down through this focus handle, which render attaches to the overlay.
    window.focus(focus_handle);
    cx.notify();
}

void PairingPanel::close(ui::Context<PairingPanel>& cx) {
    if (!open) {
        return;
    }
    // Only an unfinished attempt needs cancelling. After approval, denial, expiry or failure the
    // dialog just hides and leaves view as it is.
    if (view.phase.is<PairingPhase::Requesting>() || view.phase.is<PairingPhase::Waiting>()) {
        // Example: waiting at epoch 1, closing sends Cancel with 2. A snapshot the service made
        // before it saw the Cancel still carries 1, and receive drops it.
        ++epoch;
        (void)inbox->send(PairingEvent{PairingEvent::Cancel{epoch}});
        view.phase = PairingPhase{PairingPhase::Idle{}};
        view.codes.clear();
        view.epoch = epoch;
    }
    open = false;
    cx.emit(PairingPanelEvent{PairingPanelEvent::Closed{}});
    cx.notify();
}

// Replaces the whole view, so anything set locally lasts only until the next accepted snapshot. An
// equal epoch is accepted, since one attempt yields several snapshots. A dropped one loses no
// links, because each snapshot carries the full list.
void PairingPanel::receive(PairingView snapshot, ui::Context<PairingPanel>& cx) {
    if (snapshot.epoch < epoch) {
        return;
    }
    view = std::move(snapshot);
    cx.notify();
}

void PairingPanel::on_key_down(const ui::KeyDownEvent& event, ui::Window& window,
                               ui::Context<PairingPanel>& cx) {
    if (event.keystroke.key != "escape") {
        return;
    }
    // Keeps the same key press from also acting on something behind the dialog.
    window.stop_propagation();
    close(cx);
}

// Builds the dialog from view alone: a title, content chosen by phase, then a row of buttons. It
// doesn't look at open, so it draws the overlay in either case.
ui::AnyElement PairingPanel::render(ui::Window&, ui::Context<PairingPanel>& cx) {
    const model::Language language = screen::language(cx.app());
    const auto text_of = [language](TextKey key) { return screen::label(language, key); };
    const auto close_button = [&](const char* id, TextKey key) {
        return button(id, std::nullopt, text_of(key), ButtonLook::Secondary)
            .on_click(
                cx.listener([](PairingPanel& self, const ui::ClickEvent&, ui::Window&,
                               ui::Context<PairingPanel>& panel_cx) { self.close(panel_cx); }));
    };
    const auto retry_button = [&] {
        return button("pairing-retry", std::nullopt, text_of(TextKey::Retry))
            .on_click(cx.listener([](PairingPanel& self, const ui::ClickEvent&, ui::Window& window,
                                     ui::Context<PairingPanel>& panel_cx) {
                if (self.view.target) {
                    // Works on a copy, because open_for replaces view, and the target with it.
                    PairingTarget target = *self.view.target;
                    self.open_for(std::move(target.machine_id), std::move(target.machine_name),
                                  window, panel_cx);
                }
            }));
    };
    const auto button_row = [](std::vector<ui::AnyElement> buttons) {
        return ui::div().flex_row().justify_end().gap(ui::px(8)).pt(ui::px(4)).children(
            std::move(buttons));
    };

    std::vector<ui::AnyElement> children;
    children.emplace_back(
        ui::div()
            .text_size(16)
            .font_weight(ui::font_weight::semibold)
            .text_color(ui::rgb(screen::text))
            .child(ui::text(model::request_access_to_message(
                language, view.target ? std::string_view(view.target->machine_name) : ""))));

    std::vector<ui::AnyElement> buttons;
    if (const auto* waiting = view.phase.get<PairingPhase::Waiting>()) {
        children.push_back(code_row(waiting->code));
        children.emplace_back(ui::div()
                                  .text_color(ui::rgb(screen::muted))
                                  .child(ui::text(text_of(TextKey::PairingCodeHint))));
        if (view.fingerprint) {
            children.emplace_back(
                ui::div()
                    .font(ui::Font{std::string(mono_family),
                                   {},
                                   ui::font_weight::normal,
                                   ui::FontStyle::Normal})
                    .text_size(11)
                    .text_color(ui::rgb(screen::muted))
                    .child(ui::text(model::device_code_message(language, *view.fingerprint))));
        }
        children.push_back(
            pill(screen::waiting, text_of(TextKey::WaitingApproval), screen::secondary));
        buttons.emplace_back(close_button("pairing-cancel", TextKey::Cancel));
    } else if (view.phase.is<PairingPhase::Approved>()) {
        children.push_back(pill(screen::success, text_of(TextKey::Approved), screen::success));
        if (view.save_error) {
            children.emplace_back(ui::div()
                                      .id("pairing-save-error")
                                      .text_size(11)
                                      .text_color(ui::rgb(screen::error))
                                      .child(ui::text(model::save_access_failed_message(
                                          language, *view.save_error))));
        }
        buttons.emplace_back(close_button("pairing-close", TextKey::Close));
        // Open needs a link in the list, not just an approval. If saving failed, the list lacks
        // the new link and the button stays disabled next to the error, unless an earlier link for
        // that machine is still there.
        const bool linked =
            view.target && model::Links::find(model::Links{view.links}, view.target->machine_id);
        const std::string machine_id = linked ? view.target->machine_id : std::string();
        buttons.emplace_back(
            button("pairing-open", std::nullopt, text_of(TextKey::Open), ButtonLook::Primary,
                   linked ? ButtonState::Enabled : ButtonState::Disabled)
                .when(linked, [&cx, &machine_id](ui::Div d) {
                    return std::move(d).on_click(
                        cx.listener([machine_id](PairingPanel& self, const ui::ClickEvent&,
                                                 ui::Window&, ui::Context<PairingPanel>& panel_cx) {
                            // Hides the dialog without going through close, so listeners get
                            // OpenMachine and no Closed event. The handler keeps its own copy of
                            // machine_id because it runs after render's locals are gone.
                            self.open = false;
                            panel_cx.emit(
                                PairingPanelEvent{PairingPanelEvent::OpenMachine{machine_id}});
                            panel_cx.notify();
                        }));
                }));
    } else if (view.phase.is<PairingPhase::Denied>()) {
        children.push_back(pill(screen::error, text_of(TextKey::Denied), screen::error));
        buttons.emplace_back(close_button("pairing-close", TextKey::Close));
        buttons.emplace_back(retry_button());
    } else if (view.phase.is<PairingPhase::Expired>()) {
        children.push_back(pill(screen::muted, text_of(TextKey::Expired), screen::secondary));
        buttons.emplace_back(close_button("pairing-close", TextKey::Close));
        buttons.emplace_back(retry_button());
    } else if (const auto* failed = view.phase.get<PairingPhase::Failed>()) {
        children.push_back(
            pill(screen::error, failure_text(language, failed->error), screen::error));
        buttons.emplace_back(close_button("pairing-close", TextKey::Close));
        buttons.emplace_back(retry_button());
    } else {
        // Covers Requesting and also Idle, the phase close leaves behind when it cancels.
        children.push_back(
            pill(screen::waiting, text_of(TextKey::SendingRequest), screen::secondary));
        buttons.emplace_back(close_button("pairing-cancel", TextKey::Cancel));
    }
    children.push_back(button_row(std::move(buttons)));

    return ui::div()
        .id("pairing-overlay")
        .track_focus(focus_handle)
        .occlude()
        .absolute()
        .inset(ui::px(0))
        .flex()
        .items_center()
        .justify_center()
        .bg(ui::rgba(screen::backdrop, screen::backdrop_alpha))
        .on_key_down(cx.listener(
            [](PairingPanel& self, const ui::KeyDownEvent& event, ui::Window& window,
               ui::Context<PairingPanel>& panel_cx) { self.on_key_down(event, window, panel_cx); }))
        .child(ui::div()
                   .flex_col()
                   .gap(ui::px(12))
                   .w(ui::px(400))
                   .p(ui::px(20))
                   .rounded(10)
                   .border(1)
                   .border_color(ui::rgb(screen::border))
                   .bg(ui::rgb(screen::panel))
                   .children(std::move(children)));
}

void pairing_open_update(const ui::Entity<PairingPanel>& panel, std::string machine_id,
                         std::string machine_name, ui::Window& window, ui::App& app) {
    panel.update(app, [&](PairingPanel& self, ui::Context<PairingPanel>& cx) {
        self.open_for(std::move(machine_id), std::move(machine_name), window, cx);
    });
}

void picker_close_update(const ui::Entity<PairingPanel>& panel, ui::App& app) {
    panel.update(app, [](PairingPanel& self, ui::Context<PairingPanel>& cx) {
        // Redraws only when something changes, so it can be called with the picker already closed.
        if (self.picker_open) {
            self.picker_open = false;
            cx.notify();
        }
    });
}

void picker_toggle_update(const ui::Entity<PairingPanel>& panel, ui::App& app) {
    panel.update(app, [](PairingPanel& self, ui::Context<PairingPanel>& cx) {
        self.picker_open = !self.picker_open;
        cx.notify();
    });
}

} // namespace korvan::app
