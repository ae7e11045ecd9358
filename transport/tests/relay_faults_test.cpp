// What real networks do to the relay carrier, over the fake relay: a relay that leaves one
// request unanswered or answers a join too late, a Mac that acknowledges TCP but stops reading,
// tickets passing through our buffers, a relay slow to answer the close.

#include "../src/relay/circuit.hpp"
#include "../src/relay/websocket.hpp"
#include "relay_fixture.hpp"

#include <korvan/rt/select.hpp>
#include <korvan/transport/connection/connection.hpp>
#include <korvan/transport/connection/lane_links.hpp>
#include <korvan/transport/lanes/lane_mux.hpp>
#include <korvan/transport/noise/handshake.hpp>
#include <korvan/transport/noise/secure_link.hpp>
#include <korvan/transport/session/session.hpp>
#include <korvan/transport/wire/records.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <thread>

namespace korvan::transport {
namespace {

using namespace testing;

// The client's limits scaled down in their own proportions: each relay wait as long as one
// attempt (15 s each in the client).
constexpr auto relay_wait = 400ms;

SessionId session_of_test() {
    SessionId session;
    session.bytes.fill(0x42);
    return session;
}

SecretKey32 invitation_secret() {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(7);
    return SecretKey32(std::span<const std::uint8_t, 32>(bytes));
}

// The daemon's end of every circuit the relay hands out: the responder's handshake, which knows
// one invitation, the welcome and the link answer. The links stay open while it serves.
class ServingDaemon {
public:
    ServingDaemon(rt::Runtime& runtime, FakeRelay& relay) : runtime_(runtime) {
        ResponderConfig responder;
        responder.keypair = *StaticKeypair::generate();
        responder.invitation_secret = [](std::string_view id) -> std::optional<SecretKey32> {
            if (id == "invitation-1") {
                return invitation_secret();
            }
            return std::nullopt;
        };
        task_ = rt::spawn(runtime.handle(), serve(&relay, std::move(responder), kept_));
    }
    ~ServingDaemon() {
        task_.abort();
        (void)runtime_.block_on(task_.join(), 5s);
    }
    ServingDaemon(const ServingDaemon&) = delete;
    ServingDaemon& operator=(const ServingDaemon&) = delete;

private:
    struct Kept {
        std::mutex lock;
        std::vector<std::shared_ptr<SecureLink>> links;
    };

    static asio::awaitable<void> answer(std::shared_ptr<Link> carried, ResponderConfig responder,
                                        std::shared_ptr<Kept> kept) {
        auto accepted = co_await accept_secure_link(carried, responder);
        if (!accepted) {
            co_return;
        }
        // Named first: g++ 12 mishandles temporaries inside a co_await expression.
        const Bytes welcome = Bytes::copy_of(ServerWelcome{true, {}, {}, {}, {}}.serialize());
        const Bytes link_ready = Bytes::copy_of(LinkHandshakeResponse{
            LinkReady{accepted->prelude.session,
                      accepted->prelude.generation,
                      {}}}.serialize());
        (void)co_await accepted->link->send(welcome);
        (void)co_await accepted->link->send(link_ready);
        std::lock_guard guard(kept->lock);
        kept->links.push_back(accepted->link);
    }

    static asio::awaitable<void> serve(FakeRelay* relay, ResponderConfig responder,
                                       std::shared_ptr<Kept> kept) {
        for (;;) {
            auto carried = co_await relay->circuits().recv();
            if (!carried) {
                co_return;
            }
            rt::spawn(answer(std::move(*carried), responder, kept));
        }
    }

