#include <korvan/base/simd.hpp>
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

// One byte of the C1 rewrite's walk without copying: false when the byte is a string introducer
// that must be rewritten (nothing changed then), otherwise `pending` moves on.
inline bool passes(unsigned char byte, std::uint32_t& pending) noexcept {
    if (pending != 0 && byte >= 0x80 && byte <= 0xBF) {
        --pending;
        return true;
    }
    if (seven_bit_form(byte) != 0) {
        return false;
    }
    pending = continuation_bytes(byte);
    return true;
}

// The walk over input that needs no rewrite: returns where the first rewrite is due (or the
// input's size), with `pending` the UTF-8 state there and `apc` set when an ESC '_' was seen
// before it. Sixteen bytes a step while they are ASCII or well-formed UTF-8, whose continuation
// bytes can never be fresh string introducers; any other block is walked byte by byte.
std::size_t clean_prefix(std::string_view input, std::uint32_t& pending, bool& apc) noexcept {
    const auto* const p = reinterpret_cast<const unsigned char*>(input.data());
    const std::size_t n = input.size();
    std::size_t i = 0;
#if KORVAN_SSE2
    const __m128i esc = _mm_set1_epi8(0x1B);
    const __m128i underscore = _mm_set1_epi8('_');
    // The classes as signed bytes: continuation 0x80..0xBF; leads of two bytes or more from C2,
    // of three or more from E0, of four from F0; from F5 on no lead. One compare each, the
    // leads' upper end taken off once for all three.
    const __m128i cont_above = _mm_set1_epi8(-64);
    const __m128i lead2_low = _mm_set1_epi8(-63);
    const __m128i lead3_low = _mm_set1_epi8(-33);
    const __m128i lead4_low = _mm_set1_epi8(-17);
    const __m128i no_lead_low = _mm_set1_epi8(-12);
    bool seen = false;
    while (i + 16 <= n) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i underscores = _mm_cmpeq_epi8(block, underscore);
        // One test for the commonest block, ASCII without '_'. The ESC of an ESC '_' is looked
        // for only behind a '_' (the byte before the block included): colour output holds an
        // ESC in nearly every block, a '_' in few.
        if (_mm_movemask_epi8(_mm_or_si128(underscores, block)) == 0 && pending == 0) {
            i += 16;
            continue;
        }
        if (_mm_movemask_epi8(underscores) != 0) {
            if (i == 0) {
                for (std::size_t j = 1; j < 16; ++j) {
                    seen |= p[j] == '_' && p[j - 1] == 0x1B;
                }
            } else {
                const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 1));
                seen |=
                    _mm_movemask_epi8(_mm_and_si128(underscores, _mm_cmpeq_epi8(before, esc))) != 0;
            }
        }
        const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(block));
        if (high == 0 && pending == 0) {
            i += 16;
            continue;
        }
        const auto cont =
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmplt_epi8(block, cont_above)));
        const std::uint32_t leads =
            high &
            ~static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(block, no_lead_low)));
        const std::uint32_t two_or_more =
            leads & static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(block, lead2_low)));
        const std::uint32_t three_or_more =
            leads & static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(block, lead3_low)));
        const std::uint32_t four =
            leads & static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(block, lead4_low)));
        // The positions the leads (and the character cut at the last block's end) expect
        // continuation bytes in; where exactly those hold them the walk would only count down.
        const std::uint32_t expected = ((std::uint32_t{1} << pending) - 1) | (two_or_more << 1) |
                                       (three_or_more << 2) | (four << 3);
        if ((expected & 0xFFFF) == cont) {
            // The bits past the block are contiguous from its end: 0, 1, 3 or 7.
            const std::uint32_t carried = expected >> 16;
            pending = (carried & 1) + ((carried >> 1) & 1) + ((carried >> 2) & 1);
            i += 16;
            continue;
        }
        for (const std::size_t stop = i + 16; i < stop; ++i) {
            if (!passes(p[i], pending)) {
                apc = seen;
                return i;
            }
        }
    }
    apc = seen;
#endif
    for (; i < n; ++i) {
        if (!passes(p[i], pending)) {
            return i;
        }
        if (p[i] == '_' && i > 0 && p[i - 1] == 0x1B) {
            apc = true;
        }
    }
    return n;
}

} // namespace

std::string_view OutputFilter::apply(std::string_view input, std::string& scratch) {
    std::uint32_t pending = utf8_pending_;
    bool apc = false;
    const std::size_t clean = clean_prefix(input, pending, apc);
    utf8_pending_ = static_cast<std::uint8_t>(pending);
    if (clean == input.size()) {
        // Nothing to rewrite; an empty graphics command needs an ESC '_' to start with.
        if (!apc || find_empty_graphics(input, 0) == std::string_view::npos) {
            return input;
        }
        return drop_empty_graphics(input, scratch);
    }
    std::string_view result = input;
    bool copied = false;
    for (std::size_t i = clean; i < input.size(); ++i) {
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
        return drop_empty_graphics(result, scratch);
    }
    return result;
}

std::string_view OutputFilter::drop_empty_graphics(std::string_view result, std::string& scratch) {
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
    return scratch;
}

} // namespace korvan::vt
