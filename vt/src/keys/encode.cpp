#include <korvan/base/utf8.hpp>
#include <korvan/vt/keys.hpp>

#include <array>
#include <optional>

namespace korvan::vt {
namespace {

constexpr char escape_byte = '\x1b';

// Collects the encoding into the caller's buffer and counts what did not fit.
class Output {
public:
    explicit Output(std::span<char> buffer) noexcept : buffer_(buffer) {}

    void put(char byte) noexcept {
        if (length_ < buffer_.size()) {
            buffer_[length_] = byte;
        }
        ++length_;
    }
    void put(std::string_view bytes) noexcept {
        for (char byte : bytes) {
            put(byte);
        }
    }
    void put_number(std::uint32_t value) noexcept {
        std::array<char, 10> digits{};
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) {
            put(digits[--count]);
        }
    }
    void put_code_point(std::uint32_t code_point) noexcept {
        if (code_point < 0x80) {
            put(static_cast<char>(code_point));
        } else if (code_point < 0x800) {
            put(static_cast<char>(0xC0 | (code_point >> 6)));
            put(static_cast<char>(0x80 | (code_point & 0x3F)));
        } else if (code_point < 0x10000) {
            put(static_cast<char>(0xE0 | (code_point >> 12)));
            put(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
            put(static_cast<char>(0x80 | (code_point & 0x3F)));
        } else {
            put(static_cast<char>(0xF0 | (code_point >> 18)));
            put(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
            put(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
            put(static_cast<char>(0x80 | (code_point & 0x3F)));
        }
    }
    void put_csi() noexcept {
        put(escape_byte);
        put('[');
    }

    std::size_t length() const noexcept { return length_; }

private:
    std::span<char> buffer_;
    std::size_t length_ = 0;
};

// The one character of `text` (U+FFFD for one ill-formed sequence), or none when it has zero or
// several.
std::optional<std::uint32_t> single_code_point(std::string_view text) noexcept {
    if (text.empty()) {
        return std::nullopt;
    }
    const base::DecodedChar decoded = base::decode_utf8_at(text, 0);
    if (decoded.length != text.size()) {
        return std::nullopt;
    }
    return decoded.code_point;
}

bool is_ascii_lower(std::uint32_t code_point) noexcept {
    return code_point >= 'a' && code_point <= 'z';
}

// The character a text key stands for when Shift is applied and nothing else: the typed text
// when it is one character, else the upper-case letter (other shifted characters depend on the
// keyboard layout, which the event does not carry).
std::uint32_t shifted_character(const KeyInput& input) noexcept {
    if (auto typed = single_code_point(input.text)) {
        return *typed;
    }
    if ((input.mods & key_mods::shift) != 0 && is_ascii_lower(input.unshifted)) {
        return input.unshifted - 'a' + 'A';
    }
    return input.unshifted;
}

// The C0 control that Ctrl turns an unshifted ASCII key into, for the keys that have one (the
// VT100's table as terminals extend it today; Ctrl+- joins Ctrl+/ as 0x1F like xterm's).
std::optional<char> control_byte(std::uint32_t unshifted) noexcept {
    if (is_ascii_lower(unshifted)) {
        return static_cast<char>(unshifted - 'a' + 1);
    }
    switch (unshifted) {
    case ' ':
    case '2':
        return '\x00';
    case '3':
    case '[':
        return '\x1b';
    case '4':
    case '\\':
        return '\x1c';
    case '5':
    case ']':
        return '\x1d';
    case '6':
        return '\x1e';
    case '7':
    case '/':
    case '-':
        return '\x1f';
    case '8':
        return '\x7f';
    default:
        return std::nullopt;
    }
}

// The xterm and kitty modifier parameter: 1 + Shift 1 + Alt 2 + Ctrl 4.
std::uint32_t modifier_parameter(std::uint16_t mods) noexcept {
    std::uint32_t value = 1;
    if ((mods & key_mods::shift) != 0) {
        value += 1;
    }
    if ((mods & key_mods::alt) != 0) {
        value += 2;
    }
    if ((mods & key_mods::ctrl) != 0) {
        value += 4;
    }
    return value;
}

// Keys without text that have their own escape sequence: CSI number ~, CSI 1 ; m final (final a
// letter), or CSI number u for the numbers only the kitty protocol has.
struct FunctionalKey {
    enum class Ss3 : std::uint8_t { never, cursor_keys_mode, always };

    std::uint32_t number = 1;
    char final = '~';
    Ss3 ss3 = Ss3::never;    // when the unmodified legacy key is SS3 final instead of CSI final
    bool adds_shift = false; // legacy F13-F24, which xterm's terminfo gives as Shift+F1-F12
};

std::optional<FunctionalKey> functional_key(Key key, bool kitty) noexcept {
    using Ss3 = FunctionalKey::Ss3;
    switch (key) {
    case Key::arrow_up:
        return FunctionalKey{1, 'A', Ss3::cursor_keys_mode};
    case Key::arrow_down:
        return FunctionalKey{1, 'B', Ss3::cursor_keys_mode};
    case Key::arrow_right:
        return FunctionalKey{1, 'C', Ss3::cursor_keys_mode};
    case Key::arrow_left:
        return FunctionalKey{1, 'D', Ss3::cursor_keys_mode};
    case Key::home:
        return FunctionalKey{1, 'H', Ss3::cursor_keys_mode};
    case Key::end:
        return FunctionalKey{1, 'F', Ss3::cursor_keys_mode};
    case Key::insert:
        return FunctionalKey{2, '~'};
    case Key::delete_:
        return FunctionalKey{3, '~'};
    case Key::page_up:
        return FunctionalKey{5, '~'};
    case Key::page_down:
        return FunctionalKey{6, '~'};
    default:
        break;
    }
    const auto code = static_cast<std::uint32_t>(key);
    if (code < static_cast<std::uint32_t>(Key::f1) || code > static_cast<std::uint32_t>(Key::f24)) {
        return std::nullopt;
    }
    std::uint32_t n = code - static_cast<std::uint32_t>(Key::f1) + 1;
    bool adds_shift = false;
    if (n > 12) {
        if (kitty) {
            return FunctionalKey{57376 + (n - 13), 'u'};
        }
        n -= 12;
        adds_shift = true;
    }
    // CSI n ~ numbers of F5-F12 (the VT220's, with its gaps at 16 and 22).
    constexpr std::array<std::uint32_t, 8> tilde_numbers{15, 17, 18, 19, 20, 21, 23, 24};
    switch (n) {
    case 1:
        return FunctionalKey{1, 'P', Ss3::always, adds_shift};
    case 2:
        return FunctionalKey{1, 'Q', Ss3::always, adds_shift};
    case 3:
        // kitty sends CSI 13 ~ because CSI 1 ; m R reads as a cursor position report.
        return kitty ? FunctionalKey{13, '~'} : FunctionalKey{1, 'R', Ss3::always, adds_shift};
    case 4:
        return FunctionalKey{1, 'S', Ss3::always, adds_shift};
    default:
        return FunctionalKey{tilde_numbers[n - 5], '~', Ss3::never, adds_shift};
    }
}

// Enter, Tab, Backspace and Escape: keys with a C0 control of their own.
std::optional<std::uint32_t> control_key_code(Key key) noexcept {
    switch (key) {
    case Key::enter:
        return 13;
    case Key::tab:
        return 9;
    case Key::backspace:
        return 127;
    case Key::escape:
        return 27;
    default:
        return std::nullopt;
    }
}

// The bytes of Enter, Tab or Backspace without modifiers, shared by both schemes.
void put_plain_control_key(Key key, const KeyboardModes& modes, Output& out) noexcept {
    switch (key) {
    case Key::enter:
        out.put(modes.line_feed_new_line ? "\r\n" : "\r");
        break;
    case Key::tab:
        out.put('\t');
        break;
    case Key::backspace:
        out.put(modes.backarrow_sends_backspace ? '\x08' : '\x7f');
        break;
    default:
        out.put(escape_byte);
        break;
    }
}

// xterm's modifyOtherKeys form: CSI 27 ; m ; code ~.
void put_modify_other_keys(std::uint32_t parameter, std::uint32_t code, Output& out) noexcept {
    out.put_csi();
    out.put("27;");
    out.put_number(parameter);
    out.put(';');
    out.put_number(code);
    out.put('~');
}

void put_functional_legacy(const FunctionalKey& key, std::uint32_t parameter,
                           const KeyboardModes& modes, Output& out) noexcept {
    const bool ss3 =
        key.ss3 == FunctionalKey::Ss3::always ||
        (key.ss3 == FunctionalKey::Ss3::cursor_keys_mode && modes.cursor_keys_application);
    if (key.final == '~') {
        out.put_csi();
        out.put_number(key.number);
        if (parameter > 1) {
            out.put(';');
            out.put_number(parameter);
        }
        out.put('~');
    } else if (parameter > 1) {
        out.put_csi();
        out.put("1;");
        out.put_number(parameter);
        out.put(key.final);
    } else if (ss3) {
        out.put(escape_byte);
        out.put('O');
        out.put(key.final);
    } else {
        out.put_csi();
        out.put(key.final);
    }
}

void encode_legacy(const KeyInput& input, const KeyboardModes& modes, Output& out) noexcept {
    const std::uint16_t mods = input.mods & (key_mods::shift | key_mods::ctrl | key_mods::alt);
    const bool shift = (mods & key_mods::shift) != 0;
    const bool ctrl = (mods & key_mods::ctrl) != 0;
    const bool alt = (mods & key_mods::alt) != 0;
    const bool alt_prefix = alt && (modes.alt_sends_escape || modes.meta_sends_escape);
    const std::uint8_t level = modes.modify_other_keys;

    if (auto functional = functional_key(input.key, false)) {
        const std::uint16_t effective = functional->adds_shift ? mods | key_mods::shift : mods;
        put_functional_legacy(*functional, modifier_parameter(effective), modes, out);
        return;
    }

    if (auto code = control_key_code(input.key)) {
        // Which modified forms xterm reports with modifyOtherKeys: at level 2 every one but
        // Shift+Tab (back-tab keeps CSI Z); at level 1 only those whose plain bytes would lose a
        // modifier (Ctrl or Shift on Enter and Escape), leaving Tab and Backspace alone.
        const bool report =
            level >= 2   ? mods != 0 && !(input.key == Key::tab && mods == key_mods::shift)
            : level == 1 ? (input.key == Key::enter || input.key == Key::escape) && (ctrl || shift)
                         : false;
        if (report) {
            put_modify_other_keys(modifier_parameter(mods), *code, out);
            return;
        }
        if (alt_prefix) {
            out.put(escape_byte);
        }
        if (input.key == Key::tab && shift) {
            out.put_csi();
            out.put('Z');
        } else if (input.key == Key::backspace && ctrl) {
            out.put(modes.backarrow_sends_backspace ? '\x7f' : '\x08');
        } else {
            put_plain_control_key(input.key, modes, out);
        }
        return;
    }

    // A key that types text (or would, without Ctrl).
    const std::uint32_t character = shifted_character(input);
    const bool has_text = !input.text.empty() && !ctrl;
    if (character == 0 && !has_text) {
        return;
    }
    const std::optional<char> control = ctrl ? control_byte(input.unshifted) : std::nullopt;
    const bool report = level >= 2 ? ctrl || alt : level == 1 ? ctrl && (!control || shift) : false;
    if (report && character != 0) {
        put_modify_other_keys(modifier_parameter(mods), character, out);
        return;
    }
    if (alt_prefix) {
        out.put(escape_byte);
    }
    if (control) {
        out.put(*control);
    } else if (has_text) {
        out.put(input.text);
    } else {
        out.put_code_point(character);
    }
}

// CSI code[:shifted] ; modifiers[:event] ; text u, and its letter and tilde forms.
struct KittySequence {
    std::uint32_t number = 0;
    char final = 'u';
    std::uint32_t shifted = 0; // 0: no alternate key
    std::uint32_t parameter = 1;
    std::uint32_t event = 1; // 1 press, 2 repeat, 3 release
    std::string_view text;   // associated text, empty when not reported
};

void put_kitty(const KittySequence& sequence, Output& out) noexcept {
    const bool modifiers = sequence.parameter > 1 || sequence.event != 1;
    const bool letter = sequence.final != 'u' && sequence.final != '~';
    out.put_csi();
    if (!letter || modifiers) {
        out.put_number(sequence.number);
    }
    if (sequence.shifted != 0) {
        out.put(':');
        out.put_number(sequence.shifted);
    }
    if (modifiers || !sequence.text.empty()) {
        out.put(';');
        if (modifiers) {
            out.put_number(sequence.parameter);
        }
        if (sequence.event != 1) {
            out.put(':');
            out.put_number(sequence.event);
        }
    }
    if (!sequence.text.empty()) {
        out.put(';');
        std::size_t offset = 0;
        bool first = true;
        while (offset < sequence.text.size()) {
            if (!first) {
                out.put(':');
            }
            const base::DecodedChar decoded = base::decode_utf8_at(sequence.text, offset);
            out.put_number(decoded.code_point);
            offset += decoded.length;
            first = false;
        }
    }
    out.put(sequence.final);
}

void encode_kitty(const KeyInput& input, const KeyboardModes& modes, Output& out) noexcept {
    const std::uint8_t flags = modes.kitty_flags;
    const bool all_keys = (flags & kitty_key_flags::report_all_keys) != 0;
    const bool events = (flags & kitty_key_flags::report_events) != 0;
    const std::uint16_t mods = input.mods & (key_mods::shift | key_mods::ctrl | key_mods::alt);
    const bool release = input.action == KeyAction::release;

    KittySequence sequence;
    sequence.parameter = modifier_parameter(mods);
    if (events) {
        sequence.event = release ? 3 : input.action == KeyAction::repeat ? 2 : 1;
    }

    if (auto functional = functional_key(input.key, true)) {
        sequence.number = functional->number;
        sequence.final = functional->final;
        put_kitty(sequence, out);
        return;
    }

    if (auto code = control_key_code(input.key)) {
        // Enter, Tab and Backspace keep their plain bytes unless every key is reported, so a
        // shell left in this mode by a crashed program still takes "reset" + Enter.
        if (input.key != Key::escape && mods == 0 && !all_keys) {
            if (!release) {
                put_plain_control_key(input.key, modes, out);
            }
            return;
        }
        sequence.number = *code;
        put_kitty(sequence, out);
        return;
    }

    const bool types_text = !input.text.empty() && (mods & (key_mods::ctrl | key_mods::alt)) == 0;
    if (types_text && !all_keys && !release) {
        out.put(input.text);
        return;
    }
    if (input.unshifted == 0 && input.text.empty()) {
        return;
    }
    sequence.number = input.unshifted;
    if ((flags & kitty_key_flags::report_alternates) != 0 && (mods & key_mods::shift) != 0) {
        const std::uint32_t shifted = shifted_character(input);
        if (shifted != input.unshifted) {
            sequence.shifted = shifted;
        }
    }
    if (types_text && all_keys && (flags & kitty_key_flags::report_text) != 0 && !release) {
        sequence.text = input.text;
    }
    put_kitty(sequence, out);
}

} // namespace

std::size_t encode_key(const KeyInput& input, const KeyboardModes& modes,
                       std::span<char> out) noexcept {
    Output output(out);
    if (input.composing) {
        return 0;
    }
    const bool kitty = (modes.kitty_flags &
                        (kitty_key_flags::disambiguate | kitty_key_flags::report_all_keys)) != 0;
    const bool events = (modes.kitty_flags & kitty_key_flags::report_events) != 0;
    if (input.action == KeyAction::release && !(kitty && events)) {
        return 0;
    }
    if (kitty) {
        encode_kitty(input, modes, output);
    } else {
        encode_legacy(input, modes, output);
    }
    return output.length();
}

} // namespace korvan::vt
