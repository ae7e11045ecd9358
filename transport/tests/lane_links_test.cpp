/*
 * Checks how lanes are spread over several secured links and how a connection behaves on top of
 * them. DaemonProvider plays the daemon: a connect makes an in-memory pair, returns the client end
 * at once and runs the daemon's handshake on the other end in its own task. Once that is done, the
 * secured daemon end goes through a queue to the test, which can send or read frames on it. The
 * queue is in order of completion, so tests find a link by its first lane.
 */
#include "support/session_peer.hpp"
#include "support/test_provider.hpp"

#include <korvan/transport/connection/lane_links.hpp>
#include <korvan/transport/lanes/lane_mux.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace korvan::transport {
namespace {

using namespace testing;

TEST(LanePlan, LayoutsSpreadTheLanesOverLinks) {
    using L = Lane;
    const LanePlan single = {{L::Interactive, L::Control, L::Bulk, L::Tunnel}};
    const LanePlan shared = {{L::Interactive}, {L::Control}, {L::Tunnel, L::Bulk}};
    const LanePlan per_lane = {{L::Interactive}, {L::Control}, {L::Tunnel}, {L::Bulk}};
    struct Case {
        std::uint8_t layout;
        bool multi_link;
        LanePlan expected;
    };
    // Layout 0 is one link, 1 a link per lane, 2 three links with Tunnel and Bulk together. The
    // unknown 9 is treated like 2. Without multi-link support the rows for 1 and 2 both fall back
    // to one link.
    const Case cases[] = {
        {0, true, single}, {1, true, per_lane}, {2, true, shared},
        {9, true, shared}, {2, false, single},  {1, false, single},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(plan_lane_links(row.layout, row.multi_link), row.expected)
            << int(row.layout) << " " << row.multi_link;
    }
}

// What the test receives for a link: lanes are the ones the client announced in its prelude, and
// link is the daemon's secured end.
struct DaemonLink {
    std::vector<Lane> lanes;
    std::shared_ptr<SecureLink> link;
};

// Runs the daemon's side of each link's handshake and hands the secured link to the test.
class DaemonProvider final : public TestProviderBase {
public:
    DaemonProvider(StaticKeypair daemon, std::function<ResumeCursors(std::size_t)> resume)
        : daemon_(std::move(daemon)), resume_(std::move(resume)) {
        auto [sender, receiver] = rt::unbounded_queue<DaemonLink>();
        accepted_ = std::move(sender);
        accepted = std::make_shared<rt::Receiver<DaemonLink>>(std::move(receiver));
    }
    asio::awaitable<std::expected<std::shared_ptr<Link>, TransportError>>
    connect(std::uint64_t generation, Lane lane) override {
        connects.emplace_back(generation, lane);
        auto [client, daemon] = memory_link_pair({.name = "circuit"}, {.name = "daemon-end"});
        // Links are numbered in the order of the connect calls, and the count goes on over
        // reconnects. The same index picks the cursors and the delay.
        const std::size_t index = connects.size() - 1;
        // What the task needs is passed by value, so it does not refer to the provider while it
        // runs.
        rt::spawn(serve(daemon, daemon_, resume_(index), delay ? delay(index) : Duration::zero(),
                        accepted_));
        co_return std::shared_ptr<Link>(client);
    }

    // Grows across reconnects, which is how a test sees a new generation begin.
    std::vector<std::pair<std::uint64_t, Lane>> connects;
    std::shared_ptr<rt::Receiver<DaemonLink>> accepted;
    // How long the daemon holds back its answer on the n-th link, when set.
    std::function<Duration(std::size_t)> delay;

private:
    static asio::awaitable<void> serve(std::shared_ptr<MemoryLink> end, StaticKeypair keypair,
                                       ResumeCursors resume, Duration delay,
                                       rt::UnboundedSender<DaemonLink> out) {
        // Waiting before the handshake makes the whole link come up late, not just its last
        // message.
        if (delay > Duration::zero()) {
            co_await rt::Clock::system().sleep_for(delay);
        }
        ResponderConfig config;
        config.keypair = std::move(keypair);
        auto accepted = co_await accept_secure_link(end, config);
        // A failed handshake queues nothing, so a test waiting for that link runs into its time
        // limit.
        if (!accepted) {
            co_return;
        }
        // Built before the sends: g++ 12 mishandles temporaries inside a co_await expression.
        const Bytes welcome = Bytes::copy_of(R"({"accepted":true})");
        // Sent after the welcome. Session and generation are echoed from the prelude, so the
        // answer fits whichever generation the client is opening.
        const Bytes ready = Bytes::copy_of(LinkHandshakeResponse{
            LinkReady{accepted->prelude.session, accepted->prelude.generation,
                      resume}}.serialize());
        (void)co_await accepted->link->send(welcome);
        (void)co_await accepted->link->send(ready);
        (void)out.send(DaemonLink{accepted->prelude.lanes, accepted->link});
    }

