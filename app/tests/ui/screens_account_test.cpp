/*
 * Runs the account service against a scripted core and then against the real core with a fake web
 * service, checking sign-in, registration of this PC, sign-out, timers, version checks and the
 * time zone. A test scripts the replies first and then creates the service, because creation
 * already sends calls. From there it posts a login or logout, or feeds an event by hand, and runs
 * the event loop until the state it expects appears. The scripted tests also compare the core's
 * recorded calls, so the order and number of requests matter as much as the final state. Two plain
 * tests need no service entity and call the helper functions directly.
 */
#include "screens_support.hpp"

#include <korvan/app/ui/screens/account_service.hpp>
#include <korvan/core/core_service.hpp>
#include <korvan/core/testing/fake_service.hpp>
#include <korvan/model/core_client.hpp>
#include <korvan/os/environment.hpp>
#include <korvan/os/system_info.hpp>

#include <cstdlib>
#include <filesystem>

namespace korvan::app {
namespace {

using model::AccountState;
using model::UpdateStatus;
using testing::core_err;
using testing::count_calls;
using testing::Json;
using testing::machine_json;
using testing::machines_reply;
using testing::methods;

// Holds the service entity for the scripted tests. Each test creates it through start() rather
// than in a set-up step, so that the replies are in place before the first call goes out.
class Account : public testing::ScreensTest {
protected:
    // Script the replies before calling this: creating the service sends a machine list and a
    // version check. Without an argument the service talks to the fixture's scripted core, whose
    // recorded calls the tests inspect.
    void start(std::shared_ptr<model::CoreApi> with_core = nullptr) {
        if (!with_core) {
            with_core = core;
        }
        account = app.new_entity<AccountService>(
            [&](ui::Context<AccountService>& cx) { return AccountService::create(cx, with_core); });
    }
    const AccountService& service() const { return account.read(app); }
    template <class S>
    bool state_is() const {
        return service().state().is<S>();
    }

