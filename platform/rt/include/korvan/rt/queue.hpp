#pragma once

// Multi-producer, single-consumer queues.
//
// Items leave in the order they entered. A bounded queue holds at most `capacity` items counting
// reserved slots; senders that wait for room are served in the order they started waiting, and an
// offer that does not wait never overtakes them. The queue ends for the receiver only once every
// sender (and every unused reservation) is gone AND every queued item has been received: items
// queued before the senders went are still delivered. The receiver may close the queue early:
// senders then fail at once while the receiver still takes what is queued. Dropping the receiver
// closes the queue and drops the queued items.
//
// Any thread may send; items are destroyed outside the queue's lock.

#include <korvan/base/result.hpp>
#include <korvan/rt/wait.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvan::rt {

namespace detail {

template <class T>
class QueueState {
public:
    explicit QueueState(std::size_t capacity) : capacity_(capacity) {}

    std::mutex lock;
    std::deque<T> items;
    std::size_t capacity_;
    std::size_t reserved = 0;
    std::size_t senders = 1;
    bool receiver_closed = false;
    WaitList send_waiters;
    WaitList receive_waiters;

    std::size_t free_slots() const { return capacity_ - items.size() - reserved; }

    // Under the lock: one more slot is free; it goes to the first waiting sender, if any.
    void slot_freed() {
        if (!send_waiters.empty() && !receiver_closed) {
            ++reserved;
            ++senders;
            send_waiters.grant_front();
        }
    }

    void add_sender() {
        std::lock_guard guard(lock);
        ++senders;
    }

    void remove_sender() {
        std::lock_guard guard(lock);
        if (--senders == 0) {
            receive_waiters.wake_all();
        }
    }

    // Under the lock.
    void push(T&& item) {
        items.push_back(std::move(item));
        receive_waiters.wake_all();
    }

    std::expected<void, TrySendError> try_send(T& item) {
        std::lock_guard guard(lock);
        if (receiver_closed) {
            return std::unexpected(TrySendError::Closed);
        }
        if (free_slots() == 0 || !send_waiters.empty()) {
            return std::unexpected(TrySendError::Full);
        }
        push(std::move(item));
        return {};
    }

    void close() {
        std::lock_guard guard(lock);
        receiver_closed = true;
        send_waiters.wake_all();
    }
};

} // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

// A reserved slot of a bounded queue: `send` puts an item there without waiting. Dropping it
// unused frees the slot. It counts as a sender until it is used or dropped.
template <class T>
class Permit {
public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Permit() { release(); }

    // Queues the item. When the receiver has closed the queue meanwhile, the item is dropped.
    void send(T item) {
        base::invariant(state_ != nullptr, "a queue permit is used once");
        auto state = std::move(state_);
        std::lock_guard guard(state->lock);
        --state->reserved;
        if (!state->receiver_closed) {
            state->push(std::move(item));
        }
        if (--state->senders == 0) {
            state->receive_waiters.wake_all();
        }
    }

    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    template <class U>
    friend class ReserveSource;
    friend class Sender<T>;
    explicit Permit(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) {
            return;
        }
        auto state = std::move(state_);
        std::lock_guard guard(state->lock);
        --state->reserved;
        state->slot_freed();
        if (--state->senders == 0) {
            state->receive_waiters.wake_all();
        }
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

// Waits for a free slot of a bounded queue. A source; its value is the permit, or `Closed` once
// the receiver has closed the queue or is gone.
template <class T>
class ReserveSource : public detail::Awaitable<ReserveSource<T>> {
public:
    using value_type = std::expected<Permit<T>, Closed>;

    explicit ReserveSource(std::shared_ptr<detail::QueueState<T>> state)
        : state_(std::move(state)) {}

    std::optional<value_type> poll(detail::WaitNode& node) {
        std::lock_guard guard(state_->lock);
        if (node.granted) {
            node.granted = false;
            return value_type(Permit<T>(state_));
        }
        if (state_->receiver_closed) {
            state_->send_waiters.remove(node);
            return value_type(std::unexpected(Closed{}));
        }
        if (!node.linked && state_->free_slots() > 0 && state_->send_waiters.empty()) {
            ++state_->reserved;
            ++state_->senders;
            return value_type(Permit<T>(state_));
        }
        state_->send_waiters.push_back(node);
        return std::nullopt;
    }

    void cancel(detail::WaitNode& node) noexcept {
        std::lock_guard guard(state_->lock);
        state_->send_waiters.remove(node);
        if (node.granted) {
            // A slot handed over but never taken goes to the next waiter.
            node.granted = false;
            --state_->reserved;
            --state_->senders;
            state_->slot_freed();
        }
    }

private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

// Reserves a slot and sends; the item is dropped if the wait is abandoned.
template <class T>
class SendSource : public detail::Awaitable<SendSource<T>> {
public:
    using value_type = std::expected<void, Closed>;

    SendSource(std::shared_ptr<detail::QueueState<T>> state, T item)
        : reserve_(std::move(state)), item_(std::move(item)) {}

