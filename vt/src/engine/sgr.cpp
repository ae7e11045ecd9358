// SGR: the pen after a rendition, the one-pass reader of SGRs between short text, the general
// reader, and the pen as SGR for DECRQSS.

#include "engine/print.hpp"
#include "engine/state.hpp"

#include <korvan/base/simd.hpp>

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <utility>

namespace korvan::vt::engine {

namespace {

// SGR 0: everything back to the default except the protection DECSCA gave.
Pen fresh_pen(const Pen& pen) noexcept {
    Pen fresh;
    fresh.attributes = static_cast<std::uint16_t>(pen.attributes & attribute::protect);
    return fresh;
}

// The pen with its underline style set.
inline Pen with_underline(Pen pen, UnderlineStyle style) noexcept {
    pen.attributes =
        static_cast<std::uint16_t>((pen.attributes & ~attribute::underline_mask) |
                                   (static_cast<int>(style) << attribute::underline_shift));
    return pen;
}

// An extended colour's values as a colour: true and `out` set when they are in range (a flag and
// an out parameter rather than an optional, which the compiler sends through memory in pieces).
inline bool indexed_color(std::uint32_t index, CellColor& out) noexcept {
    if (index >= 256) {
        return false;
    }
    out = CellColor::indexed(static_cast<std::uint8_t>(index));
    return true;
}

inline bool direct_color(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                         CellColor& out) noexcept {
    if (r >= 256 || g >= 256 || b >= 256) {
        return false;
    }
    out = CellColor::direct(
        {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)});
    return true;
}

// The pen after one SGR code other than the extended colours (38, 48, 58) and an underline style
// given as a sub-parameter, which need the parameters after them. Unknown codes change nothing.
// (The pen by value: a pen whose address is taken lives in memory, and reading it whole after
// stores to its parts stalls.)
inline Pen with_rendition(Pen pen, std::uint16_t code) noexcept {
    using namespace attribute;
    const auto set_underline = [&](UnderlineStyle style) { pen = with_underline(pen, style); };
    const auto clear = [&](std::uint16_t bits) {
        pen.attributes = static_cast<std::uint16_t>(pen.attributes & ~bits);
    };
    switch (code) {
    case 0:
        pen = fresh_pen(pen);
        break;
    case 1:
        pen.attributes |= bold;
        break;
    case 2:
        pen.attributes |= faint;
        break;
    case 3:
        pen.attributes |= italic;
        break;
    case 4:
        set_underline(UnderlineStyle::single);
        break;
    case 5:
    case 6:
        pen.attributes |= blink;
        break;
    case 7:
        pen.attributes |= inverse;
        break;
    case 8:
        pen.attributes |= invisible;
        break;
    case 9:
        pen.attributes |= strikethrough;
        break;
    case 21:
        set_underline(UnderlineStyle::doubled);
        break;
    case 22:
        clear(bold | faint);
        break;
    case 23:
        clear(italic);
        break;
    case 24:
        set_underline(UnderlineStyle::none);
        break;
    case 25:
        clear(blink);
        break;
    case 27:
        clear(inverse);
        break;
    case 28:
        clear(invisible);
        break;
    case 29:
        clear(strikethrough);
        break;
    case 39:
        pen.fg = CellColor::none();
        break;
    case 49:
        pen.bg = CellColor::none();
        break;
    case 53:
        pen.attributes |= overline;
        break;
    case 55:
        clear(overline);
        break;
    case 59:
        pen.underline_color = CellColor::none();
        break;
    default:
        if (code >= 30 && code <= 37) {
            pen.fg = CellColor::indexed(static_cast<std::uint8_t>(code - 30));
        } else if (code >= 40 && code <= 47) {
            pen.bg = CellColor::indexed(static_cast<std::uint8_t>(code - 40));
        } else if (code >= 90 && code <= 97) {
            pen.fg = CellColor::indexed(static_cast<std::uint8_t>(code - 90 + 8));
        } else if (code >= 100 && code <= 107) {
            pen.bg = CellColor::indexed(static_cast<std::uint8_t>(code - 100 + 8));
        }
        break;
    }
    return pen;
}

} // namespace

