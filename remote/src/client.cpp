// The client handle: its runtime, the blocking entry, the attachment handle and its event
// channel, and the close that hands the orderly shutdown to a thread of its own.

#include "attach_stream.hpp"

#include <korvan/base/base64.hpp>
#include <korvan/base/thread.hpp>
#include <korvan/remote/client.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/transport/connection/connection.hpp>
#include <korvan/transport/mux/mux_client.hpp>
#include <korvan/transport/service/service.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace korvan::remote {

namespace asio = boost::asio;
using base::json::Value;

// Implements what an app holds of a connection: the client, the attachment handle and the event
// receiver. Events pass from the pump to the app through one mutex-guarded queue with a byte
// count, and commands pass from the handle to the writer under an input budget. Closing a client
// moves its runtime to a detached thread, and process-wide counts let a caller wait for such
// threads to end.
std::pair<std::uint16_t, std::uint16_t> clamp_remote_size(std::uint16_t cols,
                                                          std::uint16_t rows) noexcept {
    return {std::clamp<std::uint16_t>(cols, 2, max_remote_cols),
            std::clamp<std::uint16_t>(rows, 1, max_remote_rows)};
}

std::string debug_string(const AttachEvent& event) {
    switch (event.kind) {
    case AttachEvent::Kind::Replay:
        return fmt::format("Replay({:?})", std::string(event.bytes.begin(), event.bytes.end()));
    case AttachEvent::Kind::Output:
        return fmt::format("Output({:?})", std::string(event.bytes.begin(), event.bytes.end()));
    case AttachEvent::Kind::Resized:
        return fmt::format("Resized({}x{})", event.cols, event.rows);
    case AttachEvent::Kind::Detached:
        return "Detached";
    case AttachEvent::Kind::Ended:
        return fmt::format("Ended({:?})", event.message);
    }
    return "?";
}

// Event channel.

AttachEventSender::~AttachEventSender() {
    // A moved-from sender has no channel and must not report an end. For the others, events
    // already queued stay readable after the flag is set.
    if (!channel_) {
        return;
    }
    std::lock_guard guard(channel_->lock);
    channel_->sender_gone = true;
    channel_->changed.notify_all();
}

// send adds this sum and recv takes it off again, so it must come out the same both times or
// queued_bytes would drift. Counting the struct itself gives a cost to events without bytes, too.
std::size_t detail::event_cost(const AttachEvent& event) noexcept {
    return sizeof(AttachEvent) + event.bytes.size() + event.message.size();
}

// Does not check the budget: the pump asks has_room before it reads more, and an event already
// read is queued even if it goes over. A receiver that has gone is the one case refused.
bool AttachEventSender::send(AttachEvent event) const {
    std::lock_guard guard(channel_->lock);
    if (channel_->receiver_gone) {
        return false;
    }
    // The cost is taken before the move, which would leave the event without its bytes.
    channel_->queued_bytes += detail::event_cost(event);
    channel_->events.push_back(std::move(event));
    channel_->changed.notify_all();
    return true;
}

// A receiver that has gone counts as room, so that the pump does not wait for it.
bool AttachEventSender::has_room() const {
    std::lock_guard guard(channel_->lock);
    return channel_->receiver_gone || channel_->queued_bytes < attach_event_budget;
}

bool AttachEventSender::receiver_gone() const {
    std::lock_guard guard(channel_->lock);
    return channel_->receiver_gone;
}

