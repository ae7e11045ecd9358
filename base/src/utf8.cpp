#include <korvan/base/utf8.hpp>

#include <algorithm>
#include <cstdint>

namespace korvan::base {

namespace {

struct Decoded {
    std::size_t length; // bytes taken: a whole character, or the maximal ill-formed subpart
    bool valid;
    char32_t code_point;
};

// Decodes the character at `at`. For an ill-formed sequence, `length` is the maximal subpart:
// the longest prefix that could begin a well-formed sequence, at least one byte.
Decoded decode_at(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) {
        return {1, true, lead};
    }
    std::size_t needed = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    char32_t code_point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        code_point = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0; // no overlong forms
        } else if (lead == 0xED) {
            high = 0x9F; // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        code_point = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90; // no overlong forms
        } else if (lead == 0xF4) {
            high = 0x8F; // nothing above U+10FFFF
        }
    } else {
        return {1, false, 0};
    }
    std::size_t length = 1;
    for (std::size_t i = 0; i < needed; ++i) {
        const std::size_t index = at + 1 + i;
        if (index >= text.size()) {
            return {length, false, 0};
        }
        const std::uint8_t next = byte(index);
        if (next < low || next > high) {
            return {length, false, 0};
        }
        low = 0x80;
        high = 0xBF;
        code_point = code_point << 6 | (next & 0x3F);
        ++length;
    }
    return {length, true, code_point};
}

} // namespace

std::size_t valid_utf8_prefix(std::string_view text) noexcept {
    std::size_t at = 0;
    while (at < text.size()) {
        const Decoded decoded = decode_at(text, at);
        if (!decoded.valid) {
            return at;
        }
        at += decoded.length;
    }
    return at;
}

std::string to_valid_utf8(std::string_view text) {
    std::string repaired;
    repaired.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const Decoded decoded = decode_at(text, at);
        if (decoded.valid) {
            repaired.append(text.substr(at, decoded.length));
        } else {
            repaired.append("\xEF\xBF\xBD");
        }
        at += decoded.length;
    }
    return repaired;
}

std::size_t utf16_offset_from_utf8(std::string_view text, std::size_t byte_offset) noexcept {
    const std::size_t end = std::min(byte_offset, text.size());
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < end) {
        const Decoded decoded = decode_at(text, at);
        units += decoded.valid && decoded.code_point > 0xFFFF ? 2 : 1;
        at += decoded.length;
    }
    return units;
}

std::size_t utf8_offset_from_utf16(std::string_view text, std::size_t utf16_offset) noexcept {
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < text.size() && units < utf16_offset) {
        const Decoded decoded = decode_at(text, at);
        units += decoded.valid && decoded.code_point > 0xFFFF ? 2 : 1;
        at += decoded.length;
    }
    return at;
}

} // namespace korvan::base
