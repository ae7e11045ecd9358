#include "engine/state.hpp"

#include <korvan/base/simd.hpp>
#include <korvan/base/utf8.hpp>

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

namespace korvan::vt {
namespace engine {
namespace {

// Identity the terminal reports: DA1 says VT220-class with ANSI colour, DA2 a VT220 with firmware
// 10, XTVERSION the product name and version.
constexpr std::string_view kPrimaryAttributes = "\x1b[?62;22c";
constexpr std::string_view kSecondaryAttributes = "\x1b[>1;10;0c";
constexpr std::string_view kTertiaryAttributes = "\x1bP!|00000000\x1b\\";
constexpr std::string_view kVersionReport = "\x1bP>|korvan(1.7.0)\x1b\\";

// DEC private modes the engine knows (DECRQM answers 0 for any other).
constexpr std::uint16_t kDecModes[] = {1,    3,    5,    6,    7,    8,    9,    12,   25,
                                       40,   45,   47,   66,   67,   69,   1000, 1001, 1002,
                                       1003, 1004, 1005, 1006, 1007, 1015, 1016, 1036, 1039,
                                       1047, 1048, 1049, 2004, 2026, 2027, 2048};
constexpr std::uint16_t kAnsiModes[] = {2, 4, 12, 20};

template <std::size_t N>
constexpr bool contains(const std::uint16_t (&list)[N], std::uint16_t value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// The final bytes (0x40 to 0x7E) of the plain control sequences that move the cursor or change
// cells: CUU to ICH, ED, EL, IL, DL, DCH, SU, SD, ECH, CBT, HPA, HPR, REP, VPA, VPR, HVP, DECSTBM,
// SCORC.
constexpr std::uint64_t kMovingFinals = [] {
    std::uint64_t mask = 0;
    for (const char final_byte : std::string_view("@ABCDEFGHIJKLMPSTXZ`abdefru")) {
        mask |= std::uint64_t{1} << (final_byte - 0x40);
    }
    return mask;
}();

// Whether a control sequence moves the cursor or changes cells, which ends the cell a combining
// mark after it would join; reports, modes, the pen and saving the cursor leave that cell, as
// in xterm. (The DEC modes that move the cursor, and DECSLRM, see to it where they are set.)
inline bool moves_or_edits(const Sequence& s, std::uint8_t final_byte) {
    if (s.intermediate_count != 0) {
        return s.intermediate() == '!' && final_byte == 'p'; // DECSTR
    }
    if (s.prefix != 0) {
        return s.prefix == '?' && (final_byte == 'J' || final_byte == 'K'); // DECSED, DECSEL
    }
    return final_byte >= 0x40 && final_byte <= 0x7E &&
           ((kMovingFinals >> (final_byte - 0x40)) & 1u) != 0;
}

// DEC special graphics for 0x5F..0x7E (the VT100's line-drawing set).
constexpr char32_t kDecSpecial[] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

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

int char_width(char32_t code_point) noexcept {
    if (code_point < 0x7F) {
        return 1;
    }
    const int width = utf8proc_charwidth(static_cast<utf8proc_int32_t>(code_point));
    return std::clamp(width, 0, 2);
}

constexpr bool is_regional_indicator(char32_t code_point) noexcept {
    return code_point >= 0x1F1E6 && code_point <= 0x1F1FF;
}

// Splits off the text before the first ';'.
std::string_view next_field(std::string_view& rest) {
    const std::size_t semicolon = rest.find(';');
    std::string_view field = rest.substr(0, semicolon);
    rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
    return field;
}

std::optional<unsigned> parse_number(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<unsigned> parse_hex(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// X11 colour specifications as xterm reads them: rgb:h/h/h with 1..4 hex digits per component,
// and #rgb, #rrggbb, #rrrgggbbb, #rrrrggggbbbb.
std::optional<Rgb> parse_color(std::string_view spec) {
    if (spec.starts_with("rgb:")) {
        spec.remove_prefix(4);
        std::uint8_t out[3];
        for (int i = 0; i < 3; ++i) {
            const std::size_t slash = spec.find('/');
            const std::string_view part = spec.substr(0, slash);
            if (part.empty() || part.size() > 4 || (i < 2) != (slash != std::string_view::npos)) {
                return std::nullopt;
            }
            const auto value = parse_hex(part);
            if (!value) {
                return std::nullopt;
            }
            const unsigned max = (1u << (4 * part.size())) - 1;
            out[i] = static_cast<std::uint8_t>((*value * 255 + max / 2) / max);
            spec = slash == std::string_view::npos ? std::string_view{} : spec.substr(slash + 1);
        }
        return Rgb{out[0], out[1], out[2]};
    }
    if (spec.starts_with('#')) {
        spec.remove_prefix(1);
        if (spec.empty() || spec.size() % 3 != 0 || spec.size() > 12) {
            return std::nullopt;
        }
        const std::size_t digits = spec.size() / 3;
        std::uint8_t out[3];
        for (std::size_t i = 0; i < 3; ++i) {
            const auto value = parse_hex(spec.substr(i * digits, digits));
            if (!value) {
                return std::nullopt;
            }
            // The leading digits are the high bits: #rgb is #r0g0b0.
            out[i] =
                static_cast<std::uint8_t>(digits >= 2 ? *value >> (4 * (digits - 2)) : *value << 4);
        }
        return Rgb{out[0], out[1], out[2]};
    }
    return std::nullopt;
}

std::string color_report(Rgb color) {
    return fmt::format("rgb:{:04x}/{:04x}/{:04x}", color.r * 257, color.g * 257, color.b * 257);
}

// A run of printable ASCII at least this long is left to the parser's bulk path.
constexpr std::size_t kLongAscii = 16;

// How many bytes of printable ASCII start at `p`, counted up to kLongAscii, which are all
// readable.
inline std::size_t ascii_run_at(const unsigned char* p) noexcept {
#if KORVAN_SSE2
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i printable = _mm_andnot_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F)),
                                               _mm_cmpgt_epi8(bytes, _mm_set1_epi8(0x1F)));
    return static_cast<std::size_t>(
        std::countr_one(static_cast<unsigned>(_mm_movemask_epi8(printable))));
#else
    std::size_t run = 0;
    while (run < kLongAscii && p[run] >= 0x20 && p[run] < 0x7F) {
        ++run;
    }
    return run;
#endif
}

// The UTF-8 pass's break states beside the rules' own (their bound classes, 0 to 20), each a
// bit of CharClass::fast_after: "ask the rules" stands for any state the pass has no rule for,
// "no cell" for a screen with no last printed cell (every character then starts a cluster),
// and "after ASCII" for state 0 after a code point below 0x7F, which the simple rules treat as
// class Other (the previous code point then need not be kept while the pass runs).
constexpr std::int32_t kAskRules = 29;
constexpr std::int32_t kNoCell = 30;
constexpr std::int32_t kAfterAscii = 31;
constexpr std::uint32_t state_bit(std::int32_t state) noexcept {
    return std::uint32_t{1} << state;
}

// Fibonacci hashing of an encoding to its cache slot: the product's top bits mix all its bytes.
constexpr std::uint32_t kEncodingHash = 0x9E37'79B1u;

// A cell's bits with the wide flag, and a spacer tail's, as words.
constexpr std::uint64_t kWideBit =
    std::bit_cast<std::uint64_t>(StoredCell{0, 0, WideKind::wide, false});
constexpr std::uint64_t kTailBits =
    std::bit_cast<std::uint64_t>(StoredCell{0, 0, WideKind::spacer_tail, false});

// How many bytes UTF-8 takes for `code_point`.
constexpr std::size_t encoded_length(char32_t code_point) noexcept {
    return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
}

// The code point that ends just before `end` in well-formed UTF-8.
inline char32_t last_code_point(const unsigned char* end) noexcept {
    const unsigned char* q = end - 1;
    while ((*q & 0xC0u) == 0x80u) {
        --q;
    }
    const unsigned char lead = *q;
    if (lead < 0x80) {
        return lead;
    }
    const unsigned continuations = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    char32_t code_point = lead & (0x3Fu >> continuations);
    for (++q; q < end; ++q) {
        code_point = (code_point << 6) | (*q & 0x3Fu);
    }
    return code_point;
}

} // namespace

EmulatorState::EmulatorState(std::uint16_t cols, std::uint16_t rows, std::uint64_t max_scrollback)
    : base_palette(default_palette()), palette(default_palette()), history_(pool_),
      primary_(cols, rows, pool_, styles_, &history_),
      alternate_(cols, rows, pool_, styles_, nullptr), screen_(&primary_) {
    history_.budget = max_scrollback;
    for (const std::uint16_t mode : {8, 25, 1036, 1039}) {
        dec_modes_.set(mode);
    }
    ansi_modes_.set(12); // SRM: no local echo
}

void EmulatorState::reply(std::string_view bytes) {
    if (callbacks.write_back) {
        callbacks.write_back(bytes);
    }
}

std::uint64_t EmulatorState::history_rows() const noexcept {
    return screen_->history() != nullptr ? screen_->history()->size() : 0;
}

// ---- feeding ----

void EmulatorState::write(std::string_view bytes) {
    parser_.feed(bytes, *this);
    emit_graphics_events();
}

void EmulatorState::emit_graphics_events() {
    Screen& screen = *screen_;
    const std::uint64_t pushed = std::exchange(screen.pushed_to_history, 0);
    const std::uint64_t trimmed = screen.take_trimmed();
    if (viewport_offset_ > 0 && (pushed > 0 || trimmed > 0)) {
        // Scrolled back: stay on the same content while it is kept.
        const std::uint64_t wanted = viewport_offset_ + pushed;
        viewport_offset_ = std::min(wanted, history_rows());
        full_dirty = true;
    }
    const std::uint64_t top = screen.top_line();
    const std::uint64_t oldest = top - history_rows();
    if (top != reported_top_line_) {
        reported_top_line_ = top;
        graphics_event(GraphicsEvent::output_scrolled);
    }
    if (oldest != reported_oldest_line_) {
        reported_oldest_line_ = oldest;
        graphics_event(GraphicsEvent::history_trimmed);
    }
}

void EmulatorState::graphics_event(GraphicsEvent event) {
    if (graphics) {
        graphics->graphics_event(event, graphics_context());
    }
}

GraphicsContext EmulatorState::graphics_context() const noexcept {
    const Screen& screen = *screen_;
    GraphicsContext context;
    context.cols = screen.cols();
    context.rows = screen.rows();
    context.cell_width_px = cell_width_px_;
    context.cell_height_px = cell_height_px_;
    context.cursor_col = screen.cursor.col;
    context.cursor_row = screen.cursor.row;
    context.screen_top_line = screen.top_line();
    context.viewport_top_line = context.screen_top_line - viewport_offset_;
    context.oldest_line = context.screen_top_line - history_rows();
    context.alternate_screen = screen_ == &alternate_;
    context.replies_enabled = static_cast<bool>(callbacks.write_back);
    return context;
}

char32_t EmulatorState::map_charset(char32_t code_point) {
    const Cursor& cursor = screen_->cursor;
    Charset charset = cursor.charsets[cursor.gl];
    if (single_shift_ != 0) {
        charset = cursor.charsets[single_shift_];
        single_shift_ = 0;
    }
    switch (charset) {
    case Charset::ascii:
        return code_point;
    case Charset::dec_special:
        return code_point >= 0x5F && code_point <= 0x7E ? kDecSpecial[code_point - 0x5F]
                                                        : code_point;
    case Charset::uk:
        return code_point == '#' ? U'\u00A3' : code_point;
    }
    return code_point;
}

void EmulatorState::collect_styles() {
    std::vector<std::uint8_t> used(styles_.size(), 0);
    primary_.mark_styles(used);
    alternate_.mark_styles(used);
    const std::vector<std::uint16_t> moved = styles_.collect(used);
    primary_.remap_styles(moved);
    alternate_.remap_styles(moved);
}

inline void EmulatorState::print_letter(unsigned char letter) {
    Screen& screen = *screen_;
    if (!screen.print_plain(letter, 1, screen.pen_style())) {
        screen.print(letter, 1, false);
    }
    last_printed_ = letter;
    previous_code_point_ = letter;
    grapheme_state_ = 0;
}

void EmulatorState::print_ascii(std::string_view run) {
    collect_styles_if_due();
    Screen& screen = *screen_;
    const Cursor& cursor = screen.cursor;
    const bool plain = single_shift_ == 0 && cursor.charsets[cursor.gl] == Charset::ascii;
    if (run.size() == 1 && plain && !ansi_modes_.test(4)) {
        print_letter(static_cast<unsigned char>(run.front()));
        return;
    }
    if (!plain) {
        for (const char c : run) {
            print(static_cast<unsigned char>(c));
        }
        return;
    }
    const bool insert_mode = ansi_modes_.test(4);
    if (run.size() <= 4 && !insert_mode) {
        // A few characters, as between colour changes: the run path's setup would cost more
        // than writing them.
        const std::uint16_t style = screen.pen_style();
        for (const char c : run) {
            if (!screen.print_plain(static_cast<unsigned char>(c), 1, style)) {
                screen.print(static_cast<unsigned char>(c), 1, false);
            }
        }
    } else {
        screen.print_ascii_run(run, insert_mode);
    }
    last_printed_ = static_cast<unsigned char>(run.back());
    previous_code_point_ = last_printed_;
    grapheme_state_ = 0;
}

void EmulatorState::fill_char_class(CharClass& slot, char32_t code_point) noexcept {
    const utf8proc_property_t* property =
        utf8proc_get_property(static_cast<utf8proc_int32_t>(code_point));
    slot.code_point = code_point;
    slot.width = static_cast<std::int8_t>(
        code_point < 0x7F ? 1 : std::clamp<int>(property->charwidth, 0, 2));
    slot.boundclass = static_cast<std::uint8_t>(property->boundclass);
    slot.next_state = 0;
    slot.fast_after = 0;
    if (code_point < 0x7F) {
        slot.fast_after = ~std::uint32_t{0};
        slot.next_state = kAfterAscii;
        return;
    }
    if (slot.width == 0 || code_point <= 0x9F) {
        return; // a mark rides on the cell before it, a C1 control is no character
    }
    if (code_point < 0x300) {
        // Nothing below U+0300 joins what stands before it.
        slot.fast_after = ~std::uint32_t{0};
        return;
    }
    slot.fast_after = state_bit(kNoCell);
    if (slot.boundclass == UTF8PROC_BOUNDCLASS_OTHER) {
        // Class Other breaks after anything but Prepend.
        slot.fast_after = ~state_bit(UTF8PROC_BOUNDCLASS_PREPEND);
        slot.next_state = UTF8PROC_BOUNDCLASS_OTHER;
        return;
    }
    // The rules themselves decide, once per character: after a letter and after an emoji.
    std::int32_t after_other = UTF8PROC_BOUNDCLASS_OTHER;
    std::int32_t after_emoji = UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
    const auto code = static_cast<utf8proc_int32_t>(code_point);
    const bool breaks_after_other = utf8proc_grapheme_break_stateful(U'a', code, &after_other);
    const bool breaks_after_emoji = utf8proc_grapheme_break_stateful(0x1F600, code, &after_emoji);
    // The state it leaves after either, when the rules say it starts a cluster after both and
    // leave the same state; 0 where the rules must be asked each time.
    const bool fresh = breaks_after_other && breaks_after_emoji && after_other == after_emoji &&
                       after_other > 0 && after_other < kAskRules;
    if (fresh) {
        // An emoji, say, after a letter or another emoji.
        slot.fast_after |= state_bit(UTF8PROC_BOUNDCLASS_OTHER) |
                           state_bit(UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC) |
                           state_bit(kAfterAscii);
        slot.next_state = static_cast<std::uint8_t>(after_other);
    }
}

bool EmulatorState::fill_encoded_class(EncodedClass& slot, std::uint32_t word,
                                       std::uint32_t bytes) noexcept {
    // The lead's and continuations' bit patterns are checked together and the overlong and
    // surrogate forms by the decoded value.
    char32_t code_point = 0;
    if ((word & 0xC0C0F0u) == 0x8080E0u) {
        code_point = ((word & 0x0Fu) << 12) | ((word >> 2) & 0xFC0u) | ((word >> 16) & 0x3Fu);
        if (code_point < 0x800 || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
            return false;
        }
    } else if ((word & 0xC0E0u) == 0x80C0u) {
        code_point = ((word & 0x1Fu) << 6) | ((word >> 8) & 0x3Fu);
        if (code_point < 0x80) {
            return false;
        }
    } else if ((word & 0xC0C0C0F8u) == 0x808080F0u) {
        code_point = ((word & 0x07u) << 18) | ((word & 0x3F00u) << 4) | ((word >> 10) & 0xFC0u) |
                     ((word >> 24) & 0x3Fu);
        if (code_point < 0x10000 || code_point > 0x10FFFF) {
            return false;
        }
    } else {
        return false;
    }
    const CharClass& property = char_class(code_point);
    slot.bytes = bytes;
    slot.fast_after = property.fast_after;
    slot.width = property.width;
    slot.boundclass = property.boundclass;
    slot.next_state = property.next_state;
    slot.head = std::bit_cast<std::uint64_t>(StoredCell{code_point, 0, WideKind::narrow, false}) |
                (property.width == 2 ? kWideBit : 0);
    slot.second = property.width == 2 ? kTailBits : slot.head;
    return true;
}

void EmulatorState::print(char32_t code_point) {
    collect_styles_if_due();
    print_one(code_point, nullptr);
}

void EmulatorState::print_run(std::u32string_view code_points) {
    collect_styles_if_due();
    Screen& screen = *screen_;
    const bool insert_mode = ansi_modes_.test(4);
    // The pen does not change within a run.
    const std::uint16_t style = screen.pen_style();
    // Stretches of characters that each start a cluster of their own and take one or two
    // columns are classified first and written in one go; anything else takes print_one().
    constexpr std::size_t kStretch = 64;
    std::array<std::int8_t, kStretch> widths;
    std::array<std::int32_t, kStretch> states;
    std::size_t i = 0;
    while (i < code_points.size()) {
        std::size_t count = 0;
        if (!insert_mode && single_shift_ == 0 &&
            screen.cursor.charsets[screen.cursor.gl] == Charset::ascii) {
            std::int32_t state = grapheme_state_;
            bool valid = screen.last_valid;
            const std::size_t limit = std::min(code_points.size() - i, kStretch);
            for (; count < limit; ++count) {
                const char32_t code_point = code_points[i + count];
                std::int8_t width = 1;
                if (code_point < 0x7F) {
                    state = 0;
                } else if (code_point <= 0x9F) {
                    break; // a C1 control
                } else {
                    const CharClass& property = char_class(code_point);
                    width = property.width;
                    if (width == 0) {
                        break;
                    }
                    if (code_point < 0x300 || !valid) {
                        state = 0;
                    } else if (property.boundclass == UTF8PROC_BOUNDCLASS_OTHER &&
                               state != UTF8PROC_BOUNDCLASS_PREPEND) {
                        state = UTF8PROC_BOUNDCLASS_OTHER;
                    } else {
                        break; // the break rules decide
                    }
                }
                widths[count] = width;
                states[count] = state;
                valid = true;
            }
            count = screen.print_plain_run(code_points.data() + i, widths.data(), count, style);
        }
        if (count > 0) {
            i += count;
            last_printed_ = code_points[i - 1];
            previous_code_point_ = last_printed_;
            grapheme_state_ = states[count - 1];
        } else {
            print_one(code_points[i], &style);
            ++i;
        }
    }
}

const char* EmulatorState::print_utf8(const char* begin, const char* end) {
    collect_styles_if_due();
    Screen& screen = *screen_;
    Cursor& cursor = screen.cursor;
    if (ansi_modes_.test(4) || single_shift_ != 0 || cursor.charsets[cursor.gl] != Charset::ascii) {
        return begin; // print_run() maps and inserts
    }
    // One pass from the bytes to the cells: decode, classify and write each character while it
    // starts a cluster of its own, takes one or two columns and lands inside the row with
    // nothing to undo; any other character goes through print_one() and the pass goes on after
    // it. What print_one() reads is kept in locals meanwhile and handed back before each such
    // call (the cells' stores could alias the members, which would be reloaded every time).
    std::uint16_t style = screen.pen_style();
    const std::size_t right = screen.right;
    std::uint64_t style_bits =
        std::bit_cast<std::uint64_t>(StoredCell{0, style, WideKind::narrow, false});
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    // The pass reads sixteen bytes ahead without a test. It stops where fewer are left and
    // goes on over a copy of the rest with zeros behind it (a control, where it ends).
    const auto* const write_end = reinterpret_cast<const unsigned char*>(end);
    std::array<unsigned char, 3 * kLongAscii> tail;
    const unsigned char* tail_from = nullptr; // where the copy's bytes lie in the write
    const unsigned char* stop = write_end - std::min<std::size_t>(kLongAscii, end - begin);
    const auto copy_tail = [&] {
        const auto rest = static_cast<std::size_t>(write_end - p);
        std::memcpy(tail.data(), p, rest);
        std::memset(tail.data() + rest, 0, tail.size() - rest);
        tail_from = p;
        p = tail.data();
        stop = p + rest;
    };
    if (p == stop) {
        copy_tail();
    }
    for (;;) {
        // The row's cells as pointers, so that the loop keeps few values: the next cell to
        // write, where a character may end at most (nowhere while a wrap is pending) and the
        // first cell that was blank when the pass began.
        const std::size_t row_index = cursor.row;
        Row& row = screen.row(row_index);
        StoredCell* const cells = row.cells.data();
        StoredCell* out = cells + cursor.col;
        StoredCell* const out_limit = cursor.pending_wrap ? cells : cells + right;
        const StoredCell* const fresh = cells + row.touched;
        // Where a character may end with no test but this one: the limit while the pass writes
        // onto blank cells, nowhere while it writes over cells that were there before (each
        // character then looks at the cells it covers).
        const StoredCell* plain_end = out >= fresh ? out_limit : cells;
        // The cell a combining mark joins: the last one written, at first the screen's last
        // printed cell when it stands in this row.
        StoredCell* last_out =
            screen.last_valid && screen.last_row == row_index ? cells + screen.last_col : nullptr;
        std::int32_t state = grapheme_state_;
        if (!screen.last_valid) {
            state = kNoCell;
        } else if (state == 0 && previous_code_point_ < 0x7F) {
            state = kAfterAscii;
        } else if (state < 0 || state >= kAskRules) {
            state = kAskRules;
        }
        // The character that needs print_one(), when the run stops at one. The loop leaves at
        // once for it and reads back what it wrote last from the cells afterwards: fewer values
        // live across the loop, which would otherwise go to the stack and back every character.
        char32_t slow = 0;
        std::size_t slow_length = 0;
        const unsigned char* const from = p;
        while (p < stop) {
            const unsigned char lead = *p;
            if (lead < 0x80) {
                if (p[1] >= 0x80 && static_cast<unsigned char>(lead - 0x20) < 0x5F &&
                    out < plain_end) {
                    // One printable character before a multi-byte one, as a space between
                    // words of other scripts: no run to measure.
                    const std::uint64_t bits = lead | style_bits;
                    std::memcpy(static_cast<void*>(out), &bits, sizeof(bits));
                    last_out = out;
                    ++out;
                    ++p;
                    state = kAfterAscii;
                    continue;
                }
                // A run of printable ASCII, measured at once: its cells are written in one loop
                // after one test of the row's end. A long run goes back to the bulk path.
                const std::size_t run = ascii_run_at(p);
                if (run == 0 || run == kLongAscii) {
                    break;
                }
                std::size_t fits = run;
                if (out + run > plain_end) {
                    fits = out < out_limit
                               ? std::min(run, static_cast<std::size_t>(out_limit - out))
                               : 0;
                    for (std::size_t i = 0; i < fits && out + i < fresh; ++i) {
                        // Cells before `fresh` may hold what a narrow character cannot simply
                        // replace.
                        if (!Screen::overwritable(out[i], out[i])) {
                            fits = i;
                        }
                    }
                    if (out + fits >= fresh) {
                        plain_end = out_limit;
                    }
                }
                for (std::size_t i = 0; i < fits; ++i) {
                    const std::uint64_t bits = p[i] | style_bits;
                    std::memcpy(static_cast<void*>(out + i), &bits, sizeof(bits));
                }
                if (fits != 0) {
                    out += fits;
                    p += fits;
                    last_out = out - 1;
                    state = kAfterAscii;
                }
                if (fits != run) {
                    slow = *p;
                    slow_length = 1;
                    break;
                }
                continue;
            }
            // The character by its bytes, which the cache holds only when well-formed. The
            // pointer moves on in the branch the lead takes, not by a length read from the
            // cache: the next character's loads then need not wait for this one's lookup.
            const std::uint32_t word = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                                       (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
            std::uint32_t key = word;
            if ((lead & 0xF0u) == 0xE0u) {
                key &= 0xFF'FFFFu;
                p += 3;
            } else if ((lead & 0xE0u) == 0xC0u) {
                key &= 0xFFFFu;
                p += 2;
            } else if ((lead & 0xF8u) == 0xF0u) {
                p += 4;
            } else {
                break; // a continuation byte, or no lead at all
            }
            EncodedClass& property =
                encoded_classes_[(key * kEncodingHash) >> (32 - kEncodedClassBits)];
            if (property.bytes != key && !fill_encoded_class(property, word, key)) {
                p -= lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
                break; // malformed: the parser's own decode handles it
            }
            // Whether the character starts a cluster by the simple rules.
            if (((property.fast_after >> state) & 1u) == 0) {
                if (property.width == 0 && property.boundclass == UTF8PROC_BOUNDCLASS_EXTEND &&
                    last_out != nullptr &&
                    (state == UTF8PROC_BOUNDCLASS_OTHER || state == kAfterAscii)) {
                    // A combining mark on the character just written, which is of class Other:
                    // nothing breaks before Extend, and the break rules would leave Extend as
                    // their state.
                    screen.append_to_cluster(
                        cursor.row,
                        static_cast<std::uint16_t>(last_out - screen.row(cursor.row).cells.data()),
                        static_cast<char32_t>(property.head));
                    state = UTF8PROC_BOUNDCLASS_EXTEND;
                    continue;
                }
                slow = static_cast<char32_t>(property.head); // a C1 control, or the rules decide
                slow_length = encoded_length(slow);
                p -= slow_length;
                break;
            }
            const auto width = static_cast<std::size_t>(property.width);
            StoredCell* const after = out + width;
            StoredCell& last_cell = after[-1];
            if (after > plain_end) {
                // Cells from `fresh` on were blank when the pass began and only cells behind
                // `out` have been written since: nothing there to undo.
                if (after > out_limit || (out < fresh && !Screen::overwritable(*out, last_cell))) {
                    slow = static_cast<char32_t>(property.head);
                    slow_length = encoded_length(slow);
                    p -= slow_length;
                    break;
                }
                if (after >= fresh) {
                    plain_end = out_limit;
                }
            }
            // The cells as words, one store each; a narrow character writes its one cell twice
            // rather than branch on the width.
            const std::uint64_t head = property.head | style_bits;
            const std::uint64_t second = property.second | style_bits;
            std::memcpy(static_cast<void*>(out), &head, sizeof(head));
            std::memcpy(static_cast<void*>(&last_cell), &second, sizeof(second));
            last_out = out;
            out = after;
            // After no cell the rules would start from this character's own class, which
            // is the state it leaves.
            state = property.next_state;
        }
        if (p != from) {
            // The last character written: in its cell, or first in the cluster it began.
            const StoredCell& written = *last_out;
            last_printed_ =
                written.has_cluster ? pool_.get(written.content).front() : written.content;
            screen.printed(row, static_cast<std::size_t>(last_out - cells),
                           static_cast<std::size_t>(out - cells), style != 0);
            previous_code_point_ = last_code_point(p);
            grapheme_state_ = state == kAfterAscii ? 0 : state;
        }
        if (slow_length == 0) {
            if (p < stop && (*p == '\r' || *p == '\n')) {
                // A line's end: the pass takes its CR and LF as the parser would hand them to
                // execute() and goes on in the next line without leaving. A line feed may make
                // the styles' collection due, which renumbers them: the pen's is asked again.
                do {
                    execute(*p);
                    ++p;
                } while (p < stop && (*p == '\r' || *p == '\n'));
                collect_styles_if_due();
                style = screen.pen_style();
                style_bits =
                    std::bit_cast<std::uint64_t>(StoredCell{0, style, WideKind::narrow, false});
                continue;
            }
            if (tail_from != nullptr || p < stop || p == write_end) {
                break;
            }
            copy_tail();
            continue;
        }
        print_one(slow, &style);
        p += slow_length;
    }
    // As an offset from `begin`: where the pass stopped in the write, or in the copy of its end.
    const std::ptrdiff_t done =
        tail_from == nullptr
            ? p - reinterpret_cast<const unsigned char*>(begin)
            : (tail_from - reinterpret_cast<const unsigned char*>(begin)) + (p - tail.data());
    return begin + done;
}

void EmulatorState::print_one(char32_t code_point, const std::uint16_t* run_style) {
    Screen& screen = *screen_;
    if (code_point >= 0x80 && code_point <= 0x9F) {
        // A C1 control spelt in UTF-8 does nothing here, as an unknown C0 control does; it
        // never lands in the grid.
        screen.last_valid = false;
        return;
    }
    if (code_point < 0x80) {
        code_point = map_charset(code_point);
    }
    const CharClass& property = char_class(code_point);
    if (screen.last_valid && code_point >= 0x300) {
        // A character of class Other starts a new cluster unless a Prepend character stands
        // before it; only the other classes need the full rules.
        bool joins = false;
        if (property.boundclass == UTF8PROC_BOUNDCLASS_OTHER &&
            grapheme_state_ != UTF8PROC_BOUNDCLASS_PREPEND) {
            grapheme_state_ = UTF8PROC_BOUNDCLASS_OTHER;
        } else {
            joins = !utf8proc_grapheme_break_stateful(
                static_cast<utf8proc_int32_t>(previous_code_point_),
                static_cast<utf8proc_int32_t>(code_point), &grapheme_state_);
        }
        if (joins) {
            screen.append_to_cluster(screen.last_row, screen.last_col, code_point);
            if (property.boundclass == UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR &&
                is_regional_indicator(previous_code_point_)) {
                // A pair of regional indicators is a flag: two columns, as shells count it.
                screen.widen_last(ansi_modes_.test(4));
            }
            previous_code_point_ = code_point;
            return;
        }
    } else {
        grapheme_state_ = 0;
    }
    const int width = property.width;
    previous_code_point_ = code_point;
    if (width == 0) {
        // A zero-width character that starts no cluster of its own rides on the previous cell.
        if (screen.last_valid) {
            screen.append_to_cluster(screen.last_row, screen.last_col, code_point);
        }
        return;
    }
    const bool insert_mode = ansi_modes_.test(4);
    if (insert_mode || run_style == nullptr || !screen.print_plain(code_point, width, *run_style)) {
        screen.print(code_point, width, insert_mode);
    }
    last_printed_ = code_point;
}

void EmulatorState::repeat_last(std::uint16_t count) {
    if (last_printed_ == 0) {
        return;
    }
    const Screen& screen = *screen_;
    // More repetitions than the screen has cells change nothing further.
    const std::size_t n =
        std::min<std::size_t>(count, std::size_t{screen.cols()} * screen.rows() + 1);
    if (last_printed_ < 0x7F && screen.cursor.charsets[screen.cursor.gl] == Charset::ascii) {
        print_ascii(std::string(n, static_cast<char>(last_printed_)));
        return;
    }
    const char32_t code_point = last_printed_;
    for (std::size_t i = 0; i < n; ++i) {
        screen_->print(code_point, char_width(code_point), ansi_modes_.test(4));
    }
}

void EmulatorState::execute(std::uint8_t control) {
    collect_styles_if_due();
    Screen& screen = *screen_;
    // A control that moves the cursor ends the cell a combining mark would join; BEL, SO and
    // SI leave it, as the rest of the controls do.
    if (control >= 0x08 && control <= 0x0D) {
        screen.last_valid = false;
    }
    switch (control) {
    case 0x07: // BEL
        if (callbacks.bell) {
            callbacks.bell();
        }
        break;
    case 0x08: // BS
        screen.move_left(1);
        break;
    case 0x09: // HT
        screen.tab_forward(1);
        break;
    case 0x0A: // LF
    case 0x0B: // VT
    case 0x0C: // FF
        screen.index();
        if (ansi_modes_.test(20)) {
            screen.carriage_return();
        }
        break;
    case 0x0D: // CR
        screen.carriage_return();
        break;
    case 0x0E: // SO: G1 into GL
        screen.cursor.gl = 1;
        break;
    case 0x0F: // SI: G0 into GL
        screen.cursor.gl = 0;
        break;
    default:
        break;
    }
}

void EmulatorState::esc_dispatch(const Sequence& sequence, std::uint8_t final_byte) {
    Screen& screen = *screen_;
    const std::uint8_t intermediate = sequence.intermediate();
    if (intermediate == 0) {
        // Only what moves the cursor ends the cell a combining mark would join.
        switch (final_byte) {
        case '7': // DECSC
            screen.save_cursor();
            break;
        case '8': // DECRC
            screen.last_valid = false;
            screen.restore_cursor();
            break;
        case 'D': // IND
            screen.last_valid = false;
            screen.index();
            break;
        case 'E': // NEL
            screen.last_valid = false;
            screen.carriage_return();
            screen.index();
            break;
        case 'H': // HTS
            screen.set_tab_stop();
            break;
        case 'M': // RI
            screen.last_valid = false;
            screen.reverse_index();
            break;
        case 'c': // RIS
            full_reset();
            break;
        case '=': // DECKPAM
            dec_modes_.set(66);
            break;
        case '>': // DECKPNM
            dec_modes_.reset(66);
            break;
        case 'N': // SS2
            single_shift_ = 2;
            break;
        case 'O': // SS3
            single_shift_ = 3;
            break;
        case 'n': // LS2
            screen.cursor.gl = 2;
            break;
        case 'o': // LS3
            screen.cursor.gl = 3;
            break;
        default: // ST and the rest
            break;
        }
        return;
    }
    if (intermediate == '#' && final_byte == '8') { // DECALN
        screen.last_valid = false;
        screen.reset_margins();
        screen.fill_with('E');
        screen.move_to(0, 0);
        return;
    }
    if (intermediate >= '(' && intermediate <= '+') { // SCS: designate G0..G3
        Charset charset = Charset::ascii;
        if (final_byte == '0') {
            charset = Charset::dec_special;
        } else if (final_byte == 'A') {
            charset = Charset::uk;
        }
        screen.cursor.charsets[intermediate - '('] = charset;
    }
}

void EmulatorState::csi_dispatch(const Sequence& s, std::uint8_t final_byte) {
    collect_styles_if_due();
    if (moves_or_edits(s, final_byte)) {
        screen_->last_valid = false;
    }
    if (final_byte == 'm' && s.prefix == 0 && s.intermediate_count == 0) {
        // SGR, by far the commonest sequence, without the setup the search through the others
        // needs.
        select_graphic_rendition(s);
        return;
    }
    csi_dispatch_other(s, final_byte);
}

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

void EmulatorState::csi_dispatch_other(const Sequence& s, std::uint8_t final_byte) {
    Screen& screen = *screen_;
    const std::uint8_t intermediate = s.intermediate();
    const std::uint32_t key =
        (std::uint32_t{s.prefix} << 16) | (std::uint32_t{intermediate} << 8) | final_byte;
    const auto p1 = [&](std::uint16_t fallback = 1) { return s.param(0, fallback); };
    constexpr auto k = [](char prefix, char inter, char final_char) {
        return (std::uint32_t(static_cast<unsigned char>(prefix)) << 16) |
               (std::uint32_t(static_cast<unsigned char>(inter)) << 8) |
               static_cast<unsigned char>(final_char);
    };
    switch (key) {
    case k(0, 0, '@'): // ICH
        screen.insert_blank_cells(p1());
        break;
    case k(0, 0, 'A'): // CUU
        screen.move_up(p1());
        break;
    case k(0, 0, 'B'): // CUD
        screen.move_down(p1());
        break;
    case k(0, 0, 'C'): // CUF
    case k(0, 0, 'a'): // HPR
        screen.move_right(p1());
        break;
    case k(0, 0, 'D'): // CUB
        screen.move_left(p1());
        break;
    case k(0, 0, 'E'): // CNL
        screen.move_down(p1());
        screen.carriage_return();
        break;
    case k(0, 0, 'F'): // CPL
        screen.move_up(p1());
        screen.carriage_return();
        break;
    case k(0, 0, 'G'): // CHA
    case k(0, 0, '`'): // HPA
        screen.move_to_column(static_cast<std::uint16_t>(p1() - 1));
        break;
    case k(0, 0, 'H'): // CUP
    case k(0, 0, 'f'): // HVP
        screen.move_to(static_cast<std::uint16_t>(p1() - 1),
                       static_cast<std::uint16_t>(s.param(1, 1) - 1));
        break;
    case k(0, 0, 'I'): // CHT
        screen.tab_forward(p1());
        break;
    case k(0, 0, 'Z'): // CBT
        screen.tab_backward(p1());
        break;
    case k(0, 0, 'J'):   // ED
    case k('?', 0, 'J'): // DECSED
        if (s.raw(0) == 3) {
            screen.clear_history();
            viewport_offset_ = 0;
            full_dirty = true;
        } else {
            screen.erase_in_display(s.raw(0), s.prefix == '?');
            if (s.raw(0) == 2) {
                graphics_event(GraphicsEvent::display_erased);
                styles_.note_screens_cleared();
            }
        }
        break;
    case k(0, 0, 'K'):   // EL
    case k('?', 0, 'K'): // DECSEL
        screen.erase_in_line(s.raw(0), s.prefix == '?');
        break;
    case k(0, 0, 'L'): // IL
        screen.insert_lines(p1());
        break;
    case k(0, 0, 'M'): // DL
        screen.delete_lines(p1());
        break;
    case k(0, 0, 'P'): // DCH
        screen.delete_cells(p1());
        break;
    case k(0, 0, 'S'): // SU
        screen.scroll_up(p1());
        break;
    case k(0, 0, 'T'): // SD (with more parameters it is mouse highlighting, not supported)
        if (s.param_count <= 1) {
            screen.scroll_down(p1());
        }
        break;
    case k(0, 0, 'X'): // ECH
        screen.erase_cells(p1());
        break;
    case k(0, 0, 'b'): // REP
        repeat_last(p1());
        break;
    case k(0, 0, 'c'): // DA1
        if (s.raw(0) == 0) {
            reply(kPrimaryAttributes);
        }
        break;
    case k('>', 0, 'c'): // DA2
        if (s.raw(0) == 0) {
            reply(kSecondaryAttributes);
        }
        break;
    case k('=', 0, 'c'): // DA3
        if (s.raw(0) == 0) {
            reply(kTertiaryAttributes);
        }
        break;
    case k(0, 0, 'd'): // VPA
        screen.move_to_row(static_cast<std::uint16_t>(p1() - 1));
        break;
    case k(0, 0, 'e'): // VPR
        screen.move_row_relative(p1());
        break;
    case k(0, 0, 'g'): // TBC
        if (s.raw(0) == 0) {
            screen.clear_tab_stop(false);
        } else if (s.raw(0) == 3) {
            screen.clear_tab_stop(true);
        }
        break;
    case k(0, 0, 'h'): // SM
    case k(0, 0, 'l'): // RM
        for (std::size_t i = 0; i < s.param_count; ++i) {
            set_ansi_mode(s.params[i], final_byte == 'h');
        }
        break;
    case k('?', 0, 'h'): // DECSET
    case k('?', 0, 'l'): // DECRST
        for (std::size_t i = 0; i < s.param_count; ++i) {
            set_dec_mode(s.params[i], final_byte == 'h');
        }
        break;
    case k(0, 0, 'm'): // SGR
        select_graphic_rendition(s);
        break;
    case k('>', 0, 'm'): // XTMODKEYS: only modifyOtherKeys (resource 4) matters here
        if (s.param_count == 0) {
            modify_other_keys_ = 0;
        } else if (s.raw(0) == 4) {
            modify_other_keys_ = static_cast<std::uint8_t>(std::min<std::uint16_t>(s.raw(1), 3));
        }
        break;
    case k(0, 0, 'n'): { // DSR
        const Cursor& c = screen.cursor;
        if (s.raw(0) == 5) {
            reply("\x1b[0n");
        } else if (s.raw(0) == 6) {
            const int row = c.origin_mode ? c.row - screen.top : c.row;
            const int col = c.origin_mode ? c.col - screen.left : c.col;
            reply(fmt::format("\x1b[{};{}R", row + 1, col + 1));
        }
        break;
    }
    case k('?', 0, 'n'): { // DSR, DEC form
        const Cursor& c = screen.cursor;
        switch (s.raw(0)) {
        case 6: {
            const int row = c.origin_mode ? c.row - screen.top : c.row;
            const int col = c.origin_mode ? c.col - screen.left : c.col;
            reply(fmt::format("\x1b[?{};{};1R", row + 1, col + 1));
            break;
        }
        case 15: // printer: none
            reply("\x1b[?13n");
            break;
        case 25: // user-defined keys: unlocked
            reply("\x1b[?20n");
            break;
        case 26: // keyboard: North American
            reply("\x1b[?27;1;0;0n");
            break;
        default:
            break;
        }
        break;
    }
    case k(0, '$', 'p'): // DECRQM, ANSI modes
        report_mode(s, false);
        break;
    case k('?', '$', 'p'): // DECRQM, DEC modes
        report_mode(s, true);
        break;
    case k(0, '!', 'p'): // DECSTR
        soft_reset();
        break;
    case k(0, '"', 'q'): // DECSCA
        if (s.raw(0) == 1) {
            screen.cursor.pen.attributes |= attribute::protect;
        } else {
            screen.cursor.pen.attributes &= static_cast<std::uint16_t>(~attribute::protect);
        }
        break;
    case k(0, ' ', 'q'): { // DECSCUSR
        const std::uint16_t style = s.raw(0);
        if (style <= 6) {
            cursor_shape_ = style <= 2   ? CursorShape::block
                            : style <= 4 ? CursorShape::underline
                                         : CursorShape::bar;
            dec_modes_.set(12, style != 0 && style % 2 == 1);
        }
        break;
    }
    case k('>', 0, 'q'): // XTVERSION
        if (s.raw(0) == 0) {
            reply(kVersionReport);
        }
        break;
    case k(0, 0, 'r'): { // DECSTBM
        const std::uint16_t top = p1();
        const std::uint16_t bottom = s.param(1, screen.rows());
        screen.set_scrolling_region(
            static_cast<std::uint16_t>(top - 1),
            static_cast<std::uint16_t>(std::min(bottom, screen.rows()) - 1));
        break;
    }
    case k(0, 0, 's'): // DECSLRM with DECLRMM set, SCOSC otherwise
        if (dec_modes_.test(69)) {
            screen.last_valid = false;
            const std::uint16_t left = p1();
            const std::uint16_t right = s.param(1, screen.cols());
            screen.set_horizontal_margins(
                static_cast<std::uint16_t>(left - 1),
                static_cast<std::uint16_t>(std::min(right, screen.cols()) - 1));
        } else if (s.param_count == 0) {
            screen.save_cursor();
        }
        break;
    case k(0, 0, 'u'): // SCORC
        if (s.param_count == 0) {
            screen.restore_cursor();
        }
        break;
    case k('?', 0, 'u'): // kitty keyboard: query
    case k('>', 0, 'u'): // push
    case k('<', 0, 'u'): // pop
    case k('=', 0, 'u'): // set
        kitty_keyboard(s, s.prefix);
        break;
    case k(0, 0, 't'): // XTWINOPS
        window_operation(s);
        break;
    case k(0, 0, 'x'): // DECREQTPARM
        if (s.raw(0) <= 1) {
            reply(fmt::format("\x1b[{};1;1;120;120;1;0x", s.raw(0) + 2));
        }
        break;
    default:
        break;
    }
}

void EmulatorState::kitty_keyboard(const Sequence& s, std::uint8_t prefix) {
    KeyboardFlagStack& stack = screen_->keyboard_flags;
    // The protocol defines five flag bits.
    const auto flags = static_cast<std::uint8_t>(s.raw(0) & 0x1F);
    switch (prefix) {
    case '?':
        reply(fmt::format("\x1b[?{}u", stack.current()));
        break;
    case '>':
        stack.push(flags);
        break;
    case '<':
        stack.pop(s.param(0, 1));
        break;
    case '=': {
        const std::uint16_t how = s.param(1, 1);
        const std::uint8_t current = stack.current();
        if (how == 1) {
            stack.set(flags);
        } else if (how == 2) {
            stack.set(static_cast<std::uint8_t>(current | flags));
        } else if (how == 3) {
            stack.set(static_cast<std::uint8_t>(current & ~flags));
        }
        break;
    }
    default:
        break;
    }
}

void EmulatorState::window_operation(const Sequence& s) {
    const Screen& screen = *screen_;
    switch (s.raw(0)) {
    case 14: // text area in pixels
        reply(fmt::format("\x1b[4;{};{}t", std::uint64_t{screen.rows()} * cell_height_px_,
                          std::uint64_t{screen.cols()} * cell_width_px_));
        break;
    case 16: // cell size in pixels
        reply(fmt::format("\x1b[6;{};{}t", cell_height_px_, cell_width_px_));
        break;
    case 18: // text area in cells
        reply(fmt::format("\x1b[8;{};{}t", screen.rows(), screen.cols()));
        break;
    case 19: // screen in cells
        reply(fmt::format("\x1b[9;{};{}t", screen.rows(), screen.cols()));
        break;
    case 22: // push title
        if (s.raw(1) == 0 || s.raw(1) == 2) {
            if (title_stack_.size() == kTitleStackDepth) {
                title_stack_.erase(title_stack_.begin());
            }
            title_stack_.push_back(title);
        }
        break;
    case 23: // pop title
        if ((s.raw(1) == 0 || s.raw(1) == 2) && !title_stack_.empty()) {
            title = std::move(title_stack_.back());
            title_stack_.pop_back();
            if (callbacks.title_changed) {
                callbacks.title_changed();
            }
        }
        break;
    default:
        break;
    }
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

void EmulatorState::report_mode(const Sequence& s, bool dec) {
    const std::uint16_t number = s.raw(0);
    const auto value = mode(dec ? ModeKey::dec(number) : ModeKey::ansi(number));
    const int state = !value ? 0 : *value ? 1 : 2;
    reply(fmt::format("\x1b[{}{};{}$y", dec ? "?" : "", number, state));
}

void EmulatorState::set_ansi_mode(std::uint16_t number, bool value) {
    if (number < kModeSlots && contains(kAnsiModes, number)) {
        ansi_modes_.set(number, value);
    }
}

void EmulatorState::set_dec_mode(std::uint16_t number, bool value) {
    Screen& screen = *screen_;
    switch (number) {
    case 3: // DECCOLM: the width belongs to the window here; keep the VT100's side effects
        screen.last_valid = false;
        dec_modes_.set(3, value);
        screen.reset_margins();
        screen.erase_in_display(2, false);
        screen.move_to(0, 0);
        return;
    case 5: // DECSCNM
        if (dec_modes_.test(5) != value) {
            full_dirty = true;
        }
        break;
    case 6: // DECOM
        screen.last_valid = false;
        screen.cursor.origin_mode = value;
        screen.move_to(0, 0);
        return;
    case 7: // DECAWM; a pending wrap stays for when it is set again
        screen.cursor.autowrap = value;
        return;
    case 47: // alternate screen
        switch_screen(value, false);
        return;
    case 1047: // alternate screen, cleared on leaving
        if (!value && screen_ == &alternate_) {
            alternate_.clear_all();
        }
        switch_screen(value, false);
        return;
    case 1048: // save / restore cursor
        if (value) {
            screen.save_cursor();
        } else {
            screen.last_valid = false;
            screen.restore_cursor();
        }
        return;
    case 1049: // save cursor, alternate screen, clear it
        if (value) {
            primary_.save_cursor();
            switch_screen(true, true);
        } else {
            switch_screen(false, false);
            primary_.restore_cursor();
            primary_.last_valid = false;
        }
        return;
    case 69: // DECLRMM
        if (!value) {
            screen.left = 0;
            screen.right = screen.cols() - 1;
        }
        break;
    default:
        break;
    }
    if (number < kModeSlots && contains(kDecModes, number)) {
        dec_modes_.set(number, value);
    }
}

void EmulatorState::switch_screen(bool alternate, bool clear_alternate) {
    Screen* const target = alternate ? &alternate_ : &primary_;
    if (target == screen_) {
        if (clear_alternate && alternate) {
            alternate_.clear_all();
            alternate_.last_valid = false;
        }
        return;
    }
    // The two screens share one cursor and pen, the margins and the tab stops: switching carries
    // them over either way. Only 1048 and 1049 save and restore the cursor.
    target->cursor = screen_->cursor;
    target->take_layout(*screen_);
    if (alternate && clear_alternate) {
        alternate_.clear_all();
    }
    screen_ = target;
    screen_->all_dirty = true;
    screen_->last_valid = false;
    viewport_offset_ = 0;
    full_dirty = true;
    reported_top_line_ = screen_->top_line();
    reported_oldest_line_ = reported_top_line_ - history_rows();
    graphics_event(GraphicsEvent::screen_switched);
}

std::optional<bool> EmulatorState::mode(ModeKey key) const noexcept {
    const std::uint16_t number = key.number();
    if (key.is_ansi()) {
        if (!contains(kAnsiModes, number)) {
            return std::nullopt;
        }
        return ansi_modes_.test(number);
    }
    if (!contains(kDecModes, number)) {
        return std::nullopt;
    }
    switch (number) {
    case 6:
        return screen_->cursor.origin_mode;
    case 7:
        return screen_->cursor.autowrap;
    case 47:
    case 1047:
    case 1049:
        return screen_ == &alternate_;
    case 1048:
        return false;
    default:
        return dec_modes_.test(number);
    }
}

KeyboardModes EmulatorState::keyboard_modes() const noexcept {
    KeyboardModes modes;
    modes.cursor_keys_application = dec_modes_.test(1);
    modes.keypad_application = dec_modes_.test(66);
    modes.backarrow_sends_backspace = dec_modes_.test(67);
    modes.meta_sends_escape = dec_modes_.test(1036);
    modes.alt_sends_escape = dec_modes_.test(1039);
    modes.modify_other_keys = modify_other_keys_;
    modes.line_feed_new_line = ansi_modes_.test(20);
    modes.kitty_flags = screen_->keyboard_flags.current();
    return modes;
}

void EmulatorState::soft_reset() { // DECSTR
    Screen& screen = *screen_;
    dec_modes_.set(25);
    dec_modes_.reset(1);
    dec_modes_.reset(66);
    ansi_modes_.reset(4);
    screen.cursor.origin_mode = false;
    screen.cursor.pen = Pen{};
    screen.cursor.charsets = {};
    screen.cursor.gl = 0;
    screen.reset_margins();
    screen.saved_cursor = Cursor{};
    screen.has_saved_cursor = false;
    single_shift_ = 0;
}

void EmulatorState::full_reset() { // RIS
    if (screen_ != &primary_) {
        screen_ = &primary_;
    }
    for (Screen* screen : {&primary_, &alternate_}) {
        screen->cursor = Cursor{};
        screen->saved_cursor = Cursor{};
        screen->has_saved_cursor = false;
        screen->keyboard_flags = KeyboardFlagStack{};
        screen->reset_margins();
        screen->reset_tab_stops();
        screen->clear_all();
        screen->last_valid = false;
    }
    styles_.note_screens_cleared();
    dec_modes_.reset();
    ansi_modes_.reset();
    for (const std::uint16_t mode : {8, 25, 1036, 1039}) {
        dec_modes_.set(mode);
    }
    ansi_modes_.set(12);
    modify_other_keys_ = 0;
    single_shift_ = 0;
    cursor_shape_ = CursorShape::block;
    palette = base_palette;
    foreground = base_foreground;
    background = base_background;
    cursor_color = base_cursor_color;
    title_stack_.clear();
    last_printed_ = 0;
    viewport_offset_ = 0;
    full_dirty = true;
    reported_top_line_ = screen_->top_line();
    reported_oldest_line_ = reported_top_line_ - history_rows();
    graphics_event(GraphicsEvent::reset);
}

// ---- strings ----

void EmulatorState::osc_dispatch(std::string_view payload, bool bel_terminated) {
    std::string_view rest = payload;
    const auto command = parse_number(next_field(rest));
    if (!command) {
        return;
    }
    switch (*command) {
    case 0: // icon name and title
    case 2: // title
        title.assign(rest);
        if (callbacks.title_changed) {
            callbacks.title_changed();
        }
        break;
    case 4:
        set_palette_from_osc(rest, bel_terminated);
        break;
    case 7: // working directory, kept as sent
        pwd.assign(rest);
        break;
    case 10:
    case 11:
    case 12:
        set_colors_from_osc(static_cast<int>(*command), rest, bel_terminated);
        break;
    case 104:
        reset_palette_from_osc(rest);
        break;
    case 110:
        foreground = base_foreground;
        full_dirty = true;
        break;
    case 111:
        background = base_background;
        full_dirty = true;
        break;
    case 112:
        cursor_color = base_cursor_color;
        full_dirty = true;
        break;
    default: // 1 (icon), 8 (hyperlinks), 52 (clipboard) and the rest are ignored
        break;
    }
}

void EmulatorState::set_palette_from_osc(std::string_view specs, bool bel) {
    const std::string_view terminator = bel ? "\x07" : "\x1b\\";
    while (!specs.empty()) {
        const auto index = parse_number(next_field(specs));
        const std::string_view spec = next_field(specs);
        if (!index || *index >= kPaletteSize) {
            continue;
        }
        if (spec == "?") {
            reply(fmt::format("\x1b]4;{};{}{}", *index, color_report(palette[*index]), terminator));
        } else if (const auto color = parse_color(spec)) {
            palette[*index] = *color;
            full_dirty = true;
        }
    }
}

void EmulatorState::set_colors_from_osc(int first_index, std::string_view specs, bool bel) {
    const std::string_view terminator = bel ? "\x07" : "\x1b\\";
    // OSC 10;a;b sets 10 from a and 11 from b: each further value moves to the next colour.
    for (int index = first_index; index <= 12 && !specs.empty(); ++index) {
        const std::string_view spec = next_field(specs);
        if (spec == "?") {
            const Rgb value = index == 10   ? foreground
                              : index == 11 ? background
                                            : cursor_color.value_or(foreground);
            reply(fmt::format("\x1b]{};{}{}", index, color_report(value), terminator));
            continue;
        }
        const auto color = parse_color(spec);
        if (!color) {
            continue;
        }
        if (index == 10) {
            foreground = *color;
        } else if (index == 11) {
            background = *color;
        } else {
            cursor_color = *color;
        }
        full_dirty = true;
    }
}

void EmulatorState::reset_palette_from_osc(std::string_view indices) {
    if (indices.empty()) {
        palette = base_palette;
    }
    while (!indices.empty()) {
        const auto index = parse_number(next_field(indices));
        if (index && *index < kPaletteSize) {
            palette[*index] = base_palette[*index];
        }
    }
    full_dirty = true;
}

void EmulatorState::dcs_dispatch(const Sequence& s, std::uint8_t final_byte,
                                 std::string_view payload) {
    if (final_byte == 'q' && s.intermediate() == '$' && s.prefix == 0) { // DECRQSS
        report_status_string(payload);
    }
}

void EmulatorState::report_status_string(std::string_view request) {
    const Screen& screen = *screen_;
    std::string value;
    if (request == "m") {
        value = pen_to_sgr() + "m";
    } else if (request == "r") {
        value = fmt::format("{};{}r", screen.top + 1, screen.bottom + 1);
    } else if (request == "s") {
        value = fmt::format("{};{}s", screen.left + 1, screen.right + 1);
    } else if (request == " q") {
        const int base = cursor_shape_ == CursorShape::block       ? 1
                         : cursor_shape_ == CursorShape::underline ? 3
                                                                   : 5;
        value = fmt::format("{} q", base + (dec_modes_.test(12) ? 0 : 1));
    } else if (request == "\"q") {
        value = (screen.cursor.pen.attributes & attribute::protect) != 0 ? "1\"q" : "0\"q";
    } else {
        reply("\x1bP0$r\x1b\\");
        return;
    }
    reply(fmt::format("\x1bP1$r{}\x1b\\", value));
}

void EmulatorState::apc_dispatch(std::string_view payload) {
    if (payload.empty() || payload.front() != 'G' || !graphics) {
        return;
    }
    emit_graphics_events();
    const GraphicsResult result = graphics->graphics_command(payload.substr(1), graphics_context());
    if (!result.reply.empty()) {
        reply(result.reply);
    }
    Screen& screen = *screen_;
    for (std::uint32_t i = 0; i < result.cursor_rows; ++i) {
        screen.index();
    }
    if (result.cursor_cols > 0) {
        screen.move_right(static_cast<std::uint16_t>(std::min<std::uint32_t>(
            result.cursor_cols, std::numeric_limits<std::uint16_t>::max())));
    }
}

// ---- size and viewport ----

void EmulatorState::resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t cell_width_px,
                           std::uint32_t cell_height_px) {
    cols = std::max<std::uint16_t>(cols, 1);
    rows = std::max<std::uint16_t>(rows, 1);
    const bool grid_changed = cols != primary_.cols() || rows != primary_.rows();
    const bool cells_changed = cell_width_px != cell_width_px_ || cell_height_px != cell_height_px_;
    cell_width_px_ = cell_width_px;
    cell_height_px_ = cell_height_px;
    if (grid_changed) {
        primary_.resize_reflow(cols, rows);
        alternate_.resize_crop(cols, rows);
        primary_.take_trimmed();
        primary_.pushed_to_history = 0;
        viewport_offset_ = std::min(viewport_offset_, history_rows());
        full_dirty = true;
        reported_top_line_ = screen_->top_line();
        reported_oldest_line_ = reported_top_line_ - history_rows();
    }
    if (grid_changed || cells_changed) {
        graphics_event(GraphicsEvent::resized);
    }
}

void EmulatorState::scroll_viewport_to(std::uint64_t offset_from_bottom) {
    const std::uint64_t offset = std::min(offset_from_bottom, history_rows());
    if (offset == viewport_offset_) {
        return;
    }
    viewport_offset_ = offset;
    full_dirty = true;
    graphics_event(GraphicsEvent::viewport_scrolled);
}

Scrollbar EmulatorState::scrollbar() const noexcept {
    const std::uint64_t history = history_rows();
    return {history + screen_->rows(), history - viewport_offset_, screen_->rows()};
}

// ---- frames ----

std::optional<RowView> EmulatorState::row_at_line(std::uint64_t line) const noexcept {
    const Screen& screen = *screen_;
    const std::uint64_t top = screen.top_line();
    if (line >= top) {
        if (line - top >= screen.rows()) {
            return std::nullopt;
        }
        const Row& row = screen.row(static_cast<std::size_t>(line - top));
        return RowView{row.cells.data(), row.cells.size(), row.wrapped, row.has_clusters,
                       styles_.from_one()};
    }
    const History* history = screen.history();
    if (history == nullptr || line < history->first_line) {
        return std::nullopt;
    }
    return history->row(static_cast<std::size_t>(line - history->first_line));
}

void EmulatorState::update_frame(ScreenFrame& frame) {
    Screen& screen = *screen_;
    const std::uint16_t cols = screen.cols();
    const std::uint16_t rows = screen.rows();
    const bool full = full_dirty || screen.all_dirty || frame.cols != cols || frame.rows != rows ||
                      frame.lines.size() != rows;
    frame.cols = cols;
    frame.rows = rows;
    frame.lines.resize(rows);

    // Cursor.
    const Cursor& cursor = screen.cursor;
    frame.cursor_visible = dec_modes_.test(25);
    frame.cursor_blinking = dec_modes_.test(12);
    frame.cursor_shape = cursor_shape_;
    const std::uint64_t cursor_viewport_row = std::uint64_t{cursor.row} + viewport_offset_;
    frame.cursor_in_viewport = cursor_viewport_row < rows;
    frame.cursor = {static_cast<std::uint16_t>(frame.cursor_in_viewport ? cursor_viewport_row : 0),
                    cursor.col};
    std::vector<std::uint8_t> wanted(screen.dirty.size(), 0);
    for (std::size_t r = 0; r < screen.dirty.size(); ++r) {
        const std::uint64_t viewport_row = r + viewport_offset_;
        if (screen.dirty[r] != 0 && viewport_row < rows) {
            wanted[static_cast<std::size_t>(viewport_row)] = 1;
        }
    }
    const std::optional<ViewportPoint> shown = frame.cursor_visible && frame.cursor_in_viewport
                                                   ? std::optional(frame.cursor)
                                                   : std::nullopt;
    if (shown.has_value() != frame_cursor_.has_value() ||
        (shown && (shown->row != frame_cursor_->row || shown->col != frame_cursor_->col))) {
        if (frame_cursor_ && frame_cursor_->row < rows) {
            wanted[frame_cursor_->row] = 1;
        }
        if (shown) {
            wanted[shown->row] = 1;
        }
        frame_cursor_ = shown;
    }

    const std::uint64_t viewport_top = screen.top_line() - viewport_offset_;
    bool any = false;
    for (std::size_t r = 0; r < rows; ++r) {
        if (!full && wanted[r] == 0) {
            continue;
        }
        any = true;
        FrameRow& out = frame.lines[r];
        out.dirty = true;
        out.clusters.clear();
        const std::optional<RowView> source = row_at_line(viewport_top + r);
        if (!source) {
            out.cells.assign(cols, Cell{});
            continue;
        }
        const std::size_t n = std::min<std::size_t>(source->size, cols);
        out.cells.resize(cols);
        for (std::size_t c = 0; c < n; ++c) {
            const StoredCell stored = source->cell(c);
            const Style& style = source->style(stored.style);
            Cell& cell = out.cells[c];
            cell.content = stored.content;
            cell.fg = style.fg;
            cell.bg = style.bg;
            cell.attributes = style.attributes;
            cell.wide = stored.wide;
            cell.has_cluster = stored.has_cluster;
        }
        std::fill(out.cells.begin() + static_cast<std::ptrdiff_t>(n), out.cells.end(), Cell{});
        if (source->has_clusters) {
            for (std::size_t c = 0; c < n; ++c) {
                Cell& cell = out.cells[c];
                if (cell.has_cluster) {
                    const std::u32string& cluster = pool_.get(cell.content);
                    out.clusters.emplace_back(static_cast<std::uint16_t>(c), cluster);
                    cell.content = cluster.empty() ? 0 : cluster.front();
                }
            }
        }
    }
    if (full) {
        frame.dirty = DirtyKind::full;
    } else if (any && frame.dirty == DirtyKind::clean) {
        frame.dirty = DirtyKind::partial;
    }

    frame.palette = palette;
    frame.base_palette = base_palette;
    frame.foreground = foreground;
    frame.background = background;
    if (dec_modes_.test(5)) { // DECSCNM: the default colours trade places
        std::swap(frame.foreground, frame.background);
    }
    frame.cursor_color = cursor_color;

    std::fill(screen.dirty.begin(), screen.dirty.end(), 0);
    screen.all_dirty = false;
    full_dirty = false;
}

// ---- points and text ----

std::optional<GridRef> EmulatorState::grid_ref_viewport(ViewportPoint point) const noexcept {
    const Screen& screen = *screen_;
    if (point.row >= screen.rows() || point.col >= screen.cols()) {
        return std::nullopt;
    }
    return GridRef{screen.top_line() - viewport_offset_ + point.row, point.col};
}

std::optional<GridRef> EmulatorState::grid_ref_active(ActivePoint point) const noexcept {
    const Screen& screen = *screen_;
    if (point.row >= screen.rows() || point.col >= screen.cols()) {
        return std::nullopt;
    }
    return GridRef{screen.top_line() + point.row, point.col};
}

std::optional<ScreenPoint> EmulatorState::screen_point(GridRef ref) const noexcept {
    const std::uint64_t oldest = screen_->top_line() - history_rows();
    if (!row_at_line(ref.line) || ref.line < oldest) {
        return std::nullopt;
    }
    return ScreenPoint{ref.line - oldest, ref.col};
}

std::string EmulatorState::plain_text(GridRef start, GridRef end, TextOptions options) const {
    if (end.line < start.line || (end.line == start.line && end.col < start.col)) {
        std::swap(start, end);
    }
    std::string out;
    std::string row_text;
    const auto trim = [&](std::string& text) {
        if (!options.trim) {
            return;
        }
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
            text.pop_back();
        }
    };
    for (std::uint64_t line = start.line; line <= end.line; ++line) {
        const std::optional<RowView> row = row_at_line(line);
        if (!row) {
            return {};
        }
        const std::size_t first = line == start.line ? start.col : 0;
        const std::size_t last = line == end.line ? std::size_t{end.col} + 1 : screen_->cols();
        for (std::size_t c = first; c < last; ++c) {
            if (c >= row->size) {
                row_text.push_back(' ');
                continue;
            }
            const StoredCell cell = row->cell(c);
            if (cell.wide == WideKind::spacer_tail || cell.wide == WideKind::spacer_head) {
                continue;
            }
            if (cell.has_cluster) {
                for (const char32_t cp : pool_.get(cell.content)) {
                    base::append_utf8(row_text, cp);
                }
            } else if (cell.content == 0) {
                row_text.push_back(' ');
            } else {
                base::append_utf8(row_text, cell.content);
            }
        }
        const bool joined = options.unwrap && row->wrapped && line != end.line;
        if (!joined) {
            trim(row_text);
        }
        out += row_text;
        row_text.clear();
        if (line != end.line && !joined) {
            out.push_back('\n');
        }
    }
    return out;
}

} // namespace engine

// ---- the public face ----

std::u32string_view FrameRow::code_points(std::uint16_t col, char32_t& single) const {
    const Cell& cell = cells[col];
    if (cell.has_cluster) {
        const auto it = std::lower_bound(clusters.begin(), clusters.end(), col,
                                         [](const std::pair<std::uint16_t, std::u32string>& entry,
                                            std::uint16_t c) { return entry.first < c; });
        if (it != clusters.end() && it->first == col) {
            return it->second;
        }
    }
    if (cell.content == 0) {
        return {};
    }
    single = cell.content;
    return {&single, 1};
}

Emulator::Emulator(std::uint16_t cols, std::uint16_t rows, std::uint64_t max_scrollback)
    : state_(std::make_unique<engine::EmulatorState>(
          std::max<std::uint16_t>(cols, 1), std::max<std::uint16_t>(rows, 1), max_scrollback)) {}

Emulator::~Emulator() = default;

void Emulator::set_callbacks(EmulatorCallbacks callbacks) {
    state_->callbacks = std::move(callbacks);
}

void Emulator::set_graphics_sink(std::unique_ptr<GraphicsSink> sink) {
    state_->graphics = std::move(sink);
}

GraphicsSink* Emulator::graphics_sink() const noexcept {
    return state_->graphics.get();
}

GraphicsContext Emulator::graphics_context() const noexcept {
    return state_->graphics_context();
}

void Emulator::write(std::string_view bytes) {
    state_->write(bytes);
}

void Emulator::resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t cell_width_px,
                      std::uint32_t cell_height_px) {
    state_->resize(cols, rows, cell_width_px, cell_height_px);
}

