/*
 * Turns the tab model into terminal views and draws the pane area of the active tab.
 * sync_pane_views keeps the view map in step with the panes the model holds; drawing then only
 * looks views up and skips a pane that has none. Clicks call back into RootView, which changes the
 * model. The size measured during layout goes into a cache shared with the root, and the next
 * drawing computes its rectangles from it. Small helpers supply fallback names and titles.
 */
#include "term_bridge.hpp"

#include <korvan/app/ui/root_app.hpp>
#include <korvan/app/ui/root_view.hpp>
#include <korvan/app/ui/widgets.hpp>
#include <korvan/base/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace korvan::app {

namespace {

using model::PaneId;
using model::SlotId;

} // namespace

// Makes sure the result has an entry for this machine, so callers can search for it by its flag. A
// list that already has one is returned as it is. Otherwise a local entry is added: an empty list
// with device name "  desk " gives one online machine called "desk".
std::vector<model::MachineInfo> machine_list(const std::vector<model::MachineInfo>& machines,
                                             const std::optional<std::string>& device_name) {
    std::vector<model::MachineInfo> list = machines;
    if (std::ranges::any_of(list, [](const auto& machine) { return machine.is_this_machine; })) {
        return list;
    }
    std::string name = "PC Windows";
    if (device_name) {
        // A device name that is missing or only white space leaves the default in place.
        const std::string_view trimmed = base::trim_white_space(*device_name);
        if (!trimmed.empty()) {
            name = std::string(trimmed);
        }
    }
    model::MachineInfo local;
    local.machine_id = "local";
    local.name = std::move(name);
    local.platform = "windows";
    local.online = true;
    local.is_this_machine = true;
    // The added entry goes to the front, ahead of the machines that were passed in.
    list.insert(list.begin(), std::move(local));
    return list;
}

// Keeps the machines that are neither this one nor already linked, in their given order. Offline
// machines stay in the result with their flag, so the caller can show the difference.
std::vector<RequestableMachine>
requestable_machines(const std::vector<model::MachineInfo>& machines, const model::Links& links) {
    std::vector<RequestableMachine> result;
    for (const model::MachineInfo& machine : machines) {
        if (!machine.is_this_machine && model::Links::find(links, machine.machine_id) == nullptr) {
            result.push_back({machine.machine_id, machine.name, machine.online});
        }
    }
    return result;
}

// A title that is blank after trimming counts as no title: "  vim " gives "vim", while "   " gives
// the name of the shell.
std::string local_pane_title(const std::optional<std::string>& title, std::string_view shell) {
    if (title) {
        const std::string_view trimmed = base::trim_white_space(*title);
        if (!trimmed.empty()) {
            return std::string(trimmed);
        }
    }
    return std::string(shell);
}

