/*
 * Plays the daemon's side of the remote protocol inside a test, on a runtime with two worker
 * threads. Circuits from the fake relay go through the handshake in serve_circuit; file_link then
 * gathers them into a session's generations, and the first complete generation starts run_session.
 * Incoming frames become command lines, whose answers are put on the session's outbound queue and
 * sent by its one writer task. Tests steer and inspect this from their own thread through state
 * kept under State::lock. That lock and a session's own lock are taken one after the other, not
 * nested, and neither is held across a co_await.
 */
#include "fake_daemon.hpp"

#include <korvan/base/base64.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/transport/connection/connection.hpp>
#include <korvan/transport/lanes/lane_mux.hpp>
#include <korvan/transport/noise/handshake.hpp>
#include <korvan/transport/service/mux_codec.hpp>
#include <korvan/transport/wire/invitation.hpp>
#include <korvan/transport/wire/records.hpp>

#include <daemon_links.hpp>
#include <fake_relay.hpp>
#include <map>
#include <mutex>
#include <set>
#include <sys/random.h>
#include <thread>

namespace korvan::remote::testing {

namespace asio = boost::asio;
using base::json::Value;
using namespace std::chrono_literals;
using transport::Bytes;
using transport::Lane;
using transport::testing::AcceptedLane;
using transport::testing::DaemonLinkSet;
using transport::testing::DaemonOpener;
using transport::testing::NullProvider;
using transport::testing::PendingGeneration;

namespace {

// One queued send. Queuing lets code that holds a lock answer without awaiting, and a single
// writer keeps the order. Line payloads are split into mux packets, while Packet payloads go out
// as they are. Fin and Reset pick their own lanes and ignore both lane and payload.
struct Outbound {
    enum class Kind { Line, Packet, Fin, Reset };
    Kind kind = Kind::Line;
    std::uint64_t stream = 0;
    Lane lane = Lane::Interactive;
    Bytes payload;
};

struct DaemonStream {
    transport::MuxLineAssembler assembler;
    // The lanes whose FIN has arrived. Each lane is ordered on its own, so a FIN on Control can
    // overtake input still travelling on Interactive: the stream ends when all three have come.
    std::set<Lane> finished_lanes;
};

// One logical session of the client, kept across its generations.
struct DaemonSession {
    transport::SessionId id;
    transport::PublicKey32 client_key{};
    std::mutex lock;
    // Generations whose links have not yet covered every lane, along with the resume cursors
    // promised for them. Guarded by the session's lock, as is `started`.
    std::map<std::uint64_t, PendingGeneration> pending;
    std::uint64_t newest = 0;
    // Set when the first generation completes, so that later generations feed the running session
    // instead of spawning a second one.
    bool started = false;
    // Complete link sets go in here from file_link; the receiving end travels with the session to
    // the opener that run_session creates.
    rt::UnboundedSender<DaemonLinkSet> sets;
    std::shared_ptr<rt::Receiver<DaemonLinkSet>> set_receiver;
    // Filled in by run_session once the connection stands, so it is empty before that. Being weak,
    // it does not keep the connection alive after run_session has returned.
    std::weak_ptr<transport::Connection> connection;
    rt::UnboundedSender<Outbound> outbound;
    std::shared_ptr<rt::Receiver<Outbound>> outbound_receiver;
    // Only the session's serving task touches these.
    std::map<std::uint64_t, DaemonStream> streams;
};

// Ties an attached terminal to one stream of one session. The weak pointer keeps the attachment
// list from owning the session; an expired entry is skipped when output is sent.
struct AttachRef {
    std::weak_ptr<DaemonSession> session;
    std::uint64_t stream = 0;
};

std::array<std::uint8_t, 32> random_32() {
    std::array<std::uint8_t, 32> bytes{};
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked, or -1 when interrupted. Only a positive result
    // advances the position, so the loop asks again for just the missing rest.
    while (filled < bytes.size()) {
        const auto got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        }
    }
    return bytes;
}

// Terminal data uses the standard alphabet, while keys and invitations in this file use the
// unpadded URL form.
std::string b64(std::string_view bytes) {
    return base::base64_encode(bytes, base::base64_standard);
}

} // namespace

struct FakeDaemon::State : std::enable_shared_from_this<FakeDaemon::State> {
    FakeDaemonOptions options;
    transport::StaticKeypair keypair;
    transport::testing::FakeRelay* relay = nullptr;
    std::optional<rt::Runtime> runtime;

