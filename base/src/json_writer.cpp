/*
 * Escapes text for the inside of a JSON string and formats floating-point numbers as JSON values.
 * Both append_escaped overloads take one template path: text that is not valid UTF-8 is repaired
 * first, then copied out in runs, with quotes, backslashes and bytes below 0x20 replaced on the
 * way. The surrounding quotes are not written.
 */
#include <korvan/base/json.hpp>
#include <korvan/base/utf8.hpp>

#include <cmath>

namespace korvan::base::json {

namespace {

template <class Out>
void escape_into(Out& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    // Start of the text not yet copied, so a plain stretch goes out in one append.
    std::size_t run = 0;
    const auto flush = [&](std::size_t end) {
        if (end > run) {
            out.append(text.substr(run, end - run));
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        flush(i);
        run = i + 1;
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default: {
            const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0x0F]};
            out.append(std::string_view(escaped, sizeof escaped));
        }
        }
    }
    flush(text.size());
}

template <class Out>
void append_valid(Out& out, std::string_view text) {
    if (is_valid_utf8(text)) {
        escape_into(out, text);
    } else {
        escape_into(out, to_valid_utf8(text));
    }
}

} // namespace

void append_escaped(std::string& out, std::string_view text) {
    append_valid(out, text);
}
void append_escaped(SecretString& out, std::string_view text) {
    append_valid(out, text);
}

std::string format_json_float(double value) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) {
        return "null";
    }
    return format_float(value);
}

} // namespace korvan::base::json
