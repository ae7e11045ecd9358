#pragma once

// The sidebar at the left of the main window: this PC and the user's other machines, each with
// its presence and what it offers (Open, Request access or a waiting pairing code), the sessions
// of each machine, the request-access picker, and a footer with the help menu, the version and
// the update pill. It keeps no state between renders; its handlers call back into the root view.

#include <korvan/app/ui/screens/account_service.hpp>
#include <korvan/app/ui/screens/pairing.hpp>
#include <korvan/model/focus_history.hpp>
#include <korvan/model/machine_rows.hpp>
#include <korvan/model/tabs.hpp>
#include <korvan/ui/app.hpp>
#include <korvan/ui/element.hpp>
#include <korvan/ui/window.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvan::app {

inline constexpr float sidebar_width = 290;

// One tab's focused pane, listed under its machine.
struct SidebarSession {
    std::string machine_id;
    std::string title;
    std::optional<std::string> cwd;
    std::optional<std::string> branch;
    model::TabId tab_id;
    bool active = false;
};

// A machine the picker offers to request access to.
struct PickerEntry {
    std::string machine_id;
    std::string name;
    bool online = false;
};

// What the sidebar's handlers ask of the root view. Each is called on the UI thread from the
// window's event dispatch; the root view's own implementations hold a weak handle to it.
struct SidebarActions {
    std::function<void(ui::Window&, ui::App&)> open_sign_in;
    // The focus goes to the top overlay or the active pane, with the focus history kept.
    std::function<void(ui::Window&, ui::App&)> focus_changed;
    std::function<void(const std::string& machine_id, const std::string& name, ui::Window&,
                       ui::App&)>
        request_access;
    std::function<void(const std::string& machine_id, ui::Window&, ui::App&)> open_machine_tab;
    std::function<void(model::TabId, ui::Window&, ui::App&)> select_tab;
    std::function<void(bool open, ui::App&)> set_help_open;
    // `RootView::set_settings_open(true)`.
    std::function<void(ui::Window&, ui::App&)> open_settings;
};

struct SidebarInput {
    std::vector<model::MachineRow> rows;
    std::vector<SidebarSession> sessions;
    std::string this_machine_id;
    // Present while the picker shows; empty when there is nothing to offer.
    std::optional<std::vector<PickerEntry>> picker;
    ui::Entity<AccountService> account;
    ui::Entity<PairingPanel> pairing;
    bool help_open = false;
    model::Language language = model::Language::En;
};

ui::AnyElement render_sidebar(const SidebarInput& input, const SidebarActions& actions,
                              ui::App& app);

// The machines the picker offers: every machine but this PC and those with a saved link.
std::vector<PickerEntry> picker_entries(const std::vector<model::MachineInfo>& machines,
                                        const std::vector<model::RemoteLink>& links);

// Selecting a session's tab, as the root view runs it. With an overlay open only the focus moves
// back to it. Otherwise the tab is activated (nothing more when it has closed), the focus moves,
// and the move from the last focused pane is recorded unless a history step is running. Answers
// whether the tab was activated.
struct TabSelectionState {
    model::Tabs& tabs;
    model::FocusHistory& history;
    std::optional<model::PaneId>& last_focused;
    bool overlay_open = false;
    bool history_step = false;
};
bool select_session_tab(TabSelectionState state, model::TabId tab,
                        const std::function<void()>& focus_current);

} // namespace korvan::app
