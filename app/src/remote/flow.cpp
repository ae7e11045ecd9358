/*
 * Decides how a remote session connects, retries and ends, without doing any of the work itself:
 * update takes one event and the time, changes the phase and returns the effects to carry out. The
 * usual path is Start, Mint effect, Minted, Connect effect, Opened; a failure leads to
 * Reconnecting, and a Tick at or after the deadline begins the next attempt. Each attempt has its
 * own generation, by which late answers are told apart. No event leads out of Ended.
 */
#include <korvan/app/remote/flow.hpp>
#include <korvan/base/overloaded.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace korvan::app {

namespace {

using Effect = RemoteSessionFlowEffect;
using Effects = std::vector<RemoteSessionFlowEffect>;
using State = RemoteConnectionState;
using base::Overloaded;
using model::TextKey;

// Stays at the maximum, since wrapping to 0 would bring the backoff back to its shortest delay.
std::uint32_t saturating_increment(std::uint32_t value) {
    return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

// A wrapped sum would be a deadline in the past, and the next Tick would retry at once; the
// maximum keeps it in the future.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

} // namespace

std::string RemoteConnectionState::debug_string() const {
    return std::visit(Overloaded{
                          [](const Disconnected&) { return std::string("Disconnected"); },
                          [](const Connecting& c) {
                              return fmt::format("Connecting {{ attempt: {} }}", c.attempt);
                          },
                          [](const Connected&) { return std::string("Connected"); },
                          [](const Reconnecting& r) {
                              return fmt::format("Reconnecting {{ attempt: {}, retry_at_ms: {} }}",
                                                 r.attempt, r.retry_at_ms);
                          },
                          [](const Offline&) { return std::string("Offline"); },
                          [](const Ended&) { return std::string("Ended"); },
                      },
                      value);
}

// Failures 1, 2 and 3 give 1000, 2000 and 4000 ms, 5 gives 16000, and 6 or more would give 32000
// but are cut to 30000. Zero counts as one failure, and at most 5 doublings keep the shift in
// range for a large count.
std::uint64_t backoff_delay_ms(std::uint32_t failures) {
    const std::uint32_t doublings = std::min<std::uint32_t>(std::max(failures, 1U) - 1, 5);
    return std::min<std::uint64_t>(1000ULL << doublings, 30000);
}

void RemoteSessionFlow::reset() {
    // The number outlives the reset, so an answer still under way from before it cannot match the
    // next attempt, which increments first.
    const std::uint32_t kept = generation;
    *this = RemoteSessionFlow{};
    generation = kept;
}

Effects RemoteSessionFlow::connection_failed(std::uint64_t now_ms, std::string reason) {
    last_error = std::move(reason);
    // Without a network no retry is scheduled and the failure is not counted; WentOnline starts
    // the next attempt.
    if (!online) {
        phase = State::Offline{};
        return {Effect::ShowStatus{TextKey::Offline}};
    }
    failures = saturating_increment(failures);
    const std::uint64_t retry_at = saturating_add(now_ms, backoff_delay_ms(failures));
    phase = State::Reconnecting{failures, retry_at};
    return {Effect::ShowStatus{TextKey::Reconnecting}, Effect::WakeAt{retry_at}};
}

Effects RemoteSessionFlow::update(RemoteSessionFlowEvent event, std::uint64_t now_ms) {
    // Earlier failures are forgiven only once a connection has held for forgiveness_ms, tested
    // when the next event comes in, even if that event is Lost. A connection that opens and soon
    // drops therefore keeps climbing the backoff. A clock that went backwards counts as no time
    // passed.
    if (!phase.is<State::Connected>()) {
        connected_since.reset();
    } else if (connected_since &&
               (now_ms > *connected_since ? now_ms - *connected_since : 0) >= forgiveness_ms) {
        failures = 0;
        connected_since.reset();
    }
    const auto begin_attempt = [this](std::uint32_t attempt) {
        ++generation; // wraps on purpose: only equality matters
        connect_started = false;
        phase = State::Connecting{attempt};
    };
    using E = RemoteSessionFlowEvent;
    return std::visit(
        Overloaded{
            [&](E::Start&) -> Effects {
                if (!phase.is<State::Disconnected>()) {
                    return {};
                }
                if (!online) {
                    phase = State::Offline{};
                    return {Effect::ShowStatus{TextKey::Offline}};
                }
                begin_attempt(1);
                return {Effect::ShowStatus{TextKey::Connecting}, Effect::Mint{generation}};
            },
            [&](E::Minted& minted) -> Effects {
                // The connect_started test makes a second Minted of the same generation harmless:
                // it would otherwise start a second connect.
                if (!phase.is<State::Connecting>() || connect_started ||
                    minted.generation != generation) {
                    return {};
                }
                if (!minted.result) {
                    return connection_failed(now_ms,
                                             fmt::format("{}: {}", minted.result.error().code,
                                                         minted.result.error().message));
                }
                connect_started = true;
                return {Effect::Connect{std::move(minted.result->path), minted.generation}};
            },
            [&](E::Opened& opened) -> Effects {
                if (phase.is<State::Connecting>() && connect_started &&
                    opened.generation == generation) {
                    phase = State::Connected{};
                    connected_since = now_ms;
                    return {};
                }
                // A repeated Opened for the live connection must not fall through to the Close
                // below, which would end it.
                if (phase.is<State::Connected>() && opened.generation == generation) {
                    return {};
                }
                // The connection opened too late, for example after Stop or WentOffline, or for an
                // older attempt. It has no user, so the caller is told to close it.
                return {Effect::Close{opened.generation}};
            },
            [&](E::Lost& lost) -> Effects {
                // Lost also counts before Opened once the connect has started, so a connect that
                // fails goes through the same backoff as a dropped connection.
                const bool wanted = phase.is<State::Connected>() ||
                                    (phase.is<State::Connecting>() && connect_started);
                if (lost.generation != generation || !wanted) {
                    return {};
                }
                return connection_failed(now_ms, std::move(lost.reason));
            },
            [&](E::Tick&) -> Effects {
                const auto* waiting = phase.get<State::Reconnecting>();
                if (waiting == nullptr || now_ms < waiting->retry_at_ms) {
                    return {};
                }
                begin_attempt(waiting->attempt + 1);
                return {Effect::Mint{generation}};
            },
            [&](E::WentOffline&) -> Effects {
                // While Connected only this flag changes, as the connection may survive. If it is
                // lost later, connection_failed sees the flag and goes Offline instead of setting
                // a retry time.
                online = false;
                if (phase.is<State::Connecting>()) {
                    phase = State::Offline{};
                    return {Effect::Close{generation}, Effect::ShowStatus{TextKey::Offline}};
                }
                if (phase.is<State::Reconnecting>()) {
                    phase = State::Offline{};
                    return {Effect::ShowStatus{TextKey::Offline}};
                }
                return {};
            },
            [&](E::WentOnline&) -> Effects {
                online = true;
                if (!phase.is<State::Offline>()) {
                    return {};
                }
                failures = 0;
                begin_attempt(1);
                return {Effect::ShowStatus{TextKey::Connecting}, Effect::Mint{generation}};
            },
            [&](E::RemoteEnded&) -> Effects {
                if (phase.is<State::Ended>()) {
                    return {};
                }
                phase = State::Ended{};
                return {Effect::ShowStatus{TextKey::RemoteEnded}, Effect::Close{}};
            },
            [&](E::Stop&) -> Effects {
                if (phase.is<State::Ended>()) {
                    return {};
                }
                // Differs from RemoteEnded only in showing no status; a repeat of either returns
                // no effects.
                phase = State::Ended{};
                return {Effect::Close{}};
            },
        },
        event.value);
}

} // namespace korvan::app
