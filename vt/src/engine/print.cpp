// Printing: the charsets, the plain and grapheme-aware paths for ASCII, decoded runs and UTF-8
// straight from the bytes, with the caches of character classes behind them, and REP.

#include "engine/print.hpp"

#include "engine/state.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace korvan::vt::engine {

namespace {

// DEC special graphics for 0x5F..0x7E (the VT100's line-drawing set).
constexpr char32_t kDecSpecial[] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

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

} // namespace korvan::vt::engine