    // Guards the members below and also options.attach_initial_size, which a test may switch while
    // the daemon runs. The key pair and the relay pointer are set before the first task starts and
    // are only read afterwards.
    mutable std::mutex lock;
    std::map<std::string, transport::SecretKey32> invitations;
    std::vector<FakeTerminal> terminals;
    // Shared by add_terminal and the new-workspace command, so surface numbers do not repeat. The
    // first terminal gets 7, the next 8.
    std::uint64_t next_surface = 7;
    bool mute = false;
    bool hold_welcome = false;
    std::optional<std::string> refuse_attach;
    std::optional<std::string> early_output;
    // Replaces the usual "opened" answer, but not for a stream opened while its session has no
    // other, so the session's first stream still opens normally.
    std::optional<std::pair<Lane, std::string>> attach_open_answer;
    bool forget_sessions = false;
    // Command lines as received, including those that arrive while muted or do not parse.
    std::vector<std::string> lines;
    std::map<std::uint64_t, std::vector<std::string>> inputs;
    std::map<std::uint64_t, std::vector<AttachRef>> attached;
    // Links kept so that kill_circuits can close them. That call empties the list, which is why
    // accepted circuits are counted separately.
    std::vector<std::shared_ptr<transport::Link>> circuit_links;
    std::size_t circuits_accepted = 0;
    std::map<transport::SessionId, std::shared_ptr<DaemonSession>> sessions;
    std::string device_name;
    std::size_t session_closes = 0;
    std::vector<std::uint64_t> finished_streams;

    // The pointer leads into the vector, so it is good only while the lock is held and no terminal
    // is added.
    FakeTerminal* terminal(std::uint64_t surface) {
        for (auto& terminal : terminals) {
            if (terminal.surface == surface) {
                return &terminal;
            }
        }
        return nullptr;
    }

    // Under `lock`.
    void to_attached(std::uint64_t surface, const Outbound& item) {
        for (const auto& ref : attached[surface]) {
            if (auto session = ref.session.lock()) {
                Outbound copy = item;
                // Each attachment has its own stream number, so the one in the given item is
                // overwritten; callers pass 0 for it.
                copy.stream = ref.stream;
                (void)session->outbound.send(std::move(copy));
            }
        }
    }

    // Takes the state lock itself, so the caller must not already hold it.
    void detach_stream(const std::shared_ptr<DaemonSession>& session, std::uint64_t stream) {
        std::lock_guard guard(lock);
        for (auto& [surface, refs] : attached) {
            std::erase_if(refs, [&](const AttachRef& ref) {
                // Stream numbers are chosen per session and two sessions may use the same one, so
                // the session has to match as well.
                return ref.stream == stream && ref.session.lock() == session;
            });
        }
    }
};

