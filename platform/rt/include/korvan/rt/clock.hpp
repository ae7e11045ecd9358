#pragma once

// Time for tasks: the monotonic clock, sleeping until an instant, and a manual clock for tests.
// Code that waits takes a `Clock` and never reads the time any other way, so a test hands it a
// manual clock and moves time forward itself instead of sleeping.

#include <korvan/rt/wait.hpp>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace korvan::rt {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// `instant + duration`, or none when the sum cannot be represented (negative durations count as
// zero).
std::optional<Instant> checked_add(Instant instant, Duration duration) noexcept;
// `instant + duration`, staying at the latest representable instant instead of overflowing.
Instant saturating_add(Instant instant, Duration duration) noexcept;
// A duration given as whole seconds and nanoseconds; one too long for `Duration` (whose count is
// a signed 64-bit number of nanoseconds, about 292 years) becomes the longest one.
Duration saturating_duration(std::uint64_t seconds, std::uint32_t nanoseconds) noexcept;

namespace detail {
struct ManualClockState;
struct SleepTimer;
} // namespace detail

// Waits until the clock reaches an instant. A source: `co_await clock.sleep_until(t)`, or a
// branch of `select`.
class Sleep : public detail::Awaitable<Sleep> {
public:
    using value_type = std::monostate;

    Sleep(Sleep&&) noexcept = default;
    Sleep& operator=(Sleep&&) noexcept = default;
    ~Sleep();

    std::optional<value_type> poll(detail::WaitNode& node);
    void cancel(detail::WaitNode& node) noexcept;

private:
    friend class Clock;
    Sleep(std::shared_ptr<detail::ManualClockState> manual, Instant deadline);

    std::shared_ptr<detail::ManualClockState> manual_;
    Instant deadline_;
    std::shared_ptr<detail::SleepTimer> timer_;
};

// The monotonic clock (`Clock::system()`) or a manual one (`ManualClock::clock()`). A small
// handle: copy it freely.
class Clock {
public:
    static Clock system();

    Instant now() const;
    Sleep sleep_until(Instant deadline) const;
    Sleep sleep_for(Duration duration) const;
    // now + duration, saturating.
    Instant deadline_after(Duration duration) const;
    bool is_manual() const noexcept { return manual_ != nullptr; }

private:
    friend class ManualClock;
    explicit Clock(std::shared_ptr<detail::ManualClockState> manual) : manual_(std::move(manual)) {}
    std::shared_ptr<detail::ManualClockState> manual_;
};

// A clock that moves only when told to. It starts at the real monotonic time of its creation;
// sleepers whose deadline is reached by `advance` wake on their own executors.
class ManualClock {
public:
    ManualClock();

    Clock clock() const;
    Instant now() const;
    void advance(Duration duration);
    // Moves to the earliest deadline of a sleeper, when there is one, and reports it.
    std::optional<Instant> advance_to_next_deadline();
    // Sleepers currently waiting on the clock.
    std::size_t sleepers() const;
    // Blocks the calling thread (a test's, never a task's) until at least `count` sleepers wait,
    // or until `real_limit` of real time has passed; reports whether they did.
    bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_limit) const;

private:
    std::shared_ptr<detail::ManualClockState> state_;
};

namespace detail {

struct ManualClockState {
    mutable std::mutex lock;
    mutable std::condition_variable sleepers_changed;
    Instant now;
    WaitList sleepers;
};

// The system clock's timer of one sleep: it wakes the node's target unless the sleep was
// cancelled first.
struct SleepTimer {
    explicit SleepTimer(const Executor& executor) : timer(executor) {}
    std::mutex lock;
    WakeTarget* target = nullptr;
    asio::steady_timer timer;
};

} // namespace detail

} // namespace korvan::rt
