// The reconnecting connection and the service streams over the fake relay, for a while, under a
// fault injector: circuits killed by the relay, links stalled for less than the heartbeat
// timeout, links blackholed until the heartbeats give them up, and connect tickets revoked so
// that the credential source must be told and a fresh ticket fetched. Streams on every lane carry
// counter-derived bytes both ways; the receivers check every byte as it arrives.
//
// KORVAN_SOAK_SECONDS sets the duration (default 20 s, 8 s in a sanitizer build; every fault
// kind still runs at least once however short it is); KORVAN_SOAK_SEED replays a fault schedule
// (the seed is printed on every run). See README.md beside this file.

#include "../support/daemon_end.hpp"

#include <korvan/base/url.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/transport/connection/connection.hpp>
#include <korvan/transport/connection/lane_links.hpp>
#include <korvan/transport/relay/relay_provider.hpp>
#include <korvan/transport/service/service.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fake_relay.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace korvan::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::DaemonEnd;
using testing::FakeRelay;
using SteadyClock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The client's timings scaled down ten times, in the same proportions: heartbeats every 0.5 s
// with a 1.5 s round, back-off from 25 ms to 400 ms, 1.5 s per attempt and per relay exchange,
// 3 s of reconnecting in all.
constexpr Duration heartbeat_interval = 500ms;
constexpr Duration heartbeat_timeout = 1500ms;
constexpr Duration attempt_timeout = 1500ms;
// Every fault must be repaired within this once its link returns. A sanitizer build runs the
// whole stack several times slower on a shared machine, so there the bound is three times
// looser; the optimised build holds the real one.
constexpr auto recovery_limit = sanitized ? 3000ms : 1000ms;
// A recovery that has not happened after this is a hang, and the run stops.
constexpr auto recovery_give_up = 6000ms;
// A blackholed link must be given up within two rounds and the pause between them: the round
// running when the link went dead may still have seen a frame from before.
constexpr auto detection_limit = 2 * heartbeat_timeout + heartbeat_interval + 500ms;
// Growth of the resident set over the run, past its first seconds, outside sanitizer builds.
constexpr std::size_t rss_growth_limit = 96u << 20;
// Relay circuits and control sockets alive at once: the current generation's three links and
// those of the two before it, still closing within their 2 s bound.
constexpr std::size_t live_circuit_limit = 9;
constexpr std::size_t live_control_limit = 3;
constexpr std::size_t links_per_generation = 3;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               SteadyClock::now().time_since_epoch())
        .count();
}

std::uint64_t mix(std::uint64_t value) {
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

// The byte at `offset` of a flow: a function of the flow and the absolute offset, so a lost,
// repeated or reordered piece shows at the first byte that moved.
std::uint8_t pattern_byte(std::uint64_t seed, std::uint64_t offset) {
    return static_cast<std::uint8_t>(mix(seed ^ (offset >> 3)) >> (8 * (offset & 7)));
}

Bytes pattern(std::uint64_t seed, std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = pattern_byte(seed, offset + i);
    }
    return Bytes(std::move(bytes));
}

enum class Direction : std::uint8_t { ToDaemon = 0, ToClient = 1 };

std::string_view lane_name(Lane lane) {
    switch (lane) {
    case Lane::Interactive:
        return "interactive";
    case Lane::Control:
        return "control";
    case Lane::Bulk:
        return "bulk";
    case Lane::Tunnel:
        return "tunnel";
    }
    return "?";
}

// One direction of one lane of one stream.
struct Flow {
    std::string name;
    std::uint64_t seed = 0;
    Lane lane = Lane::Interactive;
    Direction direction = Direction::ToDaemon;
    // Bytes whose send completed, and bytes checked on arrival; one sender and one receiver.
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> broken{false};
};

struct Shape {
    std::size_t min_bytes;
    std::size_t max_bytes;
    // Pause after each send; Bulk is paced by rate instead.
    std::chrono::milliseconds min_pause;
    std::chrono::milliseconds max_pause;
};

Shape shape_of(Lane lane) {
    switch (lane) {
    case Lane::Interactive:
        return {1, 256, 2ms, 8ms};
    case Lane::Control:
        // Requests and answers, now and then: the lane may sit idle while others stream.
        return {16, 4096, 20ms, 200ms};
    case Lane::Tunnel:
        return {64, 8192, 3ms, 10ms};
    case Lane::Bulk:
        return {4096, max_frame_payload, 0ms, 0ms};
    }
    return {1, 1, 1ms, 1ms};
}

enum class FaultKind : std::uint8_t { Kill, Stall, Blackhole, Ticket };
constexpr std::array all_faults = {FaultKind::Kill, FaultKind::Stall, FaultKind::Blackhole,
                                   FaultKind::Ticket};

std::string_view fault_name(FaultKind kind) {
    switch (kind) {
    case FaultKind::Kill:
        return "kill";
    case FaultKind::Stall:
        return "stall";
    case FaultKind::Blackhole:
        return "blackhole";
    case FaultKind::Ticket:
        return "ticket";
    }
    return "?";
}

// The connect tickets of a ticket service, with the client's cache in front: a fetched ticket
// is handed out until the source is told it is no good.
struct Tickets {
    std::mutex lock;
    std::string issued = "ticket-0";
    std::optional<std::string> cached;
    int fetches = 0;
    int invalidations = 0;
};