// Brings the view map in line with the tabs in two passes: first it takes out the views of panes
// that are gone, then it creates views for panes that have none. A view whose pane still exists is
// left alone, so calling this again does not restart its terminal. Removed entries are handed to
// the caller instead of being destroyed here.
PaneSyncResult sync_pane_views(PaneViews& views, const model::Tabs& tabs,
                               const model::RespawnGuard& guard, ui::Window& window,
                               ui::Context<RootView>& cx,
                               const std::vector<model::MachineInfo>& machines,
                               RemotePaneRegistry& registry, const model::Links& links,
                               const std::shared_ptr<model::CoreApi>& core) {
    // The binary search below needs this list in ascending order of pane id.
    const std::vector<PaneId> live = model::collect_pane_ids(tabs);
    PaneSyncResult removed;
    for (auto it = views.begin(); it != views.end();) {
        if (std::ranges::binary_search(live, it->first)) {
            ++it;
            continue;
        }
        // The entry is moved out before the erase that would destroy it. The erase returns the
        // next position, so this branch does not step the iterator itself.
        removed.emplace_back(it->first, std::move(it->second));
        it = views.erase(it);
    }
    ui::App& app = cx.app();
    for (const PaneId pane : live) {
        if (views.contains(pane)) {
            continue;
        }
        const model::PaneSpec* spec = tabs.pane_spec(pane);
        ui::Entity<TermView> view;
        // A pane without a spec is treated as a local one. Of the local panes, the one the guard
        // holds gets a held view instead of a running one.
        if (spec == nullptr || spec->remote() == nullptr) {
            view = guard.held_pane() == pane ? root_detail::new_held_view(window, app)
                                             : root_detail::new_local_view(window, app);
        } else {
            const std::string& machine = spec->remote()->machine;
            // The two ends part here: the sender goes into the hook that feeds updates in, the
            // receiver goes to the view that shows them.
            auto [sender, receiver] = ui::channel<RemotePaneUpdate>();
            // Stays unset when the machine is not in the list, so that "unknown" is not mistaken
            // for "offline".
            std::optional<bool> online;
            for (const model::MachineInfo& info : machines) {
                if (info.machine_id == machine) {
                    online = info.online;
                    break;
                }
            }
            // The starter owns a share of the core, so it can still be called after this function
            // has returned.
            const SessionStarter starter = [core](model::RemoteLink link) {
                return start_remote_session(std::move(link), core);
            };
            // The link is looked up now and passed as a pointer, which is null when the machine
            // has no link.
            RemoteOpenResult opened = registry.open(
                pane, machine, spec->remote()->title, model::Links::find(links, machine), online,
                pane_host_channel_hook(std::move(sender)), starter);
            view =
                root_detail::new_remote_view(std::move(opened), std::move(receiver), window, app);
        }
        // Events are routed by pane id, not by a reference to the map entry, so the handler does
        // not depend on where the entry lies. The subscription is stored beside its view and
        // leaves the map together with it.
        ui::Subscription subscription = cx.subscribe_in<TermViewEvent>(
            view, window,
            [pane](RootView& root, const ui::Entity<TermView>&, const TermViewEvent& event,
                   ui::Window& w,
                   ui::Context<RootView>& rcx) { root.on_term_event(pane, event, w, rcx); });
        // The label is read from the view before the view is moved into the entry.
        ui::Entity<PaneLabel> label = view.read(app).label;
        views.insert_or_assign(
            pane, PaneViewEntry{std::move(view), std::move(subscription), std::move(label)});
    }
    return removed;
}

// ---- Pane area ----

ui::AnyElement render_panes(RootView& root, model::Language language, ui::Window& window,
                            ui::Context<RootView>& cx) {
    const model::Tab& tab = root.tabs.active_tab();
    // The area is laid out only after this function has built it, so the size has to come from the
    // cache, the window size and the sidebar state.
    const ui::Size content =
        pane_area_size(*root.layout_cache, window.viewport_size(), root.sidebar_open);
    // The layout callback runs later and gets its own share of the cache and a copy of the sidebar
    // state, with no reference to the root.
    const std::shared_ptr<LayoutCache> cache = root.layout_cache;
    const bool sidebar_open = root.sidebar_open;
    ui::Div area =
        ui::div()
            .id("pane-area")
            .flex_1()
            .w_full()
            .min_h(ui::px(0))
            .overflow_hidden()
            .relative_position()
            .bg(ui::rgb(0x211a37))
            .child(ui::div().absolute().top(ui::px(0)).left(ui::px(0)).size_full().on_layout(
                [cache, sidebar_open](ui::Bounds bounds, ui::Window& w, ui::App&) {
                    // A redraw is requested only when the record reports true; asking for one on
                    // each layout would make the window redraw without end. It waits for the next
                    // frame because this one is still being laid out.
                    if (record_pane_area(*cache, w.viewport_size(), bounds.size, sidebar_open)) {
                        w.on_next_frame([](ui::Window& next, ui::App&) { next.refresh(); });
                    }
                }));
    const SlotId focused_slot = tab.focused_slot();
    // The rectangles start at 0,0 of the pane area, so they can be used directly as absolute
    // positions inside it.
    const auto rects =
        tab.tree.layout(model::PaneRect{0, 0, content.width, content.height}, slot_gap_px);
    for (const auto& [slot, rect] : rects) {
        const auto stack = tab.slots.find(slot);
        if (stack == tab.slots.end()) {
            continue;
        }
        // Only the active pane of a stack is drawn; the others show up as tabs in its strip. The
        // index has to be valid for the pane list, as nothing here checks it.
        const PaneId pane = stack->second.panes[stack->second.active];
        const auto view = root.term_views.find(pane);
        // Without a view the whole slot is left out for this drawing, its tab strip included.
        if (view == root.term_views.end()) {
            continue;
        }
        area = std::move(area).child(
            ui::div()
                .absolute()
                .left(ui::px(rect.x))
                .top(ui::px(rect.y))
                .w(ui::px(rect.width))
                .h(ui::px(rect.height))
                .flex_col()
                .overflow_hidden()
                .bg(ui::rgb(0x0b0716))
                .child(
                    render_tab_strip(root, slot, stack->second, slot == focused_slot, language, cx))
                .child(ui::div()
                           .id(ui::ElementId("pane", pane.value))
                           .flex_1()
                           .w_full()
                           .min_h(ui::px(0))
                           .overflow_hidden()
                           .relative_position()
                           .on_mouse_down(
                               ui::MouseButton::Left,
                               cx.listener([pane](RootView& r, const ui::MouseDownEvent&,
                                                  ui::Window& w, ui::Context<RootView>& rcx) {
                                   // A left press anywhere in the pane body moves the focus there.
                                   r.focus_pane(pane, w, rcx);
                               }))
                           .child(ui::contained_view(view->second.view))));
    }
    return area;
}

