#include "support/session_peer.hpp"
#include "support/test_provider.hpp"

#include <korvan/transport/connection/connection.hpp>
#include <korvan/transport/lanes/lane_mux.hpp>
#include <korvan/transport/mux/mux_bridge.hpp>
#include <korvan/transport/service/mux_codec.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <thread>

namespace korvan::transport {
namespace {

using namespace testing;

class NoProvider final : public TestProviderBase {
public:
    NoProvider() : TestProviderBase("memory") {}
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
    open(std::shared_ptr<TransportProvider> provider, std::uint64_t generation,
         ResumeCursors resume, std::optional<PublicKey32>) override {
        {
            std::lock_guard guard(lock);
            opened.push_back({generation, clock_.now()});
            providers.push_back(provider.get());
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
        {
            std::lock_guard guard(lock);
            links.push_back(link);
        }
        (void)peers_out.send(Peer{peer, test_session_id(), generation});
        co_return OpenedLinkSet{link,
                                daemon_key,
                                daemon_resume,
                                {{Lane::Interactive, Lane::Control, Lane::Bulk, Lane::Tunnel}}};
    }

    std::mutex lock;
    std::vector<std::pair<std::uint64_t, rt::Instant>> opened;
    std::vector<ResumeCursors> resumes;
    std::vector<TransportProvider*> providers;
    // Our end of each generation's link.
    std::vector<std::shared_ptr<MemoryLink>> links;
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

asio::awaitable<std::shared_ptr<Connection>> connected(std::shared_ptr<LaneLinkOpener> opener,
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

// A provider whose close succeeds, fails, or never ends, as the test sets it.
class ClosingProvider final : public TestProviderBase {
public:
    enum class Close : std::uint8_t { Succeeds, Fails, Hangs };
    ClosingProvider(std::string name, Close close)
        : TestProviderBase(std::move(name)), close_(close) {}
    asio::awaitable<std::expected<std::shared_ptr<Link>, TransportError>> connect(std::uint64_t,
                                                                                  Lane) override {
        co_return std::unexpected(TransportError{TransportError::Configuration{"unused"}});
    }
    asio::awaitable<std::expected<void, TransportError>> close() override {
        ++closes;
        if (close_ == Close::Hangs) {
            co_await rt::Clock::system().sleep_for(std::chrono::hours(1));
        }
        if (close_ == Close::Fails) {
            co_return std::unexpected(
                TransportError{TransportError::Transport{"relay WebSocket close failed"}});
        }
        co_return std::expected<void, TransportError>();
    }

private:
    Close close_;
};

// Opens a new numbered provider per call, or fails the calls the test lines up.
class TestFactory final : public ProviderFactory {
public:
    explicit TestFactory(ClosingProvider::Close close = ClosingProvider::Close::Succeeds)
        : close_(close) {}
    asio::awaitable<std::expected<std::shared_ptr<TransportProvider>, TransportError>>
    open() override {
        std::lock_guard guard(lock);
        if (failures > 0) {
            --failures;
            co_return std::unexpected(TransportError{TransportError::Transport{"relay is down"}});
        }
        made.push_back(
            std::make_shared<ClosingProvider>("relay-" + std::to_string(made.size()), close_));
        co_return std::shared_ptr<TransportProvider>(made.back());
    }
    std::mutex lock;
    int failures = 0;
    std::vector<std::shared_ptr<ClosingProvider>> made;

private:
    ClosingProvider::Close close_;
};

struct LifeCase {
    const char* name;
    ClosingProvider::Close close;
    int factory_failures;
    std::deque<ConnectionError> link_failures;
    // What `open` reports ("" for a connection), then what shutdown reports.
    std::string opened;
    std::string shut;
    // Closes of each provider the factory made, at the end.
    std::vector<int> closes;
    // Generation 0 went over provider 0; a reconnection that needed a refresh went over this one.
    std::optional<std::size_t> reconnected_over;
};

asio::awaitable<void> provider_life(LifeCase row) {
    auto opener = std::make_shared<MemoryOpener>(rt::Clock::system());
    auto factory = std::make_shared<TestFactory>(row.close);
    factory->failures = row.factory_failures;
    auto s = settings(rt::Clock::system());
    s.reconnect.initial_delay = 1ms;
    s.reconnect.max_delay = 1ms;
    std::deque<ConnectionError> connect_failures;
    if (!row.reconnected_over) {
        opener->failures = row.link_failures;
    }
    const auto started = rt::Clock::system().now();
    auto opened = co_await Connection::open(s, opener, factory);
    if (!opened) {
        const bool provider_stage = opened.error().stage == ConnectFailure::Stage::OpenProvider;
        EXPECT_EQ((provider_stage ? "provider: " : "connect: ") + to_string(opened.error().error),
                  row.opened)
            << row.name;
        // The close of a failed connect is bounded even when it never ends.
        EXPECT_LT(rt::Clock::system().now() - started, 3s) << row.name;
    } else {
        EXPECT_EQ(row.opened, "") << row.name;
        auto connection = *opened;
        const auto status = connection->status();
        EXPECT_EQ(status.description.route, "relay-0") << row.name;
        EXPECT_EQ(status.session_text, to_string(test_session_id()));
        EXPECT_EQ(status.link_count, 1u);
        EXPECT_EQ(status.generation, 0u);
        if (row.reconnected_over) {
            opener->failures = row.link_failures;
            EXPECT_TRUE((co_await connection->reconnect(0))) << row.name;
            EXPECT_EQ(opener->providers.back(), factory->made.at(*row.reconnected_over).get())
                << row.name;
            EXPECT_EQ(connection->provider().get(), factory->made.at(*row.reconnected_over).get());
            EXPECT_EQ(connection->status().description.route,
                      "relay-" + std::to_string(*row.reconnected_over));
            // The replaced provider closes in the background.
            co_await rt::Clock::system().sleep_for(50ms);
        }
        auto shut = co_await connection->close();
        EXPECT_EQ(shut ? std::string() : to_string(shut.error()), row.shut) << row.name;
        auto again = co_await connection->close();
        EXPECT_EQ(again ? std::string() : to_string(again.error()),
                  row.shut.empty()
                      ? ""
                      : "connection protocol failed: previous connection shutdown failed: " +
                            row.shut)
            << row.name;
    }
    std::vector<int> closes;
    for (const auto& made : factory->made) {
        closes.push_back(made->closes.load());
    }
    EXPECT_EQ(closes, row.closes) << row.name;
}

TEST(Connection, ProviderLifeThroughTheFactory) {
    using Close = ClosingProvider::Close;
    const ConnectionError refused{
        ConnectionError::Protocol{"daemon no longer has the requested logical session"}};
    LifeCase cases[] = {
        {"opened, then closed once at shutdown", Close::Succeeds, 0, {}, "", "", {1}, std::nullopt},
        {"provider refuses to open",
         Close::Succeeds,
         1,
         {},
         "provider: transport provider failed: relay is down",
         "",
         {},
         std::nullopt},
        {"closed after a failed connect",
         Close::Succeeds,
         0,
         {refused},
         "connect: connection protocol failed: daemon no longer has the requested logical session",
         "",
         {1},
         std::nullopt},
        {"a close that never ends is cut off",
         Close::Hangs,
         0,
         {refused},
         "connect: connection protocol failed: daemon no longer has the requested logical session",
         "",
         {1},
         std::nullopt},
        {"a failing close after a failed connect is dropped",
         Close::Fails,
         0,
         {refused},
         "connect: connection protocol failed: daemon no longer has the requested logical session",
         "",
         {1},
         std::nullopt},
        {"a failing close at shutdown is reported",
         Close::Fails,
         0,
         {},
         "",
         "transport provider failed: relay WebSocket close failed",
         {1},
         std::nullopt},
        {"a reconnection refreshes the provider",
         Close::Succeeds,
         0,
         {link_closed()},
         "",
         "",
         {1, 1},
         1},
        {"a refreshed provider that carried nothing is closed",
         Close::Succeeds,
         0,
         {link_closed(), link_closed()},
         "",
         "",
         {1, 1, 1},
         2},
    };
    auto runtime = start_runtime();
    for (auto& row : cases) {
        EXPECT_TRUE(runtime.block_on(provider_life(row), 10s)) << row.name;
    }
}

// The task that closes the connection is stopped before it reports (its runtime shuts down while
// the provider's close hangs and no time limit can pass): a later shutdown returns at once with
// that, instead of waiting for ever.
TEST(Connection, ShutdownReturnsWhenTheClosingTaskStopped) {
    rt::ManualClock manual;
    auto opener = std::make_shared<MemoryOpener>(manual.clock());
    auto factory = std::make_shared<TestFactory>(ClosingProvider::Close::Hangs);
    std::shared_ptr<Connection> connection;
    {
        auto runtime = start_runtime();
        connection =
            runtime.block_on(Connection::open(settings(manual.clock()), opener, factory), 10s)
                .value()
                .value();
        auto closing = [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
            (void)co_await c->close();
        };
        rt::spawn(runtime.handle(), closing(connection));
        while (factory->made.front()->closes.load() == 0) {
            std::this_thread::sleep_for(1ms);
        }
        runtime.shutdown();
    }
    auto runtime = start_runtime();
    auto later = runtime.block_on(connection->close(), 5s);
    ASSERT_TRUE(later);
    EXPECT_EQ(to_string(later->error()),
              "connection protocol failed: previous connection shutdown failed: connection "
              "shutdown task stopped");
}

// The attempt commits generation 1 while the retired link's close never ends, within a time
// limit shorter than the close's own: the reconnection succeeded and must say so, not try again.
asio::awaitable<void> committed_attempt_that_times_out() {
    auto opener = std::make_shared<MemoryOpener>(rt::Clock::system(),
                                                 MemoryLinkOptions{.close_never_completes = true});
    auto s = settings(rt::Clock::system());
    s.reconnect.max_attempts = 1;
    s.reconnect.attempt_timeout = 300ms;
    auto connection = co_await connected(opener, s);
    auto repaired = co_await connection->reconnect(0);
    EXPECT_TRUE(repaired.has_value()) << (repaired ? "" : to_string(repaired.error()));
    EXPECT_EQ(connection->generation(), 1u);
    EXPECT_EQ(opener->opened.size(), 2u);
    EXPECT_EQ(connection->state(), ConnectionState::Connected);
}

TEST(Connection, AnAttemptThatCommittedIsASuccessEvenPastItsLimit) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(committed_attempt_that_times_out(), 10s));
}

// The daemon's end of generation 0 goes away and our end's close never finishes. The receive
// that meets the loss brings generation 1 up and reads on there at once: the retired link closes
// in the background within its own limit, never in the way of the new generation's traffic.
asio::awaitable<void> retired_link_off_the_receive_path() {
    auto opener = std::make_shared<MemoryOpener>(rt::Clock::system(),
                                                 MemoryLinkOptions{.close_never_completes = true});
    auto connection = co_await connected(opener, settings(rt::Clock::system()));
    auto first = (co_await opener->peers->recv()).value();
    auto receiving = rt::spawn(receive_one(connection));
    const auto lost = std::chrono::steady_clock::now();
    co_await first.link->close();
    auto second = (co_await opener->peers->recv()).value();
    co_await second.send(Lane::Control, 1, 0, FrameFlags(FrameFlag::Sequenced), 9,
                         Bytes::copy_of("after"));
    auto received = (co_await receiving.join()).value();
    const auto waited = std::chrono::steady_clock::now() - lost;
    EXPECT_EQ(received ? std::string(received->payload.text()) : std::string("none"), "after");
    EXPECT_LT(waited, 500ms)
        << "the receive waited "
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
        << " ms behind the retired link's close";
    EXPECT_EQ(connection->generation(), 1u);
    const auto retired = opener->links.front();
    EXPECT_TRUE(co_await eventually([&] { return retired->close_calls() > 0; }))
        << "the retired link was never closed";
}

TEST(Connection, TheNewGenerationNeverWaitsForTheRetiredLinksClose) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(retired_link_off_the_receive_path(), 10s));
}

// The Control window is full (one frame the daemon has not acknowledged) when the daemon probes:
// the answer must not wait for window space, since only this receive reads the acks that free
// it, and the frame behind the probe is delivered.
asio::awaitable<void> probe_with_full_window() {
    auto opener = std::make_shared<MemoryOpener>(rt::Clock::system());
    auto s = settings(rt::Clock::system());
    s.limits.window_max_frames = 1;
    auto connection = co_await connected(opener, s);
    auto peer = (co_await opener->peers->recv()).value();
    EXPECT_TRUE((co_await connection->send(std::nullopt, Lane::Control, 3, Bytes::copy_of("q"),
                                           FrameFlags())));
    co_await peer.send(Lane::Control, 1, 0, FrameFlags(FrameFlag::HeartbeatRequest));
    co_await peer.send(Lane::Control, 2, 0, FrameFlags(FrameFlag::Sequenced), 3,
                       Bytes::copy_of("after the probe"));
    auto received = co_await rt::timeout(rt::Clock::system(), 2s, connection->recv());
    EXPECT_TRUE(received.has_value()) << "the receive froze behind the probe";
    if (received && *received && **received) {
        EXPECT_EQ((**received)->payload.text(), "after the probe");
    } else {
        ADD_FAILURE() << "no frame after the probe";
    }
    EXPECT_TRUE((co_await connection->close()));
}

TEST(Connection, AnsweringAProbeNeverFreezesInbound) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(probe_with_full_window(), 10s));
}

