#include <korvan/vt/paste.hpp>

#include <algorithm>
#include <cstddef>

namespace korvan::vt {

namespace {

constexpr std::string_view paste_start = "\x1b[200~";
constexpr std::string_view paste_end = "\x1b[201~";

// Whether the six bytes at `at` are ESC [200~ or ESC [201~.
bool is_marker(const char* at) {
    return at[0] == '\x1b' && at[1] == '[' && at[2] == '2' && at[3] == '0' &&
           (at[4] == '0' || at[4] == '1') && at[5] == '~';
}

} // namespace

std::string replace_crlf(std::string_view text, char replacement) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n') {
            out.push_back(replacement);
            ++index;
        } else {
            out.push_back(text[index]);
        }
    }
    return out;
}

std::string to_crlf(std::string_view text) {
    const std::string unified = replace_crlf(text, '\n');
    std::string out;
    out.reserve(unified.size() + unified.size() / 8);
    for (const char byte : unified) {
        if (byte == '\n') {
            out += "\r\n";
        } else {
            out.push_back(byte);
        }
    }
    return out;
}

std::string prepare_paste(std::string_view text, bool bracketed) {
    // A marker inside the text would end the bracketed paste early and let the rest run as
    // typed input. One pass removes every marker as soon as its last byte is written, so a
    // marker whose pieces a removal joins is removed in its turn, and no byte is read twice.
    const std::size_t marker_size = paste_end.size();
    std::string out(text.size() + 2 * marker_size, '\0');
    char* const first = out.data();
    char* const body = bracketed ? first + marker_size : first;
    char* end = body;
    const char* const input_end = text.data() + text.size();
    for (const char* at = text.data(); at != input_end; ++at) {
        char byte = *at;
        if (byte == '\r' && at + 1 != input_end && at[1] == '\n') {
            ++at; // CR LF becomes one CR
        } else if (byte == '\n') {
            byte = '\r';
        }
        *end++ = byte;
        if (byte == '~' && end - body >= static_cast<std::ptrdiff_t>(marker_size) &&
            is_marker(end - marker_size)) {
            end -= marker_size;
        }
    }
    if (end == body) {
        return {};
    }
    if (bracketed) {
        paste_start.copy(first, marker_size);
        end = std::copy(paste_end.begin(), paste_end.end(), end);
    }
    out.resize(static_cast<std::size_t>(end - first));
    return out;
}

} // namespace korvan::vt
