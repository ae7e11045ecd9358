/*
 * Reads the steady clock in whole milliseconds; its zero point is unspecified, so only differences
 * between readings carry meaning.
 */
#include <korvan/base/clock.hpp>

#include <chrono>

namespace korvan::base {

std::uint64_t monotonic_ms() noexcept {
    const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count());
}

} // namespace korvan::base
