/*
 * Carries link frames over a relay WebSocket, and reads and writes relay control messages.
 * Unbatched, a circuit writes to the socket itself under a lock. Batched, it queues commands for a
 * writer coroutine that packs several frames into one message. Both modes share a terminal state
 * that holds why the link ended: it wakes a waiting recv and makes later sends fail with that
 * reason. On the way in, binary messages are data and text messages are relay control, which recv
 * handles itself.
 */
#include "circuit.hpp"

#include "wire/live_count.hpp"

#include <korvan/rt/clock.hpp>
#include <korvan/rt/mutex.hpp>
#include <korvan/rt/oneshot.hpp>
#include <korvan/rt/queue.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/rt/watch.hpp>
#include <korvan/transport/wire/relay_batch.hpp>

#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

namespace korvan::transport::relay_detail {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

LinkError link_transport_error(std::string text) {
    return LinkError{LinkError::Transport{std::move(text)}};
}
LinkError link_protocol_error(std::string text) {
    return LinkError{LinkError::Protocol{std::move(text)}};
}
// Wraps the same link error for the control functions, which return TransportError; the circuit's
// own methods return the bare LinkError.
TransportError link_transport(std::string text) {
    return TransportError{TransportError::Link{link_transport_error(std::move(text))}};
}
TransportError link_protocol(std::string text) {
    return TransportError{TransportError::Link{link_protocol_error(std::move(text))}};
}
TransportError provider_error(std::string text) {
    return TransportError{TransportError::Transport{std::move(text)}};
}

// Takes the description apart again to get the text without its prefix. This relies on
// describe_websocket_error giving a Link error that holds a Transport error whose text starts with
// exactly this prefix; with another alternative std::get throws.
std::string websocket_error_text(const WebSocketFailure& failure) {
    const auto described = describe_websocket_error(failure);
    const auto& link = std::get<TransportError::Link>(described.value).error;
    constexpr std::string_view prefix = "relay WebSocket connection failed: ";
    std::string text = std::get<LinkError::Transport>(link.value).text;
    return text.substr(prefix.size());
}

namespace {

// Each circuit and each writer coroutine holds a token on its counter for as long as it lives, so
// relay_live_counts can show a writer that outlasts its circuit.
detail::LiveCounter circuits_alive;
detail::LiveCounter writers_alive;

} // namespace

asio::awaitable<std::expected<void, TransportError>>
send_relay_control(RelayWebSocket& socket, const RelayControl& message) {
    const base::SecretString json = message.serialize();
    MutableBytes bytes(json.size());
    std::copy(json.data(), json.data() + json.size(), bytes.data());
    // The message may carry a ticket: the socket wipes the copy it was handed when the write is
    // over, and a write abandoned here is over only later.
    auto sent = co_await socket.write(true, std::move(bytes).freeze(), Contents::Secret);
    if (!sent) {
        co_return std::unexpected(link_transport("relay WebSocket write failed"));
    }
    co_return std::expected<void, TransportError>();
}

std::expected<RelayControl, TransportError> relay_control_of(WebSocketMessage& message) {
    if (!message.text) {
        return std::unexpected(link_protocol("relay sent binary data on a control socket"));
    }
    auto parsed = RelayControl::deserialize(message.data.span());
    // Wiped before the result is looked at, so the raw text goes whether or not it parsed.
    wipe_bytes(message.data);
    if (!parsed) {
        return std::unexpected(
            link_protocol("invalid relay control: " + parsed.error().to_string()));
    }
    return std::move(*parsed);
}

asio::awaitable<std::expected<RelayControl, TransportError>>
read_relay_control(RelayWebSocket& socket) {
    auto message = co_await socket.read();
    if (!message) {
        const auto& code = message.error().code;
        // These three codes mean that the peer ended the connection, and they get a text of their
        // own; any other code is reported as a failed read.
        if (code == websocket::error::closed || code == asio::error::eof ||
            code == boost::beast::http::error::end_of_stream) {
            co_return std::unexpected(link_transport("relay WebSocket closed"));
        }
        co_return std::unexpected(link_transport("relay WebSocket read failed"));
    }
    co_return relay_control_of(*message);
}

namespace {

constexpr std::size_t circuit_command_capacity = 128;
// Checked in handle_control before parsing, so an oversized text is never handed to the parser.
constexpr std::size_t circuit_control_limit = 16384;
constexpr auto batch_gather = std::chrono::milliseconds(1);

using TerminalState = std::optional<LinkError>;

// One unit of work for the writer. text matters only for Message, since frames go out as binary,
// and reply is set only for Close, whose caller waits for the outcome.
struct CircuitCommand {
    enum class Kind { Frame, Message, Close };
    Kind kind = Kind::Frame;
    Bytes data;
    bool text = false;
    std::optional<rt::OneShotSender<LinkResult>> reply;
};

// The terminal state: the circuit's own methods record it once (first wins); the writer
// replaces it.
struct Terminal {
    explicit Terminal(rt::WatchSender<TerminalState> sender) : sender(std::move(sender)) {}
    void record(LinkError error) {
        std::lock_guard guard(lock);
        // The check and the store happen under one lock, so two callers cannot both find the state
        // empty and overwrite each other.
        if (!sender.borrow()) {
            sender.send_replace(std::move(error));
        }
    }
    // Overrides what a circuit method may have recorded, because the writer knows how the socket
    // really ended.
    void replace(LinkError error) {
        std::lock_guard guard(lock);
        sender.send_replace(std::move(error));
    }
    TerminalState current() const { return sender.borrow(); }

