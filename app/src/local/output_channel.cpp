#include <korvan/app/output_channel.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace korvan::app {

namespace {

// Reads join the chunk at the back of the queue up to this size, so a flood of small reads costs
// one allocation and one hand-over per this many bytes, not one per read.
constexpr std::size_t kJoinedChunkBytes = 64 * 1024;

} // namespace

namespace detail {

struct OutputChannelState {
    explicit OutputChannelState(std::size_t capacity) : capacity(capacity) {}

    const std::size_t capacity;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> chunks;
    std::size_t queued_bytes = 0;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::function<void()> wake;
    // Whether a chunk waits or the sender is gone, kept beside the lock for a receiver that
    // spins on it (has_output); changed only under the lock.
    std::atomic<bool> ready = false;

    void update_ready() { ready.store(sender_gone || !chunks.empty(), std::memory_order_release); }
};

} // namespace detail

namespace {

// Runs the wake hook outside the lock, so the hook may take chunks at once.
void run_wake(detail::OutputChannelState& state, std::unique_lock<std::mutex>& guard) {
    std::function<void()> wake = state.wake;
    guard.unlock();
    if (wake) {
        wake();
    }
}

} // namespace

OutputSender& OutputSender::operator=(OutputSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

OutputSender::~OutputSender() {
    close();
}

void OutputSender::close() {
    if (!state_) {
        return;
    }
    std::unique_lock guard(state_->lock);
    state_->sender_gone = true;
    state_->update_ready();
    state_->changed.notify_all();
    run_wake(*state_, guard);
    state_.reset();
}

bool OutputSender::send(std::string_view bytes) {
    std::unique_lock guard(state_->lock);
    state_->changed.wait(
        guard, [&] { return state_->receiver_gone || state_->queued_bytes < state_->capacity; });
    if (state_->receiver_gone) {
        return false;
    }
    bool was_empty = state_->chunks.empty();
    state_->queued_bytes += bytes.size();
    if (!was_empty && state_->chunks.back().size() + bytes.size() <= kJoinedChunkBytes) {
        state_->chunks.back().append(bytes);
    } else {
        std::string chunk;
        chunk.reserve(std::max(bytes.size(), kJoinedChunkBytes));
        chunk.append(bytes);
        state_->chunks.push_back(std::move(chunk));
    }
    state_->update_ready();
    state_->changed.notify_all();
    if (was_empty) {
        run_wake(*state_, guard);
    }
    return true;
}

OutputReceiver& OutputReceiver::operator=(OutputReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

OutputReceiver::~OutputReceiver() {
    close();
}

void OutputReceiver::close() {
    if (!state_) {
        return;
    }
    {
        std::lock_guard guard(state_->lock);
        state_->receiver_gone = true;
        state_->chunks.clear();
        state_->queued_bytes = 0;
        state_->wake = nullptr;
        state_->changed.notify_all();
    }
    // When the sender has already gone this was the last handle: the state, and the lock in it,
    // go here, so the lock must have been released.
    state_.reset();
}

std::optional<std::string> OutputReceiver::receive(std::chrono::milliseconds timeout) {
    std::unique_lock guard(state_->lock);
    // A zero timeout is a poll: waiting for it would still cost a system call.
    if (timeout > std::chrono::milliseconds::zero()) {
        state_->changed.wait_for(guard, timeout,
                                 [&] { return state_->sender_gone || !state_->chunks.empty(); });
    }
    if (state_->chunks.empty()) {
        return std::nullopt;
    }
    std::string chunk = std::move(state_->chunks.front());
    state_->chunks.pop_front();
    state_->queued_bytes -= chunk.size();
    state_->update_ready();
    state_->changed.notify_all();
    return chunk;
}

std::string OutputReceiver::take_all() {
    std::lock_guard guard(state_->lock);
    std::string buffer;
    buffer.reserve(state_->queued_bytes);
    for (const auto& chunk : state_->chunks) {
        buffer += chunk;
    }
    state_->chunks.clear();
    state_->queued_bytes = 0;
    state_->update_ready();
    state_->changed.notify_all();
    return buffer;
}

bool OutputReceiver::is_closed() const {
    std::lock_guard guard(state_->lock);
    return state_->sender_gone && state_->chunks.empty();
}

bool OutputReceiver::has_output() const {
    return state_->ready.load(std::memory_order_acquire);
}

std::size_t OutputReceiver::queued_bytes() const {
    std::lock_guard guard(state_->lock);
    return state_->queued_bytes;
}

void OutputReceiver::set_wake(std::function<void()> wake) {
    std::lock_guard guard(state_->lock);
    state_->wake = std::move(wake);
}

std::pair<OutputSender, OutputReceiver> make_output_channel(std::size_t capacity_bytes) {
    auto state = std::make_shared<detail::OutputChannelState>(capacity_bytes);
    return {OutputSender(state), OutputReceiver(state)};
}

} // namespace korvan::app
