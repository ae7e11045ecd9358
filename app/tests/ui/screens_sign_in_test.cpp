/*
 * Runs the sign-in dialog by keyboard and mouse against a scripted core and checks focus, events,
 * wiping of the password and the login calls sent. Calls from AccountService pass through a
 * GatedCore to the ScriptedCore, so a test can hold a login halfway and look at the busy dialog.
 * The dialog works on that shared account entity, and DialogHost draws it while it is open and
 * collects its events. Each test starts signed out, opens the dialog with open_dialog() and types
 * into whichever field has the focus, so the order of the key presses matters.
 */
#include "screens_support.hpp"

#include <korvan/app/ui/screens/sign_in_dialog.hpp>
#include <korvan/ui/div.hpp>

#include <algorithm>

namespace korvan::app {
namespace {

using model::AccountState;
using testing::core_err;
using testing::count_calls;
using testing::Json;

// The window's root: draws the dialog while it is open and records its events.
struct DialogHost {
    ui::Entity<SignInDialog> dialog;
    std::vector<SignInDialogEvent> events;
    // Kept in the host so that the subscription lasts as long as the `events` it fills.
    ui::Subscription subscription;

    ui::AnyElement render(ui::Window&, ui::Context<DialogHost>& cx) {
        return ui::div()
            .size_full()
            .relative_position()
            .bg(ui::rgb(0x100b1d))
            .when(dialog.read(cx.app()).open,
                  [this](ui::Div d) { return std::move(d).child(dialog); });
    }
};

class SignIn : public testing::ScreensTest {
protected:
    void SetUp() override {
        // This answer brings the account to LoggedOut, which the end of SetUp waits for.
        core->reply("machines.list", std::unexpected(core_err("not_logged_in", "")));
        gated = std::make_shared<testing::GatedCore>(core);
        // Created before the window because SignInDialog::create takes this entity. It talks to
        // `gated`, while the log of calls stays in `core`.
        account = app.new_entity<AccountService>(
            [&](ui::Context<AccountService>& cx) { return AccountService::create(cx, gated); });
        open_window({800, 500}, [&](ui::Window& w, ui::App& a) {
            host = a.new_entity<DialogHost>([&](ui::Context<DialogHost>& cx) {
                DialogHost value;
                value.dialog = cx.new_entity<SignInDialog>([&](ui::Context<SignInDialog>& dcx) {
                    return SignInDialog::create(dcx, account, w);
                });
                value.subscription = cx.subscribe<SignInDialogEvent>(
                    value.dialog, [](DialogHost& self, const ui::Entity<SignInDialog>&,
                                     const SignInDialogEvent& event, ui::Context<DialogHost>& hcx) {
                        self.events.push_back(event);
                        hcx.notify();
                    });
                return value;
            });
            return ui::AnyView(host);
        });
        ASSERT_TRUE(
            run_until([&] { return account.read(app).state().is<AccountState::LoggedOut>(); }));
    }
    // A failed ASSERT can end a test while a login still waits at the gate. TearDown runs even
    // then and lets that call go on.
    void TearDown() override { gated->release(); }

    const SignInDialog& dialog() const { return host.read(app).dialog.read(app); }
    const ui::Entity<SignInDialog>& dialog_entity() const { return host.read(app).dialog; }
    const TextField& email() const { return dialog().email_field.read(app); }
    const TextField& password() const { return dialog().password_field.read(app); }
    const std::vector<SignInDialogEvent>& events() const { return host.read(app).events; }
    void open_dialog() {
        open_sign_in_dialog(dialog_entity(), *window, app);
        frame();
    }
    // Reads the inner core's log, so a login held at the gate is not counted until it is released.
    std::vector<model::ScriptedCore::Call> logins() const {
        std::vector<model::ScriptedCore::Call> found;
        for (const auto& call : core->calls()) {
            if (call.method == "auth.login") {
                found.push_back(call);
            }
        }
        return found;
    }

