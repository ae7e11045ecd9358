/*
 * Lower-cases UTF-8 text. Input holding only ASCII bytes, the empty string included, is mapped
 * byte by byte; anything else goes through ICU's UTF-16 string and back.
 */
#include "unicode.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>

namespace korvan::model::detail {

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
    // ICU turns ill-formed UTF-8 into U+FFFD here, so such bytes are replaced in the result.
    auto unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps the process's default locale from changing the result.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

} // namespace korvan::model::detail