    rt::Runtime& runtime_;
    std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
    rt::JoinHandle<void> task_;
};

struct FirstConnect {
    // The connection's error, as users see it.
    std::optional<std::string> failure;
    std::chrono::milliseconds took{};
};

// A first connect as the remote client makes it: three lane links, the attempt's limit on each
// handshake.
asio::awaitable<FirstConnect> first_connect(std::shared_ptr<RelayProvider> provider,
                                            ClientAuthentication auth, Duration attempt_limit) {
    ConnectionConfig config;
    config.device_name = "PC test";
    config.auth = std::move(auth);
    config.reconnect.attempt_timeout = attempt_limit;
    config.identity = *StaticKeypair::generate();
    config.session_id = session_of_test();
    ConnectionSettings settings;
    settings.session_id = session_of_test();
    settings.reconnect.attempt_timeout = attempt_limit;
    settings.reconnect.heartbeat.reset();
    auto opener = std::make_shared<SecureLaneLinkOpener>(std::move(config), std::uint8_t{2});
    const auto start = std::chrono::steady_clock::now();
    auto connection = co_await Connection::connect(std::move(settings), opener, provider);
    FirstConnect outcome;
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (!connection) {
        outcome.failure = to_string(connection.error());
        co_return outcome;
    }
    (void)co_await (*connection)->close();
    co_return outcome;
}

ClientAuthentication authentication(bool invitation) {
    if (invitation) {
        return ClientAuthentication::by_invitation(
            InvitationCredentials{"invitation-1", invitation_secret()});
    }
    return ClientAuthentication::enrolled();
}

class RelayFaults : public RelayTest {};

// A relay that never answers one `connect`: that request times out after one relay wait, the
// provider opens a new control socket and asks again, and the first connect comes up, by
// invitation and enrolled alike. The attempt's limit, as long as the relay's wait, does not cut
// the retry off.
TEST_F(RelayFaults, AnUnansweredRequestCostsOneTimeOutAndOneRetry) {
    for (const bool invitation : {true, false}) {
        SCOPED_TRACE(invitation ? "by invitation" : "enrolled");
        FakeRelay relay({.no_delay = true});
        relay.on_connect = [](const RelayControl::Connect& c, int i) {
            if (i == 0) {
                return std::vector<RelayAction>{};
            }
            return std::vector{allocated(c, fmt::format("circuit-{}", i))};
        };
        auto provider = open(relay.route("relay+ws"), config(relay_wait));
        ASSERT_TRUE(provider.has_value()) << text_of(provider.error());
        ServingDaemon daemon(runtime_, relay);
        const auto outcome =
            runtime_.block_on(first_connect(*provider, authentication(invitation), relay_wait), 10s)
                .value();
        EXPECT_EQ(outcome.failure, std::nullopt);
        // One relay wait, then the retry and the rest of the connect, not a second wait.
        EXPECT_GE(outcome.took, relay_wait);
        EXPECT_LT(outcome.took, 2 * relay_wait);
        EXPECT_EQ(control_upgrades(relay), 2u);
        fmt::print("{}: a connect whose first request went unanswered was up after {} ms "
                   "(relay wait {} ms)\n",
                   invitation ? "invitation" : "enrolled", outcome.took.count(),
                   std::chrono::milliseconds(relay_wait).count());
        (void)runtime_.block_on((*provider)->close(), 5s);
    }
}

// A join answered a little past its limit fails the connect with the join's own reason.
TEST_F(RelayFaults, AJoinAnsweredPastItsLimitTimesOutAsAJoin) {
    FakeRelay relay({.no_delay = true});
    relay.on_join = [](const RelayControl::Join& j, int i) {
        if (i == 0) {
            return std::vector{RelayAction::sleep(relay_wait * 16 / 15), ready(j)};
        }
        return std::vector{ready(j)};
    };
    auto provider = open(relay.route("relay+ws"), config(relay_wait));
    ASSERT_TRUE(provider.has_value()) << text_of(provider.error());
    ServingDaemon daemon(runtime_, relay);
    const auto outcome =
        runtime_.block_on(first_connect(*provider, authentication(false), relay_wait), 10s).value();
    EXPECT_EQ(outcome.failure, "link transport failed: relay circuit join timed out");
    (void)runtime_.block_on((*provider)->close(), 5s);
}

// A relay that takes the circuit's connection but never answers its upgrade fails the request
// within one relay wait, with its own reason, and leaves the control socket for the next.
TEST_F(RelayFaults, AnUnansweredCircuitUpgradeTimesOut) {
    FakeRelay relay({.hold_data_upgrades = 1});
    auto provider = open(relay.route("relay+ws"), config(relay_wait));
    ASSERT_TRUE(provider.has_value()) << text_of(provider.error());
    auto first = runtime_.block_on((*provider)->connect(1, Lane::Interactive), 5s);
    ASSERT_TRUE(first.has_value()) << "the circuit request did not end";
    ASSERT_FALSE(first->has_value());
    EXPECT_EQ(text_of(first->error()), "link transport failed: relay circuit connection timed out");
    EXPECT_TRUE(connect(**provider).has_value());
    EXPECT_EQ(control_upgrades(relay), 1u);
}

// What the relay carrier and the lane muxes hold alive, over every provider and mux.
struct Alive {
    std::size_t circuits = 0;
    std::size_t sockets = 0;
    std::size_t tasks = 0;
    friend bool operator==(const Alive&, const Alive&) = default;
    std::string text() const {
        return fmt::format("{} circuits, {} sockets, {} tasks", circuits, sockets, tasks);
    }
    friend std::ostream& operator<<(std::ostream& out, const Alive& alive) {
        return out << alive.text();
    }
};

Alive alive_now() {
    const auto relay = relay_detail::relay_live_counts();
    return {relay.circuits, relay.sockets, relay.tasks + lane_mux_detail::live_tasks()};
}

asio::awaitable<std::shared_ptr<LaneMux>> mux_over(std::shared_ptr<Link> circuit) {
    std::vector<LaneMuxLink> links{
        {std::move(circuit), {Lane::Interactive, Lane::Control, Lane::Bulk, Lane::Tunnel}}};
    co_return LaneMux::create("lanes+test", std::move(links)).value();
}

// Sends until a send does not finish in time: the peer has stopped reading and every buffer on
// the way is full.
asio::awaitable<bool> send_until_stalled(std::shared_ptr<LaneMux> mux, Bytes frame) {
    for (int i = 0; i < 8192; ++i) {
        auto sent = co_await rt::timeout(rt::Clock::system(), 50ms, mux->send(frame));
        if (!sent) {
            co_return true;
        }
        if (!*sent) {
            co_return false;
        }
    }
    co_return false;
}

// What the session does with a generation it gave up on: closes it in the background, waiting
// at most its own limit, and forgets it.
asio::awaitable<void> retire(std::shared_ptr<LaneMux> mux) {
    (void)co_await rt::timeout(rt::Clock::system(), retire_close_limit, mux->close());
}

// The Mac acknowledges TCP but stops reading: a send on the generation never finishes, so the
// session gives the generation up, closes it in the background and brings up the next. The
// circuit's close must not wait for ever behind the stalled write, nor a batched circuit's writer
// when the circuit is dropped without a close: after ten stalled generations the live circuits,
// sockets and tasks are those of the one generation that works.
TEST_F(RelayFaults, StalledGenerationsLeaveNothingBehind) {
    struct Mode {
        std::string name;
        std::string scheme;
        FakeRelayOptions options;
        int stalled_generations = 0;
    };
    // The client's routes are unbatched; the batched path is there for per-slot routes, and a
    // few generations show it the same. Both carriers stay up, and what the stalled generations
    // held must be gone soon after the close limit of the last of them has passed.
    const std::vector<Mode> modes = {
        {"unbatched", "relay+ws", {.no_delay = true}, 10},
        {"batched", "relay+do", {.tls = true, .batching = true, .no_delay = true}, 3},
    };
    struct Carrier {
        std::unique_ptr<FakeRelay> relay;
        std::shared_ptr<RelayProvider> provider;
        std::vector<std::shared_ptr<Link>> daemon_ends;
        std::shared_ptr<LaneMux> mux;
    };
    SessionFrame bulk;
    bulk.lane = Lane::Bulk;
    bulk.session = session_of_test();
    bulk.payload.assign(48 * 1024, 0x5a);
    const Bytes frame = bulk.encode().value();

    // One working generation on each carrier first: what they hold is what must be left.
    std::vector<Carrier> carriers(modes.size());
    auto bring_up = [&](Carrier& carrier, std::uint64_t generation) {
        auto circuit = connect(*carrier.provider, generation);
        EXPECT_TRUE(circuit.has_value()) << text_of(circuit.error());
        carrier.daemon_ends.push_back(daemon_end(*carrier.relay));
        carrier.mux = runtime_.block_on(mux_over(*circuit), 5s).value();
    };
    for (std::size_t i = 0; i < modes.size(); ++i) {
        carriers[i].relay = std::make_unique<FakeRelay>(modes[i].options);
        if (modes[i].options.tls) {
            ::setenv("SSL_CERT_FILE", carriers[i].relay->ca_file().c_str(), 1);
        }
        auto provider = open(carriers[i].relay->route(modes[i].scheme), config());
        ASSERT_TRUE(provider.has_value()) << text_of(provider.error());
        carriers[i].provider = *provider;
        bring_up(carriers[i], 1);
    }
    std::this_thread::sleep_for(50ms);
    const Alive working = alive_now();

    std::vector<std::string> figures;
    for (std::size_t i = 0; i < modes.size(); ++i) {
        SCOPED_TRACE(modes[i].name);
        Carrier& carrier = carriers[i];
        for (int generation = 1; generation <= modes[i].stalled_generations; ++generation) {
            for (const auto& circuit : carrier.relay->live_circuits()) {
                if (circuit.generation == static_cast<std::uint64_t>(generation)) {
                    carrier.relay->stall_circuit(circuit.circuit, true);
                }
            }
            EXPECT_TRUE(runtime_.block_on(send_until_stalled(carrier.mux, frame), 10s).value());
            if (generation % 2 == 0) {
                // Given up without a close, as a link set that failed to come up is.
                carrier.mux.reset();
            } else {
                rt::spawn(runtime_.handle(), retire(std::exchange(carrier.mux, nullptr)));
            }
            bring_up(carrier, static_cast<std::uint64_t>(generation) + 1);
        }
        figures.push_back(
            fmt::format("{}: {} stalled generations", modes[i].name, modes[i].stalled_generations));
    }
    const Alive right_after = alive_now();
    const auto until = std::chrono::steady_clock::now() + 2 * relay_detail::socket_close_limit;
    while (alive_now() != working && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    const Alive settled = alive_now();
    EXPECT_EQ(settled, working);
    fmt::print("{}: right after the last, {}; settled, {}; the working generations, {}\n",
               fmt::join(figures, ", "), right_after.text(), settled.text(), working.text());
    for (auto& carrier : carriers) {
        (void)runtime_.block_on(carrier.mux->close(), 5s);
        (void)runtime_.block_on(carrier.provider->close(), 5s);
    }
}

// Tickets are secrets: once a message is handled, no buffer this side owns still holds its
// ticket: the control socket's read buffer after an `allocated`, the message copy it was parsed
// from, and a message whose writer stopped waiting before it was sent.
TEST_F(RelayFaults, TicketsLeaveNoCopyInOurBuffers) {
    const std::string join_ticket = "join-ticket-7fQ2mZ";
    FakeRelay relay({.join_ticket = join_ticket});
    auto exchange = [](base::Url url, std::string join_ticket) -> asio::awaitable<bool> {
        auto opened = co_await relay_detail::connect_relay_websocket(url, "connect-ticket", 16384);
        if (!opened) {
            ADD_FAILURE() << "the control socket did not open";
            co_return false;
        }
        auto& socket = **opened;
        const RelayControl request{RelayControl::Connect{
            relay_protocol_version, "slot-1", base::SecretString("connect-ticket"), "lane", 1}};
        if (!co_await relay_detail::send_relay_control(socket, request)) {
            co_return false;
        }
        auto answer = co_await relay_detail::read_relay_control(socket);
        const auto* allocation =
            answer ? std::get_if<RelayControl::Allocated>(&answer->value) : nullptr;
        EXPECT_TRUE(allocation != nullptr && allocation->join_ticket.view() == join_ticket);
        co_return co_await socket.holds(join_ticket);
    };
    const bool read_buffer_holds =
        runtime_.block_on(exchange(url(relay.route("ws") + "/v1/relay"), join_ticket), 10s).value();
    EXPECT_FALSE(read_buffer_holds) << "the read buffer kept the join ticket";

    const auto allocated_text =
        RelayControl{
            RelayControl::Allocated{"circuit-0", "lane", 1, base::SecretString(join_ticket)}}
            .serialize();
    relay_detail::WebSocketMessage message{true, Bytes::copy_of(allocated_text.view())};
    const Bytes parsed_from = message.data;
    auto parsed = relay_detail::relay_control_of(message);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(std::get<RelayControl::Allocated>(parsed->value).join_ticket.view(), join_ticket);
    EXPECT_TRUE(std::ranges::all_of(parsed_from.span(), [](std::uint8_t b) { return b == 0; }))
        << "the parsed message kept the join ticket";

    // The writer gives up at once; the socket still sends the message, then wipes it.
    const Bytes abandoned = Bytes::copy_of(
        RelayControl{RelayControl::Connect{relay_protocol_version, "slot-1",
                                           base::SecretString("connect-ticket"), "abandoned", 2}}
            .serialize()
            .view());
    auto abandon = [](base::Url url, Bytes message) -> asio::awaitable<bool> {
        auto opened = co_await relay_detail::connect_relay_websocket(url, "connect-ticket", 16384);
        if (!opened) {
            co_return false;
        }
        std::shared_ptr<relay_detail::RelayWebSocket> socket = std::move(*opened);
        auto writing = rt::spawn(socket->write(true, message, relay_detail::Contents::Secret));
        writing.abort();
        (void)co_await writing.join();
        // A later write on the same socket leaves after the abandoned one.
        const Bytes after = Bytes::copy_of(std::string_view(R"({"type":"pong","nonce":1})"));
        co_return (co_await socket->write(true, after)).has_value();
    };
    EXPECT_TRUE(
        runtime_.block_on(abandon(url(relay.route("ws") + "/v1/relay"), abandoned), 10s).value());
    // The relay reads it on its own thread, a moment later on a busy machine.
    auto relay_saw_it = [&] {
        return std::ranges::any_of(relay.texts(), [](const std::string& text) {
            return text.find("\"abandoned\"") != std::string::npos;
        });
    };
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!relay_saw_it() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(relay_saw_it()) << "the abandoned write never reached the relay";
    EXPECT_TRUE(std::ranges::all_of(abandoned.span(), [](std::uint8_t b) { return b == 0; }))
        << "the abandoned write kept the connect ticket";
}

// The provider's close sends the Close frame and waits a moment for the relay's answer; the
// control lock is not held through that wait.
TEST_F(RelayFaults, TheCloseWaitsForTheRelaysAnswerWithoutTheControlLock) {
    FakeRelay relay;
    // Once the circuit is allocated the relay stops reading its control socket for a while, so
    // the Close frame goes unanswered.
    relay.on_connect = [](const RelayControl::Connect& c, int i) {
        return std::vector{allocated(c, fmt::format("circuit-{}", i)), RelayAction::sleep(1500ms)};
    };
    auto provider = open(relay.route("relay+ws"), config());
    ASSERT_TRUE(provider.has_value());
    ASSERT_TRUE(connect(**provider).has_value());
    auto closing = rt::spawn(runtime_.handle(), (*provider)->close());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(closing.is_finished()) << "the relay answered the Close frame after all";
    EXPECT_FALSE((*provider)->control_in_use());
    const auto closed = runtime_.block_on(closing.join(), 5s).value().value();
    EXPECT_TRUE(closed.has_value()) << text_of(closed.error());
}

} // namespace
} // namespace korvan::transport