    std::mutex lock;
    rt::WatchSender<TerminalState> sender;
};

// A recorded `Closed` is the end of the link; any other state an error.
LinkReceive terminal_result(const TerminalState& state) {
    if (!state) {
        return std::unexpected(
            link_protocol_error("relay terminal notification had no terminal state"));
    }
    if (state->is<LinkError::Closed>()) {
        return std::optional<Bytes>();
    }
    return std::unexpected(*state);
}

// The only place that writes to a batched circuit's socket, so writes never overlap and keep queue
// order. It ends when the queue has no senders left, after a Close, or on the first failure. On a
// failure the terminal state is set before the return drops the queue, so a send that then finds
// the queue gone can report the reason.
asio::awaitable<void> run_circuit_writer(std::shared_ptr<RelayWebSocket> socket,
                                         rt::Receiver<CircuitCommand> commands,
                                         std::shared_ptr<Terminal> terminal,
                                         detail::LiveToken /*writer*/) {
    // A command that was taken while filling a batch but could not join it. It is handled before
    // the queue is read again, which keeps the order of sends.
    std::optional<CircuitCommand> held;
    for (;;) {
        CircuitCommand command;
        if (held) {
            command = std::move(*held);
            held.reset();
        } else {
            auto next = co_await commands.recv();
            if (!next) {
                // The circuit was dropped.
                (void)co_await socket->close();
                co_return;
            }
            command = std::move(*next);
        }
        if (command.kind == CircuitCommand::Kind::Frame) {
            std::vector<Bytes> batch{std::move(command.data)};
            // Running size of the encoded batch: a fixed 8 bytes, plus 4 bytes and the data for
            // each frame. Frames of 100 and 200 bytes give 112 and then 316.
            std::size_t encoded = 8 + 4 + batch.front().size();
            // Gives frames sent at nearly the same time a chance to share one message. The wait
            // comes once per batch, so a lone frame is delayed by it too.
            co_await rt::Clock::system().sleep_for(batch_gather);
            while (batch.size() < max_batch_frames) {
                // Does not wait, so the batch goes out with whatever is queued now. If the queue
                // has lost its senders, the recv of a later round finds out.
                auto more = commands.try_recv();
                if (!more) {
                    break;
                }
                // A message or a close also ends the batch, so it cannot overtake the frames
                // queued before it.
                if (more->kind != CircuitCommand::Kind::Frame ||
                    encoded + 4 + more->data.size() > max_batch_size) {
                    held = std::move(*more);
                    break;
                }
                encoded += 4 + more->data.size();
                batch.push_back(std::move(more->data));
            }
            auto message = encode_relay_batch(batch);
            if (!message) {
                terminal->replace(std::move(message.error()));
                co_return;
            }
            batch.clear();
            auto sent = co_await socket->write(false, std::move(*message));
            if (!sent) {
                terminal->replace(link_transport_error(websocket_error_text(sent.error())));
                co_return;
            }
            continue;
        }
        if (command.kind == CircuitCommand::Kind::Message) {
            auto sent = co_await socket->write(command.text, std::move(command.data));
            if (!sent) {
                terminal->replace(link_transport_error(websocket_error_text(sent.error())));
                co_return;
            }
            continue;
        }
        auto closed = co_await socket->close();
        LinkResult result;
        if (!closed) {
            result = std::unexpected(link_transport_error(websocket_error_text(closed.error())));
        }
        // The closer is answered first and then records the same outcome itself, so it does not
        // matter which of the two sets the terminal state first.
        if (command.reply) {
            (void)command.reply->send(result);
        }
        // A clean close is stored as Closed, which terminal_result turns into an end of link
        // instead of an error.
        terminal->replace(result ? LinkError{LinkError::Closed{}} : result.error());
        co_return;
    }
}

// A link over one relay socket. Whether it batches is fixed at construction: commands_ and writer_
// are set up only when batching, and send_lock_ is taken only when not. recv works the same way in
// both modes up to the decoding of a binary message.
class RelayCircuit final : public Link {
public:
    RelayCircuit(std::string label, std::size_t frame_limit, bool batching,
                 std::unique_ptr<RelayWebSocket> socket)
        : label_(std::move(label)), frame_limit_(frame_limit), batching_(batching),
          socket_(std::move(socket)),
          terminal_(std::make_shared<Terminal>(rt::watch<TerminalState>(std::nullopt).first)) {
        if (batching_) {
            auto [sender, receiver] = rt::bounded_queue<CircuitCommand>(circuit_command_capacity);
            commands_ = std::move(sender);
            // The writer shares the socket and the terminal state but holds no reference to the
            // circuit. The circuit can thus be destroyed while the writer runs, which drops the
            // sender and lets the writer finish.
            writer_ = rt::spawn(run_circuit_writer(socket_, std::move(receiver), terminal_,
                                                   detail::LiveToken(writers_alive)));
        }
    }