// Two links: Control and Interactive on the first, Bulk and Tunnel on the second. The daemon's
// end of the first answers every heartbeat probe; its end of the second acknowledges every
// Bulk frame, or after the first one takes frames and answers nothing (a blackholed link).
class TwoLinkOpener final : public LaneLinkOpener {
public:
    explicit TwoLinkOpener(bool second_blackholed) : second_blackholed_(second_blackholed) {}
    asio::awaitable<std::expected<OpenedLinkSet, ConnectionError>>
    open(std::shared_ptr<TransportProvider>, std::uint64_t generation, ResumeCursors,
         std::optional<PublicKey32>) override {
        opened.fetch_add(1);
        auto [control, control_peer] = memory_link_pair({.name = "control"}, {.name = "daemon"});
        auto [bulk, bulk_peer] = memory_link_pair({.name = "bulk"}, {.name = "daemon"});
        rt::spawn(answer_probes(Peer{control_peer, test_session_id(), generation}));
        rt::spawn(answer_bulk(Peer{bulk_peer, test_session_id(), generation},
                              second_blackholed_ && generation == 0));
        LanePlan plan{{Lane::Control, Lane::Interactive}, {Lane::Bulk, Lane::Tunnel}};
        auto mux = LaneMux::create("two", {{control, plan[0]}, {bulk, plan[1]}});
        co_return OpenedLinkSet{std::move(mux).value(), PublicKey32{7}, {}, plan};
    }