const char* EmulatorState::graphic_rendition(const char* begin, const char* end) {
    // SGR in one pass over its bytes with the pen in registers: each parameter is acted on as it
    // is read, with no parameter list and no search through the other sequences. Parameters are
    // read as 8-byte words with no check for the end: the look bounds the reads, and holds no
    // more parameters than the parser keeps, so what this takes reads the same both ways.
    constexpr std::ptrdiff_t kLook = 31;
    static_assert(kLook + 1 <= static_cast<std::ptrdiff_t>(kMaxParams));
    // Text after an SGR at least this long goes back to the parser's bulk path.
    constexpr std::ptrdiff_t kShortText = 16;
    // The bytes an SGR's start needs after it to be read here, so that nothing is checked
    // against the end: its parameters end at most at the look's end, which a colour's head may
    // pass by five bytes before its values are read sixteen at a time (and the last of them from
    // ten bytes on as a word); the text after the 'm' is looked at sixteen bytes at a time.
    constexpr std::ptrdiff_t kRoom = kLook + 32;
    static_assert(2 + kLook + 1 + 5 + 10 + 8 <= kRoom && 2 + kLook + 1 + kShortText + 1 <= kRoom);
    if constexpr (std::endian::native != std::endian::little) {
        return begin;
    }
    // Reads the SGR at `at` into `pen` and answers the byte after its 'm', or nullptr (the pen
    // then half changed) for one this does not read. Nothing else changes: an SGR may be read
    // ahead of printing the letter before it.
    const auto read = [end](const char* at, Pen& pen) -> const char* {
        if (end - at < kRoom || at[1] != '[') {
            return nullptr;
        }
        const char* p = at + 2;
        const char* const limit = p + kLook + 1; // just past a final byte at the end of the look
        bool last = false;                       // the final 'm' has been read
        // The next parameter and the separator after it; false for anything else (a colon,
        // another final byte, a private marker, an intermediate, a control, more than four
        // digits).
        constexpr std::uint64_t kOnes = 0x0101010101010101ull;
        // Eight bytes from `from` less '0' each.
        const auto digit_bytes = [](const char* from) {
            std::uint64_t word;
            std::memcpy(&word, from, 8);
            return word - kOnes * '0';
        };
        // The value of the first `n` (at most four) of digit_bytes(): the digits moved to the top
        // of a 4-byte word, first digit lowest, then combined in pairs and the pairs combined.
        const auto value_of = [](std::uint64_t x, unsigned n) {
            const auto y = static_cast<std::uint32_t>(x << (32 - 8 * n));
            const std::uint32_t pairs = (y * 10 + (y >> 8)) & 0x00FF00FFu;
            return (pairs * 100 + (pairs >> 16)) & 0xFFFFu;
        };
        const auto next = [&](std::uint32_t& value) {
            const std::uint64_t x = digit_bytes(p);
            // Bit 7 of each byte that is not a digit; exact up to the first such byte (borrows
            // and carries only run to later bytes), which is also exact in x.
            const std::uint64_t other = ((x + kOnes * 0x76) | x) & (kOnes * 0x80);
            const auto n = static_cast<unsigned>(std::countr_zero(other)) / 8;
            if (n > 4) {
                return false;
            }
            value = value_of(x, n);
            const auto separator = static_cast<std::uint8_t>(x >> (8 * n));
            p += n + 1;
            last = separator == 'm' - '0';
            return (last || separator == ';' - '0') && p <= limit;
        };
        // A direct colour's three values as next() reads them one by one, from one look at
        // where their separators are; false, having read nothing, for anything it leaves to
        // next(): the values of nearly every direct colour are read here.
        const auto three = [&](std::uint32_t& r, std::uint32_t& g, std::uint32_t& b) {
#if KORVAN_SSE2
            // The digits of a parameter `n` (at most four) long at `from`.
            const auto digits = [&](const char* from, unsigned n) {
                return value_of(digit_bytes(from), n);
            };
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i other = _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8('0')),
                                               _mm_cmpgt_epi8(bytes, _mm_set1_epi8('9')));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(other)) | 0x10000u;
            const auto first = static_cast<unsigned>(std::countr_zero(mask));
            mask &= mask - 1;
            const auto second = static_cast<unsigned>(std::countr_zero(mask));
            mask &= mask - 1;
            const auto third = static_cast<unsigned>(std::countr_zero(mask));
            if (first > 4 || second - first > 5 || third - second > 5 || p[first] != ';' ||
                p[second] != ';' || (p[third] != ';' && p[third] != 'm') || p + third + 1 > limit) {
                return false;
            }
            r = digits(p, first);
            g = digits(p + first + 1, second - first - 1);
            b = digits(p + second + 1, third - second - 1);
            last = p[third] == 'm';
            p += third + 1;
            return true;
