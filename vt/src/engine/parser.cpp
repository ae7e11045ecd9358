#include "engine/parser.hpp"

#include <korvan/base/simd.hpp>

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvan::vt::engine {
namespace {

enum Action : std::uint8_t {
    act_none,
    act_execute,
    act_print,
    act_collect,
    act_param,
    act_esc_dispatch,
    act_csi_dispatch,
    act_put,
    act_utf8,
    act_osc_bel, // BEL ends an OSC string
};

using S = ParserState;
constexpr std::size_t kStates = static_cast<std::size_t>(S::count);

// One table entry: the action in the high nibble, the next state in the low one.
using Entry = std::uint8_t;
constexpr Entry entry(Action action, S next) {
    return static_cast<Entry>((action << 4) | static_cast<std::uint8_t>(next));
}

using Table = std::array<std::array<Entry, 256>, kStates>;

constexpr void fill(Table& table, S state, int first, int last, Action action, S next) {
    for (int byte = first; byte <= last; ++byte) {
        table[static_cast<std::size_t>(state)][static_cast<std::size_t>(byte)] =
            entry(action, next);
    }
}

// C0 controls other than CAN, SUB and ESC, which every state handles the same way.
constexpr void fill_c0(Table& table, S state, Action action) {
    fill(table, state, 0x00, 0x17, action, state);
    fill(table, state, 0x19, 0x19, action, state);
    fill(table, state, 0x1C, 0x1F, action, state);
}

constexpr Table build_table() {
    Table table{};
    for (std::size_t s = 0; s < kStates; ++s) {
        const auto state = static_cast<S>(s);
        fill(table, state, 0x00, 0xFF, act_none, state);
    }

    fill_c0(table, S::ground, act_execute);
    fill(table, S::ground, 0x20, 0x7E, act_print, S::ground);
    fill(table, S::ground, 0x80, 0xFF, act_utf8, S::ground);

    fill_c0(table, S::escape, act_execute);
    fill(table, S::escape, 0x20, 0x2F, act_collect, S::escape_intermediate);
    fill(table, S::escape, 0x30, 0x7E, act_esc_dispatch, S::ground);
    fill(table, S::escape, 0x50, 0x50, act_none, S::dcs_entry);
    fill(table, S::escape, 0x58, 0x58, act_none, S::sos_pm_string);
    fill(table, S::escape, 0x5B, 0x5B, act_none, S::csi_entry);
    fill(table, S::escape, 0x5D, 0x5D, act_none, S::osc_string);
    fill(table, S::escape, 0x5E, 0x5E, act_none, S::sos_pm_string);
    fill(table, S::escape, 0x5F, 0x5F, act_none, S::apc_string);

    fill_c0(table, S::escape_intermediate, act_execute);
    fill(table, S::escape_intermediate, 0x20, 0x2F, act_collect, S::escape_intermediate);
    fill(table, S::escape_intermediate, 0x30, 0x7E, act_esc_dispatch, S::ground);

    fill_c0(table, S::csi_entry, act_execute);
    fill(table, S::csi_entry, 0x20, 0x2F, act_collect, S::csi_intermediate);
    fill(table, S::csi_entry, 0x30, 0x3B, act_param, S::csi_param);
    fill(table, S::csi_entry, 0x3C, 0x3F, act_collect, S::csi_param);
    fill(table, S::csi_entry, 0x40, 0x7E, act_csi_dispatch, S::ground);

    fill_c0(table, S::csi_param, act_execute);
    fill(table, S::csi_param, 0x20, 0x2F, act_collect, S::csi_intermediate);
    fill(table, S::csi_param, 0x30, 0x3B, act_param, S::csi_param);
    fill(table, S::csi_param, 0x3C, 0x3F, act_none, S::csi_ignore);
    fill(table, S::csi_param, 0x40, 0x7E, act_csi_dispatch, S::ground);

    fill_c0(table, S::csi_intermediate, act_execute);
    fill(table, S::csi_intermediate, 0x20, 0x2F, act_collect, S::csi_intermediate);
    fill(table, S::csi_intermediate, 0x30, 0x3F, act_none, S::csi_ignore);
    fill(table, S::csi_intermediate, 0x40, 0x7E, act_csi_dispatch, S::ground);

    fill_c0(table, S::csi_ignore, act_execute);
    fill(table, S::csi_ignore, 0x40, 0x7E, act_none, S::ground);

    fill(table, S::dcs_entry, 0x20, 0x2F, act_collect, S::dcs_intermediate);
    fill(table, S::dcs_entry, 0x30, 0x3B, act_param, S::dcs_param);
    fill(table, S::dcs_entry, 0x3C, 0x3F, act_collect, S::dcs_param);
    fill(table, S::dcs_entry, 0x40, 0x7E, act_none, S::dcs_passthrough);

    fill(table, S::dcs_param, 0x20, 0x2F, act_collect, S::dcs_intermediate);
    fill(table, S::dcs_param, 0x30, 0x3B, act_param, S::dcs_param);
    fill(table, S::dcs_param, 0x3C, 0x3F, act_none, S::dcs_ignore);
    fill(table, S::dcs_param, 0x40, 0x7E, act_none, S::dcs_passthrough);

    fill(table, S::dcs_intermediate, 0x20, 0x2F, act_collect, S::dcs_intermediate);
    fill(table, S::dcs_intermediate, 0x30, 0x3F, act_none, S::dcs_ignore);
    fill(table, S::dcs_intermediate, 0x40, 0x7E, act_none, S::dcs_passthrough);

    fill_c0(table, S::dcs_passthrough, act_put);
    fill(table, S::dcs_passthrough, 0x20, 0x7E, act_put, S::dcs_passthrough);
    fill(table, S::dcs_passthrough, 0x80, 0xFF, act_put, S::dcs_passthrough);

    fill(table, S::osc_string, 0x07, 0x07, act_osc_bel, S::ground);
    fill(table, S::osc_string, 0x20, 0xFF, act_put, S::osc_string);

    fill(table, S::apc_string, 0x20, 0xFF, act_put, S::apc_string);

    // Anywhere: CAN and SUB cancel, ESC starts a new sequence (and ends a string).
    for (std::size_t s = 0; s < kStates; ++s) {
        const auto state = static_cast<S>(s);
        fill(table, state, 0x18, 0x18, act_execute, S::ground);
        fill(table, state, 0x1A, 0x1A, act_execute, S::ground);
        fill(table, state, 0x1B, 0x1B, act_none, S::escape);
    }
    return table;
}

constexpr Table kTable = build_table();

// SWAR tests on eight bytes at once (each bit 7 of the result flags a byte that may match; a
// flagged word is then walked byte by byte).
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

constexpr std::uint64_t bytes_below(std::uint64_t word, std::uint8_t n) {
    return (word - kOnes * n) & ~word & kHighs;
}
constexpr std::uint64_t bytes_equal(std::uint64_t word, std::uint8_t n) {
    return bytes_below(word ^ (kOnes * n), 1);
}

// Bit 7 set for bytes that are not printable ASCII (controls, DEL, bytes with bit 7). Only the
// lowest flag is exact, which is all the scan needs.
inline std::uint64_t not_printable_ascii(std::uint64_t word) {
    return (word & kHighs) | bytes_below(word, 0x20) | bytes_equal(word, 0x7F);
}

// String payload: no control and no DEL (bytes with bit 7 are payload, and the tests above never
// flag them).
inline bool all_string_payload(std::uint64_t word) {
    return (bytes_below(word, 0x20) | bytes_equal(word, 0x7F)) == 0;
}

inline std::uint64_t load8(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
}

// The first byte from `position` that is not printable ASCII, or `end`.
inline const char* skip_printable_ascii(const char* position, const char* end) {
#if KORVAN_SSE2
    const __m128i del = _mm_set1_epi8(0x7F);
    const __m128i below_space = _mm_set1_epi8(0x1F);
    while (end - position >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(position));
        // Signed compares: bytes from 0x80 count as negative, so below the space too.
        const __m128i printable =
            _mm_andnot_si128(_mm_cmpeq_epi8(bytes, del), _mm_cmpgt_epi8(bytes, below_space));
        const auto other = static_cast<std::uint32_t>(~_mm_movemask_epi8(printable)) & 0xFFFF;
        if (other != 0) {
            return position + std::countr_zero(other);
        }
        position += 16;
    }
#endif
    while (end - position >= 8) {
        const std::uint64_t flags = not_printable_ascii(load8(position));
        if (flags != 0) {
            if constexpr (std::endian::native == std::endian::little) {
                return position + std::countr_zero(flags) / 8;
            }
            break;
        }
        position += 8;
    }
    while (position < end && static_cast<unsigned char>(*position) >= 0x20 &&
           static_cast<unsigned char>(*position) < 0x7F) {
        ++position;
    }
    return position;
}

constexpr bool is_string_state(S state) {
    return state == S::osc_string || state == S::apc_string || state == S::dcs_passthrough;
}

} // namespace