    std::atomic<int> opened{0};
    std::atomic<int> bulk_acks{0};

private:
    static asio::awaitable<void> answer_probes(Peer peer) {
        std::uint64_t sequence = 0;
        while (auto frame = co_await peer.next()) {
            if (frame->flags.contains(FrameFlag::HeartbeatRequest)) {
                co_await peer.send(Lane::Control, ++sequence, frame->sequence,
                                   FrameFlags(FrameFlag::Sequenced) | FrameFlag::HeartbeatReply);
            }
        }
    }
    asio::awaitable<void> answer_bulk(Peer peer, bool blackholed) {
        std::uint64_t cursor = 0;
        while (auto frame = co_await peer.next()) {
            if (frame->lane != Lane::Bulk || frame->flags.contains(FrameFlag::AckOnly) ||
                (blackholed && cursor > 0)) {
                continue;
            }
            cursor = std::max(cursor, frame->sequence);
            co_await peer.ack(Lane::Bulk, cursor);
            bulk_acks.fetch_add(1);
        }
    }
    bool second_blackholed_;
};

// The heartbeat reaches every link, not only Control's: a Bulk link that goes silent while
// Control still answers brings a reconnection, and one that answers keeps the generation.
asio::awaitable<void> heartbeat_over_two_links(bool blackholed) {
    auto opener = std::make_shared<TwoLinkOpener>(blackholed);
    auto s = settings(rt::Clock::system());
    s.reconnect.heartbeat = HeartbeatPolicy{100ms, 300ms};
    auto connection =
        (co_await Connection::connect(std::move(s), opener, std::make_shared<NoProvider>()))
            .value_or(nullptr);
    if (!connection) {
        ADD_FAILURE() << "no connection";
        co_return;
    }
    // The service layer's reader, which takes in the acknowledgements.
    auto reader = rt::spawn([](std::shared_ptr<Connection> connection) -> asio::awaitable<void> {
        while (auto received = co_await connection->recv()) {
            if (!*received) {
                break;
            }
        }
    }(connection));
    EXPECT_TRUE((
        co_await connection->send(std::nullopt, Lane::Bulk, 5, Bytes::copy_of("a"), FrameFlags())));
    EXPECT_TRUE(co_await eventually([&] { return opener->bulk_acks.load() >= 1; }));
    co_await rt::Clock::system().sleep_for(1200ms);
    if (blackholed) {
        EXPECT_GE(opener->opened.load(), 2) << "the silent Bulk link was never found out";
    } else {
        EXPECT_EQ(opener->opened.load(), 1);
        EXPECT_GE(opener->bulk_acks.load(), 3) << "the Bulk link was not probed";
    }
    EXPECT_TRUE((co_await connection->close()));
    co_await reader.join();
}

