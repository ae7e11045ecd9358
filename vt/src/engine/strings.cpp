// Control strings: OSC (titles, working directory, colours), DCS (status strings) and APC (graphics
// commands).

#include "engine/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

namespace korvan::vt::engine {

namespace {

// Splits off the text before the first ';'.
std::string_view next_field(std::string_view& rest) {
    // Without a ';' the whole text is the field and `rest` becomes empty, which ends the callers'
    // loops. A trailing ';' leaves `rest` empty as well, so no empty last field is seen.
    const std::size_t semicolon = rest.find(';');
    std::string_view field = rest.substr(0, semicolon);
    rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
    return field;
}

std::optional<unsigned> parse_number(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use, so the end check is what refuses
    // "12x". A value too large for unsigned comes back as an error, and a minus sign is not
    // accepted.
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<unsigned> parse_hex(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // As in parse_number(), the whole text must be digits; from_chars knows no "0x" prefix, so
    // "0x1f" is refused at the 'x'.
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
            // The first two components need a slash after them and the third must have none, which
            // refuses both "rgb:1/2" and "rgb:1/2/3/4". The limit of four digits also keeps the
            // scaling below within 32 bits.
            if (part.empty() || part.size() > 4 || (i < 2) != (slash != std::string_view::npos)) {
                return std::nullopt;
            }
            const auto value = parse_hex(part);
            if (!value) {
                return std::nullopt;
            }
            // Scales the component's own full range to 0..255, rounding to nearest. One digit has
            // max 15, so "8" gives (8 * 255 + 7) / 15 = 136, and "f" gives 255.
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
        // One to four digits per component. Unlike the rgb: form this one shifts instead of
        // scaling: "#fff" gives 0xf0 in each component, and a three-digit "abc" gives 0xab.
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

// Multiplying by 257 repeats the byte in both halves of the 16-bit value: 0x12 becomes 1212 and
// 0xff becomes ffff. parse_color() turns such a report back into the same colour.
std::string color_report(Rgb color) {
    return fmt::format("rgb:{:04x}/{:04x}/{:04x}", color.r * 257, color.g * 257, color.b * 257);
}

} // namespace

void EmulatorState::osc_dispatch(std::string_view payload, bool bel_terminated) {
    std::string_view rest = payload;
    // Only the command number is split off here, so a title or directory keeps any ';' of its own.
    const auto command = parse_number(next_field(rest));
    if (!command) {
        return;
    }
    switch (*command) {
    case 0: // icon name and title
    case 2: // title
        title.assign(rest);
        // The callback gets no argument, so the title has to be stored before the call.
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
        // Each pass takes an index and its colour together, even when the index is bad, so the
        // pairs after it stay aligned. Pairs apply in order: "1;#ff0000;1;?" sets entry 1 and then
        // reports the new red.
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
        // An empty or malformed value leaves its colour alone but still uses up its place: OSC 10
        // with ";#000000" skips the foreground and sets the background.
        if (spec == "?") {
            // A cursor colour that was never set is reported as the current foreground.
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
    // No indices at all means the whole palette; otherwise just the listed entries go back to
    // base_palette, and unreadable or out-of-range ones are passed over.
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
        // Margins are held from zero with the last row included, and reported from one: top 0 and
        // bottom 23 give "1;24r".
        value = fmt::format("{};{}r", screen.top + 1, screen.bottom + 1);
    } else if (request == "s") {
        value = fmt::format("{};{}s", screen.left + 1, screen.right + 1);
    } else if (request == " q") {
        // The odd numbers are the blinking shapes and the next even one is the steady form, chosen
        // by DEC mode 12: an underline with the mode reset is reported as "4 q".
        const int base = cursor_shape_ == CursorShape::block       ? 1
                         : cursor_shape_ == CursorShape::underline ? 3
                                                                   : 5;
        value = fmt::format("{} q", base + (dec_modes_.test(12) ? 0 : 1));
    } else if (request == "\"q") {
        value = (screen.cursor.pen.attributes & attribute::protect) != 0 ? "1\"q" : "0\"q";
    } else {
        // A leading 0 tells the program that the request is not supported, where 1 comes before a
        // valid answer. Either reply ends in ESC \, as dcs_dispatch() is not told how the request
        // ended.
        reply("\x1bP0$r\x1b\\");
        return;
    }
    reply(fmt::format("\x1bP1$r{}\x1b\\", value));
}

void EmulatorState::apc_dispatch(std::string_view payload) {
    if (payload.empty() || payload.front() != 'G' || !graphics) {
        return;
    }
    // Text earlier in the same write() may have scrolled the screen. The graphics state must hear
    // of that before it handles a command whose context already has the new line numbers.
    emit_graphics_events();
    const GraphicsResult result = graphics->graphics_command(payload.substr(1), graphics_context());
    if (!result.reply.empty()) {
        reply(result.reply);
    }
    Screen& screen = *screen_;
    // The cursor moves after the command has been handled, so the context above holds the position
    // from before the move. Any scrolling this causes is announced by the emit_graphics_events()
    // call that ends write(), or by the next graphics command.
    for (std::uint32_t i = 0; i < result.cursor_rows; ++i) {
        screen.index();
    }
    if (result.cursor_cols > 0) {
        // Clamped before narrowing to 16 bits: 70000 columns become 65535, where a bare cast would
        // wrap to 4464.
        screen.move_right(static_cast<std::uint16_t>(std::min<std::uint32_t>(
            result.cursor_cols, std::numeric_limits<std::uint16_t>::max())));
    }
}

} // namespace korvan::vt::engine
