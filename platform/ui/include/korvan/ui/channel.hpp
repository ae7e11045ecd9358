#pragma once

// Unbounded multi-producer channels. Any thread may send without waiting; the receiver lives on the
// UI thread, drains with try_recv and awaits with `co_await receiver.recv()`, which wakes the UI
// thread once when data arrives. The channel closes when every sender is gone.

#include <korvan/ui/task.hpp>

#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvan::ui {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::coroutine_handle<> waiter;

    void wake_locked(std::unique_lock<std::mutex>& lock) {
        if (!waiter) {
            return;
        }
        std::coroutine_handle<> handle = std::exchange(waiter, {});
        lock.unlock();
        post_to_ui_thread([handle] { handle.resume(); });
    }
};

} // namespace detail

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { drop(); }

    // Queues `value`; false when the receiver is gone (the value is dropped).
    bool send(T value) {
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) {
            return false;
        }
        state_->queue.push_back(std::move(value));
        state_->wake_locked(lock);
        return true;
    }

    // How many values wait for the receiver (none once it is gone): a producer that must not
    // outrun it can wait on this.
    std::size_t queued() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void drop() {
        if (!state_) {
            return;
        }
        {
            std::unique_lock lock(state_->mutex);
            if (--state_->senders == 0) {
                state_->wake_locked(lock);
            }
        }
        // Last: when this was the last handle the state (and its mutex) goes with it, so the
        // lock must be released by then.
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->queue.clear();
        }
    }

    // The next queued value, without waiting.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) {
            return std::nullopt;
        }
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

    // True once every sender is gone and nothing is left to read.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

    class RecvAwaiter {
    public:
        explicit RecvAwaiter(detail::ChannelState<T>& state) : state_(state) {}
        bool await_ready() {
            std::lock_guard lock(state_.mutex);
            return !state_.queue.empty() || state_.senders == 0;
        }
        bool await_suspend(std::coroutine_handle<> handle) {
            std::lock_guard lock(state_.mutex);
            if (!state_.queue.empty() || state_.senders == 0) {
                return false;
            }
            state_.waiter = handle;
            return true;
        }
        // The next value, or none when the channel has closed.
        std::optional<T> await_resume() {
            std::lock_guard lock(state_.mutex);
            if (state_.queue.empty()) {
                return std::nullopt;
            }
            T value = std::move(state_.queue.front());
            state_.queue.pop_front();
            return value;
        }

    private:
        detail::ChannelState<T>& state_;
    };

    // `co_await receiver.recv()`: the next value, or none once the channel has closed.
    RecvAwaiter recv() { return RecvAwaiter(*state_); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace korvan::ui
