/*
 * Builds the overlay screens of the root view (sign-in, settings and pairing) and the account
 * state that sign-in watches. A panel is an entity with an open flag; the free functions update
 * that entity, change the flag, move keyboard focus where needed, and notify so that it is drawn
 * again. Closing also emits an event for subscribers. The account service starts one version check
 * when created, and its setters replace state and then notify, which is how the sign-in dialog
 * learns that a login succeeded.
 */
#include <korvan/app/ui/root_app.hpp>
#include <korvan/app/ui/root_screens.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/model/core_calls.hpp>
#include <korvan/ui/executor.hpp>

namespace korvan::app {

namespace {

// Takes its arguments by value so the coroutine frame owns them across the suspension. The service
// is held weakly: a running check does not keep it alive, and the outcome of the final update is
// ignored because a result for a vanished service has no use.
ui::Task<void> check_version_once(ui::WeakEntity<AccountService> weak, ui::AsyncApp async,
                                  std::shared_ptr<model::CoreApi> core) {
    // The app pointer is used only before the wait. After the wait the service is reached through
    // the weak handle and `async` instead, since the app may have gone in the meantime.
    ui::App* app = async.get();
    if (app == nullptr || !core) {
        co_return;
    }
    // The core blocks on its web request, so the call runs off the UI thread. The awaiter is a
    // named local and the job captures a plain pointer (the frame keeps `core` alive): g++ 12
    // destroys some temporaries of a co_await expression twice.
    model::CoreApi* client = core.get();
    auto job = app->background_executor().run([client] { return model::version_check(*client); });
    auto result = co_await job;
    (void)weak.update(async, [&](AccountService& service, ui::Context<AccountService>& cx) {
        service.set_update(model::UpdateStatus::from_version_check(result), cx);
    });
}

// A plain card in the middle of its parent, above what lies below (from `top` down, so that the
// title bar above stays usable), that takes the keyboard.
ui::Div overlay_card(std::string id, const ui::FocusHandle& focus, std::string title,
                     float top = 0) {
    // The order matters: inset sets all four edges to 0 and top then replaces one of them, so a
    // top of 40 leaves the first 40 px of the parent uncovered. The returned element is the outer
    // backdrop, so a child chained on by a caller is added next to the card, not inside it.
    return ui::div()
        .id(std::move(id))
        .absolute()
        .inset(ui::px(0))
        .top(ui::px(top))
        .flex()
        .center()
        .bg(ui::rgba(0x0b0716, 0.6F))
        .occlude()
        .track_focus(focus)
        .child(ui::div()
                   .flex_col()
                   .gap(ui::px(12))
                   .w(ui::px(380))
                   .p(ui::px(20))
                   .rounded(10)
                   .border(1)
                   .border_color(ui::rgb(0x2a2145))
                   .bg(ui::rgb(0x171128))
                   .child(ui::div()
                              .text_size(16)
                              .font_weight(600)
                              .text_color(ui::rgb(0xe6e2f2))
                              .child(ui::text(std::move(title)))));
}

} // namespace

// The service and the spawned check share ownership of the core. The copy into the service has to
// come before the pointer is moved into the spawn call, or the service would be left with a null
// core.
AccountService AccountService::create(ui::Context<AccountService>& cx,
                                      std::shared_ptr<model::CoreApi> core) {
    AccountService service;
    service.core = core;
    cx.spawn(
        [](ui::WeakEntity<AccountService> weak, ui::AsyncApp async,
           std::shared_ptr<model::CoreApi> client) {
            return check_version_once(std::move(weak), std::move(async), std::move(client));
        },
        std::move(core));
    return service;
}

// Assigns before notifying, because observers such as the sign-in dialog read the state again when
// they are notified.
void AccountService::set_state(model::AccountState value, ui::Context<AccountService>& cx) {
    state = std::move(value);
    cx.notify();
}

// The list and its UTC offset change together under one notification, so an observer never sees
// new machines paired with the old offset.
void AccountService::set_machines(std::vector<model::MachineInfo> value, std::int32_t offset,
                                  ui::Context<AccountService>& cx) {
    machines = std::move(value);
    utc_offset_s = offset;
    cx.notify();
}

void AccountService::set_update(model::UpdateStatus value, ui::Context<AccountService>& cx) {
    update = std::move(value);
    cx.notify();
}

// ---- Sign-in dialog ----

SignInDialog SignInDialog::create(ui::Context<SignInDialog>& cx,
                                  const ui::Entity<AccountService>& account, ui::Window& window) {
    // The dialog keeps a weak handle to the account, owns its two text fields, and stores the
    // subscriptions that connect them in its own list.
    SignInDialog dialog;
    dialog.account = account.downgrade();
    dialog.email = cx.new_entity<TextField>(
        [](ui::Context<TextField>&) { return TextField(model::TextMasking::Plain); });
    dialog.password = cx.new_entity<TextField>(
        [](ui::Context<TextField>&) { return TextField(model::TextMasking::Masked); });
    // A sign-in that succeeds while the dialog is open closes it and forgets the password.
    dialog.subscriptions.push_back(
        cx.observe(account, [](SignInDialog& self, const ui::Entity<AccountService>& service,
                               ui::Context<SignInDialog>& dcx) {
            // This runs on every account notification, not just on a login. Without the open
            // check, each later change while logged in would emit another closed event.
            if (!self.open || !service.read(dcx.app()).state.is<model::AccountState::LoggedIn>()) {
                return;
            }
            self.password.update(
                dcx.app(), [](TextField& field, ui::Context<TextField>& fcx) { field.clear(fcx); });
            self.open = false;
            dcx.emit(SignInDialogEvent{SignInDialogEvent::closed});
            dcx.notify();
        }));
    // Both fields share one handler, which is not told which field sent the event; the Tab case
    // works that out from the focus.
    for (const ui::Entity<TextField>* field : {&dialog.email, &dialog.password}) {
        dialog.subscriptions.push_back(cx.subscribe_in<TextFieldEvent>(
            *field, window,
            [](SignInDialog& self, const ui::Entity<TextField>&, const TextFieldEvent& event,
               ui::Window& w,
               ui::Context<SignInDialog>& dcx) { self.on_field_event(event, w, dcx); }));
    }
    return dialog;
}

void SignInDialog::on_field_event(TextFieldEvent event, ui::Window& window,
                                  ui::Context<SignInDialog>& cx) {
    switch (event) {
    case TextFieldEvent::Enter:
        // Signing in belongs to the account screens, which are not built yet.
        break;
    case TextFieldEvent::Escape:
        // Escape wipes the password even if the dialog is already closed, while the closed event
        // is sent only on the change from open to closed. The email is kept for the next attempt.
        password.update(cx.app(),
                        [](TextField& field, ui::Context<TextField>& fcx) { field.clear(fcx); });
        if (open) {
            open = false;
            cx.emit(SignInDialogEvent{SignInDialogEvent::closed});
        }
        cx.notify();
        break;
    case TextFieldEvent::Tab:
    case TextFieldEvent::ShiftTab: {
        // With two fields, forward and backward Tab are the same move: from email to password, and
        // from anywhere else to email.
        const bool on_email = email.read(cx.app()).focus_handle.is_focused(window);
        (on_email ? password : email).read(cx.app()).focus_handle.focus(window);
        break;
    }
    }
}

// Does not consult the open flag; it builds the card whenever it is called. The backdrop tracks
// the email field's focus handle, as the dialog has none of its own here.
ui::AnyElement SignInDialog::render(ui::Window&, ui::Context<SignInDialog>& cx) {
    const model::Language language = Services::global(cx.app()).language;
    return overlay_card("sign-in-dialog", email.read(cx.app()).focus_handle,
                        std::string(model::ui_text(language, model::TextKey::SignInTitle)), 40)
        .child(ui::div()
                   .w(ui::px(340))
                   .flex_col()
                   .gap(ui::px(8))
                   .mx(ui::px(0))
                   .child(email)
                   .child(password));
}

// An email of nothing but white space counts as empty, so "  " still sends the initial focus to
// the email field.
bool sign_in_email_empty(const SignInDialog& dialog, const ui::App& app) {
    return base::trim_white_space(dialog.email.read(app).edit.text()).empty();
}

// Each opening starts with a blank password but keeps the email typed earlier. There is no check
// for an already open dialog, so a second call clears the password again and emits opened again.
void open_sign_in_dialog(const ui::Entity<SignInDialog>& dialog, ui::Window& window, ui::App& app) {
    dialog.update(app, [&](SignInDialog& self, ui::Context<SignInDialog>& cx) {
        self.password.update(
            app, [](TextField& field, ui::Context<TextField>& fcx) { field.clear(fcx); });
        self.open = true;
        // A remembered email puts the cursor straight into the password field.
        const bool email_empty = sign_in_email_empty(self, app);
        (email_empty ? self.email : self.password).read(app).focus_handle.focus(window);
        cx.emit(SignInDialogEvent{SignInDialogEvent::opened});
        cx.notify();
    });
}

// Clears the password in either state, but emits closed only if the dialog was open, so repeated
// cancels produce one event.
void cancel_sign_in(const ui::Entity<SignInDialog>& dialog, ui::App& app) {
    dialog.update(app, [&](SignInDialog& self, ui::Context<SignInDialog>& cx) {
        self.password.update(
            app, [](TextField& field, ui::Context<TextField>& fcx) { field.clear(fcx); });
        if (self.open) {
            self.open = false;
            cx.emit(SignInDialogEvent{SignInDialogEvent::closed});
        }
        cx.notify();
    });
}

// ---- Settings panel ----

SettingsPanel SettingsPanel::create(ui::Context<SettingsPanel>&,
                                    const ui::Entity<AccountService>& account) {
    SettingsPanel panel;
    panel.account = account.downgrade();
    return panel;
}

ui::AnyElement SettingsPanel::render(ui::Window&, ui::Context<SettingsPanel>& cx) {
    const model::Language language = Services::global(cx.app()).language;
    return overlay_card("settings-panel", focus_handle,
                        std::string(model::ui_text(language, model::TextKey::Settings)), 40);
}

// Takes the focus to the panel itself, as it has no fields. Unlike the sign-in dialog, opening
// emits no event.
void open_settings_panel(const ui::Entity<SettingsPanel>& panel, ui::Window& window, ui::App& app) {
    panel.update(app, [&](SettingsPanel& self, ui::Context<SettingsPanel>& cx) {
        self.open = true;
        self.focus_handle.focus(window);
        cx.notify();
    });
}

// Does nothing on a closed panel, so subscribers get one closed event per opening.
void close_settings_panel(const ui::Entity<SettingsPanel>& panel, ui::App& app) {
    panel.update(app, [](SettingsPanel& self, ui::Context<SettingsPanel>& cx) {
        if (self.open) {
            self.open = false;
            cx.emit(SettingsPanelEvent{SettingsPanelEvent::closed});
            cx.notify();
        }
    });
}

// ---- Pairing panel ----

PairingPanel PairingPanel::create(ui::Context<PairingPanel>&,
                                  std::shared_ptr<model::CoreApi> core) {
    PairingPanel panel;
    // The panel holds both ends of this channel: what open_for sends through `events` is received
    // from `service_events`. The receiver sits in a shared pointer so it can be shared beyond the
    // panel.
    auto [sender, receiver] = ui::channel<PairingEvent>();
    panel.events = std::move(sender);
    panel.service_events = std::make_shared<ui::Receiver<PairingEvent>>(std::move(receiver));
    panel.core = std::move(core);
    return panel;
}

// Emits Closed on each call without checking the open flag, so the check for an open panel belongs
// to the caller.
void PairingPanel::close(ui::Context<PairingPanel>& cx) {
    open = false;
    cx.emit(PairingPanelEvent{PairingPanelEvent::Closed{}});
    cx.notify();
}

void PairingPanel::open_for(std::string machine_id, std::string name, ui::Window&,
                            ui::Context<PairingPanel>& cx) {
    // The name is copied here before it is moved into the event below; render needs it for the
    // title.
    machine_name = name;
    // The request is sent only if there is a sender, and a failed send is ignored. The panel opens
    // either way.
    if (events) {
        (void)events->send(
            PairingEvent{PairingEvent::Open{std::move(machine_id), std::move(name)}});
    }
    open = true;
    cx.notify();
}

ui::AnyElement PairingPanel::render(ui::Window&, ui::Context<PairingPanel>& cx) {
    const model::Language language = Services::global(cx.app()).language;
    return overlay_card("pairing-overlay", focus_handle,
                        model::request_access_to_message(language, machine_name));
}

// The lambda moves from strings it captured by reference, so it has to run once, before this
// function returns.
void pairing_open_update(const ui::Entity<PairingPanel>& panel, std::string machine_id,
                         std::string machine_name, ui::Window& window, ui::App& app) {
    panel.update(app, [&](PairingPanel& self, ui::Context<PairingPanel>& cx) {
        self.open_for(std::move(machine_id), std::move(machine_name), window, cx);
    });
}

// The picker has its own flag: closing it leaves the panel open and emits no event.
void close_pairing_picker(const ui::Entity<PairingPanel>& panel, ui::App& app) {
    panel.update(app, [](PairingPanel& self, ui::Context<PairingPanel>& cx) {
        if (self.picker_open) {
            self.picker_open = false;
            cx.notify();
        }
    });
}

} // namespace korvan::app