std::uint16_t Emulator::cols() const noexcept {
    return state_->screen().cols();
}
std::uint16_t Emulator::rows() const noexcept {
    return state_->screen().rows();
}

void Emulator::scroll_viewport_to_bottom() {
    state_->scroll_viewport_to(0);
}

void Emulator::scroll_viewport_by(std::int64_t delta) {
    const Scrollbar bar = state_->scrollbar();
    const std::uint64_t offset = bar.total - bar.len - bar.offset; // rows back from the bottom
    if (delta < 0) {
        const std::uint64_t back = delta == std::numeric_limits<std::int64_t>::min()
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : static_cast<std::uint64_t>(-delta);
        state_->scroll_viewport_to(back > std::numeric_limits<std::uint64_t>::max() - offset
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : offset + back);
    } else {
        const auto forward = static_cast<std::uint64_t>(delta);
        state_->scroll_viewport_to(forward >= offset ? 0 : offset - forward);
    }
}

Scrollbar Emulator::scrollbar() const noexcept {
    return state_->scrollbar();
}

std::optional<bool> Emulator::mode(ModeKey key) const noexcept {
    return state_->mode(key);
}

KeyboardModes Emulator::keyboard_modes() const noexcept {
    return state_->keyboard_modes();
}

ActivePoint Emulator::cursor() const noexcept {
    const engine::Cursor& cursor = state_->screen().cursor;
    return {cursor.row, cursor.col};
}