namespace {

using State = FakeDaemon::State;

// The newline ends the line; the queued text carries it so that the receiver can tell where the
// message stops.
Outbound line_to(std::uint64_t stream, Lane lane, const Value& value) {
    return Outbound{Outbound::Kind::Line, stream, lane,
                    Bytes::copy_of(base::json::to_string(value) + "\n")};
}

Value reply_ok(const Value& id, Value data) {
    Value reply = Value::object();
    reply["id"] = id;
    reply["ok"] = true;
    reply["data"] = std::move(data);
    return reply;
}

// A missing key, a negative number or a non-number gives the fallback. Larger numbers keep their
// low 16 bits, so 65616 becomes 80.
std::uint16_t size_of(const Value& request, std::string_view key, std::uint16_t fallback) {
    const auto found = request.find(key);
    if (found == request.end() || !found->is_number_unsigned()) {
        return fallback;
    }
    return static_cast<std::uint16_t>(found->get<std::uint64_t>());
}

// Runs one command line with the state lock held throughout, which works because sending here only
// queues. Replies go back on the lane the request came on and carry its id, while events go out on
// the Interactive lane.
void handle_command(State& state, const std::shared_ptr<DaemonSession>& session,
                    std::uint64_t stream, Lane lane, std::string_view text) {
    std::lock_guard guard(state.lock);
    // Recorded before the mute test and the parse, so a test can see that a command arrived even
    // when nothing answers it.
    state.lines.emplace_back(text);
    if (state.mute) {
        return;
    }
    auto parsed = base::json::parse(text);
    if (!parsed || !parsed->is_object()) {
        return;
    }
    const Value& request = *parsed;
    // Kept as a JSON value and echoed unchanged, whatever its type. A request without an id gets
    // null back.
    const Value id = request.value("id", Value());
    const std::string cmd = request.value("cmd", std::string());
    auto reply = [&](Value data) {
        (void)session->outbound.send(line_to(stream, lane, reply_ok(id, std::move(data))));
    };
    auto event = [&](Value value) {
        (void)session->outbound.send(line_to(stream, Lane::Interactive, value));
    };
    if (cmd == "identify") {
        Value capabilities = Value::array();
        if (state.options.attach_initial_size) {
            capabilities.push_back("attach-initial-size");
        }
        reply(Value{{"capabilities", capabilities}});
    } else if (cmd == "set-client-info") {
        state.device_name = request.value("name", std::string());
        reply(Value::object());
    } else if (cmd == "list-workspaces") {
        // Every terminal becomes a tab of a single pane, screen and workspace, which is the
        // nesting a client has to walk to find a surface.
        Value tabs = Value::array();
        for (const auto& terminal : state.terminals) {
            tabs.push_back(
                Value{{"kind", "pty"},
                      {"surface", terminal.surface},
                      {"name", terminal.title},
                      {"size", Value{{"cols", terminal.cols}, {"rows", terminal.rows}}}});
        }
        Value pane = Value{{"tabs", tabs}};
        Value screen = Value{{"panes", Value::array({pane})}};
        Value workspace = Value{{"name", "main"}, {"screens", Value::array({screen})}};
        reply(Value{{"workspaces", Value::array({workspace})}});
    } else if (cmd == "new-workspace") {
        const std::uint64_t surface = state.next_surface++;
        state.terminals.push_back(
            FakeTerminal{surface, request.value("name", std::string("new")), 80, 24});
        reply(Value{{"surface", surface}});
    } else if (cmd == "attach-surface") {
        const std::uint64_t surface = request.value("surface", std::uint64_t{0});
        FakeTerminal* terminal = state.terminal(surface);
        // A configured refusal wins even when the terminal exists, and its text becomes the error.
        // Without one, an unknown surface gives "no such terminal".
        if (state.refuse_attach || !terminal) {
            Value refusal = Value::object();
            refusal["id"] = id;
            refusal["ok"] = false;
            refusal["error"] = state.refuse_attach.value_or("no such terminal");
            (void)session->outbound.send(line_to(stream, lane, refusal));
            return;
        }
        // The size in the request is optional; each missing dimension keeps the terminal's present
        // value.
        terminal->cols = size_of(request, "cols", terminal->cols);
        terminal->rows = size_of(request, "rows", terminal->rows);
        // The attachment is registered, confirmed and given its vt-state under one hold of the
        // lock, so an event sent by a test thread is queued behind the vt-state and not ahead of
        // it.
        state.attached[surface].push_back(AttachRef{session, stream});
        reply(Value::object());
        event(Value{{"event", "vt-state"},
                    {"cols", terminal->cols},
                    {"rows", terminal->rows},
                    {"data", b64(terminal->title + "\r\n")}});
    } else if (cmd == "send") {
        // Input is recorded and echoed as an output event without a reply to the id. The bytes
        // stay in the encoding they came in, so the echo needs no conversion. The surface is not
        // checked against the terminals.
        const std::uint64_t surface = request.value("surface", std::uint64_t{0});
        const std::string bytes = request.value("bytes", std::string());
        state.inputs[surface].push_back(bytes);
        event(Value{{"event", "output"}, {"data", bytes}});
    } else if (cmd == "resize-surface") {
        // Answers with a resized event on the requesting stream alone; other streams attached to
        // the surface are not told. An unknown surface gets no answer.
        const std::uint64_t surface = request.value("surface", std::uint64_t{0});
        if (FakeTerminal* terminal = state.terminal(surface)) {
            terminal->cols = size_of(request, "cols", terminal->cols);
            terminal->rows = size_of(request, "rows", terminal->rows);
            event(Value{{"event", "resized"},
                        {"cols", terminal->cols},
                        {"rows", terminal->rows},
                        {"replay", b64(terminal->title + "\r\n")}});
        }
    } else {
        Value refusal = Value::object();
        refusal["id"] = id;
        refusal["ok"] = false;
        refusal["error"] = "unknown command";
        (void)session->outbound.send(line_to(stream, lane, refusal));
    }
}

// The one task that sends for a session, which keeps queued items in order. It ends when the queue
// closes or the connection is gone.
asio::awaitable<void> run_writer(std::shared_ptr<DaemonSession> session) {
    // Numbers the lines of each stream separately. The increment comes before the use, so a
    // stream's first line is 1, and its lanes share the count.
    std::map<std::uint64_t, std::uint64_t> line_ids;
    auto receiver = session->outbound_receiver;
    for (;;) {
        auto item = co_await receiver->recv();
        if (!item) {
            co_return;
        }
        auto connection = session->connection.lock();
        if (!connection) {
            co_return;
        }
        switch (item->kind) {
        case Outbound::Kind::Line: {
            auto packets =
                transport::split_mux_line(++line_ids[item->stream], item->payload.span());
            if (!packets) {
                continue;
            }
            for (auto& packet : *packets) {
                (void)co_await connection->send(std::nullopt, item->lane, item->stream,
                                                std::move(packet), transport::FrameFlags());
            }
            break;
        }
        case Outbound::Kind::Packet:
            (void)co_await connection->send(std::nullopt, item->lane, item->stream,
                                            std::move(item->payload), transport::FrameFlags());
            break;
        case Outbound::Kind::Fin:
            // A stream ends only when every lane has finished, the same rule handle_frame applies
            // to the client, so the FIN is sent on all three.
            for (const Lane lane : {Lane::Interactive, Lane::Control, Lane::Bulk}) {
                (void)co_await connection->send(std::nullopt, lane, item->stream, Bytes(),
                                                transport::FrameFlags(transport::FrameFlag::Fin));
            }
            break;
        // Unlike FIN, a single reset frame stands for the whole stream.
        case Outbound::Kind::Reset:
            (void)co_await connection->send(std::nullopt, Lane::Control, item->stream, Bytes(),
                                            transport::FrameFlags(transport::FrameFlag::Reset));
            break;
        }
    }
}

// Sorts one frame by its flags. The order counts: a session close concerns no stream, an Open
// creates the entry that the later branches look up, and the payload is handled before the FIN
// that may come with it.
void handle_frame(State& state, const std::shared_ptr<DaemonSession>& session,
                  transport::InboundFrame frame) {
    const std::uint64_t id = frame.stream;
    if (frame.flags.contains(transport::FrameFlag::SessionClose)) {
        std::lock_guard guard(state.lock);
        ++state.session_closes;
        return;
    }
    if (frame.flags.contains(transport::FrameFlag::Open)) {
        auto control = transport::ServiceControl::deserialize(frame.payload.span());
        if (!control || !std::holds_alternative<transport::ServiceControl::Open>(control->value)) {
            return;
        }
        // Taken before the insert, or it would be false for the first stream too. A finished
        // stream keeps its entry, but a reset one is erased, so an Open that follows the reset of
        // the sole stream counts as first again.
        const bool first = session->streams.empty();
        session->streams.try_emplace(id);
        std::optional<std::pair<Lane, std::string>> answer;
        {
            std::lock_guard guard(state.lock);
            // The stream is already registered here, so commands on it are still recorded while
            // the client waits for an answer.
            if (state.mute) {
                return;
            }
            // Queued before the "opened" answers, which puts output in front of the confirmation
            // on the Interactive lane.
            if (state.early_output) {
                (void)session->outbound.send(
                    line_to(id, Lane::Interactive,
                            Value{{"event", "output"}, {"data", b64(*state.early_output)}}));
            }
            if (!first) {
                answer = state.attach_open_answer;
            }
        }
        if (answer) {
            (void)session->outbound.send(Outbound{Outbound::Kind::Packet, id, answer->first,
                                                  Bytes::copy_of(answer->second)});
            return;
        }
        // The open is confirmed on each lane, since lanes are ordered independently and one
        // confirmation says nothing about the order on the others.
        for (const Lane lane : {Lane::Interactive, Lane::Control, Lane::Bulk}) {
            (void)session->outbound.send(
                Outbound{Outbound::Kind::Packet, id, lane,
                         Bytes::copy_of(R"({"type":"opened","service":"mux-control"})")});
        }
        return;
    }
    // Frames for a stream that was not opened, or was reset, are dropped.
    auto found = session->streams.find(id);
    if (found == session->streams.end()) {
        return;
    }
    if (frame.flags.contains(transport::FrameFlag::Reset)) {
        // Erasing invalidates the iterator, so the branch must return and not go on to the payload
        // or FIN handling below.
        session->streams.erase(found);
        state.detach_stream(session, id);
        return;
    }
    if (!frame.payload.empty()) {
        auto line = found->second.assembler.push(frame.lane, std::move(frame.payload),
                                                 transport::InboundCharge{});
        // The push yields a line only once one is complete; a partial one stays in the assembler
        // for a later frame.
        if (line && *line) {
            handle_command(state, session, id, (*line)->lane, (*line)->line.text());
        }
    }
    if (frame.flags.contains(transport::FrameFlag::Fin)) {
        found->second.finished_lanes.insert(frame.lane);
        // The set counts a lane once however often its FIN arrives, so three entries mean three
        // different lanes.
        if (found->second.finished_lanes.size() == 3) {
            // Has to come before the guard below, because detach_stream locks the same
            // non-recursive mutex.
            state.detach_stream(session, id);
            std::lock_guard guard(state.lock);
            state.finished_streams.push_back(id);
        }
    }
}

// Serves one logical session across its generations: the opener stays with the connection, and
// later link sets reach it through the session. When receiving ends, the session's attachments are
// dropped, though the session itself stays on file.
asio::awaitable<void> run_session(std::shared_ptr<State> state,
                                  std::shared_ptr<DaemonSession> session) {
    auto settings =
        transport::testing::daemon_connection_settings(session->id, session->client_key);
    auto opener = std::make_shared<DaemonOpener<DaemonSession>>(session);
    auto connection = co_await transport::Connection::connect(std::move(settings), opener,
                                                              std::make_shared<NullProvider>());
    if (!connection) {
        co_return;
    }
    // Must be set before the writer is spawned, since the writer gives up on its first item if it
    // finds no connection.
    session->connection = *connection;
    rt::spawn(run_writer(session));
    for (;;) {
        auto frame = co_await (*connection)->recv();
        if (!frame || !*frame) {
            break;
        }
        handle_frame(*state, session, std::move(**frame));
    }
    // No await follows, so the guard can be held to the end of the coroutine.
    std::lock_guard guard(state->lock);
    for (auto& [surface, refs] : state->attached) {
        std::erase_if(refs, [&](const AttachRef& ref) { return ref.session.lock() == session; });
    }
}

// Files one accepted link under its session and generation; a generation whose links cover
// every lane goes to the session's connection (or starts the session).
void file_link(const std::shared_ptr<State>& state, const transport::AcceptedLink& accepted,
               AcceptedLane lane) {
    const auto& prelude = accepted.prelude;
    std::shared_ptr<DaemonSession> session;
    {
        std::lock_guard guard(state->lock);
        // Indexing creates an empty entry for a new session, which the first link then fills.
        // Links of one session can arrive on different workers at once; the lock makes just one of
        // them build it.
        auto& entry = state->sessions[prelude.session];
        if (!entry) {
            entry = std::make_shared<DaemonSession>();
            entry->id = prelude.session;
            entry->client_key = accepted.client_static_key;
            auto [sets, set_receiver] = rt::unbounded_queue<DaemonLinkSet>();
            entry->sets = std::move(sets);
            entry->set_receiver =
                std::make_shared<rt::Receiver<DaemonLinkSet>>(std::move(set_receiver));
            auto [outbound, outbound_receiver] = rt::unbounded_queue<Outbound>();
            entry->outbound = std::move(outbound);
            entry->outbound_receiver =
                std::make_shared<rt::Receiver<Outbound>>(std::move(outbound_receiver));
        }
        session = entry;
    }
    std::optional<DaemonLinkSet> complete;
    bool start = false;
    {
        // Taken only after the state lock has been released, which keeps the two locks from ever
        // waiting on each other.
        std::lock_guard guard(session->lock);
        auto filed = transport::testing::file_lane(session->pending[prelude.generation],
                                                   std::move(lane), session->client_key);
        if (filed.complete) {
            if (filed.joined) {
                complete = DaemonLinkSet{prelude.generation, std::move(*filed.joined)};
            }
            // Drops the completed generation and the older ones, which are now superseded. With 1,
            // 2 and 4 pending, completing 2 leaves 4.
            session->pending.erase(session->pending.begin(),
                                   session->pending.upper_bound(prelude.generation));
            start = !session->started;
            session->started = true;
        }
    }
    if (complete) {
        (void)session->sets.send(std::move(*complete));
        // The link set is already queued when the session starts, so the new connection finds its
        // first links waiting.
        if (start) {
            rt::spawn(run_session(state, session));
        }
    }
}

// The daemon's resume cursors for a generation: its receive cursors when the first link of that
// generation arrives, the same for every link of it.
transport::ResumeCursors daemon_resume(const std::shared_ptr<State>& state,
                                       const transport::HandshakePrelude& prelude) {
    std::shared_ptr<DaemonSession> session;
    {
        std::lock_guard guard(state->lock);
        const auto found = state->sessions.find(prelude.session);
        // A session seen for the first time has received nothing, so it resumes from empty
        // cursors.
        if (found == state->sessions.end()) {
            return {};
        }
        session = found->second;
    }
    std::lock_guard guard(session->lock);
    auto& pending = session->pending[prelude.generation];
    // Computed once per generation and stored, because a running connection goes on receiving
    // between two links and would give each of them different cursors. Generation 0 has no
    // predecessor, so it starts from empty ones.
    if (!pending.daemon_resume) {
        auto connection = session->connection.lock();
        pending.daemon_resume = connection && prelude.generation > 0
                                    ? connection->current().session->resume_cursors()
                                    : transport::ResumeCursors{};
    }
    return *pending.daemon_resume;
}

// Takes one circuit through secure handshake, welcome and ready, then files it. A failure at any
// step ends the coroutine without touching the session's links.
asio::awaitable<void> serve_circuit(std::shared_ptr<State> state,
                                    std::shared_ptr<transport::Link> carried) {
    transport::ResponderConfig config;
    config.keypair = state->keypair;
    // The callback holds the state weakly, so a copy of the configuration does not keep it alive.
    // A vanished state looks the same as an unknown invitation.
    std::weak_ptr<State> weak = state;
    config.invitation_secret =
        [weak](std::string_view id) -> std::optional<transport::SecretKey32> {
        auto owner = weak.lock();
        if (!owner) {
            return std::nullopt;
        }
        std::lock_guard guard(owner->lock);
        const auto found = owner->invitations.find(std::string(id));
        if (found == owner->invitations.end()) {
            return std::nullopt;
        }
        return found->second;
    };
    auto accepted = co_await rt::timeout(rt::Clock::system(), 15s,
                                         transport::accept_secure_link(carried, config));
    // The outer result tells whether the 15 seconds ran out, the inner one whether the handshake
    // itself succeeded.
    if (!accepted || !*accepted) {
        co_return;
    }
    transport::AcceptedLink link = std::move(**accepted);
    // Polls every 10 ms while a test holds the welcome back. The inner block releases the lock
    // before the sleep, which would otherwise block the very setter that ends the wait.
    for (;;) {
        {
            std::lock_guard guard(state->lock);
            if (!state->hold_welcome) {
                break;
            }
        }
        co_await rt::Clock::system().sleep_for(10ms);
    }
    transport::ServerWelcome welcome;
    welcome.accepted = true;
    welcome.daemon_name = state->options.name;
    if (!co_await link.link->send(Bytes::copy_of(welcome.serialize()))) {
        co_return;
    }
    bool forget = false;
    {
        std::lock_guard guard(state->lock);
        // Only reconnects are refused: a link of generation 0 begins a session and is let through,
        // so a client can start afresh after the rejection.
        forget = state->forget_sessions && link.prelude.generation > 0;
    }
    if (forget) {
        transport::LinkHandshakeResponse rejected{transport::LinkRejected{}};
        (void)co_await link.link->send(Bytes::copy_of(rejected.serialize()));
        co_return;
    }
    transport::LinkHandshakeResponse ready{transport::LinkReady{
        link.prelude.session, link.prelude.generation, daemon_resume(state, link.prelude)}};
    if (!co_await link.link->send(Bytes::copy_of(ready.serialize()))) {
        co_return;
    }
    // Filed only after the ready message has been sent, since from then on the session's
    // connection may use the link.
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
            // The list gets a copy of the pointer, because the next step moves the original into
            // the serving task.
            state->circuit_links.push_back(*carried);
            ++state->circuits_accepted;
        }
        rt::spawn(serve_circuit(state, std::move(*carried)));
    }
}