    // Without a close: unbatched, the socket goes with the circuit. Batched, the writer closes
    // it once it finds its queue without senders, but a write to a peer that stopped reading
    // never lets it look: the drop ends that write.
    ~RelayCircuit() override {
        if (batching_) {
            socket_->drop_after(socket_close_limit);
        }
    }
    RelayCircuit(const RelayCircuit&) = delete;
    RelayCircuit& operator=(const RelayCircuit&) = delete;

    std::string_view name() const override { return label_; }
    std::size_t frame_limit() const override { return frame_limit_; }
    bool is_draining() const override { return false; }

    // When batching, success means that the frame was queued, not that it was written. A write
    // that fails later shows up through the terminal state, in the next send or in recv.
    asio::awaitable<LinkResult> send(Bytes frame) override {
        if (frame.size() > frame_limit_) {
            co_return std::unexpected(
                LinkError{LinkError::FrameTooLarge{frame.size(), frame_limit_}});
        }
        // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
        CircuitCommand command{CircuitCommand::Kind::Frame, std::move(frame), false, std::nullopt};
        co_return co_await submit(std::move(command));
    }

    asio::awaitable<LinkReceive> recv() override {
        // Held until the call returns, so concurrent receivers take turns and pending_ needs no
        // other guard.
        auto guard = co_await reader_lock_.lock();
        // Frames left over from an earlier batch are delivered first, even if the link has ended
        // since.
        if (!pending_.empty()) {
            Bytes next = std::move(pending_.front());
            pending_.pop_front();
            co_return std::optional<Bytes>(std::move(next));
        }
        // Subscribing before the first look means that a state set earlier is seen by
        // borrow_and_update, and one set later by changed(), so none is missed between the two.
        auto terminal = terminal_->sender.subscribe();
        for (;;) {
            if (auto state = terminal.borrow_and_update()) {
                co_return terminal_result(state);
            }
            // Waits for both, so that a close or a failed write ends a receive even while the peer
            // sends nothing.
            auto event = co_await rt::select(terminal.changed(), socket_->read());
            if (event.index() == 0) {
                if (!std::get<0>(event)) {
                    co_return std::unexpected(LinkError{LinkError::Closed{}});
                }
                co_return terminal_result(terminal_->current());
            }
            auto message = std::get<1>(std::move(event));
            if (!message) {
                const auto& code = message.error().code;
                // The peer ending the connection is a normal end and gives an empty optional.
                // Other codes give an error, which is recorded so that later sends fail with it
                // too.
                if (code == websocket::error::closed || code == asio::error::eof) {
                    terminal_->record(LinkError{LinkError::Closed{}});
                    co_return std::optional<Bytes>();
                }
                auto error = link_transport_error(websocket_error_text(message.error()));
                terminal_->record(error);
                co_return std::unexpected(error);
            }
            if (message->text) {
                auto handled = co_await handle_control(message->data);
                // Nobody reads it after the parse, and it may have carried anything.
                wipe_bytes(message->data);
                if (handled) {
                    co_return std::unexpected(std::move(*handled));
                }
                // Control yields no frame, so the loop goes back to waiting.
                continue;
            }
            if (batching_) {
                auto frames = decode_relay_batch(std::move(message->data), frame_limit_);
                if (!frames) {
                    co_return std::unexpected(std::move(frames.error()));
                }
                // pending_ was found empty under the lock, so this overwrites nothing. With a
                // batch of three frames, this call returns the first and the next two calls take
                // the others without reading the socket.
                pending_.assign(std::make_move_iterator(frames->begin()),
                                std::make_move_iterator(frames->end()));
                Bytes first = std::move(pending_.front());
                pending_.pop_front();
                co_return std::optional<Bytes>(std::move(first));
            }
            // Without batching, one binary message is exactly one frame.
            if (message->data.size() > frame_limit_) {
                co_return std::unexpected(
                    LinkError{LinkError::FrameTooLarge{message->data.size(), frame_limit_}});
            }
            co_return std::optional<Bytes>(std::move(message->data));
        }
    }