void Parser::clear_sequence() noexcept {
    sequence_.param_count = 0;
    sequence_.subparam_mask = 0;
    sequence_.prefix = 0;
    sequence_.intermediate_count = 0;
    sequence_.too_many_intermediates = false;
    params_full_ = false;
}

void Parser::feed(std::string_view bytes, ParserActions& actions) {
    const char* position = bytes.data();
    const char* const end = position + bytes.size();
    while (position < end) {
        if (state_ == S::ground && utf8_remaining_ == 0) {
            // Fast path: a run of printable ASCII is one call.
            const char* run = position;
            position = skip_printable_ascii(position, end);
            if (position != run) {
                actions.print_ascii({run, static_cast<std::size_t>(position - run)});
                // The byte that ended the run is no printable ASCII: straight to what it is,
                // without scanning for a run again (text between colour changes is short).
                if (position == end) {
                    break;
                }
            }
            auto byte = static_cast<unsigned char>(*position);
            if (byte < 0x20 && byte != 0x1B) {
                // A C0 control in the ground state executes and stays there (CR, LF, BS, HT);
                // the controls that follow it (a line's CR LF) straight after, with no look for
                // text between them.
                do {
                    actions.execute(byte);
                    ++position;
                } while (position < end && (byte = static_cast<unsigned char>(*position)) < 0x20 &&
                         byte != 0x1B);
                continue;
            }
            if (byte >= 0xC2) {
                const char* after = actions.print_utf8(position, end);
                if (after == position) {
                    after = complete_utf8(position, end, actions);
                }
                if (after != nullptr) {
                    position = after;
                    continue;
                }
            }
            if (*position == 0x1B) {
                const char* after = actions.graphic_rendition(position, end);
                if (after != position) {
                    position = after;
                    continue;
                }
                after = complete_csi(position, end, actions);
                if (after != nullptr) {
                    position = after;
                    continue;
                }
            }
        } else if (is_string_state(state_)) {
            // Fast path: string payload bytes are appended in bulk.
            const char* run = position;
            while (end - position >= 8 && all_string_payload(load8(position))) {
                position += 8;
            }
            while (position < end && static_cast<unsigned char>(*position) >= 0x20 &&
                   *position != 0x7F) {
                ++position;
            }
            if (position != run) {
                string_put({run, static_cast<std::size_t>(position - run)});
                continue;
            }
        } else if ((state_ == S::csi_param || state_ == S::csi_entry) && utf8_remaining_ == 0) {
            // Fast path: parameter digits and separators.
            const char* run = position;
            if (sequence_.param_count > 0 && !params_full_) {
                // Digits of a parameter already started: accumulate without the general path.
                std::uint16_t& slot = sequence_.params[sequence_.param_count - 1];
                std::uint32_t value = slot;
                while (position < end && *position >= '0' && *position <= '9') {
                    value = std::min(value * 10 + static_cast<std::uint32_t>(*position - '0'),
                                     kMaxParamValue);
                    ++position;
                }
                slot = static_cast<std::uint16_t>(value);
            }
            while (position < end && *position >= '0' && *position <= ';') {
                param_byte(static_cast<std::uint8_t>(*position));
                ++position;
                if (position < end && *position >= '0' && *position <= '9') {
                    break; // back to the digit loop
                }
            }
            if (position != run) {
                state_ = S::csi_param;
                continue;
            }
        }
        transition(static_cast<std::uint8_t>(*position), actions);
        ++position;
    }
}

