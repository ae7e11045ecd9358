#pragma once

#include <cstdint>

namespace korvan::base {

// Milliseconds on a monotonic clock since an arbitrary fixed point (the machine's boot on Linux).
// It never goes back and is not affected by changes of the wall clock.
std::uint64_t monotonic_ms() noexcept;

} // namespace korvan::base