    StaticKeypair daemon_;
    std::function<ResumeCursors(std::size_t)> resume_;
    rt::UnboundedSender<DaemonLink> accepted_;
};

ConnectionConfig link_config() {
    ConnectionConfig config;
    config.device_name = "PC test";
    config.identity = *StaticKeypair::generate();
    config.session_id = test_session_id();
    return config;
}

// Uses the same session id as link_config. Heartbeats are off so that probes do not mix with the
// frames a test reads; the test of the silent Control link turns them on again.
ConnectionSettings connection_settings() {
    ConnectionSettings settings;
    settings.session_id = test_session_id();
    settings.reconnect.heartbeat.reset();
    return settings;
}

// Three secured links under one lane mux: a Bulk frame leaves on the link that carries Tunnel
// and Bulk.
asio::awaitable<void> connects_over_three_links() {
    const auto daemon_key = *StaticKeypair::generate();
    auto provider = std::make_shared<DaemonProvider>(daemon_key, [](std::size_t) {
        return ResumeCursors{{Lane::Control, 0}};
    });
    auto opener = std::make_shared<SecureLaneLinkOpener>(link_config(), 2);
    auto connection = co_await Connection::connect(connection_settings(), opener, provider);
    EXPECT_TRUE(connection.has_value());
    // Returns by hand after an EXPECT, since the ASSERT macros use a plain return, which a
    // coroutine cannot contain.
    if (!connection) {
        co_return;
    }
    // Layout 2 asks for a link by its first lane, so Tunnel stands for the link that also carries
    // Bulk.
    const std::vector<std::pair<std::uint64_t, Lane>> expected_connects = {
        {0, Lane::Interactive}, {0, Lane::Control}, {0, Lane::Tunnel}};
    EXPECT_EQ(provider->connects, expected_connects);
    EXPECT_EQ((*connection)->current().link->name(), "lanes+test");
    std::vector<DaemonLink> links;
    for (int i = 0; i < 3; ++i) {
        links.push_back((co_await provider->accepted->recv()).value());
    }
    EXPECT_TRUE((co_await (*connection)
                     ->send(std::nullopt, Lane::Bulk, 1, Bytes::copy_of("z"), FrameFlags())));
    for (auto& link : links) {
        if (link.lanes.front() != Lane::Tunnel) {
            continue;
        }
        auto received = co_await link.link->recv();
        auto frame = SessionFrame::decode(received.value().value());
        EXPECT_EQ(frame->lane, Lane::Bulk);
        EXPECT_EQ(frame->sequence, 1u);
    }
    EXPECT_TRUE((co_await (*connection)->close()));
}

TEST(LaneLinks, ConnectionComesUpOverThreeSecuredLinks) {
    auto runtime = start_runtime();
    // The limit turns a link that never comes up into a failed test instead of a hang.
    EXPECT_TRUE(runtime.block_on(connects_over_three_links(), 10s));
}

// The Control link comes up last: the set still lists the links in plan order, and the mux's
// link of each index carries the lanes the plan gives that index, which is what the heartbeats
// go by when they watch a link's received count.
asio::awaitable<void> keeps_plan_order() {
    const auto daemon_key = *StaticKeypair::generate();
    auto provider =
        std::make_shared<DaemonProvider>(daemon_key, [](std::size_t) { return ResumeCursors{}; });
    // Index 1 is the Control link, as links are requested in plan order.
    provider->delay = [](std::size_t index) { return index == 1 ? 200ms : 0ms; };
    SecureLaneLinkOpener opener(link_config(), 2);
    auto opened = co_await opener.open(provider, 0, {}, std::nullopt);
    EXPECT_TRUE(opened.has_value());
    if (!opened) {
        co_return;
    }
    const LanePlan plan = {{Lane::Interactive}, {Lane::Control}, {Lane::Tunnel, Lane::Bulk}};
    EXPECT_EQ(opened->lane_plan, plan);
    auto mux = std::dynamic_pointer_cast<LaneMux>(opened->link);
    EXPECT_NE(mux, nullptr);
    std::vector<DaemonLink> links;
    for (int i = 0; i < 3; ++i) {
        links.push_back((co_await provider->accepted->recv()).value());
    }
    // Shows that the delay took effect and Control really finished last; otherwise the order
    // checks would prove little.
    EXPECT_EQ(links.back().lanes.front(), Lane::Control);
    for (auto& link : links) {
        if (link.lanes.front() != Lane::Tunnel) {
            continue;
        }
        SessionFrame frame;
        frame.lane = Lane::Bulk;
        frame.flags = FrameFlags(FrameFlag::AckOnly);
        frame.session = test_session_id();
        (void)co_await link.link->send(frame.encode().value());
    }
    // The mux reads in a task of its own, so the count is polled. Index 2 is the link for Tunnel
    // and Bulk in the plan.
    EXPECT_TRUE(co_await eventually([&] { return mux->received_counts()[2] == 1; }));
    // The zeros also show that the handshake's welcome and ready messages are not counted.
    EXPECT_EQ(mux->received_counts(), (std::vector<std::uint64_t>{0, 0, 1}));
    (void)co_await mux->close();
}

TEST(LaneLinks, LinkSetKeepsPlanOrderWhateverOrderLinksComeUp) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(keeps_plan_order(), 10s));
}