asio::awaitable<std::optional<base::SecretString>> fetch_ticket(std::shared_ptr<Tickets> tickets) {
    std::lock_guard guard(tickets->lock);
    if (!tickets->cached) {
        ++tickets->fetches;
        tickets->cached = tickets->issued;
    }
    co_return base::SecretString(*tickets->cached);
}

// Everything the tasks of both ends and the injector share.
struct Soak {
    std::uint64_t seed = 0;
    std::atomic<bool> stop_sending{false};
    std::atomic<bool> closing{false};
    double bulk_rate = 0; // bytes per second per flow

    std::mutex lock;
    std::vector<std::string> failures;
    std::map<std::tuple<std::uint64_t, Lane, Direction>, std::shared_ptr<Flow>> flows;
    std::vector<std::shared_ptr<Flow>> tunnel_flows;
    int tunnel_streams = 0;
    int tunnel_generation_ends = 0;

    // Per lane and direction: bytes checked, and the first delivery since `mark` (recovery).
    std::array<std::atomic<std::uint64_t>, 8> lane_bytes{};
    std::array<std::atomic<std::int64_t>, 8> first_since_mark{};
    std::atomic<std::int64_t> mark{0};

    void fail(std::string text) {
        std::lock_guard guard(lock);
        if (failures.size() < 40) {
            failures.push_back(std::move(text));
        }
    }
    bool failed() {
        std::lock_guard guard(lock);
        return !failures.empty();
    }

    std::shared_ptr<Flow> flow(std::uint64_t stream, Lane lane, Direction direction,
                               bool tunnel = false) {
        std::lock_guard guard(lock);
        auto& entry = flows[{stream, lane, direction}];
        if (!entry) {
            entry = std::make_shared<Flow>();
            entry->name = fmt::format("stream {} {} {}", stream, lane_name(lane),
                                      direction == Direction::ToDaemon ? "to daemon" : "to client");
            entry->seed = mix(seed ^ mix(stream * 8 + lane_index(lane) * 2 +
                                         static_cast<std::uint64_t>(direction)));
            entry->lane = lane;
            entry->direction = direction;
            if (tunnel) {
                tunnel_flows.push_back(entry);
            }
        }
        return entry;
    }

    static std::size_t slot(Lane lane, Direction direction) {
        return lane_index(lane) * 2 + static_cast<std::size_t>(direction);
    }

    // Checks a delivery against the flow's pattern at the flow's offset.
    void check(Flow& flow, const Bytes& payload) {
        if (flow.broken.load()) {
            return;
        }
        const std::uint64_t offset = flow.received.load();
        const auto* data = payload.data();
        for (std::size_t i = 0; i < payload.size(); ++i) {
            if (data[i] != pattern_byte(flow.seed, offset + i)) {
                flow.broken = true;
                fail(fmt::format("{}: byte {} is {:#04x}, expected {:#04x} ({} bytes arrived, "
                                 "{} sent)",
                                 flow.name, offset + i, data[i],
                                 pattern_byte(flow.seed, offset + i), offset, flow.sent.load()));
                return;
            }
        }
        flow.received += payload.size();
        const std::size_t at = slot(flow.lane, flow.direction);
        lane_bytes[at] += payload.size();
        const std::int64_t now = now_ns();
        const std::int64_t since = mark.load();
        std::int64_t first = first_since_mark[at].load();
        while (now >= since && first < since &&
               !first_since_mark[at].compare_exchange_weak(first, now)) {
        }
    }
};

bool is_generation_change(const ServiceError& error) {
    if (error.is<ServiceError::GenerationChanged>()) {
        return true;
    }
    const auto* client = std::get_if<ServiceError::Client>(&error.value);
    return client != nullptr && client->error.is<ConnectionError::GenerationChanged>();
}

asio::awaitable<void> pause(std::mt19937_64& rng, const Shape& shape, Lane lane, std::size_t length,
                            double bulk_rate) {
    if (lane == Lane::Bulk) {
        co_await rt::Clock::system().sleep_for(std::chrono::duration_cast<Duration>(
            std::chrono::duration<double>(static_cast<double>(length) / bulk_rate)));
        co_return;
    }
    // A sanitizer build runs several times slower: less traffic keeps its threads from
    // saturating, so the recoveries measure the transport rather than a queue of work.
    const int slower = sanitized ? 4 : 1;
    std::uniform_int_distribution<int> pause_ms(slower * static_cast<int>(shape.min_pause.count()),
                                                slower * static_cast<int>(shape.max_pause.count()));
    co_await rt::Clock::system().sleep_for(std::chrono::milliseconds(pause_ms(rng)));
}

