#pragma once

// Key encoding: the bytes a key press sends to the program in the terminal, under the modes the
// program asked for. Three schemes, chosen by those modes: the legacy xterm sequences (with
// DECCKM, DECBKM, LNM and alt-sends-escape), xterm's modifyOtherKeys (levels 1 and 2), and the
// kitty keyboard protocol (the flags of the current screen).

#include <korvan/vt/emulator.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvan::vt {

// The engine's key codes. The numbering is the one key names map to (key_event_from_name); the
// gaps belong to keys no name produces here (keypad, media and modifier keys).
enum class Key : std::uint32_t {
    unidentified = 0,
    backquote = 1,
    backslash = 2,
    bracket_left = 3,
    bracket_right = 4,
    comma = 5,
    digit_0 = 6, // digit_0 + n is the digit n
    digit_9 = 15,
    equal = 16,
    a = 20, // a + n is the n-th letter
    z = 45,
    minus = 46,
    period = 47,
    quote = 48,
    semicolon = 49,
    slash = 50,
    backspace = 53,
    enter = 58,
    space = 63,
    tab = 64,
    delete_ = 68,
    end = 69,
    home = 71,
    insert = 72,
    page_down = 73,
    page_up = 74,
    arrow_down = 75,
    arrow_left = 76,
    arrow_right = 77,
    arrow_up = 78,
    escape = 120,
    f1 = 121, // f1 + n - 1 is the function key n
    f24 = 144,
};

// Modifier bits of a key event.
namespace key_mods {
inline constexpr std::uint16_t shift = 1;
inline constexpr std::uint16_t ctrl = 2;
inline constexpr std::uint16_t alt = 4;
} // namespace key_mods

enum class KeyAction : std::uint8_t { release = 0, press = 1, repeat = 2 };

// One key event as the encoder reads it.
struct KeyInput {
    KeyAction action = KeyAction::press;
    Key key = Key::unidentified;
    std::uint16_t mods = 0;      // key_mods bits held
    std::uint16_t consumed = 0;  // key_mods bits already reflected in `text`
    bool composing = false;      // an input method is composing: the key sends nothing
    std::uint32_t unshifted = 0; // the key's code point without Shift; 0 for named keys
    std::string_view text;       // UTF-8 text the key types, empty when none
};

// The kitty keyboard protocol's progressive enhancement flags.
namespace kitty_key_flags {
inline constexpr std::uint8_t disambiguate = 1;
inline constexpr std::uint8_t report_events = 2;
inline constexpr std::uint8_t report_alternates = 4;
inline constexpr std::uint8_t report_all_keys = 8;
inline constexpr std::uint8_t report_text = 16;
inline constexpr std::uint8_t all = 31;
} // namespace kitty_key_flags

// Encodes `input` into `out` and answers the number of bytes the encoding needs. When that is
// larger than `out`, `out` holds only its start and the caller asks again with more room. A key
// that sends nothing answers 0. Never allocates.
// Keypad application mode is carried in the modes but changes nothing: only keypad keys read
// it, and no key of this system is a keypad key.
std::size_t encode_key(const KeyInput& input, const KeyboardModes& modes,
                       std::span<char> out) noexcept;

} // namespace korvan::vt