// ---- Tab strip ----

namespace {

// The colours and weight of one tab. An empty background or bar means that part is not drawn at
// all.
struct TabLook {
    std::optional<ui::Hsla> background;
    ui::Hsla text;
    float weight;
    std::optional<ui::Hsla> bar;
};

// Gives three looks: the shown tab of the focused slot, the shown tab of another slot, and a tab
// that is not shown. The last looks the same in each slot, whether that slot has the focus or not.
TabLook tab_look(bool shown, bool slot_focused) {
    if (shown && slot_focused) {
        return {ui::rgba(0x60a5fa, 0.12F), ui::rgb(0xf1f5ff), 600, ui::rgb(0x60a5fa)};
    }
    if (shown) {
        return {ui::rgb(0x171128), ui::rgb(0xcdc7e0), 400, ui::rgb(0x5b5478)};
    }
    return {std::nullopt, ui::rgb(0x8a83a6), 400, std::nullopt};
}

// The id doubles as the hover group, so pointing at any part of the button recolours its icon.
// Slot 3 with the word "right" gives "tab-bar-3-right"; two buttons in one strip therefore need
// different words. The caller attaches the click handler.
ui::Div strip_button(SlotId slot, const char* word, const char* icon, std::string tooltip) {
    const std::string id = fmt::format("tab-bar-{}-{}", slot.value, word);
    return ui::div()
        .id(id)
        .group(id)
        .flex()
        .size(ui::px(20))
        .rounded(4)
        .center()
        .cursor_pointer()
        .flex_none()
        .tooltip(tooltip_builder(std::move(tooltip)))
        .child(ui::svg()
                   .path(icon)
                   .size(ui::px(14))
                   .color(ui::rgb(0x8a83a6))
                   .group_hover_color(id, ui::rgb(0xe6e2f2)));
}

} // namespace