// Client: one lane of a stream, sent until the soak stops sending (a tunnel stream until its
// generation ends).
asio::awaitable<void> client_sender(std::shared_ptr<Soak> soak,
                                    std::shared_ptr<ServiceStream> stream, Lane lane,
                                    std::shared_ptr<Flow> flow,
                                    std::shared_ptr<std::atomic<bool>> done) {
    const Shape shape = shape_of(lane);
    std::mt19937_64 rng(flow->seed);
    std::uniform_int_distribution<std::size_t> size(shape.min_bytes, shape.max_bytes);
    while (!soak->stop_sending.load() && !done->load()) {
        const std::size_t length = size(rng);
        auto sent = co_await stream->send(lane, pattern(flow->seed, flow->sent.load(), length));
        if (!sent) {
            if (lane == Lane::Tunnel && is_generation_change(sent.error())) {
                co_return;
            }
            if (!soak->closing.load()) {
                soak->fail(fmt::format("{}: send failed: {}", flow->name, to_string(sent.error())));
            }
            co_return;
        }
        flow->sent += length;
        co_await pause(rng, shape, lane, length, soak->bulk_rate);
    }
}

// Client: what the daemon sends on a mux-control stream's three lanes.
asio::awaitable<void> client_receiver(std::shared_ptr<Soak> soak,
                                      std::shared_ptr<ServiceStream> stream) {
    for (;;) {
        auto got = co_await stream->recv();
        if (!got || !*got) {
            if (!soak->closing.load()) {
                soak->fail(fmt::format("stream {} ended on the client: {}", stream->id(),
                                       got ? "end of stream" : to_string(got.error())));
            }
            co_return;
        }
        auto& delivery = **got;
        if (delivery.fin || delivery.reset) {
            soak->fail(fmt::format("stream {}: the daemon {} it", stream->id(),
                                   delivery.reset ? "reset" : "finished"));
            co_return;
        }
        soak->check(*soak->flow(stream->id(), delivery.lane, Direction::ToClient),
                    delivery.payload);
    }
}

// Client: a tcp-tunnel stream per generation. Tunnel frames are never replayed, so a tunnel
// stream ends with its generation by design; it must end no other way, and a new one opens on
// the next generation.
asio::awaitable<void> client_tunnels(std::shared_ptr<Soak> soak, std::shared_ptr<ServiceMux> mux,
                                     std::shared_ptr<Connection> connection) {
    while (!soak->stop_sending.load()) {
        std::map<std::string, std::string> metadata;
        metadata.emplace("port", "22");
        auto opened = co_await mux->open(ServiceProtocol::TcpTunnel, std::move(metadata));
        if (!opened) {
            if (is_generation_change(opened.error())) {
                co_await rt::Clock::system().sleep_for(1ms);
                continue;
            }
            if (!soak->closing.load()) {
                soak->fail("tunnel open failed: " + to_string(opened.error()));
            }
            co_return;
        }
        auto stream = *opened;
        {
            std::lock_guard guard(soak->lock);
            ++soak->tunnel_streams;
        }
        auto to_daemon = soak->flow(stream->id(), Lane::Tunnel, Direction::ToDaemon, true);
        auto to_client = soak->flow(stream->id(), Lane::Tunnel, Direction::ToClient, true);
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto sender = rt::spawn(client_sender(soak, stream, Lane::Tunnel, to_daemon, done));
        for (;;) {
            auto got = co_await stream->recv();
            if (got && *got && !(*got)->fin && !(*got)->reset) {
                soak->check(*to_client, (*got)->payload);
                continue;
            }
            if (!got && is_generation_change(got.error())) {
                const std::uint64_t now = connection->generation();
                if (stream->generation_pin().value_or(now) >= now) {
                    soak->fail(fmt::format("tunnel stream {} of generation {} ended with a "
                                           "generation change while {} is current",
                                           stream->id(), stream->generation_pin().value_or(0),
                                           now));
                }
                std::lock_guard guard(soak->lock);
                ++soak->tunnel_generation_ends;
            } else if (!soak->closing.load()) {
                std::string why = "finished by the daemon";
                if (!got) {
                    why = to_string(got.error());
                } else if (!*got) {
                    why = "end of stream";
                } else if ((*got)->reset) {
                    why = "reset by the daemon";
                }
                soak->fail(fmt::format("tunnel stream {} ended: {}", stream->id(), why));
            }
            break;
        }
        done->store(true);
        (void)co_await sender.join();
        if (soak->closing.load()) {
            co_return;
        }
    }
}

// Daemon: one lane of a stream the client opened.
asio::awaitable<void> daemon_sender(std::shared_ptr<Soak> soak,
                                    std::shared_ptr<Connection> connection, std::uint64_t stream,
                                    Lane lane, std::optional<std::uint64_t> pin,
                                    std::shared_ptr<Flow> flow) {
    const Shape shape = shape_of(lane);
    std::mt19937_64 rng(flow->seed);
    std::uniform_int_distribution<std::size_t> size(shape.min_bytes, shape.max_bytes);
    while (!soak->stop_sending.load()) {
        const std::size_t length = size(rng);
        auto sent = co_await connection->send(
            pin, lane, stream, pattern(flow->seed, flow->sent.load(), length), FrameFlags());
        if (!sent) {
            if (lane == Lane::Tunnel && is_generation_change(sent.error())) {
                co_return;
            }
            if (!soak->closing.load()) {
                soak->fail(
                    fmt::format("{}: daemon send failed: {}", flow->name, to_string(sent.error())));
            }
            co_return;
        }
        flow->sent += length;
        co_await pause(rng, shape, lane, length, soak->bulk_rate);
    }
}

