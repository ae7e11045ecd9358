/*
 * Runs a pairing state machine through scripted timelines and compares what it asks its caller to
 * do, and often the state it is left in. The flow has no clock or I/O of its own here: time enters
 * as a millisecond count with the event, and requests, polls and wake-ups come back as effects.
 * One flow object lives through a whole timeline, so a step depends on the state left by the steps
 * before it. Small builder functions supply the events and the common starting state.
 */
#include <korvan/model/pairing_flow.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace korvan::model {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of the effect type. Inside the unnamed namespace below it would not be found, and a failed
// comparison would lose its readable output.
void PrintTo(const PairingFlowEffect& effect, std::ostream* out) {
    *out << effect.debug_string();
}

namespace {

using Event = PairingFlowEvent;
using Effect = PairingFlowEffect;
using Effects = std::vector<Effect>;

// Expected when a request ends: approved, denied, expired, failed or cancelled. Entering
// Requesting or Waiting yields SendRequest or WakeAt instead.
const Effect changed = Effect::Changed{};

// The time is absolute, on the same clock as the now_ms of a step, not a delay.
Effect wake_at(std::uint64_t at_ms) {
    return Effect::WakeAt{at_ms};
}
// The accepting answer carries no time. The flow takes the step's now_ms as the moment of
// acceptance, and both the first poll and the expiry count from it.
Event requested() {
    return Event::Requested{PairRequested{"p1", "ABC123", "device-fp"}};
}
// Fills in the status alone. With Approved this is an approval lacking its details, so the
// timelines use it just where the answer has to be dropped anyway.
Event polled(std::string pairing_id, PairStatus status) {
    return Event::Polled{std::move(pairing_id),
                         PairPoll{status, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
}
// The error takes the place of the poll result, but the pairing id is still given, so it matches
// the request made by polling().
Event poll_failed() {
    return Event::Polled{"p1", std::unexpected(CoreErr("network", "down"))};
}
// A complete approval: the four details reappear in the same order in PairingFlow::Approved.
const PairPoll approval{PairStatus::Approved, "/t/invite-m1.uri", "relay+wss://r/route", "slot-1",
                        "daemon-fp"};

// Accepted at 1000 with a poll in flight.
PairingFlow polling() {
    // The same state the first timeline reaches after its tick at 3000: accepted at 1000, poll due
    // at 3000, and the flag set because that poll is unanswered. Starting here saves the other
    // timelines the request steps.
    return PairingFlow::Waiting{"p1", "ABC123", 1000, 3000, true};
}

// One call to update. The effects are compared in full and in order, so an empty list asserts that
// the event asks for nothing.
struct Step {
    Event event;
    std::uint64_t now_ms;
    Effects effects;
    std::optional<PairingFlow> state = std::nullopt; // checked when given
};

// The start is a function, so the timeline builds its own flow when it runs.
struct Timeline {
    std::string_view name;
    std::function<PairingFlow()> start;
    std::vector<Step> steps;
};

// An answer schedules the next poll 2000 ms later, but no later than the expiry, 300'000 ms after
// acceptance. For a request accepted at 1000, an answer at 3200 gives a wake at 5200, while one at
// 300'000 gives 301'000 instead of 302'000. At 301'000 itself the request has expired, whether a
// tick or a poll answer brings the time.
TEST(PairingFlow, Timelines) {
    // A default-constructed flow is idle and takes a request at once.
    const auto idle = [] { return PairingFlow{}; };
    // A poll answer counts only while a poll is in flight and its id matches exactly: "P1" is not
    // "p1". The first accepted answer clears the flag, which is why the denial at 4200 is dropped
    // after the pending answer at 4100.
    const std::vector<Timeline> timelines{
        {"request, wait and poll every 2 s",
         idle,
         {{Event::Request{"m1"}, 0, {Effect::SendRequest{"m1"}}, PairingFlow::Requesting{}},
          {Event::Request{"m2"}, 10, {}, PairingFlow::Requesting{}},
          {requested(),
           1000,
           {wake_at(3000)},
           PairingFlow::Waiting{"p1", "ABC123", 1000, 3000, false}},
          {Event::Tick{}, 2999, {}},
          {Event::Tick{}, 3000, {Effect::Poll{"p1"}}},
          {Event::Tick{}, 3100, {}},
          {polled("p1", PairStatus::Pending),
           3200,
           {wake_at(5200)},
           PairingFlow::Waiting{"p1", "ABC123", 1000, 5200, false}},
          {Event::Tick{}, 5200, {Effect::Poll{"p1"}}},
          {Event::Polled{"p1", approval},
           5300,
           {changed},
           PairingFlow::Approved{"/t/invite-m1.uri", "relay+wss://r/route", "slot-1", "daemon-fp"}},
          // A finished result stays until the next request.
          {Event::Cancel{}, 5400, {}},
          {Event::Request{"m1"}, 5500, {Effect::SendRequest{"m1"}}, PairingFlow::Requesting{}}}},

        {"the last wake is the expiry, which ends the request",
         polling,
         {{polled("p1", PairStatus::Pending), 300'000, {wake_at(301'000)}},
          {Event::Tick{}, 301'000, {changed}, PairingFlow::Expired{}},
          {polled("p1", PairStatus::Approved), 301'100, {}, PairingFlow::Expired{}}}},

        {"the expiry ends the request even with a poll in flight",
         polling,
         {{Event::Tick{}, 300'999, {}},
          {Event::Tick{}, 301'000, {changed}, PairingFlow::Expired{}}}},

        {"answers for another pairing or without a poll in flight are stale",
         polling,
         {{polled("p2", PairStatus::Denied), 4000, {}, polling()},
          {polled("P1", PairStatus::Denied), 4000, {}, polling()},
          {polled("p1", PairStatus::Pending), 4100, {wake_at(6100)}},
          {polled("p1", PairStatus::Denied), 4200, {}}}},

        {"a failed poll keeps the request and polls again",
         polling,
         {{poll_failed(),
           5000,
           {wake_at(7000)},
           PairingFlow::Waiting{"p1", "ABC123", 1000, 7000, false}},
          {Event::Tick{}, 7000, {Effect::Poll{"p1"}}},
          {poll_failed(), 300'500, {wake_at(301'000)}},
          {Event::Tick{}, 301'000, {changed}, PairingFlow::Expired{}}}},

        {"a poll answered at the expiry ends the request",
         polling,
         {{poll_failed(), 301'000, {changed}, PairingFlow::Expired{}}}},

        {"an approval without every detail fails",
         polling,
         {{Event::Polled{"p1", PairPoll{PairStatus::Approved, "/t/i.uri", "route", std::nullopt,
                                        "daemon-fp"}},
           4000,
           {changed},
           PairingFlow::Failed{CoreErr("bad_response", "approved without invite details")}}}},

        {"denied",
         polling,
         {{polled("p1", PairStatus::Denied), 4000, {changed}, PairingFlow::Denied{}},
          {Event::Cancel{}, 4100, {}, PairingFlow::Denied{}}}},

        {"expired by the core",
         polling,
         {{polled("p1", PairStatus::Expired), 4000, {changed}, PairingFlow::Expired{}}}},

        {"a failed request",
         idle,
         {{Event::Request{"m1"}, 0, {Effect::SendRequest{"m1"}}},
          {Event::Requested{std::unexpected(CoreErr("not_registered", "no"))},
           10,
           {changed},
           PairingFlow::Failed{CoreErr("not_registered", "no")}},
          {Event::Tick{}, 20, {}}}},

        {"cancel drops the answers that follow",
         idle,
         {{Event::Request{"m1"}, 0, {Effect::SendRequest{"m1"}}},
          {Event::Cancel{}, 5, {changed}, PairingFlow::Idle{}},
          {requested(), 10, {}, PairingFlow::Idle{}},
          {Event::Cancel{}, 15, {}},
          {Event::Request{"m1"}, 20, {Effect::SendRequest{"m1"}}},
          {requested(), 30, {wake_at(2030)}},
          {Event::Tick{}, 2030, {Effect::Poll{"p1"}}},
          {Event::Cancel{}, 2040, {changed}, PairingFlow::Idle{}},
          {polled("p1", PairStatus::Approved), 2050, {}, PairingFlow::Idle{}}}},
    };
    for (const Timeline& timeline : timelines) {
        SCOPED_TRACE(timeline.name);
        // A new flow per timeline keeps one failed scenario from disturbing the next. Within a
        // timeline, a wrong step can make later ones fail too, so read the first failure first.
        PairingFlow flow = timeline.start();
        for (std::size_t i = 0; i < timeline.steps.size(); ++i) {
            const Step& step = timeline.steps[i];
            // Steps are counted from 1 in the failure output.
            SCOPED_TRACE("step " + std::to_string(i + 1));
            // This call also moves the flow to its next state, so it must come before the state
            // check and run once per step.
            EXPECT_EQ(flow.update(step.event, step.now_ms), step.effects);
            // Steps without a state check effects alone. The comparison goes through EXPECT_TRUE,
            // so a mismatch reports the timeline and step but not the two states.
            if (step.state) {
                EXPECT_TRUE(flow == *step.state);
            }
        }
    }
}

} // namespace
} // namespace korvan::model
