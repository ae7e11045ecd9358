#pragma once

// Keystrokes as the UI names them ("ctrl+c", "alt+shift+a", "f12", "enter") turned into key
// events, and the key encoder of a terminal: the terminal's keyboard modes copied in before
// every key, then the engine's encoding.

#include <korvan/vt/keys.hpp>
#include <korvan/vt/vt_error.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvan::vt {

class Terminal;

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
//
// `typed` is the text the platform's key event says the key types on the keyboard layout in use
// ("!" for Shift+1 on a US layout, ">" for Shift+.). Chords name the unshifted key, so without it
// a held Shift could reach the text of a letter only; with it, the text of a character key not
// held with Ctrl is the typed text. Empty, or holding a control character, it is not used.
std::optional<KeyEvent> key_event_from_name(std::string_view name, std::string_view typed = {});

// The event as the encoder reads it; its text is borrowed from `event`. The event's action
// numbers map to the encoder's through 0 -> press, 1 -> release, 2 -> repeat, 3 -> press.
KeyInput key_input(const KeyEvent& event) noexcept;

class KeyEncoder {
public:
    static std::expected<KeyEncoder, VtError> create();

    // Copies the terminal's current keyboard modes (cursor keys, Backspace, LNM, alt/meta sends
    // escape, modifyOtherKeys, the current screen's kitty flags). Run before every encode.
    void sync_from_terminal(const Terminal& terminal);

    // Encodes `event` and appends the bytes to `output`. One encoding into a 256-byte buffer on
    // the stack; only a longer one takes a heap buffer of the size it needs (at least 512).
    // The event's option6 is part of the calling convention and changes no encoding here.
    std::expected<void, VtError> encode(const KeyEvent& event, std::string& output) const;

private:
    KeyEncoder() = default;

    KeyboardModes modes_;
};

} // namespace korvan::vt