// Takes the pointer by value so that the coroutine keeps the link alive until the close is done.
asio::awaitable<void> close_link(std::shared_ptr<transport::Link> link) {
    (void)co_await link->close();
}

} // namespace

// The state is filled in completely before accept_circuits is spawned, because that task reads it
// from a worker thread at once. The relay is held by plain pointer and must outlive the daemon.
FakeDaemon::FakeDaemon(transport::testing::FakeRelay& relay, FakeDaemonOptions options)
    : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->keypair = transport::StaticKeypair::generate().value();
    state_->relay = &relay;
    state_->runtime.emplace(
        rt::Runtime::start({.worker_threads = 2, .thread_name = "fake-daemon"}).value());
    rt::spawn(state_->runtime->handle(), accept_circuits(state_));
}

// The runtime is shut down first, for at most two seconds and without the lock, because its tasks
// take that lock themselves. Moving out of an optional leaves it engaged, hence the explicit
// reset.
FakeDaemon::~FakeDaemon() {
    auto runtime = std::move(state_->runtime);
    state_->runtime.reset();
    runtime->shutdown(std::chrono::seconds(2));
    std::lock_guard guard(state_->lock);
    state_->sessions.clear();
    state_->attached.clear();
}

const transport::PublicKey32& FakeDaemon::public_key() const {
    return state_->keypair.public_key;
}