const char* Parser::complete_utf8(const char* position, const char* end, ParserActions& actions) {
    // Fast path for text that starts with a multi-byte character: well-formed characters that
    // lie whole in this chunk, and the short runs of ASCII between them, are decoded into a
    // buffer and handed over in one call. A long ASCII run goes back to the bulk path; anything
    // else (a control, a cut or malformed character) ends the run and goes through the decoder
    // byte by byte.
    constexpr std::size_t kRun = 256;
    // An ASCII run at least this long is left to the bulk path.
    constexpr std::ptrdiff_t kLongAscii = 16;
    std::array<char32_t, kRun> decoded;
    std::size_t count = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(position);
    const auto* const stop = reinterpret_cast<const unsigned char*>(end);
    while (p < stop) {
        if (count + kLongAscii > kRun) {
            actions.print_run({decoded.data(), count});
            count = 0;
        }
        const unsigned char lead = *p;
        if (lead < 0x80) {
            const char* const from = reinterpret_cast<const char*>(p);
            const char* const until = skip_printable_ascii(from, std::min(end, from + kLongAscii));
            if (until == from || until - from == kLongAscii) {
                break; // a control, ESC or DEL, or a long run of ASCII
            }
            for (; reinterpret_cast<const char*>(p) < until; ++p) {
                decoded[count++] = *p;
            }
        } else if (lead < 0xC2) {
            break;
        } else if (lead <= 0xDF) {
            if (stop - p < 2 || (p[1] & 0xC0) != 0x80) {
                break;
            }
            decoded[count++] = (char32_t{lead & 0x1Fu} << 6) | (p[1] & 0x3Fu);
            p += 2;
        } else if (lead <= 0xEF) {
            if (stop - p < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 ||
                (lead == 0xE0 && p[1] < 0xA0) || (lead == 0xED && p[1] > 0x9F)) {
                break;
            }
            decoded[count++] =
                (char32_t{lead & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
            p += 3;
        } else if (lead <= 0xF4) {
            if (stop - p < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 ||
                (p[3] & 0xC0) != 0x80 || (lead == 0xF0 && p[1] < 0x90) ||
                (lead == 0xF4 && p[1] > 0x8F)) {
                break;
            }
            decoded[count++] = (char32_t{lead & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
                               (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
            p += 4;
        } else {
            break;
        }
    }
    if (count > 0) {
        actions.print_run({decoded.data(), count});
    }
    const auto* const after = reinterpret_cast<const char*>(p);
    return after == position ? nullptr : after;
}

const char* Parser::complete_csi(const char* position, const char* end, ParserActions& actions) {
    // Fast path for the commonest sequence, a CSI with digits, separators and a final byte that
    // lies whole in this chunk. Anything else (intermediates, controls, a cut) returns null and
    // the table parses the same bytes from the ESC.
    const char* p = position + 1;
    if (p == end || *p != '[') {
        return nullptr;
    }
    ++p;
    clear_sequence();
    if (p < end && *p >= 0x3C && *p <= 0x3F) {
        sequence_.prefix = static_cast<std::uint8_t>(*p++);
    }
    // The same parameters param_byte() would collect, in one loop over the bytes with the value
    // and the count in registers: a digit, a separator or the end of the parameters. A sequence
    // longer than this look goes to the table, which is exact for any length.
    constexpr std::ptrdiff_t kLook = 64;
    Sequence& s = sequence_;
#if KORVAN_SSE2
    if (end - p >= 40 && *p >= '0' && *p <= ';') {
        // Parameters within 32 bytes: every separator found at once, so each parameter's place
        // is known without waiting for the one before it to be read. Each byte less '0' (as an
        // unsigned byte) is a digit up to 9, a colon at 10, a semicolon at 11.
        std::uint32_t parameter_bytes = 0;
        std::uint32_t colons = 0;
        std::uint32_t semicolons = 0;
        const auto classify = [&](int shift) {
            const __m128i t = _mm_sub_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + shift)), _mm_set1_epi8('0'));
            const auto bits = [&](__m128i m) {
                return (static_cast<std::uint32_t>(_mm_movemask_epi8(m)) & 0xFFFF) << shift;
            };
            parameter_bytes |= bits(_mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(11)), t));
            colons |= bits(_mm_cmpeq_epi8(t, _mm_set1_epi8(10)));
            semicolons |= bits(_mm_cmpeq_epi8(t, _mm_set1_epi8(11)));
        };
        // Most sequences end within the first 16 bytes.
        classify(0);
        if (parameter_bytes == 0xFFFF) {
            classify(16);
        }
        if (parameter_bytes != ~0u) {
            const auto stop = static_cast<unsigned>(std::countr_zero(~parameter_bytes));
            const std::uint32_t below = (1u << stop) - 1;
            colons &= below;
            const std::uint32_t separators = (colons | semicolons) & below;
            // Each separator ends a parameter, and so does the byte after the last: one bit per
            // parameter, at most 32.
            std::uint32_t ends = separators | (1u << stop);
            std::uint32_t count = 0;
            unsigned start = 0;
            do {
                const auto finish = static_cast<unsigned>(std::countr_zero(ends));
                const unsigned n = finish - start;
                std::uint32_t value = 0;
                if (n <= 4) {
                    // The digits moved to the top of a 4-byte word, first digit lowest, then
                    // combined in pairs and the pairs combined.
                    const std::uint64_t x = load8(p + start) - kOnes * '0';
                    const auto y = static_cast<std::uint32_t>(x << (32 - 8 * n));
                    const std::uint32_t pairs = (y * 10 + (y >> 8)) & 0x00FF00FFu;
                    value = (pairs * 100 + (pairs >> 16)) & 0xFFFFu;
                } else {
                    for (unsigned i = start; i < finish; ++i) {
                        value = std::min(value * 10 + static_cast<std::uint32_t>(p[i] - '0'),
                                         kMaxParamValue);
                    }
                }
                s.params[count++] = static_cast<std::uint16_t>(value);
                start = finish + 1;
                ends &= ends - 1;
            } while (ends != 0);
            std::uint32_t mask = 0;
            // A parameter after a colon is a sub-parameter: its number is the count of
            // separators before it.
            for (std::uint32_t rest = colons; rest != 0; rest &= rest - 1) {
                const std::uint32_t before = separators & ((rest & (0u - rest)) - 1);
                mask |= 1u << (std::popcount(before) + 1);
            }
            s.param_count = static_cast<std::uint8_t>(count);
            s.subparam_mask = mask;
            p += stop;
            if (*p < 0x40 || *p > 0x7E) {
                clear_sequence();
                return nullptr;
            }
            actions.csi_dispatch(sequence_, static_cast<std::uint8_t>(*p));
            return p + 1;
        }
    }
#endif
    if (p < end && *p >= '0' && *p <= ';') {
        const char* const limit = end - p > kLook ? p + kLook : end;
        std::uint32_t count = 1;
        std::uint32_t mask = 0;
        std::uint32_t value = 0;
        bool full = false;
        const auto digit = [](const char* at) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(*at)) - '0';
        };
        for (;;) {
            // The byte after the parameter's digits, less '0'.
            std::uint32_t c = 0;
            bool taken = false;
            if constexpr (std::endian::native == std::endian::little) {
                // Up to four digits from one 8-byte word, with no branch on how many there are:
                // the count varies from one parameter to the next (colour values), and a loop
                // that stops at the separator is mispredicted about once a parameter.
                if (limit - p >= 8) {
                    const std::uint64_t x = load8(p) - kOnes * '0';
                    // Bit 7 of each byte that is not a digit; exact up to the first such byte,
                    // which is all that is read (borrows and carries only run to later bytes).
                    const std::uint64_t other = ((x + kOnes * 0x76) | x) & kHighs;
                    const unsigned n = other == 0 ? 8 : std::countr_zero(other) / 8;
                    if (n <= 4) {
                        // The digits moved to the top of a 4-byte word, first digit lowest,
                        // then combined in pairs and the pairs combined.
                        const auto y = static_cast<std::uint32_t>(x << (32 - 8 * n));
                        const std::uint32_t pairs = (y * 10 + (y >> 8)) & 0x00FF00FFu;
                        value = (pairs * 100 + (pairs >> 16)) & 0xFFFFu;
                        // Bytes below '0' come out from 0xD0, unlike digit(), but neither is
                        // taken for a separator.
                        c = static_cast<std::uint32_t>(x >> (8 * n)) & 0xFF;
                        p += n;
                        taken = true;
                    }
                }
            }
            if (!taken) {
                // Long parameters and those near the end of the look, a digit at a time.
                for (;;) {
                    if (p == limit) {
                        clear_sequence();
                        return nullptr;
                    }
                    c = digit(p);
                    if (c > 9) {
                        break;
                    }
                    value = std::min(value * 10 + c, kMaxParamValue);
                    ++p;
                }
            }
            if (!full) {
                s.params[count - 1] = static_cast<std::uint16_t>(value);
            }
            if (c != ';' - '0' && c != ':' - '0') {
                break;
            }
            if (!full) {
                if (count < kMaxParams) {
                    mask |= static_cast<std::uint32_t>(c == ':' - '0') << count;
                    ++count;
                } else {
                    full = true;
                }
            }
            value = 0;
            ++p;
        }
        params_full_ = full;
        s.param_count = static_cast<std::uint8_t>(count);
        s.subparam_mask = mask;
    }
    if (p == end || *p < 0x40 || *p > 0x7E) {
        clear_sequence();
        return nullptr;
    }
    actions.csi_dispatch(sequence_, static_cast<std::uint8_t>(*p));
    return p + 1;
}

