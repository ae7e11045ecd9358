#pragma once

// A Mac daemon for tests: it takes the relay circuits of a `FakeRelay` as the daemon's ends,
// runs the responder side of the secure handshake on each (Noise XX, or XXpsk3 for its own
// invitations), joins each connection's lane links and keeps the logical session across
// reconnections with our own transport, and serves the mux-control service on top: identify,
// set-client-info, the workspace tree, new-workspace, attach-surface, send (echoed back as
// output) and resize-surface. Tests push events and raw lines to attached terminals, and can
// make it misbehave: hold the welcome, stay mute, refuse an attach, kill every circuit.
//
// It runs on a runtime of its own; every method may be called from the test's thread.

#include <korvan/base/json.hpp>
#include <korvan/transport/wire/bytes.hpp>
#include <korvan/transport/wire/frame.hpp>
#include <korvan/transport/wire/keys.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvan::transport::testing {
class FakeRelay;
}

namespace korvan::remote::testing {

struct FakeDaemonOptions {
    std::string name = "Test Mac";
    // Listed by "identify" on attach streams: "attach-initial-size".
    bool attach_initial_size = true;
};

// One terminal of the fake Mac.
struct FakeTerminal {
    std::uint64_t surface = 0;
    std::string title;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
};

class FakeDaemon {
public:
    // Starts serving the circuits `relay` hands out; the relay must outlive the daemon.
    explicit FakeDaemon(transport::testing::FakeRelay& relay, FakeDaemonOptions options = {});
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    const transport::PublicKey32& public_key() const;
    std::string fingerprint() const;

    // An enrollment link ("zarn://enroll/...") issued by this daemon and valid for `lifetime`
    // (negative: already expired). `claimed_key` puts another Mac key in it, as a forged or
    // stale invitation would.
    std::string invitation(std::chrono::seconds lifetime = std::chrono::seconds(300),
                           std::optional<transport::PublicKey32> claimed_key = std::nullopt);

    // Adds a terminal; the first gets surface 7, the next 8 and so on.
    std::uint64_t add_terminal(std::string title, std::uint16_t cols = 80, std::uint16_t rows = 24);

    // Behaviour switches; they apply from the next message on.
    void set_attach_initial_size(bool on);
    // Stops answering every request and open (the links stay up).
    void set_mute(bool mute);
    // Holds the secure handshake's welcome back, as a Mac waiting for approval does.
    void set_hold_welcome(bool hold);
    // Refuses "attach-surface" with this error text.
    void set_refuse_attach(std::optional<std::string> error);
    // Sends this output on every newly opened stream before its open markers.
    void set_early_output(std::optional<std::string> output);
    // Answers the opening of attach streams (every stream after a session's first) with this
    // one payload on this lane instead of the three "opened" markers.
    void set_attach_open_answer(std::optional<std::pair<transport::Lane, std::string>> answer);
    // Answers a reconnecting client's links with "session-unavailable", as a restarted Mac does.
    void set_forget_sessions(bool forget);

    // What reaches attach streams of a terminal (each attached stream gets it).
    void send_event(std::uint64_t surface, base::json::Value event);
    void send_line(std::uint64_t surface, std::string line);
    void send_packet(std::uint64_t surface, transport::Lane lane, transport::Bytes packet);
    void finish_attach(std::uint64_t surface);
    void reset_attach(std::uint64_t surface);
    // Closes the daemon's end of every relay circuit now.
    void kill_circuits();

    // What the client sent: every complete line, in arrival order.
    std::vector<std::string> lines() const;
    // The "bytes" texts of the "send" commands for a terminal, in order.
    std::vector<std::string> inputs(std::uint64_t surface) const;
    // The decoded input of a terminal, all of it.
    std::string input_bytes(std::uint64_t surface) const;
    // The streams currently attached to a terminal.
    std::size_t attached(std::uint64_t surface) const;
    // Logical sessions the daemon has seen, and circuits it accepted.
    std::size_t sessions() const;
    std::size_t circuits() const;
    // The client's device name and "set-client-info" of the last session.
    std::string device_name() const;
    // The session-close notices clients sent: each is an orderly close of a connection.
    std::size_t session_closes() const;
    // The streams clients finished on all three lanes, in the order they were finished.
    std::vector<std::uint64_t> finished_streams() const;

    // Polls `done` every few milliseconds for at most `limit`.
    static bool wait_until(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace korvan::remote::testing
