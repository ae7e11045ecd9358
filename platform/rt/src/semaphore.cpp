/*
 * Hands out counted permits in strict arrival order, with the free count and the waiter queue
 * guarded by one lock. A request that cannot be met queues its node, and a later release subtracts
 * the permits on its behalf before waking it. A permit returns its count when released, which may
 * in turn serve further waiters.
 */
#include <korvan/rt/semaphore.hpp>

namespace korvan::rt {

namespace detail {

void SemaphoreState::grant_waiters() noexcept {
    // Stops at the first request that does not fit: with 4 free and requests for 5 and 1 waiting,
    // neither is served.
    while (!waiters.empty() && waiters.front()->amount <= available) {
        available -= waiters.front()->amount;
        waiters.grant_front();
    }
}

void SemaphoreState::release(std::size_t count) noexcept {
    std::lock_guard guard(lock);
    available += count;
    grant_waiters();
}

} // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

void SemaphorePermit::release() noexcept {
    if (state_) {
        // The temporary pointer keeps the state and its mutex alive until the call returns, and
        // emptying the members makes a second release do nothing.
        std::exchange(state_, nullptr)->release(std::exchange(count_, 0));
    }
}

std::optional<SemaphorePermit> AcquireSource::poll(detail::WaitNode& node) {
    std::lock_guard guard(state_->lock);
    // The count was already subtracted by grant_waiters, so it must not be taken again.
    if (node.granted) {
        node.granted = false;
        return SemaphorePermit(state_, count_);
    }
    if (!node.linked && state_->waiters.empty() && state_->available >= count_) {
        state_->available -= count_;
        return SemaphorePermit(state_, count_);
    }
    node.amount = count_;
    // A node that is already queued keeps its place.
    state_->waiters.push_back(node);
    return std::nullopt;
}

void AcquireSource::cancel(detail::WaitNode& node) noexcept {
    std::lock_guard guard(state_->lock);
    // Read before the removal changes the front.
    const bool was_first = state_->waiters.front() == &node;
    state_->waiters.remove(node);
    if (std::exchange(node.granted, false)) {
        state_->available += count_;
        state_->grant_waiters();
    } else if (was_first) {
        // A large request that leaves the front may let smaller ones behind it through.
        state_->grant_waiters();
    }
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
    state_->available = permits;
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t count) const {
    std::lock_guard guard(state_->lock);
    if (!state_->waiters.empty() || state_->available < count) {
        return std::nullopt;
    }
    state_->available -= count;
    return SemaphorePermit(state_, count);
}

std::size_t Semaphore::available() const {
    std::lock_guard guard(state_->lock);
    return state_->available;
}

} // namespace korvan::rt
