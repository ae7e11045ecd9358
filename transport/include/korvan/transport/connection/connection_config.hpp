#pragma once

// The settings of one reconnecting connection: how reconnection backs off, how heartbeats probe a
// silent peer, the per-lane limits of the logical session and how lanes spread over links. They
// are fixed when the connection is made and only read afterwards.

#include <korvan/transport/wire/errors.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

namespace korvan::transport {

struct HeartbeatPolicy {
    // Pause before each round.
    Duration interval = std::chrono::seconds(5);
    // Limit of one round: probe sent and a sign of life seen.
    Duration timeout = std::chrono::seconds(15);
};

struct ReconnectPolicy {
    // Absent: unlimited.
    std::optional<std::uint32_t> max_attempts;
    Duration initial_delay = std::chrono::milliseconds(250);
    // The base wait doubles after each wait, up to this.
    Duration max_delay = std::chrono::seconds(4);
    // Limit of one attempt, and of each link's secure handshake.
    Duration attempt_timeout = std::chrono::seconds(15);
    std::optional<HeartbeatPolicy> heartbeat = HeartbeatPolicy{};
    // Total time one reconnection may take; absent: unlimited.
    std::optional<Duration> max_duration = std::chrono::seconds(30);
    // Every wait becomes a uniformly random fraction of itself.
    bool jitter = true;

    // The first failing check, as `ConnectionError::Protocol`.
    std::expected<void, ConnectionError> validate() const;
    // The wait actually taken for a base delay: the delay itself without jitter, otherwise the
    // delay times a random factor in [0, 1] drawn from 8 bytes of the system's generator.
    Duration jittered(Duration delay) const;
    // The same with the random bytes given, read as a big-endian integer.
    Duration jittered(Duration delay, std::uint64_t random) const;
};

// Per-lane limits; byte counts are of encoded frames (60 header bytes plus the payload).
struct SessionLimits {
    std::size_t replay_max_frames = 4096;
    std::size_t replay_max_bytes = 16 * 1024 * 1024;
    std::size_t window_max_frames = 64;
    std::size_t window_max_bytes = 256 * 1024;
    std::size_t outbound_max_frames = 256;
    std::size_t outbound_max_bytes = 8 * 1024 * 1024;
};

// How the four lanes spread over physical links.
enum class LinkLayout : std::uint8_t {
    SingleLink = 0,
    LinkPerLane = 1,
    SharedBulkLink = 2,
};

// Any byte other than 0 and 1 acts as `SharedBulkLink`.
LinkLayout link_layout_from_byte(std::uint8_t value);

} // namespace korvan::transport