void Parser::string_put(std::string_view bytes) noexcept {
    if (string_overflow_) {
        return;
    }
    if (string_.size() + bytes.size() > string_limit_) {
        string_overflow_ = true;
        string_.clear();
        return;
    }
    string_.append(bytes);
}

void Parser::transition(std::uint8_t byte, ParserActions& actions) {
    if (utf8_remaining_ != 0) {
        if (byte >= utf8_lower_ && byte <= utf8_upper_) {
            decode_utf8(byte, actions);
            return;
        }
        // The sequence broke off: it becomes one replacement character and the byte is taken
        // afresh.
        utf8_remaining_ = 0;
        actions.print(U'\uFFFD');
    }
    const Entry e = kTable[static_cast<std::size_t>(state_)][byte];
    const auto action = static_cast<Action>(e >> 4);
    const auto next = static_cast<S>(e & 0x0F);
    switch (action) {
    case act_none:
        break;
    case act_execute:
        actions.execute(byte);
        break;
    case act_print: {
        const char c = static_cast<char>(byte);
        actions.print_ascii({&c, 1});
        break;
    }
    case act_collect:
        if (byte >= 0x3C && byte <= 0x3F) {
            sequence_.prefix = byte;
        } else if (sequence_.intermediate_count < kMaxIntermediates) {
            sequence_.intermediates[sequence_.intermediate_count++] = byte;
        } else {
            sequence_.too_many_intermediates = true;
        }
        break;
    case act_param:
        param_byte(byte);
        break;
    case act_esc_dispatch:
        if (!sequence_.too_many_intermediates) {
            actions.esc_dispatch(sequence_, byte);
        }
        break;
    case act_csi_dispatch:
        if (!sequence_.too_many_intermediates) {
            actions.csi_dispatch(sequence_, byte);
        }
        break;
    case act_put: {
        const char c = static_cast<char>(byte);
        string_put({&c, 1});
        break;
    }
    case act_utf8:
        decode_utf8(byte, actions);
        break;
    case act_osc_bel:
        osc_bel_ = true;
        break;
    }
    if (next != state_ || byte == 0x1B) {
        if (is_string_state(state_) && (byte == 0x18 || byte == 0x1A)) {
            string_overflow_ = true; // cancelled: the string is dropped
        }
        if (state_ == S::dcs_param || state_ == S::dcs_entry || state_ == S::dcs_intermediate) {
            dcs_final_ = byte;
        }
        leave(actions);
        enter(next, actions);
    }
}

