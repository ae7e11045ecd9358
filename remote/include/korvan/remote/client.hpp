#pragma once

// The handle of one connected Mac. It owns a private runtime (two workers named
// "korvan-remote" and a blocking pool) on which every transport task and every attach stream
// runs, and shares one `RemoteClientShared` record with those tasks. The app never runs
// asynchronous code: its threads call the blocking operations here, which drive their work on
// the calling thread while the workers carry the background tasks. Dropping the handle closes
// the client on a detached thread named "korvan-remote-close" and returns at once.

#include <korvan/base/json.hpp>
#include <korvan/base/result.hpp>
#include <korvan/remote/error.hpp>
#include <korvan/remote/ticket.hpp>
#include <korvan/rt/clock.hpp>
#include <korvan/rt/notify.hpp>
#include <korvan/rt/oneshot.hpp>
#include <korvan/rt/queue.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/rt/semaphore.hpp>
#include <korvan/rt/watch.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvan::transport {
class Connection;
class ServiceMux;
class MuxClient;
} // namespace korvan::transport

namespace korvan::remote {

template <class T>
using RemoteResult = base::Result<T, RemoteError>;

// Time limits of the client, in one place so that tests can shorten them.
struct ClientLimits {
    std::chrono::seconds request{15};
    std::chrono::seconds attach{20};
    // Each step of the close, the FIN of an attach stream, the close of a failed connect.
    std::chrono::seconds close_step{2};
    std::chrono::milliseconds runtime_shutdown{500};
    // What an attachment's input queued ahead of its writer may cost before more is refused.
    std::size_t input_budget = std::size_t{16} * 1024 * 1024;
};

// The close thread of a client: its three steps run under one guard (each step is bounded on
// its own; the guard only catches a step that ignores its abort), then the runtime's shutdown.
constexpr std::chrono::milliseconds close_steps_guard(const ClientLimits& limits) {
    return limits.close_step * 3 + limits.runtime_shutdown;
}
// The longest a close thread runs, however the Mac, the relay or the network behave.
constexpr std::chrono::milliseconds close_thread_limit(const ClientLimits& limits) {
    return close_steps_guard(limits) + limits.runtime_shutdown;
}

// What one connect needs.
struct ConnectSettings {
    std::filesystem::path identity_dir;
    // This PC's name: sent as "name" of "set-client-info" and as the handshake's device name.
    std::string client_name;
    std::string relay_route;
    std::string relay_slot;
    // Present only for the first connect to a Mac, before this PC is enrolled with it.
    std::optional<std::filesystem::path> invitation;
    // The key fingerprint the link saved for the Mac. When given, a Mac that presents another
    // key is refused (`Refusal::KeyMismatch`) before anything of that key is pinned.
    std::optional<std::string> daemon_fingerprint;
    std::shared_ptr<ConnectTicketSource> connect_ticket;
    // The request, attach and close limits; tests shorten them.
    ClientLimits limits = {};
};

// One terminal of the Mac. A zero size means the Mac gave no usable size; a size it gave is
// clamped like every size from the Mac.
struct RemoteTerminalInfo {
    std::string id; // the surface id in decimal
    std::string title;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const RemoteTerminalInfo&) const = default;
};

// The largest grid a remote terminal may ask this PC to hold; sizes from the Mac are clamped
// to it (and to at least 2 x 1) before anything is allocated for them.
inline constexpr std::uint16_t max_remote_cols = 2000;
inline constexpr std::uint16_t max_remote_rows = 1000;
std::pair<std::uint16_t, std::uint16_t> clamp_remote_size(std::uint16_t cols,
                                                          std::uint16_t rows) noexcept;

struct AttachEvent {
    enum class Kind { Replay, Output, Resized, Detached, Ended };
    Kind kind = Kind::Output;
    std::vector<std::uint8_t> bytes; // Replay, Output
    std::uint16_t cols = 0;          // Resized
    std::uint16_t rows = 0;          // Resized
    std::string message;             // Ended

