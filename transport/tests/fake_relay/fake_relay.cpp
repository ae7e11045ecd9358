/*
 * Accepted connections pass through an optional TLS handshake and a Bearer check on the HTTP
 * request, then live in a Session until their socket ends. The session answers text messages as
 * relay control; a `join` links it to a memory link whose far end is queued for the test, and
 * binary messages then flow both ways between socket and link. Test threads and relay tasks share
 * State, whose mutex guards the records, tickets and socket map, while fault knobs reach a session
 * through its watch channel. The answer callbacks are read without that mutex, so a test must set
 * them before its client connects.
 */
#include "fake_relay.hpp"

#include "test_ca.hpp"

#include <korvan/base/utf8.hpp>
#include <korvan/rt/clock.hpp>
#include <korvan/rt/mutex.hpp>
#include <korvan/rt/watch.hpp>
#include <korvan/transport/wire/memory_link.hpp>
#include <korvan/transport/wire/relay_batch.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>
#include <unistd.h>

namespace korvan::transport::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// The action owns a copy of the serialized text, because it is performed later than this call.
RelayAction RelayAction::send(const RelayControl& message) {
    return send_text(std::string(message.serialize().view()));
}

// What a fault knob has asked of one socket.
enum class SocketMode : std::uint8_t { Normal, Stalled, Blackholed, Killed, Ended };

// The fault state of one accepted socket: a control socket, or a data socket that becomes a
// circuit at its `join`.
struct SocketFaults {
    // Fixed when the session is made, from the ticket its upgrade presented, not from the messages
    // that follow.
    bool control = false;
    // Empty until the first `join`, which is how live_circuits tells a joined data socket from one
    // that is merely open. Written and read under State::lock.
    std::string circuit;
    std::uint64_t generation = 0;
    // Just the sender is stored: each task that must react subscribes a receiver of its own, so
    // one task marking a change as seen does not hide it from another.
    rt::WatchSender<SocketMode> mode = rt::watch(SocketMode::Normal).first;
};

// Held by shared pointer from the relay and its tasks. The members above the mutex are set in the
// FakeRelay constructor before the runtime starts and are not reassigned afterwards, so they are
// read without locking.
struct FakeRelay::State {
    // Gives sessions access to on_connect and on_join. The raw pointer holds because the
    // destructor shuts the runtime down before the relay's members go.
    FakeRelay* owner = nullptr;
    FakeRelayOptions options;
    std::unique_ptr<ssl::context> tls;
    rt::UnboundedSender<std::shared_ptr<Link>> circuits;

    // Guards the members below it. It is never held across a co_await: with one worker thread, a
    // suspended holder would block the very thread that has to resume it.
    mutable std::mutex lock;
    std::vector<Upgrade> upgrades;
    std::vector<std::string> texts;
    // Counts refusals made for `refuse_upgrades` alone; an upgrade turned away for a wrong
    // credential does not use up that allowance.
    int refused = 0;
    int held_data_upgrades = 0;
    // Doubles as the index of the next `connect`, for the callback and the circuit name. A
    // `connect` refused for a revoked ticket does not advance it.
    int connects = 0;
    int joins = 0;
    int control_closes = 0;
    std::vector<std::size_t> batch_sizes;
    // Circuit id to its join ticket.
    std::map<std::string, std::string> allocated;
    // The connect ticket accepted now, and the ones revoked before it.
    std::string connect_ticket;
    // Kept apart from unknown tickets so that refusals caused by a rotation can be counted on
    // their own.
    std::set<std::string> revoked_tickets;
    int ticket_refusals = 0;
    // Every socket past its upgrade, until its session ends.
    std::map<int, std::shared_ptr<SocketFaults>> sockets;
    // Serials are not reused, so a session that ends erases its own entry and no other.
    int next_socket = 0;

