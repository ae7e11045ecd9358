#pragma once

// A latest-value channel. Senders replace the value; each receiver remembers the version it has
// seen and waits for a newer one. A receiver made by `subscribe` has seen the value current at
// that moment. Waiting for a change also ends when every sender is gone (after any unseen change
// has been reported). Any thread may send; the value is copied out, never lent.

#include <korvan/rt/wait.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvan::rt {

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    mutable std::mutex lock;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    std::size_t receivers = 0;
    WaitList waiters;
};

} // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
    WatchSender() = default;
    WatchSender(const WatchSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard guard(state_->lock);
            ++state_->senders;
        }
    }
    WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
    WatchSender& operator=(WatchSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~WatchSender() {
        if (!state_) {
            return;
        }
        std::lock_guard guard(state_->lock);
        if (--state_->senders == 0) {
            state_->waiters.wake_all();
        }
    }

    // Publishes the value if some receiver exists; otherwise drops it and reports `Closed`.
    std::expected<void, Closed> send(T value) const {
        std::unique_lock guard(state_->lock);
        if (state_->receivers == 0) {
            guard.unlock();
            return std::unexpected(Closed{});
        }
        publish(guard, value);
        return {};
    }

    // Publishes the value whether or not anyone receives it, and returns the value it replaced.
    T send_replace(T value) const {
        std::unique_lock guard(state_->lock);
        publish(guard, value);
        return value;
    }

    T borrow() const {
        std::lock_guard guard(state_->lock);
        return state_->value;
    }
    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const;
    std::size_t receiver_count() const {
        std::lock_guard guard(state_->lock);
        return state_->receivers;
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    // Swaps the new value in, so the old one leaves in `value` and dies outside the lock.
    void publish(std::unique_lock<std::mutex>& guard, T& value) const {
        std::swap(state_->value, value);
        ++state_->version;
        state_->waiters.wake_all();
        guard.unlock();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

// Waits for a version newer than the receiver's. A source; `Closed` when every sender is gone
// and no unseen version is left. Taking a change marks it seen.
template <class T>
class WatchChanged : public detail::Awaitable<WatchChanged<T>> {
public:
    using value_type = std::expected<void, Closed>;

    explicit WatchChanged(WatchReceiver<T>* receiver) : receiver_(receiver) {}

    std::optional<value_type> poll(detail::WaitNode& node);
    void cancel(detail::WaitNode& node) noexcept;

private:
    WatchReceiver<T>* receiver_;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
        if (state_) {
            std::lock_guard guard(state_->lock);
            ++state_->receivers;
        }
    }
    WatchReceiver(WatchReceiver&& other) noexcept
        : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (state_) {
            std::lock_guard guard(state_->lock);
            --state_->receivers;
        }
    }

    // The current value, without marking it seen.
    T borrow() const {
        std::lock_guard guard(state_->lock);
        return state_->value;
    }
    // The current value, marked seen.
    T borrow_and_update() {
        std::lock_guard guard(state_->lock);
        seen_ = state_->version;
        return state_->value;
    }
    bool has_changed() const {
        std::lock_guard guard(state_->lock);
        return state_->version != seen_;
    }
    bool is_closed() const {
        std::lock_guard guard(state_->lock);
        return state_->senders == 0;
    }
    // The receiver must outlive the wait.
    WatchChanged<T> changed() { return WatchChanged<T>(this); }

private:
    friend class WatchSender<T>;
    friend class WatchChanged<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);

    // Under the state's lock.
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {
        ++state_->receivers;
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard guard(state_->lock);
    return WatchReceiver<T>(state_, state_->version);
}

template <class T>
std::optional<typename WatchChanged<T>::value_type> WatchChanged<T>::poll(detail::WaitNode& node) {
    auto& state = *receiver_->state_;
    std::lock_guard guard(state.lock);
    if (state.version != receiver_->seen_) {
        state.waiters.remove(node);
        receiver_->seen_ = state.version;
        return value_type();
    }
    if (state.senders == 0) {
        state.waiters.remove(node);
        return value_type(std::unexpected(Closed{}));
    }
    state.waiters.push_back(node);
    return std::nullopt;
}

template <class T>
void WatchChanged<T>::cancel(detail::WaitNode& node) noexcept {
    auto& state = *receiver_->state_;
    std::lock_guard guard(state.lock);
    state.waiters.remove(node);
}

// A watch holding `initial` as version 0, with one sender and one receiver that has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    std::lock_guard guard(state->lock);
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

} // namespace korvan::rt