// Daemon: every frame of the session; the client's streams are answered with traffic of their
// own on each of their lanes.
asio::awaitable<void> daemon_reader(std::shared_ptr<Soak> soak,
                                    std::shared_ptr<Connection> connection) {
    for (;;) {
        auto got = co_await connection->recv();
        if (!got || !*got) {
            if (!soak->closing.load()) {
                soak->fail("the daemon's session ended: " +
                           (got ? std::string("closed") : to_string(got.error())));
            }
            co_return;
        }
        auto& frame = **got;
        if (frame.flags.contains(FrameFlag::Open)) {
            auto control = ServiceControl::deserialize(frame.payload.span());
            const auto* open =
                control ? std::get_if<ServiceControl::Open>(&control->value) : nullptr;
            if (open == nullptr) {
                soak->fail("the daemon got an unreadable open");
                continue;
            }
            if (open->service == ServiceProtocol::TcpTunnel) {
                rt::spawn(daemon_sender(
                    soak, connection, frame.stream, Lane::Tunnel, frame.generation,
                    soak->flow(frame.stream, Lane::Tunnel, Direction::ToClient, true)));
                continue;
            }
            for (const Lane lane : {Lane::Interactive, Lane::Control, Lane::Bulk}) {
                rt::spawn(daemon_sender(soak, connection, frame.stream, lane, std::nullopt,
                                        soak->flow(frame.stream, lane, Direction::ToClient)));
            }
            continue;
        }
        if (frame.flags.contains(FrameFlag::Fin) || frame.flags.contains(FrameFlag::Reset)) {
            if (!soak->closing.load()) {
                soak->fail(
                    fmt::format("the client {} stream {} on {}",
                                frame.flags.contains(FrameFlag::Reset) ? "reset" : "finished",
                                frame.stream, lane_name(frame.lane)));
            }
            continue;
        }
        if (frame.stream == 0) {
            if (!frame.payload.empty() || !frame.flags.contains(FrameFlag::SessionClose)) {
                soak->fail("the daemon got a frame for stream 0");
            }
            continue;
        }
        // Lanes are ordered each on its own: a stream's data may come before its open, which
        // travels on Control.
        soak->check(
            *soak->flow(frame.stream, frame.lane, Direction::ToDaemon, frame.lane == Lane::Tunnel),
            frame.payload);
    }
}

struct SoakClient {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<ServiceMux> mux;
    std::vector<std::shared_ptr<ServiceStream>> streams;
};

asio::awaitable<std::optional<SoakClient>> start_client(std::shared_ptr<Soak> soak,
                                                        ConnectionSettings settings,
                                                        std::shared_ptr<LaneLinkOpener> opener,
                                                        std::shared_ptr<ProviderFactory> factory) {
    auto opened = co_await Connection::open(std::move(settings), opener, factory);
    if (!opened) {
        soak->fail("connect failed: " + to_string(opened.error().error));
        co_return std::nullopt;
    }
    SoakClient client{*opened, ServiceMux::start(*opened, 0), {}};
    for (int i = 0; i < 2; ++i) {
        auto stream = co_await client.mux->open(ServiceProtocol::MuxControl, {});
        if (!stream) {
            soak->fail("open failed: " + to_string(stream.error()));
            co_return std::nullopt;
        }
        client.streams.push_back(*stream);
        rt::spawn(client_receiver(soak, *stream));
        for (const Lane lane : {Lane::Interactive, Lane::Control, Lane::Bulk}) {
            rt::spawn(client_sender(soak, *stream, lane,
                                    soak->flow((*stream)->id(), lane, Direction::ToDaemon),
                                    std::make_shared<std::atomic<bool>>(false)));
        }
    }
    rt::spawn(client_tunnels(soak, client.mux, client.connection));
    co_return client;
}

asio::awaitable<std::shared_ptr<Connection>> take_session(DaemonEnd* daemon) {
    auto next = co_await daemon->sessions().recv();
    co_return next.value_or(nullptr);
}

asio::awaitable<void> close_connection(std::shared_ptr<Connection> connection) {
    (void)co_await rt::timeout(rt::Clock::system(), 3s, connection->close());
}

// Closes the daemon's connection on the daemon's runtime.
asio::awaitable<void> close_daemon_side(rt::Handle daemon, std::shared_ptr<Connection> connection) {
    (void)co_await rt::spawn(daemon, close_connection(std::move(connection))).join();
}

