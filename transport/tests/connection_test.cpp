#include "support/session_peer.hpp"

#include <korvan/transport/connection.hpp>
#include <korvan/transport/mux_bridge.hpp>
#include <korvan/transport/mux_codec.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace korvan::transport {
namespace {

using namespace testing;

class NoProvider final : public TransportProvider {
public:
    std::string_view name() const override { return "memory"; }
    asio::awaitable<std::expected<std::shared_ptr<Link>, TransportError>> connect(std::uint64_t,
                                                                                  Lane) override {
        co_return std::unexpected(TransportError{TransportError::Configuration{"unused"}});
    }
};

// Opens one memory link per generation and hands the daemon's end to the test.
class MemoryOpener final : public LaneLinkOpener {
public:
    explicit MemoryOpener(rt::Clock clock, MemoryLinkOptions ours = {})
        : clock_(clock), ours_(ours) {
        auto [sender, receiver] = rt::unbounded_queue<Peer>();
        peers_out = std::move(sender);
        peers = std::make_shared<rt::Receiver<Peer>>(std::move(receiver));
    }
    asio::awaitable<std::expected<OpenedLinkSet, ConnectionError>>
    open(std::shared_ptr<TransportProvider>, std::uint64_t generation, ResumeCursors resume,
         std::optional<PublicKey32>) override {
        {
            std::lock_guard guard(lock);
            opened.push_back({generation, clock_.now()});
            resumes.push_back(resume);
            if (!failures.empty()) {
                auto error = failures.front();
                if (failures.size() > 1 || !keep_failing) {
                    failures.pop_front();
                }
                co_return std::unexpected(std::move(error));
            }
        }
        auto [link, peer] = memory_link_pair(ours_, {.name = "daemon"});
        (void)peers_out.send(Peer{peer, test_session_id(), generation});
        co_return OpenedLinkSet{link, daemon_key, daemon_resume};
    }

    std::mutex lock;
    std::vector<std::pair<std::uint64_t, rt::Instant>> opened;
    std::vector<ResumeCursors> resumes;
    std::deque<ConnectionError> failures;
    bool keep_failing = false;
    PublicKey32 daemon_key{7};
    ResumeCursors daemon_resume;
    rt::UnboundedSender<Peer> peers_out;
    std::shared_ptr<rt::Receiver<Peer>> peers;

private:
    rt::Clock clock_;
    MemoryLinkOptions ours_;
};

ConnectionSettings settings(rt::Clock clock) {
    ConnectionSettings s;
    s.session_id = test_session_id();
    s.reconnect.heartbeat.reset();
    s.reconnect.jitter = false;
    s.clock = clock;
    return s;
}

ConnectionError link_closed() {
    return ConnectionError{ConnectionError::Link{LinkError{LinkError::Closed{}}}};
}

asio::awaitable<std::shared_ptr<Connection>> connected(std::shared_ptr<MemoryOpener> opener,
                                                       ConnectionSettings s) {
    auto connection =
        co_await Connection::connect(std::move(s), opener, std::make_shared<NoProvider>());
    EXPECT_TRUE(connection.has_value());
    co_return connection.value_or(nullptr);
}

asio::awaitable<std::optional<InboundFrame>> receive_one(std::shared_ptr<Connection> connection) {
    auto received = co_await connection->recv();
    co_return received ? std::move(*received) : std::nullopt;
}

// The daemon's link drops after a frame it never acknowledged: the receive reconnects on
// generation 1, the frame is replayed there, and numbering goes on.
asio::awaitable<void> survives_link_loss() {
    auto opener = std::make_shared<MemoryOpener>(rt::Clock::system());
    auto connection = co_await connected(opener, settings(rt::Clock::system()));
    auto generations = connection->watch_state();
    auto first = (co_await opener->peers->recv()).value();
    EXPECT_EQ(
        (co_await connection->send(std::nullopt, Lane::Bulk, 5, Bytes::copy_of("a"), FrameFlags()))
            .value_or(0),
        1u);
    EXPECT_EQ((co_await first.next_data())->sequence, 1u);
    co_await first.send(Lane::Control, 1, 0, FrameFlags(FrameFlag::Sequenced), 9,
                        Bytes::copy_of("hi"));
    auto receiving = rt::spawn(receive_one(connection));
    EXPECT_EQ((co_await receiving.join()).value()->payload.text(), "hi");

    co_await first.link->close();
    auto waiting = rt::spawn(receive_one(connection));
    auto second = (co_await opener->peers->recv()).value();
    const ResumeCursors cursors{
        {Lane::Interactive, 0}, {Lane::Control, 1}, {Lane::Bulk, 0}, {Lane::Tunnel, 0}};
    EXPECT_EQ(opener->resumes.back(), cursors);
    auto replayed = co_await second.next_data();
    EXPECT_EQ(replayed->generation, 1u);
    EXPECT_EQ(replayed->sequence, 1u);
    EXPECT_EQ(replayed->flags.bits(), 0x0021);
    EXPECT_EQ(replayed->acknowledgement, 0u);
    EXPECT_TRUE((co_await generations.changed()).has_value());
    EXPECT_EQ(generations.borrow_and_update(), 1u);
    EXPECT_EQ(
        (co_await connection->send(std::nullopt, Lane::Bulk, 5, Bytes::copy_of("b"), FrameFlags()))
            .value_or(0),
        2u);
    EXPECT_EQ((co_await second.next_data())->sequence, 2u);
    // A pinned send of the old generation fails without sending.
    auto pinned = co_await connection->send(0, Lane::Tunnel, 5, Bytes(), FrameFlags());
    EXPECT_EQ(to_string(pinned.error()), "connection generation changed from 0 to 1");
    co_await second.send(Lane::Bulk, 1, 2, FrameFlags(FrameFlag::Sequenced), 5,
                         Bytes::copy_of("x"));
    EXPECT_EQ((co_await waiting.join()).value()->payload.text(), "x");
    EXPECT_EQ(connection->state(), ConnectionState::Connected);
    EXPECT_TRUE((co_await connection->close()));
}

TEST(Connection, SurvivesALinkLossByReconnectingAndReplaying) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(survives_link_loss(), 10s));
}