void Parser::param_byte(std::uint8_t byte) noexcept {
    Sequence& s = sequence_;
    if (s.param_count == 0) {
        s.param_count = 1;
        s.params[0] = 0;
    }
    if (params_full_) {
        return; // parameters past the cap are dropped
    }
    if (byte == ';' || byte == ':') {
        if (s.param_count < kMaxParams) {
            if (byte == ':') {
                s.subparam_mask |= std::uint32_t{1} << s.param_count;
            }
            s.params[s.param_count++] = 0;
        } else {
            params_full_ = true;
        }
        return;
    }
    std::uint16_t& value = s.params[s.param_count - 1];
    const std::uint32_t next = std::uint32_t{value} * 10 + (byte - '0');
    value = static_cast<std::uint16_t>(std::min(next, kMaxParamValue));
}

void Parser::enter(S next, ParserActions& /*actions*/) {
    state_ = next;
    switch (next) {
    case S::escape:
    case S::csi_entry:
    case S::dcs_entry:
        clear_sequence();
        break;
    case S::osc_string:
        string_.clear();
        string_overflow_ = false;
        string_limit_ = kMaxOscBytes;
        osc_bel_ = false;
        break;
    case S::apc_string:
        string_.clear();
        string_overflow_ = false;
        string_limit_ = kMaxApcBytes;
        break;
    case S::dcs_passthrough:
        string_.clear();
        string_overflow_ = false;
        string_limit_ = kMaxDcsBytes;
        break;
    default:
        break;
    }
}

