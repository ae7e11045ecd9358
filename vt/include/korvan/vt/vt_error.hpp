#pragma once

// The one error of the engine's calls: a kind and the raw result code behind it.

#include <cstdint>
#include <string>

namespace korvan::vt {

enum class VtErrorKind : std::uint8_t {
    OutOfMemory,
    InvalidValue,
    OutOfSpace,
    NoValue,
    Unknown,
};

// Result codes of the engine's calls: 0 is success, these are the errors; any other non-zero code
// is an unknown error that keeps its number.
inline constexpr std::int32_t kResultOutOfMemory = -1;
inline constexpr std::int32_t kResultInvalidValue = -2;
inline constexpr std::int32_t kResultOutOfSpace = -3;
inline constexpr std::int32_t kResultNoValue = -4;

struct VtError {
    VtErrorKind kind = VtErrorKind::Unknown;
    std::int32_t code = 0;

    // Maps a non-zero result code to its error.
    static VtError from_code(std::int32_t code) noexcept;
    static VtError out_of_memory() noexcept { return from_code(kResultOutOfMemory); }
    static VtError invalid_value() noexcept { return from_code(kResultInvalidValue); }
    static VtError out_of_space() noexcept { return from_code(kResultOutOfSpace); }
    static VtError no_value() noexcept { return from_code(kResultNoValue); }

    // "vt: invalid value", ...: the text users see.
    std::string to_string() const;
    // The kind's name, and for Unknown the code in parentheses: "Unknown(-9)".
    std::string debug_string() const;

    friend bool operator==(const VtError&, const VtError&) = default;
};

} // namespace korvan::vt
