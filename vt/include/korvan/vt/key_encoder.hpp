#pragma once

// Keystrokes as the UI names them ("ctrl+c", "alt+shift+a", "f12", "enter") turned into key
// events for the engine's key encoder.

#include <korvan/vt/keys.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvan::vt {

// One key press described for the encoder.
struct KeyEvent {
    std::string text;            // what the key types; empty for named keys and under Ctrl
    Key key = Key::unidentified; // engine key code
    std::uint32_t unshifted = 0; // code point without Shift; 32 for space, 0 for named keys
    std::uint16_t mods = 0;      // key_mods bits
    std::uint16_t consumed = 0;  // key_mods bits reflected in `text`
    bool composing = false;      // always false: input-method text never goes through here
    std::uint8_t option6 = 1;    // value handed to the encoder's option 6 before encoding
    std::uint8_t action = 0;     // 0 press, 1 release, 2 repeat, 3 press
};

// Maps a key name (modifier words "shift", "ctrl"/"control", "alt"/"option" and one key, joined
// by "+", in any order) to an event; none for anything it does not know.
std::optional<KeyEvent> key_event_from_name(std::string_view name);

// The event as the encoder reads it; its text is borrowed from `event`. The event's action
// numbers map to the encoder's through 0 -> press, 1 -> release, 2 -> repeat, 3 -> press.
KeyInput key_input(const KeyEvent& event) noexcept;

} // namespace korvan::vt
