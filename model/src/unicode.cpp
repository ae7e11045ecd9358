#include "unicode.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace korvan::model::detail {

namespace {

constexpr bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

} // namespace

DecodedChar decode_at(std::string_view text, std::size_t offset) {
    const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte(offset);
    if (lead < 0x80) {
        return {lead, 1};
    }
    // The sequence length and the range of the second byte, which rules out overlong forms,
    // surrogates and code points above U+10FFFF (Unicode table 3-7).
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    char32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        second_low = lead == 0xE0 ? 0xA0 : 0x80;
        second_high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        second_low = lead == 0xF0 ? 0x90 : 0x80;
        second_high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {replacement_character, 1};
    }
    for (std::size_t index = 1; index < length; ++index) {
        const bool fits =
            offset + index < text.size() &&
            (index == 1 ? byte(offset + index) >= second_low && byte(offset + index) <= second_high
                        : is_continuation(byte(offset + index)));
        if (!fits) {
            // One replacement for the maximal ill-formed subpart read so far.
            return {replacement_character, index};
        }
        code = (code << 6) | (byte(offset + index) & 0x3F);
    }
    return {code, length};
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); offset += decode_at(text, offset).length) {
        ++count;
    }
    return count;
}

bool is_char_boundary(std::string_view text, std::size_t offset) {
    if (offset == 0 || offset == text.size()) {
        return true;
    }
    return offset < text.size() && !is_continuation(static_cast<unsigned char>(text[offset]));
}

std::size_t floor_char_boundary(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    while (!is_char_boundary(text, offset)) {
        --offset;
    }
    return offset;
}

void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

bool is_white_space(char32_t code) {
    switch (code) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return code >= 0x2000 && code <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto decoded = decode_at(text, begin);
        if (!is_white_space(decoded.code)) {
            break;
        }
        begin += decoded.length;
    }
    // Walk forward to find where the trailing white space starts.
    std::size_t end = begin;
    for (std::size_t offset = begin; offset < text.size();) {
        const auto decoded = decode_at(text, offset);
        offset += decoded.length;
        if (!is_white_space(decoded.code)) {
            end = offset;
        }
    }
    return text.substr(begin, end - begin);
}

std::string to_lower_full(std::string_view text) {
    if (std::all_of(text.begin(), text.end(),
                    [](char byte) { return static_cast<unsigned char>(byte) < 0x80; })) {
        // ASCII maps to ASCII and nothing else maps into it outside tailored locales.
        std::string out(text);
        for (char& byte : out) {
            if (byte >= 'A' && byte <= 'Z') {
                byte = static_cast<char>(byte - 'A' + 'a');
            }
        }
        return out;
    }
    auto unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

} // namespace korvan::model::detail
