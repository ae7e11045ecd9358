/*
 * Turns text into a quoted, escaped form for debug output, one decoded character at a time.
 */
#include "debug_text.hpp"

#include "unicode.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace korvan::model::detail {

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.push_back('"');
    for (std::size_t offset = 0; offset < text.size();) {
        const auto decoded = decode_at(text, offset);
        switch (decoded.code) {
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
            if (is_control(decoded.code)) {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(decoded.code));
            } else {
                append_utf8(out, decoded.code);
            }
        }
        // Advancing by the decoded length, not by one, keeps multi-byte characters whole.
        offset += decoded.length;
    }
    out.push_back('"');
    return out;
}

} // namespace korvan::model::detail