std::string FakeDaemon::fingerprint() const {
    return transport::key_fingerprint(state_->keypair.public_key);
}

// Builds an invitation URI: a prefix followed by the invitation's JSON in base64url. A claimed key
// puts a key other than the daemon's own into it, with a matching fingerprint, so that a test can
// present the wrong daemon.
std::string FakeDaemon::invitation(std::chrono::seconds lifetime,
                                   std::optional<transport::PublicKey32> claimed_key) {
    const auto secret = random_32();
    const transport::PublicKey32 key = claimed_key.value_or(state_->keypair.public_key);
    transport::EnrollmentInvitation invitation;
    invitation.version = 1;
    {
        std::lock_guard guard(state_->lock);
        // The id comes from the number of invitations on file, so it stays unique as long as none
        // is removed. With two stored, the next is inv-3.
        invitation.id = "inv-" + std::to_string(state_->invitations.size() + 1);
        state_->invitations.emplace(invitation.id, transport::SecretKey32(secret));
    }
    invitation.secret = base::SecretString(base::base64_encode(secret, base::base64_url_unpadded));
    invitation.daemon_public_key = base::base64_encode(key, base::base64_url_unpadded);
    invitation.daemon_fingerprint = transport::key_fingerprint(key);
    invitation.daemon_name = state_->options.name;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A negative lifetime gives an invitation that has already expired: at time 1000, 60 expires
    // at 1060 and -60 at 940.
    invitation.expires_at_unix = static_cast<std::uint64_t>((now + lifetime).count());
    const auto json = base::json::to_secret_string(invitation);
    return std::string(transport::enrollment_uri_prefix) +
           base::base64_encode(json.view(), base::base64_url_unpadded);
}