    ui::Entity<AccountService> account;
};

// Only the status and the latest version vary between tests; the minimum version and the download
// address stay fixed, so expected values can repeat them literally.
Json version_reply(const char* status, const char* latest) {
    return Json{{"status", status},
                {"min_version", "1.0.0"},
                {"latest_version", latest},
                {"download_url", "https://korvan.dev/download"}};
}

TEST_F(Account, SignsInRegistersThisPcAndSignsOut) {
    // The replies are used in order. The refusal leaves the service signed out, the empty list
    // after login shows that this PC is not registered yet, and the list after registration
    // contains it.
    core->replies("machines.list",
                  {std::unexpected(core_err("not_logged_in", "auth.login has not been called")),
                   machines_reply({}),
                   machines_reply({machine_json("pc1", "Desk", "windows", true, 0, true)})});
    core->reply("auth.login", Json{{"user_id", "u1"},
                                   {"device_id", "d1"},
                                   {"device_public_key_b64", "k"},
                                   {"fingerprint", "f"}});
    core->reply("machines.register", Json{{"machine_id", "pc1"}, {"slot", "s1"}});
    core->reply("version.check", version_reply("update_available", "1.8.0"));
    core->reply("auth.logout", Json::object());
    start();

    // Creation lists first and then checks the version, with the check marked in flight.
    EXPECT_TRUE(service().update_check_in_flight);
    ASSERT_TRUE(run_until([&] { return state_is<AccountState::LoggedOut>(); }));
    // The list and the version check answer separately, so being signed out does not yet mean that
    // the version is known.
    ASSERT_TRUE(run_until([&] { return service().update_checked; }));
    EXPECT_EQ(methods(*core), (std::vector<std::string>{"machines.list", "version.check"}));
    EXPECT_FALSE(service().update_check_in_flight);
    EXPECT_EQ(service().update_status,
              UpdateStatus(UpdateStatus::Available{"https://korvan.dev/download", "1.8.0"}));
    EXPECT_FALSE(service().email.has_value());

    // The e-mail and the in-flight flag are checked without running the loop in between, so
    // post_login must set both before it returns.
    post_login(account, app, "ada@example.com", base::SecretString("pw"));
    EXPECT_EQ(service().email, "ada@example.com");
    EXPECT_TRUE(service().flow.login_in_flight);
    ASSERT_TRUE(run_until([&] { return state_is<AccountState::LoggedIn>(); }));
    EXPECT_EQ(methods(*core),
              (std::vector<std::string>{"machines.list", "version.check", "auth.login",
                                        "machines.list", "machines.register", "machines.list"}));
    // The indexes follow the order just checked: 0 list, 1 version, 2 login, 3 list, 4 register, 5
    // list.
    const auto calls = core->calls();
    EXPECT_EQ(calls[2].params, (Json{{"email", "ada@example.com"}, {"password", "pw"}}));
    // The registration carries what the service read when it was made.
    EXPECT_EQ(calls[4].params, (Json{{"name", os::computer_name()},
                                     {"platform", "windows"},
                                     {"os_version", os::os_version()},
                                     {"app_version", "1.7.0"}}));
    ASSERT_EQ(service().machines().size(), 1u);
    EXPECT_EQ(service().machines()[0].machine_id, "pc1");

    post_logout(account, app);
    ASSERT_TRUE(run_until([&] { return state_is<AccountState::LoggedOut>(); }));
    EXPECT_TRUE(service().machines().empty());
    // Signing out keeps the e-mail of the run's last attempt.
    EXPECT_EQ(service().email, "ada@example.com");
}

// The two failures land in different places: a refused login becomes the account state itself,
// while a failed logout is kept beside the state in the flow's logout_error.
TEST_F(Account, FailuresReachTheFlow) {
    core->replies("machines.list",
                  {std::unexpected(core_err("not_logged_in", "auth.login has not been called"))});
    core->reply("auth.login", std::unexpected(core_err("http_401", "wrong password")));
    core->reply("auth.logout", std::unexpected(core_err("io", "cannot remove the session")));
    start();
    ASSERT_TRUE(run_until([&] { return state_is<AccountState::LoggedOut>(); }));

    post_login(account, app, "ada@example.com", base::SecretString("bad"));
    ASSERT_TRUE(run_until([&] { return state_is<AccountState::Error>(); }));
    EXPECT_EQ(service().state().get<AccountState::Error>()->error.message, "wrong password");
    EXPECT_FALSE(service().flow.login_in_flight);

    post_logout(account, app);
    ASSERT_TRUE(run_until([&] { return service().flow.logout_error.has_value(); }));
    EXPECT_EQ(service().flow.logout_error->code, "io");
    // An unscripted version check fails: its outcome is unknown, but it counts as checked.
    EXPECT_TRUE(service().update_checked);
    EXPECT_EQ(service().update_status, UpdateStatus(UpdateStatus::Unknown{}));
}

TEST_F(Account, TimersBringTheListAndTheHeartbeat) {
    core->reply("machines.list",
                machines_reply({machine_json("pc1", "Desk", "windows", true, 0, true)}));
    core->reply("machines.heartbeat", Json::object());
    start();
    ASSERT_TRUE(run_until([&] { return state_is<AccountState::LoggedIn>(); }));
    // The first list after the start sends no heartbeat by itself, so the one counted below comes
    // from the moved clock.
    EXPECT_EQ(count_calls(*core, "machines.heartbeat"), 0u);

    // Move the service's clock 31 s on: the next list finds the heartbeat overdue, the wake it
    // asks for is already past, so its timer fires at once with the heartbeat due.
    account.update(app, [](AccountService& self, ui::Context<AccountService>& cx) {
        // The clock is a starting point from which elapsed time is measured, so moving it back
        // makes more time seem to have passed: 200 ms after the start reads as 31,200 ms.
        self.clock -= std::chrono::seconds(31);
        self.handle(model::AccountEvent::Refresh{}, cx);
    });
    ASSERT_TRUE(run_until([&] { return count_calls(*core, "machines.heartbeat") == 1; }));
    EXPECT_GE(service().flow.last_heartbeat_ms, 31'000u);
    EXPECT_TRUE(state_is<AccountState::LoggedIn>());
}

// start() leaves a check in flight, so the extra request made before its answer must be dropped
// without a call and without notifying observers. Once the answer is in, a new request goes
// through.
TEST_F(Account, OneVersionCheckAtATime) {
    core->reply("machines.list", std::unexpected(core_err("not_logged_in", "")));
    core->reply("version.check", version_reply("ok", "1.7.0"));
    start();
    int notified = 0;
    // The integer is never used; the entity only supplies the context that observe() needs.
    auto watch = app.new_entity<int>([](ui::Context<int>&) { return 0; });
    ui::Subscription subscription = watch.update(app, [&](int&, ui::Context<int>& cx) {
        return cx.observe(account, [&](int&, const ui::Entity<AccountService>&, ui::Context<int>&) {
            ++notified;
        });
    });
    account.update(
        app, [](AccountService& self, ui::Context<AccountService>& cx) { self.check_updates(cx); });
    EXPECT_EQ(notified, 0);
    ASSERT_TRUE(run_until([&] { return service().update_checked; }));
    // Lets remaining work run before counting, so that a second call would show up in the count.
    settle();
    EXPECT_EQ(count_calls(*core, "version.check"), 1u);
    EXPECT_EQ(service().update_status, UpdateStatus(UpdateStatus::UpToDate{}));

    account.update(
        app, [](AccountService& self, ui::Context<AccountService>& cx) { self.check_updates(cx); });
    EXPECT_TRUE(service().update_check_in_flight);
    ASSERT_TRUE(run_until([&] { return count_calls(*core, "version.check") == 2; }));
}

TEST_F(Account, EveryListTakesTheTimeZoneAgain) {
    core->reply("machines.list", std::unexpected(core_err("network", "offline")));
    start();
    const char* old = std::getenv("TZ");
    // Copied into a string because setenv may invalidate the pointer from getenv. An empty
    // optional records that the variable was unset, which differs from being set to an empty text.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TZ", "<+07>-7", 1);
    // A failed list still refreshes the offset.
    account.update(app, [](AccountService& self, ui::Context<AccountService>& cx) {
        self.handle(model::AccountEvent::Listed{std::unexpected(core_err("network", "offline"))},
                    cx);
    });
    // POSIX writes offsets with the sign reversed, so "-7" means seven hours east of UTC: 7 * 3600
    // = 25200. An EXPECT rather than an ASSERT lets the test go on to restore TZ after a failure.
    EXPECT_EQ(service().utc_offset_s, 25200);
    if (saved) {
        ::setenv("TZ", saved->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
}

// An unknown result must not lift a required update, or going offline would be a way past it. An
// optional update is dropped to unknown, and a conclusive answer replaces even a required one.
TEST(AccountUpdateStatus, InconclusiveCheckKeepsOnlyARequiredUpdate) {
    const UpdateStatus required = UpdateStatus::Required{std::nullopt, "1.9.0"};
    const UpdateStatus available = UpdateStatus::Available{std::nullopt, "1.8.0"};
    const UpdateStatus unknown = UpdateStatus::Unknown{};
    const UpdateStatus up_to_date = UpdateStatus::UpToDate{};
    struct Case {
        UpdateStatus current;
        UpdateStatus checked;
        UpdateStatus kept;
    };
    const Case cases[] = {
        {required, unknown, required},
        {available, unknown, unknown},
        {required, up_to_date, up_to_date},
        {unknown, available, available},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(next_update_status(c.current, c.checked), c.kept);
    }
}

// A wake is a matter for the service's timer, so running it as a command yields no event and
// leaves the core untouched.
TEST(AccountCommands, AWakeMakesNoCall) {
    model::ScriptedCore core;
    EXPECT_FALSE(
        run_account_command(core, "os", "pc", model::AccountCommand::WakeAt{5}).has_value());
    EXPECT_TRUE(core.calls().empty());
}

TEST_F(Account, DroppedWhileSigningInAppliesNothing) {
    core->reply("machines.list", std::unexpected(core_err("not_logged_in", "")));
    core->reply("auth.login", std::unexpected(core_err("http_401", "no")));
    start();
    ASSERT_TRUE(run_until([&] { return state_is<AccountState::LoggedOut>(); }));
    post_login(account, app, "a@b", base::SecretString("pw"));
    const auto weak = account.downgrade();
    // This was the last strong handle. The weak one reports the release at once, which shows that
    // the pending sign-in does not keep the service alive.
    account = {};
    EXPECT_TRUE(weak.is_released());
    // The queued sign-in still runs to its end; its result has nowhere to go.
    ASSERT_TRUE(run_until([&] { return count_calls(*core, "auth.login") == 1; }));
    settle();
}

// Through the real core and the fake web service.
class AccountEndToEnd : public testing::ScreensTest {
protected:
    void SetUp() override {
        // The HTTP client could take a proxy or certificate set from these variables, and requests
        // to the local fake service might then not reach it.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            ::unsetenv(name);
        }
        std::string pattern =
            (std::filesystem::temp_directory_path() / "korvan-screens-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the folder's name can be taken from the
        // pattern only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        service = core::testing::FakeService::start();
        service->add_user("ada@example.com", "correct horse");
        const model::CoreClientConfig config{service->base_url(), (folder / "core").string(),
                                             "1.7.0", "10.0", "Test PC"};
        // The configuration is captured by value because the provider outlives this function's
        // local variable.
        real_core = std::make_shared<model::ConfiguredCore>(std::make_unique<core::CoreService>(),
                                                            [config] { return config; });
    }
    // The order matters: the account goes first, pending work then settles while the service and
    // the core's folder still exist, and only afterwards are those two removed.
    void TearDown() override {
        account = {};
        settle();
        service.reset();
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path folder;
    std::unique_ptr<core::testing::FakeService> service;
    std::shared_ptr<model::CoreApi> real_core;
    ui::Entity<AccountService> account;
};

TEST_F(AccountEndToEnd, SignInRegistersThisPcThenSignOut) {
    account = app.new_entity<AccountService>(
        [&](ui::Context<AccountService>& cx) { return AccountService::create(cx, real_core); });
    // Reads the entity anew on each poll and returns a copy, so no reference to an older state is
    // kept while the loop runs.
    const auto state = [&] { return account.read(app).state(); };
    ASSERT_TRUE(run_until([&] { return state().is<AccountState::LoggedOut>(); }, 5000));

    post_login(account, app, "ada@example.com", base::SecretString("wrong"));
    ASSERT_TRUE(run_until([&] { return state().is<AccountState::Error>(); }, 5000));

    // Signs in straight from the error state, so a failed attempt must not block the next one.
    post_login(account, app, "ada@example.com", base::SecretString("correct horse"));
    ASSERT_TRUE(run_until([&] { return state().is<AccountState::LoggedIn>(); }, 5000));
    const auto& machines = account.read(app).machines();
    ASSERT_EQ(machines.size(), 1u);
    EXPECT_TRUE(machines[0].is_this_machine);
    EXPECT_EQ(machines[0].name, os::computer_name());
    // Asks the web service's own records, not the client's list: the refused attempt and the
    // successful one together left exactly one machine.
    EXPECT_EQ(service->with_state([](core::testing::State& s) { return s.machines.size(); }), 1u);

    post_logout(account, app);
    ASSERT_TRUE(run_until([&] { return state().is<AccountState::LoggedOut>(); }, 5000));
}

} // namespace
} // namespace korvan::app
