#include <korvan/vt/output_filter.hpp>

#include <algorithm>
#include <cstring>

namespace korvan::vt {
namespace {

// An empty graphics command: APC, 'G', ST with nothing between.
constexpr std::string_view kEmptyGraphicsCommand = "\x1b_G\x1b\\";

// The ESC form of the 8-bit string introducers and terminator, or 0 for bytes that pass.
constexpr char seven_bit_form(unsigned char byte) noexcept {
    switch (byte) {
    case 0x90: // DCS
        return 'P';
    case 0x98: // SOS
        return 'X';
    case 0x9C: // ST
        return '\\';
    case 0x9D: // OSC
        return ']';
    case 0x9E: // PM
        return '^';
    case 0x9F: // APC
        return '_';
    default:
        return 0;
    }
}

constexpr std::uint8_t continuation_bytes(unsigned char lead) noexcept {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 1;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 2;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 3;
    }
    return 0;
}

constexpr bool is_continuation(char c) noexcept {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The next empty graphics command at or after `from`, or npos. Looks for its '_' rather than its
// ESC, which output full of colour sequences holds every few bytes.
std::size_t find_empty_graphics(std::string_view text, std::size_t from) noexcept {
    constexpr std::string_view tail = kEmptyGraphicsCommand.substr(1);
    for (std::size_t at = text.find(tail, from + 1); at != std::string_view::npos;
         at = text.find(tail, at + 1)) {
        if (text[at - 1] == '\x1b') {
            return at - 1;
        }
    }
    return std::string_view::npos;
}

// Length of the leading run of bytes below 0x80, eight bytes at a time.
std::size_t ascii_prefix(std::string_view input, std::size_t from) noexcept {
    std::size_t i = from;
    while (i + 8 <= input.size()) {
        std::uint64_t word;
        std::memcpy(&word, input.data() + i, 8);
        if ((word & 0x8080808080808080ull) != 0) {
            break;
        }
        i += 8;
    }
    while (i < input.size() && static_cast<unsigned char>(input[i]) < 0x80) {
        ++i;
    }
    return i;
}

} // namespace

std::string_view OutputFilter::apply(std::string_view input, std::string& scratch) {
    std::string_view result = input;
    bool copied = false;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (!copied && utf8_pending_ == 0) {
            // Plain ASCII needs no look: skip it in bulk.
            i = ascii_prefix(input, i);
            if (i == input.size()) {
                break;
            }
        }
        const auto byte = static_cast<unsigned char>(input[i]);
        if (byte < 0x80) {
            utf8_pending_ = 0;
            if (copied) {
                scratch.push_back(static_cast<char>(byte));
            }
            continue;
        }
        if (!copied && utf8_pending_ == 0 && byte >= 0xC2 && byte <= 0xF4) {
            // A whole multi-byte character: its continuation bytes need no look either.
            const std::size_t more = continuation_bytes(byte);
            if (i + more < input.size()) {
                const char* p = input.data() + i;
                const bool whole = is_continuation(p[1]) && (more < 2 || is_continuation(p[2])) &&
                                   (more < 3 || is_continuation(p[3]));
                if (whole) {
                    i += more;
                    continue;
                }
            }
        }
        if (utf8_pending_ != 0 && byte <= 0xBF) {
            --utf8_pending_;
            if (copied) {
                scratch.push_back(static_cast<char>(byte));
            }
            continue;
        }
        utf8_pending_ = continuation_bytes(byte);
        const char replacement = seven_bit_form(byte);
        if (replacement != 0) {
            if (!copied) {
                copied = true;
                scratch.clear();
                scratch.reserve(input.size() + 1);
                scratch.append(input.substr(0, i));
            }
            scratch.push_back('\x1b');
            scratch.push_back(replacement);
        } else if (copied) {
            scratch.push_back(static_cast<char>(byte));
        }
    }
    if (copied) {
        result = scratch;
    }
    if (result.size() >= kEmptyGraphicsCommand.size() &&
        find_empty_graphics(result, 0) != std::string_view::npos) {
        std::string filtered;
        filtered.reserve(result.size());
        std::size_t from = 0;
        for (std::size_t at = find_empty_graphics(result, 0); at != std::string_view::npos;
             at = find_empty_graphics(result, from)) {
            filtered.append(result.substr(from, at - from));
            from = at + kEmptyGraphicsCommand.size();
        }
        filtered.append(result.substr(from));
        scratch = std::move(filtered);
        result = scratch;
    }
    return result;
}

} // namespace korvan::vt
