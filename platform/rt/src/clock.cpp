/*
 * Provides sleeps and deadline arithmetic over either the steady clock or a hand-driven one,
 * chosen by whether `manual_` is set. On the manual clock a Sleep queues its node in shared state,
 * and `advance` moves the time and wakes the sleepers that are due. On the steady clock it arms an
 * Asio timer instead. One lock guards the manual time and its queue.
 */
#include <korvan/rt/clock.hpp>

#include <limits>

namespace korvan::rt {

namespace {

using Rep = Duration::rep;

Duration clamp_non_negative(Duration duration) {
    return duration < Duration::zero() ? Duration::zero() : duration;
}

} // namespace

std::optional<Instant> checked_add(Instant instant, Duration duration) noexcept {
    duration = clamp_non_negative(duration);
    // Subtracts from the maximum because adding first could overflow the signed count. The clamp
    // to zero keeps this subtraction in range as well.
    if (instant.time_since_epoch() > Instant::max().time_since_epoch() - duration) {
        return std::nullopt;
    }
    return instant + duration;
}

Instant saturating_add(Instant instant, Duration duration) noexcept {
    return checked_add(instant, duration).value_or(Instant::max());
}

Duration saturating_duration(std::uint64_t seconds, std::uint32_t nanoseconds) noexcept {
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
    constexpr std::uint64_t per_second = 1'000'000'000;
    static_assert(std::is_same_v<Duration, std::chrono::nanoseconds>);
    // The signed 64-bit maximum is 9223372036854775807, so 9223372036 seconds still fit and leave
    // room for 854775807 nanoseconds. One nanosecond more gives the maximum.
    if (seconds > limit / per_second) {
        return Duration::max();
    }
    const std::uint64_t whole = seconds * per_second;
    if (nanoseconds > limit - whole) {
        return Duration::max();
    }
    return Duration(static_cast<Rep>(whole + nanoseconds));
}

Sleep::Sleep(std::shared_ptr<detail::ManualClockState> manual, Instant deadline)
    : manual_(std::move(manual)), deadline_(deadline) {}

Sleep::~Sleep() = default;

std::optional<Sleep::value_type> Sleep::poll(detail::WaitNode& node) {
    if (manual_) {
        std::lock_guard guard(manual_->lock);
        if (manual_->now >= deadline_) {
            manual_->sleepers.remove(node);
            return std::monostate{};
        }
        // A repeated poll leaves a queued node as it is, so `wait_for_sleepers` is notified only
        // when a sleeper is added.
        if (!node.linked) {
            node.amount = static_cast<std::uint64_t>(deadline_.time_since_epoch().count());
            manual_->sleepers.push_back(node);
            manual_->sleepers_changed.notify_all();
        }
        return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline_) {
        return std::monostate{};
    }
    if (!timer_) {
        timer_ = std::make_shared<detail::SleepTimer>(node.target->executor());
        timer_->target = node.target;
        timer_->timer.expires_at(deadline_);
        // The handler shares ownership of the timer state, so it may run after the Sleep has let
        // go of it. It ignores the error code, so a cancelled wait gets here too and `target`
        // alone decides whether to wake.
        timer_->timer.async_wait([timer = timer_](const boost::system::error_code&) {
            std::lock_guard guard(timer->lock);
            if (timer->target != nullptr) {
                timer->target->wake();
            }
        });
    }
    return std::nullopt;
}

void Sleep::cancel(detail::WaitNode& node) noexcept {
    if (manual_) {
        std::lock_guard guard(manual_->lock);
        if (node.linked) {
            manual_->sleepers.remove(node);
            manual_->sleepers_changed.notify_all();
        }
        return;
    }
    if (timer_) {
        {
            std::lock_guard guard(timer_->lock);
            // Cleared before the timer is cancelled, because the handler still runs afterwards and
            // must find no target.
            timer_->target = nullptr;
        }
        timer_->timer.cancel();
        timer_.reset();
    }
}

Clock Clock::system() {
    return Clock(nullptr);
}

Instant Clock::now() const {
    if (manual_) {
        std::lock_guard guard(manual_->lock);
        return manual_->now;
    }
    return std::chrono::steady_clock::now();
}

Sleep Clock::sleep_until(Instant deadline) const {
    return Sleep(manual_, deadline);
}

Sleep Clock::sleep_for(Duration duration) const {
    return Sleep(manual_, deadline_after(duration));
}

Instant Clock::deadline_after(Duration duration) const {
    return saturating_add(now(), duration);
}

ManualClock::ManualClock() : state_(std::make_shared<detail::ManualClockState>()) {
    state_->now = std::chrono::steady_clock::now();
}

Clock ManualClock::clock() const {
    return Clock(state_);
}

Instant ManualClock::now() const {
    std::lock_guard guard(state_->lock);
    return state_->now;
}

void ManualClock::advance(Duration duration) {
    std::lock_guard guard(state_->lock);
    state_->now = saturating_add(state_->now, duration);
    const auto now = static_cast<std::uint64_t>(state_->now.time_since_epoch().count());
    // Uses the same boundary as `Sleep::poll`: when time moves from 100 to 150, a sleeper due at
    // 150 wakes and one due at 151 stays.
    state_->sleepers.wake_if([now](const detail::WaitNode& node) { return node.amount <= now; });
    state_->sleepers_changed.notify_all();
}

// Jumps to the earliest queued deadline: with 300, 120 and 200 waiting, time moves to 120. Without
// sleepers time stands still and the result is empty.
std::optional<Instant> ManualClock::advance_to_next_deadline() {
    std::optional<Instant> next;
    {
        std::lock_guard guard(state_->lock);
        for (const detail::WaitNode* node = state_->sleepers.front(); node != nullptr;
             node = node->next) {
            const Instant deadline{Duration(static_cast<Duration::rep>(node->amount))};
            if (!next || deadline < *next) {
                next = deadline;
            }
        }
    }
    if (next) {
        // Both calls take the lock themselves, so it has to be released by now. A deadline already
        // passed gives a negative step, which counts as zero.
        advance(*next - now());
    }
    return next;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard guard(state_->lock);
    return state_->sleepers.size();
}

// The limit runs in real time, not manual time. The result is false if too few sleepers are queued
// when it expires.
bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_limit) const {
    std::unique_lock guard(state_->lock);
    return state_->sleepers_changed.wait_for(guard, real_limit,
                                             [&] { return state_->sleepers.size() >= count; });
}

} // namespace korvan::rt
