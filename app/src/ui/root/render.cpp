/*
 * Builds the window's element tree on each drawing: title bar, optional sidebar, pane area and the
 * overlays on top. RootView::render gathers the state of the account, pairing, settings and
 * sign-in entities and hands the sidebar plain data plus callbacks that reach the root through a
 * weak handle. Git branches take a detour: session_rows shows what the cache knows and queues the
 * paths that are due, render passes them on, a worker looks one up, and its result goes into the
 * cache and may cause another drawing.
 */
#include "term_bridge.hpp"

#include <korvan/app/ui/popup_menu.hpp>
#include <korvan/app/ui/root_app.hpp>
#include <korvan/app/ui/root_view.hpp>
#include <korvan/app/ui/widgets.hpp>
#include <korvan/os/time_zone.hpp>
#include <korvan/ui/executor.hpp>

#include <fmt/format.h>

#include <ctime>
#include <set>

namespace korvan::app {

namespace {

using model::PaneId;
using model::TextKey;

// Makes an owned string, since the builders and tooltips keep their text beyond this call.
std::string label(model::Language language, TextKey key) {
    return std::string(model::ui_text(language, key));
}

// The id is also the hover group that recolours the icon, so it has to be unique in the window.
// The button does nothing until the caller adds a handler.
ui::Div titlebar_icon_button(std::string id, const char* icon, float size, std::string tooltip) {
    return ui::div()
        .id(id)
        .group(id)
        .flex()
        .flex_none()
        .center()
        .cursor_pointer()
        .size(ui::px(size))
        .rounded(6)
        .tooltip(tooltip_builder(std::move(tooltip)))
        .child(ui::svg()
                   .path(icon)
                   .size(ui::px(14))
                   .color(ui::rgb(0x8a83a6))
                   .group_hover_color(id, ui::rgb(0xe6e2f2)));
}

// The caption glyphs are those of the Windows icon font; where it is missing they are drawn
// from rectangles so that the buttons still read as minimise, maximise, restore and close.
void paint_caption_glyph(char32_t glyph, ui::Bounds bounds, ui::Window& window) {
    // The glyph takes the current text colour, so the colour that the hover style sets for the
    // close button applies to it as well.
    const ui::Hsla color = window.text_style().color;
    // The centre is rounded to whole units so that strokes one unit wide stay sharp. A button at x
    // 100 with width 46 has its centre at 123, and the minimise line then runs from 118 to 128.
    const float cx = std::round(bounds.origin.x + bounds.size.width / 2);
    const float cy = std::round(bounds.origin.y + bounds.size.height / 2);
    auto fill = [&](float x, float y, float w, float h) {
        window.paint_quad(ui::Quad{{{x, y}, {w, h}}, color, {}, std::nullopt, {}});
    };
    auto outline = [&](float x, float y, float side) {
        window.paint_quad(
            ui::Quad{{{x, y}, {side, side}}, std::nullopt, ui::Edges<float>::all(1), color, {}});
    };
    switch (glyph) {
    // Minimise: one flat line through the centre.
    case U'\uE921':
        fill(cx - 5, cy, 10, 1);
        break;
    case U'\uE922':
        outline(cx - 5, cy - 5, 10);
        break;
    // Restore: a full square of side 8 in front, and behind it the top and right edges of a second
    // one, moved two units to the right and two up.
    case U'\uE923':
        outline(cx - 5, cy - 3, 8);
        fill(cx - 3, cy - 5, 8, 1);
        fill(cx + 4, cy - 5, 1, 8);
        break;
    // The remaining glyph is the close cross. Each step paints one dot per diagonal: step 0 sets
    // the two upper corners at cx - 5 and cx + 4, and step 9 the two lower ones with the sides
    // swapped.
    default:
        for (int step = 0; step < 10; ++step) {
            const auto offset = static_cast<float>(step);
            fill(cx - 5 + offset, cy - 5 + offset, 1, 1);
            fill(cx + 4 - offset, cy - 5 + offset, 1, 1);
        }
        break;
    }
}

// The button has no click handler; it marks its region as a window control area and leaves the
// action to the window. The id is made from the area's number, so an area can be used for one
// button only. The close style differs just in its hover colours.
ui::Div caption_button(char32_t glyph, ui::WindowControlArea area, bool close_style) {
    return ui::div()
        .id(fmt::format("caption-{}", static_cast<int>(area)))
        .flex()
        .flex_none()
        .center()
        .w(ui::px(46))
        .h_full()
        .window_control_area(area)
        .font(caption_font())
        .text_size(10)
        .text_color(ui::rgb(0xcdc7e0))
        .hover([close_style](ui::Style& style) {
            if (close_style) {
                style.background = ui::rgba(0xe88a8a, 0.9F);
                style.text.color = ui::rgb(0xe6e2f2);
            } else {
                style.background = ui::rgb(0x171128);
            }
        })
        .child(ui::canvas(
            nullptr, [glyph](ui::Bounds bounds, const std::shared_ptr<void>&, ui::Window& window,
                             ui::App&) { paint_caption_glyph(glyph, bounds, window); }));
}

} // namespace

// Lays the bar out as four parts from left to right: tools, title, search box with settings, and
// the caption buttons.
ui::AnyElement render_titlebar(RootView& root, model::Language language, std::string title,
                               ui::Window& window, ui::Context<RootView>& cx) {
    const PaneId current = root.focused_pane();
    // The focus history can hold panes that have been closed since, as well as the current one.
    // Neither counts as a target, so a history with nothing else in it leaves both arrows dimmed.
    const model::PaneUsable usable = [&](PaneId pane) {
        return pane != current && root.tabs.contains_pane(pane);
    };
    const bool can_back = root.focus_history.can_go_back(usable);
    const bool can_forward = root.focus_history.can_go_forward(usable);

    ui::Div new_group =
        ui::div()
            .flex_row()
            .items_center()
            .flex_none()
            .relative_position()
            .child(titlebar_icon_button(
                       "titlebar-new", "icons/add_plus.svg", 20,
                       fmt::format("{} (Ctrl+Shift+N)", label(language, TextKey::NewWorkspace)))
                       .on_click(cx.listener(
                           [](RootView& r, const ui::ClickEvent&, ui::Window& w,
                              ui::Context<RootView>& rcx) { r.new_workspace(w, rcx); })))
            .child(ui::div()
                       .id("titlebar-new-options")
                       .group("titlebar-new-options")
                       .flex()
                       .flex_none()
                       .center()
                       .cursor_pointer()
                       .w(ui::px(12))
                       .h(ui::px(20))
                       .rounded(4)
                       .tooltip(tooltip_builder(label(language, TextKey::NewWorkspaceOptions)))
                       .capture_any_mouse_down(
                           cx.listener([](RootView& r, const ui::MouseDownEvent&, ui::Window& w,
                                          ui::Context<RootView>& rcx) {
                               // With the menu open, the press closes it and is stopped here in
                               // the capture phase, before handlers deeper in the tree get it. The
                               // click handler below flips the flag, so a click that followed from
                               // the same press would open the menu again.
                               if (r.new_menu_open) {
                                   r.new_menu_open = false;
                                   rcx.notify();
                                   w.stop_propagation();
                               }
                           }))
                       .on_click(cx.listener([](RootView& r, const ui::ClickEvent&, ui::Window&,
                                                ui::Context<RootView>& rcx) {
                           r.new_menu_open = !r.new_menu_open;
                           rcx.notify();
                       }))
                       .child(ui::svg()
                                  .path("icons/chevron_down.svg")
                                  .size(ui::px(10))
                                  .color(ui::rgb(0x8a83a6))
                                  .group_hover_color("titlebar-new-options", ui::rgb(0xe6e2f2))));
    if (root.new_menu_open) {
        // The menu's actions outlive this drawing, so they hold the root weakly. Once the root is
        // gone the update fails, and that result is dropped on purpose.
        const ui::WeakEntity<RootView> weak = cx.weak_entity();
        NewOptionsActions actions{
            [weak](ui::Window& w, ui::App& app) {
                (void)weak.update(
                    app, [&](RootView& r, ui::Context<RootView>& rcx) { r.new_workspace(w, rcx); });
            },
            [weak](ui::Window& w, ui::App& app) {
                (void)weak.update(app, [&](RootView& r, ui::Context<RootView>& rcx) {
                    // The focused slot is read when the entry is chosen, not when the menu is
                    // built.
                    r.new_terminal_tab(r.tabs.active_tab().focused_slot(), w, rcx);
                });
            },
        };
        // The menu hangs from the lower edge of its group, which is why the group is positioned
        // relatively. It is given the member pointer to the open flag so that it can change that
        // flag on the root.
        new_group = std::move(new_group).child(
            ui::div()
                .absolute()
                .top(ui::relative(1))
                .left(ui::px(0))
                .child(popup_menu(new_options_menu_items(language, std::move(actions)), weak,
                                  &RootView::new_menu_open, new_options_menu_corner,
                                  new_options_menu_offset)));
    }

    // The tools keep their natural width when the window gets narrow. The arrows are dimmed by
    // opacity alone: their handlers stay attached, with true stepping back and false stepping
    // forward.
    ui::Div left =
        ui::div()
            .flex_row()
            .items_center()
            .flex_none()
            .gap(ui::px(6))
            .pl(ui::px(8))
            .child(titlebar_icon_button("titlebar-sidebar", "icons/window_sidebar.svg", 20,
                                        label(language, TextKey::ShowHideSidebar))
                       .on_click(cx.listener(
                           [](RootView& r, const ui::ClickEvent&, ui::Window& w,
                              ui::Context<RootView>& rcx) { r.toggle_sidebar(w, rcx); })))
            .child(titlebar_icon_button("titlebar-bell", "icons/bell_ring.svg", 20,
                                        label(language, TextKey::ShowNotifications)))
            .child(std::move(new_group))
            .child(titlebar_icon_button("titlebar-back", "icons/arrow_left_md.svg", 20,
                                        label(language, TextKey::FocusBack))
                       .when(!can_back, [](ui::Div&& d) { return std::move(d).opacity(0.4F); })
                       .on_click(cx.listener(
                           [](RootView& r, const ui::ClickEvent&, ui::Window& w,
                              ui::Context<RootView>& rcx) { r.step_focus_history(true, w, rcx); })))
            .child(titlebar_icon_button("titlebar-forward", "icons/arrow_right_md.svg", 20,
                                        label(language, TextKey::FocusForward))
                       .when(!can_forward, [](ui::Div&& d) { return std::move(d).opacity(0.4F); })
                       .on_click(cx.listener([](RootView& r, const ui::ClickEvent&, ui::Window& w,
                                                ui::Context<RootView>& rcx) {
                           r.step_focus_history(false, w, rcx);
                       })));

    // This part takes the free width and may shrink to nothing. A long title therefore ends in an
    // ellipsis instead of pushing the right-hand buttons out of the window.
    ui::Div centre = ui::div()
                         .flex_row()
                         .items_center()
                         .flex_1()
                         .min_w(ui::px(0))
                         .gap(ui::px(6))
                         .ml(ui::px(10))
                         .child(ui::svg()
                                    .path("icons/folder.svg")
                                    .size(ui::px(16))
                                    .flex_none()
                                    .color(ui::rgb(0x8a83a6)))
                         .child(ui::div()
                                    .id("titlebar-title")
                                    .min_w(ui::px(0))
                                    .overflow_hidden()
                                    .text_ellipsis()
                                    .text_size(13)
                                    .font_weight(600)
                                    .text_color(ui::rgb(0xe6e2f2))
                                    .child(ui::text(std::move(title))));

    ui::Div right =
        ui::div()
            .flex_row()
            .items_center()
            .flex_none()
            .gap(ui::px(8))
            .pr(ui::px(8))
            .child(ui::div()
                       .flex_row()
                       .items_center()
                       .gap(ui::px(6))
                       .w(ui::px(280))
                       .min_w(ui::px(0))
                       .h(ui::px(24))
                       .padding_x(ui::px(8))
                       .bg(ui::rgb(0x171128))
                       .border(1)
                       .border_color(ui::rgb(0x2a2145))
                       .rounded(6)
                       .text_size(12)
                       .text_color(ui::rgb(0x8a83a6))
                       .child(ui::svg()
                                  .path("icons/search.svg")
                                  .size(ui::px(12))
                                  .flex_none()
                                  .color(ui::rgb(0x8a83a6)))
                       .child(ui::div().min_w(ui::px(0)).overflow_hidden().text_ellipsis().child(
                           ui::text(label(language, TextKey::SearchPlaceholder)))))
            .child(titlebar_icon_button("titlebar-settings", "icons/settings.svg", 24,
                                        label(language, TextKey::Settings))
                       .on_click(cx.listener([](RootView& r, const ui::ClickEvent&, ui::Window& w,
                                                ui::Context<RootView>& rcx) {
                           // The open state is read at the time of the click, so the button closes
                           // settings that are already open.
                           r.set_settings_open(!r.settings.read(rcx.app()).open, w, rcx);
                       })));

    // The middle glyph depends on the window state at this drawing: restore when it is maximised,
    // maximise otherwise.
    ui::Div captions = ui::div()
                           .flex_row()
                           .flex_none()
                           .h_full()
                           .child(caption_button(U'\uE921', ui::WindowControlArea::Minimize, false))
                           .child(caption_button(window.is_maximized() ? U'\uE923' : U'\uE922',
                                                 ui::WindowControlArea::Maximize, false))
                           .child(caption_button(U'\uE8BB', ui::WindowControlArea::Close, true));

    // The bar as a whole is the drag area, and the caption buttons inside it declare areas of
    // their own. Its height is the same constant that the update overlay uses as its top edge.
    return ui::div()
        .id("titlebar")
        .flex_row()
        .items_center()
        .flex_none()
        .w_full()
        .h(ui::px(titlebar_height_px))
        .bg(ui::rgb(0x100b1d))
        .border_b(1)
        .border_color(ui::rgb(0x211a37))
        .window_control_area(ui::WindowControlArea::Drag)
        .child(std::move(left))
        .child(std::move(centre))
        .child(std::move(right))
        .child(std::move(captions));
}

// Covers the window below the title bar while an update is required. The bar stays free, so the
// window can still be moved, minimised and closed.
ui::AnyElement render_update_overlay(RequiredUpdate update, model::Language language,
                                     const ui::FocusHandle& focus, ui::Context<RootView>&) {
    ui::Div card =
        ui::div()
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
                       .child(ui::text(label(language, TextKey::UpdateRequired))))
            .child(ui::div()
                       .text_color(ui::rgb(0xcdc7e0))
                       .child(ui::text(model::version_required_message(language, update.version))));
    // Without an address the card shows just the message, with no button.
    if (update.download_url) {
        // The handler runs long after this call, so it gets its own copy of the address.
        std::optional<std::string> address = update.download_url;
        card = std::move(card).child(ui::div().flex().child(
            button("update-required-download", std::nullopt, label(language, TextKey::Download))
                .on_click([address](const ui::ClickEvent&, ui::Window&, ui::App& app) {
                    // Only an https address is handed to the system; with any other scheme the
                    // click does nothing.
                    if (address && model::is_https_url(*address)) {
                        (void)app.open_url(*address);
                    }
                })));
    }
    // The occluding layer keeps the mouse from what lies beneath, and the tracked focus brings key
    // presses here.
    return ui::div()
        .id("update-required-overlay")
        .track_focus(focus)
        .absolute()
        .top(ui::px(titlebar_height_px))
        .right(ui::px(0))
        .bottom(ui::px(0))
        .left(ui::px(0))
        .flex()
        .center()
        .bg(ui::rgba(0x0b0716, 0.85F))
        .occlude()
        .on_key_down([](const ui::KeyDownEvent&, ui::Window& window, ui::App&) {
            // Keys that arrive here go no further, so the shortcuts in the root's own key handler
            // do not fire behind the overlay.
            window.stop_propagation();
        })
        .child(std::move(card));
}

