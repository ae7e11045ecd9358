/*
 * Drives AccountFlow by hand: the tests pass update() an event and a time, then check the commands
 * it returns and the state it is left in. No timer or network runs, so the times are plain
 * milliseconds picked by the tests. The table of timelines is played by run(), one flow per row,
 * with each step building on what the steps before it left behind. The remaining tests call
 * schedule_wake() directly, simulate the timer loop around update(), and check the debug text.
 */
#include <korvan/model/account_flow.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace korvan::model {

// GoogleTest finds PrintTo through the namespace of the printed type, so both overloads must stay
// in korvan::model and outside the unnamed namespace. Without them a failed comparison would not
// show the debug form, which also keeps the password out of test logs.
void PrintTo(const AccountCommand& command, std::ostream* out) {
    *out << command.debug_string();
}
void PrintTo(const AccountState& state, std::ostream* out) {
    *out << state.debug_string();
}

namespace {

using Event = AccountEvent;
using Command = AccountCommand;
using State = AccountState;
using Commands = std::vector<Command>;

const MachineInfo this_pc{"m1", "Desk", "windows", true, 0, "fp1", true};
const MachineInfo mac{"m2", "Studio", "macos", true, 1'700'000'000, "fp2", false};
// The other machine comes first, so a flow that merely took the first entry would end as m2
// instead of the expected m1.
const std::vector<MachineInfo> with_this_pc{mac, this_pc};
const std::vector<MachineInfo> without_this_pc{mac};

// The message is fixed, so two errors built from the same code compare equal and a step can name
// the expected State::Error by its code alone.
CoreErr error(std::string code) {
    return CoreErr(std::move(code), "failed");
}
Event listed(std::vector<MachineInfo> machines) {
    return Event::Listed{std::move(machines)};
}
// Listed holds either the machines or an error, so a failed listing is the same event as a good
// one with an unexpected value inside.
Event listing_failed(std::string code) {
    return Event::Listed{std::unexpected(error(std::move(code)))};
}
Event login() {
    return Event::Login{"ada@example.com", base::SecretString("correct horse")};
}
// Carries the same email and password as login(), because the steps compare the command that
// update() emits with this one.
Command login_command() {
    return Command::Login{"ada@example.com", base::SecretString("correct horse")};
}
const Event login_ok = Event::LoginDone{LoginInfo{"u1", "d1", "key", "fp"}};
const Event registered = Event::RegisterDone{Registered{"m1", "slot"}};
Event tick(std::uint64_t at_ms) {
    return Event::Tick{at_ms};
}
Command wake_at(std::uint64_t at_ms) {
    return Command::WakeAt{at_ms};
}
const State logged_in = State::LoggedIn{"m1"};

// Signed in as m1, listed and heartbeat clock started at 1000, no wake pending.
AccountFlow signed_in() {
    AccountFlow flow;
    flow.state = logged_in;
    flow.machines = with_this_pc;
    // Listings are due 15 s and heartbeats 30 s after these marks, so from here the next listing
    // falls at 16000 and the next heartbeat at 31000.
    flow.last_refresh_ms = 1000;
    flow.last_heartbeat_ms = 1000;
    return flow;
}

// One call of update() and what must come of it. The commands are compared as a whole and in
// order, so an empty list asserts that the flow asked for nothing.
struct Step {
    Event event;
    std::uint64_t now_ms;
    Commands commands;
    std::optional<State> state = std::nullopt; // checked when given
};

// A named scenario. The starting flow comes from a function, so a row can set up fields before the
// first step, as the rows with a pending wake do.
struct Timeline {
    std::string_view name;
    std::function<AccountFlow()> start;
    std::vector<Step> steps;
    std::function<void(const AccountFlow&)> check = nullptr; // after the last step
};

// Plays the steps on a single flow. The checks are EXPECT rather than ASSERT, so a failing step
// does not end the run; the steps after it then start from whatever state it left, and the first
// reported failure is the one to look at.
void run(const Timeline& timeline) {
    SCOPED_TRACE(timeline.name);
    AccountFlow flow = timeline.start();
    for (std::size_t i = 0; i < timeline.steps.size(); ++i) {
        const Step& step = timeline.steps[i];
        // Steps are counted from 1 in the failure trace, while i starts at 0.
        SCOPED_TRACE("step " + std::to_string(i + 1));
        EXPECT_EQ(flow.update(step.event, step.now_ms), step.commands);
        // A step without a state leaves the state unchecked; it does not assert that the state
        // stayed the same.
        if (step.state) {
            EXPECT_EQ(flow.state, *step.state);
        }
    }
    if (timeline.check) {
        timeline.check(flow);
    }
}

TEST(AccountFlow, Timelines) {
    // The expected wakes follow from the two intervals. A listing that fails at 10 gives 10 +
    // 15000 = 15010. A listing sent at 16000 asks for 31000, and once its answer arrives at 16500
    // the next one is due at 31500, counted from the answer and not from the request. When both a
    // listing and a heartbeat are ahead, the earlier one sets the wake.
    const std::vector<Timeline> timelines{
        {"a fresh flow lists once until the answer",
         [] { return AccountFlow{}; },
         {{Event::Refresh{}, 0, {Command::List{}}, State::Unknown{}},
          {Event::Refresh{}, 5, {}},
          {listing_failed("network"), 10, {wake_at(15010)}, State::Error{error("network")}},
          {Event::Refresh{}, 20, {Command::List{}}}}},

        {"a stored session signs in and starts the heartbeat clock",
         [] { return AccountFlow{}; },
         {{Event::Refresh{}, 0, {Command::List{}}},
          {listed(with_this_pc), 1000, {wake_at(16000)}, logged_in}},
         [](const AccountFlow& flow) {
             // The clock starts at the moment of signing in, so the first heartbeat is due at
             // 31000 and not at once.
             EXPECT_EQ(flow.last_heartbeat_ms, 1000U);
             EXPECT_EQ(flow.machines, with_this_pc);
             // The listing is due before the heartbeat: 1000 + 15000 = 16000.
             EXPECT_EQ(flow.wake, 16000U);
         }},

        {"no session",
         [] { return AccountFlow{}; },
         {{Event::Refresh{}, 0, {Command::List{}}},
          {listing_failed("not_logged_in"), 100, {}, State::LoggedOut{}},
          // A list arriving while signed out is dropped, even one holding this PC.
          {Event::Refresh{}, 200, {Command::List{}}},
          {listed(with_this_pc), 300, {}, State::LoggedOut{}}},
         [](const AccountFlow& flow) {
             // The second Refresh put a listing in flight. Dropping its answer must still clear
             // the flag, since a Refresh during an outstanding listing sends nothing.
             EXPECT_FALSE(flow.list_in_flight);
             EXPECT_TRUE(flow.machines.empty());
         }},

        {"this PC is registered once, then reported missing",
         [] { return AccountFlow{}; },
         {{Event::Refresh{}, 0, {Command::List{}}},
          {listed(without_this_pc), 1000, {Command::Register{}}, State::LoggingIn{}},
          {registered, 1200, {Command::List{}}, State::LoggingIn{}},
          {listed(without_this_pc),
           1500,
           {wake_at(16500)},
           State::Error{CoreErr("not_registered",
                                "this machine is missing from the list after registering")}},
          {tick(16500), 16500, {Command::List{}, wake_at(31500)}},
          {listed(with_this_pc), 16600, {}, logged_in}}},

        {"signing in lists, registers and lists again",
         [] { return AccountFlow{}; },
         {{Event::LoginDone{LoginInfo{}}, 0, {}, State::Unknown{}},
          {login(), 10, {login_command()}, State::LoggingIn{}},
          {login(), 20, {}},
          {login_ok, 30, {Command::List{}}, State::LoggingIn{}},
          {listed(without_this_pc), 40, {Command::Register{}}},
          {registered, 50, {Command::List{}}},
          {listed(with_this_pc), 60, {wake_at(15060)}, logged_in}},
         [](const AccountFlow& flow) { EXPECT_TRUE(account_not_logging_in(flow)); }},

        {"a failed sign-in is shown and not retried",
         [] { return AccountFlow{}; },
         {{login(), 0, {login_command()}},
          {Event::LoginDone{std::unexpected(error("http_401"))},
           5,
           {},
           State::Error{error("http_401")}},
          {tick(100'000), 100'000, {}, State::Error{error("http_401")}}}},

        {"signed in: list every 15 s, heartbeat every 30 s",
         signed_in,
         {{tick(16000), 16000, {Command::List{}, wake_at(31000)}},
          // The wake at 31000 is pending, so the answer asks for none.
          {listed(with_this_pc), 16500, {}, logged_in},
          {tick(31000), 31000, {Command::Heartbeat{}, wake_at(31500)}},
          {tick(31500), 31500, {Command::List{}, wake_at(46500)}},
          {Event::HeartbeatDone{}, 31600, {}}},
         [](const AccountFlow& flow) { EXPECT_EQ(flow.last_heartbeat_ms, 31000U); }},

        {"a failed listing keeps the user signed in",
         signed_in,
         {{listing_failed("network"), 2000, {wake_at(17000)}, logged_in}}},

        {"a lost session signs out and keeps the pending wake",
         [] {
             AccountFlow flow = signed_in();
             // Stands for a timer that is already running when the session is lost. The flow
             // issues no command to cancel it, so its Tick still arrives at 16000 and must neither
             // list nor ask for another wake.
             flow.wake = 16000;
             return flow;
         },
         {{listing_failed("not_logged_in"), 2000, {}, State::LoggedOut{}},
          {tick(16000), 16000, {}, State::LoggedOut{}}},
         [](const AccountFlow& flow) {
             EXPECT_TRUE(flow.machines.empty());
             // The Tick at 16000 used up the pending wake, and a signed-out flow schedules no new
             // one.
             EXPECT_FALSE(flow.wake);
         }},

        {"a heartbeat for a lost machine lists again",
         signed_in,
         {{Event::HeartbeatDone{std::unexpected(error("machine_not_found"))},
           2000,
           {Command::List{}},
           logged_in},
          {Event::HeartbeatDone{std::unexpected(error("not_registered"))}, 2001, {}},
          {Event::HeartbeatDone{std::unexpected(error("http_500"))}, 2002, {}},
          {listed(without_this_pc), 2100, {Command::Register{}}, State::LoggingIn{}},
          {Event::RegisterDone{std::unexpected(error("http_500"))},
           2200,
           {wake_at(17200)},
           State::Error{error("http_500")}}}},

        {"a failed sign-out is kept and may be tried again",
         signed_in,
         {{Event::Logout{}, 0, {Command::Logout{}}, logged_in},
          {Event::Logout{}, 1, {}},
          {Event::LogoutDone{std::unexpected(error("http_503"))}, 2, {}, logged_in},
          {Event::Logout{}, 3, {Command::Logout{}}},
          {Event::LogoutDone{std::unexpected(error("not_logged_in"))}, 4, {}, State::LoggedOut{}}},
         [](const AccountFlow& flow) {
             // The http_503 answer left the user signed in, and the second Logout was sent again.
             // Its not_logged_in answer counts as signed out, so no error may remain.
             EXPECT_FALSE(flow.logout_error);
             EXPECT_TRUE(flow.machines.empty());
         }},

        // Mended: with the listing's due time in the past a tick would ask to wake at once,
        // again and again until the answer came.
        {"a listing outstanding past its due time, signed in",
         signed_in,
         {{tick(16000), 16000, {Command::List{}, wake_at(31000)}},
          {tick(31000), 31000, {Command::Heartbeat{}, wake_at(46000)}},
          {tick(46000), 46000, {wake_at(61000)}},
          {listed(with_this_pc), 50000, {}, logged_in},
          {tick(61000), 61000, {Command::Heartbeat{}, wake_at(65000)}}}},

        {"a listing outstanding past its due time, retrying",
         [] { return AccountFlow{}; },
         {{Event::Refresh{}, 0, {Command::List{}}},
          {listing_failed("network"), 0, {wake_at(15000)}},
          {tick(15000), 15000, {Command::List{}, wake_at(30000)}},
          {tick(30000), 30000, {wake_at(45000)}, State::Error{error("network")}}}},

        // Mended: the sign-out ran first in the account task's queue, so the sign-in answered
        // after it still counts; before, its answer was dropped and the flag stayed set.
        {"a sign-out answered during a sign-in",
         signed_in,
         {{Event::Logout{}, 0, {Command::Logout{}}},
          {login(), 1, {login_command()}, State::LoggingIn{}},
          {Event::LogoutDone{}, 2, {}, State::LoggingIn{}},
          {login_ok, 3, {Command::List{}}},
          {listed(with_this_pc), 4, {wake_at(15004)}, logged_in}},
         [](const AccountFlow& flow) { EXPECT_FALSE(flow.login_in_flight); }},

        {"a registration failing during a sign-in",
         [] { return AccountFlow{}; },
         {{Event::Refresh{}, 0, {Command::List{}}},
          {listed(without_this_pc), 10, {Command::Register{}}},
          {Event::Refresh{}, 20, {Command::List{}}},
          {listing_failed("network"), 30, {wake_at(15030)}},
          {login(), 40, {login_command()}},
          {Event::RegisterDone{std::unexpected(error("network"))}, 50, {}, State::LoggingIn{}},
          {login_ok, 60, {Command::List{}}}},
         [](const AccountFlow& flow) { EXPECT_FALSE(flow.login_in_flight); }},

        // Mended: a registration queued before the sign-out failed after it and turned "signed
        // out" into an error that listed again every 15 s without a session.
        {"a late failed registration after signing out",
         [] { return AccountFlow{}; },
         {{Event::Refresh{}, 0, {Command::List{}}},
          {listed(without_this_pc), 10, {Command::Register{}}},
          {Event::Logout{}, 20, {Command::Logout{}}},
          {Event::LogoutDone{}, 30, {}, State::LoggedOut{}},
          {Event::RegisterDone{std::unexpected(error("not_logged_in"))},
           40,
           {},
           State::LoggedOut{}},
          {tick(15040), 15040, {}, State::LoggedOut{}}},
         [](const AccountFlow& flow) { EXPECT_FALSE(flow.retrying); }},

        {"signing out resets the record",
         [] {
             AccountFlow flow = signed_in();
             // These flags are raised first, so that finding them false afterwards shows the reset
             // and not just their starting values.
             flow.register_tried = flow.list_in_flight = flow.retrying = true;
             flow.logout_error = error("http_500");
             // Later than the event at 5000, so this wake is still pending when the sign-out
             // comes.
             flow.wake = 9000;
             return flow;
         },
         {{Event::SignedOut{}, 5000, {}, State::LoggedOut{}}},
         [](const AccountFlow& flow) {
             EXPECT_TRUE(flow.machines.empty());
             EXPECT_FALSE(flow.register_tried || flow.list_in_flight || flow.retrying ||
                          flow.logout_in_flight);
             EXPECT_FALSE(flow.logout_error);
             // The wake survives the reset because its timer is still to fire; forgetting it would
             // allow a second timer beside it.
             EXPECT_EQ(flow.wake, 9000U);
             // Still the value from signed_in(): the sign-out does not touch the time of the last
             // listing.
             EXPECT_EQ(flow.last_refresh_ms, 1000U);
         }},
    };
    for (const Timeline& timeline : timelines) {
        run(timeline);
    }
}

TEST(AccountFlow, APendingFutureWakeIsNeverMoved) {
    AccountFlow flow;
    flow.wake = 20000;
    Commands commands;
    // An earlier time does not replace the pending 20000 either, so the flow wakes later than
    // asked here rather than run two timers.
    flow.schedule_wake(16000, 10000, commands);
    // One millisecond before the pending wake it still counts as being in the future.
    flow.schedule_wake(30000, 19999, commands);
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(flow.wake, 20000U);
    // At 20000 the pending wake has been reached and no longer blocks, so 35000 is taken and a
    // command goes out.
    flow.schedule_wake(35000, 20000, commands);
    EXPECT_EQ(commands, Commands{wake_at(35000)});
    EXPECT_EQ(flow.wake, 35000U);
}

// The account service's loop: every `WakeAt` becomes a timer that delivers `Tick` at the later of
// its time and now. A listing that never answers must not make it spin.
TEST(AccountFlow, AListingThatNeverAnswersDoesNotSpinTheTimers) {
    for (const bool logged_in_first : {true, false}) {
        AccountFlow flow = signed_in();
        // The second round starts in the retrying state, where listings are repeated without a
        // signed-in machine and thus without heartbeats.
        if (!logged_in_first) {
            flow.state = State::Error{error("network")};
            flow.retrying = true;
        }
        // Pending timers sorted by time; a multiset, so that two wakes asked for the same moment
        // would both fire.
        std::multiset<std::uint64_t> timers{16000};
        std::uint64_t now = 0;
        int ticks = 0;
        // Simulated time ends the loop after two minutes. The cap of 1000 ticks ends it even if
        // time stops advancing, so a spinning flow fails the check below instead of hanging the
        // test.
        while (!timers.empty() && now < 120'000 && ticks < 1000) {
            // Jumps straight to the next timer. The max keeps the clock from running backwards: a
            // wake in the past fires at the current time, which is how a spin would show up.
            now = std::max(now, *timers.begin());
            timers.erase(timers.begin());
            ++ticks;
            for (const Command& command : flow.update(tick(now), now)) {
                // Only wakes are acted on. List and Heartbeat commands are dropped, which is what
                // leaves the listing unanswered.
                if (const auto* wake = command.get<Command::WakeAt>()) {
                    timers.insert(wake->at_ms);
                }
            }
        }
        EXPECT_TRUE(flow.list_in_flight);
        // One tick each 15 s from 16000 to 121000 makes 8, because the loop condition sees the
        // time before the tick that passes 120000. The limit leaves a little room above that.
        EXPECT_LE(ticks, 10) << (logged_in_first ? "signed in" : "retrying");
    }
}

TEST(AccountFlow, DebugFormsNameTheStateAndHideThePassword) {
    EXPECT_EQ(State(State::Unknown{}).debug_string(), "Unknown");
    EXPECT_EQ(logged_in.debug_string(), "LoggedIn { machine_id: \"m1\" }");
    // Quotes inside the message come out escaped, so the debug form stays unambiguous.
    EXPECT_EQ(State(State::Error{CoreErr("network", "no \"route\"")}).debug_string(),
              "Error(CoreErr { code: \"network\", message: \"no \\\"route\\\"\" })");
    // The command really holds a password, so this fails if its text ever reaches the debug form.
    EXPECT_EQ(login_command().debug_string(),
              "Login { email: \"ada@example.com\", password: [REDACTED] }");
    EXPECT_EQ(wake_at(16000).debug_string(), "WakeAt(16000)");
}

} // namespace
} // namespace korvan::model