// Clients are not notified; the terminal shows up in the next list-workspaces reply.
std::uint64_t FakeDaemon::add_terminal(std::string title, std::uint16_t cols, std::uint16_t rows) {
    std::lock_guard guard(state_->lock);
    const std::uint64_t surface = state_->next_surface++;
    state_->terminals.push_back(FakeTerminal{surface, std::move(title), cols, rows});
    return surface;
}

void FakeDaemon::set_attach_initial_size(bool on) {
    std::lock_guard guard(state_->lock);
    state_->options.attach_initial_size = on;
}

// Commands that arrive while muted are not answered later, even after the mute is lifted.
void FakeDaemon::set_mute(bool mute) {
    std::lock_guard guard(state_->lock);
    state_->mute = mute;
}

void FakeDaemon::set_hold_welcome(bool hold) {
    std::lock_guard guard(state_->lock);
    state_->hold_welcome = hold;
}

void FakeDaemon::set_refuse_attach(std::optional<std::string> error) {
    std::lock_guard guard(state_->lock);
    state_->refuse_attach = std::move(error);
}

void FakeDaemon::set_early_output(std::optional<std::string> output) {
    std::lock_guard guard(state_->lock);
    state_->early_output = std::move(output);
}

void FakeDaemon::set_attach_open_answer(std::optional<std::pair<Lane, std::string>> answer) {
    std::lock_guard guard(state_->lock);
    state_->attach_open_answer = std::move(answer);
}

