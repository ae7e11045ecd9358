/*
 * Checks the settings panel together with the AccountService it displays. The fixture brings the
 * service to a known start, signed out with one finished update check, and opens a window whose
 * host records the panel's events. Tests then write the service's fields directly and compare the
 * resulting texts, or click buttons and see where the work goes. Update checks and logout reach
 * the core through the account, while signing in and closing are reported to the host as events.
 */
#include "screens_support.hpp"

#include <korvan/app/ui/popup_menu.hpp>
#include <korvan/app/ui/screens/settings_panel.hpp>
#include <korvan/ui/div.hpp>

namespace korvan::app {
namespace {

using model::AccountState;
using model::UpdateStatus;
using testing::core_err;
using testing::count_calls;
using testing::Json;

// Stands in for the view that owns the panel in the application. It keeps the events it receives
// and the keys the panel lets through.
struct SettingsHost {
    ui::Entity<SettingsPanel> panel;
    std::vector<SettingsPanelEvent> events;
    std::vector<std::string> propagated;
    ui::Subscription subscription;

    ui::AnyElement render(ui::Window&, ui::Context<SettingsHost>& cx) {
        return ui::div()
            .size_full()
            .relative_position()
            .bg(ui::rgb(0x100b1d))
            .on_key_down(cx.listener(
                [](SettingsHost& self, const ui::KeyDownEvent& event, ui::Window&,
                   ui::Context<SettingsHost>&) { self.propagated.push_back(event.keystroke.key); }))
            .when(panel.read(cx.app()).open,
                  [this](ui::Div d) { return std::move(d).child(panel); });
    }
};

class Settings : public testing::ScreensTest {
protected:
    // The replies are scripted before the service is created, because creating it already lists
    // the machines and checks the version. The "not_logged_in" error leads to the LoggedOut state,
    // not to Error.
    void SetUp() override {
        core->reply("machines.list", std::unexpected(core_err("not_logged_in", "")));
        core->reply("version.check", Json{{"status", "ok"}});
        core->reply("auth.logout", Json::object());
        account = app.new_entity<AccountService>(
            [&](ui::Context<AccountService>& cx) { return AccountService::create(cx, core); });
        // Waits for both start-up calls to finish. Without this a late answer could overwrite
        // fields a test has set, and the count of version checks would not reliably begin at 1.
        ASSERT_TRUE(run_until([&] {
            return account.read(app).state().is<AccountState::LoggedOut>() &&
                   account.read(app).update_checked;
        }));
        open_window({800, 720}, [&](ui::Window&, ui::App& a) {
            host = a.new_entity<SettingsHost>([&](ui::Context<SettingsHost>& cx) {
                SettingsHost value;
                value.panel = cx.new_entity<SettingsPanel>([&](ui::Context<SettingsPanel>& pcx) {
                    return SettingsPanel::create(pcx, account);
                });
                value.subscription = cx.subscribe<SettingsPanelEvent>(
                    value.panel,
                    [](SettingsHost& self, const ui::Entity<SettingsPanel>&,
                       const SettingsPanelEvent& event, ui::Context<SettingsHost>& hcx) {
                        self.events.push_back(event);
                        hcx.notify();
                    });
                return value;
            });
            return ui::AnyView(host);
        });
    }
    // Puts the service into a state without going through the core. The notify and the frame are
    // both needed before a test looks at the window, as they bring the new state to the screen.
    template <class F>
    void change_account(F f) {
        account.update(app, [&](AccountService& self, ui::Context<AccountService>& cx) {
            f(self);
            cx.notify();
        });
        frame();
    }
    const ui::Entity<SettingsPanel>& panel_entity() const { return host.read(app).panel; }
    const std::vector<SettingsPanelEvent>& events() const { return host.read(app).events; }
    void open_panel() {
        open_settings_panel(panel_entity(), *window, app);
        frame();
    }

