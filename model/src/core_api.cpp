#include "unicode.hpp"

#include <korvan/model/core_api.hpp>

#include <fmt/format.h>

#include <tuple>

namespace korvan::model {

namespace {

// A quoted string in the debug form: quotes, backslashes and control characters escaped.
void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (std::size_t offset = 0; offset < text.size();) {
        const auto decoded = detail::decode_at(text, offset);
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
            if (detail::is_control(decoded.code)) {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(decoded.code));
            } else {
                detail::append_utf8(out, decoded.code);
            }
        }
        offset += decoded.length;
    }
    out.push_back('"');
}

} // namespace

std::string CoreErr::to_string() const {
    return fmt::format("{}: {}", code, message);
}

std::string CoreErr::debug_string() const {
    std::string out = "CoreErr { code: ";
    append_quoted(out, code);
    out += ", message: ";
    append_quoted(out, message);
    out += " }";
    return out;
}

bool machine_row_less(const MachineInfo& a, const MachineInfo& b) {
    return std::forward_as_tuple(!a.online, detail::to_lower_full(a.name), a.machine_id) <
           std::forward_as_tuple(!b.online, detail::to_lower_full(b.name), b.machine_id);
}

} // namespace korvan::model