void Parser::leave(ParserActions& actions) {
    const S leaving = state_;
    if (!is_string_state(leaving)) {
        return;
    }
    if (!string_overflow_) {
        if (leaving == S::osc_string) {
            actions.osc_dispatch(string_, osc_bel_);
        } else if (leaving == S::apc_string) {
            actions.apc_dispatch(string_);
        } else if (!sequence_.too_many_intermediates) {
            actions.dcs_dispatch(sequence_, dcs_final_, string_);
        }
    }
    // A large graphics payload should not pin its memory until the next one.
    if (string_.capacity() > 64 * 1024) {
        std::string().swap(string_);
    } else {
        string_.clear();
    }
    string_overflow_ = false;
}

void Parser::decode_utf8(std::uint8_t byte, ParserActions& actions) {
    if (utf8_remaining_ != 0) {
        utf8_code_point_ = (utf8_code_point_ << 6) | (byte & 0x3F);
        utf8_lower_ = 0x80;
        utf8_upper_ = 0xBF;
        if (--utf8_remaining_ == 0) {
            actions.print(utf8_code_point_);
        }
        return;
    }
    utf8_lower_ = 0x80;
    utf8_upper_ = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
        utf8_code_point_ = byte & 0x1F;
        utf8_remaining_ = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        utf8_code_point_ = byte & 0x0F;
        utf8_remaining_ = 2;
        if (byte == 0xE0) {
            utf8_lower_ = 0xA0;
        } else if (byte == 0xED) {
            utf8_upper_ = 0x9F;
        }
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        utf8_code_point_ = byte & 0x07;
        utf8_remaining_ = 3;
        if (byte == 0xF0) {
            utf8_lower_ = 0x90;
        } else if (byte == 0xF4) {
            utf8_upper_ = 0x8F;
        }
    } else {
        actions.print(U'\uFFFD');
    }
}

} // namespace korvan::vt::engine
