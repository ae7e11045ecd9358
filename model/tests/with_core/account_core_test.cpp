// The account flow driven against the real core and the fake web service: sign in, list,
// register this PC, list on schedule, heartbeat, sign out. The commands run as the account
// service runs them, one typed call at a time in the order asked, on a clock the test moves.

#include <korvan/core/core_service.hpp>
#include <korvan/core/testing/fake_service.hpp>
#include <korvan/model/account_flow.hpp>
#include <korvan/model/core_calls.hpp>
#include <korvan/model/core_client.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <set>
#include <string>

namespace korvan::model {
namespace {

namespace fs = std::filesystem;
using core::testing::FakeService;

// These values are used on both sides: to seed the service or the core, and again in the calls and
// checks, so a mismatch would show up as a failed sign-in or a wrong record.
constexpr const char* email = "ada@example.com";
constexpr const char* password = "correct horse";
constexpr const char* device_name = "Test PC";
constexpr const char* os_version = "10.0.19045";

// Closes the loop between flow and core on one thread: an event goes into the flow, the commands
// it returns are run, and their results go back in as events. Wake requests become entries in
// `timers` and fire only when the test asks. It holds references, so the core and the flow must
// outlive it.
class AccountRunner {
public:
    AccountRunner(CoreApi& core, AccountFlow& flow) : core_(core), flow_(flow) {}

    // Feeds the event at the current time, then runs every command it leads to.
    void post(AccountEvent event) {
        queue(flow_.update(std::move(event), now_ms));
        // Results can queue further commands, so the loop runs until none is left, and the flow
        // has settled when `post` returns. The clock stands still meanwhile: the whole chain
        // happens at one `now_ms`.
        while (!jobs_.empty()) {
            AccountCommand command = std::move(jobs_.front());
            jobs_.pop_front();
            queue(flow_.update(run(command), now_ms));
        }
    }

    // Moves the clock to the earliest timer and delivers its tick.
    void fire_next_timer() {
        // A failed assertion leaves only this function; the calling test goes on.
        ASSERT_FALSE(timers.empty());
        // Never turns the clock back: if the test has already moved to 61000, a timer set for
        // 46000 fires at 61000.
        now_ms = std::max(now_ms, *timers.begin());
        // Erasing by iterator removes one entry, where erasing by value would drop every timer set
        // for the same moment. It happens before `post`, which may add new timers.
        timers.erase(timers.begin());
        post(AccountEvent::Tick{now_ms});
    }

    std::uint64_t now_ms = 0;
    // A multiset keeps duplicates, so a flow that asks twice for the same wake is caught when the
    // timers are compared.
    std::multiset<std::uint64_t> timers;
    std::vector<std::string> ran; // the core methods, in order

private:
    void queue(std::vector<AccountCommand> commands) {
        for (AccountCommand& command : commands) {
            if (const auto* wake = command.get<AccountCommand::WakeAt>()) {
                timers.insert(wake->at_ms);
            } else {
                jobs_.push_back(std::move(command));
            }
        }
    }

    // Makes the blocking call for one command and wraps its outcome, success or error, in the
    // matching event. The visitor has no catch-all, so a new kind of command will not compile
    // until it is handled here.
    AccountEvent run(const AccountCommand& command) {
        struct Visitor {
            AccountRunner& runner;
            AccountEvent operator()(const AccountCommand::List&) const {
                // Recorded before the call, so a call that fails is listed too.
                runner.ran.push_back("machines.list");
                return AccountEvent::Listed{machines_list(runner.core_)};
            }
            AccountEvent operator()(const AccountCommand::Login& login) const {
                runner.ran.push_back("auth.login");
                return AccountEvent::LoginDone{
                    auth_login(runner.core_, login.email, login.password)};
            }
            AccountEvent operator()(const AccountCommand::Register&) const {
                runner.ran.push_back("machines.register");
                return AccountEvent::RegisterDone{
                    machines_register(runner.core_, device_name, os_version, app_version)};
            }
            AccountEvent operator()(const AccountCommand::Heartbeat&) const {
                runner.ran.push_back("machines.heartbeat");
                return AccountEvent::HeartbeatDone{machines_heartbeat(runner.core_)};
            }
            AccountEvent operator()(const AccountCommand::Logout&) const {
                runner.ran.push_back("auth.logout");
                return AccountEvent::LogoutDone{auth_logout(runner.core_)};
            }
            // `queue` diverts wakes before they become jobs, but `std::visit` needs an overload
            // for every alternative. The returned event merely satisfies the return type.
            AccountEvent operator()(const AccountCommand::WakeAt&) const {
                ADD_FAILURE() << "a wake is a timer, not a job";
                return AccountEvent::Refresh{};
            }
        };
        return std::visit(Visitor{*this}, command.value);
    }

