/*
 * Walks UTF-8 text one character at a time to count, cut, trim and search it. These functions step
 * with decode_at and advance by the length it returns, which is at least 1, so scans end even on
 * ill-formed input. The returned views point into the caller's text and are valid only as long as
 * it is.
 */
#include "text.hpp"

#include <korvan/base/utf8.hpp>

namespace korvan::core::detail {

bool is_white_space(char32_t code_point) noexcept {
    return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20 || code_point == 0x85 ||
           code_point == 0xA0 || code_point == 0x1680 ||
           (code_point >= 0x2000 && code_point <= 0x200A) || code_point == 0x2028 ||
           code_point == 0x2029 || code_point == 0x202F || code_point == 0x205F ||
           code_point == 0x3000;
}

bool is_control(char32_t code_point) noexcept {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

DecodedCharacter decode_at(std::string_view text, std::size_t offset) noexcept {
    const auto lead = static_cast<unsigned char>(text[offset]);
    std::size_t length = 1;
    // The lead byte alone sets the expected length. A stray continuation byte (0x80 to 0xBF) keeps
    // length 1 and fails the validity test below.
    if (lead >= 0xF0) {
        length = 4;
    } else if (lead >= 0xE0) {
        length = 3;
    } else if (lead >= 0xC0) {
        length = 2;
    }
    const std::string_view sequence = text.substr(offset, length);
    if (lead < 0x80) {
        return {lead, 1};
    }
    // substr shortens a sequence at the end of the text, which the size test catches. Only one
    // byte is consumed on failure, so scanning resumes at the next one: the cut-off pair E2 82
    // counts as two characters.
    if (sequence.size() != length || !base::is_valid_utf8(sequence)) {
        return {0xFFFD, 1};
    }
    auto byte = [&](std::size_t index) {
        return static_cast<char32_t>(static_cast<unsigned char>(sequence[index]) & 0x3F);
    };
    switch (length) {
    case 2:
        return {(char32_t{lead} & 0x1F) << 6 | byte(1), 2};
    // For E2 82 AC the payloads are 0x2, 0x02 and 0x2C: 0x2000 | 0x80 | 0x2C = U+20AC.
    case 3:
        return {(char32_t{lead} & 0x0F) << 12 | byte(1) << 6 | byte(2), 3};
    default:
        return {(char32_t{lead} & 0x07) << 18 | byte(1) << 12 | byte(2) << 6 | byte(3), 4};
    }
}

std::size_t count_characters(std::string_view text) noexcept {
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); offset += decode_at(text, offset).length) {
        ++count;
    }
    return count;
}

std::string_view first_characters(std::string_view text, std::size_t count) noexcept {
    std::size_t offset = 0;
    for (; offset < text.size() && count > 0; --count) {
        offset += decode_at(text, offset).length;
    }
    return text.substr(0, offset);
}

std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const DecodedCharacter character = decode_at(text, begin);
        if (!is_white_space(character.code_point)) {
            break;
        }
        begin += character.length;
    }
    // Scanning forward keeps the end on a character boundary.
    std::size_t end = begin;
    for (std::size_t offset = begin; offset < text.size();) {
        const DecodedCharacter character = decode_at(text, offset);
        offset += character.length;
        if (!is_white_space(character.code_point)) {
            // Moving the end only after a visible character keeps inner white space: " a b " gives
            // begin 1 and end 4, so "a b". Text of white space alone leaves end at begin and
            // yields an empty view.
            end = offset;
        }
    }
    return text.substr(begin, end - begin);
}

bool contains_white_space(std::string_view text) noexcept {
    for (std::size_t offset = 0; offset < text.size();) {
        const DecodedCharacter character = decode_at(text, offset);
        if (is_white_space(character.code_point)) {
            return true;
        }
        offset += character.length;
    }
    return false;
}

} // namespace korvan::core::detail