#else
            static_cast<void>(r);
            static_cast<void>(g);
            static_cast<void>(b);
            return false;
#endif
        };
        const auto set_color = [&](unsigned target, CellColor color) {
            if (target == 0) {
                pen.fg = color;
            } else if (target == 1) {
                pen.bg = color;
            } else {
                pen.underline_color = color;
            }
        };
        // "8;5;" and "8;2;" as the bytes of a little-endian word.
        constexpr auto form = [](char kind) {
            return std::uint32_t{'8'} | std::uint32_t{';'} << 8 |
                   static_cast<std::uint32_t>(kind) << 16 | std::uint32_t{';'} << 24;
        };
        while (!last) {
            // 38;5 and 48;5, 38;2 and 48;2, the forms colour output nearly always takes, are
            // known from one word without reading their first two parameters.
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            const auto head = static_cast<std::uint32_t>(word >> 8);
            const auto first = static_cast<char>(word & 0xFF);
            // Which colour the extended one sets: the foreground, the background or the
            // underline.
            unsigned target = 0;
            std::uint32_t kind = 0;
            if ((head == form('5') || head == form('2')) && (first == '3' || first == '4')) {
                target = first == '3' ? 0 : 1;
                kind = head == form('5') ? 5 : 2;
                p += 5;
            } else {
                std::uint32_t code = 0;
                if (!next(code)) {
                    return nullptr;
                }
                if (code != 38 && code != 48 && code != 58) {
                    pen = with_rendition(pen, static_cast<std::uint16_t>(code));
                    continue;
                }
                target = code == 38 ? 0 : code == 48 ? 1 : 2;
                // A colour missing its kind or its values is dropped, and nothing can follow it.
                if (last) {
                    break;
                }
                if (!next(kind)) {
                    return nullptr;
                }
            }
            if (kind == 5) {
                std::uint32_t index = 0;
                if (last) {
                    break;
                }
                if (!next(index)) {
                    return nullptr;
                }
                if (CellColor color; indexed_color(index, color)) {
                    set_color(target, color);
                }
            } else if (kind == 2) {
                std::uint32_t r = 0;
                std::uint32_t g = 0;
                std::uint32_t b = 0;
                if (last) {
                    break;
                }
                if (!three(r, g, b)) {
                    if (!next(r)) {
                        return nullptr;
                    }
                    if (last) {
                        break;
                    }
                    if (!next(g)) {
                        return nullptr;
                    }
                    if (last) {
                        break;
                    }
                    if (!next(b)) {
                        return nullptr;
                    }
                }
                if (CellColor color; direct_color(r, g, b, color)) {
                    set_color(target, color);
                }
            } else {
                // An unknown colour kind ends the sequence; the rest is read only to see it is
                // plain.
                std::uint32_t ignored = 0;
                while (!last) {
                    if (!next(ignored)) {
                        return nullptr;
                    }
                }
            }
        }
        return p;
    };
    // Coloured output alternates SGRs and short text, so the text after an SGR is printed here,
    // and the SGR after that read, without going back through the parser each time: a letter
    // between colour changes costs a fraction of the two trips. Charsets, single shifts and
    // insert mode do not change on the way, so the one-letter case is known once.
    Screen& screen = *screen_;
    const bool letters_plain = single_shift_ == 0 &&
                               screen.cursor.charsets[screen.cursor.gl] == Charset::ascii &&
                               !ansi_modes_.test(4);
    Pen pen = screen.cursor.pen;
    const char* p = begin;  // the end of what has taken effect
    const char* at = begin; // the SGR to read next
    // A letter before `at` not yet printed: the SGR after a letter is read before the letter is
    // printed, which gives the style's index slot, rarely in the cache in coloured output, time
    // to arrive. The letter's style and its hash, worked out once for the prefetch and the
    // lookup.
    const char* letter = nullptr;
    Style letter_style;
    std::uint64_t letter_hash = 0;
    // The letters go into the row through a run, which brings the row, the cursor and the last
    // printed cell up to date once when it is ended (before anything else looks at the screen).
    Screen::LetterRun run;
    const char* run_last = nullptr; // the run's last letter
    const auto settle = [&] {
        if (run.row != nullptr) {
            screen.end_letters(run);
            if (run_last != nullptr) {
                last_printed_ = static_cast<unsigned char>(*run_last);
                previous_code_point_ = last_printed_;
                grapheme_state_ = 0;
                run_last = nullptr;
            }
        }
    };
    const auto put = [&] {
        const std::uint16_t style = styles_.intern(letter_style, letter_hash);
        const auto code = static_cast<unsigned char>(*letter);
        if ((run.row != nullptr || screen.begin_letters(run)) &&
            screen.put_letter(run, code, style)) {
            run_last = letter;
        } else {
            settle();
            print_letter(code);
        }
    };
    for (;;) {
        // Into the pen in registers; the letter before prints with the cursor's pen, which
        // takes this SGR's effect only after it.
        const char* const after = read(at, pen);
        if (letter != nullptr) {
            put();
            p = at;
            letter = nullptr;
        }
        if (after == nullptr) {
            break;
        }
        p = after;
        screen.cursor.pen = pen;
        if (styles_.wants_collection()) {
            // The collection reads the rows' marks, which the run brings up to date.
            settle();
            collect_styles();
        }
        // The room asked for keeps the text and the byte after it before `end`. One letter and
        // the next SGR, the common case, is known from two bytes.
        if (const auto first = static_cast<unsigned char>(*p);
            p[1] == 0x1B && first >= 0x20 && first < 0x7F && letters_plain) {
            letter_style = {pen.fg, pen.bg, pen.attributes};
            letter_hash = StyleTable::hash(letter_style);
            styles_.prefetch_hashed(letter_hash);
            letter = p;
            at = p + 1;
            continue;
        }
        const auto letters =
            static_cast<std::ptrdiff_t>(ascii_run_at(reinterpret_cast<const unsigned char*>(p)));
        if (letters == kShortText || (letters == 0 && *p != 0x1B)) {
            break;
        }
        if (letters > 0) {
            settle();
            print_ascii({p, static_cast<std::size_t>(letters)});
            p += letters;
            if (*p != 0x1B) {
                return p;
            }
        }
        at = p;
    }
    settle();
    if (p != begin) {
        const Pen& left = screen.cursor.pen;
        styles_.prefetch({left.fg, left.bg, left.attributes});
    }
    return p;
}