// ---- Sidebar ----

SidebarActions sidebar_actions(ui::WeakEntity<RootView> root) {
    // Each action updates the root view through its weak handle and does nothing once it is gone.
    const auto on_root = [root](ui::App& app, auto body) { (void)root.update(app, body); };
    // The inner bodies capture the window and the arguments by reference, so the update has to run
    // them before it returns. The outer callbacks hold nothing but the weak handle and can be kept
    // for any length of time.
    SidebarActions actions;
    actions.open_sign_in = [on_root](ui::Window& window, ui::App& app) {
        on_root(app, [&](RootView& r, ui::Context<RootView>& cx) { r.open_sign_in(window, cx); });
    };
    actions.focus_changed = [on_root](ui::Window& window, ui::App& app) {
        on_root(app, [&](RootView& r, ui::Context<RootView>& cx) { r.focus_changed(window, cx); });
    };
    actions.request_access = [on_root](const std::string& machine_id, const std::string& name,
                                       ui::Window& window, ui::App& app) {
        on_root(app, [&](RootView& r, ui::Context<RootView>& cx) {
            r.request_access(machine_id, name, window, cx);
        });
    };
    actions.open_machine_tab = [on_root](const std::string& machine_id, ui::Window& window,
                                         ui::App& app) {
        on_root(app, [&](RootView& r, ui::Context<RootView>& cx) {
            r.open_machine_tab(machine_id, window, cx);
        });
    };
    actions.select_tab = [on_root](model::TabId tab, ui::Window& window, ui::App& app) {
        on_root(app,
                [&](RootView& r, ui::Context<RootView>& cx) { r.select_session(tab, window, cx); });
    };
    actions.set_help_open = [on_root](bool open, ui::App& app) {
        on_root(app, [&](RootView& r, ui::Context<RootView>& cx) {
            // A redraw is requested only when the state really changes, so repeated calls with the
            // same value cost nothing.
            if (r.help_menu_open != open) {
                r.help_menu_open = open;
                cx.notify();
            }
        });
    };
    actions.open_settings = [on_root](ui::Window& window, ui::App& app) {
        on_root(app, [&](RootView& r, ui::Context<RootView>& cx) {
            // Unlike the button in the title bar, this one opens the settings and does not toggle
            // them.
            r.set_settings_open(true, window, cx);
        });
    };
    return actions;
}