// Reconnection outcomes: a refusal that retrying cannot cure, an attempt limit, a generation
// that has already moved on.
asio::awaitable<void> reconnect_outcomes() {
    auto opener = std::make_shared<MemoryOpener>(rt::Clock::system());
    auto s = settings(rt::Clock::system());
    s.reconnect.max_attempts = 1;
    auto connection = co_await connected(opener, s);
    opener->failures.push_back(ConnectionError{
        ConnectionError::Protocol{"daemon no longer has the requested logical session"}});
    EXPECT_EQ(to_string((co_await connection->reconnect(0)).error()),
              "connection protocol failed: daemon no longer has the requested logical session");
    EXPECT_EQ(connection->state(), ConnectionState::ReconnectFailed);
    opener->failures.push_back(link_closed());
    EXPECT_EQ(to_string((co_await connection->reconnect(0)).error()),
              "reconnect failed after 1 attempts: link is closed");
    EXPECT_TRUE((co_await connection->reconnect(0)));
    EXPECT_EQ(connection->generation(), 3u);
    const auto opens = opener->opened.size();
    EXPECT_TRUE((co_await connection->reconnect(0)));
    EXPECT_EQ(opener->opened.size(), opens);
    connection->set_next_generation(~std::uint64_t{0});
    EXPECT_EQ(to_string((co_await connection->establish(std::make_shared<NoProvider>())).error()),
              "connection generation exhausted");
    connection->set_next_generation(10);
    opener->daemon_key = PublicKey32{8};
    auto mismatch = co_await connection->establish(std::make_shared<NoProvider>());
    EXPECT_TRUE(mismatch.error().is<ConnectionError::Crypto>());
}

TEST(Connection, ReconnectionStopsOnWhatRetryingCannotCure) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(reconnect_outcomes(), 10s));
}