std::string_view Emulator::title() const noexcept {
    return state_->title;
}
std::string_view Emulator::pwd() const noexcept {
    return state_->pwd;
}

void Emulator::set_default_foreground(Rgb color) {
    state_->base_foreground = color;
    state_->foreground = color;
    state_->full_dirty = true;
}

void Emulator::set_default_background(Rgb color) {
    state_->base_background = color;
    state_->background = color;
    state_->full_dirty = true;
}

void Emulator::set_default_cursor_color(Rgb color) {
    state_->base_cursor_color = color;
    state_->cursor_color = color;
    state_->full_dirty = true;
}

void Emulator::set_base_palette(const Palette& palette) {
    state_->base_palette = palette;
    state_->palette = palette;
    state_->full_dirty = true;
}

const Palette& Emulator::palette() const noexcept {
    return state_->palette;
}
const Palette& Emulator::base_palette() const noexcept {
    return state_->base_palette;
}
Rgb Emulator::foreground() const noexcept {
    return state_->foreground;
}
Rgb Emulator::background() const noexcept {
    return state_->background;
}
std::optional<Rgb> Emulator::cursor_color() const noexcept {
    return state_->cursor_color;
}

void Emulator::update_frame(ScreenFrame& frame) {
    state_->update_frame(frame);
}

std::optional<GridRef> Emulator::grid_ref(ViewportPoint point) const noexcept {
    return state_->grid_ref_viewport(point);
}

std::optional<GridRef> Emulator::grid_ref(ActivePoint point) const noexcept {
    return state_->grid_ref_active(point);
}

std::optional<ScreenPoint> Emulator::screen_point(GridRef ref) const noexcept {
    return state_->screen_point(ref);
}

std::string Emulator::plain_text(GridRef start, GridRef end, TextOptions options) const {
    return state_->plain_text(start, end, options);
}

} // namespace korvan::vt
