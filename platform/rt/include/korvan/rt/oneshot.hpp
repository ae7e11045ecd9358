/*
 * Carries a single value from one task to another through a shared state that both ends own.
 * `oneshot` makes the two ends; `send` stores the value and wakes the waiting receive, whose
 * `poll` then moves it out. Either end marks itself gone in the state when it is dropped, which is
 * how the other side comes to see `Closed`. The state's mutex guards the value, both flags and the
 * wait list.
 */
#pragma once

// A channel for one value. The receiver learns when the sender went without sending.

#include <korvan/rt/wait.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvan::rt {

namespace detail {

template <class T>
struct OneShotState {
    std::mutex lock;
    std::optional<T> value;
    // Set by a successful `send` too, not only by a drop, so it means that no value will come
    // later. Readers must therefore look at `value` first.
    bool sender_gone = false;
    bool receiver_gone = false;
    WaitList waiters;
};

} // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    OneShotSender(OneShotSender&& other) noexcept : state_(std::move(other.state_)) {}
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotSender() { drop(); }

    // Hands the value over; `Closed` (and the value dropped) when the receiver is gone.
    std::expected<void, Closed> send(T value) {
        // Taking the state out makes the sender single-use: a second `send` finds null and returns
        // `Closed`, and the destructor has nothing left to mark. The local pointer is declared
        // before the guard, so the state outlives the unlock.
        auto state = std::exchange(state_, nullptr);
        if (!state) {
            return std::unexpected(Closed{});
        }
        std::lock_guard guard(state->lock);
        state->sender_gone = true;
        if (state->receiver_gone) {
            return std::unexpected(Closed{});
        }
        state->value.emplace(std::move(value));
        state->waiters.wake_all();
        return {};
    }

    // Also true once this sender has sent or been moved from. False is only a snapshot, as the
    // receiver may go right after the unlock.
    bool is_closed() const {
        if (!state_) {
            return true;
        }
        std::lock_guard guard(state_->lock);
        return state_->receiver_gone;
    }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
        : state_(std::move(state)) {}

    void drop() noexcept {
        if (!state_) {
            return;
        }
        std::lock_guard guard(state_->lock);
        state_->sender_gone = true;
        state_->waiters.wake_all();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

// Waits for the value. A source; `Closed` when the sender went without sending.
template <class T>
class OneShotRecv : public detail::Awaitable<OneShotRecv<T>> {
public:
    using value_type = std::expected<T, Closed>;

    explicit OneShotRecv(detail::OneShotState<T>* state) : state_(state) {}

    std::optional<value_type> poll(detail::WaitNode& node) {
        std::lock_guard guard(state_->lock);
        // Checked before `sender_gone`, which is already true after a send; the other order would
        // report `Closed` and lose the value.
        if (state_->value) {
            state_->waiters.remove(node);
            value_type value(std::move(*state_->value));
            // Moving from the optional leaves it engaged, so without the reset a second receive
            // would get a moved-from value instead of `Closed`.
            state_->value.reset();
            return value;
        }
        if (state_->sender_gone) {
            state_->waiters.remove(node);
            // The wait is over with an error here, whereas a bare `nullopt` means it is still
            // pending.
            return value_type(std::unexpected(Closed{}));
        }
        state_->waiters.push_back(node);
        return std::nullopt;
    }

    void cancel(detail::WaitNode& node) noexcept {
        std::lock_guard guard(state_->lock);
        state_->waiters.remove(node);
    }

private:
    detail::OneShotState<T>* state_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    OneShotReceiver(OneShotReceiver&& other) noexcept : state_(std::move(other.state_)) {}
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotReceiver() { drop(); }

    // The receiver must outlive the wait. The value is taken once.
    OneShotRecv<T> recv() { return OneShotRecv<T>(state_.get()); }

    std::expected<T, TryRecvError> try_recv() {
        std::lock_guard guard(state_->lock);
        if (state_->value) {
            T value(std::move(*state_->value));
            state_->value.reset();
            return value;
        }
        return std::unexpected(state_->sender_gone ? TryRecvError::Closed : TryRecvError::Empty);
    }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
        : state_(std::move(state)) {}

    void drop() noexcept {
        if (!state_) {
            return;
        }
        // Declared outside the locked scope so that the destructor of an unreceived value runs
        // after the unlock.
        std::optional<T> dropped;
        {
            std::lock_guard guard(state_->lock);
            state_->receiver_gone = true;
            dropped.swap(state_->value);
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

} // namespace korvan::rt