    // Copies the pointers out, so callers send the new mode after the mutex is released, and the
    // fault state stays valid even if its session ends meanwhile. The result is a list because
    // nothing stops two sockets from joining under one circuit id.
    std::vector<std::shared_ptr<SocketFaults>> circuits_named(const std::string& circuit) const {
        std::vector<std::shared_ptr<SocketFaults>> found;
        std::lock_guard guard(lock);
        for (const auto& [serial, faults] : sockets) {
            if (!faults->control && faults->circuit == circuit) {
                found.push_back(faults);
            }
        }
        return found;
    }
};

namespace {

using State = FakeRelay::State;

// The mode once any stall is over: a stalled socket waits here until the stall is lifted.
asio::awaitable<SocketMode> past_stall(rt::WatchReceiver<SocketMode>& mode) {
    for (;;) {
        // Reading also marks the value as seen, before the wait below. A change that lands between
        // the two still wakes the wait, and the loop then looks at the new mode.
        const SocketMode now = mode.borrow_and_update();
        if (now != SocketMode::Stalled) {
            co_return now;
        }
        // A failed wait means no further mode can come, so the caller is told to stop rather than
        // wait forever.
        if (!co_await mode.changed()) {
            co_return SocketMode::Ended;
        }
    }
}

// Next is the plain TCP stream or the TLS stream over it, so ws and wss share this code. The tasks
// a session spawns hold shared pointers to it, and it lives until the last of them returns.
template <class Next>
class Session : public std::enable_shared_from_this<Session<Next>> {
public:
    Session(std::shared_ptr<State> state, Next next, bool control)
        : state_(std::move(state)), ws_(std::move(next)),
          faults_(std::make_shared<SocketFaults>()) {
        faults_->control = control;
    }