void EmulatorState::select_graphic_rendition(const Sequence& s) {
    Pen& pen = screen_->cursor.pen;
    if (s.param_count == 0) {
        pen = fresh_pen(pen);
        return;
    }
    std::size_t i = 0;
    // An extended colour (38, 48, 58) starting at parameter i: colon form with sub-parameters or
    // semicolon form. Stores the colour and answers true when valid; out-of-range values give
    // none. Advances i past everything the colour used. (A flag and an out parameter rather than
    // an optional, which the compiler sends through memory in pieces.)
    const auto extended_color = [&](CellColor& out) -> bool {
        if (s.is_subparam(i + 1)) {
            std::size_t end = i + 1;
            while (end < s.param_count && s.is_subparam(end)) {
                ++end;
            }
            const std::size_t count = end - (i + 1);
            const std::uint16_t kind = s.raw(i + 1);
            bool valid = false;
            if (kind == 5 && count >= 2) {
                valid = indexed_color(s.raw(i + 2), out);
            } else if (kind == 2 && count >= 4) {
                // 38:2::r:g:b carries a colour-space id before r, g, b; 38:2:r:g:b does not.
                const std::size_t first = count >= 5 ? i + 3 : i + 2;
                valid = direct_color(s.raw(first), s.raw(first + 1), s.raw(first + 2), out);
            }
            i = end;
            return valid;
        }
        const std::uint16_t kind = s.raw(i + 1);
        if (kind == 5) {
            const std::uint16_t index = s.raw(i + 2);
            const bool present = i + 2 < s.param_count;
            i += 3;
            return present && indexed_color(index, out);
        }
        if (kind == 2) {
            const bool present = i + 4 < s.param_count;
            const std::uint16_t r = s.raw(i + 2), g = s.raw(i + 3), b = s.raw(i + 4);
            i += 5;
            return present && direct_color(r, g, b, out);
        }
        i = s.param_count; // an unknown colour kind ends the sequence
        return false;
    };
    while (i < s.param_count) {
        const std::uint16_t p = s.params[i];
        if (p == 38 || p == 48 || p == 58) {
            extended_color(p == 38 ? pen.fg : p == 48 ? pen.bg : pen.underline_color);
            continue;
        }
        if (p == 4 && s.is_subparam(i + 1)) {
            const std::uint16_t style = s.raw(i + 1);
            if (style <= 5) {
                pen = with_underline(pen, static_cast<UnderlineStyle>(style));
            }
            while (s.is_subparam(i + 1)) {
                ++i;
            }
        } else {
            pen = with_rendition(pen, p);
        }
        // Sub-parameters of anything else are skipped.
        ++i;
        while (s.is_subparam(i)) {
            ++i;
        }
    }
    styles_.prefetch({pen.fg, pen.bg, pen.attributes});
}

