/*
 * Checks a reconnect policy before it is used, spreads its waits at random and turns a stored byte
 * into a link layout. An unset limit means unlimited, so only limits that are set are checked.
 * Jitter multiplies a delay by a random fraction from 0 to 1, so a wait can shrink but never grow.
 */
#include <korvan/transport/connection/connection_config.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <sys/random.h>

namespace korvan::transport {

namespace {

ConnectionError protocol(std::string text) {
    return ConnectionError{ConnectionError::Protocol{std::move(text)}};
}

std::uint64_t random_u64() {
    std::array<std::uint8_t, 8> bytes{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped.
    while (filled < bytes.size()) {
        const auto got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got <= 0) {
            // A generator that cannot answer gives no jitter rather than a wait of zero.
            return ~std::uint64_t{0};
        }
        filled += static_cast<std::size_t>(got);
    }
    std::uint64_t value = 0;
    for (const auto byte : bytes) {
        value = (value << 8) | byte;
    }
    return value;
}

} // namespace

std::expected<void, ConnectionError> ReconnectPolicy::validate() const {
    // Equal initial and maximum delays pass and give a constant base delay.
    if (initial_delay <= Duration::zero() || max_delay < initial_delay ||
        attempt_timeout <= Duration::zero()) {
        return std::unexpected(protocol(
            "reconnect delays and attempt timeout must be positive, with max delay at least "
            "initial"));
    }
    if (max_attempts && *max_attempts == 0) {
        return std::unexpected(
            protocol("reconnect maximum attempts must be positive or unlimited"));
    }
    if (max_duration && *max_duration <= Duration::zero()) {
        return std::unexpected(
            protocol("reconnect maximum duration must be positive or unlimited"));
    }
    if (heartbeat &&
        (heartbeat->interval <= Duration::zero() || heartbeat->timeout <= Duration::zero())) {
        return std::unexpected(protocol(
            "heartbeat interval and timeout must be positive when heartbeats are enabled"));
    }
    return {};
}

Duration ReconnectPolicy::jittered(Duration delay) const {
    if (!jitter) {
        return delay;
    }
    return jittered(delay, random_u64());
}

Duration ReconnectPolicy::jittered(Duration delay, std::uint64_t random) const {
    if (!jitter) {
        return delay;
    }
    // Dividing by 2^64 maps the random number to 0 through 1. For a 4 s delay, 2^63 gives 0.5 and
    // so 2 s; all ones rounds to 1 and gives the full 4 s.
    const double factor = std::ldexp(static_cast<double>(random), -64);
    const double seconds = static_cast<double>(delay.count()) / 1e9;
    const double scaled = std::nearbyint(seconds * factor * 1e9);
    // The factor is at most 1, so the product never exceeds the delay; clamp what rounding adds.
    const auto nanoseconds =
        static_cast<Duration::rep>(std::min(scaled, static_cast<double>(delay.count())));
    // Above 2^53 the delay itself may round up as a double, so the last clamp compares integers.
    return Duration(std::min(nanoseconds, delay.count()));
}

LinkLayout link_layout_from_byte(std::uint8_t value) {
    switch (value) {
    case 0:
        return LinkLayout::SingleLink;
    case 1:
        return LinkLayout::LinkPerLane;
    // Any byte other than 0 and 1 is accepted and selects the shared bulk layout.
    default:
        return LinkLayout::SharedBulkLink;
    }
}

} // namespace korvan::transport