    static AttachEvent replay(std::vector<std::uint8_t> bytes) {
        return {Kind::Replay, std::move(bytes), 0, 0, {}};
    }
    static AttachEvent output(std::vector<std::uint8_t> bytes) {
        return {Kind::Output, std::move(bytes), 0, 0, {}};
    }
    static AttachEvent resized(std::uint16_t cols, std::uint16_t rows) {
        return {Kind::Resized, {}, cols, rows, {}};
    }
    static AttachEvent detached() { return {Kind::Detached, {}, 0, 0, {}}; }
    static AttachEvent ended(std::string message) {
        return {Kind::Ended, {}, 0, 0, std::move(message)};
    }
    bool is_last() const noexcept { return kind == Kind::Detached || kind == Kind::Ended; }
    bool operator==(const AttachEvent&) const = default;
};

// "Replay(3 bytes)", "Resized(80x24)", "Ended(\"...\")": for test failure messages.
std::string debug_string(const AttachEvent& event);

// What an attachment's events may hold before its pump stops reading the Mac's stream: a slow
// view then holds the Mac back instead of growing memory here. Each event costs its bytes plus
// its own size, so a flood of empty events is bounded too. The pump waits for room before it
// reads, so the channel can go over by at most what one delivery completes (one mux line).
inline constexpr std::size_t attach_event_budget = std::size_t{4} * 1024 * 1024;

namespace detail {
struct EventChannel {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<AttachEvent> events;
    std::size_t queued_bytes = 0;
    bool sender_gone = false;
    bool receiver_gone = false;
    // Notified when the queued bytes fall below the budget and when the receiver goes.
    rt::Notify room;
};
std::size_t event_cost(const AttachEvent& event) noexcept;
} // namespace detail

// The sending side of an attachment's events; the attach pump holds the only one.
class AttachEventSender {
public:
    explicit AttachEventSender(std::shared_ptr<detail::EventChannel> channel)
        : channel_(std::move(channel)) {}
    AttachEventSender(AttachEventSender&& other) noexcept : channel_(std::move(other.channel_)) {}
    AttachEventSender& operator=(AttachEventSender&&) = delete;
    ~AttachEventSender();
    // Queues the event whatever the budget (nothing is ever dropped); false when the receiver
    // is gone.
    bool send(AttachEvent event) const;

    // Room for more: the queued events are under the budget, or the receiver is gone. Take the
    // ticket before asking, then wait with it, so that room made in between is not missed.
    bool has_room() const;
    bool receiver_gone() const;
    rt::NotifyTicket room_ticket() const { return channel_->room.ticket(); }
    rt::NotifyWait wait_for_room(rt::NotifyTicket ticket) const {
        return channel_->room.wait(ticket);
    }

private:
    std::shared_ptr<detail::EventChannel> channel_;
};

// The app's end of an attachment's events, read from a plain thread. Bounded by
// `attach_event_budget`: while it is full the pump reads nothing more from the Mac.
class AttachEventReceiver {
public:
    enum class RecvError { Timeout, Disconnected };

    explicit AttachEventReceiver(std::shared_ptr<detail::EventChannel> channel)
        : channel_(std::move(channel)) {}
    AttachEventReceiver(AttachEventReceiver&& other) noexcept
        : channel_(std::move(other.channel_)) {}
    AttachEventReceiver& operator=(AttachEventReceiver&& other) noexcept;
    ~AttachEventReceiver();

    // The next event; waits at most `limit` when one is given. `Disconnected` once the last
    // event has been read and the sender is gone.
    std::expected<AttachEvent, RecvError>
    recv(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    std::expected<AttachEvent, RecvError> try_recv() { return recv(std::chrono::milliseconds(0)); }
    // What the queued events cost now, counted as against `attach_event_budget`.
    std::size_t queued_bytes() const;

private:
    void drop() noexcept;
    std::shared_ptr<detail::EventChannel> channel_;
};

// A reply slot's content: the reply's data, or the refusal text.
using AttachReply = std::expected<base::json::Value, std::string>;

struct AttachCommand {
    enum class Kind { Send, Request, Close };
    Kind kind = Kind::Send;
    base::json::Value request;
    rt::OneShotSender<AttachReply> reply; // Request
    // What the command holds of its attachment's input budget until the writer is done with it.
    rt::SemaphorePermit budget{};
};

// Each input command costs its bytes and this much more, so that a flood of keys or resizes is
// bounded like a paste.
inline constexpr std::size_t attach_command_cost = 64;

// The refusal of input while the Mac (or the path to it) has not taken what was queued before:
// the attachment's input budget is spent. Its cause tells how much is still waiting.
inline constexpr std::string_view input_backlog_text =
    "the Mac has not taken the earlier input yet";

// The input an attachment's writer has not sent yet, against the client's budget: each command
// queued holds permits for its cost until the writer has written or dropped it.
struct InputBudget {
    explicit InputBudget(std::size_t limit) : limit(limit), permits(limit) {}
    std::size_t queued() const { return limit - permits.available(); }