void FakeDaemon::set_forget_sessions(bool forget) {
    std::lock_guard guard(state_->lock);
    state_->forget_sessions = forget;
}

void FakeDaemon::send_event(std::uint64_t surface, Value event) {
    send_line(surface, base::json::to_string(event) + "\n");
}

// Sends the text as given, with no newline added, so a test can also deliver an incomplete or
// malformed line.
void FakeDaemon::send_line(std::uint64_t surface, std::string line) {
    std::lock_guard guard(state_->lock);
    state_->to_attached(surface,
                        Outbound{Outbound::Kind::Line, 0, Lane::Interactive, Bytes::copy_of(line)});
}

// Bypasses the line splitting, so the caller supplies a finished packet, or a deliberately broken
// one.
void FakeDaemon::send_packet(std::uint64_t surface, Lane lane, Bytes packet) {
    std::lock_guard guard(state_->lock);
    state_->to_attached(surface, Outbound{Outbound::Kind::Packet, 0, lane, std::move(packet)});
}

// Sends the FINs but leaves the attachment registered; it goes away once the client finishes or
// resets the stream, or the session ends.
void FakeDaemon::finish_attach(std::uint64_t surface) {
    std::lock_guard guard(state_->lock);
    state_->to_attached(surface, Outbound{Outbound::Kind::Fin, 0, Lane::Interactive, Bytes()});
}

