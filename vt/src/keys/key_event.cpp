/*
 * Builds key events from written chords such as "ctrl+shift+a" and converts events into the form
 * encode_key() takes. A chord is split at its plus signs into modifiers and exactly one key, which
 * is then looked up as a single character or as a longer name. Names that do not parse give an
 * empty optional rather than a partial event. The event carries both the unshifted character and
 * the text typed, since the encoder picks between them by modifiers and mode.
 */
#include <korvan/base/utf8.hpp>
#include <korvan/vt/key_encoder.hpp>

#include <array>
#include <utility>

namespace korvan::vt {
namespace {

// Empty text does not count as digits, which is what turns away "f+" with nothing after it.
bool is_digits(std::string_view text) noexcept {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// The unshifted characters that name a key on their own.
std::optional<Key> character_key(char c) noexcept {
    if (c >= 'a' && c <= 'z') {
        // Relies on the letters being consecutive in Key, as the digits must be below.
        return static_cast<Key>(static_cast<std::uint32_t>(Key::a) + (c - 'a'));
    }
    if (c >= '0' && c <= '9') {
        return static_cast<Key>(static_cast<std::uint32_t>(Key::digit_0) + (c - '0'));
    }
    switch (c) {
    case '`':
        return Key::backquote;
    case '\\':
        return Key::backslash;
    case '[':
        return Key::bracket_left;
    case ']':
        return Key::bracket_right;
    case ',':
        return Key::comma;
    case '=':
        return Key::equal;
    case '-':
        return Key::minus;
    case '.':
        return Key::period;
    case '\'':
        return Key::quote;
    case ';':
        return Key::semicolon;
    case '/':
        return Key::slash;
    case ' ':
        return Key::space;
    default:
        return std::nullopt;
    }
}

// Matching is exact and lower-case. "backtab" gives plain Tab here; the Shift it implies is added
// by key_event_from_name().
std::optional<Key> named_key(std::string_view name) noexcept {
    static constexpr std::array<std::pair<std::string_view, Key>, 18> names{{
        {"backspace", Key::backspace},
        {"enter", Key::enter},
        {"return", Key::enter},
        {"space", Key::space},
        {"tab", Key::tab},
        {"backtab", Key::tab},
        {"delete", Key::delete_},
        {"end", Key::end},
        {"home", Key::home},
        {"insert", Key::insert},
        {"pagedown", Key::page_down},
        {"pageup", Key::page_up},
        {"down", Key::arrow_down},
        {"left", Key::arrow_left},
        {"right", Key::arrow_right},
        {"up", Key::arrow_up},
        {"esc", Key::escape},
        {"escape", Key::escape},
    }};
    for (const auto& [text, key] : names) {
        if (text == name) {
            return key;
        }
    }
    // "f" and a decimal number 1..24, which may carry a leading plus: f12, f+3, f07.
    if (name.size() < 2 || name[0] != 'f') {
        return std::nullopt;
    }
    std::string_view number = name.substr(1);
    if (number[0] == '+') {
        number.remove_prefix(1);
    }
    if (!is_digits(number)) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : number) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value is at most 24 before it is multiplied and a long run
        // of digits cannot overflow; leading zeros pass, and f007 is F7.
        if (value > 24) {
            return std::nullopt;
        }
    }
    if (value == 0) {
        return std::nullopt;
    }
    // F1 to F24 must be consecutive in Key: f12 gives f1 + 11.
    return static_cast<Key>(static_cast<std::uint32_t>(Key::f1) + value - 1);
}

// Typed text usable as a key's text: valid UTF-8 without C0 or C1 controls or DEL.
bool is_typed_text(std::string_view text) noexcept {
    if (text.empty()) {
        return false;
    }
    for (std::size_t offset = 0; offset < text.size();) {
        const base::DecodedChar decoded = base::decode_utf8_at(text, offset);
        if (!decoded.valid || decoded.code_point < 0x20 ||
            (decoded.code_point >= 0x7f && decoded.code_point <= 0x9f)) {
            return false;
        }
        offset += decoded.length;
    }
    return true;
}

} // namespace

