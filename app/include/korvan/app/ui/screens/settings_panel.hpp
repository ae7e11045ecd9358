#pragma once

// The settings drawer on the right of the main window: the account with its sign-in or sign-out
// button, the update state with a check and a download button, the UI language, and the about
// lines. It stores nothing of its own; it shows the account service and hands work to it.

#include <korvan/app/ui/screens/account_service.hpp>
#include <korvan/ui/app.hpp>
#include <korvan/ui/element.hpp>
#include <korvan/ui/input.hpp>
#include <korvan/ui/window.hpp>

#include <cstdint>
#include <string>

namespace korvan::app {

// One byte: 0 closed, 1 sign-in requested from the panel.
struct SettingsPanelEvent {
    static constexpr std::uint8_t closed = 0;
    static constexpr std::uint8_t sign_in_requested = 1;
    std::uint8_t value = closed;
    bool operator==(const SettingsPanelEvent&) const = default;
};

class SettingsPanel {
public:
    // Closed; drawn again whenever the account service notifies.
    static SettingsPanel create(ui::Context<SettingsPanel>& cx,
                                const ui::Entity<AccountService>& account);

    void show(ui::Window& window, ui::Context<SettingsPanel>& cx);
    // An open panel closes and emits `closed`; a closed one is left alone.
    void close(ui::Context<SettingsPanel>& cx);
    void on_key_down(const ui::KeyDownEvent& event, ui::Window& window,
                     ui::Context<SettingsPanel>& cx);
    ui::AnyElement render(ui::Window& window, ui::Context<SettingsPanel>& cx);

    ui::Entity<AccountService> account;
    ui::FocusHandle focus_handle;
    bool open = false;
    ui::Subscription account_observation;
};

// The account lines the panel shows.
struct SettingsAccountTexts {
    std::string status;
    std::optional<std::string> error;
    bool signed_in = false;
    bool operator==(const SettingsAccountTexts&) const = default;
};
SettingsAccountTexts settings_account_texts(const AccountService& account,
                                            model::Language language);
// The update line: "Checking…" while a check runs, else the last result ("" before any check).
std::string settings_update_text(const AccountService& account, model::Language language);

void open_settings_panel(const ui::Entity<SettingsPanel>& panel, ui::Window& window, ui::App& app);
void close_settings_panel(const ui::Entity<SettingsPanel>& panel, ui::App& app);

} // namespace korvan::app