// ---- The root ----

void RootView::refresh_tab_strip_scroll() {
    // The slots of all tabs are collected, not just those of the active one; otherwise switching
    // tabs would throw away the scroll positions of the tab left behind.
    std::set<model::SlotId> slots;
    for (const model::Tab& tab : tabs.tabs()) {
        for (const auto& [slot, stack] : tab.slots) {
            slots.insert(slot);
        }
    }
    // Drops the handles of slots that no longer exist in any tab, so the map does not grow with
    // each split.
    std::erase_if(tab_strip_scroll,
                  [&](const auto& entry) { return !slots.contains(entry.first); });
    // For the active tab, each slot gets a handle together with the pane it last showed.
    for (const auto& [slot, stack] : tabs.active_tab().slots) {
        const PaneId shown = stack.panes[stack.active];
        const auto it = tab_strip_scroll.find(slot);
        if (it == tab_strip_scroll.end()) {
            // A new slot just remembers its pane and is not scrolled.
            tab_strip_scroll.emplace(slot, std::make_pair(ui::ScrollHandle(), shown));
        } else if (it->second.second != shown) {
            // The strip is scrolled only when the shown pane has changed. Doing so on each drawing
            // would undo the user's own scrolling.
            it->second.second = shown;
            it->second.first.scroll_to_item(stack.active);
        }
    }
}