    std::optional<value_type> poll(detail::WaitNode& node) {
        auto permit = reserve_.poll(node);
        if (!permit) {
            return std::nullopt;
        }
        if (!*permit) {
            return value_type(std::unexpected(Closed{}));
        }
        (*permit)->send(std::move(*item_));
        item_.reset();
        return value_type();
    }
    void cancel(detail::WaitNode& node) noexcept { reserve_.cancel(node); }

private:
    ReserveSource<T> reserve_;
    std::optional<T> item_;
};

// The sending side of a bounded queue. Copies are further senders.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            state_->add_sender();
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() {
        if (state_) {
            state_->remove_sender();
        }
    }

    // Waits for room, then queues the item; `Closed` when the receiver closed the queue.
    SendSource<T> send(T item) const { return SendSource<T>(state_, std::move(item)); }
    // Waits for room and keeps it: the permit queues an item later without waiting.
    ReserveSource<T> reserve() const { return ReserveSource<T>(state_); }
    // Queues the item only if that needs no wait. `Full` also when senders are already waiting.
    std::expected<void, TrySendError> try_send(T item) const { return state_->try_send(item); }
    std::expected<Permit<T>, TrySendError> try_reserve() const {
        std::lock_guard guard(state_->lock);
        if (state_->receiver_closed) {
            return std::unexpected(TrySendError::Closed);
        }
        if (state_->free_slots() == 0 || !state_->send_waiters.empty()) {
            return std::unexpected(TrySendError::Full);
        }
        ++state_->reserved;
        ++state_->senders;
        return Permit<T>(state_);
    }
    bool is_closed() const {
        std::lock_guard guard(state_->lock);
        return state_->receiver_closed;
    }
    std::size_t capacity() const { return state_->capacity_; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> bounded_queue(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::QueueState<T>> state_;
};

// The sending side of an unbounded queue: sending never waits. Copies are further senders.
template <class T>
class UnboundedSender {
public:
    UnboundedSender() = default;
    UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
        if (state_) {
            state_->add_sender();
        }
    }
    UnboundedSender(UnboundedSender&& other) noexcept : state_(std::move(other.state_)) {}
    UnboundedSender& operator=(UnboundedSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~UnboundedSender() {
        if (state_) {
            state_->remove_sender();
        }
    }

    // Queues the item; `Closed` (and the item dropped) when the receiver closed the queue.
    std::expected<void, Closed> send(T item) const {
        if (!state_->try_send(item)) {
            return std::unexpected(Closed{});
        }
        return {};
    }
    bool is_closed() const {
        std::lock_guard guard(state_->lock);
        return state_->receiver_closed;
    }

private:
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_queue();
    explicit UnboundedSender(std::shared_ptr<detail::QueueState<T>> state)
        : state_(std::move(state)) {}
    std::shared_ptr<detail::QueueState<T>> state_;
};

// Waits for the next item. A source; none means the queue has ended.
template <class T>
class RecvSource : public detail::Awaitable<RecvSource<T>> {
public:
    using value_type = std::optional<T>;

    explicit RecvSource(detail::QueueState<T>* state) : state_(state) {}

    std::optional<value_type> poll(detail::WaitNode& node) {
        std::lock_guard guard(state_->lock);
        if (!state_->items.empty()) {
            state_->receive_waiters.remove(node);
            value_type item(std::move(state_->items.front()));
            state_->items.pop_front();
            state_->slot_freed();
            return item;
        }
        if (state_->senders == 0 || state_->receiver_closed) {
            state_->receive_waiters.remove(node);
            return std::optional<value_type>(std::in_place, std::nullopt);
        }
        state_->receive_waiters.push_back(node);
        return std::nullopt;
    }

    void cancel(detail::WaitNode& node) noexcept {
        std::lock_guard guard(state_->lock);
        state_->receive_waiters.remove(node);
    }

private:
    detail::QueueState<T>* state_;
};

// The receiving side of a queue; one owner.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { drop(); }

    // The receiver must outlive the wait.
    RecvSource<T> recv() { return RecvSource<T>(state_.get()); }

    std::expected<T, TryRecvError> try_recv() {
        std::lock_guard guard(state_->lock);
        if (!state_->items.empty()) {
            T item(std::move(state_->items.front()));
            state_->items.pop_front();
            state_->slot_freed();
            return item;
        }
        if (state_->senders == 0 || state_->receiver_closed) {
            return std::unexpected(TryRecvError::Closed);
        }
        return std::unexpected(TryRecvError::Empty);
    }

    // No further item can be sent; what is queued can still be received.
    void close() { state_->close(); }

    std::size_t size() const {
        std::lock_guard guard(state_->lock);
        return state_->items.size();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> bounded_queue(std::size_t capacity);
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_queue();
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    void drop() noexcept {
        if (!state_) {
            return;
        }
        std::deque<T> dropped;
        {
            std::lock_guard guard(state_->lock);
            state_->receiver_closed = true;
            dropped.swap(state_->items);
            state_->send_waiters.wake_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue of at most `capacity` items (at least 1: a queue without room is a broken invariant).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_queue(std::size_t capacity) {
    base::invariant(capacity > 0, "a bounded queue needs room for one item");
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_queue() {
    auto state = std::make_shared<detail::QueueState<T>>(std::numeric_limits<std::size_t>::max());
    return {UnboundedSender<T>(state), Receiver<T>(state)};
}

} // namespace korvan::rt