    asio::awaitable<LinkResult> close() override {
        // Only the first caller closes; later ones return success at once, without waiting for it.
        // From here on submit refuses new work.
        if (closed_.exchange(true)) {
            co_return LinkResult{};
        }
        // The close waits for the write under way (for the send lock, or for the writer to take
        // its command), and that write never ends when the peer acknowledges TCP but stops
        // reading: the drop ends it, and with it the wait, so the circuit, its socket and its
        // writer all go rather than live for ever behind a peer that went away.
        socket_->drop_after(socket_close_limit);
        LinkResult result;
        if (batching_) {
            // The Close command queues behind frames already accepted, so the writer sends those
            // first and then answers through this channel.
            auto channel = rt::oneshot<LinkResult>();
            CircuitCommand command{CircuitCommand::Kind::Close, Bytes(), false,
                                   std::move(channel.first)};
            auto queue_close = commands_.send(std::move(command));
            auto queued = co_await std::move(queue_close);
            std::optional<LinkResult> answer;
            if (queued) {
                auto replied = co_await channel.second.recv();
                if (replied) {
                    answer = std::move(*replied);
                }
            }
            // No answer means that the writer had already gone, so the reason it left is returned,
            // or Closed if there is none.
            if (!answer) {
                auto state = terminal_->current();
                co_return std::unexpected(state ? *state : LinkError{LinkError::Closed{}});
            }
            result = std::move(*answer);
        } else {
            // Waits for a send under way, so the close does not cut into its write.
            auto guard = co_await send_lock_.lock();
            auto closed = co_await socket_->close();
            if (!closed) {
                result =
                    std::unexpected(link_transport_error(websocket_error_text(closed.error())));
            }
        }
        // Wakes a recv that is waiting on the terminal state. A reason already there is kept.
        terminal_->record(result ? LinkError{LinkError::Closed{}} : result.error());
        co_return result;
    }

private:
    // Common path for frames and pongs. After a close the answer is plain Closed; otherwise a
    // stored terminal state is returned before any work is queued or written.
    asio::awaitable<LinkResult> submit(CircuitCommand command) {
        if (closed_.load()) {
            co_return std::unexpected(LinkError{LinkError::Closed{}});
        }
        if (auto state = terminal_->current()) {
            co_return std::unexpected(*state);
        }
        if (batching_) {
            auto queue_command = commands_.send(std::move(command));
            auto queued = co_await std::move(queue_command);
            if (!queued) {
                // The queue refuses a command once the writer is gone, and the writer has normally
                // left its reason here. record keeps that reason and fills in Closed only when
                // there is none.
                auto state = terminal_->current();
                LinkError error = state ? *state : LinkError{LinkError::Closed{}};
                terminal_->record(error);
                co_return std::unexpected(error);
            }
            co_return LinkResult{};
        }
        // Keeps frames, pongs from recv and the close from writing to the socket at the same time.
        auto guard = co_await send_lock_.lock();
        auto sent = co_await socket_->write(
            command.kind == CircuitCommand::Kind::Message && command.text, std::move(command.data));
        if (!sent) {
            auto error = link_transport_error(websocket_error_text(sent.error()));
            terminal_->record(error);
            co_return std::unexpected(error);
        }
        co_return LinkResult{};
    }

