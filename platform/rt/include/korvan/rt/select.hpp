#pragma once

// Waiting for the first of several things, in a fixed order, and time limits.
//
// `select(a, b, ...)` takes sources (queues, watches, locks, sleeps, joins, ...) and
// `asio::awaitable`s. Whenever it is woken it asks its branches in the order given and takes the
// first ready one; its value comes back as `std::variant<A, B, ...>` whose index names the branch.
// A source that loses gives nothing up (a queued item stays queued, a lock handed over is passed
// on). An awaitable branch runs as a child coroutine on the task's strand; when another branch
// wins it is cancelled and awaited before `select` returns, and whatever it had done is lost, so
// put only abandonable work there (a link send, a sleep). An exception leaving an awaitable
// branch that wins is rethrown.

#include <korvan/rt/clock.hpp>
#include <korvan/rt/wait.hpp>

#include <expected>
#include <variant>

namespace korvan::rt {

template <detail::Branch... Branches>
asio::awaitable<std::variant<detail::branch_value_t<Branches>...>> select(Branches... branches) {
    auto outcome = co_await detail::SelectWait<Branches...>(std::move(branches)...);
    if (outcome.index() == 1) {
        std::rethrow_exception(std::get<1>(std::move(outcome)));
    }
    co_return std::get<0>(std::move(outcome));
}

// A time limit passed.
struct TimedOut {
    friend bool operator==(TimedOut, TimedOut) = default;
};

namespace detail {
template <class B>
using limited_t =
    std::conditional_t<std::is_same_v<B, asio::awaitable<void>>, void, branch_value_t<B>>;
}

// Waits for `branch` until `deadline` on `clock`. When both are ready at once the branch wins.
template <detail::Branch B>
asio::awaitable<std::expected<detail::limited_t<B>, TimedOut>> until(Clock clock, Instant deadline,
                                                                     B branch) {
    auto outcome = co_await select(std::move(branch), clock.sleep_until(deadline));
    if (outcome.index() == 1) {
        co_return std::unexpected(TimedOut{});
    }
    if constexpr (std::is_void_v<detail::limited_t<B>>) {
        co_return std::expected<void, TimedOut>();
    } else {
        co_return std::get<0>(std::move(outcome));
    }
}

// Waits for `branch` at most `limit` on `clock`.
template <detail::Branch B>
asio::awaitable<std::expected<detail::limited_t<B>, TimedOut>> timeout(Clock clock, Duration limit,
                                                                       B branch) {
    const Instant deadline = clock.deadline_after(limit);
    co_return co_await until(std::move(clock), deadline, std::move(branch));
}

} // namespace korvan::rt
