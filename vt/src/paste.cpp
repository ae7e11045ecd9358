#include <korvan/vt/paste.hpp>

namespace korvan::vt {

namespace {

constexpr std::string_view paste_start = "\x1b[200~";
constexpr std::string_view paste_end = "\x1b[201~";

// Removes every occurrence of `marker` in one left-to-right pass.
void remove_all(std::string& text, std::string_view marker) {
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        text.erase(at, marker.size());
    }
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
    std::string body = replace_crlf(text, '\r');
    for (char& byte : body) {
        if (byte == '\n') {
            byte = '\r';
        }
    }
    // A marker inside the text would end the bracketed paste early and let the rest run as
    // typed input. Removing one can join the pieces of another, so repeat until none is left.
    while (body.find(paste_start) != std::string::npos ||
           body.find(paste_end) != std::string::npos) {
        remove_all(body, paste_start);
        remove_all(body, paste_end);
    }
    if (body.empty() || !bracketed) {
        return body;
    }
    std::string out;
    out.reserve(body.size() + paste_start.size() + paste_end.size());
    out += paste_start;
    out += body;
    out += paste_end;
    return out;
}

} // namespace korvan::vt
