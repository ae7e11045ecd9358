/*
 * Drives a whole root view through RootHarness with keys, clicks and account changes, and checks
 * what is open, which element has the focus and what the tab model holds. The overlay tests share
 * one rule: while an overlay is up, input must not reach the tabs or terminals beneath it, and
 * closing it hands the focus back to what lies below. The later tests cover workspace switching,
 * focus history, remote machine tabs and the sidebar's session rows. Work finished by a worker or
 * a version check is awaited with wait_for, because it arrives some frames later.
 */
#include "root_support.hpp"

#include <korvan/app/ui/root_view.hpp>

#include <gtest/gtest.h>

namespace korvan::app {
namespace {

using testing::ctrl_shift;
using testing::online_mac;
using testing::RootHarness;

bool settings_open(RootHarness& h) {
    return h.view().settings.read(*h.app).open;
}

// Compares ids, so it holds for exactly one element; a focused child of that element does not
// count.
bool focused(RootHarness& h, const ui::FocusHandle& handle) {
    return h.window->focused() == handle.id();
}

// The focus handle of the terminal in the focused pane. The pane must have a view, since at()
// throws for a missing one.
const ui::FocusHandle& pane_focus(RootHarness& h) {
    return h.view().term_views.at(h.view().focused_pane()).view.read(*h.app).focus_handle;
}

TEST(RootOverlays, SettingsTakeTheFocusAndKeepCommandsOffTheModel) {
    RootHarness harness;
    harness.press(",", ui::Modifiers{true, false, false, false});
    ASSERT_TRUE(settings_open(harness));
    EXPECT_TRUE(focused(harness, harness.view().settings.read(*harness.app).focus_handle));

    harness.press("n", ctrl_shift);
    // The new-tab shortcut and the title bar's button must both be stopped, so the count stays at
    // the single tab the harness starts with.
    EXPECT_EQ(harness.view().tabs.tabs().size(), 1U);
    harness.click("titlebar-new");
    EXPECT_EQ(harness.view().tabs.tabs().size(), 1U);
    EXPECT_TRUE(focused(harness, harness.view().settings.read(*harness.app).focus_handle));

    // Escape closes the top overlay; its closed event brings the focus back to the pane.
    harness.press("escape");
    EXPECT_FALSE(settings_open(harness));
    EXPECT_TRUE(focused(harness, pane_focus(harness)));

    harness.click("titlebar-settings");
    // The same button opens and closes the panel, and closing it this way returns the focus just
    // as Escape does.
    EXPECT_TRUE(settings_open(harness));
    harness.click("titlebar-settings");
    EXPECT_FALSE(settings_open(harness));
    EXPECT_TRUE(focused(harness, pane_focus(harness)));
}

TEST(RootOverlays, SignInFromSettingsGoesAboveItAndEscapeWalksBackDown) {
    RootHarness harness;
    // Opened through the root view's own method, which needs the window because it also moves the
    // focus.
    harness.update([](RootView& root, ui::Window& window, ui::Context<RootView>& cx) {
        root.set_settings_open(true, window, cx);
    });
    // The panel's sign-in request reaches the root view as an event.
    harness.view().settings.update(
        *harness.app, [](SettingsPanel&, ui::Context<SettingsPanel>& cx) {
            cx.emit(SettingsPanelEvent{SettingsPanelEvent::sign_in_requested});
        });
    // The emitted event has to be handled before the dialog can be looked at.
    harness.frame();
    const SignInDialog& dialog = harness.view().sign_in.read(*harness.app);
    ASSERT_TRUE(dialog.open);
    // Settings stay open beneath the dialog, which is why the first Escape below closes only the
    // dialog and the second closes the panel.
    EXPECT_TRUE(settings_open(harness));
    EXPECT_TRUE(focused(harness, dialog.email_field.read(*harness.app).focus_handle));

    // Typed into the password field, then Escape: the dialog closes and forgets the password.
    dialog.password_field.update(*harness.app, [](TextField& field, ui::Context<TextField>&) {
        // No range is given and the field is still empty, so "secret" becomes its whole text.
        field.edit.replace_utf16_range(std::nullopt, "secret");
    });
    harness.press("escape");
    EXPECT_FALSE(harness.view().sign_in.read(*harness.app).open);
    // Read from the field itself: hiding the dialog is not enough, the text must be gone too.
    EXPECT_TRUE(dialog.password_field.read(*harness.app).edit.text().empty());
    // The focus goes one layer down, to the panel and not straight to the pane.
    EXPECT_TRUE(focused(harness, harness.view().settings.read(*harness.app).focus_handle));

    // Any other event byte is a close: the focus is placed again, nothing opens.
    harness.view().settings.update(
        *harness.app,
        [](SettingsPanel&, ui::Context<SettingsPanel>& cx) { cx.emit(SettingsPanelEvent{7}); });
    // The value 7 is not a request to sign in, so the event must not open the dialog, and the
    // panel stays open for the Escape that follows.
    harness.frame();
    EXPECT_FALSE(harness.view().sign_in.read(*harness.app).open);

    harness.press("escape");
    EXPECT_FALSE(settings_open(harness));
    EXPECT_TRUE(focused(harness, pane_focus(harness)));
    // With nothing open, Escape goes on to the terminal.
    harness.press("escape");
    EXPECT_TRUE(focused(harness, pane_focus(harness)));
}

TEST(RootOverlays, ASuccessfulSignInClosesTheDialogAndTheFocusGoesBack) {
    RootHarness harness;
    harness.update([](RootView& root, ui::Window& window, ui::Context<RootView>& cx) {
        root.open_sign_in(window, cx);
    });
    const SignInDialog& dialog = harness.view().sign_in.read(*harness.app);
    ASSERT_TRUE(dialog.open);
    dialog.password_field.update(*harness.app, [](TextField& field, ui::Context<TextField>&) {
        field.edit.replace_utf16_range(std::nullopt, "secret");
    });
    // The account change alone closes the dialog, with no key or click. The password must be wiped
    // on this path just as on Escape.
    harness.set_account(model::AccountState::LoggedIn{"pc-1"});
    EXPECT_FALSE(harness.view().sign_in.read(*harness.app).open);
    EXPECT_TRUE(dialog.password_field.read(*harness.app).edit.text().empty());
    EXPECT_TRUE(focused(harness, pane_focus(harness)));
}

TEST(RootOverlays, RequiredUpdateCoversEverythingSwallowsKeysAndClosesSettings) {
    RootHarness harness;
    harness.update([](RootView& root, ui::Window& window, ui::Context<RootView>& cx) {
        root.set_settings_open(true, window, cx);
    });
    ASSERT_TRUE(settings_open(harness));
    // Arrives while the panel is open, so this covers closing an overlay that is already there; a
    // later step covers refusing a new one.
    harness.set_update_status(
        model::UpdateStatus::Required{"https://korvan.app/download", "2.0.0"});
    EXPECT_FALSE(settings_open(harness));
    const auto flags = harness.view().overlay_flags(*harness.app);
    EXPECT_TRUE(flags.update_required);
    // The root view takes the focus itself. If the terminal kept it, typed keys would still go to
    // the shell under the card.
    EXPECT_TRUE(focused(harness, harness.view().focus_handle));
    EXPECT_TRUE(harness.window->element_bounds("update-required-download").has_value());

    // Counted beforehand so that the check below shows the shortcut added no tab. Escape must not
    // dismiss this card, unlike the other overlays.
    const std::size_t tabs = harness.view().tabs.tabs().size();
    harness.press("n", ctrl_shift);
    harness.press("escape");
    EXPECT_EQ(harness.view().tabs.tabs().size(), tabs);
    EXPECT_TRUE(harness.view().overlay_flags(*harness.app).update_required);
    // Settings cannot open under it.
    harness.update([](RootView& root, ui::Window& window, ui::Context<RootView>& cx) {
        root.set_settings_open(true, window, cx);
    });
    EXPECT_FALSE(settings_open(harness));
    // A press on the pane under the card neither focuses the terminal nor reaches it.
    harness.click(ui::ElementId("pane", harness.view().focused_pane().value));
    EXPECT_TRUE(focused(harness, harness.view().focus_handle));

    // Without a usable https address there is no download button.
    harness.set_update_status(model::UpdateStatus::Required{"http://korvan.app/download", "2.0.0"});
    // Only the button depends on the address. The card itself stays, because the update is still
    // required when the link cannot be used.
    EXPECT_FALSE(harness.window->element_bounds("update-required-download").has_value());
    EXPECT_TRUE(harness.window->element_bounds("update-required-overlay").has_value());
}

TEST(RootOverlays, ThePairingPanelCoversTheWholeWindowAndNothingBeneathIsReached) {
    RootHarness harness;
    // A second tab is needed: closing the tab under the panel would then bring the count from 2 to
    // 1, which the loop below can see.
    harness.press("t", ctrl_shift);
    ASSERT_EQ(harness.view().tabs.panes().size(), 2U);
    const model::PaneId pane = harness.view().focused_pane();
    // Finds the middle of an element in window coordinates. A missing element fails the test and
    // gives the window's origin, so the lambda can still return a point.
    const auto centre = [&](const ui::ElementId& id) {
        const auto bounds = harness.window->element_bounds(id);
        EXPECT_TRUE(bounds.has_value()) << id.to_string();
        return bounds ? ui::Point{bounds->origin.x + bounds->size.width / 2,
                                  bounds->origin.y + bounds->size.height / 2}
                      : ui::Point{};
    };
    // The points are taken before the panel opens. Afterwards the presses go to these places and
    // not to named elements.
    const ui::Point tab_close = centre(ui::ElementId("tab-close", pane.value));
    const ui::Point new_options = centre("titlebar-new-options");
    // Low in the terminal, away from the panel's card in the middle.
    const auto pane_bounds = harness.window->element_bounds(ui::ElementId("pane", pane.value));
    ASSERT_TRUE(pane_bounds.has_value());
    // 20 pixels in from the pane's left edge and 20 up from its bottom.
    const ui::Point terminal{pane_bounds->origin.x + 20,
                             pane_bounds->origin.y + pane_bounds->size.height - 20};

    harness.update([](RootView& root, ui::Window& window, ui::Context<RootView>& cx) {
        root.request_access("mac-1", "Studio", window, cx);
    });
    harness.frame();
    const PairingPanel& panel = harness.view().pairing.read(*harness.app);
    ASSERT_TRUE(panel.open);
    const auto cover = harness.window->element_bounds("pairing-overlay");
    ASSERT_TRUE(cover.has_value());
    // The cover must start at the window's corner and be as large as the viewport. A cover over
    // the content area alone would leave the title bar's buttons within reach.
    EXPECT_EQ(cover->origin.x, 0);
    EXPECT_EQ(cover->origin.y, 0);
    EXPECT_EQ(cover->size, harness.window->viewport_size());

    // Sends move, press and release as window events at a point, so the window itself decides
    // which element is hit, as it does for a real mouse.
    const auto press = [&](ui::Point at) {
        harness.window->dispatch_mouse(ui::MouseMoveEvent{at, std::nullopt, {}});
        harness.window->dispatch_mouse(ui::MouseDownEvent{ui::MouseButton::Left, at, {}, 1});
        harness.window->dispatch_mouse(ui::MouseUpEvent{ui::MouseButton::Left, at, {}, 1});
        harness.frame();
    };
    // Each point would do something different if it got through: close the tab, open the menu or
    // focus the terminal. The panel must also survive all three presses, so clicking on the cover
    // does not close it.
    for (const ui::Point at : {tab_close, new_options, terminal}) {
        press(at);
        EXPECT_EQ(harness.view().tabs.panes().size(), 2U) << "the tab under the panel closed";
        EXPECT_FALSE(harness.view().new_menu_open) << "the menu under the panel opened";
        EXPECT_TRUE(focused(harness, panel.focus_handle)) << "the terminal beneath took the focus";
        EXPECT_TRUE(panel.open);
    }
}

TEST(RootOverlays, AVersionCheckAtStartSayingOkRequiresNothing) {
    RootHarness current;
    // The answer comes in after start. Waiting for UpToDate makes sure the check below sees a
    // finished version check and not one still running.
    ASSERT_TRUE(current.wait_for([&] {
        return current.view()
                   .account.read(*current.app)
                   .update_status.get<model::UpdateStatus::UpToDate>() != nullptr;
    }));
    EXPECT_FALSE(current.view().overlay_flags(*current.app).update_required);
}

TEST(RootOverlays, AVersionCheckAtStartSayingTooOldShowsTheUpdateCard) {
    // The third argument is the answer the version check gets, here one that demands at least
    // 2.0.0.
    RootHarness old(model::Language::Vi, std::nullopt,
                    model::Json{{"status", "update_required"},
                                {"min_version", "2.0.0"},
                                {"download_url", "HTTPS://korvan.app/get"}});
    // The optional is empty until the answer has been handled, so it is waited for before it is
    // read.
    ASSERT_TRUE(old.wait_for([&] { return old.view().required_update(*old.app).has_value(); }));
    const RequiredUpdate update = *old.view().required_update(*old.app);
    EXPECT_EQ(update.version, "2.0.0");
    // The scheme is accepted in capitals and the address is passed on as it came, not rewritten in
    // lower case.
    EXPECT_EQ(update.download_url, "HTTPS://korvan.app/get");
    EXPECT_TRUE(focused(old, old.view().focus_handle));
}

TEST(RootOverlays, NewOptionsMenuOpensClosesOnPressAndOnEscape) {
    RootHarness harness;
    harness.click("titlebar-new-options");
    ASSERT_TRUE(harness.view().new_menu_open);
    // A press on the button while the menu is open closes it, and the click does not reopen it.
    harness.click("titlebar-new-options");
    EXPECT_FALSE(harness.view().new_menu_open);
    harness.click("titlebar-new-options");
    ASSERT_TRUE(harness.view().new_menu_open);
    harness.press("escape");
    EXPECT_FALSE(harness.view().new_menu_open);

    // The menu's second row adds a terminal tab to the focused slot.
    harness.click("titlebar-new-options");
    ASSERT_TRUE(harness.view().new_menu_open);
    // Rows are numbered from 0, so 1 is the second row.
    harness.click(ui::ElementId("menu-item", 1));
    EXPECT_FALSE(harness.view().new_menu_open);
    // The new terminal joins the existing slot, which goes from one pane to two; no workspace is
    // added.
    EXPECT_EQ(harness.view().tabs.active_tab().slots.begin()->second.panes.size(), 2U);

    // The sidebar toggle closes the menu too.
    harness.click("titlebar-new-options");
    // One click does both: it closes the menu and hides the sidebar.
    harness.click("titlebar-sidebar");
    EXPECT_FALSE(harness.view().new_menu_open);
    EXPECT_FALSE(harness.view().sidebar_open);
}

TEST(RootOverlays, WorkspacesWrapAndFocusHistoryStepsBackAndForward) {
    RootHarness harness;
    const model::PaneId first = harness.view().focused_pane();
    harness.press("n", ctrl_shift);
    const model::PaneId second = harness.view().focused_pane();
    // The new workspace is placed after the first and becomes the active one, index 1.
    ASSERT_EQ(harness.view().tabs.active(), 1U);
    // With two workspaces each step wraps or returns: forward from 1 goes to 0, forward again to
    // 1, and the step back below lands on 0, the first pane.
    harness.press("tab", ui::Modifiers{true, false, false, false});
    EXPECT_EQ(harness.view().tabs.active(), 0U);
    harness.press("tab", ui::Modifiers{true, false, false, false});
    EXPECT_EQ(harness.view().tabs.active(), 1U);
    harness.press("tab", ctrl_shift);
    EXPECT_EQ(harness.view().focused_pane(), first);

    // The last move was from the second pane to the first, so back leads to the second and forward
    // to the first again.
    harness.click("titlebar-back");
    EXPECT_EQ(harness.view().focused_pane(), second);
    harness.click("titlebar-forward");
    EXPECT_EQ(harness.view().focused_pane(), first);
    // Taken after the forward step, so the next back should use up exactly one entry. If the step
    // were recorded like an ordinary focus change, the count would not fall by one.
    const std::size_t entries = harness.view().focus_history.back_entries().size();
    harness.click("titlebar-back");
    // The step itself adds nothing.
    EXPECT_EQ(harness.view().focus_history.back_entries().size(), entries - 1);
}

TEST(RootRemote, MachineTabsTargetTheFirstTerminalThenNewOnesAndGoOnSignOut) {
    RootHarness harness;
    // Signs in with one known machine, whose name "Studio" is what the tab title is checked
    // against.
    harness.set_account(model::AccountState::LoggedIn{"pc-1"}, {online_mac("mac-1", "Studio")});
    harness.update([](RootView& root, ui::Window& window, ui::Context<RootView>& cx) {
        root.open_machine_tab("mac-1", window, cx);
    });
    const model::PaneId remote = harness.view().focused_pane();
    // The open took the pane's target; without a saved link it recorded nothing.
    EXPECT_FALSE(harness.view().remote_panes.target(remote));
    EXPECT_EQ(harness.view().remote_panes.pane_count(), 0U);
    // The pane has no title of its own yet, so the machine's name from the account's list is
    // shown.
    EXPECT_EQ(harness.view().tab_title(remote, model::Language::En, *harness.app), "Studio");
    // A pane id that is in no tab is not an error; the title falls back to the local shell's name.
    EXPECT_EQ(harness.view().tab_title(model::PaneId{999}, model::Language::Vi, *harness.app),
              "bash");

    // A split of a remote pane is a second terminal on the same machine.
    harness.press("=", testing::alt_shift);
    const model::PaneId split = harness.view().focused_pane();
    const model::PaneSpec* spec = harness.view().tabs.pane_spec(split);
    // Both pointers are checked first, as the next line reads through them. A local pane would
    // have no remote part.
    ASSERT_TRUE(spec != nullptr && spec->remote() != nullptr);
    EXPECT_EQ(spec->remote()->machine, "mac-1");
    EXPECT_FALSE(harness.view().remote_panes.target(split));
    // The rule behind opening and closing panes: there is one terminal view for each pane in the
    // model, with none missing and none left over.
    EXPECT_EQ(harness.view_keys(), model::collect_pane_ids(harness.view().tabs));

    // Unknown machines are titled with their id.
    harness.update([](RootView& root, ui::Window& window, ui::Context<RootView>& cx) {
        root.open_machine_tab("mac-2", window, cx);
    });
    // mac-2 is not among the account's machines, so there is no name to show.
    EXPECT_EQ(
        harness.view().tab_title(harness.view().focused_pane(), model::Language::En, *harness.app),
        "mac-2");

    // Signing out closes the remote tabs together with the split. The one pane left is the local
    // one from the start, and the views must have shrunk along with the model.
    harness.set_account(model::AccountState::LoggedOut{});
    EXPECT_TRUE(harness.view().tabs.remote_panes().empty());
    EXPECT_EQ(harness.view().tabs.panes().size(), 1U);
    EXPECT_EQ(harness.view().remote_panes.pane_count(), 0U);
    EXPECT_EQ(harness.view_keys(), model::collect_pane_ids(harness.view().tabs));
}

TEST(RootSidebar, SessionRowsShowTheWorkingFolderUnderHomeAndItsBranch) {
    RootHarness harness;
    // A HEAD file alone is enough for the branch to be found, so no real repository is made. The
    // branch "feature/x" has a slash in it: the name is what follows refs/heads/, not just its
    // last part.
    harness.folder.write("src/app/.git/HEAD", "ref: refs/heads/feature/x\n");
    harness.folder.write("src/lib/.git/HEAD", "ref: refs/heads/main\n");
    const std::string path = harness.folder.text() + "/src/app";
    const model::PaneId first_pane = harness.view().focused_pane();
    harness.press("n", ctrl_shift);
    const model::PaneId pane = harness.view().focused_pane();
    // Reports both folders, then builds the sidebar's rows for this machine. It is called over and
    // over, both to repeat the reports and to see what the worker has found so far.
    const auto sessions = [&] {
        // Given again each time: the shells' own prompts report their folders while we wait.
        const auto report = [&](model::PaneId at, const std::string& folder) {
            harness.view().term_views.at(at).view.update(
                *harness.app, [&](TermView& view, ui::Context<TermView>& cx) {
                    // The escape sequence OSC 7, with which a shell tells the terminal its working
                    // folder as a file address; ESC and a backslash end it.
                    view.feed_output(false, "\x1b]7;file://localhost" + folder + "\x1b\\");
                    view.publish_label(cx);
                });
        };
        report(first_pane, harness.folder.text() + "/src/lib");
        report(pane, path);
        std::vector<SessionRow> sessions;
        harness.update([&](RootView& root, ui::Window&, ui::Context<RootView>& cx) {
            // With no machines given, the list holds just this PC under the id "local", which is
            // the id the session rows are asked for below.
            const auto machines = machine_list({}, root.device_name);
            const auto rows = model::sidebar_machine_rows(
                machines, [](std::string_view) { return std::nullopt; }, model::LocalClock{},
                model::Language::En);
            sessions = root.session_rows(rows, "local", model::Language::En, cx.app());
        });
        return sessions;
    };
    // The folder is the program's choice: rendering never walks it, a worker does.
    std::vector<SessionRow> first = sessions();
    ASSERT_EQ(first.size(), 2U);
    // The harness folder counts as home here, so its path is shortened to "~".
    EXPECT_EQ(first[1].location, "~/src/app");
    EXPECT_EQ(first[1].branch, std::nullopt);
    // One walk at a time: the path that waited is walked once the other's walk is done.
    EXPECT_TRUE(harness.wait_for([&] {
        // Both branches must be present in the same reading. One result alone would not show that
        // the waiting path got its turn.
        const std::vector<SessionRow> rows = sessions();
        return rows.at(0).branch == "main" && rows.at(1).branch == "feature/x";
    }));
    const std::vector<SessionRow> rows = sessions();
    // The second workspace was opened last and still has the focus, so only its row is active.
    EXPECT_FALSE(rows[0].active);
    EXPECT_TRUE(rows[1].active);
    EXPECT_EQ(rows[1].location, "~/src/app");
    EXPECT_EQ(rows[1].machine_id, "local");
    EXPECT_EQ(rows[1].status, 4);
    EXPECT_EQ(rows[1].title, "bash") << "an untitled local tab is named after its shell";
}

} // namespace
} // namespace korvan::app