    // Covers the session's whole life: accept, register, serve, unregister, release the helper
    // tasks. The request was already read off the stream by serve_upgrade, so the WebSocket accept
    // takes it as an argument instead of reading it again.
    asio::awaitable<void> run(beast::flat_buffer buffer, http::request<http::string_body> request) {
        error_code ec;
        // A message over 2,097,152 bytes makes the read in serve fail, which ends the session.
        ws_.read_message_max(2 * 1024 * 1024);
        co_await ws_.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return;
        }
        (void)buffer;
        int serial = 0;
        {
            // Registration comes after the accept succeeded, so a failed handshake never shows up
            // as a live socket or a target for the knobs.
            std::lock_guard guard(state_->lock);
            serial = state_->next_socket++;
            state_->sockets.emplace(serial, faults_);
        }
        // The watcher needs its own task because serve is usually suspended in a read when a kill
        // arrives; closing the socket is what ends that read.
        rt::spawn(watch_kill(this->shared_from_this(), faults_->mode.subscribe()));
        auto mode = faults_->mode.subscribe();
        co_await serve(mode);
        // A kill seen by a forwarding loop first ends it before the watcher runs: the socket
        // must still be closed, or the client would be left with a dead but open circuit.
        if (mode.borrow() == SocketMode::Killed) {
            co_await close_socket(this->shared_from_this());
        }
        {
            std::lock_guard guard(state_->lock);
            state_->sockets.erase(serial);
        }
        // Wakes the watcher and a pump waiting out a stall, so that they return and drop their
        // references. Without it they could keep the finished session alive.
        faults_->mode.send_replace(SocketMode::Ended);
    }

private:
    // Reads one message at a time and finishes handling it before the next read, which keeps
    // messages in order and lets a stall hold the client back.
    asio::awaitable<void> serve(rt::WatchReceiver<SocketMode>& mode) {
        error_code ec;
        for (;;) {
            beast::flat_buffer message;
            co_await ws_.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                // Counts a Close frame from the client on a socket that has no circuit link. A
                // kill also ends the read with `closed`, through the relay's own closing
                // handshake, so it is left out. A scripted Close leaves the loop through answer
                // and never gets here.
                if (ec == websocket::error::closed && !relay_end_ &&
                    faults_->mode.borrow() != SocketMode::Killed) {
                    std::lock_guard guard(state_->lock);
                    ++state_->control_closes;
                }
                break;
            }
            const std::string data = beast::buffers_to_string(message.data());
            if (!ws_.got_text()) {
                // Binary messages before a `join` have nowhere to go and are dropped without
                // ending the session.
                if (!relay_end_) {
                    continue;
                }
                // The message in hand is kept while the stall lasts and nothing more is read, so
                // later data waits in the transport and follows in order.
                const SocketMode now = co_await past_stall(mode);
                if (now == SocketMode::Killed || now == SocketMode::Ended) {
                    break;
                }
                // Reading goes on while the data is dropped, so the client's Close frame is still
                // noticed and its text messages are still answered.
                if (now == SocketMode::Blackholed) {
                    continue;
                }
                if (!state_->options.batching) {
                    (void)co_await relay_end_->send(Bytes::copy_of(std::string_view(data)));
                    continue;
                }
                auto frames = decode_relay_batch(Bytes::copy_of(std::string_view(data)), 65535);
                // A batch that does not decode ends the session; none of its frames is forwarded.
                if (!frames) {
                    break;
                }
                {
                    // Recorded before forwarding, so a test that has received a frame can already
                    // find its batch. A batch of three frames adds a single entry of 3.
                    std::lock_guard guard(state_->lock);
                    state_->batch_sizes.push_back(frames->size());
                }
                for (auto& frame : *frames) {
                    (void)co_await relay_end_->send(std::move(frame));
                }
                continue;
            }
            {
                // Stored before parsing, so texts that are not valid relay control are recorded
                // too.
                std::lock_guard guard(state_->lock);
                state_->texts.push_back(data);
            }
            // The answer runs inside the read loop: a scripted sleep of 200 ms also delays reading
            // this socket's next message by that long.
            if (!co_await answer(data)) {
                break;
            }
        }
        // Ends the link as well, so the test's side learns that the client has gone.
        if (relay_end_) {
            (void)co_await relay_end_->close();
        }
    }

    // Closes the socket when a knob kills it; ends with the session.
    static asio::awaitable<void> watch_kill(std::shared_ptr<Session> session,
                                            rt::WatchReceiver<SocketMode> mode) {
        // The mode is checked before the first wait, so a kill sent between registration and the
        // start of this task is not missed. Stalled and Blackholed merely go round the loop.
        for (;;) {
            const SocketMode now = mode.borrow_and_update();
            if (now == SocketMode::Ended) {
                co_return;
            }
            if (now == SocketMode::Killed) {
                break;
            }
            if (!co_await mode.changed()) {
                co_return;
            }
        }
        co_await close_socket(std::move(session));
    }

    // Taking the shared pointer by value keeps the stream alive across both waits. The close error
    // is dropped because the socket may already be closed, for instance when the watcher and run
    // both get here after one kill.
    static asio::awaitable<void> close_socket(std::shared_ptr<Session> session) {
        error_code ec;
        // Beast permits one write-side operation on a stream at a time, and a close is one, so it
        // must wait for any message being written.
        auto guard = co_await session->write_lock_.lock();
        co_await session->ws_.async_close(websocket::close_reason{},
                                          asio::redirect_error(asio::use_awaitable, ec));
    }

    // False once the socket is closed.
    asio::awaitable<bool> answer(const std::string& text) {
        auto parsed = RelayControl::deserialize(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        // Text that does not parse gets no answer and leaves the socket open.
        if (!parsed) {
            co_return true;
        }
        std::vector<RelayAction> actions;
        bool joined = false;
        // An upgrade is checked once, but a control socket can outlive a rotation. Checking each
        // `connect` again is what refuses the old ticket there.
        if (const auto* connect = std::get_if<RelayControl::Connect>(&parsed->value);
            connect != nullptr && revoked(connect->ticket.view())) {
            actions.push_back(RelayAction::send(RelayControl{
                RelayControl::Error{"invalid-ticket", "the connect ticket was revoked", false}}));
        } else if (connect != nullptr) {
            int index = 0;
            std::string circuit;
            {
                // The first `connect` gets index 0 and "circuit-0". Its ticket is stored before
                // the answer goes out, because the client may open its data socket as soon as it
                // reads `allocated`. This also happens when a script replaces the answer.
                std::lock_guard guard(state_->lock);
                index = state_->connects++;
                circuit = fmt::format("circuit-{}", index);
                state_->allocated[circuit] = state_->options.join_ticket;
            }
            // Called with the mutex released, so a script may use the relay's accessors, which
            // take that non-recursive mutex themselves.
            if (state_->owner->on_connect) {
                actions = state_->owner->on_connect(*connect, index);
            } else {
                actions.push_back(RelayAction::send(RelayControl{
                    RelayControl::Allocated{circuit, connect->lane, connect->generation,
                                            base::SecretString(state_->options.join_ticket)}}));
            }
        } else if (const auto* join = std::get_if<RelayControl::Join>(&parsed->value)) {
            int index = 0;
            {
                std::lock_guard guard(state_->lock);
                index = state_->joins++;
            }
            if (state_->owner->on_join) {
                actions = state_->owner->on_join(*join, index);
            } else {
                // Echoes what the `join` carried; it is not compared with the circuits allocated
                // earlier.
                actions.push_back(RelayAction::send(RelayControl{
                    RelayControl::Ready{join->circuit, join->lane, join->generation}}));
            }
            // Set whatever the script answers, so a replaced answer, even an empty one, still
            // creates the link below unless one of its actions closes the socket or a write fails.
            joined = true;
            std::lock_guard guard(state_->lock);
            // The circuit is named before the answer is sent, so a test that has seen `ready` can
            // already aim a knob at it. The guard ends with this block, ahead of the waits in
            // perform.
            faults_->circuit = join->circuit;
            faults_->generation = join->generation;
        }
        for (const auto& action : actions) {
            if (!co_await perform(action)) {
                co_return false;
            }
        }
        // Reached after the whole answer went out, so no circuit data can overtake `ready`. A
        // second `join` on the same socket renames the circuit but keeps the first link.
        if (joined && !relay_end_) {
            auto [relay_end, daemon_end] =
                memory_link_pair({.name = "relay-end"}, {.name = "daemon-end"});
            relay_end_ = relay_end;
            rt::spawn(pump(this->shared_from_this(), relay_end, faults_->mode.subscribe()));
            (void)state_->circuits.send(daemon_end);
        }
        co_return true;
    }

    // Returns false when the session should stop: after a Close, or after a write that failed.
    // Remaining actions are then skipped.
    asio::awaitable<bool> perform(const RelayAction& action) {
        error_code ec;
        switch (action.kind) {
        case RelayAction::Kind::Sleep:
            // Sleeps without the write lock, so a running pump can keep sending meanwhile.
            co_await rt::Clock::system().sleep_for(action.delay);
            co_return true;
        case RelayAction::Kind::Close: {
            auto guard = co_await write_lock_.lock();
            co_await ws_.async_close(websocket::close_reason{},
                                     asio::redirect_error(asio::use_awaitable, ec));
            co_return false;
        }
        case RelayAction::Kind::Text:
        case RelayAction::Kind::Binary: {
            auto guard = co_await write_lock_.lock();
            // The text or binary setting belongs to the stream, not to one message. It has to be
            // set under the same lock as its write, or the pump could change it in between.
            ws_.text(action.kind == RelayAction::Kind::Text);
            co_await ws_.async_write(asio::buffer(action.text),
                                     asio::redirect_error(asio::use_awaitable, ec));
            co_return !ec;
        }
        }
        co_return true;
    }

    // A revoked ticket is counted as refused.
    bool revoked(std::string_view ticket) {
        std::lock_guard guard(state_->lock);
        if (!state_->revoked_tickets.contains(std::string(ticket))) {
            return false;
        }
        ++state_->ticket_refusals;
        return true;
    }

    // What the daemon end sends goes to the client.
    static asio::awaitable<void> pump(std::shared_ptr<Session> session,
                                      std::shared_ptr<MemoryLink> relay_end,
                                      rt::WatchReceiver<SocketMode> mode) {
        // A received frame waits out a stall and may be dropped, but the end of the link or an
        // error skips the mode check: the socket is then closed even if the circuit is stalled or
        // blackholed.
        for (;;) {
            auto frame = co_await relay_end->recv();
            if (frame && *frame) {
                const SocketMode now = co_await past_stall(mode);
                // Sends nothing more: for a kill the watcher or run closes the socket, and for an
                // ended session there is none left to write to.
                if (now == SocketMode::Killed || now == SocketMode::Ended) {
                    co_return;
                }
                if (now == SocketMode::Blackholed) {
                    continue;
                }
            }
            error_code ec;
            // Taken after the stall wait, not before, since a stalled pump holding it would block
            // control answers and the close that a kill needs. It is held to the end of this pass,
            // so it covers the write below.
            auto guard = co_await session->write_lock_.lock();
            if (!frame || !*frame) {
                co_await session->ws_.async_close(websocket::close_reason{},
                                                  asio::redirect_error(asio::use_awaitable, ec));
                co_return;
            }
            Bytes message = **frame;
            // Outgoing frames are not gathered: each travels as a batch of one.
            if (session->state_->options.batching) {
                const std::array<Bytes, 1> batch{message};
                message = *encode_relay_batch(batch);
            }
            // Set again for each message, because a control answer may have left the stream in
            // text mode.
            session->ws_.binary(true);
            co_await session->ws_.async_write(asio::buffer(message.data(), message.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                co_return;
            }
        }
    }

    std::shared_ptr<State> state_;
    websocket::stream<Next> ws_;
    // Serializes the writes and closes made by perform, pump and close_socket, which run as
    // separate tasks on one stream.
    rt::AsyncMutex write_lock_;
    // Null until the first `join`; serve and answer use that to tell whether this socket carries a
    // circuit.
    std::shared_ptr<MemoryLink> relay_end_;
    std::shared_ptr<SocketFaults> faults_;
};

// Settles one request as a session, a refusal or a silent hold. The decision is made in one locked
// block and carried out afterwards, since the outcomes all involve waiting. With refuse_upgrades
// at 2, two control upgrades get refusal_status and the third becomes a session.
template <class Next>
asio::awaitable<void> serve_upgrade(std::shared_ptr<State> state, Next next) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    error_code ec;
    co_await http::async_read(next, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return;
    }
    FakeRelay::Upgrade upgrade{std::string(request.target()), {}};
    for (const auto& field : request) {
        upgrade.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // A missing header gives an empty string, which matches no ticket and so leads to 401.
    const std::string authorization(request[http::field::authorization]);
    std::optional<unsigned> refusal;
    bool control = false;
    bool hold = false;
    {
        std::lock_guard guard(state->lock);
        state->upgrades.push_back(std::move(upgrade));
        control = authorization == "Bearer " + state->connect_ticket;
        bool data = false;
        // Any allocated ticket admits a data socket, whichever circuit it goes on to join. Before
        // the first `connect` the map is empty, so no data upgrade passes.
        for (const auto& [circuit, ticket] : state->allocated) {
            data = data || authorization == "Bearer " + std::string(base::trim_white_space(ticket));
        }
        if (control && state->refused < state->options.refuse_upgrades) {
            ++state->refused;
            refusal = state->options.refusal_status;
        } else if (!control && !data) {
            refusal = 401;
            // "Bearer " is 7 characters long, so the rest is the bare ticket, as the revoked set
            // stores it.
            if (authorization.starts_with("Bearer ") &&
                state->revoked_tickets.contains(authorization.substr(7))) {
                ++state->ticket_refusals;
            }
        } else if (!control && state->held_data_upgrades < state->options.hold_data_upgrades) {
            ++state->held_data_upgrades;
            hold = true;
        }
    }
    // The stream stays in this suspended coroutine, which is what keeps the connection open
    // without an answer.
    if (hold) {
        // Until the relay stops: its runtime's shutdown ends the wait.
        co_await rt::Clock::system().sleep_for(std::chrono::hours(1));
        co_return;
    }
    if (refusal) {
        http::response<http::string_body> response{static_cast<http::status>(*refusal),
                                                   request.version()};
        // One request is read per connection; the stream goes away when this coroutine returns,
        // and the header tells the client not to reuse it.
        response.set(http::field::connection, "close");
        response.body() = "refused";
        response.prepare_payload();
        co_await http::async_write(next, response, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    auto session = std::make_shared<Session<Next>>(state, std::move(next), control);
    co_await session->run(std::move(buffer), std::move(request));
}

asio::awaitable<void> serve(std::shared_ptr<State> state, tcp::socket socket) {
    if (state->options.no_delay) {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
    }
    beast::tcp_stream stream(std::move(socket));
    if (!state->tls) {
        co_await serve_upgrade(state, std::move(stream));
        co_return;
    }
    // The stream refers to the context inside State, which this coroutine's shared pointer keeps
    // alive for as long as the stream.
    ssl::stream<beast::tcp_stream> tls(std::move(stream), *state->tls);
    error_code ec;
    co_await tls.async_handshake(ssl::stream_base::server,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return;
    }
    co_await serve_upgrade(state, std::move(tls));
}

// Gives each connection its own task, so a slow handshake or a held upgrade does not delay the
// next accept. An accept error ends the loop.
asio::awaitable<void> accept_loop(std::shared_ptr<State> state, tcp::acceptor acceptor) {
    for (;;) {
        error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return;
        }
        rt::spawn(serve(state, std::move(socket)));
    }
}

// Port 0 lets the system choose a free port, so relays can run side by side. The acceptor is
// already listening when its port is read, so a client may connect as soon as this returns, even
// before accept_loop has run.
asio::awaitable<std::uint16_t> listen(std::shared_ptr<State> state) {
    tcp::acceptor acceptor(co_await asio::this_coro::executor,
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    rt::spawn(accept_loop(std::move(state), std::move(acceptor)));
    co_return port;
}

} // namespace

// The order matters: state, queue and TLS context are complete before the runtime starts, because
// its tasks use them without further setup.
FakeRelay::FakeRelay(FakeRelayOptions options) : options_(std::move(options)) {
    state_ = std::make_shared<State>();
    state_->owner = this;
    state_->options = options_;
    state_->connect_ticket = options_.connect_ticket;
    auto [sender, receiver] = rt::unbounded_queue<std::shared_ptr<Link>>();
    state_->circuits = std::move(sender);
    circuits_ = std::move(receiver);
    if (options_.tls) {
        auto certificates =
            core::testing::detail::make_test_certificates(options_.certificate_names);
        state_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        SSL_CTX_use_certificate(state_->tls->native_handle(), certificates.server.get());
        SSL_CTX_use_PrivateKey(state_->tls->native_handle(), certificates.server_key.get());
        // The process id and this object's address keep apart the files of relays that are alive
        // at the same time, in one process or several.
        ca_file_ = std::filesystem::temp_directory_path() /
                   fmt::format("korvan-fake-relay-ca-{}-{}.pem", ::getpid(),
                               reinterpret_cast<std::uintptr_t>(this));
        core::testing::detail::write_pem(*certificates.ca, ca_file_);
    }
    // One thread: the relay's sessions share their sockets between tasks.
    runtime_.emplace(
        std::move(*rt::Runtime::start({.worker_threads = 1, .thread_name = "fake-relay"})));
    // Waits for the listener, so port() and route() are usable once construction is done.
    port_ = runtime_->block_on(listen(state_), 5s).value();
}

FakeRelay::~FakeRelay() {
    // Comes first because running tasks reach this object through State::owner. The certificate
    // file is removed afterwards, and its path is empty unless TLS was on.
    runtime_->shutdown(5s);
    runtime_.reset();
    if (!ca_file_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(ca_file_, ignored);
    }
}

// Like the other accessors of recorded data, returns a copy, so the caller can go through it while
// sessions keep adding entries.
std::vector<std::size_t> FakeRelay::batch_sizes() const {
    std::lock_guard guard(state_->lock);
    return state_->batch_sizes;
}

std::string FakeRelay::route(std::string_view scheme) const {
    return fmt::format("{}://127.0.0.1:{}", scheme, port_);
}

std::vector<FakeRelay::Upgrade> FakeRelay::upgrades() const {
    std::lock_guard guard(state_->lock);
    return state_->upgrades;
}

std::vector<std::string> FakeRelay::texts() const {
    std::lock_guard guard(state_->lock);
    return state_->texts;
}

std::vector<RelayCircuitInfo> FakeRelay::live_circuits() const {
    std::vector<RelayCircuitInfo> circuits;
    std::lock_guard guard(state_->lock);
    // The map is ordered by serial, so circuits come out in the order their sockets were accepted,
    // which need not be their join order.
    for (const auto& [serial, faults] : state_->sockets) {
        if (!faults->control && !faults->circuit.empty()) {
            circuits.push_back(RelayCircuitInfo{faults->circuit, faults->generation});
        }
    }
    return circuits;
}

std::size_t FakeRelay::live_control_sockets() const {
    std::lock_guard guard(state_->lock);
    return static_cast<std::size_t>(std::ranges::count_if(
        state_->sockets, [](const auto& entry) { return entry.second->control; }));
}

// Only posts the mode; the session closes the socket on the relay's thread. The circuit can
// therefore still be listed for a moment after this returns.
void FakeRelay::kill_circuit(const std::string& circuit) {
    for (const auto& faults : state_->circuits_named(circuit)) {
        faults->mode.send_replace(SocketMode::Killed);
    }
}

void FakeRelay::stall_circuit(const std::string& circuit, bool stalled) {
    for (const auto& faults : state_->circuits_named(circuit)) {
        // Only a running or stalled circuit changes: a blackhole or a kill stays.
        const SocketMode now = faults->mode.borrow();
        if (now == SocketMode::Normal || now == SocketMode::Stalled) {
            faults->mode.send_replace(stalled ? SocketMode::Stalled : SocketMode::Normal);
        }
    }
}

void FakeRelay::blackhole_circuit(const std::string& circuit) {
    for (const auto& faults : state_->circuits_named(circuit)) {
        if (faults->mode.borrow() != SocketMode::Ended) {
            // On a stalled circuit this also ends the stall: the waiting tasks wake, see
            // Blackholed and drop the message they held.
            faults->mode.send_replace(SocketMode::Blackholed);
        }
    }
}

void FakeRelay::rotate_connect_ticket(std::string ticket) {
    std::lock_guard guard(state_->lock);
    // The swap and the insertion share one lock, so no upgrade sees the old ticket as neither
    // accepted nor revoked. Going from "a" to "b" makes "b" current and adds "a" to the set;
    // control sockets opened with "a" stay open.
    state_->revoked_tickets.insert(std::exchange(state_->connect_ticket, std::move(ticket)));
}

int FakeRelay::ticket_refusals() const {
    std::lock_guard guard(state_->lock);
    return state_->ticket_refusals;
}

void FakeRelay::close_control_sockets() {
    std::vector<std::shared_ptr<SocketFaults>> controls;
    {
        std::lock_guard guard(state_->lock);
        for (const auto& [serial, faults] : state_->sockets) {
            if (faults->control) {
                controls.push_back(faults);
            }
        }
    }
    // Sent after the mutex is released, using the pointers collected above. Sockets leave the map
    // when their sessions end, so live_control_sockets may take a moment to reach zero.
    for (const auto& faults : controls) {
        faults->mode.send_replace(SocketMode::Killed);
    }
}

int FakeRelay::control_closes() const {
    std::lock_guard guard(state_->lock);
    return state_->control_closes;
}

} // namespace korvan::transport::testing