TEST(Connection, HeartbeatsProbeEveryLink) {
    auto runtime = start_runtime();
    for (const bool blackholed : {false, true}) {
        SCOPED_TRACE(blackholed ? "blackholed Bulk link" : "answering Bulk link");
        EXPECT_TRUE(runtime.block_on(heartbeat_over_two_links(blackholed), 10s));
    }
}

// The Mac's end of a link, which reads what arrives on it only once the test opens the gate, as a
// Mac that is slow to read one of its links.
class SlowReadingLink final : public Link {
public:
    SlowReadingLink(std::shared_ptr<Link> inner, const rt::WatchSender<bool>& gate)
        : inner_(std::move(inner)), gate_(gate.subscribe()) {}
    std::string_view name() const override { return inner_->name(); }
    std::size_t frame_limit() const override { return inner_->frame_limit(); }
    bool is_draining() const override { return false; }
    asio::awaitable<LinkResult> send(Bytes frame) override {
        co_return co_await inner_->send(std::move(frame));
    }
    asio::awaitable<LinkReceive> recv() override {
        while (!gate_.borrow_and_update()) {
            // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
            auto opened = gate_.changed();
            if (!co_await std::move(opened)) {
                break;
            }
        }
        co_return co_await inner_->recv();
    }
    asio::awaitable<LinkResult> close() override { co_return co_await inner_->close(); }

private:
    std::shared_ptr<Link> inner_;
    rt::WatchReceiver<bool> gate_;
};