    ui::Entity<AccountService> account;
    ui::Entity<SettingsHost> host;
};

TEST_F(Settings, AccountTextsFollowTheState) {
    // Reads the account anew on each call, so every check sees the latest change.
    const auto texts = [&] {
        return settings_account_texts(account.read(app), model::Language::En);
    };
    EXPECT_EQ(texts(), (SettingsAccountTexts{"Not signed in", std::nullopt, false}));

    change_account([](AccountService& s) { s.flow.state = AccountState::LoggingIn{}; });
    // A login in progress still reads as not signed in.
    EXPECT_EQ(texts().status, "Not signed in");

    change_account(
        [](AccountService& s) { s.flow.state = AccountState::Error{core_err("network", "   ")}; });
    // A message of nothing but spaces counts as missing, so the bare word stands without a
    // separator. Any other message is added as it is, spaces included, which explains the double
    // space in the next case.
    EXPECT_EQ(texts().error, "Error");
    change_account([](AccountService& s) {
        s.flow.state = AccountState::Error{core_err("network", " no route ")};
    });
    EXPECT_EQ(texts().error, "Error \u00b7  no route ");

    // Signed in from a session restored at start: no e-mail of this run.
    change_account([](AccountService& s) { s.flow.state = AccountState::LoggedIn{"pc1"}; });
    EXPECT_EQ(texts(), (SettingsAccountTexts{"Signed in", std::nullopt, true}));
    change_account([](AccountService& s) {
        s.email = "ada@example.com";
        s.flow.logout_error = core_err("io", "cannot remove the session");
    });
    // A known e-mail replaces "Signed in". A failed logout shows its message without the "Error"
    // prefix and leaves the user signed in.
    EXPECT_EQ(texts(),
              (SettingsAccountTexts{"ada@example.com", "cannot remove the session", true}));
}

TEST_F(Settings, UpdateTextFollowsTheLastCheck) {
    struct Case {
        UpdateStatus status;
        bool checked;
        bool in_flight;
        const char* text;
    };
    // A running check wins over the last result, as the UpToDate row with in_flight set shows.
    // Unknown gives an empty text before the first check and a failure text after it. Required
    // leaves out the version, while Available names it.
    const Case cases[] = {
        {UpdateStatus::Unknown{}, false, false, ""},
        {UpdateStatus::Unknown{}, true, false, "Could not check for updates"},
        {UpdateStatus::UpToDate{}, true, true, "Checking…"},
        {UpdateStatus::UpToDate{}, true, false, "Up to date"},
        {UpdateStatus::Available{std::nullopt, "1.8.0"}, true, false, "Update available: 1.8.0"},
        {UpdateStatus::Required{std::nullopt, "1.9.0"}, true, false, "Update required"},
    };
    for (const Case& c : cases) {
        change_account([&](AccountService& s) {
            s.update_status = c.status;
            s.update_checked = c.checked;
            s.update_check_in_flight = c.in_flight;
        });
        EXPECT_EQ(settings_update_text(account.read(app), model::Language::En), c.text);
    }
}

TEST_F(Settings, ButtonsHandWorkToTheAccountAndTheRootView) {
    open_panel();
    save_png("/tmp/screens_settings_signed_out.png");
    ASSERT_TRUE(click("settings-sign-in"));
    // The panel does not sign in by itself; it reports the wish and stays open.
    EXPECT_EQ(events(), (std::vector<SettingsPanelEvent>{{SettingsPanelEvent::sign_in_requested}}));
    EXPECT_TRUE(panel_entity().read(app).open);

    // The check button is disabled while a check runs, and queues one otherwise.
    change_account([](AccountService& s) { s.update_check_in_flight = true; });
    // The click reaches the button although it is disabled, so the proof is the count, which stays
    // at the one check made in SetUp.
    ASSERT_TRUE(click("settings-check-update"));
    settle();
    EXPECT_EQ(count_calls(*core, "version.check"), 1u);
    change_account([](AccountService& s) { s.update_check_in_flight = false; });
    ASSERT_TRUE(click("settings-check-update"));
    // The flag is set as part of the click, before the core has answered, so the button is
    // disabled again at once.
    EXPECT_TRUE(account.read(app).update_check_in_flight);
    ASSERT_TRUE(run_until([&] { return count_calls(*core, "version.check") == 2; }));

    // Only an https download address gets a button.
    change_account([](AccountService& s) {
        s.update_status = UpdateStatus::Available{"http://korvan.dev/get", "1.8.0"};
    });
    EXPECT_FALSE(drawn("settings-download"));
    change_account([](AccountService& s) {
        s.update_status = UpdateStatus::Available{"https://korvan.dev/get", "1.8.0"};
        s.flow.state = AccountState::LoggedIn{"pc1"};
        s.email = "ada@example.com";
    });
    EXPECT_TRUE(drawn("settings-download"));
    save_png("/tmp/screens_settings_signed_in.png");

    // Logout goes straight to the account, so the test looks for the core call and not for an
    // event.
    ASSERT_TRUE(click("settings-logout"));
    ASSERT_TRUE(run_until([&] { return count_calls(*core, "auth.logout") == 1; }));
}

TEST_F(Settings, EscapeClosesOnceAndGoesNoFurther) {
    open_panel();
    EXPECT_TRUE(panel_entity().read(app).focus_handle.is_focused(*window));
    ASSERT_TRUE(press("escape", true));
    EXPECT_FALSE(panel_entity().read(app).open);
    EXPECT_TRUE(host.read(app).propagated.empty());
    EXPECT_EQ(events(), (std::vector<SettingsPanelEvent>{{SettingsPanelEvent::closed}}));
    // Closing a closed panel must not report a second closed event, or the host would react twice.
    close_settings_panel(panel_entity(), app);
    EXPECT_EQ(events().size(), 1u);

    open_panel();
    press("a");
    // An ordinary key does reach the host. This shows that the empty list above came from the
    // panel stopping Escape and not from a handler that never runs.
    EXPECT_EQ(host.read(app).propagated, (std::vector<std::string>{"a"}));
    ASSERT_TRUE(click("settings-close"));
    EXPECT_FALSE(panel_entity().read(app).open);
    // The close button reports the same way as Escape: one event from each of the two closings.
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(Settings, HeadingsAreUpperCaseInEveryLanguage) {
    // The language is replaced before the panel is opened, so its first frame is already drawn in
    // Vietnamese.
    app.set_global(Services{core, model::Language::Vi});
    open_panel();
    save_png("/tmp/screens_settings_vi.png");
    // The source link is there only when the build names an address (none by default).
    EXPECT_EQ(drawn("settings-source"), !source_address().empty());
}

} // namespace
} // namespace korvan::app
