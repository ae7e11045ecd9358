/*
 * Runs the app's root view: it holds the tab model, the terminal views for its panes and the
 * sign-in, settings and pairing panels, and turns keys, terminal events and panel events into
 * changes on them. A command changes the tab model first, then calls sync_panes if panes came or
 * went, or focus_changed if only focus moved. Both of these place keyboard focus, record focus
 * history and ask for a repaint. Open overlays outrank panes, so pane actions check for them and
 * give focus back to the top one. Pane geometry comes from a cache of the last measured layout,
 * with an estimate when that no longer fits the window.
 */
#include "term_bridge.hpp"

#include <korvan/app/ui/root_app.hpp>
#include <korvan/app/ui/root_view.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/os/environment.hpp>

#include <cmath>
#include <limits>

namespace korvan::app {

namespace {

using model::OverlayFlags;
using model::PaneId;
using model::UiCommand;

// Callers skip sync_panes on this outcome, since no pane went away and the views still match the
// tabs.
bool is_not_found(const model::PaneCloseOutcome& outcome) {
    return outcome.get<model::PaneCloseOutcome::NotFound>() != nullptr;
}

// NaN fails every ordered comparison, so testing value < 0 alone would let it through; both cases
// become 0.
float non_negative(float value) {
    return std::isnan(value) || value < 0 ? 0.0F : value;
}

} // namespace

// Subtracts just the title bar and, if open, the sidebar. A window narrower than the sidebar gives
// width 0, not a negative width.
ui::Size estimated_content_size(ui::Size viewport, bool sidebar_open) {
    const float width = sidebar_open ? viewport.width - sidebar_width_px : viewport.width;
    return {non_negative(width), non_negative(viewport.height - titlebar_height_px)};
}

// A measurement counts only for the exact window size and sidebar state it was taken with. Exact
// float comparison works here because the cache keeps the viewport values as they were given.
ui::Size pane_area_size(const LayoutCache& cache, ui::Size viewport, bool sidebar_open) {
    if (cache.sidebar_open == sidebar_open && cache.window_width == viewport.width &&
        cache.window_height == viewport.height) {
        return {cache.content_width, cache.content_height};
    }
    return estimated_content_size(viewport, sidebar_open);
}

// Stores a new measurement and returns whether the size pane_area_size would have given before
// this call was off by more than half a pixel. If 1000 was expected, a measured width of 1000.4 is
// stored but returns false, while 1001 returns true. The tolerance keeps rounding differences from
// counting as a layout change.
bool record_pane_area(LayoutCache& cache, ui::Size viewport, ui::Size measured, bool sidebar_open) {
    const bool same_frame = cache.sidebar_open == sidebar_open &&
                            cache.window_width == viewport.width &&
                            cache.window_height == viewport.height;
    if (same_frame && cache.content_width == measured.width &&
        cache.content_height == measured.height) {
        return false;
    }
    // This must be worked out before the cache is overwritten, or the measurement would be
    // compared with itself.
    const ui::Size expected = same_frame ? ui::Size{cache.content_width, cache.content_height}
                                         : estimated_content_size(viewport, sidebar_open);
    cache =
        LayoutCache{viewport.width, viewport.height, measured.width, measured.height, sidebar_open};
    return std::fabs(expected.width - measured.width) > 0.5F ||
           std::fabs(expected.height - measured.height) > 0.5F;
}

// The clock value taken here is the zero point for now_ms. Starting last_focused at the first pane
// means the history code has a valid pane from the first sync on.
RootView::RootView(model::Tabs model, PaneId first)
    : tabs(std::move(model)), clock(std::chrono::steady_clock::now()),
      layout_cache(std::make_shared<LayoutCache>()), last_focused(first) {}

// The order matters: the account entity must exist before the sign-in dialog and settings panel
// that are given it, and each entity before its subscription. The first sync_panes comes last
// because it reads both account and pairing.
RootView RootView::create(ui::Window& window, ui::Context<RootView>& cx) {
    auto [model, first] = model::Tabs::create();
    RootView view(std::move(model), first);
    view.device_name = os::computer_name();
    view.home_dir = os::home_folder();
    std::shared_ptr<model::CoreApi> core = Services::global(cx.app()).core;
    view.pairing = cx.new_entity<PairingPanel>(
        [&](ui::Context<PairingPanel>& pcx) { return PairingPanel::create(pcx, core); });
    view.account = cx.new_entity<AccountService>(
        [&](ui::Context<AccountService>& acx) { return AccountService::create(acx, core); });
    view.sign_in = cx.new_entity<SignInDialog>([&](ui::Context<SignInDialog>& scx) {
        return SignInDialog::create(scx, view.account, window);
    });
    view.settings = cx.new_entity<SettingsPanel>(
        [&](ui::Context<SettingsPanel>& scx) { return SettingsPanel::create(scx, view.account); });

    // This callback needs the window because account_changed can move focus and close panes. The
    // pairing observer below only repaints, so it does without one.
    view.subscriptions.push_back(
        cx.observe_in(view.account, window,
                      [](RootView& root, const ui::Entity<AccountService>&, ui::Window& w,
                         ui::Context<RootView>& rcx) { root.account_changed(w, rcx); }));
    view.subscriptions.push_back(
        cx.observe(view.pairing, [](RootView&, const ui::Entity<PairingPanel>&,
                                    ui::Context<RootView>& rcx) { rcx.notify(); }));
    view.subscriptions.push_back(cx.subscribe_in<PairingPanelEvent>(
        view.pairing, window,
        [](RootView& root, const ui::Entity<PairingPanel>&, const PairingPanelEvent& event,
           ui::Window& w, ui::Context<RootView>& rcx) {
            if (const auto* open = std::get_if<PairingPanelEvent::OpenMachine>(&event.value)) {
                // The id is copied out of the event, so opening the tab does not depend on how
                // long the event lives.
                const std::string machine = open->machine_id;
                root.open_machine_tab(machine, w, rcx);
            } else {
                root.focus_changed(w, rcx);
            }
        }));
    view.subscriptions.push_back(cx.subscribe_in<SettingsPanelEvent>(
        view.settings, window,
        [](RootView& root, const ui::Entity<SettingsPanel>&, const SettingsPanelEvent& event,
           ui::Window& w, ui::Context<RootView>& rcx) {
            if (event.value == SettingsPanelEvent::sign_in_requested) {
                root.open_sign_in(w, rcx);
            } else {
                root.focus_changed(w, rcx);
            }
        }));
    view.subscriptions.push_back(cx.subscribe_in<SignInDialogEvent>(
        view.sign_in, window,
        [](RootView& root, const ui::Entity<SignInDialog>&, const SignInDialogEvent&, ui::Window& w,
           ui::Context<RootView>& rcx) { root.focus_changed(w, rcx); }));

    view.sync_panes(window, cx);
    return view;
}

// Milliseconds since construction, from a clock that does not jump when the system time is
// changed. Whole seconds and the remainder are converted apart: 2.345678 s gives 2 * 1000 + 345 =
// 2345. Results too large for 64 bits stay at the maximum instead of wrapping to a small time.
std::uint64_t RootView::now_ms() const {
    const auto elapsed = std::chrono::steady_clock::now() - clock;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    // A negative count cast to unsigned would become a huge time, so it is held at 0 first.
    const auto whole = static_cast<std::uint64_t>(std::max<std::int64_t>(seconds.count(), 0));
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (whole > max / 1000) {
        return max;
    }
    const std::uint64_t millis = whole * 1000;
    const auto extra = static_cast<std::uint64_t>(nanos.count() / 1'000'000);
    // The earlier check covers the multiplication, not this addition. The largest whole value
    // allowed gives millis ending in 551000 while the maximum ends in 551615, so an extra of 616
    // or more would wrap.
    return millis > max - extra ? max : millis + extra;
}

// Has a value only while the account's update status is Required. Callers use its mere presence as
// a block on opening machine tabs and asking for access.
std::optional<RequiredUpdate> RootView::required_update(const ui::App& app) const {
    const model::UpdateStatus& status = account.read(app).update_status;
    const auto* required = status.get<model::UpdateStatus::Required>();
    if (required == nullptr) {
        return std::nullopt;
    }
    return RequiredUpdate{required->version, status.download_url()};
}

// Built afresh from the panels on each call, so no second copy of their open state can go stale.
// Read it again after closing a panel. The new and help menus are not part of it; escape_menus
// deals with those.
OverlayFlags RootView::overlay_flags(const ui::App& app) const {
    OverlayFlags flags;
    flags.update_required = required_update(app).has_value();
    flags.sign_in = sign_in.read(app).open;
    flags.settings = settings.read(app).open;
    flags.pairing = pairing.read(app).open;
    return flags;
}

// Each tab keeps its own focused pane, so switching tabs changes this result without any call to
// focus a pane.
PaneId RootView::focused_pane() const {
    return tabs.active_tab().focused;
}

// ---- Panes ----

void RootView::sync_panes(ui::Window& window, ui::Context<RootView>& cx) {
    // Brings term_views in line with the panes in the tab model; call it after a change that adds
    // or removes panes. When one action closes several, close them all first and sync once, as
    // close_remote_panes does.
    ui::App& app = cx.app();
    std::shared_ptr<model::CoreApi> core = Services::global(app).core;
    const model::Links links{pairing.read(app).view.links};
    const std::vector<model::MachineInfo> machines =
        machine_list(account.read(app).machines(), device_name);
    PaneSyncResult removed = sync_pane_views(term_views, tabs, respawn_guard, window, cx, machines,
                                             remote_panes, links, core);
    for (auto& [pane, entry] : removed) {
        remote_panes.remove(pane);
    }
    // The removed entries are let go here, after remote_panes has forgotten them and before focus
    // moves, rather than at the end of the function.
    removed.clear();
    focus_current(window, cx);
    const PaneId current = focused_pane();
    // The previously focused pane may be the one just closed, and a closed pane must not enter the
    // history. If pane 2 was focused and has gone, nothing is recorded and last_focused simply
    // becomes the new pane.
    if (!navigating_history && tabs.contains_pane(last_focused)) {
        focus_history.record(last_focused, current);
    }
    last_focused = current;
    cx.notify();
}

// Only a required update stops this, not an open overlay, because the request can come from the
// pairing panel, which is itself one.
void RootView::open_machine_tab(const std::string& machine_id, ui::Window& window,
                                ui::Context<RootView>& cx) {
    if (required_update(cx.app())) {
        return;
    }
    // Ask before new_tab, or the new pane would be counted and the machine would always seem to
    // have one already.
    const bool had_pane = !tabs.panes_for_machine(machine_id).empty();
    const auto [tab, pane] = tabs.new_tab(model::PaneSpec::Remote{machine_id, ""});
    // The target must be set before sync_panes, which hands remote_panes on to the code that
    // brings the views up to date. The first pane for a machine gets First, a further one gets
    // New.
    remote_panes.set_target(pane, had_pane ? RemoteTarget{RemoteTarget::New{}}
                                           : RemoteTarget{RemoteTarget::First{}});
    sync_panes(window, cx);
}

// Runs on each account change, but closes panes only when the tracked signed-in machine has
// changed. The machine list is refreshed either way, so that step must stay above the early
// return.
void RootView::close_remote_panes(ui::Window& window, ui::Context<RootView>& cx) {
    const AccountService& service = account.read(cx.app());
    const bool changed = track_signed_in_machine(signed_in_machine, service.state());
    remote_panes.sync_machines(service.machines());
    if (!changed) {
        return;
    }
    remote_panes.close_all();
    // This is a separate copy of the ids, since close_pane alters the tab model while the loop
    // runs. These closings are not reported to respawn_guard, unlike those made through
    // close_and_sync.
    const std::vector<PaneId> remote = tabs.remote_panes();
    for (const PaneId pane : remote) {
        (void)tabs.close_pane(pane);
    }
    if (!remote.empty()) {
        sync_panes(window, cx);
    }
}

// The account's machines win over the pairing links when both know the id. An id found in neither
// comes back unchanged, so the caller still has something to show.
std::string RootView::machine_name_by_id(const std::string& machine_id, const ui::App& app) const {
    for (const model::MachineInfo& machine : account.read(app).machines()) {
        if (machine.machine_id == machine_id) {
            return machine.name;
        }
    }
    const model::Links links{pairing.read(app).view.links};
    if (const model::RemoteLink* link = model::Links::find(links, machine_id)) {
        return link->machine_name;
    }
    return machine_id;
}

// Both languages name a local shell alike, by its program.
std::string RootView::tab_title(PaneId pane, model::Language /*language*/, ui::App& app) const {
    // Stays empty when the pane has no view, which is not the same as a view with a blank title.
    std::optional<std::string> view_title;
    if (const auto it = term_views.find(pane); it != term_views.end()) {
        view_title = it->second.label.read(app).title;
    }
    const model::PaneSpec* spec = tabs.pane_spec(pane);
    if (spec != nullptr && spec->remote() != nullptr) {
        if (view_title) {
            // A remote title made only of spaces counts as none, and the machine name is used
            // instead. The trimmed view points into view_title, so the return has to copy it.
            const std::string_view trimmed = base::trim_white_space(*view_title);
            if (!trimmed.empty()) {
                return std::string(trimmed);
            }
        }
        return machine_name_by_id(spec->remote()->machine, app);
    }
    return local_pane_title(view_title, shell_program_name());
}

// ---- Keys and commands ----

std::pair<model::KeyShortcut, bool> RootView::key_query(const ui::KeyDownEvent& event,
                                                        ui::App& app) const {
    // The focused pane's selection and composition state go into the lookup, so the same key can
    // give another shortcut while text is selected or being composed. The second result is true
    // for Escape without modifiers only; Shift+Escape gives false.
    const ui::Keystroke& key = event.keystroke;
    const bool is_escape = key.key == "escape" && key.modifiers.none();
    bool has_selection = false;
    bool composing = false;
    if (const auto it = term_views.find(focused_pane()); it != term_views.end()) {
        has_selection = root_detail::view_has_selection(it->second.view, app);
        composing = root_detail::view_composing(it->second.view, app);
    }
    const model::KeyQuery query{key.key, key.modifiers.control, key.modifiers.alt,
                                key.modifiers.shift, key.modifiers.platform};
    return {model::shortcut_for_key(query, has_selection, composing), is_escape};
}

void RootView::on_key_down(const ui::KeyDownEvent& event, ui::Window& window,
                           ui::Context<RootView>& cx) {
    const auto [shortcut, is_escape] = key_query(event, cx.app());
    const OverlayFlags flags = overlay_flags(cx.app());
    // PassOn leaves the event for other handlers, whereas Swallow stops it without doing anything,
    // which keeps a key from reaching what lies behind an overlay.
    const model::KeyRoute route = model::route_key_command(flags, shortcut, is_escape);
    switch (route) {
    case model::KeyRoute::PassOn:
        return;
    case model::KeyRoute::Swallow:
        window.stop_propagation();
        return;
    case model::KeyRoute::CloseOverlay:
        // One press closes one overlay: with settings and pairing both open, the other stays up
        // for the next Escape. The flags were read before closing, but focus_changed reads them
        // again, so focus lands on what is now on top. The key is stopped even if no overlay could
        // be closed.
        switch (flags.first_closable()) {
        case OverlayFlags::sign_in_index:
            cancel_sign_in(sign_in, cx.app());
            focus_changed(window, cx);
            break;
        case OverlayFlags::settings_index:
            close_settings_panel(settings, cx.app());
            focus_changed(window, cx);
            break;
        case OverlayFlags::pairing_index:
            pairing.update(cx.app(), [](PairingPanel& panel, ui::Context<PairingPanel>& pcx) {
                panel.close(pcx);
            });
            focus_changed(window, cx);
            break;
        default:
            break;
        }
        window.stop_propagation();
        return;
    }
    // The event is stopped before the command runs, so the key is used up even if run_command then
    // drops the command.
    if (const auto command = model::route_command(route)) {
        window.stop_propagation();
        run_command(*command, window, cx);
    }
}

// The popup menus are not overlays, so they need their own handler. With none open it returns at
// once and leaves the event alone; the event is stopped only when the menus were closed by it.
void RootView::escape_menus(const ui::KeyDownEvent& event, ui::Window& window,
                            ui::Context<RootView>& cx) {
    if (!new_menu_open && !help_menu_open && !pairing.read(cx.app()).picker_open) {
        return;
    }
    const auto [shortcut, is_escape] = key_query(event, cx.app());
    if (overlay_flags(cx.app()).passes_key(shortcut, is_escape, true)) {
        close_popup_menus(cx);
        window.stop_propagation();
    }
}

ui::Size RootView::pane_area_rect(ui::Window& window) const {
    return pane_area_size(*layout_cache, window.viewport_size(), sidebar_open);
}

// Commands arrive from on_key_down and from terminal views, so the overlay check is made here too.
// Popups close before that check and go away even when the command is dropped.
void RootView::run_command(UiCommand command, ui::Window& window, ui::Context<RootView>& cx) {
    close_popup_menus(cx);
    if (has_overlay(cx.app())) {
        return;
    }
    switch (command) {
    case UiCommand::FocusLeft:
    case UiCommand::FocusRight:
    case UiCommand::FocusUp:
    case UiCommand::FocusDown: {
        const ui::Size area = pane_area_rect(window);
        // The cast needs the four focus commands to have the same numeric values as the matching
        // FocusDirection entries. Reordering either enum would send focus the wrong way without a
        // compile error.
        const auto direction = static_cast<model::FocusDirection>(static_cast<int>(command));
        // The neighbour is found by geometry, hence the pane area and the gap between slots. A
        // false result means focus did not move, so nothing is recorded or repainted.
        if (tabs.focus_direction(direction, model::PaneRect{0, 0, area.width, area.height},
                                 slot_gap_px)) {
            focus_changed(window, cx);
        }
        break;
    }
    case UiCommand::Copy:
    case UiCommand::Paste:
        if (const auto it = term_views.find(focused_pane()); it != term_views.end()) {
            root_detail::view_clipboard(it->second.view, command, window, cx.app());
        }
        break;
    case UiCommand::NewWorkspace:
        new_workspace(window, cx);
        break;
    case UiCommand::NewTerminalTab:
        new_terminal_tab(tabs.active_tab().focused_slot(), window, cx);
        break;
    case UiCommand::ClosePane:
        close_and_sync(focused_pane(), window, cx);
        break;
    case UiCommand::NextWorkspace:
    case UiCommand::PreviousWorkspace: {
        // Wraps at both ends and needs at least one tab for the modulo. Adding count before
        // subtracting 1 avoids unsigned underflow: with 3 tabs and index 0 active, previous is (0
        // + 3 - 1) % 3 = 2, and next from 2 is 0.
        const std::size_t count = tabs.tabs().size();
        const std::size_t next = command == UiCommand::NextWorkspace
                                     ? (tabs.active() + 1) % count
                                     : (tabs.active() + count - 1) % count;
        (void)tabs.activate_tab(tabs.tabs()[next].id);
        focus_changed(window, cx);
        break;
    }
    case UiCommand::SplitRight:
    case UiCommand::SplitDown:
        split_pane(tabs.active_tab().focused_slot(), command == UiCommand::SplitDown, window, cx);
        break;
    case UiCommand::ToggleSidebar:
        toggle_sidebar(window, cx);
        break;
    case UiCommand::ToggleSettings:
        set_settings_open(!settings.read(cx.app()).open, window, cx);
        break;
    }
}

void RootView::new_workspace(ui::Window& window, ui::Context<RootView>& cx) {
    if (has_overlay(cx.app())) {
        focus_current(window, cx);
        return;
    }
    (void)tabs.new_tab(model::PaneSpec::Local{});
    sync_panes(window, cx);
}

// Adds a pane of the same kind as the slot's active one, stacked in the slot when split is empty,
// otherwise beside or below it. If that pane is on a remote machine, the new one opens on the same
// machine.
void RootView::add_pane_in_slot(model::SlotId slot, std::optional<model::SplitDirection> split,
                                ui::Window& window, ui::Context<RootView>& cx) {
    if (has_overlay(cx.app())) {
        focus_current(window, cx);
        return;
    }
    const model::Tab& tab = tabs.active_tab();
    // The slot is focused first because the machine is read from the focused pane and the model
    // calls below act on the focused slot. A slot that is not in the active tab leaves focus
    // alone, so the pane is added where focus already is.
    if (const auto it = tab.slots.find(slot); it != tab.slots.end()) {
        tabs.focus_pane(it->second.panes[it->second.active]);
    }
    std::optional<std::string> machine;
    if (const model::PaneSpec* spec = tabs.pane_spec(focused_pane());
        spec != nullptr && spec->remote() != nullptr) {
        machine = spec->remote()->machine;
    }
    const model::PaneSpec spec = machine ? model::PaneSpec(model::PaneSpec::Remote{*machine, ""})
                                         : model::PaneSpec(model::PaneSpec::Local{});
    const PaneId pane =
        split ? tabs.split_focused(*split, spec) : tabs.new_pane_in_focused_stack(spec);
    if (machine) {
        // A second terminal on the same machine, not the first one again.
        remote_panes.set_target(pane, RemoteTarget{RemoteTarget::New{}});
    }
    sync_panes(window, cx);
}

void RootView::new_terminal_tab(model::SlotId slot, ui::Window& window, ui::Context<RootView>& cx) {
    add_pane_in_slot(slot, std::nullopt, window, cx);
}

void RootView::split_pane(model::SlotId slot, bool down, ui::Window& window,
                          ui::Context<RootView>& cx) {
    add_pane_in_slot(slot, down ? model::SplitDirection::Down : model::SplitDirection::Right,
                     window, cx);
}

// Makes no overlay check, because an exited shell must be able to close its pane at any time;
// close_pane adds the check for other requests. The guard is told of each outcome with its time,
// even when the pane was not found.
void RootView::close_and_sync(PaneId pane, ui::Window& window, ui::Context<RootView>& cx) {
    const model::PaneCloseOutcome outcome = tabs.close_pane(pane);
    respawn_guard.record(outcome, now_ms());
    if (!is_not_found(outcome)) {
        sync_panes(window, cx);
    }
}

void RootView::close_pane(PaneId pane, ui::Window& window, ui::Context<RootView>& cx) {
    if (has_overlay(cx.app())) {
        focus_current(window, cx);
        return;
    }
    close_and_sync(pane, window, cx);
}

void RootView::focus_pane(PaneId pane, ui::Window& window, ui::Context<RootView>& cx) {
    if (has_overlay(cx.app())) {
        focus_current(window, cx);
        return;
    }
    // Choosing the pane that already has focus adds no history entry and causes no repaint.
    if (pane != focused_pane()) {
        tabs.focus_pane(pane);
        focus_changed(window, cx);
    }
}

void RootView::step_focus_history(bool back, ui::Window& window, ui::Context<RootView>& cx) {
    if (has_overlay(cx.app())) {
        focus_current(window, cx);
        return;
    }
    const PaneId current = focused_pane();
    // Skips the current pane and panes closed since they were recorded, so a step lands on a live
    // pane or does nothing.
    const model::PaneUsable usable = [&](PaneId pane) {
        return pane != current && tabs.contains_pane(pane);
    };
    const std::optional<PaneId> target =
        back ? focus_history.back(current, usable) : focus_history.forward(current, usable);
    if (target) {
        // While this is set, focus_changed does not record the move; otherwise stepping back would
        // itself add to the history being walked. last_focused is still updated, so the next
        // ordinary move starts from the right pane.
        navigating_history = true;
        tabs.focus_pane(*target);
        focus_changed(window, cx);
        navigating_history = false;
    }
}

// For moves that leave the set of panes as it was; sync_panes ends with the same steps. The
// history entry must be made before last_focused is overwritten.
void RootView::focus_changed(ui::Window& window, ui::Context<RootView>& cx) {
    focus_current(window, cx);
    const PaneId current = focused_pane();
    if (!navigating_history && tabs.contains_pane(last_focused)) {
        focus_history.record(last_focused, current);
    }
    last_focused = current;
    cx.notify();
}

// Gives focus to the top overlay, or to the focused pane's view if none is open. In the sign-in
// dialog an empty email field gets it first, otherwise the password field. A pane without a view
// leaves focus where it was.
void RootView::focus_current(ui::Window& window, ui::Context<RootView>& cx) {
    ui::App& app = cx.app();
    switch (overlay_flags(app).top()) {
    case OverlayFlags::update_required_index:
        focus_handle.focus(window);
        return;
    case OverlayFlags::sign_in_index: {
        const SignInDialog& dialog = sign_in.read(app);
        (sign_in_email_empty(dialog, app) ? dialog.email_field : dialog.password_field)
            .read(app)
            .focus_handle.focus(window);
        return;
    }
    case OverlayFlags::settings_index:
        settings.read(app).focus_handle.focus(window);
        return;
    case OverlayFlags::pairing_index:
        pairing.read(app).focus_handle.focus(window);
        return;
    default:
        if (const auto it = term_views.find(focused_pane()); it != term_views.end()) {
            root_detail::view_focus(it->second.view, app).focus(window);
        }
        return;
    }
}

void RootView::on_term_event(PaneId pane, const TermViewEvent& event, ui::Window& window,
                             ui::Context<RootView>& cx) {
    std::visit(
        [&](const auto& value) {
            using E = std::decay_t<decltype(value)>;
            // The visited value is a const reference, so its type is decayed before it is compared
            // with the event types. An event type without a branch here is ignored.
            if constexpr (std::is_same_v<E, TermViewEvent::Command>) {
                run_command(value.command, window, cx);
            } else if constexpr (std::is_same_v<E, TermViewEvent::Exited>) {
                // A dead shell's pane closes even under an overlay.
                close_and_sync(pane, window, cx);
            } else if constexpr (std::is_same_v<E, TermViewEvent::Retitled>) {
                (void)tabs.set_pane_title(pane, value.identifier);
            } else if constexpr (std::is_same_v<E, TermViewEvent::StatusChanged>) {
                // The pairing panel hears of changed links through its inbox, and only when
                // take_links_reload says so for this pane. A panel with no inbox is skipped.
                if (remote_panes.take_links_reload(pane)) {
                    // A refused send (the service has gone) drops the event.
                    if (auto sender = pairing.read(cx.app()).inbox) {
                        (void)sender->send(PairingEvent{PairingEvent::LinksChanged{}});
                    }
                }
            } else if constexpr (std::is_same_v<E, TermViewEvent::Retry>) {
                // The guard decides on a retry from the tabs and the current time; the pane that
                // sent the event plays no part.
                const model::PaneCloseOutcome outcome = respawn_guard.retry(tabs, now_ms());
                if (!is_not_found(outcome)) {
                    sync_panes(window, cx);
                }
            }
        },
        event.value);
}

void RootView::open_sign_in(ui::Window& window, ui::Context<RootView>& cx) {
    close_popup_menus(cx);
    if (overlay_flags(cx.app()).allows(OverlayFlags::sign_in_index)) {
        open_sign_in_dialog(sign_in, window, cx.app());
    }
}

// The allows check covers closing as well as opening, so while it refuses, the panel stays as it
// is. Popups close in either case.
void RootView::set_settings_open(bool open, ui::Window& window, ui::Context<RootView>& cx) {
    close_popup_menus(cx);
    if (!overlay_flags(cx.app()).allows(OverlayFlags::settings_index)) {
        return;
    }
    if (open) {
        open_settings_panel(settings, window, cx.app());
    } else {
        close_settings_panel(settings, cx.app());
    }
}

void RootView::request_access(const std::string& machine_id, const std::string& machine_name,
                              ui::Window& window, ui::Context<RootView>& cx) {
    if (required_update(cx.app())) {
        return;
    }
    pairing_open_update(pairing, machine_id, machine_name, window, cx.app());
}

// Repaints are asked for only when a menu was really open, so callers can use this freely before
// other work.
void RootView::close_popup_menus(ui::Context<RootView>& cx) {
    if (new_menu_open) {
        new_menu_open = false;
        cx.notify();
    }
    if (help_menu_open) {
        help_menu_open = false;
        cx.notify();
    }
    close_pairing_picker(pairing, cx.app());
}

// Flipping the flag means the cached measurement no longer matches, so pane_area_size uses the
// estimate until a new one is recorded. focus_changed also brings the repaint.
void RootView::toggle_sidebar(ui::Window& window, ui::Context<RootView>& cx) {
    sidebar_open = !sidebar_open;
    close_popup_menus(cx);
    focus_changed(window, cx);
}

void RootView::select_session(model::TabId tab, ui::Window& window, ui::Context<RootView>& cx) {
    // The selection state takes an optional, so a copy of last_focused goes in and is written back
    // only on success, when it must hold a value. A refused switch leaves last_focused untouched.
    std::optional<PaneId> last = last_focused;
    const bool activated = select_session_tab(
        TabSelectionState{tabs, focus_history, last, has_overlay(cx.app()), navigating_history},
        tab, [&] { focus_current(window, cx); });
    if (activated) {
        last_focused = *last;
        cx.notify();
    }
}

// A required update closes settings and popups, then takes focus before any panes are closed. It
// uses focus_current so that no history entry is made. close_remote_panes runs with or without an
// update, since it also refreshes the machine list.
void RootView::account_changed(ui::Window& window, ui::Context<RootView>& cx) {
    const bool update_required = required_update(cx.app()).has_value();
    if (update_required && settings.read(cx.app()).open) {
        close_settings_panel(settings, cx.app());
    }
    if (update_required) {
        close_popup_menus(cx);
        focus_current(window, cx);
    }
    close_remote_panes(window, cx);
    // Needed even after close_remote_panes, which returns without a repaint when the signed-in
    // machine is the same.
    cx.notify();
}

} // namespace korvan::app
