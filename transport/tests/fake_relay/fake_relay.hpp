#pragma once

// A relay for tests: a loopback WebSocket server (ws, or wss with a certificate authority made
// for the run) that speaks the relay control protocol. It checks the Bearer credential of every
// upgrade, answers `connect` with `allocated` and `join` with `ready`, and then carries binary
// messages between the joined client socket and a daemon end that the test receives as a link.
// Scripts replace the default answers to inject mismatches, pings, errors, bad messages, delays
// and closes; fault knobs break live circuits (close, stall, blackhole) and revoke the connect
// ticket, as a soak test's fault injector does.

#include <korvan/rt/queue.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/transport/wire/link.hpp>
#include <korvan/transport/wire/relay_control.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvan::transport::testing {

// One thing the relay does in answer to a message: send a text message (usually relay control
// JSON), send a binary message, wait, or close the socket.
struct RelayAction {
    enum class Kind { Text, Binary, Sleep, Close };
    Kind kind = Kind::Text;
    std::string text;
    std::chrono::milliseconds delay{0};

    static RelayAction send(const RelayControl& message);
    static RelayAction send_text(std::string text) { return {Kind::Text, std::move(text), {}}; }
    static RelayAction binary(std::string bytes) { return {Kind::Binary, std::move(bytes), {}}; }
    static RelayAction sleep(std::chrono::milliseconds delay) { return {Kind::Sleep, {}, delay}; }
    static RelayAction close() { return {Kind::Close, {}, {}}; }
};

// A joined circuit, as the fault knobs name it.
struct RelayCircuitInfo {
    std::string circuit;
    // The generation its `join` carried.
    std::uint64_t generation = 0;
};

struct FakeRelayOptions {
    bool tls = false;
    // The names the server certificate carries.
    std::vector<std::string> certificate_names = {"127.0.0.1", "localhost"};
    // The Bearer credential the control socket must present.
    std::string connect_ticket = "connect-ticket";
    // The join ticket `allocated` carries, exactly; the data socket must present it trimmed.
    std::string join_ticket = "join-ticket";
    // Binary messages on circuits are relay batches, as on per-slot (relay+do) routes.
    bool batching = false;
    // Sends without Nagle's delay, as a relay does, so that small control and handshake
    // messages do not wait for the client's delayed acknowledgement (40 ms a step on loopback).
    // Off by default, to keep the timing the older tests were written against; the soak and
    // remote's loopback tests turn it on.
    bool no_delay = false;
    // The first this many control upgrades are refused with `refusal_status`.
    int refuse_upgrades = 0;
    unsigned refusal_status = 401;
    // The first this many data upgrades are never answered: the relay keeps the connection open
    // and says nothing, as one that took the connection and went away.
    int hold_data_upgrades = 0;
};

class FakeRelay {
public:
    explicit FakeRelay(FakeRelayOptions options = {});
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    std::uint16_t port() const { return port_; }
    // "<scheme>://127.0.0.1:<port>", e.g. with "relay+ws" or "relay+wss".
    std::string route(std::string_view scheme) const;
    // The PEM file of the run's certificate authority (wss only).
    const std::filesystem::path& ca_file() const { return ca_file_; }

    // Replaces the answer to the n-th `connect` (from 0, counted over every control socket);
    // an empty list answers nothing.
    std::function<std::vector<RelayAction>(const RelayControl::Connect&, int index)> on_connect;
    // Replaces the answer to the n-th `join`; an empty list answers nothing.
    std::function<std::vector<RelayAction>(const RelayControl::Join&, int index)> on_join;

    // The daemon end of each joined circuit, in join order: what it sends reaches the client as
    // binary messages and what the client sends arrives on it.
    rt::Receiver<std::shared_ptr<Link>>& circuits() { return circuits_; }

    struct Upgrade {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // Every upgrade request, refused ones included.
    std::vector<Upgrade> upgrades() const;
    // Every text message received, in arrival order over all sockets.
    std::vector<std::string> texts() const;
    // Control sockets the relay has seen closed by the client with a Close frame.
    int control_closes() const;
    // With batching: the frame count of each batch the client sent.
    std::vector<std::size_t> batch_sizes() const;

    // Fault knobs; any thread. A circuit is live from its `join` until either end closes it.
    std::vector<RelayCircuitInfo> live_circuits() const;
    // Control sockets open now.
    std::size_t live_control_sockets() const;
    // The relay closes the circuit: the client's socket gets a Close frame, the daemon end ends.
    void kill_circuit(const std::string& circuit);
    // While a circuit is stalled the relay forwards nothing on it in either direction and stops
    // reading the client's socket; what was held goes on, in order, once the stall is lifted.
    void stall_circuit(const std::string& circuit, bool stalled);
    // From now on the relay drops every binary message of the circuit in both directions without
    // closing it, as a path that went dead does; only the client giving it up ends it.
    void blackhole_circuit(const std::string& circuit);
    // The relay takes a new connect ticket and revokes the one it accepted so far: a control
    // upgrade with a revoked ticket is refused with 401, a `connect` carrying one is answered
    // with an "invalid-ticket" error.
    void rotate_connect_ticket(std::string ticket);
    // Upgrades and `connect` requests refused for a revoked ticket.
    int ticket_refusals() const;
    // Closes every control socket, so that the next circuit request upgrades a new one.
    void close_control_sockets();

    // Shared with the relay's tasks.
    struct State;

private:
    FakeRelayOptions options_;
    std::optional<rt::Runtime> runtime_;
    std::shared_ptr<State> state_;
    rt::Receiver<std::shared_ptr<Link>> circuits_;
    std::uint16_t port_ = 0;
    std::filesystem::path ca_file_;
};

} // namespace korvan::transport::testing