void FakeDaemon::reset_attach(std::uint64_t surface) {
    std::lock_guard guard(state_->lock);
    state_->to_attached(surface, Outbound{Outbound::Kind::Reset, 0, Lane::Control, Bytes()});
}

void FakeDaemon::kill_circuits() {
    std::vector<std::shared_ptr<transport::Link>> links;
    {
        std::lock_guard guard(state_->lock);
        // The list is swapped out under the lock and the closing runs on the daemon's runtime.
        // Sessions stay on file, so a client can come back with a new generation.
        links.swap(state_->circuit_links);
    }
    for (auto& link : links) {
        rt::spawn(state_->runtime->handle(), close_link(std::move(link)));
    }
}

std::vector<std::string> FakeDaemon::lines() const {
    std::lock_guard guard(state_->lock);
    return state_->lines;
}

std::vector<std::string> FakeDaemon::inputs(std::uint64_t surface) const {
    std::lock_guard guard(state_->lock);
    const auto found = state_->inputs.find(surface);
    return found == state_->inputs.end() ? std::vector<std::string>() : found->second;
}

std::string FakeDaemon::input_bytes(std::uint64_t surface) const {
    std::string bytes;
    // Each piece was encoded separately and may carry its own padding, so the pieces are decoded
    // one by one and not joined first. Those that do not decode are skipped. The lock is taken
    // inside inputs().
    for (const auto& text : inputs(surface)) {
        if (auto decoded = base::base64_decode(text, base::base64_standard)) {
            bytes.append(decoded->begin(), decoded->end());
        }
    }
    return bytes;
}

// Counts streams and not clients, so a client attached twice on two streams counts as two.
std::size_t FakeDaemon::attached(std::uint64_t surface) const {
    std::lock_guard guard(state_->lock);
    const auto found = state_->attached.find(surface);
    return found == state_->attached.end() ? 0 : found->second.size();
}

// Counts sessions seen so far, including ended ones, because entries are removed only on
// destruction.
std::size_t FakeDaemon::sessions() const {
    std::lock_guard guard(state_->lock);
    return state_->sessions.size();
}

// A running total that includes circuits whose handshake failed or that have since closed.
std::size_t FakeDaemon::circuits() const {
    std::lock_guard guard(state_->lock);
    return state_->circuits_accepted;
}

std::size_t FakeDaemon::session_closes() const {
    std::lock_guard guard(state_->lock);
    return state_->session_closes;
}

// In the order the streams ended, with those of different sessions mixed, so the same number may
// appear for two sessions.
std::vector<std::uint64_t> FakeDaemon::finished_streams() const {
    std::lock_guard guard(state_->lock);
    return state_->finished_streams;
}

std::string FakeDaemon::device_name() const {
    std::lock_guard guard(state_->lock);
    return state_->device_name;
}

// Blocks the calling thread and tests the condition every 5 ms. The condition is tested at least
// once, even with a zero limit, and runs without the lock, so it may call the accessors above.
bool FakeDaemon::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace korvan::remote::testing