asio::awaitable<void> close_client(SoakClient client) {
    (void)co_await rt::timeout(rt::Clock::system(), 3s, client.mux->shutdown());
    client.streams.clear();
    (void)co_await rt::timeout(rt::Clock::system(), 3s, client.connection->close());
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Bytes a session holds for its peer: its unacknowledged frames, which include the replay
// buffer and the frames still queued for the link.
std::uint64_t session_bytes(const Connection& connection) {
    const SessionState state = connection.current().session->snapshot();
    std::uint64_t total = 0;
    for (const Lane lane : all_lanes) {
        total += state.lanes[lane_index(lane)].window_bytes;
    }
    return total;
}

struct Sampled {
    std::atomic<std::size_t> rss_peak{0};
    std::atomic<std::size_t> rss_base{0};
    std::atomic<std::uint64_t> client_session_peak{0};
    std::atomic<std::uint64_t> daemon_session_peak{0};
    std::atomic<std::size_t> circuits_peak{0};
    std::atomic<std::size_t> controls_peak{0};
};

template <class T>
void raise(std::atomic<T>& peak, T value) {
    T seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::ranges::sort(values);
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double worst(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::ranges::max_element(values);
}

std::optional<std::uint64_t> environment_number(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    const auto value = std::strtoull(text, &end, 0);
    if (end == nullptr || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

// Drives the faults from the test's thread, one at a time, each repaired before the next.
class Injector {
public:
    Injector(FakeRelay& relay, std::shared_ptr<Soak> soak, std::shared_ptr<Tickets> tickets,
             std::shared_ptr<Connection> connection, std::uint64_t seed)
        : relay_(relay), soak_(std::move(soak)), tickets_(std::move(tickets)),
          connection_(std::move(connection)), rng_(seed) {}

    // False when the run must stop: a fault was not repaired.
    bool run_one(FaultKind kind) {
        std::uniform_int_distribution<int> gap(200, 600);
        std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng_)));
        const auto circuits = steady_circuits();
        if (!circuits) {
            return false;
        }
        const std::uint64_t generation = connection_->generation();
        std::uniform_int_distribution<std::size_t> pick(0, circuits->size() - 1);
        target_index_ = pick(rng_);
        const std::string target = (*circuits)[target_index_];
        ++counts_[static_cast<std::size_t>(kind)];
        switch (kind) {
        case FaultKind::Kill: {
            const bool all = std::bernoulli_distribution(0.5)(rng_);
            kill_all_ += all;
            for (const auto& circuit : *circuits) {
                if (all || circuit == target) {
                    relay_.kill_circuit(circuit);
                }
            }
            return recover(kind, generation, now_ns(), true);
        }
        case FaultKind::Stall: {
            const double fraction = std::uniform_real_distribution<double>(0.2, 0.6)(rng_);
            const auto length =
                std::chrono::duration_cast<std::chrono::milliseconds>(heartbeat_timeout * fraction);
            relay_.stall_circuit(target, true);
            std::this_thread::sleep_for(length);
            relay_.stall_circuit(target, false);
            return recover(kind, generation, now_ns(), false);
        }
        case FaultKind::Blackhole: {
            const auto start = SteadyClock::now();
            relay_.blackhole_circuit(target);
            for (;;) {
                if (connection_->generation() != generation ||
                    connection_->state() != ConnectionState::Connected) {
                    break;
                }
                if (SteadyClock::now() - start > detection_limit + 1s) {
                    soak_->fail(fmt::format("a blackholed link of generation {} was not given up "
                                            "within {} ms",
                                            generation, Millis(detection_limit + 1s).count()));
                    relay_.kill_circuit(target);
                    return recover(kind, generation, now_ns(), true);
                }
                std::this_thread::sleep_for(1ms);
            }
            const double detected = Millis(SteadyClock::now() - start).count();
            detections_.push_back(detected);
            if (detected > Millis(detection_limit).count()) {
                soak_->fail(fmt::format("a blackholed link was given up after {:.0f} ms, over the "
                                        "{:.0f} ms the heartbeats allow",
                                        detected, Millis(detection_limit).count()));
            }
            return recover(kind, generation, now_ns(), true);
        }
        case FaultKind::Ticket: {
            int fetches = 0;
            int invalidations = 0;
            {
                std::lock_guard guard(tickets_->lock);
                fetches = tickets_->fetches;
                invalidations = tickets_->invalidations;
                tickets_->issued = fmt::format("ticket-{}", ++ticket_serial_);
                relay_.rotate_connect_ticket(tickets_->issued);
            }
            const int refusals = relay_.ticket_refusals();
            // Half the time the control socket goes too, so that the refusal comes at the
            // upgrade (401) instead of in answer to `connect`.
            const bool upgrade = std::bernoulli_distribution(0.5)(rng_);
            ticket_upgrade_ += upgrade;
            if (upgrade) {
                relay_.close_control_sockets();
            }
            for (const auto& circuit : *circuits) {
                relay_.kill_circuit(circuit);
            }
            const bool repaired = recover(kind, generation, now_ns(), true);
            std::lock_guard guard(tickets_->lock);
            if (relay_.ticket_refusals() <= refusals) {
                soak_->fail("the relay refused no revoked ticket: the client never sent it");
            }
            if (tickets_->invalidations <= invalidations || tickets_->fetches <= fetches) {
                soak_->fail(fmt::format("after a revoked ticket the source was told {} times and "
                                        "fetched {} tickets",
                                        tickets_->invalidations - invalidations,
                                        tickets_->fetches - fetches));
            }
            return repaired;
        }
        }
        return true;
    }

    std::array<int, 4> counts_{};
    int kill_all_ = 0;
    int ticket_upgrade_ = 0;
    std::array<std::vector<double>, 4> recoveries_;
    std::vector<double> detections_;

private:
    // The current generation's circuits once it is up with all its links.
    std::optional<std::vector<std::string>> steady_circuits() {
        const auto start = SteadyClock::now();
        while (SteadyClock::now() - start < 3s) {
            const std::uint64_t generation = connection_->generation();
            std::vector<std::string> circuits;
            for (const auto& circuit : relay_.live_circuits()) {
                if (circuit.generation == generation) {
                    circuits.push_back(circuit.circuit);
                }
            }
            if (connection_->state() == ConnectionState::Connected &&
                circuits.size() == links_per_generation) {
                // In allocation order: the primary (Interactive) link's circuit comes first.
                std::ranges::sort(circuits, [](const std::string& a, const std::string& b) {
                    return a.size() != b.size() ? a.size() < b.size() : a < b;
                });
                return circuits;
            }
            std::this_thread::sleep_for(1ms);
        }
        soak_->fail(fmt::format("generation {} never stood with its {} links",
                                connection_->generation(), links_per_generation));
        return std::nullopt;
    }

    // Recovery: from `restored` (the link back, or the dead one given up) until every lane has
    // delivered a byte in each direction over the repaired connection; a fault that takes the
    // generation must also leave the connection at a newer one, and a stall must not.
    bool recover(FaultKind kind, std::uint64_t generation, std::int64_t restored, bool moves) {
        soak_->mark = restored;
        const auto give_up = SteadyClock::now() + recovery_give_up;
        std::int64_t up = restored;
        if (moves) {
            while (connection_->generation() == generation ||
                   connection_->state() != ConnectionState::Connected) {
                if (SteadyClock::now() > give_up) {
                    soak_->fail(fmt::format("no recovery from a {} of generation {} within {} ms "
                                            "(state {})",
                                            fault_name(kind), generation,
                                            Millis(recovery_give_up).count(),
                                            static_cast<int>(connection_->state())));
                    return false;
                }
                std::this_thread::sleep_for(1ms);
            }
            // Bytes count from the moment the new generation is seen up.
            up = now_ns();
            soak_->mark = up;
        }
        const std::int64_t since = soak_->mark.load();
        for (;;) {
            bool all = true;
            std::int64_t last = since;
            for (auto& first : soak_->first_since_mark) {
                const std::int64_t at = first.load();
                all = all && at >= since;
                last = std::max(last, at);
            }
            if (all) {
                const double taken = static_cast<double>(last - restored) / 1e6;
                if (verbose_) {
                    std::size_t slowest = 0;
                    for (std::size_t at = 0; at < soak_->first_since_mark.size(); ++at) {
                        if (soak_->first_since_mark[at].load() == last) {
                            slowest = at;
                        }
                    }
                    fmt::print("  {} (link {}) of generation {}: up again after {:.1f} ms "
                               "(generation {}), "
                               "every lane after {:.1f} ms, last {} {}\n",
                               fault_name(kind), target_index_, generation,
                               static_cast<double>(up - restored) / 1e6, connection_->generation(),
                               taken, lane_name(static_cast<Lane>(slowest / 2)),
                               slowest % 2 == 0 ? "to daemon" : "to client");
                }
                recoveries_[static_cast<std::size_t>(kind)].push_back(taken);
                if (!moves && connection_->generation() != generation) {
                    soak_->fail(fmt::format("a stall shorter than the heartbeat timeout was taken "
                                            "for a dead link (generation {} to {})",
                                            generation, connection_->generation()));
                }
                return true;
            }
            if (SteadyClock::now() > give_up) {
                std::string quiet;
                for (const Lane lane : all_lanes) {
                    for (const auto direction : {Direction::ToDaemon, Direction::ToClient}) {
                        if (soak_->first_since_mark[Soak::slot(lane, direction)].load() < since) {
                            quiet += fmt::format(" {} {}", lane_name(lane),
                                                 direction == Direction::ToDaemon ? "to daemon"
                                                                                  : "to client");
                        }
                    }
                }
                soak_->fail(fmt::format("after a {} of generation {}, nothing arrived within {} "
                                        "ms on:{}",
                                        fault_name(kind), generation,
                                        Millis(recovery_give_up).count(), quiet));
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    FakeRelay& relay_;
    std::shared_ptr<Soak> soak_;
    std::shared_ptr<Tickets> tickets_;
    std::shared_ptr<Connection> connection_;
    std::mt19937_64 rng_;
    int ticket_serial_ = 0;
    std::size_t target_index_ = 0;
    bool verbose_ = std::getenv("KORVAN_SOAK_VERBOSE") != nullptr;
};

TEST(ConnectionSoak, StreamsSurviveEveryFaultKindRepeatedly) {
    const std::uint64_t seed =
        environment_number("KORVAN_SOAK_SEED").value_or(std::random_device{}());
    const std::uint64_t seconds =
        environment_number("KORVAN_SOAK_SECONDS").value_or(sanitized ? 8 : 20);
    fmt::print("soak: seed {} (KORVAN_SOAK_SEED), {} s (KORVAN_SOAK_SECONDS){}\n", seed, seconds,
               sanitized ? ", sanitizer build" : "");

    FakeRelay relay({.tls = true, .connect_ticket = "ticket-0", .no_delay = true});
    ::setenv("SSL_CERT_FILE", relay.ca_file().c_str(), 1);
    // Beside it the system's folder, as many machines name it in SSL_CERT_DIR: every relay socket
    // of every generation loads its roots, and must not read the whole folder each time.
    ::setenv("SSL_CERT_DIR", X509_get_default_cert_dir(), 1);
    DaemonEnd daemon(relay);
    auto runtime = rt::Runtime::start({.worker_threads = 2, .thread_name = "soak-client"}).value();

    auto soak = std::make_shared<Soak>();
    soak->seed = seed;
    soak->bulk_rate = sanitized ? 128.0 * 1024 : 3.0 * 1024 * 1024;
    auto tickets = std::make_shared<Tickets>();
    auto credential = std::make_shared<RelayCredentialSource>(RelayCredentialSource{
        RelayCredentialSource::Callback{[tickets] { return fetch_ticket(tickets); },
                                        [tickets] {
                                            std::lock_guard guard(tickets->lock);
                                            ++tickets->invalidations;
                                            tickets->cached.reset();
                                        }}});
    auto relay_config =
        RelayConfig::create("soak", base::SecretString(), attempt_timeout, 65535, credential);
    ASSERT_TRUE(relay_config.has_value());
    auto route = base::Url::parse(relay.route("relay+wss"));
    ASSERT_TRUE(route.has_value());
    auto factory =
        std::make_shared<RelayProviderFactory>(RelayRoute{std::move(*route)}, *relay_config);

    SessionId session_id;
    std::mt19937_64 ids(seed);
    for (auto& byte : session_id.bytes) {
        byte = static_cast<std::uint8_t>(ids());
    }
    ConnectionConfig config;
    config.device_name = "soak";
    config.auth = ClientAuthentication::enrolled();
    config.reconnect.attempt_timeout = attempt_timeout;
    config.identity = StaticKeypair::generate().value();
    config.session_id = session_id;
    config.daemon_key = daemon.public_key();
    ConnectionSettings settings;
    settings.session_id = session_id;
    settings.pinned_daemon_key = daemon.public_key();
    settings.reconnect.initial_delay = 25ms;
    settings.reconnect.max_delay = 400ms;
    settings.reconnect.attempt_timeout = attempt_timeout;
    settings.reconnect.heartbeat = HeartbeatPolicy{heartbeat_interval, heartbeat_timeout};
    settings.reconnect.max_duration = 3s;
    auto opener = std::make_shared<SecureLaneLinkOpener>(std::move(config), std::uint8_t{2});

    auto client = runtime.block_on(start_client(soak, settings, opener, factory), 10s);
    ASSERT_TRUE(client && *client) << (soak->failures.empty() ? "" : soak->failures.front());
    auto daemon_connection = runtime.block_on(take_session(&daemon), 10s);
    ASSERT_TRUE(daemon_connection && *daemon_connection);
    rt::spawn(daemon.handle(), daemon_reader(soak, *daemon_connection));
    const auto connection = (*client)->connection;

    Sampled sampled;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        const auto start = SteadyClock::now();
        while (sampling.load()) {
            const std::size_t rss = resident_bytes();
            // The first seconds fill the allocators' pools and the queues.
            if (SteadyClock::now() - start < 2s) {
                sampled.rss_base = rss;
            }
            raise(sampled.rss_peak, rss);
            raise(sampled.client_session_peak, session_bytes(*connection));
            raise(sampled.daemon_session_peak, session_bytes(**daemon_connection));
            raise(sampled.circuits_peak, relay.live_circuits().size());
            raise(sampled.controls_peak, relay.live_control_sockets());
            std::this_thread::sleep_for(50ms);
        }
    });

    Injector injector(relay, soak, tickets, connection, mix(seed));
    std::mt19937_64 schedule(seed);
    const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
    int rounds = 0;
    bool going = true;
    // Rounds of the four faults in a random order, until the time is up; the first round always
    // completes, so that every kind runs however short the soak.
    while (going && (rounds == 0 || SteadyClock::now() < deadline)) {
        auto order = all_faults;
        std::ranges::shuffle(order, schedule);
        for (const FaultKind kind : order) {
            if (!injector.run_one(kind)) {
                going = false;
                break;
            }
        }
        ++rounds;
    }

    // Every byte sent on a replayed lane must arrive: stop sending and let the rest drain.
    soak->stop_sending = true;
    const auto drain_limit = SteadyClock::now() + 10s;
    std::vector<std::shared_ptr<Flow>> replayed;
    {
        std::lock_guard guard(soak->lock);
        for (const auto& [key, flow] : soak->flows) {
            if (flow->lane != Lane::Tunnel) {
                replayed.push_back(flow);
            }
        }
    }
    // Senders blocked in a send finish it first; give them a moment before comparing.
    std::this_thread::sleep_for(200ms);
    const auto drained = [&] {
        return std::ranges::all_of(replayed, [](const auto& flow) {
            return flow->broken.load() || flow->received.load() == flow->sent.load();
        });
    };
    while (!drained() && SteadyClock::now() < drain_limit) {
        std::this_thread::sleep_for(10ms);
    }
    for (const auto& flow : replayed) {
        if (!flow->broken.load() && flow->received.load() != flow->sent.load()) {
            soak->fail(fmt::format("{}: {} bytes sent, {} arrived", flow->name, flow->sent.load(),
                                   flow->received.load()));
        }
    }
    {
        std::lock_guard guard(soak->lock);
        for (const auto& flow : soak->tunnel_flows) {
            if (flow->received.load() > flow->sent.load()) {
                soak->failures.push_back(fmt::format("{}: {} bytes arrived of {} sent", flow->name,
                                                     flow->received.load(), flow->sent.load()));
            }
        }
    }
    if (auto failure = (*client)->mux->failure()) {
        soak->fail("the service multiplexer stopped: " + *failure);
    }
    sampling = false;
    sampler.join();

    soak->closing = true;
    (void)runtime.block_on(close_client(std::move(**client)), 10s);
    client->reset();
    (void)runtime.block_on(close_daemon_side(daemon.handle(), *daemon_connection), 5s);
    const bool second_session = daemon.sessions().try_recv().has_value();
    if (second_session) {
        soak->fail("the daemon saw a second logical session: a reconnection started anew");
    }

    // The report.
    fmt::print("soak: {} rounds, generation {} at the end, {} tunnel streams ({} ended with their "
               "generation)\n",
               rounds, connection->generation(), soak->tunnel_streams,
               soak->tunnel_generation_ends);
    fmt::print("faults: kill {} ({} of a whole generation), stall {}, blackhole {}, ticket {} ({} "
               "refused at the upgrade)\n",
               injector.counts_[0], injector.kill_all_, injector.counts_[1], injector.counts_[2],
               injector.counts_[3], injector.ticket_upgrade_);
    std::vector<double> all;
    for (const FaultKind kind : all_faults) {
        const auto& taken = injector.recoveries_[static_cast<std::size_t>(kind)];
        all.insert(all.end(), taken.begin(), taken.end());
        fmt::print("recovery after {:<9} n={:<3} median {:7.1f} ms, worst {:7.1f} ms\n",
                   fault_name(kind), taken.size(), median(taken), worst(taken));
    }
    fmt::print(
        "recovery overall        n={:<3} median {:7.1f} ms, worst {:7.1f} ms (limit {} ms)\n",
        all.size(), median(all), worst(all), recovery_limit.count());
    fmt::print("blackhole detection     n={:<3} median {:7.1f} ms, worst {:7.1f} ms (limit {:.0f} "
               "ms)\n",
               injector.detections_.size(), median(injector.detections_),
               worst(injector.detections_), Millis(detection_limit).count());
    for (const Lane lane : {Lane::Interactive, Lane::Control, Lane::Bulk, Lane::Tunnel}) {
        fmt::print("bytes {:<11} to daemon {:>11}, to client {:>11}\n", lane_name(lane),
                   soak->lane_bytes[Soak::slot(lane, Direction::ToDaemon)].load(),
                   soak->lane_bytes[Soak::slot(lane, Direction::ToClient)].load());
    }
    const std::size_t growth = sampled.rss_peak.load() > sampled.rss_base.load()
                                   ? sampled.rss_peak.load() - sampled.rss_base.load()
                                   : 0;
    fmt::print("memory: resident {:.1f} MiB after warm-up, peak {:.1f} MiB, growth {:.1f} MiB "
               "(limit {} MiB{}); session bytes in flight peak client {} KiB, daemon {} KiB "
               "(limit {} KiB); live circuits peak {} (limit {}), control sockets peak {} (limit "
               "{})\n",
               static_cast<double>(sampled.rss_base.load()) / (1 << 20),
               static_cast<double>(sampled.rss_peak.load()) / (1 << 20),
               static_cast<double>(growth) / (1 << 20), rss_growth_limit >> 20,
               sanitized ? ", not applied: the sanitizer quarantines freed memory" : "",
               sampled.client_session_peak.load() >> 10, sampled.daemon_session_peak.load() >> 10,
               (4 * settings.limits.window_max_bytes) >> 10, sampled.circuits_peak.load(),
               live_circuit_limit, sampled.controls_peak.load(), live_control_limit);
    {
        std::lock_guard guard(tickets->lock);
        fmt::print("tickets: {} fetched, source told {} times, relay refused {}\n",
                   tickets->fetches, tickets->invalidations, relay.ticket_refusals());
    }

    for (const auto& failure : soak->failures) {
        ADD_FAILURE() << failure;
    }
    for (const FaultKind kind : all_faults) {
        EXPECT_GE(injector.counts_[static_cast<std::size_t>(kind)], 1) << fault_name(kind);
    }
    EXPECT_LT(worst(all), static_cast<double>(recovery_limit.count()));
    if (!sanitized) {
        EXPECT_LE(growth, rss_growth_limit);
    }
    // Unacknowledged frames stay within the window of each lane, whatever the faults.
    EXPECT_LE(sampled.client_session_peak.load(), 4 * settings.limits.window_max_bytes);
    EXPECT_LE(sampled.daemon_session_peak.load(), 4 * settings.limits.window_max_bytes);
    EXPECT_LE(sampled.circuits_peak.load(), live_circuit_limit);
    EXPECT_LE(sampled.controls_peak.load(), live_control_limit);
    for (const Lane lane : all_lanes) {
        for (const auto direction : {Direction::ToDaemon, Direction::ToClient}) {
            EXPECT_GT(soak->lane_bytes[Soak::slot(lane, direction)].load(), 0u) << lane_name(lane);
        }
    }
}

} // namespace
} // namespace korvan::transport