// Makes one row per tab, described by the pane focused in that tab. It also has a side effect:
// paths whose branch needs a fresh lookup are added to branches_due, which render empties
// afterwards.
std::vector<SessionRow> RootView::session_rows(const std::vector<model::MachineRow>& rows,
                                               const std::string& this_machine,
                                               model::Language language, ui::App& app) {
    std::vector<SessionRow> sessions;
    const model::TabId active = tabs.active_tab().id;
    for (const model::Tab& tab : tabs.tabs()) {
        const PaneId pane = tab.focused;
        std::optional<std::string> machine_id;
        std::optional<std::string> machine_name;
        // Both values stay unset for a local pane, and the location below is then made from the
        // path alone.
        if (const model::PaneSpec* spec = tabs.pane_spec(pane); spec && spec->remote()) {
            machine_id = spec->remote()->machine;
            machine_name = machine_name_by_id(*machine_id, app);
        }
        std::optional<std::string> path;
        // A pane without a view, or one whose shell has not reported its folder, simply has no
        // path. The report is an OSC 7 URL and is turned into a path first.
        if (const auto it = term_views.find(pane); it != term_views.end()) {
            if (const auto& url = it->second.label.read(app).pwd) {
                path = cwd_from_osc7(*url);
            }
        }
        SessionRow row;
        if (auto shown = display_path(path, machine_name, home_dir)) {
            row.location = shown->text;
            if (shown->from_path && path) {
                // The walk runs on a worker: the folder is the program's choice and may sit on
                // a slow or automounted file system.
                CachedBranch cached = cached_branch(git_branches, *path, now_ms());
                // The cached branch is shown at once, even when a new lookup is due; that lookup
                // only updates a later drawing.
                row.branch = std::move(cached.branch);
                if (cached.due) {
                    branches_due.push_back(*path);
                }
            }
        }
        // A session belongs to this machine unless its remote machine has a row of its own. A
        // remote session whose machine is missing from the list is thus still shown, under this
        // machine.
        row.machine_id = this_machine;
        if (machine_id && std::ranges::any_of(rows, [&](const model::MachineRow& machine) {
                return machine.machine_id == *machine_id;
            })) {
            row.machine_id = *machine_id;
        }
        row.title = tab_title(pane, language, app);
        row.tab = tab.id;
        row.active = tab.id == active;
        row.status = 4;
        sessions.push_back(std::move(row));
    }
    return sessions;
}

