/*
 * Plays the daemon side of the transport against a fake relay, on a runtime of its own. An accept
 * loop takes circuits from the relay and spawns a task for each, which runs the secure handshake,
 * answers with a welcome and resume cursors, and then files the link under its session and
 * generation. Once a generation's lanes are complete, the joined set is queued for the session,
 * and the first such set also starts the task that builds the connection and publishes it to the
 * test. The tasks share one state object, and its lock is released before a session's own lock is
 * taken.
 */
#include "daemon_end.hpp"

#include "daemon_links.hpp"

#include <korvan/rt/select.hpp>
#include <korvan/transport/lanes/lane_mux.hpp>
#include <korvan/transport/noise/handshake.hpp>
#include <korvan/transport/wire/records.hpp>

#include <fake_relay.hpp>
#include <map>
#include <mutex>

namespace korvan::transport::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// One logical session of the client, kept across its generations.
struct DaemonSession {
    SessionId id;
    PublicKey32 client_key{};
    std::mutex lock;
    // Keyed by generation number. An entry appears when a link asks for resume cursors or is
    // filed, and goes away once that generation or a later one completes.
    std::map<std::uint64_t, PendingGeneration> pending;
    bool started = false;
    rt::UnboundedSender<DaemonLinkSet> sets;
    std::shared_ptr<rt::Receiver<DaemonLinkSet>> set_receiver;
    // Weak, so the session does not keep the connection alive; once its owners drop it, resume
    // cursors fall back to empty ones.
    std::weak_ptr<Connection> connection;
};

} // namespace

// Held by shared pointer in each spawned task, so it can outlive the DaemonEnd object. The lock
// covers the circuit count and the session map; the relay is borrowed, not owned.
struct DaemonEnd::State {
    DaemonEndOptions options;
    StaticKeypair keypair;
    FakeRelay* relay = nullptr;
    std::optional<rt::Runtime> runtime;
    rt::UnboundedSender<std::shared_ptr<Connection>> sessions_out;
    rt::Receiver<std::shared_ptr<Connection>> sessions;

    mutable std::mutex lock;
    std::size_t circuits_accepted = 0;
    std::map<SessionId, std::shared_ptr<DaemonSession>> by_id;
};