std::string EmulatorState::pen_to_sgr() const {
    const Pen& pen = screen_->cursor.pen;
    std::string out = "0";
    using namespace attribute;
    const std::pair<std::uint16_t, const char*> flags[] = {
        {bold, ";1"},    {faint, ";2"},     {italic, ";3"},        {blink, ";5"},
        {inverse, ";7"}, {invisible, ";8"}, {strikethrough, ";9"}, {overline, ";53"},
    };
    for (const auto& [bit, text] : flags) {
        if ((pen.attributes & bit) != 0) {
            out += text;
        }
    }
    const auto underline = static_cast<int>((pen.attributes & underline_mask) >> underline_shift);
    if (underline == 1) {
        out += ";4";
    } else if (underline > 1) {
        out += fmt::format(";4:{}", underline);
    }
    const auto color = [&](CellColor c, int base, int extended) {
        if (c.tag() == ColorTag::palette) {
            if (c.index() < 8) {
                out += fmt::format(";{}", base + c.index());
            } else if (c.index() < 16) {
                out += fmt::format(";{}", base + 60 + c.index() - 8);
            } else {
                out += fmt::format(";{}:5:{}", extended, c.index());
            }
        } else if (c.tag() == ColorTag::rgb) {
            const Rgb v = c.rgb();
            out += fmt::format(";{}:2::{}:{}:{}", extended, v.r, v.g, v.b);
        }
    };
    color(pen.fg, 30, 38);
    color(pen.bg, 40, 48);
    return out;
}

} // namespace korvan::vt::engine
