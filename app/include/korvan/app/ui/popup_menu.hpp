#pragma once

// A small floating list of commands, each with a label and an optional shortcut text, anchored
// where the caller places it, kept inside the window and drawn above everything else. It closes
// through its owner's close action: after any of its commands runs, or on a press outside it.

#include <korvan/model/ui_text.hpp>
#include <korvan/ui/app.hpp>
#include <korvan/ui/element.hpp>
#include <korvan/ui/geometry.hpp>
#include <korvan/ui/window.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace korvan::app {

using MenuAction = std::function<void(ui::Window&, ui::App&)>;

// An item without an action is shown disabled: muted, and a press on it does nothing.
struct MenuItem {
    ui::SharedString label;
    MenuAction action;
    std::optional<std::string_view> shortcut;
};

// Clears the owner's open flag (re-rendering the owner when it was set); does nothing once the
// owner is gone.
using MenuCloseAction = std::shared_ptr<const std::function<void(ui::App&)>>;

template <class Owner>
MenuCloseAction menu_close_action(ui::WeakEntity<Owner> owner, bool Owner::*open_flag) {
    return std::make_shared<const std::function<void(ui::App&)>>(
        [owner = std::move(owner), open_flag](ui::App& app) {
            (void)owner.update(app, [open_flag](Owner& value, ui::Context<Owner>& cx) {
                if (value.*open_flag) {
                    value.*open_flag = false;
                    cx.notify();
                }
            });
        });
}

// The menu element: `corner` of the menu sits on the point where it is placed, moved down by
// `vertical_offset` pixels (negative moves it up), and the menu is kept 8 px inside the window.
// It is positioned absolutely, so the point is the origin of the box it is a child of: hang it
// from a zero-sized absolute box at the anchor (for example at top 100% of the button's box).
ui::AnyElement popup_menu(std::vector<MenuItem> items, MenuCloseAction close, ui::Corner corner,
                          float vertical_offset);

template <class Owner>
ui::AnyElement popup_menu(std::vector<MenuItem> items, ui::WeakEntity<Owner> owner,
                          bool Owner::*open_flag, ui::Corner corner, float vertical_offset) {
    return popup_menu(std::move(items), menu_close_action(std::move(owner), open_flag), corner,
                      vertical_offset);
}

// The title bar's new-options menu: anchored top-left, opening downwards.
inline constexpr ui::Corner new_options_menu_corner = ui::Corner::TopLeft;
inline constexpr float new_options_menu_offset = 4;
struct NewOptionsActions {
    MenuAction new_workspace;
    MenuAction new_terminal_tab;
};
std::vector<MenuItem> new_options_menu_items(model::Language language, NewOptionsActions actions);

// The sidebar's help menu: anchored bottom-left, opening upwards.
inline constexpr ui::Corner help_menu_corner = ui::Corner::BottomLeft;
inline constexpr float help_menu_offset = -4;
// Where the last two help items lead: build settings (KORVAN_DOCS_URL, KORVAN_SOURCE_URL), empty
// by default, so that no one else's address receives our users. Without one the item is disabled.
std::string_view docs_address();
std::string_view source_address();
struct HelpActions {
    MenuAction open_settings;
    MenuAction check_for_updates;
    MenuAction open_docs;
    MenuAction open_source_page;
};
std::vector<MenuItem> help_menu_items(model::Language language, HelpActions actions);

} // namespace korvan::app