    std::size_t limit;
    rt::Semaphore permits;
};

// The handle of one attached terminal: input and resizes go to the Mac through it. Its
// operations never wait: input that would go over the attachment's input budget is refused
// with `input_backlog_text`. Dropping it ends the attachment's command writer.
class RemoteAttachment {
public:
    RemoteAttachment(rt::UnboundedSender<AttachCommand> commands,
                     std::shared_ptr<std::atomic<bool>> connected, std::uint64_t surface,
                     std::shared_ptr<InputBudget> budget)
        : commands_(std::move(commands)), connected_(std::move(connected)), surface_(surface),
          budget_(std::move(budget)) {}
    RemoteAttachment(RemoteAttachment&&) noexcept = default;
    RemoteAttachment& operator=(RemoteAttachment&& other) noexcept;
    ~RemoteAttachment();

    // One "send" command per call; empty input sends nothing.
    RemoteResult<void> send_input(std::span<const std::uint8_t> bytes) const;
    RemoteResult<void> send_input(std::string_view text) const {
        return send_input(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    RemoteResult<void> resize(std::uint16_t cols, std::uint16_t rows) const;

    bool is_connected() const noexcept { return connected_ && connected_->load(); }
    std::uint64_t surface() const noexcept { return surface_; }

    // Queues a command that waits for its reply; "attach stream closed" when the writer is gone.
    RemoteResult<rt::OneShotReceiver<AttachReply>> queue_request(base::json::Value request) const;

private:
    // Queues a "send" or "resize-surface" carrying `bytes` of input against the budget.
    RemoteResult<void> queue(base::json::Value request, std::size_t bytes) const;
    void drop() noexcept;

    rt::UnboundedSender<AttachCommand> commands_;
    std::shared_ptr<std::atomic<bool>> connected_;
    std::uint64_t surface_ = 0;
    std::shared_ptr<InputBudget> budget_;
};

struct Attached {
    AttachEventReceiver events;
    RemoteAttachment attachment;
};

// The record a client shares with its tasks; complete once the connect has made it.
struct RemoteClientShared {
    std::string fingerprint;
    std::shared_ptr<transport::Connection> connection; // none over a test transport
    std::shared_ptr<transport::ServiceMux> service_mux;
    std::shared_ptr<transport::MuxClient> mux_client;
    // A closed watch that holds no reason until the connect puts the multiplexer's in.
    rt::WatchReceiver<std::optional<std::string>> end_reason =
        rt::watch<std::optional<std::string>>(std::nullopt).second;
    std::atomic<std::uint64_t> next_request_id{1};
    std::atomic<bool> closed{false};
    // Notified when `closed` is set while calls may be under way (`RemoteClient::stop`).
    rt::Notify stopping;
    rt::Clock clock = rt::Clock::system();
    ClientLimits limits;
};

// The thread names of a client.
inline constexpr std::string_view runtime_thread_name = "korvan-remote";
inline constexpr std::string_view close_thread_name = "korvan-remote-close";

// Waits until every client dropped so far has finished closing on its close thread, or `limit`
// has passed; answers whether they all finished.
bool wait_for_closing_clients(std::chrono::milliseconds limit);
// Waits until no client is held or closing any more, or `limit` has passed; answers whether none
// is. The program calls it before it exits, because a client still at work while the process
// tears down its libraries (TLS among them) would crash it.
bool wait_for_remote_clients(std::chrono::milliseconds limit);

class RemoteClient {
public:
    // Connects to the Mac (blocking): identity, trust decision, relay, secure connection, key
    // check, terminal service, and the two introductory requests.
    static RemoteResult<RemoteClient> connect(ConnectSettings settings);

    // The runtime of a client: exactly two workers named "korvan-remote".
    static RemoteResult<rt::Runtime> start_runtime();
    // A client over a runtime and a record made elsewhere (tests and the fake daemon).
    RemoteClient(rt::Runtime runtime, std::shared_ptr<RemoteClientShared> shared);

    RemoteClient(RemoteClient&& other) noexcept;
    RemoteClient& operator=(RemoteClient&& other) noexcept;
    // Closes: marks the client closed and hands the shutdown to "korvan-remote-close".
    ~RemoteClient();

    // Ends the client for every holder at once, without waiting: calls under way give up with
    // "the connection to the Mac is closed" and later ones are refused. The orderly close still
    // runs when the last holder lets go. Any thread.
    void stop() const noexcept;

    // Runs one operation of this client to completion on the calling thread; refuses with "the
    // connection to the Mac is closed" once the client is closed or its connection has ended.
    // Never from a runtime thread.
    template <class T>
    RemoteResult<T> block_on(boost::asio::awaitable<RemoteResult<T>> operation) const {
        if (is_closed() || !runtime_) {
            return std::unexpected(RemoteError::of("the connection to the Mac is closed"));
        }
        auto outcome = runtime_->block_on(unless_stopped(shared_, std::move(operation)));
        if (!outcome) {
            return std::unexpected(RemoteError::caused_by("the remote client task failed",
                                                          outcome.error().to_string()));
        }
        return std::move(*outcome);
    }

    bool is_closed() const;
    std::string fingerprint() const;

    RemoteResult<std::vector<RemoteTerminalInfo>> list_workspaces() const;
    RemoteResult<RemoteTerminalInfo> open_terminal() const;
    RemoteResult<Attached> attach(std::string_view terminal_id, std::uint16_t cols,
                                  std::uint16_t rows) const;

    const std::shared_ptr<RemoteClientShared>& shared() const { return shared_; }

private:
    void close() noexcept;

    // The operation, given up at once when `stop` is called.
    template <class T>
    static boost::asio::awaitable<RemoteResult<T>>
    unless_stopped(std::shared_ptr<RemoteClientShared> shared,
                   boost::asio::awaitable<RemoteResult<T>> operation) {
        const rt::NotifyTicket ticket = shared->stopping.ticket();
        if (shared->closed.load()) {
            co_return std::unexpected(RemoteError::of("the connection to the Mac is closed"));
        }
        auto picked = co_await rt::select(shared->stopping.wait(ticket), std::move(operation));
        if (picked.index() == 0) {
            co_return std::unexpected(RemoteError::of("the connection to the Mac is closed"));
        }
        co_return std::get<1>(std::move(picked));
    }

    mutable std::optional<rt::Runtime> runtime_;
    std::shared_ptr<RemoteClientShared> shared_;
};

// The pieces of the client, for its tests.

// A relay route as the connection takes it: "relay+ws" or "relay+wss", canonical.
RemoteResult<std::string> parse_relay_route(std::string_view route);

// "cmd" first, the command's fields in order, "id" last; compact, with "\n".
std::string mux_request_line(base::json::Value request, std::uint64_t id);

// The answer's data, or the refusal text.
std::expected<base::json::Value, std::string> parse_mux_response(const base::json::Value& answer);

std::vector<RemoteTerminalInfo> parse_workspace_list(const base::json::Value& data);

// One complete line of an attach stream.
struct AttachLine {
    enum class Kind { Events, Reply, Ignored, Error };
    Kind kind = Kind::Ignored;
    std::vector<AttachEvent> events;
    std::uint64_t id = 0;
    AttachReply reply;
    RemoteError error;
};
AttachLine parse_attach_event(std::string_view line);

// The sequence of the connect after the secure connection: the service multiplexer over
// `transport`, the mux-control lanes (within the request limit), "identify" and
// "set-client-info". From a runtime thread.
boost::asio::awaitable<RemoteResult<std::shared_ptr<RemoteClientShared>>>
start_client_services(std::shared_ptr<RemoteClientShared> shared,
                      std::shared_ptr<transport::ServiceMux> mux, std::string client_name);

// The client's request path: a fresh id, the request limit, the answer's data.
boost::asio::awaitable<RemoteResult<base::json::Value>>
mux_control_request(std::shared_ptr<RemoteClientShared> shared, base::json::Value request);

} // namespace korvan::remote