// Hands the connection one generation over a lane mux it was given.
class GivenLinksOpener final : public LaneLinkOpener {
public:
    GivenLinksOpener(std::shared_ptr<Link> link, LanePlan plan)
        : link_(std::move(link)), plan_(std::move(plan)) {}
    asio::awaitable<std::expected<OpenedLinkSet, ConnectionError>>
    open(std::shared_ptr<TransportProvider>, std::uint64_t, ResumeCursors,
         std::optional<PublicKey32>) override {
        if (!link_) {
            co_return std::unexpected(link_closed());
        }
        co_return OpenedLinkSet{std::exchange(link_, nullptr), PublicKey32{7}, {}, plan_};
    }

private:
    std::shared_ptr<Link> link_;
    LanePlan plan_;
};

asio::awaitable<std::expected<void, ConnectionError>>
close_connection(std::shared_ptr<Connection> connection) {
    co_return co_await connection->close();
}

// What the Mac's session takes in, until its links end.
asio::awaitable<std::vector<std::pair<std::string, std::uint16_t>>>
mac_receives(SessionHandle mac) {
    std::vector<std::pair<std::string, std::uint16_t>> received;
    for (;;) {
        auto frame = co_await Session::recv(mac);
        if (!frame || !*frame) {
            co_return received;
        }
        received.emplace_back(wire_name((*frame)->lane), (*frame)->flags.bits());
    }
}

