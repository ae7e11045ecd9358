#pragma once

// Character-level helpers the models share. Texts are UTF-8; the decoder reads each maximal
// ill-formed subpart as one U+FFFD of its length (at least 1), so a walk always moves forward.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvan::model::detail {

constexpr char32_t replacement_character = 0xFFFD;

struct DecodedChar {
    char32_t code = 0;
    std::size_t length = 0; // bytes, at least 1
};

// The character starting at `offset` (offset < text.size()).
DecodedChar decode_at(std::string_view text, std::size_t offset);
// Number of characters (as `decode_at` walks them) in the text.
std::size_t count_chars(std::string_view text);
// True at 0, at the end, and before every byte that is not a UTF-8 continuation byte.
bool is_char_boundary(std::string_view text, std::size_t offset);
// The offset moved down to the nearest character boundary (after clamping to the length).
std::size_t floor_char_boundary(std::string_view text, std::size_t offset);

void append_utf8(std::string& out, char32_t code);

// U+0000-U+001F and U+007F-U+009F.
constexpr bool is_control(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}
// The Unicode White_Space property.
bool is_white_space(char32_t code);
// The text without leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

// The full Unicode lower-case mapping of the whole text (not locale-tailored), with the final
// sigma rule.
std::string to_lower_full(std::string_view text);

} // namespace korvan::model::detail
