/*
 * Writes a text as a double-quoted literal with escapes, walking it one decoded character at a
 * time.
 */
#include <korvan/base/debug_text.hpp>
#include <korvan/base/utf8.hpp>

#include <fmt/format.h>

#include <cstdint>

namespace korvan::base {

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t offset = 0; offset < text.size();) {
        const DecodedChar decoded = decode_utf8_at(text, offset);
        switch (decoded.code_point) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (is_control(decoded.code_point)) {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(decoded.code_point));
            } else {
                // An ill-formed sequence arrives here as U+FFFD and is written as that character,
                // so the result is valid UTF-8 for any input.
                append_utf8(out, decoded.code_point);
            }
        }
        offset += decoded.length;
    }
    out.push_back('"');
    return out;
}

} // namespace korvan::base
