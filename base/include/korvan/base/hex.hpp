#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::base {

// Lower-case hexadecimal, two digits per byte, no separators; empty for no bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c) noexcept;

// Reads an even number of hexadecimal digits (either case); none for anything else.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

} // namespace korvan::base