    // Relay control on the data socket: a ping is answered, an error ends the receive, any
    // other message breaks the protocol. None gives no error.
    asio::awaitable<std::optional<LinkError>> handle_control(const Bytes& text) {
        if (text.size() > circuit_control_limit) {
            co_return link_protocol_error("relay circuit control message exceeded its limit");
        }
        auto control = RelayControl::deserialize(text.span());
        if (!control) {
            co_return link_protocol_error("relay sent invalid circuit control");
        }
        if (const auto* ping = std::get_if<RelayControl::Ping>(&control->value)) {
            const auto pong = RelayControl{RelayControl::Pong{ping->nonce}}.serialize();
            // The pong carries the ping's nonce and goes through submit, so it takes its turn
            // behind queued frames or the send lock. If it cannot be sent, recv ends with that
            // error.
            CircuitCommand command{CircuitCommand::Kind::Message, Bytes::copy_of(pong.view()), true,
                                   std::nullopt};
            auto replied = co_await submit(std::move(command));
            if (!replied) {
                co_return replied.error();
            }
            co_return std::nullopt;
        }
        if (control->is<RelayControl::Pong>()) {
            co_return std::nullopt;
        }
        if (const auto* error = std::get_if<RelayControl::Error>(&control->value)) {
            // A retryable error becomes a Transport error and a final one a Protocol error, so the
            // caller can tell them apart by kind.
            if (error->retryable) {
                co_return link_transport_error("relay circuit became unavailable");
            }
            co_return link_protocol_error("relay circuit was rejected after establishment");
        }
        co_return link_protocol_error("relay sent unexpected circuit control");
    }

    std::string label_;
    std::size_t frame_limit_;
    bool batching_;
    // Shared because the writer may still be using the socket after the circuit is destroyed.
    std::shared_ptr<RelayWebSocket> socket_;
    std::shared_ptr<Terminal> terminal_;
    rt::AsyncMutex send_lock_;
    rt::Sender<CircuitCommand> commands_;
    rt::JoinHandle<void> writer_;
    rt::AsyncMutex reader_lock_;
    // Frames decoded but not yet returned by recv; touched only under reader_lock_.
    std::deque<Bytes> pending_;
    std::atomic<bool> closed_{false};
    detail::LiveToken alive_{circuits_alive};
};

} // namespace

// tasks adds the writer coroutines to the operations that the sockets themselves still have
// running. The counters are read one after another, so the figures are not one single snapshot.
RelayLiveCounts relay_live_counts() {
    return RelayLiveCounts{
        .circuits = detail::live_now(circuits_alive),
        .sockets = live_relay_sockets(),
        .tasks = detail::live_now(writers_alive) + live_socket_operations(),
    };
}

std::shared_ptr<Link> start_relay_circuit(std::string label, std::size_t frame_limit, bool batching,
                                          std::unique_ptr<RelayWebSocket> socket) {
    return std::make_shared<RelayCircuit>(std::move(label), frame_limit, batching,
                                          std::move(socket));
}

} // namespace korvan::transport::relay_detail
