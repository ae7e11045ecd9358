#pragma once

// The view at the root of the main window. It owns the tab model, one terminal view per pane,
// the overlay views and the account service, turns keys, clicks and commands into changes of the
// tab model, keeps the keyboard focus on the right pane or overlay, and draws the window: its own
// title bar, the sidebar, the pane area and the overlays, the update-required card above all.

#include <korvan/app/cwd.hpp>
#include <korvan/app/ui/root_remote.hpp>
#include <korvan/app/ui/screens/account_service.hpp>
#include <korvan/app/ui/screens/pairing.hpp>
#include <korvan/app/ui/screens/settings_panel.hpp>
#include <korvan/app/ui/screens/sidebar.hpp>
#include <korvan/app/ui/screens/sign_in_dialog.hpp>
#include <korvan/app/ui/term_view.hpp>
#include <korvan/model/focus_history.hpp>
#include <korvan/model/machine_rows.hpp>
#include <korvan/model/shortcuts.hpp>
#include <korvan/model/tabs.hpp>
#include <korvan/model/ui_text.hpp>
#include <korvan/ui/div.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvan::app {

inline constexpr float sidebar_width_px = 290;
inline constexpr float titlebar_height_px = 40;
// The gap between slots, also handed to directional focus.
inline constexpr float slot_gap_px = 1;

// The last measured geometry of the pane area.
struct LayoutCache {
    float window_width = 0;
    float window_height = 0;
    float content_width = 0;
    float content_height = 0;
    // The sidebar state when the cache was written; none until the first measurement.
    std::optional<bool> sidebar_open;
};

// The pane area's size when nothing has been measured for this window size and sidebar state:
// the window less the sidebar (when open) and the title bar, never negative.
ui::Size estimated_content_size(ui::Size viewport, bool sidebar_open);

// The size the panes are laid out over: the cached measurement when it was taken for this
// window size and sidebar state, else the estimate.
ui::Size pane_area_size(const LayoutCache& cache, ui::Size viewport, bool sidebar_open);

// Stores a measurement of the pane area; answers whether it differs by more than half a pixel
// from the size the frame was laid out with, so that one more frame is needed.
bool record_pane_area(LayoutCache& cache, ui::Size viewport, ui::Size measured, bool sidebar_open);

struct RequiredUpdate {
    std::string version;
    std::optional<std::string> download_url;
};

// One row of the sidebar's session list, one per tab.
struct SessionRow {
    std::string machine_id;
    std::string title;
    std::optional<std::string> location;
    std::optional<std::string> branch;
    model::TabId tab;
    bool active = false;
    // 0 waiting, 1 running, 2 done, 3 error, 4 none.
    std::uint8_t status = 4;
};

// One entry of the sidebar's machine picker.
struct RequestableMachine {
    std::string machine_id;
    std::string name;
    bool online = false;
};

// The account's machines, with an entry for this PC in front when none of them is this machine.
std::vector<model::MachineInfo> machine_list(const std::vector<model::MachineInfo>& machines,
                                             const std::optional<std::string>& device_name);

// The machines other than this PC that have no saved link, in list order.
std::vector<RequestableMachine>
requestable_machines(const std::vector<model::MachineInfo>& machines, const model::Links& links);

// A local pane's title: the terminal's title trimmed, else the local shell's name.
std::string local_pane_title(const std::optional<std::string>& title, std::string_view shell);

// How the pane host starts local shells. A normal run installs none; the self-tests and the tests
// install the arguments that keep the user's start-up files out of their shells.
struct PaneHostOptions {
    std::vector<std::string> shell_extra_args;
};

// The pane's view and the root view's subscription to its events; dropping it ends both.
struct PaneViewEntry {
    ui::Entity<TermView> view;
    ui::Subscription subscription;
    // The view's label, read by the tab strip and the sidebar instead of the view itself.
    ui::Entity<PaneLabel> label;
};

using PaneViews = std::map<model::PaneId, PaneViewEntry>;

// The entries taken out of the views because their panes left the model, ascending by pane id.
using PaneSyncResult = std::vector<std::pair<model::PaneId, PaneViewEntry>>;

class RootView;

// Gives every pane of the model one terminal view (a local shell, a held pane waiting for a
// retry, or a remote terminal), subscribes the root view to each new view's events, and takes
// out the views of panes that have left the model. Never fails: errors show in the views.
PaneSyncResult sync_pane_views(PaneViews& views, const model::Tabs& tabs,
                               const model::RespawnGuard& guard, ui::Window& window,
                               ui::Context<RootView>& cx,
                               const std::vector<model::MachineInfo>& machines,
                               RemotePaneRegistry& registry, const model::Links& links,
                               const std::shared_ptr<model::CoreApi>& core);

class RootView {
public:
    // Creates the first local tab, the overlay views and the account service, subscribes to them
    // and gives the first pane its view, its shell and the keyboard focus.
    static RootView create(ui::Window& window, ui::Context<RootView>& cx);

    ui::AnyElement render(ui::Window& window, ui::Context<RootView>& cx);

    // State reads.
    std::uint64_t now_ms() const;
    model::OverlayFlags overlay_flags(const ui::App& app) const;
    std::optional<RequiredUpdate> required_update(const ui::App& app) const;
    model::PaneId focused_pane() const;
    std::pair<model::KeyShortcut, bool> key_query(const ui::KeyDownEvent& event,
                                                  ui::App& app) const;

