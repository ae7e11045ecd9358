#include "root_support.hpp"

#include <korvan/app/ui/root_view.hpp>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWindow>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace korvan::app {
namespace {

using model::AccountState;
using model::Json;
using testing::RootHarness;

bool focused(RootHarness& h, const ui::FocusHandle& handle) {
    return h.window->focused() == handle.id();
}

const ui::FocusHandle& pane_focus(RootHarness& h) {
    return h.view().term_views.at(h.view().focused_pane()).view.read(*h.app).focus_handle;
}

void type(RootHarness& h, std::string_view text) {
    for (const char c : text) {
        h.window->dispatch_key(
            ui::KeyDownEvent{ui::Keystroke{{}, std::string(1, c), std::string(1, c)}});
    }
    h.frame();
}

Json machine(std::string id, std::string name, std::string platform, bool online, bool is_this) {
    return Json{{"machine_id", id},          {"name", name},        {"platform", platform},
                {"online", online},          {"last_seen_unix", 0}, {"fingerprint", ""},
                {"is_this_machine", is_this}};
}

model::MachineInfo info(std::string id, std::string name, std::string platform, bool is_this) {
    model::MachineInfo value;
    value.machine_id = std::move(id);
    value.name = std::move(name);
    value.platform = std::move(platform);
    value.online = true;
    value.is_this_machine = is_this;
    return value;
}

const std::vector<model::MachineInfo> desk_and_studio{info("pc-1", "Desk", "windows", true),
                                                      info("mac-1", "Studio", "macos", false)};

// The first drawn element of the name, index 0 upwards.
std::optional<ui::ElementId> drawn(RootHarness& h, const char* name) {
    for (std::uint64_t i = 0; i < 8; ++i) {
        if (h.window->element_bounds(ui::ElementId(name, i))) {
            return ui::ElementId(name, i);
        }
    }
    return std::nullopt;
}

bool pairing_open(RootHarness& h) {
    return h.view().pairing.read(*h.app).open;
}

TEST(RootScreens, SigningInThroughTheDialogClosesItAndTheSidebarListsTheMachines) {
    RootHarness harness;
    harness.core->reply("auth.login", Json{{"user_id", "u1"},
                                           {"device_id", "d1"},
                                           {"device_public_key_b64", "k"},
                                           {"fingerprint", "f"}});
    harness.core->reply(
        "machines.list",
        Json{{"machines", Json::array({machine("pc-1", "Desk", "windows", true, true),
                                       machine("mac-1", "Studio", "macos", true, false)})}});
    // Signed out, the sidebar's add button asks for a sign-in.
    harness.click("sidebar-add-machine");
    const SignInDialog& dialog = harness.view().sign_in.read(*harness.app);
    ASSERT_TRUE(dialog.open);
    EXPECT_TRUE(focused(harness, dialog.email_field.read(*harness.app).focus_handle));

    type(harness, "ada@example.com");
    harness.press("tab");
    EXPECT_TRUE(focused(harness, dialog.password_field.read(*harness.app).focus_handle));
    type(harness, "pw");
    harness.press("enter");
    ASSERT_TRUE(harness.wait_for([&] { return !harness.view().sign_in.read(*harness.app).open; }));
    EXPECT_TRUE(harness.view().account.read(*harness.app).state().is<AccountState::LoggedIn>());
    EXPECT_TRUE(dialog.password_field.read(*harness.app).edit.text().empty());
    EXPECT_TRUE(focused(harness, pane_focus(harness)));

    // Both machines are listed; the Mac without a saved link offers a request for access.
    harness.frame();
    EXPECT_TRUE(harness.window->element_bounds(ui::ElementId("sidebar-machine", 1)).has_value());
    EXPECT_FALSE(harness.window->element_bounds(ui::ElementId("sidebar-machine", 2)).has_value());
    EXPECT_TRUE(drawn(harness, "sidebar-request-access").has_value());
    EXPECT_TRUE(drawn(harness, "sidebar-session").has_value());
}

TEST(RootScreens, RequestAccessOpensThePairingPanelAndEscapeWalksTheOverlaysDown) {
    RootHarness harness;
    harness.set_account(AccountState::LoggedIn{"pc-1"}, desk_and_studio);
    const auto request = drawn(harness, "sidebar-request-access");
    ASSERT_TRUE(request.has_value());
    harness.click(*request);
    ASSERT_TRUE(pairing_open(harness));
    const PairingPanel& panel = harness.view().pairing.read(*harness.app);
    ASSERT_TRUE(panel.view.target.has_value());
    EXPECT_EQ(panel.view.target->machine_id, "mac-1");
    EXPECT_TRUE(focused(harness, panel.focus_handle));
    // Commands leave the tab model alone under the panel.
    harness.press("n", testing::ctrl_shift);
    EXPECT_EQ(harness.view().tabs.tabs().size(), 1U);

    // Settings rank above the panel, the sign-in dialog above both; Escape closes the top one.
    // The panel covers the title bar, so settings open through the root view.
    harness.update([](RootView& root, ui::Window& window, ui::Context<RootView>& cx) {
        root.set_settings_open(true, window, cx);
    });
    ASSERT_TRUE(harness.view().settings.read(*harness.app).open);
    EXPECT_TRUE(focused(harness, harness.view().settings.read(*harness.app).focus_handle));
    harness.update([](RootView& root, ui::Window& window, ui::Context<RootView>& cx) {
        root.open_sign_in(window, cx);
    });
    ASSERT_TRUE(harness.view().sign_in.read(*harness.app).open);

    harness.press("escape");
    EXPECT_FALSE(harness.view().sign_in.read(*harness.app).open);
    EXPECT_TRUE(focused(harness, harness.view().settings.read(*harness.app).focus_handle));
    harness.press("escape");
    EXPECT_FALSE(harness.view().settings.read(*harness.app).open);
    EXPECT_TRUE(pairing_open(harness));
    EXPECT_TRUE(focused(harness, panel.focus_handle));
    harness.press("escape");
    EXPECT_FALSE(pairing_open(harness));
    EXPECT_TRUE(focused(harness, pane_focus(harness)));

    // Signed in, the add button shows the picker; its online entry opens the panel and hides it.
    harness.click("sidebar-add-machine");
    ASSERT_TRUE(panel.picker_open);
    harness.click(ui::ElementId("sidebar-picker", 0));
    EXPECT_FALSE(panel.picker_open);
    EXPECT_TRUE(pairing_open(harness));
}

TEST(RootScreens, ARequiredUpdateDropsRequestsAndCoversTheSidebar) {
    RootHarness harness;
    harness.set_account(AccountState::LoggedIn{"pc-1"}, desk_and_studio);
    const auto request = drawn(harness, "sidebar-request-access");
    ASSERT_TRUE(request.has_value());
    harness.set_update_status(model::UpdateStatus::Required{"https://korvan.app/get", "2.0.0"});
    harness.update([](RootView& root, ui::Window& window, ui::Context<RootView>& cx) {
        root.request_access("mac-1", "Studio", window, cx);
    });
    EXPECT_FALSE(pairing_open(harness));
    harness.click(*request);
    EXPECT_FALSE(pairing_open(harness));
    EXPECT_TRUE(focused(harness, harness.view().focus_handle));
}

TEST(RootScreens, HelpMenuOpensSettingsAndSessionRowsSelectTheirTab) {
    RootHarness harness;
    harness.set_account(AccountState::LoggedIn{"pc-1"}, desk_and_studio);
    harness.press("n", testing::ctrl_shift);
    ASSERT_EQ(harness.view().tabs.active(), 1U);
    const model::PaneId second = harness.view().focused_pane();

    // The first session row is the first tab's; the move is recorded in the history.
    harness.click(ui::ElementId("sidebar-session", 0));
    EXPECT_EQ(harness.view().tabs.active(), 0U);
    EXPECT_TRUE(focused(harness, pane_focus(harness)));
    EXPECT_EQ(harness.view().last_focused, harness.view().focused_pane());
    harness.click("titlebar-back");
    EXPECT_EQ(harness.view().focused_pane(), second);

    harness.click("sidebar-help");
    ASSERT_TRUE(harness.view().help_menu_open);
    // A press on the button closes the open menu and its release does not reopen it.
    harness.click("sidebar-help");
    EXPECT_FALSE(harness.view().help_menu_open);
    harness.click("sidebar-help");
    ASSERT_TRUE(harness.view().help_menu_open);
    // "Settings…" is the menu's first row.
    harness.click(ui::ElementId("menu-item", 0));
    EXPECT_FALSE(harness.view().help_menu_open);
    ASSERT_TRUE(harness.view().settings.read(*harness.app).open);
    EXPECT_TRUE(focused(harness, harness.view().settings.read(*harness.app).focus_handle));

    // Under an overlay a session row only gives the focus back to it.
    harness.click(ui::ElementId("sidebar-session", 0));
    EXPECT_EQ(harness.view().tabs.active(), 1U);
    EXPECT_TRUE(focused(harness, harness.view().settings.read(*harness.app).focus_handle));
    // Set KORVAN_SCREENSHOT to keep this frame (the sidebar and the settings panel) as a PNG.
    if (const char* file = std::getenv("KORVAN_SCREENSHOT")) {
        if (QGuiApplication::platformName() == "offscreen") {
            harness.window->render_to_image().save(file);
        } else {
            harness.window->draw();
            ui::testing::run_until([] { return false; }, 300);
            QGuiApplication::primaryScreen()
                ->grabWindow(harness.window->native()->winId())
                .save(file);
        }
    }
}

TEST(RootScreens, SavedLinksOfferOpenAndThePanelsOpenGivesARemoteTab) {
    RootHarness harness;
    harness.set_account(AccountState::LoggedIn{"pc-1"}, desk_and_studio);
    const auto path = links_file_path().location();
    ASSERT_TRUE(path.has_value()) << path.error();
    model::Links saved;
    saved.links.push_back(model::RemoteLink{"mac-1", "Studio", "r", "s", std::nullopt, "", true});
    std::ofstream(*path) << model::Links::to_json(saved);
    // The pairing service reads the saved links again when told, as after a remote pane's status.
    auto inbox = *harness.view().pairing.read(*harness.app).inbox;
    (void)inbox.send(PairingEvent{PairingEvent::LinksChanged{}});
    ASSERT_TRUE(harness.wait_for(
        [&] { return !harness.view().pairing.read(*harness.app).view.links.empty(); }));
    harness.frame();
    EXPECT_FALSE(drawn(harness, "sidebar-request-access").has_value());
    const auto open = drawn(harness, "sidebar-open");
    ASSERT_TRUE(open.has_value());
    harness.click(*open);
    ASSERT_EQ(harness.view().tabs.tabs().size(), 2U);
    const model::PaneId remote = harness.view().focused_pane();
    // The saved link gave the pane a session.
    EXPECT_EQ(harness.view().remote_panes.pane_count(), 1U);
    EXPECT_EQ(harness.view().remote_panes.session_count(), 1U);
    EXPECT_EQ(harness.view().tab_title(remote, model::Language::En, *harness.app), "Studio");
    EXPECT_EQ(harness.view_keys(), model::collect_pane_ids(harness.view().tabs));

    // The pairing panel's Open asks for one more terminal on the machine.
    harness.view().pairing.update(*harness.app, [](PairingPanel&, ui::Context<PairingPanel>& cx) {
        cx.emit(PairingPanelEvent{PairingPanelEvent::OpenMachine{"mac-1"}});
    });
    harness.frame();
    ASSERT_EQ(harness.view().tabs.tabs().size(), 3U);
    // A further terminal of the same machine shares its session.
    EXPECT_EQ(harness.view().remote_panes.pane_count(), 2U);
    EXPECT_EQ(harness.view().remote_panes.session_count(), 1U);

    // Signing out closes the remote panes and keeps the local one.
    harness.set_account(AccountState::LoggedOut{});
    EXPECT_TRUE(harness.view().tabs.remote_panes().empty());
    EXPECT_EQ(harness.view().tabs.panes().size(), 1U);
}

} // namespace
} // namespace korvan::app
