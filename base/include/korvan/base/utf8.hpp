#pragma once

// UTF-8 checks and repairs, walking a text character by character, the character classes the
// text rules test (white space, controls), and the conversion between UTF-8 byte offsets (what
// the text models count) and UTF-16 code unit offsets (what input methods count).
//
// Every walk reads an ill-formed sequence as one U+FFFD per maximal ill-formed subpart (the
// Unicode "substitution of maximal subparts" practice), at least one byte long, so a walk always
// moves forward and never sees a different well-formed character than a strict decoder would.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvan::base {

inline constexpr char32_t replacement_character = 0xFFFD;

// The length of the longest prefix of `text` that is well-formed UTF-8: `text.size()` when the
// whole text is valid. Overlong forms, surrogates and code points above U+10FFFF are invalid.
std::size_t valid_utf8_prefix(std::string_view text) noexcept;

inline bool is_valid_utf8(std::string_view text) noexcept {
    return valid_utf8_prefix(text) == text.size();
}

// The text with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart.
std::string to_valid_utf8(std::string_view text);

struct DecodedChar {
    char32_t code_point = 0; // U+FFFD for an ill-formed sequence
    std::size_t length = 0;  // bytes: the whole character or the maximal ill-formed subpart
    bool valid = false;      // false for an ill-formed sequence (a real U+FFFD is valid)
};

// The character that starts at `offset`, which must lie inside the text.
DecodedChar decode_utf8_at(std::string_view text, std::size_t offset) noexcept;

// The number of characters of the text.
std::size_t count_characters(std::string_view text) noexcept;

// The first `count` characters of the text (all of it when it has fewer).
std::string_view first_characters(std::string_view text, std::size_t count) noexcept;

// True at 0, at the end, and before every byte inside the text that is not a continuation byte.
bool is_char_boundary(std::string_view text, std::size_t offset) noexcept;

// The offset, clamped to the text, moved down to the nearest character boundary.
std::size_t floor_char_boundary(std::string_view text, std::size_t offset) noexcept;

// Appends the UTF-8 form of one code point to a byte container (a string, a wiped buffer);
// surrogates and values above U+10FFFF become U+FFFD.
template <class Bytes>
void append_utf8(Bytes& out, char32_t code_point) {
    if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
        code_point = replacement_character;
    }
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// The C0 controls, DEL and the C1 controls: U+0000-U+001F and U+007F-U+009F.
constexpr bool is_control(char32_t code_point) noexcept {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t code_point) noexcept {
    return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20 || code_point == 0x85 ||
           code_point == 0xA0 || code_point == 0x1680 ||
           (code_point >= 0x2000 && code_point <= 0x200A) || code_point == 0x2028 ||
           code_point == 0x2029 || code_point == 0x202F || code_point == 0x205F ||
           code_point == 0x3000;
}

// The text without white space at either end; an ill-formed byte is not white space.
std::string_view trim_white_space(std::string_view text) noexcept;

// The text without white space at its end.
std::string_view trim_end_white_space(std::string_view text) noexcept;

// The number of UTF-16 code units of the characters that begin before `byte_offset` (clamped to
// the text): 1 per character, 2 above U+FFFF. An offset inside a character counts that character.
// An ill-formed subpart counts as one unit, as its U+FFFD would.
std::size_t utf16_offset_from_utf8(std::string_view text, std::size_t byte_offset) noexcept;

// The byte offset of the first character at which the running count of UTF-16 units reaches
// `utf16_offset`; the text's length when it lies beyond the end. An offset inside a surrogate
// pair moves to the end of that character.
std::size_t utf8_offset_from_utf16(std::string_view text, std::size_t utf16_offset) noexcept;

} // namespace korvan::base
