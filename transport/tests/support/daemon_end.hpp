#pragma once

// The daemon's end of logical sessions over a fake relay, with our own transport in the daemon's
// role: every circuit the relay hands out gets the responder side of the secure handshake, the
// welcome and the link-ready answer (with the daemon's receive cursors on a resume); the links of
// one generation are joined under a lane mux, and each logical session is kept across the
// client's reconnections by a `Connection` whose generations are the ones the client brings up.
// What runs on top is the test's business: it takes each session's connection from `sessions()`.
//
// It runs on a runtime of its own; the test spawns its daemon-side tasks there through
// `handle()`.

#include <korvan/rt/queue.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/transport/connection/connection.hpp>
#include <korvan/transport/wire/keys.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace korvan::transport::testing {

class FakeRelay;

struct DaemonEndOptions {
    std::string name = "Test Mac";
    std::size_t worker_threads = 2;
};

class DaemonEnd {
public:
    // Starts serving the circuits `relay` hands out; the relay must outlive the daemon end.
    explicit DaemonEnd(FakeRelay& relay, DaemonEndOptions options = {});
    ~DaemonEnd();
    DaemonEnd(const DaemonEnd&) = delete;
    DaemonEnd& operator=(const DaemonEnd&) = delete;

    const PublicKey32& public_key() const;
    rt::Handle handle() const;
    // The connection of each new logical session, once its first generation is up. The daemon's
    // connection sends no heartbeats and takes each generation the client brings up.
    rt::Receiver<std::shared_ptr<Connection>>& sessions();
    // Circuits accepted so far.
    std::size_t circuits() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace korvan::transport::testing
