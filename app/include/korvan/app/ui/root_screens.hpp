#pragma once

// The account service and the three overlay views the root view owns (sign-in dialog, settings
// panel, pairing panel), in the small form the root view needs of them: their open flags, focus
// handles, events and the updates the root view runs on them. The screens behind them (the forms,
// the pairing requests, the periodic machine list and heartbeat) are not built yet; each view
// draws a plain card so that an open overlay is visible and takes the keyboard.

#include <korvan/app/ui/text_field.hpp>
#include <korvan/model/account_flow.hpp>
#include <korvan/model/core_api.hpp>
#include <korvan/model/links.hpp>
#include <korvan/model/update_status.hpp>
#include <korvan/ui/channel.hpp>
#include <korvan/ui/div.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvan::app {

// The account: its state, the machines of its last list, the time zone offset stored with that
// list and the result of the last version check. It checks the version once when it starts;
// `set_*` replace a value and notify the observers.
class AccountService {
public:
    static AccountService create(ui::Context<AccountService>& cx,
                                 std::shared_ptr<model::CoreApi> core);

    void set_state(model::AccountState state, ui::Context<AccountService>& cx);
    void set_machines(std::vector<model::MachineInfo> machines, std::int32_t utc_offset_s,
                      ui::Context<AccountService>& cx);
    void set_update(model::UpdateStatus update, ui::Context<AccountService>& cx);

    model::AccountState state = model::AccountState::Unknown{};
    std::vector<model::MachineInfo> machines;
    std::int32_t utc_offset_s = 0;
    model::UpdateStatus update = model::UpdateStatus::Unknown{};
    std::shared_ptr<model::CoreApi> core;
};

// One byte: 0 closed, 1 opened.
struct SignInDialogEvent {
    static constexpr std::uint8_t closed = 0;
    static constexpr std::uint8_t opened = 1;
    std::uint8_t value = closed;
};

// One byte: 0 closed, 1 sign-in requested from the panel.
struct SettingsPanelEvent {
    static constexpr std::uint8_t closed = 0;
    static constexpr std::uint8_t sign_in_requested = 1;
    std::uint8_t value = closed;
};

struct PairingPanelEvent {
    struct OpenMachine {
        std::string machine_id;
    };
    struct Closed {};
    std::variant<OpenMachine, Closed> value;
};

// What the pairing service reads from its channel; the root view sends only `LinksChanged`.
struct PairingEvent {
    struct LinksChanged {};
    struct Open {
        std::string machine_id;
        std::string machine_name;
    };
    std::variant<LinksChanged, Open> value;
};

class SignInDialog {
public:
    // Closed, with an e-mail field and a masked password field whose events reach
    // `on_field_event`.
    static SignInDialog create(ui::Context<SignInDialog>& cx,
                               const ui::Entity<AccountService>& account, ui::Window& window);

    void on_field_event(TextFieldEvent event, ui::Window& window, ui::Context<SignInDialog>& cx);
    ui::AnyElement render(ui::Window& window, ui::Context<SignInDialog>& cx);

    bool open = false;
    ui::Entity<TextField> email;
    ui::Entity<TextField> password;
    ui::WeakEntity<AccountService> account;
    std::vector<ui::Subscription> subscriptions;
};

// Clears the password field, opens the dialog, focuses the e-mail field when its trimmed text is
// empty and the password field otherwise, emits `opened` and redraws.
void open_sign_in_dialog(const ui::Entity<SignInDialog>& dialog, ui::Window& window, ui::App& app);
// Clears the password field; an open dialog closes and emits `closed`; redraws.
void cancel_sign_in(const ui::Entity<SignInDialog>& dialog, ui::App& app);
// Whether the e-mail field's text is empty once trimmed.
bool sign_in_email_empty(const SignInDialog& dialog, const ui::App& app);

class SettingsPanel {
public:
    static SettingsPanel create(ui::Context<SettingsPanel>& cx,
                                const ui::Entity<AccountService>& account);
    ui::AnyElement render(ui::Window& window, ui::Context<SettingsPanel>& cx);

    bool open = false;
    ui::FocusHandle focus_handle;
    ui::WeakEntity<AccountService> account;
};

// Marks the panel open, focuses it and redraws it.
void open_settings_panel(const ui::Entity<SettingsPanel>& panel, ui::Window& window, ui::App& app);
// An open panel closes and emits `closed`; redraws.
void close_settings_panel(const ui::Entity<SettingsPanel>& panel, ui::App& app);

class PairingPanel {
public:
    // Closed; its pairing service channel is open.
    static PairingPanel create(ui::Context<PairingPanel>& cx, std::shared_ptr<model::CoreApi> core);
    // Marks the panel closed, emits `Closed` and redraws.
    void close(ui::Context<PairingPanel>& cx);
    // Opens the panel for a machine and hands the request to the pairing service.
    void open_for(std::string machine_id, std::string machine_name, ui::Window& window,
                  ui::Context<PairingPanel>& cx);
    ui::AnyElement render(ui::Window& window, ui::Context<PairingPanel>& cx);

    bool open = false;
    bool picker_open = false;
    std::string machine_name;
    model::Links links;
    model::MachineTexts failures;
    ui::FocusHandle focus_handle;
    std::optional<ui::Sender<PairingEvent>> events;
    // The pairing service's end of the channel; nothing drains it yet.
    std::shared_ptr<ui::Receiver<PairingEvent>> service_events;
    std::shared_ptr<model::CoreApi> core;
};

// Opens the pairing panel for a machine.
void pairing_open_update(const ui::Entity<PairingPanel>& panel, std::string machine_id,
                         std::string machine_name, ui::Window& window, ui::App& app);
// Closes the machine picker when it is open (and redraws the panel).
void close_pairing_picker(const ui::Entity<PairingPanel>& panel, ui::App& app);

} // namespace korvan::app
