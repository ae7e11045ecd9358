#pragma once

// A counting semaphore. Waiting acquires are served in arrival order: a large request at the
// front holds back smaller ones behind it, and `try_acquire` never overtakes a waiter. A permit
// keeps the semaphore's state alive and gives its count back when dropped, on any thread.

#include <korvan/rt/wait.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvan::rt {

namespace detail {

struct SemaphoreState {
    std::mutex lock;
    std::size_t available = 0;
    WaitList waiters;

    // Under the lock: hands permits to the waiters at the front while they fit.
    void grant_waiters() noexcept;
    void release(std::size_t count) noexcept;
};

} // namespace detail

class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&& other) noexcept
        : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    ~SemaphorePermit() { release(); }

    std::size_t count() const noexcept { return count_; }
    // Gives the permits back now.
    void release() noexcept;

private:
    friend class Semaphore;
    friend class AcquireSource;
    SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
        : state_(std::move(state)), count_(count) {}
    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t count_ = 0;
};

// Waits for `count` permits. A source.
class AcquireSource : public detail::Awaitable<AcquireSource> {
public:
    using value_type = SemaphorePermit;
    AcquireSource(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
        : state_(std::move(state)), count_(count) {}
    std::optional<SemaphorePermit> poll(detail::WaitNode& node);
    void cancel(detail::WaitNode& node) noexcept;

private:
    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t count_;
};

class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    AcquireSource acquire(std::size_t count) const { return AcquireSource(state_, count); }
    // `count` permits if they are free now and nobody waits; never waits.
    std::optional<SemaphorePermit> try_acquire(std::size_t count) const;
    std::size_t available() const;

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

} // namespace korvan::rt