// The backoff timeline without jitter: 250 ms, 500 ms, 1 s, 2 s, 4 s, 4 s between attempts.
TEST(Connection, ReconnectionBacksOffByDoubling) {
    auto runtime = start_runtime();
    rt::ManualClock manual;
    auto opener = std::make_shared<MemoryOpener>(manual.clock());
    auto s = settings(manual.clock());
    s.reconnect.max_attempts = 7;
    s.reconnect.max_duration.reset();
    auto connection = runtime.block_on(connected(opener, s), 10s).value();
    opener->failures.push_back(link_closed());
    opener->keep_failing = true;
    auto task = [](std::shared_ptr<Connection> c) -> asio::awaitable<std::string> {
        auto result = co_await c->reconnect(0);
        co_return result ? std::string("ok") : to_string(result.error());
    };
    auto outcome = std::make_shared<std::optional<std::string>>();
    std::thread driver(
        [&] { *outcome = runtime.block_on(task(connection), 10s).value_or("timed out"); });
    for (int step = 0; step < 50 && !outcome->has_value(); ++step) {
        settle_and_advance(manual);
    }
    driver.join();
    EXPECT_EQ(outcome->value_or(""), "reconnect failed after 7 attempts: link is closed");
    std::vector<Duration> waits;
    for (std::size_t i = 2; i < opener->opened.size(); ++i) {
        waits.push_back(opener->opened[i].second - opener->opened[i - 1].second);
    }
    const std::vector<Duration> expected = {250ms, 500ms, 1s, 2s, 4s, 4s};
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(connection->state(), ConnectionState::ReconnectFailed);
}

// A silent peer: the heartbeat probes it after the interval, waits out the round and
// reconnects.
TEST(Connection, HeartbeatsTimeOutASilentPeer) {
    auto runtime = start_runtime();
    rt::ManualClock manual;
    auto opener = std::make_shared<MemoryOpener>(manual.clock());
    auto s = settings(manual.clock());
    s.reconnect.heartbeat = HeartbeatPolicy{5s, 15s};
    auto connection = runtime.block_on(connected(opener, s), 10s).value();
    const auto start = manual.now();
    for (int step = 0; step < 50; ++step) {
        {
            std::lock_guard guard(opener->lock);
            if (opener->opened.size() >= 2) {
                break;
            }
        }
        settle_and_advance(manual);
    }
    std::lock_guard guard(opener->lock);
    EXPECT_EQ(opener->opened.size(), 2u);
    if (opener->opened.size() >= 2) {
        EXPECT_EQ(opener->opened[1].first, 1u);
        EXPECT_EQ(opener->opened[1].second - start, 20s);
    }
    auto probe = runtime.block_on(
        [](std::shared_ptr<rt::Receiver<Peer>> peers) -> asio::awaitable<std::uint16_t> {
            auto peer = (co_await peers->recv()).value();
            auto frame = co_await peer.next_data();
            co_return frame ? frame->flags.bits() : 0;
        }(opener->peers),
        5s);
    EXPECT_EQ(probe.value_or(0), 0x0081);
    (void)runtime.block_on(connection->close(), 5s);
}

// Close sends the session-close notice, is bounded when the link never finishes closing, and
// every later close reports the first one's outcome.
TEST(Connection, ShutdownIsIdempotentAndBounded) {
    auto runtime = start_runtime();
    rt::ManualClock manual;
    auto opener = std::make_shared<MemoryOpener>(manual.clock(),
                                                 MemoryLinkOptions{.close_never_completes = true});
    auto connection = runtime.block_on(connected(opener, settings(manual.clock())), 10s).value();
    auto closing = [](std::shared_ptr<Connection> c) -> asio::awaitable<std::string> {
        auto result = co_await c->close();
        co_return result ? std::string("ok") : to_string(result.error());
    };
    std::optional<std::string> first;
    std::thread driver([&] { first = runtime.block_on(closing(connection), 10s).value_or("?"); });
    EXPECT_TRUE(manual.wait_for_sleepers(1, 2000ms));
    const auto started = manual.now();
    while (!first) {
        settle_and_advance(manual);
    }
    driver.join();
    EXPECT_EQ(*first, "connection shutdown timed out");
    EXPECT_LE(manual.now() - started, 3s);
    EXPECT_EQ(runtime.block_on(closing(connection), 5s).value_or("?"),
              "connection shutdown timed out");
    EXPECT_EQ(connection->state(), ConnectionState::Closed);
    auto notice = runtime.block_on(
        [](std::shared_ptr<rt::Receiver<Peer>> peers) -> asio::awaitable<std::uint16_t> {
            auto peer = (co_await peers->recv()).value();
            auto frame = co_await peer.next_data();
            co_return frame && frame->lane == Lane::Control ? frame->flags.bits() : 0;
        }(opener->peers),
        5s);
    EXPECT_EQ(notice.value_or(0), 0x0041);
    auto after = runtime.block_on(
        connection->send(std::nullopt, Lane::Interactive, 1, Bytes(), FrameFlags()), 5s);
    EXPECT_EQ(to_string(after.value().error()), "connection is closed");
    EXPECT_FALSE(runtime.block_on(connection->recv(), 5s).value().value().has_value());
}