    std::shared_ptr<testing::GatedCore> gated;
    ui::Entity<AccountService> account;
    ui::Entity<DialogHost> host;
};

TEST_F(SignIn, EnterSubmitsTheTrimmedEmailAndWipesThePassword) {
    core->reply("auth.login", std::unexpected(core_err("http_401", "wrong password")));
    open_dialog();
    EXPECT_EQ(events(),
              (std::vector<SignInDialogEvent>{SignInDialogEvent{SignInDialogEvent::opened}}));
    EXPECT_TRUE(email().focus_handle.is_focused(*window));
    type(" ada@example.com ");
    ASSERT_TRUE(press("tab"));
    EXPECT_TRUE(password().focus_handle.is_focused(*window));
    type("   ");
    // The password buffer, watched across the submit: it must be zeroed, not just emptied.
    const char* buffer = password().edit.text().data();
    ASSERT_EQ(password().edit.text(), "   ");
    press("enter");

    EXPECT_TRUE(password().edit.text().empty());
    EXPECT_TRUE(std::all_of(buffer, buffer + 3, [](char c) { return c == 0; }));
    EXPECT_TRUE(password().focus_handle.is_focused(*window));
    // Trimming affects what is sent and what the account keeps; the field itself still shows the
    // spaces as typed.
    EXPECT_EQ(email().edit.text(), " ada@example.com ");
    EXPECT_EQ(account.read(app).email, "ada@example.com");
    ASSERT_TRUE(run_until([&] { return logins().size() == 1; }));
    // The whole object is compared, so an extra parameter fails too. The password goes out as its
    // three spaces, untrimmed.
    EXPECT_EQ(logins()[0].params, (Json{{"email", "ada@example.com"}, {"password", "   "}}));

    // The failure shows with the sign-in words; opening again hides it until the next submit.
    ASSERT_TRUE(run_until([&] { return drawn("sign-in-error"); }));
    save_png("screens_sign_in_error.png");
    open_dialog();
    EXPECT_FALSE(drawn("sign-in-error"));
    // A remembered e-mail sends the keyboard to the password field.
    EXPECT_TRUE(password().focus_handle.is_focused(*window));
}

TEST_F(SignIn, IncompleteFormsSendNothing) {
    open_dialog();
    type("   ");
    press("enter");
    // An e-mail of spaces counts as missing, so Enter keeps the focus there. A password of spaces
    // counts as filled in, as the test above shows.
    EXPECT_TRUE(email().focus_handle.is_focused(*window));
    // Shift+Tab toggles like Tab.
    press("tab", true);
    EXPECT_TRUE(password().focus_handle.is_focused(*window));
    type("pw");
    EXPECT_TRUE(password().focus_handle.is_focused(*window));
    // The submit button is disabled: a click on it does nothing.
    ASSERT_TRUE(click("sign-in-submit"));
    // The password "pw" is present but the e-mail is still blank, so Enter moves to the e-mail
    // instead of submitting.
    press("enter");
    EXPECT_TRUE(email().focus_handle.is_focused(*window));

    press("tab");
    // Clear the password, then fill the e-mail: Enter goes to the empty password field.
    open_dialog();
    EXPECT_TRUE(email().focus_handle.is_focused(*window));
    type("ada@example.com");
    press("enter");
    EXPECT_TRUE(password().focus_handle.is_focused(*window));
    // Gives a login sent by mistake time to reach the log before it is counted.
    settle();
    EXPECT_EQ(count_calls(*core, "auth.login"), 0u);
}

TEST_F(SignIn, EscapeAndCancelCloseAndWipe) {
    open_dialog();
    type("a@b");
    press("tab");
    type("secret");
    const char* buffer = password().edit.text().data();
    ASSERT_TRUE(press("escape"));
    EXPECT_FALSE(dialog().open);
    EXPECT_TRUE(password().edit.text().empty());
    // Six bytes, the length of "secret".
    EXPECT_TRUE(std::all_of(buffer, buffer + 6, [](char c) { return c == 0; }));
    EXPECT_EQ(events(),
              (std::vector<SignInDialogEvent>{SignInDialogEvent{SignInDialogEvent::opened},
                                              SignInDialogEvent{SignInDialogEvent::closed}}));

    // Closing a closed dialog emits nothing.
    cancel_sign_in(dialog_entity(), app);
    EXPECT_EQ(events().size(), 2u);

    open_dialog();
    // The e-mail "a@b" outlived the close, so the dialog opens on the password field and "pw" goes
    // there. The unchanged e-mail at the end confirms it.
    type("pw");
    ASSERT_TRUE(click("sign-in-cancel"));
    EXPECT_FALSE(dialog().open);
    EXPECT_TRUE(password().edit.text().empty());
    EXPECT_EQ(email().edit.text(), "a@b");
}

TEST_F(SignIn, FollowsASignInUntilSignedIn) {
    core->reply("auth.login", Json{{"user_id", "u1"},
                                   {"device_id", "d1"},
                                   {"device_public_key_b64", "k"},
                                   {"fingerprint", "f"}});
    // Replaces SetUp's not_logged_in answer, so that the account can reach LoggedIn once the login
    // is through.
    core->reply(
        "machines.list",
        testing::machines_reply({testing::machine_json("pc1", "Desk", "windows", true, 0, true)}));
    // The gate must be set before Enter is pressed; otherwise the login could finish before the
    // busy state is looked at.
    gated->hold("auth.login");
    open_dialog();
    type("ada@example.com");
    press("tab");
    type("pw");
    press("enter");

    // While the call runs: both fields are disabled, typing changes nothing, Tab still moves.
    ASSERT_TRUE(run_until([&] { return email().disabled && password().disabled; }));
    frame();
    save_png("screens_sign_in_busy.png");
    type("x");
    // The submit has already wiped "pw" and the field is disabled, so the typed "x" leaves it
    // empty.
    EXPECT_TRUE(password().edit.text().empty());
    press("tab");
    EXPECT_TRUE(email().focus_handle.is_focused(*window));
    // Enter while signing in is ignored.
    press("enter");
    EXPECT_TRUE(email().focus_handle.is_focused(*window));

    gated->release();
    ASSERT_TRUE(run_until([&] { return !dialog().open; }));
    EXPECT_TRUE(account.read(app).state().is<AccountState::LoggedIn>());
    EXPECT_EQ(events().back(), SignInDialogEvent{SignInDialogEvent::closed});
    EXPECT_FALSE(email().disabled);
    // Counted after the release, when held calls reach the log: the Enter pressed while busy sent
    // no second login.
    EXPECT_EQ(count_calls(*core, "auth.login"), 1u);
}

} // namespace
} // namespace korvan::app
