/*
 * Builds the sidebar as a fresh element tree on each call: header, machines section with an
 * optional picker, scrolling machine and session list, and footer. render_sidebar reads the input
 * and the account state, and small helpers turn single rows into elements. Nothing is kept here
 * between calls: whether the picker or the help menu shows comes in with the input, and clicks go
 * out through one shared copy of the actions or through updates to the account and pairing
 * entities. picker_entries works out which machines the picker may offer, and select_session_tab
 * switches tabs while keeping focus and pane history in step.
 */
#include <korvan/app/ui/popup_menu.hpp>
#include <korvan/app/ui/screens/screen_style.hpp>
#include <korvan/app/ui/screens/sidebar.hpp>
#include <korvan/app/ui/widgets.hpp>
#include <korvan/model/core_client.hpp>
#include <korvan/ui/div.hpp>

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace korvan::app {
namespace {

using model::AccountState;
using model::TextKey;

namespace colour {
inline constexpr std::uint32_t background = 0x100b1d;
// Drawn both as the sidebar's right edge and as the line above the footer, so a change here moves
// both together.
inline constexpr std::uint32_t rule = 0x211a37;
// Shared by online picker entries and inactive session rows; the active session keeps its own
// background under the pointer.
inline constexpr std::uint32_t hover = 0x161026;
inline constexpr std::uint32_t active_session = 0x1a1430;
inline constexpr std::uint32_t active_title = 0xf1f5ff;
inline constexpr std::uint32_t stripe = 0x6a1b9a;
} // namespace colour

// A URL that does not pass the https check is dropped silently, and the result of open_url is
// discarded, so the caller learns of neither case. The docs, source and update download links all
// go through here.
void open_if_https(ui::App& app, const std::string& url) {
    if (model::is_https_url(url)) {
        (void)app.open_url(url);
    }
}

// The radius is far above half of the 6 px side, which makes the square a circle. flex_none keeps
// it at full size when a long name next to it takes up the row.
ui::AnyElement dot(bool online) {
    return ui::div().size(ui::px(6)).rounded(9999).flex_none().bg(
        ui::rgb(online ? screen::success : screen::muted));
}

// The zero minimum width lets the text box shrink below the width of its content; without it a
// long path would push the row wider instead of ending in an ellipsis.
ui::AnyElement detail_line(std::string text) {
    return ui::div().flex_row().child(ui::div()
                                          .flex_1()
                                          .min_w(ui::px(0))
                                          .overflow_hidden()
                                          .text_ellipsis()
                                          .text_size(11)
                                          .text_color(ui::rgb(screen::muted))
                                          .child(ui::text(std::move(text))));
}

// Offline entries stay in the list at half opacity with no click handler, so the user can see the
// machine but cannot ask it for access.
ui::AnyElement picker(const std::vector<PickerEntry>& entries, model::Language language,
                      const std::shared_ptr<const SidebarActions>& actions) {
    std::vector<ui::AnyElement> children;
    // An open picker with nothing to offer still shows one muted line of text, so the add button
    // never opens an empty box.
    if (entries.empty()) {
        children.emplace_back(
            ui::div()
                .padding_y(ui::px(6))
                .padding_x(ui::px(10))
                .text_color(ui::rgb(screen::muted))
                .child(ui::text(screen::label(language, TextKey::NoOtherMachines))));
    }
    // Counts offline entries too, so an entry's element id is its position in the list and stays
    // unique within the picker.
    std::uint64_t index = 0;
    for (const PickerEntry& entry : entries) {
        children.emplace_back(
            ui::div()
                .id(ui::ElementId("sidebar-picker", index++))
                .flex_row()
                .items_center()
                .gap(ui::px(8))
                .padding_y(ui::px(6))
                .padding_x(ui::px(10))
                .when(entry.online,
                      [&](ui::Div d) {
                          return std::move(d)
                              .cursor_pointer()
                              .hover([](ui::Style& style) {
                                  style.background = ui::rgb(colour::hover);
                              })
                              .on_click([actions, id = entry.machine_id,
                                         name = entry.name](const ui::ClickEvent&,
                                                            ui::Window& window, ui::App& app) {
                                  // The id and name were copied into the handler and actions is
                                  // held by shared pointer, because the click arrives after the
                                  // entries reference of this render may be gone.
                                  actions->request_access(id, name, window, app);
                              });
                      })
                .when(!entry.online, [](ui::Div d) { return std::move(d).opacity(0.5f); })
                .child(ui::div()
                           .flex_1()
                           .min_w(ui::px(0))
                           .overflow_hidden()
                           .text_ellipsis()
                           .text_color(ui::rgb(screen::text))
                           .child(ui::text(entry.name)))
                .child(dot(entry.online)));
    }
    return ui::div()
        .id("sidebar-picker-list")
        .flex_col()
        .mr(ui::px(10))
        .mb(ui::px(6))
        .ml(ui::px(10))
        .padding_y(ui::px(4))
        .rounded(8)
        .border(1)
        .border_color(ui::rgb(screen::border))
        .bg(ui::rgb(screen::panel))
        .text_size(11)
        .children(std::move(children));
}

// Stacks up to three lines: icon, name and dot; an offline label; and an access control. The index
// goes into the ids of the row and its control, so callers must give each row a different one.
ui::AnyElement machine_row(const model::MachineRow& row, std::uint64_t index,
                           model::Language language,
                           const std::shared_ptr<const SidebarActions>& actions) {
    // The name can shrink and end in an ellipsis, while the label that may follow it is flex_none,
    // so in a narrow row the name gives way first.
    std::vector<ui::AnyElement> name_block;
    name_block.emplace_back(ui::div()
                                .min_w(ui::px(0))
                                .overflow_hidden()
                                .text_ellipsis()
                                .text_size(12)
                                .font_weight(ui::font_weight::semibold)
                                .text_color(ui::rgb(screen::text))
                                .child(ui::text(row.name)));
    // Absent for rows that carry no such label. A label "X" is shown as "· X" right after the
    // name.
    if (row.this_label) {
        name_block.emplace_back(ui::div()
                                    .flex_none()
                                    .text_size(11)
                                    .text_color(ui::rgb(screen::muted))
                                    .child(ui::text(fmt::format("· {}", *row.this_label))));
    }
    std::vector<ui::AnyElement> lines;
    lines.emplace_back(ui::div()
                           .flex_row()
                           .items_center()
                           .gap(ui::px(8))
                           .child(ui::svg()
                                      .path(row.not_mac ? "icons/desktop.svg" : "icons/laptop.svg")
                                      .size(ui::px(16))
                                      .flex_none()
                                      .color(ui::rgb(screen::muted)))
                           .child(ui::div()
                                      .flex_row()
                                      .items_center()
                                      .gap(ui::px(4))
                                      .flex_1()
                                      .min_w(ui::px(0))
                                      .children(std::move(name_block)))
                           .child(dot(row.online)));
    // The 24 px indent equals the 16 px icon plus the 8 px gap of the first line, so this text
    // starts exactly under the machine name. The access line below uses the same indent and must
    // change with it.
    if (row.offline_label) {
        lines.emplace_back(ui::div()
                               .pl(ui::px(24))
                               .text_size(11)
                               .text_color(ui::rgb(screen::muted))
                               .child(ui::text(*row.offline_label)));
    }
    // A row without an access value gets no third line at all. The alternatives are tested by
    // asking for a pointer to each one, which is null when the value holds something else.
    if (row.access) {
        ui::AnyElement access;
        if (row.access->get<model::MachineAccess::Ready>() != nullptr) {
            access = button(ui::ElementId("sidebar-open", index), std::nullopt,
                            screen::label(language, TextKey::Open))
                         .text_size(11)
                         .on_click([actions, id = row.machine_id](
                                       const ui::ClickEvent&, ui::Window& window, ui::App& app) {
                             // The handler carries the machine id and not the row index, so it
                             // still reaches the right machine if the list changes order before
                             // the click.
                             actions->open_machine_tab(id, window, app);
                         });
        } else if (row.access->get<model::MachineAccess::NoLink>() != nullptr) {
            access = button(ui::ElementId("sidebar-request-access", index), std::nullopt,
                            screen::label(language, TextKey::RequestAccess), ButtonLook::Secondary)
                         .text_size(11)
                         .on_click([actions, id = row.machine_id, name = row.name](
                                       const ui::ClickEvent&, ui::Window& window, ui::App& app) {
                             // Calls the same action as an entry in the picker, so both ways of
                             // asking for access behave alike.
                             actions->request_access(id, name, window, app);
                         });
        } else {
            access = ui::div()
                         .id(ui::ElementId("sidebar-code", index))
                         .text_size(11)
                         .text_color(ui::rgb(screen::link))
                         .child(ui::text(model::format_device_code(
                             row.access->get<model::MachineAccess::Failed>()->text)));
        }
        lines.emplace_back(
            ui::div().flex_row().pt(ui::px(4)).pl(ui::px(24)).child(std::move(access)));
    }
    // Dimming follows row.offline, while the dot follows row.online and the text line follows
    // offline_label. The three are read separately, so whoever fills the row must keep them in
    // agreement. Dimming does not remove the access control or its handler.
    return ui::div()
        .id(ui::ElementId("sidebar-machine", index))
        .flex_col()
        .pt(ui::px(8))
        .pr(ui::px(14))
        .pb(ui::px(4))
        .pl(ui::px(14))
        .when(row.offline, [](ui::Div d) { return std::move(d).opacity(0.5f); })
        .children(std::move(lines));
}

// The index must be unique across the sessions of all machines, because the rows of every machine
// end up as siblings in one list.
ui::AnyElement session_row(const SidebarSession& session, std::uint64_t index,
                           const std::shared_ptr<const SidebarActions>& actions) {
    std::vector<ui::AnyElement> content;
    content.emplace_back(ui::div().flex_row().items_center().gap(ui::px(8)).child(
        ui::div()
            .flex_1()
            .min_w(ui::px(0))
            .overflow_hidden()
            .text_ellipsis()
            .text_size(12)
            .font_weight(ui::font_weight::semibold)
            .text_color(ui::rgb(session.active ? colour::active_title : screen::text))
            .child(ui::text(session.title))));
    // Branch and directory are each optional and add their own line, so a row is one to three
    // lines high. A branch named main reads "⎇ main" and comes above the directory.
    if (session.branch) {
        content.push_back(detail_line(fmt::format("\u2387 {}", *session.branch)));
    }
    if (session.cwd) {
        content.push_back(detail_line(*session.cwd));
    }
    // The relative position makes this row the frame for the absolutely placed stripe below;
    // without it the stripe would be laid out against some outer element.
    return ui::div()
        .id(ui::ElementId("sidebar-session", index))
        .relative_position()
        .flex_col()
        .mt(ui::px(2))
        .mr(ui::px(8))
        .mb(ui::px(2))
        .ml(ui::px(8))
        .rounded(6)
        .border(1)
        .cursor_pointer()
        .when(session.active,
              [](ui::Div d) {
                  // Both states share the 1 px border set above and differ just in its colour, so
                  // switching the active session does not shift the text.
                  return std::move(d)
                      .bg(ui::rgb(colour::active_session))
                      .border_color(ui::rgb(screen::border));
              })
        .when(!session.active,
              [](ui::Div d) {
                  // A fully transparent border still takes up its pixel, which keeps inactive rows
                  // the same size as the active one.
                  return std::move(d).border_color(ui::rgba(0, 0)).hover([](ui::Style& style) {
                      style.background = ui::rgb(colour::hover);
                  });
              })
        .on_click([actions, tab = session.tab_id](const ui::ClickEvent&, ui::Window& window,
                                                  ui::App& app) {
            // The tab id was captured by value, so the handler does not depend on the session list
            // of this render.
            actions->select_tab(tab, window, app);
        })
        .child(ui::div()
                   .absolute()
                   .top(ui::px(0))
                   .bottom(ui::px(0))
                   .left(ui::px(0))
                   .w(ui::px(3))
                   .with_style([](ui::Style& style) {
                       // Matches the row's own radius of 6, so the stripe does not stick out past
                       // the rounded left corners. The stripe is 3 px wide and the text block
                       // starts at 12 px, which leaves 9 px between them.
                       style.corner_radii.top_left = 6;
                       style.corner_radii.bottom_left = 6;
                   })
                   .bg(ui::rgba(colour::stripe, 0.95f)))
        .child(ui::div()
                   .flex_col()
                   .gap(ui::px(2))
                   .pt(ui::px(6))
                   .pr(ui::px(8))
                   .pb(ui::px(6))
                   .pl(ui::px(12))
                   .children(std::move(content)));
}

} // namespace

// Offers the machines that are neither this one nor already linked, in their incoming order. With
// A as this machine, B linked and C neither, the result is C alone; if nothing is left the result
// is empty, which the picker shows as a message.
std::vector<PickerEntry> picker_entries(const std::vector<model::MachineInfo>& machines,
                                        const std::vector<model::RemoteLink>& links) {
    const model::Links saved{links};
    std::vector<PickerEntry> entries;
    for (const model::MachineInfo& machine : machines) {
        if (machine.is_this_machine || model::Links::find(saved, machine.machine_id) != nullptr) {
            continue;
        }
        // The online flag is passed on and not used as a filter, since the picker itself decides
        // how offline machines look.
        entries.push_back({machine.machine_id, machine.name, machine.online});
    }
    return entries;
}

ui::AnyElement render_sidebar(const SidebarInput& input, const SidebarActions& actions_in,
                              ui::App& app) {
    // One copy per render, shared by all handlers. They run after this function has returned, when
    // the caller's actions_in may no longer exist.
    const auto actions = std::make_shared<const SidebarActions>(actions_in);
    const model::Language language = input.language;
    // This reference serves the current render only. Handlers capture the account entity instead
    // and read it again when they run.
    const AccountService& account = input.account.read(app);
    // Picks the tooltip of the add button and nothing else; the click makes its own check.
    const bool signed_in = account.state().is<AccountState::LoggedIn>();

    // Header.
    ui::AnyElement header =
        ui::div()
            .flex_row()
            .items_center()
            .gap(ui::px(8))
            .pt(ui::px(12))
            .pr(ui::px(14))
            .pb(ui::px(2))
            .pl(ui::px(14))
            .child(ui::svg().path("icons/logo.svg").size(ui::px(18)).flex_none().own_colors())
            .child(ui::div()
                       .text_size(14)
                       .font_weight(ui::font_weight::semibold)
                       .text_color(ui::rgb(screen::text))
                       .child(ui::text(screen::label(language, TextKey::AppName))));

    // The machines section: the heading with the add button, and the picker.
    const ui::Entity<AccountService> account_entity = input.account;
    // Copied out of input so that the handlers below can capture the entity by value and do not
    // hold a reference to input.
    const ui::Entity<PairingPanel> pairing = input.pairing;
    // The group name ties the icon's hover colour to the whole 24 px button, so the icon lights up
    // even when the pointer is beside its 18 px drawing.
    ui::Div add_button =
        ui::div()
            .id("sidebar-add-machine")
            .group("sidebar-add-machine")
            .size(ui::px(24))
            .flex()
            .center()
            .rounded(4)
            .cursor_pointer()
            .tooltip(tooltip_builder(
                screen::label(language, signed_in ? TextKey::AddMachine : TextKey::SignInEllipsis)))
            .on_click([actions, account_entity, pairing](const ui::ClickEvent&, ui::Window& window,
                                                         ui::App& click_app) {
                // Sign-in may have changed since the button was drawn, so the state is read
                // afresh. A signed-out user is sent to sign in and the picker is left untouched.
                if (!account_entity.read(click_app).state().is<AccountState::LoggedIn>()) {
                    actions->open_sign_in(window, click_app);
                    return;
                }
                // The toggle comes before focus_changed, so that whatever reacts to the focus
                // change already finds the picker in its new state.
                picker_toggle_update(pairing, click_app);
                actions->focus_changed(window, click_app);
            })
            .child(ui::svg()
                       .path("icons/add_plus.svg")
                       .size(ui::px(18))
                       .color(ui::rgb(screen::muted))
                       .group_hover_color("sidebar-add-machine", ui::rgb(screen::text)));
    std::vector<ui::AnyElement> section_children;
    section_children.emplace_back(
        ui::div()
            .flex_row()
            .items_center()
            .justify_between()
            .pt(ui::px(10))
            .pr(ui::px(14))
            .pb(ui::px(4))
            .pl(ui::px(14))
            .text_size(10.5f)
            .font_weight(500)
            .text_color(ui::rgb(screen::muted))
            .child(ui::text(screen::label(language, TextKey::MachinesHeader)))
            .child(std::move(add_button)));
    // A set value means the picker is open, even when the list inside is empty; an unset value
    // means it is closed.
    if (input.picker) {
        section_children.push_back(picker(*input.picker, language, actions));
    }
    // The add button lies inside this section, so pressing it while the picker is open does not
    // count as a press outside. Otherwise the press would close the picker and the click that
    // follows would toggle it open again.
    ui::AnyElement machines_section =
        ui::div()
            .id("sidebar-machines")
            .flex_col()
            .flex_none()
            .when(input.picker.has_value(),
                  [actions, pairing](ui::Div d) {
                      // A press anywhere else closes the picker; the press itself goes on.
                      return std::move(d).on_mouse_down_out(
                          [actions, pairing](const ui::MouseDownEvent&, ui::Window& window,
                                             ui::App& press_app) {
                              // Closes outright where the add button toggles, and again does so
                              // before announcing the focus change. The handler is attached just
                              // while the picker is open, so other presses cost nothing.
                              picker_close_update(pairing, press_app);
                              actions->focus_changed(window, press_app);
                          });
                  })
            .children(std::move(section_children));

    // The machine list with each machine's sessions.
    std::vector<ui::AnyElement> list;
    std::uint64_t row_index = 0;
    for (const model::MachineRow& row : input.rows) {
        list.push_back(machine_row(row, row_index++, language, actions));
        // This machine's sessions are left out while it cannot be opened, though its own row has
        // already been added. Sessions of other machines are listed whatever their can_open says.
        if (row.machine_id == input.this_machine_id && !row.can_open) {
            continue;
        }
        // Restarts for each machine but counts every session, matching or not, so the index is the
        // position in input.sessions. With sessions on A, B, A, machine A gets 0 and 2 and machine
        // B gets 1; counting matches alone would give both a 0 and repeat an id. A session whose
        // machine has no row is not shown.
        std::uint64_t session_index = 0;
        for (const SidebarSession& session : input.sessions) {
            if (session.machine_id == row.machine_id) {
                list.push_back(session_row(session, session_index, actions));
            }
            ++session_index;
        }
    }
    // Takes the height its siblings leave. The zero minimum height lets it become shorter than its
    // rows, which is what makes it scroll instead of pushing the footer down.
    ui::AnyElement machine_list = ui::div()
                                      .id("sidebar-list")
                                      .flex_col()
                                      .flex_1()
                                      .min_h(ui::px(0))
                                      .overflow_y_scroll()
                                      .children(std::move(list));

    // The footer: help, version, update pill.
    const bool help_open = input.help_open;
    // Button and menu share one relatively positioned parent, so the menu is placed from the
    // button and moves with it.
    std::vector<ui::AnyElement> anchor_children;
    anchor_children.emplace_back(
        ui::div()
            .id("sidebar-help")
            .group("sidebar-help")
            .size(ui::px(22))
            .flex()
            .center()
            .rounded(6)
            .cursor_pointer()
            .tooltip(tooltip_builder(screen::label(language, TextKey::Help)))
            .capture_any_mouse_down([actions, help_open](const ui::MouseDownEvent&,
                                                         ui::Window& window, ui::App& press_app) {
                // A press on the button closes an open menu, and its release must not reopen it.
                if (help_open) {
                    // help_open is the value from the last render, not a live one. With the menu
                    // closed this handler does nothing and the press goes on to the click handler
                    // below.
                    actions->set_help_open(false, press_app);
                    window.stop_propagation();
                }
            })
            .on_click([actions, help_open](const ui::ClickEvent&, ui::Window&, ui::App& click_app) {
                actions->set_help_open(!help_open, click_app);
            })
            .child(ui::svg()
                       .path("icons/circle_help.svg")
                       .size(ui::px(14))
                       .color(ui::rgb(screen::muted))
                       .group_hover_color("sidebar-help", ui::rgb(screen::text))));
    // The menu is part of the tree only while open, and its actions are rebuilt on each such
    // render.
    if (help_open) {
        HelpActions help;
        help.open_settings = [actions](ui::Window& window, ui::App& menu_app) {
            actions->open_settings(window, menu_app);
        };
        help.check_for_updates = [actions, account_entity](ui::Window& window, ui::App& menu_app) {
            // The check is started on the account service before settings open, so the settings
            // screen comes up with the request already made.
            account_entity.update(menu_app,
                                  [](AccountService& service, ui::Context<AccountService>& cx) {
                                      service.check_updates(cx);
                                  });
            actions->open_settings(window, menu_app);
        };
        // An address the build does not name leaves its item without an action: disabled.
        if (!docs_address().empty()) {
            help.open_docs = [](ui::Window&, ui::App& menu_app) {
                open_if_https(menu_app, std::string(docs_address()));
            };
        }
        if (!source_address().empty()) {
            help.open_source_page = [](ui::Window&, ui::App& menu_app) {
                open_if_https(menu_app, std::string(source_address()));
            };
        }
        // Lets popup_menu close itself through the same set_help_open call as the button, so the
        // open state has a single owner outside this function.
        auto close = std::make_shared<const std::function<void(ui::App&)>>(
            [actions](ui::App& menu_app) { actions->set_help_open(false, menu_app); });
        // The absolute wrapper takes the menu out of the layout, so opening it does not push the
        // version text or the update pill aside.
        anchor_children.emplace_back(ui::div().absolute().top(ui::px(0)).left(ui::px(0)).child(
            popup_menu(help_menu_items(language, std::move(help)), std::move(close),
                       help_menu_corner, help_menu_offset)));
    }
    std::vector<ui::AnyElement> footer;
    footer.emplace_back(
        ui::div().relative_position().flex_none().children(std::move(anchor_children)));
    // The 22 px height equals that of the help button and the update pill, which keeps the footer
    // items on one line.
    footer.emplace_back(ui::div()
                            .flex_row()
                            .items_center()
                            .flex_none()
                            .h(ui::px(22))
                            .padding_x(ui::px(5))
                            .text_size(11)
                            .text_color(ui::rgb(screen::muted))
                            .child(ui::text(fmt::format("v{}", model::app_version))));
    // An empty stretching element that takes the free width and so pushes the pill to the right
    // end. Without a pill it simply fills the rest of the footer.
    footer.emplace_back(ui::div().flex_1());
    // No title means there is nothing to announce, and the pill is left out.
    if (auto title = model::update_banner_title(account.update_status, language)) {
        // A title can come without a download address; the pill then shows as plain text with no
        // pointer cursor and no click.
        const std::optional<std::string> url = account.update_status.download_url();
        footer.emplace_back(ui::div()
                                .id("sidebar-update-pill")
                                .flex_row()
                                .items_center()
                                .flex_none()
                                .h(ui::px(22))
                                .padding_x(ui::px(8))
                                .rounded(9999)
                                .border(1)
                                .border_color(ui::rgba(screen::accent, 0.45f))
                                .bg(ui::rgba(screen::accent, 0.12f))
                                .text_size(11)
                                .font_weight(500)
                                .text_color(ui::rgb(screen::link))
                                .whitespace_nowrap()
                                .when(url.has_value(),
                                      [&url](ui::Div d) {
                                          // The outer lambda borrows url, while the click handler
                                          // keeps its own copy of the address because it outlives
                                          // this call.
                                          return std::move(d).cursor_pointer().on_click(
                                              [address = *url](const ui::ClickEvent&, ui::Window&,
                                                               ui::App& click_app) {
                                                  open_if_https(click_app, address);
                                              });
                                      })
                                .child(ui::text(std::move(*title))));
    }

    return ui::div()
        .id("sidebar")
        .flex_col()
        .w(ui::px(sidebar_width))
        .h_full()
        .flex_none()
        .bg(ui::rgb(colour::background))
        .with_style([](ui::Style& style) {
            // Set through the raw style so that just the right side gets a border, separating the
            // sidebar from the content beside it.
            style.border_widths.right = 1;
            style.border_color = ui::rgb(colour::rule);
        })
        .child(std::move(header))
        .child(std::move(machines_section))
        .child(std::move(machine_list))
        .child(ui::div()
                   .flex_row()
                   .items_center()
                   .flex_none()
                   .gap(ui::px(4))
                   .pt(ui::px(6))
                   .pr(ui::px(10))
                   .pb(ui::px(6))
                   .pl(ui::px(6))
                   .border_t(1)
                   .border_color(ui::rgb(colour::rule))
                   .children(std::move(footer)));
}

// Returns true only when the tab was really activated. An open overlay or a refused activation
// gives false and leaves last_focused and the history as they were.
bool select_session_tab(TabSelectionState state, model::TabId tab,
                        const std::function<void()>& focus_current) {
    // An overlay blocks the switch, but focus is still handed back, because the click in the
    // sidebar may have taken it away.
    if (state.overlay_open) {
        focus_current();
        return false;
    }
    if (!state.tabs.activate_tab(tab)) {
        return false;
    }
    // Must follow the activation, so that focus goes to the new tab and not to the one being left.
    focus_current();
    const model::PaneId pane = state.tabs.active_tab().focused;
    // A move is recorded only if it is not itself a history step, there was an earlier pane, and
    // that pane still exists. Going from pane 3 to pane 7 records (3, 7); if pane 3 has been
    // closed, nothing is recorded and the history gains no entry leading to a missing pane.
    if (!state.history_step && state.last_focused &&
        state.tabs.contains_pane(*state.last_focused)) {
        state.history.record(*state.last_focused, pane);
    }
    // Updated even when recording was skipped, so the next switch starts from the pane that is
    // focused now and not from an outdated one.
    state.last_focused = pane;
    return true;
}

} // namespace korvan::app