// Draws one tab per pane in stack order, followed by the buttons for a new terminal and the two
// splits. The tabs scroll sideways in the width that is left, while the buttons sit outside the
// scrolled part and stay visible.
ui::AnyElement render_tab_strip(RootView& root, SlotId slot, const model::Stack& stack,
                                bool focused, model::Language language, ui::Context<RootView>& cx) {
    ui::Div strip = ui::div()
                        .id(ui::ElementId("tab-strip", slot.value))
                        .flex_row()
                        .items_center()
                        .h_full()
                        .flex_1()
                        .min_w(ui::px(0))
                        .overflow_x_scroll();
    // The handle keeps the scroll position between drawings. A slot that has none is still drawn,
    // just without tracking.
    if (const auto scroll = root.tab_strip_scroll.find(slot);
        scroll != root.tab_strip_scroll.end()) {
        strip = std::move(strip).track_scroll(scroll->second.first);
    }
    for (std::size_t index = 0; index < stack.panes.size(); ++index) {
        const PaneId pane = stack.panes[index];
        const bool shown = index == stack.active;
        const TabLook look = tab_look(shown, focused);
        // The group name holds the pane id, so pointing at one close button does not light up
        // those of other tabs.
        const std::string close_group = fmt::format("tab-close-{}", pane.value);
        ui::Div tab =
            ui::div()
                .id(ui::ElementId("tab", pane.value))
                .flex_row()
                .items_center()
                .gap(ui::px(6))
                .padding_x(ui::px(10))
                .h_full()
                .min_w(ui::px(62))
                .flex_shrink_0()
                .overflow_hidden()
                .cursor_pointer()
                .relative_position()
                .when(look.background.has_value(),
                      [&](ui::Div&& d) { return std::move(d).bg(*look.background); })
                .when(!shown,
                      [](ui::Div&& d) {
                          // Only a tab that is not shown reacts to the pointer, so the background
                          // of the shown one keeps marking it.
                          return std::move(d).hover(
                              [](ui::Style& s) { s.background = ui::rgb(0x161026); });
                      })
                .on_click(
                    cx.listener([pane](RootView& r, const ui::ClickEvent&, ui::Window& w,
                                       ui::Context<RootView>& rcx) { r.focus_pane(pane, w, rcx); }))
                .child(ui::svg()
                           .path("icons/terminal.svg")
                           .size(ui::px(14))
                           .flex_none()
                           .color(look.text))
                .child(ui::div()
                           .min_w(ui::px(0))
                           .max_w(ui::px(180))
                           .overflow_hidden()
                           .text_ellipsis()
                           .text_size(11)
                           .font_weight(look.weight)
                           .text_color(look.text)
                           .child(ui::text(root.tab_title(pane, language, cx.app()))))
                .child(ui::div()
                           .id(ui::ElementId("tab-close", pane.value))
                           .group(close_group)
                           .flex()
                           .size(ui::px(16))
                           .rounded(4)
                           .center()
                           .cursor_pointer()
                           .flex_none()
                           .tooltip(tooltip_builder(
                               std::string(model::ui_text(language, model::TextKey::CloseTab))))
                           .on_click(cx.listener([pane](RootView& r, const ui::ClickEvent&,
                                                        ui::Window& w, ui::Context<RootView>& rcx) {
                               // The close button lies inside the tab, whose own click handler
                               // focuses the pane. Without this stop the click would travel on and
                               // ask for focus on a pane that is being closed.
                               w.stop_propagation();
                               r.close_pane(pane, w, rcx);
                           }))
                           .child(ui::svg()
                                      .path("icons/close_sm.svg")
                                      .size(ui::px(9))
                                      .color(ui::rgb(0x8a83a6))
                                      .group_hover_color(close_group, ui::rgb(0xe6e2f2))));
        // The bar is positioned absolutely over the bottom two pixels of the tab, so the icon and
        // title do not shift when it appears.
        if (look.bar) {
            tab = std::move(tab).child(ui::div()
                                           .absolute()
                                           .left(ui::px(0))
                                           .right(ui::px(0))
                                           .bottom(ui::px(0))
                                           .h(ui::px(2))
                                           .bg(*look.bar));
        }
        strip = std::move(strip).child(std::move(tab));
    }
    auto text_of = [language](model::TextKey key) {
        return std::string(model::ui_text(language, key));
    };
    // The buttons act on the slot of this strip, which need not be the focused one.
    ui::Div actions =
        ui::div()
            .flex_row()
            .items_center()
            .gap(ui::px(2))
            .pr(ui::px(6))
            .flex_none()
            .child(strip_button(slot, "terminal", "icons/terminal.svg",
                                text_of(model::TextKey::NewTerminal))
                       .on_click(cx.listener([slot](RootView& r, const ui::ClickEvent&,
                                                    ui::Window& w, ui::Context<RootView>& rcx) {
                           r.new_terminal_tab(slot, w, rcx);
                       })))
            .child(strip_button(slot, "right", "icons/columns.svg",
                                text_of(model::TextKey::SplitRight))
                       .on_click(cx.listener([slot](RootView& r, const ui::ClickEvent&,
                                                    ui::Window& w, ui::Context<RootView>& rcx) {
                           // The flag chooses the direction: false puts the new pane to the right,
                           // true puts it below.
                           r.split_pane(slot, false, w, rcx);
                       })))
            .child(strip_button(slot, "down", "icons/rows.svg", text_of(model::TextKey::SplitDown))
                       .on_click(cx.listener([slot](RootView& r, const ui::ClickEvent&,
                                                    ui::Window& w, ui::Context<RootView>& rcx) {
                           r.split_pane(slot, true, w, rcx);
                       })));
    // The strip keeps its fixed height, and the pane body beneath it takes up the rest of the
    // slot.
    return ui::div()
        .flex_row()
        .items_center()
        .w_full()
        .h(ui::px(30))
        .flex_none()
        .bg(ui::rgb(0x100b1d))
        .border_b(1)
        .border_color(ui::rgb(0x211a37))
        .child(std::move(strip))
        .child(std::move(actions));
}

} // namespace korvan::app