namespace {

// Looks up one branch on a worker and stores the result in the root. The parameters are taken by
// value because a coroutine keeps those in its frame, while references could dangle after the
// first wait.
ui::Task<void> branch_lookup_task(ui::WeakEntity<RootView> weak, ui::AsyncApp app,
                                  std::string path) {
    // When the application is already gone there is no executor to run on, so the task ends
    // quietly.
    ui::App* live = app.get();
    if (live == nullptr) {
        co_return;
    }
    // The job reads the path from this frame, which outlives the wait.
    std::optional<std::string> branch =
        co_await live->background_executor().run([&path] { return look_up_branch(path); });
    (void)weak.update(app, [&](RootView& root, ui::Context<RootView>& cx) {
        // The running lookup is cleared before any redraw is requested, so that the redraw can
        // start the next one.
        root.branch_lookup.reset();
        // The old entry is compared before the store replaces it and before the branch is moved
        // away. A path seen for the first time counts as changed even if it has no branch.
        const BranchCacheEntry* before = root.git_branches.find(path);
        const bool changed = before == nullptr || before->branch != branch;
        // An unchanged result is stored too, because the new time is what keeps the path from
        // being due again straight away.
        root.git_branches.store(path, BranchCacheEntry{root.now_ms(), std::move(branch)});
        // A redraw also starts the walk of a path that waited for this one.
        if (changed || std::exchange(root.branch_lookup_waiting, false)) {
            cx.notify();
        }
    });
}

} // namespace