// Takes frames off the connection and drops them, so the Interactive stream does not pile up
// unread. Ends on an error or when the connection has nothing more to give.
asio::awaitable<void> keep_receiving(std::shared_ptr<Connection> connection) {
    for (;;) {
        auto received = co_await connection->recv();
        if (!received || !*received) {
            co_return;
        }
    }
}

// The daemon's Interactive link keeps talking, its Control link has gone silent.
asio::awaitable<void> talk_on(std::shared_ptr<SecureLink> link, std::shared_ptr<bool> stop) {
    // Numbers start at 1 and have no gaps. The flag is shared because this task can outlive the
    // coroutine that sets it.
    for (std::uint64_t sequence = 1; !*stop; ++sequence) {
        SessionFrame frame;
        frame.lane = Lane::Interactive;
        frame.flags = FrameFlags(FrameFlag::Sequenced);
        frame.session = test_session_id();
        frame.sequence = sequence;
        frame.stream = 1;
        frame.payload = {'x'};
        if (!co_await link->send(frame.encode().value())) {
            co_return;
        }
        co_await rt::Clock::system().sleep_for(20ms);
    }
}

// Frames on the other links must not vouch for the Control link: a probe nobody answers there
// ends the generation while the Interactive link still streams.
asio::awaitable<void> gives_up_silent_control_link() {
    const auto daemon_key = *StaticKeypair::generate();
    auto provider =
        std::make_shared<DaemonProvider>(daemon_key, [](std::size_t) { return ResumeCursors{}; });
    auto opener = std::make_shared<SecureLaneLinkOpener>(link_config(), 2);
    auto settings = connection_settings();
    // The 20 ms between frames in talk_on is well below both times, so the Interactive link stays
    // lively.
    settings.reconnect.heartbeat = HeartbeatPolicy{50ms, 200ms};
    auto connection = co_await Connection::connect(settings, opener, provider);
    EXPECT_TRUE(connection.has_value());
    if (!connection) {
        co_return;
    }
    // Holding the daemon ends keeps the links open, so Control is silent rather than closed.
    std::vector<DaemonLink> links;
    for (int i = 0; i < 3; ++i) {
        links.push_back((co_await provider->accepted->recv()).value());
    }
    auto stop = std::make_shared<bool>(false);
    for (auto& link : links) {
        if (link.lanes.front() == Lane::Interactive) {
            rt::spawn(talk_on(link.link, stop));
        }
    }
    rt::spawn(keep_receiving(*connection));
    // The first generation needed three connects, so a fourth means that generation 1 has begun.
    EXPECT_TRUE(co_await eventually([&] { return provider->connects.size() > 3; }, 2000ms));
    EXPECT_EQ(provider->connects.back().first, 1u);
    *stop = true;
    (void)co_await (*connection)->close();
}

TEST(LaneLinks, HeartbeatsGiveUpASilentControlLinkWhileOthersTalk) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(gives_up_silent_control_link(), 10s));
}

asio::awaitable<void> refuses_disagreeing_cursors() {
    const auto daemon_key = *StaticKeypair::generate();
    // The links agree on Interactive 5, but the first also reports Control 2. A cursor that one
    // link gives and another leaves out is a disagreement, not a gap to fill in.
    auto provider = std::make_shared<DaemonProvider>(daemon_key, [](std::size_t index) {
        return index == 0 ? ResumeCursors{{Lane::Interactive, 5}, {Lane::Control, 2}}
                          : ResumeCursors{{Lane::Interactive, 5}};
    });
    SecureLaneLinkOpener opener(link_config(), 1);
    auto opened = co_await opener.open(provider, 0, {}, std::nullopt);
    EXPECT_EQ(to_string(opened.error()),
              "connection protocol failed: daemon reported inconsistent resume cursors across "
              "lane links");
}

TEST(LaneLinks, DisagreeingResumeCursorsFailTheLinkSet) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(refuses_disagreeing_cursors(), 10s));
}

} // namespace
} // namespace korvan::transport