    // Keeps the views and sessions in step with the tab model, then places the focus.
    void sync_panes(ui::Window& window, ui::Context<RootView>& cx);
    void open_machine_tab(const std::string& machine_id, ui::Window& window,
                          ui::Context<RootView>& cx);
    void close_remote_panes(ui::Window& window, ui::Context<RootView>& cx);

    // Keys and commands.
    void on_key_down(const ui::KeyDownEvent& event, ui::Window& window, ui::Context<RootView>& cx);
    void escape_menus(const ui::KeyDownEvent& event, ui::Window& window, ui::Context<RootView>& cx);
    void run_command(model::UiCommand command, ui::Window& window, ui::Context<RootView>& cx);
    void new_workspace(ui::Window& window, ui::Context<RootView>& cx);
    void new_terminal_tab(model::SlotId slot, ui::Window& window, ui::Context<RootView>& cx);
    void split_pane(model::SlotId slot, bool down, ui::Window& window, ui::Context<RootView>& cx);
    void close_pane(model::PaneId pane, ui::Window& window, ui::Context<RootView>& cx);
    void focus_pane(model::PaneId pane, ui::Window& window, ui::Context<RootView>& cx);
    void step_focus_history(bool back, ui::Window& window, ui::Context<RootView>& cx);
    void focus_changed(ui::Window& window, ui::Context<RootView>& cx);
    void focus_current(ui::Window& window, ui::Context<RootView>& cx);
    void on_term_event(model::PaneId pane, const TermViewEvent& event, ui::Window& window,
                       ui::Context<RootView>& cx);
    void open_sign_in(ui::Window& window, ui::Context<RootView>& cx);
    void set_settings_open(bool open, ui::Window& window, ui::Context<RootView>& cx);
    void request_access(const std::string& machine_id, const std::string& machine_name,
                        ui::Window& window, ui::Context<RootView>& cx);
    void close_popup_menus(ui::Context<RootView>& cx);
    void account_changed(ui::Window& window, ui::Context<RootView>& cx);
    void toggle_sidebar(ui::Window& window, ui::Context<RootView>& cx);
    // A click on a session row of the sidebar.
    void select_session(model::TabId tab, ui::Window& window, ui::Context<RootView>& cx);

    // The sidebar's session rows, one per tab.
    std::vector<SessionRow> session_rows(const std::vector<model::MachineRow>& rows,
                                         const std::string& this_machine, model::Language language,
                                         ui::App& app);
    // Walks for the branch of `path` on a worker and redraws when it changed; one walk at a time.
    void look_up_branch_later(std::string path, ui::Context<RootView>& cx);

    // Names and titles.
    std::string machine_name_by_id(const std::string& machine_id, const ui::App& app) const;
    std::string tab_title(model::PaneId pane, model::Language language, ui::App& app) const;

    // Fields.
    model::RespawnGuard respawn_guard;
    model::Tabs tabs;
    model::FocusHistory focus_history;
    std::vector<ui::Subscription> subscriptions;
    std::optional<std::string> device_name;
    std::optional<std::string> home_dir;
    std::optional<std::string> signed_in_machine;
    std::chrono::steady_clock::time_point clock;
    ui::FocusHandle focus_handle;
    std::shared_ptr<LayoutCache> layout_cache;
    BranchCache git_branches;
    std::vector<std::string> branches_due;    // found during render, looked up after it
    std::optional<std::string> branch_lookup; // the path whose walk is under way
    bool branch_lookup_waiting = false;       // another path is due once it ends
    ui::Entity<AccountService> account;
    ui::Entity<SignInDialog> sign_in;
    ui::Entity<SettingsPanel> settings;
    ui::Entity<PairingPanel> pairing;
    std::map<model::SlotId, std::pair<ui::ScrollHandle, model::PaneId>> tab_strip_scroll;
    PaneViews term_views;
    RemotePaneRegistry remote_panes;
    model::PaneId last_focused;
    bool sidebar_open = true;
    bool navigating_history = false;
    bool new_menu_open = false;
    bool help_menu_open = false;

private:
    RootView(model::Tabs tabs, model::PaneId first);
    ui::Size pane_area_rect(ui::Window& window) const;
    bool has_overlay(const ui::App& app) const { return !overlay_flags(app).is_empty(); }
    void close_and_sync(model::PaneId pane, ui::Window& window, ui::Context<RootView>& cx);
    void add_pane_in_slot(model::SlotId slot, std::optional<model::SplitDirection> split,
                          ui::Window& window, ui::Context<RootView>& cx);
    void refresh_tab_strip_scroll();
};

// The title bar, the pane area and its tab strips, the update card.
ui::AnyElement render_titlebar(RootView& root, model::Language language, std::string title,
                               ui::Window& window, ui::Context<RootView>& cx);
ui::AnyElement render_update_overlay(RequiredUpdate update, model::Language language,
                                     const ui::FocusHandle& focus, ui::Context<RootView>& cx);
ui::AnyElement render_panes(RootView& root, model::Language language, ui::Window& window,
                            ui::Context<RootView>& cx);
ui::AnyElement render_tab_strip(RootView& root, model::SlotId slot, const model::Stack& stack,
                                bool focused, model::Language language, ui::Context<RootView>& cx);
// What the sidebar's handlers run on the root view, each through a weak handle of it.
SidebarActions sidebar_actions(ui::WeakEntity<RootView> root);

} // namespace korvan::app