void RootView::look_up_branch_later(std::string path, ui::Context<RootView>& cx) {
    // One walk at a time, however slow it is: a file system that never answers then holds one
    // worker, never the whole pool the account and pairing tasks run on.
    if (branch_lookup) {
        // A path other than the running one is not kept, only the fact that something waited. With
        // A running, B and C are both dropped here; the redraw after A finds them due again,
        // starts B and leaves C for the round after. Asking for A once more sets nothing.
        branch_lookup_waiting = branch_lookup_waiting || *branch_lookup != path;
        return;
    }
    // Marked before the task is started, so a second path in the same drawing already sees a
    // lookup in progress.
    branch_lookup = path;
    cx.spawn(
        [](ui::WeakEntity<RootView> weak, ui::AsyncApp app, std::string path) {
            return branch_lookup_task(std::move(weak), std::move(app), std::move(path));
        },
        std::move(path));
}

// Puts the window together. The order inside matters in a few places: machine rows come before
// session rows, the due branches are taken after the rows were made, and the scroll handles are
// refreshed before the panes are drawn.
ui::AnyElement RootView::render(ui::Window& window, ui::Context<RootView>& cx) {
    ui::App& app = cx.app();
    const model::Language language = Services::global(app).language;
    std::string title = tab_title(focused_pane(), language, app);
    ui::AnyElement titlebar = render_titlebar(*this, language, std::move(title), window, cx);

    std::optional<ui::AnyElement> sidebar;
    // With the sidebar closed none of this is computed, and no branch lookup is started either.
    if (sidebar_open) {
        const AccountService& service = account.read(app);
        const PairingPanel& panel = pairing.read(app);
        const std::vector<model::MachineInfo> machines =
            machine_list(service.machines(), device_name);
        // machine_list guarantees an entry for this machine, so the loop finds one. The start
        // value is the id that the added local entry carries.
        std::string this_machine = "local";
        for (const model::MachineInfo& machine : machines) {
            if (machine.is_this_machine) {
                this_machine = machine.machine_id;
                break;
            }
        }
        const model::Links links{panel.view.links};
        const model::MachineTexts& codes = panel.view.codes;
        SidebarInput input;
        // These rows have to exist before the session rows, which check their machine ids against
        // them.
        input.rows = model::sidebar_machine_rows(
            machines,
            [&](std::string_view machine_id) {
                return model::remote_pane_error(links, machine_id, codes);
            },
            model::LocalClock{static_cast<std::int64_t>(std::time(nullptr)), os::utc_offset_at},
            language);
        // An unset picker means it is closed; an empty list means it is open with no machine to
        // offer.
        if (panel.picker_open) {
            std::vector<PickerEntry> entries;
            // The list is a temporary that belongs to this loop, so its strings can be moved out.
            for (RequestableMachine& machine : requestable_machines(machines, links)) {
                entries.push_back(
                    {std::move(machine.machine_id), std::move(machine.name), machine.online});
            }
            input.picker = std::move(entries);
        }
        for (SessionRow& row : session_rows(input.rows, this_machine, language, app)) {
            input.sessions.push_back({std::move(row.machine_id), std::move(row.title),
                                      std::move(row.location), std::move(row.branch), row.tab,
                                      row.active});
        }
        // The member is emptied before the loop, so a path is handed over once per drawing. If no
        // lookup is running the first path starts one, and the other paths only mark that
        // something waits.
        for (std::string& path : std::exchange(branches_due, {})) {
            look_up_branch_later(std::move(path), cx);
        }
        // Moved only at this point, because the session rows above still needed the id.
        input.this_machine_id = std::move(this_machine);
        input.account = account;
        input.pairing = pairing;
        input.help_open = help_menu_open;
        input.language = language;
        sidebar = render_sidebar(input, sidebar_actions(cx.weak_entity()), app);
    }

    std::optional<ui::AnyElement> update_overlay;
    // Built only while an update is required; the tree has no such layer otherwise.
    if (auto update = required_update(app)) {
        update_overlay = render_update_overlay(std::move(*update), language, focus_handle, cx);
    }
    const bool settings_open = settings.read(app).open;
    const bool sign_in_open = sign_in.read(app).open;
    const bool pairing_open = pairing.read(app).open;

    // Has to come before the panes: it creates the handles that the tab strips look up, so a new
    // slot tracks its scrolling from the first drawing.
    refresh_tab_strip_scroll();
    ui::AnyElement panes = render_panes(*this, language, window, cx);

    // The zero minimum width lets this column shrink below the width of its content, so wide panes
    // are clipped and do not push the layout apart.
    ui::Div content = ui::div()
                          .flex_col()
                          .flex_1()
                          .min_w(ui::px(0))
                          .h_full()
                          .relative_position()
                          .overflow_hidden()
                          .bg(ui::rgb(0x0b0716))
                          .child(std::move(panes));
    // The sidebar comes first when there is one. The content takes whatever width is left, which
    // is the full row with the sidebar closed.
    ui::Div body = ui::div().flex_row().flex_1().min_h(ui::px(0)).w_full();
    if (sidebar) {
        body = std::move(body).child(std::move(*sidebar));
    }
    body = std::move(body).child(std::move(content));

    // Two key handlers with different timing: the capturing one sees a key on its way down, before
    // the focused view, so Escape can close a menu first. The other sees what comes back up
    // without having been stopped.
    ui::Div root =
        ui::div()
            .id("root")
            .size_full()
            .relative_position()
            .flex_col()
            .bg(ui::rgb(0x0b0716))
            .text_color(ui::rgb(0xcdc7e0))
            .font(interface_font())
            .text_size(13)
            .line_height(ui::LineHeight{ui::LineHeight::Kind::Factor, 1.4F})
            .capture_key_down(
                cx.listener([](RootView& r, const ui::KeyDownEvent& event, ui::Window& w,
                               ui::Context<RootView>& rcx) { r.escape_menus(event, w, rcx); }))
            .on_key_down(
                cx.listener([](RootView& r, const ui::KeyDownEvent& event, ui::Window& w,
                               ui::Context<RootView>& rcx) { r.on_key_down(event, w, rcx); }))
            .child(std::move(titlebar))
            .child(std::move(body));
    // Overlays from the lowest to the top one; each covers what lies beneath.
    if (pairing_open) {
        root = std::move(root).child(pairing);
    }
    if (settings_open) {
        root = std::move(root).child(settings);
    }
    if (sign_in_open) {
        root = std::move(root).child(sign_in);
    }
    // Added last so that it also covers an open sign-in, settings or pairing layer; none of them
    // can be used to get past a required update.
    if (update_overlay) {
        root = std::move(root).child(std::move(*update_overlay));
    }
    return root;
}

} // namespace korvan::app
