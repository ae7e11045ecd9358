/*
 * Turns bytes into lower-case hexadecimal text and back; reading takes digits of either case and
 * gives nothing at the first bad one.
 */
#include <korvan/base/hex.hpp>

namespace korvan::base {

namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

} // namespace

int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text.push_back(hex_digits[byte >> 4]);
        text.push_back(hex_digits[byte & 0x0F]);
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
    // Besides refusing half a byte, this keeps `text[i + 1]` inside the text. An empty text passes
    // and gives an empty vector, not none.
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit_value(text[i]);
        const int low = hex_digit_value(text[i + 1]);
        // The -1 of a bad digit must be caught before the digits are combined. For "4f" the values
        // 4 and 15 make 0x4F.
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

} // namespace korvan::base
