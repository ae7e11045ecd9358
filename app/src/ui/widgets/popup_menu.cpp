/*
 * Builds the application's drop-down menus. Two functions turn a language and a set of actions
 * into a list of items, and popup_menu turns such a list into a floating element placed by a
 * corner and a vertical offset. Each action is moved from the caller's struct into its item and
 * from there into the row's click handler, so a list serves for one menu. The close action is
 * shared instead: the enabled rows and the handler for presses outside the menu all hold it.
 */
#include <korvan/app/ui/popup_menu.hpp>
#include <korvan/app/ui/widgets.hpp>
#include <korvan/ui/div.hpp>

#include <string>
#include <utility>

namespace korvan::app {

ui::AnyElement popup_menu(std::vector<MenuItem> items, MenuCloseAction close, ui::Corner corner,
                          float vertical_offset) {
    std::vector<ui::AnyElement> rows;
    // Disabled items are counted too, so the ids run 0, 1, 2 in list order and no two rows of one
    // menu share an id.
    std::uint64_t index = 0;
    for (MenuItem& item : items) {
        const std::optional<std::string_view> shortcut = item.shortcut;
        // An empty action is what marks an item as disabled. This is read before the action is
        // moved into the click handler, because the label's colour further down still depends on
        // it.
        const bool enabled = static_cast<bool>(item.action);
        ui::Div row = ui::div()
                          .id(ui::ElementId("menu-item", index++))
                          .flex_row()
                          .items_center()
                          .gap(ui::px(24))
                          .mx(ui::px(4))
                          .padding_x(ui::px(8))
                          .padding_y(ui::px(5))
                          .rounded(4);
        // A disabled row gets no pointer, hover or click handler, so pressing it neither runs
        // anything nor closes the menu.
        if (enabled) {
            row = std::move(row)
                      .cursor_pointer()
                      .hover([](ui::Style& style) { style.background = ui::rgb(palette::hover); })
                      .on_click([action = std::move(item.action),
                                 close](const ui::ClickEvent&, ui::Window& window, ui::App& app) {
                          // The command runs first; the menu goes once it has.
                          action(window, app);
                          (*close)(app);
                      });
        }
        // The label takes the free width and, with a minimum of 0, may shrink below its text and
        // end in an ellipsis; the shortcut keeps its full width.
        rows.emplace_back(
            std::move(row)
                .child(ui::div()
                           .flex_1()
                           .min_w(ui::px(0))
                           .overflow_hidden()
                           .text_ellipsis()
                           .text_color(ui::rgb(enabled ? palette::text : palette::muted_text))
                           .child(ui::text(std::move(item.label))))
                .when(shortcut.has_value(), [shortcut](ui::Div row) {
                    return std::move(row).child(
                        ui::div()
                            .flex_none()
                            .text_size(11)
                            .text_color(ui::rgb(palette::muted_text))
                            .child(ui::text(ui::SharedString::from_static(*shortcut))));
                }));
    }
    ui::Div menu = ui::div()
                       .flex_col()
                       .min_w(ui::px(220))
                       .padding_y(ui::px(4))
                       .bg(ui::rgb(palette::surface))
                       .border(1)
                       .border_color(ui::rgb(palette::surface_border))
                       .rounded(8)
                       .font(interface_font())
                       .text_size(13)
                       // Presses on the menu's own padding must not reach what lies below it.
                       .occlude()
                       .on_mouse_down_out([close](const ui::MouseDownEvent&, ui::Window&,
                                                  ui::App& app) { (*close)(app); })
                       .children(std::move(rows));
    return ui::deferred(ui::anchored()
                            .anchor(corner)
                            .offset(ui::Point{0, vertical_offset})
                            .snap_to_window_with_margin(8)
                            .child(std::move(menu)))
        .with_priority(1);
}

std::string_view docs_address() {
    // The address is a macro, so changing it takes a rebuild.
    return KORVAN_DOCS_URL;
}

std::string_view source_address() {
    return KORVAN_SOURCE_URL;
}

namespace {

ui::SharedString label(model::Language language, model::TextKey key) {
    return ui::SharedString::from_static(model::ui_text(language, key));
}

} // namespace

// Rows appear in the order of the pushes. The shortcut strings are display text: nothing here
// binds the keys, so a binding changed elsewhere has to be changed here as well.
std::vector<MenuItem> new_options_menu_items(model::Language language, NewOptionsActions actions) {
    std::vector<MenuItem> items;
    items.push_back({label(language, model::TextKey::NewWorkspace),
                     std::move(actions.new_workspace), "Ctrl+Shift+N"});
    items.push_back({label(language, model::TextKey::NewTerminalTab),
                     std::move(actions.new_terminal_tab), "Ctrl+Shift+T"});
    return items;
}

// Items given std::nullopt get no shortcut column. An action left empty in the struct still yields
// its row, shown in the muted colour.
std::vector<MenuItem> help_menu_items(model::Language language, HelpActions actions) {
    std::vector<MenuItem> items;
    items.push_back({label(language, model::TextKey::SettingsEllipsis),
                     std::move(actions.open_settings), "Ctrl+,"});
    items.push_back({label(language, model::TextKey::CheckForUpdates),
                     std::move(actions.check_for_updates), std::nullopt});
    items.push_back(
        {label(language, model::TextKey::Docs), std::move(actions.open_docs), std::nullopt});
    items.push_back({label(language, model::TextKey::GitHub), std::move(actions.open_source_page),
                     std::nullopt});
    return items;
}

} // namespace korvan::app
