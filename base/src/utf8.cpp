/*
 * Decodes UTF-8 one character at a time and builds repair, counting, trimming and UTF-16 offset
 * conversion on that single decoder. Ill-formed input is never an error: it decodes to the
 * replacement character with valid set to false and the number of bytes to skip. That length is at
 * least 1 and never runs past the end of the text, so the loops that add it to an offset always
 * finish and stay in bounds. The functions keep no state between calls, and the returned views
 * point into the caller's text.
 */
#include <korvan/base/utf8.hpp>

#include <algorithm>
#include <cstdint>

namespace korvan::base {

namespace {

constexpr bool is_continuation(char byte) noexcept {
    return (static_cast<std::uint8_t>(byte) & 0xC0) == 0x80;
}

std::size_t utf16_units(const DecodedChar& decoded) noexcept {
    // Code points above U+FFFF take a surrogate pair in UTF-16. An ill-formed sequence counts as
    // one unit, like the U+FFFD that replaces it.
    return decoded.code_point > 0xFFFF ? 2 : 1;
}

} // namespace

// The offset must be less than text.size(), because the lead byte is read without a check.
DecodedChar decode_utf8_at(std::string_view text, std::size_t offset) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(offset);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    // The number of continuation bytes and the range of the first one, which rules out overlong
    // forms, surrogates and code points above U+10FFFF (Unicode table 3-7).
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
        // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a character, so each is skipped alone.
        return {replacement_character, 1, false};
    }
    std::size_t length = 1;
    for (std::size_t i = 0; i < needed; ++i) {
        const std::size_t index = offset + 1 + i;
        // For E2 82 41 this returns length 2 and leaves 41 to be decoded as the next character.
        if (index >= text.size() || byte(index) < low || byte(index) > high) {
            // One replacement for the maximal ill-formed subpart read so far.
            return {replacement_character, length, false};
        }
        // Only the first continuation byte has a narrowed range.
        low = 0x80;
        high = 0xBF;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code_point = code_point << 6 | (byte(index) & 0x3F);
        ++length;
    }
    return {code_point, length, true};
}

std::size_t valid_utf8_prefix(std::string_view text) noexcept {
    std::size_t at = 0;
    while (at < text.size()) {
        const DecodedChar decoded = decode_utf8_at(text, at);
        if (!decoded.valid) {
            return at;
        }
        at += decoded.length;
    }
    return at;
}

std::string to_valid_utf8(std::string_view text) {
    std::string repaired;
    // Only a first estimate, since one ill-formed byte grows to three.
    repaired.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const DecodedChar decoded = decode_utf8_at(text, at);
        if (decoded.valid) {
            repaired.append(text.substr(at, decoded.length));
        } else {
            repaired.append("\xEF\xBF\xBD");
        }
        at += decoded.length;
    }
    return repaired;
}

std::size_t count_characters(std::string_view text) noexcept {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += decode_utf8_at(text, at).length) {
        ++count;
    }
    return count;
}

std::string_view first_characters(std::string_view text, std::size_t count) noexcept {
    std::size_t at = 0;
    for (; at < text.size() && count > 0; --count) {
        at += decode_utf8_at(text, at).length;
    }
    return text.substr(0, at);
}

// Looks at a single byte instead of decoding, so a stray continuation byte is not a boundary.
// Offsets past the end are not boundaries either.
bool is_char_boundary(std::string_view text, std::size_t offset) noexcept {
    if (offset == 0 || offset == text.size()) {
        return true;
    }
    return offset < text.size() && !is_continuation(text[offset]);
}

std::size_t floor_char_boundary(std::string_view text, std::size_t offset) noexcept {
    offset = std::min(offset, text.size());
    // Stops at 0 at the latest, which is always a boundary.
    while (!is_char_boundary(text, offset)) {
        --offset;
    }
    return offset;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    while (!text.empty()) {
        const DecodedChar first = decode_utf8_at(text, 0);
        if (!is_white_space(first.code_point)) {
            break;
        }
        text.remove_prefix(first.length);
    }
    return trim_end_white_space(text);
}

std::string_view trim_end_white_space(std::string_view text) noexcept {
    while (!text.empty()) {
        // The last character begins at most three continuation bytes before the end. Only a
        // well-formed character that ends the text can be white space: anything else is one or
        // more U+FFFD.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && is_continuation(text[start])) {
            --start;
        }
        const DecodedChar last = decode_utf8_at(text, start);
        // The length test keeps stray bytes in place: in 20 80 the scan steps back to the space,
        // whose length 1 does not reach the end, so nothing is trimmed.
        if (start + last.length != text.size() || !last.valid || !is_white_space(last.code_point)) {
            break;
        }
        text.remove_suffix(last.length);
    }
    return text;
}

// An offset inside a character counts that whole character.
std::size_t utf16_offset_from_utf8(std::string_view text, std::size_t byte_offset) noexcept {
    const std::size_t end = std::min(byte_offset, text.size());
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < end) {
        const DecodedChar decoded = decode_utf8_at(text, at);
        units += utf16_units(decoded);
        at += decoded.length;
    }
    return units;
}

// An offset between the two halves of a surrogate pair rounds up: for a four-byte character, unit
// 1 gives byte 4. Offsets past the end give text.size().
std::size_t utf8_offset_from_utf16(std::string_view text, std::size_t utf16_offset) noexcept {
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < text.size() && units < utf16_offset) {
        const DecodedChar decoded = decode_utf8_at(text, at);
        units += utf16_units(decoded);
        at += decoded.length;
    }
    return at;
}

} // namespace korvan::base
