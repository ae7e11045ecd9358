// The session flow as tables of event sequences: each row drives a fresh flow and checks the last
// step's effects and the state it leaves.

#include <korvan/app/remote/flow.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace korvan::app {
namespace {

using Event = RemoteSessionFlowEvent;
using Effect = RemoteSessionFlowEffect;
using State = RemoteConnectionState;
using Effects = std::vector<RemoteSessionFlowEffect>;
using model::TextKey;

Event ticket(std::uint32_t generation) {
    return Event::Minted{generation, model::TicketFile{"/t/connect-m1.ticket", 0, ""}};
}

// Start, mint and open: connected at `at` on generation 1.
RemoteSessionFlow connected_at(std::uint64_t at) {
    RemoteSessionFlow flow;
    flow.update(Event::Start{}, at);
    flow.update(ticket(1), at);
    flow.update(Event::Opened{1}, at);
    return flow;
}

TEST(RemoteSessionFlow, BackOffGrowsToThirtySecondsAndStaysThere) {
    RemoteSessionFlow flow;
    flow.update(Event::Start{}, 0);
    const std::uint64_t expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    std::uint64_t now = 0;
    for (std::uint32_t failure = 1; failure <= 7; ++failure) {
        SCOPED_TRACE(failure);
        // Each attempt gets its ticket, then fails.
        EXPECT_EQ(flow.update(ticket(flow.generation), now),
                  (Effects{Effect::Connect{"/t/connect-m1.ticket", flow.generation}}));
        const Effects failed = flow.update(Event::Lost{"relay down", flow.generation}, now);
        const std::uint64_t retry = now + expected[failure - 1];
        EXPECT_EQ(failed,
                  (Effects{Effect::ShowStatus{TextKey::Reconnecting}, Effect::WakeAt{retry}}));
        EXPECT_EQ(flow.phase, (State{State::Reconnecting{failure, retry}}));
        EXPECT_EQ(flow.last_error, "relay down");
        // An early tick does nothing; a timely one mints the next generation.
        EXPECT_TRUE(flow.update(Event::Tick{}, retry - 1).empty());
        const std::uint32_t next = flow.generation + 1;
        EXPECT_EQ(flow.update(Event::Tick{}, retry), (Effects{Effect::Mint{next}}));
        EXPECT_EQ(flow.phase, (State{State::Connecting{failure + 1}}));
        now = retry;
    }
}

TEST(RemoteSessionFlow, AFailedMintCountsAsAFailureWithTheCoreErrorsText) {
    RemoteSessionFlow flow;
    flow.update(Event::Start{}, 0);
    const Effects effects = flow.update(
        Event::Minted{1, std::unexpected(model::CoreErr("not_logged_in", "sign in first"))}, 50);
    EXPECT_EQ(effects, (Effects{Effect::ShowStatus{TextKey::Reconnecting}, Effect::WakeAt{1050}}));
    EXPECT_EQ(flow.last_error, "not_logged_in: sign in first");
}

// A connection that stays up 10 s forgives the failures before it; 9999 ms does not.
TEST(RemoteSessionFlow, ForgivenessAfterTenSecondsUp) {
    struct Row {
        std::uint64_t lost_after;
        bool event_between; // a tick at the lost time before the loss
        std::uint32_t attempt;
        std::uint64_t delay;
    };
    const Row rows[] = {
        {9999, false, 3, 4000},
        {10000, false, 1, 1000},
        {10000, true, 1, 1000},
        {25000, false, 1, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lost_after);
        RemoteSessionFlow flow = connected_at(0);
        flow.failures = 2; // two failures before this connection
        if (row.event_between) {
            EXPECT_TRUE(flow.update(Event::Tick{}, row.lost_after).empty());
        }
        const Effects effects = flow.update(Event::Lost{"gone", 1}, row.lost_after);
        EXPECT_EQ(flow.phase,
                  (State{State::Reconnecting{row.attempt, row.lost_after + row.delay}}));
        EXPECT_EQ(effects.back(), (Effect{Effect::WakeAt{row.lost_after + row.delay}}));
    }
}

// Answers that belong to another generation, or come at the wrong moment, change nothing; a
// connection that opens when nobody wants it any more is closed again.
TEST(RemoteSessionFlow, StaleAndUnwantedAnswers) {
    struct Row {
        const char* name;
        std::function<void(RemoteSessionFlow&)> setup;
        std::function<Event()> event;
        Effects effects;
        State phase;
    };
    // Connecting generation 5 with no ticket yet.
    const auto at_five = [](RemoteSessionFlow& flow) {
        flow.generation = 4;
        flow.update(Event::Start{}, 0);
    };
    const auto at_five_started = [at_five](RemoteSessionFlow& flow) {
        at_five(flow);
        flow.update(ticket(5), 0);
    };
    const std::vector<Row> rows = {
        {"old ticket", at_five, [] { return ticket(4); }, {}, State::Connecting{1}},
        {"second ticket", at_five_started, [] { return ticket(5); }, {}, State::Connecting{1}},
        {"old open",
         at_five_started,
         [] { return Event{Event::Opened{4}}; },
         {Effect::Close{4}},
         State::Connecting{1}},
        {"open before the connect",
         at_five,
         [] { return Event{Event::Opened{5}}; },
         {Effect::Close{5}},
         State::Connecting{1}},
        {"open after the end",
         [at_five_started](RemoteSessionFlow& flow) {
             at_five_started(flow);
             flow.update(Event::Stop{}, 0);
         },
         [] { return Event{Event::Opened{5}}; },
         {Effect::Close{5}},
         State::Ended{}},
        {"open twice",
         [at_five_started](RemoteSessionFlow& flow) {
             at_five_started(flow);
             flow.update(Event::Opened{5}, 0);
         },
         [] { return Event{Event::Opened{5}}; },
         {},
         State::Connected{}},
        {"old loss",
         at_five_started,
         [] {
             return Event{Event::Lost{"x", 4}};
         },
         {},
         State::Connecting{1}},
        {"loss before the connect",
         at_five,
         [] {
             return Event{Event::Lost{"x", 5}};
         },
         {},
         State::Connecting{1}},
        {"tick while connecting",
         at_five,
         [] { return Event{Event::Tick{}}; },
         {},
         State::Connecting{1}},
        {"start twice", at_five, [] { return Event{Event::Start{}}; }, {}, State::Connecting{1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RemoteSessionFlow flow;
        row.setup(flow);
        EXPECT_EQ(flow.update(row.event(), 0), row.effects);
        EXPECT_EQ(flow.phase, row.phase);
        EXPECT_EQ(flow.generation, 5U);
        EXPECT_EQ(flow.failures, 0U);
    }
}

TEST(RemoteSessionFlow, OfflineHandling) {
    // Offline while connecting closes the attempt; while reconnecting it stops the retry.
    RemoteSessionFlow connecting;
    connecting.update(Event::Start{}, 0);
    EXPECT_EQ(connecting.update(Event::WentOffline{}, 0),
              (Effects{Effect::Close{1}, Effect::ShowStatus{TextKey::Offline}}));
    EXPECT_EQ(connecting.phase, State{State::Offline{}});

    RemoteSessionFlow reconnecting = connected_at(0);
    reconnecting.update(Event::Lost{"x", 1}, 100);
    EXPECT_EQ(reconnecting.update(Event::WentOffline{}, 200),
              (Effects{Effect::ShowStatus{TextKey::Offline}}));
    EXPECT_TRUE(reconnecting.update(Event::Tick{}, 100000).empty());
    // Back online: failures forgiven, attempt 1 on a new generation.
    EXPECT_EQ(reconnecting.update(Event::WentOnline{}, 300),
              (Effects{Effect::ShowStatus{TextKey::Connecting}, Effect::Mint{2}}));
    EXPECT_EQ(reconnecting.phase, State{State::Connecting{1}});
    EXPECT_EQ(reconnecting.failures, 0U);

    // An open connection is left alone; its later loss goes offline without counting.
    RemoteSessionFlow up = connected_at(0);
    EXPECT_TRUE(up.update(Event::WentOffline{}, 10).empty());
    EXPECT_EQ(up.phase, State{State::Connected{}});
    EXPECT_EQ(up.update(Event::Lost{"gone", 1}, 20),
              (Effects{Effect::ShowStatus{TextKey::Offline}}));
    EXPECT_EQ(up.phase, State{State::Offline{}});
    EXPECT_EQ(up.failures, 0U);
    EXPECT_EQ(up.last_error, "gone");

    // Starting offline waits for the machine; going online mints generation 1.
    RemoteSessionFlow idle;
    idle.update(Event::WentOffline{}, 0);
    EXPECT_EQ(idle.update(Event::Start{}, 0), (Effects{Effect::ShowStatus{TextKey::Offline}}));
    EXPECT_EQ(idle.update(Event::WentOnline{}, 0),
              (Effects{Effect::ShowStatus{TextKey::Connecting}, Effect::Mint{1}}));
    EXPECT_EQ(idle.phase, State{State::Connecting{1}});
    // Online while not offline changes nothing else.
    EXPECT_TRUE(idle.update(Event::WentOnline{}, 0).empty());
}

TEST(RemoteSessionFlow, EndingIsFinalAndResetKeepsTheGeneration) {
    RemoteSessionFlow flow = connected_at(0);
    EXPECT_EQ(flow.update(Event::Stop{}, 0), (Effects{Effect::Close{}}));
    EXPECT_TRUE(flow.update(Event::Stop{}, 0).empty());
    EXPECT_TRUE(flow.update(Event::RemoteEnded{}, 0).empty());
    EXPECT_TRUE(flow.update(Event::WentOnline{}, 0).empty());
    EXPECT_TRUE(flow.update(Event::Start{}, 0).empty());
    EXPECT_EQ(flow.phase, State{State::Ended{}});

    RemoteSessionFlow ended = connected_at(0);
    EXPECT_EQ(ended.update(Event::RemoteEnded{}, 0),
              (Effects{Effect::ShowStatus{TextKey::RemoteEnded}, Effect::Close{}}));

    flow.reset();
    EXPECT_EQ(flow.phase, State{State::Disconnected{}});
    EXPECT_EQ(flow.generation, 1U);
    // The restarted flow's first attempt is a new generation, so answers of the old one stay stale.
    EXPECT_EQ(flow.update(Event::Start{}, 0),
              (Effects{Effect::ShowStatus{TextKey::Connecting}, Effect::Mint{2}}));
}

} // namespace
} // namespace korvan::app
