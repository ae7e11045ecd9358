/*
 * Shifts values byte by byte, so host byte order does not matter; callers must provide
 * sizeof(Unsigned) bytes.
 */
#pragma once

// Fixed-offset big-endian reads and writes for the binary wire formats.

#include <cstddef>
#include <cstdint>

namespace korvan::transport::detail {

template <class Unsigned>
Unsigned read_be(const std::uint8_t* at) {
    Unsigned value = 0;
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
        // Bytes 0x12 and 0x34 give 0x12, then 0x1234.
        value = static_cast<Unsigned>((value << 8) | at[i]);
    }
    return value;
}

template <class Unsigned>
void write_be(std::uint8_t* at, Unsigned value) {
    // Runs backwards because the lowest byte belongs last.
    for (std::size_t i = sizeof(Unsigned); i > 0; --i) {
        at[i - 1] = static_cast<std::uint8_t>(value & 0xFF);
        value = static_cast<Unsigned>(value >> 8);
    }
}

} // namespace korvan::transport::detail