// Three links as the client lays them out, and the Mac's lane mux and session on the other ends.
// The Mac is slow to read its Interactive and Control links: the client's FIN on Interactive and
// its close notice on Control are written, but still unread, when the client closes. A Mac's lane
// mux takes nothing more on any link once one of its links has ended, so the client must keep
// every link open until the Mac has acknowledged what it sent.
asio::awaitable<void> close_waits_for_the_macs_acknowledgements(rt::ManualClock& manual) {
    const LanePlan plan = {{Lane::Interactive}, {Lane::Control}, {Lane::Tunnel, Lane::Bulk}};
    auto gate = rt::watch(false).first;
    std::vector<LaneMuxLink> ours;
    std::vector<LaneMuxLink> macs;
    for (const auto& lanes : plan) {
        auto [our_end, mac_end] = memory_link_pair();
        ours.push_back(LaneMuxLink{our_end, lanes});
        const bool slow = lanes.front() != Lane::Tunnel;
        macs.push_back(LaneMuxLink{slow ? std::make_shared<SlowReadingLink>(mac_end, gate)
                                        : std::shared_ptr<Link>(mac_end),
                                   lanes});
    }
    auto our_mux = LaneMux::create("client", std::move(ours)).value();
    auto mac_mux = LaneMux::create("mac", std::move(macs)).value();
    auto mac = Session::create(test_session_id(), mac_mux, SessionLimits{}, manual.clock());
    auto receiving = rt::spawn(mac_receives(mac));
    auto connection = co_await connected(std::make_shared<GivenLinksOpener>(our_mux, plan),
                                         settings(manual.clock()));

    EXPECT_TRUE((co_await connection->send(std::nullopt, Lane::Interactive, 1, Bytes(),
                                           FrameFlags(FrameFlag::Fin))));
    auto closing = rt::spawn(close_connection(connection));
    // Once a link has ended at the Mac, what it had not read is lost; the client must not have
    // let one end yet.
    EXPECT_FALSE(co_await eventually([&] { return mac_mux->failure().has_value(); }, 300ms))
        << "a link ended before the Mac had taken what the client sent";
    gate.send_replace(true);
    EXPECT_TRUE((co_await closing.join()).value());

    // Each lane keeps its own order; between lanes there is none.
    auto received = (co_await receiving.join()).value();
    std::ranges::sort(received);
    const std::vector<std::pair<std::string, std::uint16_t>> expected = {
        {std::string(wire_name(Lane::Control)), 0x0041},
        {std::string(wire_name(Lane::Interactive)), 0x0005},
    };
    EXPECT_EQ(received, expected);
    (void)co_await Session::close(mac);
}

TEST(Connection, AnOrderlyCloseKeepsItsLinksUntilTheMacAcknowledgedWhatWasSent) {
    auto runtime = start_runtime(4);
    rt::ManualClock manual;
    EXPECT_TRUE(runtime.block_on(close_waits_for_the_macs_acknowledgements(manual), 10s));
}

} // namespace
} // namespace korvan::transport