    CoreApi& core_;
    AccountFlow& flow_;
    std::deque<AccountCommand> jobs_;
};

// Gives each test its own service, core and temporary folder, so no session or machine carries
// over between tests.
class AccountWithCore : public ::testing::Test {
protected:
    void SetUp() override {
        // Loopback requests must not go through a proxy of the environment.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            ::unsetenv(name);
        }
        // `mkdtemp` replaces the six X characters in place, hence the writable string; the final
        // name is known only afterwards.
        std::string pattern = (fs::temp_directory_path() / "korvan-account-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        service_ = FakeService::start();
        service_->add_user(email, password);
        // The service assigns the user's id, and the machine seeded below needs it as its owner.
        const std::string user_id = service_->with_state(
            [](core::testing::State& state) { return state.users.front().user_id; });
        service_->with_state([&](core::testing::State& state) {
            core::testing::Machine mac;
            mac.machine_id = "machine-mac";
            mac.user_id = user_id;
            mac.name = "Studio";
            mac.platform = "macos";
            // 32 bytes of 0x01, so the core can state its fingerprint.
            mac.noise_public_key_b64 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";
            mac.slot = "slot-mac";
            mac.online = false;
            mac.last_seen_unix = 1'699'999'000;
            state.machines.push_back(mac);
        });
        // Built after the service has started, because its address comes from the running
        // instance.
        const CoreClientConfig config{service_->base_url(), state_dir().string(),
                                      std::string(app_version), os_version, device_name};
        // The callback captures its own copy of the configuration, since the local one ends with
        // `SetUp`.
        core_ = std::make_unique<ConfiguredCore>(std::make_unique<core::CoreService>(),
                                                 [config] { return config; });
    }
    void TearDown() override {
        // The core goes first, while the service it talks to still exists, and the folder last,
        // once the core no longer uses it. The error code keeps a failed removal from throwing.
        core_.reset();
        service_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    fs::path state_dir() const { return folder_ / "core"; }

    fs::path folder_;
    std::unique_ptr<FakeService> service_;
    std::unique_ptr<ConfiguredCore> core_;
};

TEST_F(AccountWithCore, SignsInRegistersKeepsInTouchAndSignsOut) {
    AccountFlow flow;
    AccountRunner runner(*core_, flow);

    // No stored session.
    runner.post(AccountEvent::Refresh{});
    EXPECT_EQ(flow.state, AccountState(AccountState::LoggedOut{}));

    // Signing in lists the machines, registers this PC (missing from the list) and lists again.
    runner.now_ms = 1000;
    runner.post(AccountEvent::Login{email, base::SecretString(password)});
    // The first "machines.list" is left over from the refresh above, since `ran` has not been
    // cleared yet.
    EXPECT_EQ(runner.ran, (std::vector<std::string>{"machines.list", "auth.login", "machines.list",
                                                    "machines.register", "machines.list"}));
    const auto* logged_in = flow.state.get<AccountState::LoggedIn>();
    ASSERT_NE(logged_in, nullptr) << flow.state.debug_string();
    // Copied out, because `logged_in` points into the flow's state, which later events replace.
    const std::string machine_id = logged_in->machine_id;
    ASSERT_EQ(flow.machines.size(), 2U);
    EXPECT_EQ(flow.machines[0].machine_id, "machine-mac");
    EXPECT_FALSE(flow.machines[0].is_this_machine);
    EXPECT_EQ(flow.machines[0].last_seen_unix, 1'699'999'000);
    EXPECT_EQ(flow.machines[1].machine_id, machine_id);
    EXPECT_EQ(flow.machines[1].name, device_name);
    EXPECT_TRUE(flow.machines[1].is_this_machine);
    service_->with_state([&](core::testing::State& state) {
        const core::testing::Machine* registered = state.machine(machine_id);
        ASSERT_NE(registered, nullptr);
        EXPECT_EQ(registered->platform, "windows");
        EXPECT_EQ(registered->os_version, os_version);
        // The version is spelled out here while the runner sends `app_version`, so the two have to
        // be changed together.
        EXPECT_EQ(registered->app_version, "1.7.0");
    });
    EXPECT_TRUE(fs::exists(state_dir() / "session.json"));
    // Sign-in at 1000 plus 15 s gives 16000, and a single wake is pending: the later heartbeat has
    // no timer of its own yet.
    EXPECT_EQ(runner.timers, (std::multiset<std::uint64_t>{16000}));

    // The list every 15 s, the first heartbeat 30 s after signing in.
    runner.ran.clear();
    runner.fire_next_timer();
    EXPECT_EQ(runner.now_ms, 16000U);
    // At 31000 two things fall due in one tick: the list (16000 + 15000) and the first heartbeat
    // (1000 + 30000).
    runner.fire_next_timer();
    EXPECT_EQ(runner.now_ms, 31000U);
    EXPECT_EQ(runner.ran,
              (std::vector<std::string>{"machines.list", "machines.list", "machines.heartbeat"}));
    EXPECT_EQ(service_->requests_to("/v2/machines/" + machine_id + "/heartbeat").size(), 1U);
    EXPECT_EQ(flow.state, AccountState(AccountState::LoggedIn{machine_id}));

    // The service forgets this PC: the listing registers it anew, and the heartbeat's answer
    // ("machine_not_found") lists once more.
    service_->with_state([&](core::testing::State& state) {
        std::erase_if(state.machines, [&](const core::testing::Machine& machine) {
            return machine.machine_id == machine_id;
        });
    });
    runner.ran.clear();
    runner.now_ms = 61000;
    runner.post(AccountEvent::Tick{61000});
    // The order follows from the first-in, first-out queue. The tick queues list and heartbeat;
    // the list's answer adds the registration behind the heartbeat; the heartbeat's error adds a
    // list; and the finished registration adds the last one.
    EXPECT_EQ(runner.ran,
              (std::vector<std::string>{"machines.list", "machines.heartbeat", "machines.register",
                                        "machines.list", "machines.list"}));
    const auto* again = flow.state.get<AccountState::LoggedIn>();
    ASSERT_NE(again, nullptr) << flow.state.debug_string();
    // Registering again yields a new id, so the one copied earlier is now stale.
    EXPECT_NE(again->machine_id, machine_id);

    // Signing out ends the session in the core and at the service.
    runner.ran.clear();
    runner.post(AccountEvent::Logout{});
    // Signing out must not trigger another listing.
    EXPECT_EQ(runner.ran, std::vector<std::string>{"auth.logout"});
    EXPECT_EQ(flow.state, AccountState(AccountState::LoggedOut{}));
    EXPECT_TRUE(flow.machines.empty());
    EXPECT_FALSE(fs::exists(state_dir() / "session.json"));
    EXPECT_EQ(service_->requests_to("/v1/auth/logout").size(), 1U);
    // A refresh afterwards shows that the core finds no stored session to resume.
    runner.post(AccountEvent::Refresh{});
    EXPECT_EQ(flow.state, AccountState(AccountState::LoggedOut{}));
}

} // namespace
} // namespace korvan::model
