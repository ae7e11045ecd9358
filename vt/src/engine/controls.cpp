// C0 controls, escape sequences and the control sequences but SGR: motion, editing, reports, the
// kitty keyboard flags and window operations.

#include "engine/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace korvan::vt::engine {

namespace {

// Identity the terminal reports: DA1 says VT220-class with ANSI colour, DA2 a VT220 with firmware
// 10, XTVERSION the product name and version.
constexpr std::string_view kPrimaryAttributes = "\x1b[?62;22c";
constexpr std::string_view kSecondaryAttributes = "\x1b[>1;10;0c";
constexpr std::string_view kTertiaryAttributes = "\x1bP!|00000000\x1b\\";
constexpr std::string_view kVersionReport = "\x1bP>|korvan(1.7.0)\x1b\\";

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

} // namespace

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
    if (final_byte == 'm' && s.prefix == 0 && s.intermediate_count == 0) {
        // SGR, by far the commonest sequence, without the setup the search through the others
        // needs (the pen moves nothing).
        select_graphic_rendition(s);
        return;
    }
    csi_dispatch_other(s, final_byte);
}

void EmulatorState::csi_dispatch_other(const Sequence& s, std::uint8_t final_byte) {
    if (moves_or_edits(s, final_byte)) {
        screen_->last_valid = false;
    }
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
        screen.move_right(p1());
        break;
    case k(0, 0, 'a'): // HPR
        screen.move_column_relative(p1());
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

} // namespace korvan::vt::engine