AttachEventReceiver& AttachEventReceiver::operator=(AttachEventReceiver&& other) noexcept {
    if (this != &other) {
        drop();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

AttachEventReceiver::~AttachEventReceiver() {
    drop();
}

void AttachEventReceiver::drop() noexcept {
    if (!channel_) {
        return;
    }
    // Declared outside the locked block, so that a long queue is freed after the lock is released.
    std::deque<AttachEvent> dropped;
    {
        std::lock_guard guard(channel_->lock);
        channel_->receiver_gone = true;
        dropped.swap(channel_->events);
        channel_->queued_bytes = 0;
    }
    // A pump waiting for room must not wait for a reader that will never come.
    channel_->room.notify_all();
    channel_.reset();
}

std::expected<AttachEvent, AttachEventReceiver::RecvError>
AttachEventReceiver::recv(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock guard(channel_->lock);
    // Queued events count as ready even when the sender has gone, so the reader drains them before
    // it is told Disconnected. Without a limit, the wait ends only on an event or on the sender's
    // end.
    const auto ready = [this] { return !channel_->events.empty() || channel_->sender_gone; };
    if (limit) {
        if (!channel_->changed.wait_for(guard, *limit, ready)) {
            return std::unexpected(RecvError::Timeout);
        }
    } else {
        channel_->changed.wait(guard, ready);
    }
    if (channel_->events.empty()) {
        return std::unexpected(RecvError::Disconnected);
    }
    AttachEvent event = std::move(channel_->events.front());
    channel_->events.pop_front();
    // The pump is woken only when this read crosses the budget. With a budget of 1000, going from
    // 1020 to 980 notifies; 1200 to 1100 is still full and 900 to 800 never was, so neither does.
    const bool was_full = channel_->queued_bytes >= attach_event_budget;
    channel_->queued_bytes -= detail::event_cost(event);
    const bool room_made = was_full && channel_->queued_bytes < attach_event_budget;
    guard.unlock();
    if (room_made) {
        channel_->room.notify_all();
    }
    return event;
}

std::size_t AttachEventReceiver::queued_bytes() const {
    std::lock_guard guard(channel_->lock);
    return channel_->queued_bytes;
}

// Attachment handle.

namespace {
RemoteError not_connected() {
    return RemoteError::of("the remote terminal is not connected");
}
} // namespace

RemoteAttachment& RemoteAttachment::operator=(RemoteAttachment&& other) noexcept {
    if (this != &other) {
        drop();
        commands_ = std::move(other.commands_);
        connected_ = std::move(other.connected_);
        surface_ = other.surface_;
        budget_ = std::move(other.budget_);
    }
    return *this;
}

RemoteAttachment::~RemoteAttachment() {
    drop();
}

// connected_ also marks a handle that still owns an attachment: a moved-from or dropped one has
// none and sends nothing. The Close lines up behind queued input, so the writer takes that input
// first.
void RemoteAttachment::drop() noexcept {
    if (!connected_) {
        return;
    }
    connected_->store(false);
    (void)commands_.send(AttachCommand{AttachCommand::Kind::Close, Value(), {}});
    connected_.reset();
    commands_ = {};
}

// The permits cover the raw input size plus attach_command_cost, so a resize, passed with 0 bytes,
// uses budget as well and many tiny commands cannot pile up unbounded. The permit travels inside
// the command and is held for as long as the command lives.
RemoteResult<void> RemoteAttachment::queue(Value request, std::size_t bytes) const {
    if (!is_connected()) {
        return std::unexpected(not_connected());
    }
    // A writer that cannot send holds its queue: past the budget, input is refused rather than
    // kept without end (and the caller, a pane's input path, never waits).
    rt::SemaphorePermit permit;
    if (budget_) {
        auto taken = budget_->permits.try_acquire(bytes + attach_command_cost);
        if (!taken) {
            return std::unexpected(RemoteError::refused(
                RemoteError::Refusal::InputBacklog,
                RemoteError::caused_by(
                    std::string(input_backlog_text),
                    fmt::format("{} bytes are still waiting to be sent", budget_->queued()))));
        }
        permit = std::move(*taken);
    }
    // A command the queue does not take gives its permits back as it goes.
    if (!commands_.send(
            AttachCommand{AttachCommand::Kind::Send, std::move(request), {}, std::move(permit)})) {
        return std::unexpected(not_connected());
    }
    return {};
}

RemoteResult<void> RemoteAttachment::send_input(std::span<const std::uint8_t> bytes) const {
    if (bytes.empty()) {
        return {};
    }
    Value request = Value::object();
    request["cmd"] = "send";
    request["surface"] = surface_;
    request["bytes"] = base::base64_encode(bytes, base::base64_standard);
    return queue(std::move(request), bytes.size());
}

RemoteResult<void> RemoteAttachment::resize(std::uint16_t cols, std::uint16_t rows) const {
    if (cols == 0 || rows == 0) {
        return std::unexpected(RemoteError::of("resize needs a non-empty grid"));
    }
    Value request = Value::object();
    request["cmd"] = "resize-surface";
    request["surface"] = surface_;
    request["cols"] = cols;
    request["rows"] = rows;
    return queue(std::move(request), 0);
}

// Unlike queue, takes no permit from the input budget. The returned receiver yields the answer, or
// nothing if the writer or the pump drops the slot first.
RemoteResult<rt::OneShotReceiver<AttachReply>>
RemoteAttachment::queue_request(Value request) const {
    auto [slot, waiter] = rt::oneshot<AttachReply>();
    if (!connected_ || !commands_.send(AttachCommand{AttachCommand::Kind::Request,
                                                     std::move(request), std::move(slot)})) {
        return std::unexpected(RemoteError::of("attach stream closed"));
    }
    return std::move(waiter);
}

// Client handle.

namespace {

// The clients that own a runtime, and the close threads still at work. Never destroyed: a close
// thread may end while the process is already tearing down its static objects.
struct LiveClients {
    std::mutex mutex;
    std::condition_variable done;
    int open = 0;
    int closing = 0;
};

LiveClients& live_clients() {
    static auto* const clients = new LiveClients;
    return *clients;
}

void client_opened() {
    const std::lock_guard lock(live_clients().mutex);
    ++live_clients().open;
}

// Both counts change under one lock. A single client goes from 1 open, 0 closing to 0 open, 1
// closing, so wait_for_remote_clients cannot catch a moment with both at 0 while the close is
// still running.
void closing_started() {
    const std::lock_guard lock(live_clients().mutex);
    --live_clients().open;
    ++live_clients().closing;
}

// The only place that wakes the waiters. That is enough, because a client leaves the open count
// through closing_started, and close() follows that with this call.
void closing_finished() {
    LiveClients& clients = live_clients();
    const std::lock_guard lock(clients.mutex);
    --clients.closing;
    clients.done.notify_all();
}

} // namespace

RemoteResult<rt::Runtime> RemoteClient::start_runtime() {
    auto runtime =
        rt::Runtime::start({.worker_threads = 2, .thread_name = std::string(runtime_thread_name)});
    if (!runtime) {
        return std::unexpected(RemoteError::caused_by("could not start the remote client runtime",
                                                      runtime.error().message()));
    }
    return std::move(*runtime);
}

// Counted as open here and taken off by close(). The move operations leave the count alone, since
// it follows the runtime and not the object.
RemoteClient::RemoteClient(rt::Runtime runtime, std::shared_ptr<RemoteClientShared> shared)
    : runtime_(std::move(runtime)), shared_(std::move(shared)) {
    client_opened();
}

RemoteClient::RemoteClient(RemoteClient&& other) noexcept
    : runtime_(std::move(other.runtime_)), shared_(std::move(other.shared_)) {
    // A moved-from optional still holds a value. Without this reset, the other client's destructor
    // would find a runtime to close and lower the open count a second time.
    other.runtime_.reset();
}

RemoteClient& RemoteClient::operator=(RemoteClient&& other) noexcept {
    if (this != &other) {
        close();
        runtime_ = std::move(other.runtime_);
        other.runtime_.reset();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

RemoteClient::~RemoteClient() {
    close();
}

bool RemoteClient::is_closed() const {
    return !shared_ || shared_->closed.load() || shared_->end_reason.borrow().has_value();
}

std::string RemoteClient::fingerprint() const {
    return shared_ ? shared_->fingerprint : std::string();
}

namespace {

// Drops the outcome, so a step that fails or times out does not keep the next one from running.
template <class Step>
asio::awaitable<void> bounded_step(rt::Clock clock, std::chrono::seconds limit, Step step) {
    (void)co_await rt::timeout(std::move(clock), limit, std::move(step));
}

asio::awaitable<void> ignore_mux_close(std::shared_ptr<transport::MuxClient> client) {
    (void)co_await client->close();
}

asio::awaitable<void>
ignore_connection_shutdown(std::shared_ptr<transport::Connection> connection) {
    (void)co_await connection->shutdown();
}

asio::awaitable<void> mux_shutdown(std::shared_ptr<transport::ServiceMux> mux) {
    co_await mux->shutdown();
}

// Mux client, connection, multiplexer, in that order, each within its own limit.
asio::awaitable<std::monostate>
shutdown_remote_connection(std::shared_ptr<RemoteClientShared> shared) {
    // The limit is per step and not for the whole: at 2 seconds each, three stuck steps take about
    // 6.
    const auto limit = shared->limits.close_step;
    if (shared->mux_client) {
        co_await bounded_step(shared->clock, limit, ignore_mux_close(shared->mux_client));
    }
    if (shared->connection) {
        co_await bounded_step(shared->clock, limit, ignore_connection_shutdown(shared->connection));
    }
    if (shared->service_mux) {
        co_await bounded_step(shared->clock, limit, mux_shutdown(shared->service_mux));
    }
    co_return std::monostate{};
}

void run_close_thread(rt::Runtime runtime, std::shared_ptr<RemoteClientShared> shared) {
    // Copied first, because shared is moved into the coroutine below while the limits are still
    // needed for the guard and for the runtime's shutdown.
    const auto limits = shared->limits;
    // The steps bound themselves; this bound only guards against a step that ignores its abort.
    (void)runtime.block_on(shutdown_remote_connection(std::move(shared)),
                           close_steps_guard(limits));
    runtime.shutdown(limits.runtime_shutdown);
}

} // namespace

// Clients that are still open do not count here. The condition is tested before any waiting, so
// with no close running it returns true at once; false means the limit passed first.
bool wait_for_closing_clients(std::chrono::milliseconds limit) {
    LiveClients& clients = live_clients();
    std::unique_lock lock(clients.mutex);
    return clients.done.wait_for(lock, limit, [&] { return clients.closing == 0; });
}

// Waits for open clients as well, so it succeeds only after their owners have closed or destroyed
// them.
bool wait_for_remote_clients(std::chrono::milliseconds limit) {
    LiveClients& clients = live_clients();
    std::unique_lock lock(clients.mutex);
    return clients.done.wait_for(lock, limit,
                                 [&] { return clients.open == 0 && clients.closing == 0; });
}

// Raises the flag and wakes those who wait on stopping; the runtime itself stays until close().
void RemoteClient::stop() const noexcept {
    if (shared_) {
        shared_->closed.store(true);
        shared_->stopping.notify_all();
    }
}

// Acts once per runtime: an empty runtime_ means closed or moved from, so a later call, the
// destructor's included, returns at once. The caller does not wait for the orderly steps, which
// run on the new thread.
void RemoteClient::close() noexcept {
    if (!runtime_) {
        return;
    }
    closing_started();
    if (!shared_) {
        // Nothing to close in order: the runtime stops here.
        runtime_.reset();
        closing_finished();
        return;
    }
    auto runtime = std::move(*runtime_);
    runtime_.reset();
    // Copied and not moved, because is_closed and fingerprint still read shared_ after the close.
    auto shared = shared_;
    shared->closed.store(true);
    try {
        auto thread = base::spawn_named_thread(
            std::string(close_thread_name),
            [runtime = std::make_shared<rt::Runtime>(std::move(runtime)), shared]() mutable {
                run_close_thread(std::move(*runtime), std::move(shared));
                // The runtime is released before the count goes down, so that a waiter who sees
                // zero does not go on while a closing runtime is still there.
                runtime.reset();
                closing_finished();
            });
        thread.detach();
    } catch (const std::system_error&) {
        // No thread: the runtime goes here, without the orderly steps.
        closing_finished();
    }
}

RemoteResult<Attached> RemoteClient::attach(std::string_view terminal_id, std::uint16_t cols,
                                            std::uint16_t rows) const {
    std::string_view digits = terminal_id;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    std::uint64_t surface = 0;
    // The digit test beside from_chars serves to name the cause. 18446744073709551616, one above
    // the 64-bit maximum, is all digits but out of range; a lone + leaves nothing to parse; -1 and
    // ++7 contain an invalid digit, while +7 is read as 7.
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), surface);
    const bool all_digits =
        !digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!all_digits || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) {
        const char* cause = all_digits ? "number too large to fit in target type"
                                       : (digits.empty() ? "cannot parse integer from empty string"
                                                         : "invalid digit found in string");
        return std::unexpected(
            RemoteError::caused_by(fmt::format("invalid terminal id {}", terminal_id), cause));
    }
    if (cols == 0 || rows == 0) {
        return std::unexpected(RemoteError::of("attach needs a non-empty grid"));
    }
    // Blocks the calling thread until the handshake succeeds, fails or runs into the attach limit.
    return block_on(attach_surface_with_timeout(shared_, surface, cols, rows));
}

} // namespace korvan::remote