// Modifiers may stand in any order, even after the key, and repeating one changes nothing. `typed`
// is the text the platform reports for the chord; it is used only for one-character keys without
// Ctrl.
std::optional<KeyEvent> key_event_from_name(std::string_view name, std::string_view typed) {
    std::uint16_t mods = 0;
    std::optional<std::string_view> key_name;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = name.find('+', start);
        std::string_view part = name.substr(
            start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        // "f" followed by "+" and digits is one function-key name (f+3 is F3), not two keys.
        if (part == "f" && plus != std::string_view::npos) {
            // For "ctrl+f+3" the part "f" is widened to "f+3" and plus becomes npos, which ends
            // the loop; in "f+a" the text after the plus is no number, so f stays a key and a is
            // refused as a second one.
            const std::size_t next = name.find('+', plus + 1);
            const std::string_view digits =
                name.substr(plus + 1, next == std::string_view::npos ? std::string_view::npos
                                                                     : next - plus - 1);
            if (is_digits(digits)) {
                part = name.substr(start, next == std::string_view::npos ? std::string_view::npos
                                                                         : next - start);
                plus = next;
            }
        }
        if (part == "shift") {
            mods |= key_mods::shift;
        } else if (part == "ctrl" || part == "control") {
            mods |= key_mods::ctrl;
        } else if (part == "alt" || part == "option") {
            mods |= key_mods::alt;
        } else if (key_name) {
            return std::nullopt; // a second key
        } else {
            // An empty part lands here as well: "ctrl+" leaves an empty key name, refused after
            // the loop, and "ctrl++" fails on its second empty part. The plus key therefore cannot
            // be written as "+".
            key_name = part;
        }
        if (plus == std::string_view::npos) {
            break;
        }
        start = plus + 1;
    }
    if (!key_name || key_name->empty()) {
        return std::nullopt;
    }

    const bool ctrl = (mods & key_mods::ctrl) != 0;
    KeyEvent event;
    event.mods = mods;
    if (key_name->size() == 1) {
        const char written = (*key_name)[0];
        // A capital names the same key as its small letter but adds no Shift: "A" gives unshifted
        // 'a', text "A" and no modifiers.
        const char lower =
            written >= 'A' && written <= 'Z' ? static_cast<char>(written - 'A' + 'a') : written;
        const std::optional<Key> key = character_key(lower);
        if (!key) {
            return std::nullopt;
        }
        event.key = *key;
        event.unshifted = static_cast<unsigned char>(lower);
        // With Ctrl the text stays empty and the encoder works from the unshifted character:
        // ctrl+c becomes 'c' - 'a' + 1 = 3 in the legacy scheme.
        if (!ctrl) {
            // Chords name the unshifted key: the layout's shifted character comes from the
            // platform (alt+shift+1 sends ESC !). Without it only a letter's capital is known.
            const bool shifted_letter =
                (mods & key_mods::shift) != 0 && lower >= 'a' && lower <= 'z';
            if (is_typed_text(typed)) {
                event.text = typed;
            } else {
                event.text.assign(1,
                                  shifted_letter ? static_cast<char>(lower - 'a' + 'A') : written);
            }
            // Shift counts as used up in producing the text; Alt does not.
            event.consumed = mods & key_mods::shift;
        }
        return event;
    }

    const std::optional<Key> key = named_key(*key_name);
    if (!key) {
        return std::nullopt;
    }
    event.key = *key;
    if (*key_name == "space") {
        event.unshifted = ' ';
        if (!ctrl) {
            event.text = " ";
        }
    } else if (*key_name == "backtab") {
        // The legacy encoder turns Tab with Shift into CSI Z when no other modifier is held.
        event.mods |= key_mods::shift;
    }
    return event;
}

KeyInput key_input(const KeyEvent& event) noexcept {
    // Indexed by the event's numeric action: 0 press, 1 release, 2 repeat, 3 press again; larger
    // numbers also count as a press.
    static constexpr std::array<KeyAction, 4> actions{KeyAction::press, KeyAction::release,
                                                      KeyAction::repeat, KeyAction::press};
    KeyInput input;
    input.action = event.action < actions.size() ? actions[event.action] : KeyAction::press;
    input.key = event.key;
    input.mods = event.mods;
    input.consumed = event.consumed;
    input.composing = event.composing;
    input.unshifted = event.unshifted;
    input.text = event.text;
    return input;
}

} // namespace korvan::vt