namespace {

using State = DaemonEnd::State;

asio::awaitable<void> run_session(std::shared_ptr<State> state,
                                  std::shared_ptr<DaemonSession> session) {
    auto settings = daemon_connection_settings(session->id, session->client_key);
    auto opener = std::make_shared<DaemonOpener<DaemonSession>>(session);
    auto connection =
        co_await Connection::connect(std::move(settings), opener, std::make_shared<NullProvider>());
    if (!connection) {
        co_return;
    }
    // Must come before the send below, which moves the pointer away.
    session->connection = *connection;
    (void)state->sessions_out.send(std::move(*connection));
}

// Files one accepted link under its session and generation; a generation whose links cover
// every lane goes to the session's connection (or starts the session).
void file_link(const std::shared_ptr<State>& state, const AcceptedLink& accepted,
               AcceptedLane lane) {
    const auto& prelude = accepted.prelude;
    std::shared_ptr<DaemonSession> session;
    {
        std::lock_guard guard(state->lock);
        auto& entry = state->by_id[prelude.session];
        if (!entry) {
            entry = std::make_shared<DaemonSession>();
            entry->id = prelude.session;
            // The key of the first filed link stays with the session; later links do not replace
            // it.
            entry->client_key = accepted.client_static_key;
            auto [sets, set_receiver] = rt::unbounded_queue<DaemonLinkSet>();
            entry->sets = std::move(sets);
            entry->set_receiver =
                std::make_shared<rt::Receiver<DaemonLinkSet>>(std::move(set_receiver));
        }
        session = entry;
    }
    std::optional<DaemonLinkSet> complete;
    bool start = false;
    {
        std::lock_guard guard(session->lock);
        auto filed =
            file_lane(session->pending[prelude.generation], std::move(lane), session->client_key);
        if (filed.complete) {
            if (filed.joined) {
                complete = DaemonLinkSet{prelude.generation, std::move(*filed.joined)};
            }
            // Drops this generation and all older ones, since upper_bound points past the
            // completed key. With 1, 2 and 3 pending, completing 2 leaves only 3.
            session->pending.erase(session->pending.begin(),
                                   session->pending.upper_bound(prelude.generation));
            // Read and set under the session lock, so two generations completing at once cannot
            // both start the session.
            start = !session->started;
            session->started = true;
        }
    }
    if (complete) {
        (void)session->sets.send(std::move(*complete));
        if (start) {
            rt::spawn(run_session(state, session));
        }
    }
}

// The daemon's resume cursors for a generation: its receive cursors when the first link of that
// generation arrives, the same for every link of it.
ResumeCursors daemon_resume(const std::shared_ptr<State>& state, const HandshakePrelude& prelude) {
    std::shared_ptr<DaemonSession> session;
    {
        std::lock_guard guard(state->lock);
        const auto found = state->by_id.find(prelude.session);
        // The usual case for a new session, because a link is filed only after its ready reply has
        // been sent.
        if (found == state->by_id.end()) {
            return {};
        }
        session = found->second;
    }
    std::lock_guard guard(session->lock);
    auto& pending = session->pending[prelude.generation];
    if (!pending.daemon_resume) {
        auto connection = session->connection.lock();
        // Generation 0 has nothing to resume and gets empty cursors. The result is stored, so a
        // second link of generation 3 gets the first link's answer even if the connection has
        // received more since.
        pending.daemon_resume = connection && prelude.generation > 0
                                    ? connection->current().session->resume_cursors()
                                    : ResumeCursors{};
    }
    return *pending.daemon_resume;
}

asio::awaitable<void> serve_circuit(std::shared_ptr<State> state, std::shared_ptr<Link> carried) {
    ResponderConfig config;
    config.keypair = state->keypair;
    // No invitation is ever recognised here, whatever name is asked for.
    config.invitation_secret = [](std::string_view) -> std::optional<SecretKey32> {
        return std::nullopt;
    };
    auto accepted =
        co_await rt::timeout(rt::Clock::system(), 15s, accept_secure_link(carried, config));
    // The outer check catches the 15 second timeout, the inner one a failed handshake.
    if (!accepted || !*accepted) {
        (void)co_await carried->close();
        co_return;
    }
    AcceptedLink link = std::move(**accepted);
    ServerWelcome welcome;
    welcome.accepted = true;
    welcome.daemon_name = state->options.name;
    // The welcome goes out before the ready reply, and a failed send of either ends the task with
    // the link unfiled.
    if (!co_await link.link->send(Bytes::copy_of(welcome.serialize()))) {
        co_return;
    }
    LinkHandshakeResponse ready{LinkReady{link.prelude.session, link.prelude.generation,
                                          daemon_resume(state, link.prelude)}};
    if (!co_await link.link->send(Bytes::copy_of(ready.serialize()))) {
        co_return;
    }
    // These are the client's cursors from its hello, the counterpart of the daemon's own sent in
    // the ready reply.
    AcceptedLane lane{link.prelude.lanes, link.link, link.hello.resume};
    file_link(state, link, std::move(lane));
}

asio::awaitable<void> accept_circuits(std::shared_ptr<State> state) {
    auto& circuits = state->relay->circuits();
    for (;;) {
        auto carried = co_await circuits.recv();
        if (!carried) {
            co_return;
        }
        {
            std::lock_guard guard(state->lock);
            // Counted before the handshake, so circuits whose handshake later fails are included.
            ++state->circuits_accepted;
        }
        // Spawned rather than awaited, so one slow handshake does not hold up the next circuit.
        rt::spawn(serve_circuit(state, std::move(*carried)));
    }
}

} // namespace

DaemonEnd::DaemonEnd(FakeRelay& relay, DaemonEndOptions options)
    : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->keypair = StaticKeypair::generate().value();
    state_->relay = &relay;
    auto [sender, receiver] = rt::unbounded_queue<std::shared_ptr<Connection>>();
    state_->sessions_out = std::move(sender);
    state_->sessions = std::move(receiver);
    state_->runtime.emplace(rt::Runtime::start({.worker_threads = state_->options.worker_threads,
                                                .thread_name = "daemon-end"})
                                .value());
    // Comes last because the accept loop uses the relay pointer, keypair and queues as soon as it
    // runs.
    rt::spawn(state_->runtime->handle(), accept_circuits(state_));
}

DaemonEnd::~DaemonEnd() {
    auto runtime = std::move(state_->runtime);
    // Moving out of an optional leaves it engaged, so it is emptied explicitly.
    state_->runtime.reset();
    // Shutdown comes before the map is cleared, while tasks may still be filing links into it.
    runtime->shutdown(std::chrono::seconds(2));
    std::lock_guard guard(state_->lock);
    state_->by_id.clear();
}

const PublicKey32& DaemonEnd::public_key() const {
    return state_->keypair.public_key;
}

rt::Handle DaemonEnd::handle() const {
    return state_->runtime->handle();
}

rt::Receiver<std::shared_ptr<Connection>>& DaemonEnd::sessions() {
    return state_->sessions;
}

std::size_t DaemonEnd::circuits() const {
    std::lock_guard guard(state_->lock);
    return state_->circuits_accepted;
}

} // namespace korvan::transport::testing