// The whole client stack over one memory link: the service mux reads through the connection,
// mux-control opens on three lanes and a request is answered by the line with its id.
asio::awaitable<void> mux_request_over_the_connection() {
    auto opener = std::make_shared<MemoryOpener>(rt::Clock::system());
    auto connection = co_await connected(opener, settings(rt::Clock::system()));
    auto daemon = (co_await opener->peers->recv()).value();
    auto mux = ServiceMux::start(connection, 0);
    auto opening = rt::spawn(open_mux_lanes(mux));
    auto open = co_await daemon.next_data();
    EXPECT_EQ(open->flags.bits(), 0x0003);
    EXPECT_EQ(open->lane, Lane::Control);
    const auto opened = Bytes::copy_of(R"({"type":"opened","service":"mux-control"})");
    std::array<std::uint64_t, 4> sent{};
    const auto reply = [&](Lane lane, Bytes payload) -> asio::awaitable<void> {
        co_await daemon.send(lane, ++sent[lane_index(lane)], 0, FrameFlags(FrameFlag::Sequenced), 1,
                             std::move(payload));
    };
    co_await reply(Lane::Interactive, opened);
    co_await reply(Lane::Control, opened);
    co_await reply(Lane::Bulk, opened);
    auto client = (co_await opening.join()).value().value();
    auto asking =
        rt::spawn(client->request(base::json::Value::parse(R"({"id":7,"cmd":"identify"})")));
    std::optional<SessionFrame> packet;
    do {
        packet = co_await daemon.next_data();
    } while (packet && packet->stream != 1);
    EXPECT_EQ(packet->lane, Lane::Control);
    co_await reply(Lane::Control,
                   write_mux_line_packet(1, 0, 1, Bytes::copy_of("{\"id\":6}\n").span()));
    co_await reply(Lane::Control, write_mux_line_packet(
                                      2, 0, 1, Bytes::copy_of("{\"id\":7,\"ok\":true}\n").span()));
    auto answer = (co_await asking.join()).value();
    EXPECT_EQ(answer.value_or(base::json::Value()).dump(), R"({"id":7,"ok":true})");
    EXPECT_TRUE((co_await client->close()));
    EXPECT_TRUE((co_await connection->close()));
    co_await mux->shutdown();
}

TEST(Connection, CarriesAMuxRequestEndToEnd) {
    auto runtime = start_runtime(4);
    EXPECT_TRUE(runtime.block_on(mux_request_over_the_connection(), 10s));
}

// A send that meets a handle closed under it was never numbered: after the reconnect it goes out
// on the new generation instead of being reported as sent.
asio::awaitable<void> refused_send_goes_out_after_reconnect() {
    auto opener = std::make_shared<MemoryOpener>(rt::Clock::system());
    auto connection = co_await connected(opener, settings(rt::Clock::system()));
    (void)co_await opener->peers->recv();
    (void)co_await Session::close(connection->current());
    auto sent = co_await connection->send(std::nullopt, Lane::Interactive, 3, Bytes::copy_of("k"),
                                          FrameFlags());
    EXPECT_EQ(sent.value_or(0), 1u);
    EXPECT_EQ(connection->generation(), 1u);
    auto second = (co_await opener->peers->recv()).value();
    auto frame = co_await second.next_data();
    EXPECT_EQ(frame->generation, 1u);
    EXPECT_EQ(frame->sequence, 1u);
    EXPECT_EQ(frame->flags.bits(), 0x0001);
    EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), "k");
    EXPECT_TRUE((co_await connection->close()));
}

TEST(Connection, ASendRefusedByAClosedHandleIsSentAfterReconnecting) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(refused_send_goes_out_after_reconnect(), 10s));
}

} // namespace
} // namespace korvan::transport
