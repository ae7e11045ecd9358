#pragma once

#include <cstdint>
#include <limits>

namespace korvan::model::detail {

// `time_ms` + `delay_ms`, saturating: the reducers' clocks stop at the largest value, and so do
// the due times computed from them.
constexpr std::uint64_t later(std::uint64_t time_ms, std::uint64_t delay_ms) {
    return time_ms > std::numeric_limits<std::uint64_t>::max() - delay_ms
               ? std::numeric_limits<std::uint64_t>::max()
               : time_ms + delay_ms;
}

} // namespace korvan::model::detail
