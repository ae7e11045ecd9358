#pragma once

// Character-level helpers for the parameter and configuration rules, which count Unicode
// characters (scalar values) and test Unicode white space. An ill-formed UTF-8 byte counts as
// one character that is not white space, as its U+FFFD would.

#include <cstddef>
#include <string_view>

namespace korvan::core::detail {

// The White_Space property of Unicode.
bool is_white_space(char32_t code_point) noexcept;

// A character below U+0020, U+007F, or a C1 control (U+0080 to U+009F).
bool is_control(char32_t code_point) noexcept;

struct DecodedCharacter {
    char32_t code_point;
    std::size_t length; // bytes taken from the text, at least 1
};

// The character that starts at `offset` (which must lie inside the text).
DecodedCharacter decode_at(std::string_view text, std::size_t offset) noexcept;

std::size_t count_characters(std::string_view text) noexcept;

// The first `count` characters of the text (all of it when it has fewer).
std::string_view first_characters(std::string_view text, std::size_t count) noexcept;

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text) noexcept;

bool contains_white_space(std::string_view text) noexcept;

} // namespace korvan::core::detail
