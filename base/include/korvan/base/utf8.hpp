#pragma once

// UTF-8 checks and repairs, and the conversion between UTF-8 byte offsets (what the text models
// count) and UTF-16 code unit offsets (what input methods count).

#include <cstddef>
#include <string>
#include <string_view>

namespace korvan::base {

// The length of the longest prefix of `text` that is well-formed UTF-8: `text.size()` when the
// whole text is valid. Overlong forms, surrogates and code points above U+10FFFF are invalid.
std::size_t valid_utf8_prefix(std::string_view text) noexcept;

inline bool is_valid_utf8(std::string_view text) noexcept {
    return valid_utf8_prefix(text) == text.size();
}

// The text with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the Unicode "substitution of maximal subparts" practice).
std::string to_valid_utf8(std::string_view text);

// The number of UTF-16 code units of the characters that begin before `byte_offset` (clamped to
// the text): 1 per character, 2 above U+FFFF. An offset inside a character counts that character.
// Ill-formed bytes count as one unit each, as their U+FFFD would.
std::size_t utf16_offset_from_utf8(std::string_view text, std::size_t byte_offset) noexcept;

// The byte offset of the first character at which the running count of UTF-16 units reaches
// `utf16_offset`; the text's length when it lies beyond the end. An offset inside a surrogate
// pair moves to the end of that character.
std::size_t utf8_offset_from_utf16(std::string_view text, std::size_t utf16_offset) noexcept;

} // namespace korvan::base
