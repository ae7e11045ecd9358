/*
 * Turns key presses into commands, chord text or plain typing, then decides what happens to them
 * while overlays are open. The tables are searched by exact modifier combination after the key
 * name is lowercased, and the outcome goes to route_key_command, which lets the topmost overlay
 * hold commands back. Commands and routes share their numbers, so a command travels inside a
 * KeyRoute and is read back by route_command.
 */
#include "unicode.hpp"

#include <korvan/model/shortcuts.hpp>

#include <array>
#include <utility>

namespace korvan::model {

namespace {

using Entry = std::pair<std::string_view, UiCommand>;

// Names must be lowercase here and in the other tables, because the key is lowercased before the
// lookup.
constexpr std::array control_shift_table{
    Entry{"b", UiCommand::ToggleSidebar},
    Entry{"c", UiCommand::Copy},
    Entry{"n", UiCommand::NewWorkspace},
    Entry{"t", UiCommand::NewTerminalTab},
    Entry{"v", UiCommand::Paste},
    Entry{"w", UiCommand::ClosePane},
    Entry{"tab", UiCommand::PreviousWorkspace},
};
constexpr std::array control_table{
    Entry{",", UiCommand::ToggleSettings},
    Entry{"tab", UiCommand::NextWorkspace},
    Entry{"pageup", UiCommand::PreviousWorkspace},
    Entry{"pagedown", UiCommand::NextWorkspace},
};
// Each split is listed under both characters, so it works whether the key is reported with Shift
// applied or not.
constexpr std::array alt_shift_table{
    Entry{"+", UiCommand::SplitRight},
    Entry{"=", UiCommand::SplitRight},
    Entry{"-", UiCommand::SplitDown},
    Entry{"_", UiCommand::SplitDown},
};
constexpr std::array alt_table{
    Entry{"left", UiCommand::FocusLeft},
    Entry{"right", UiCommand::FocusRight},
    Entry{"up", UiCommand::FocusUp},
    Entry{"down", UiCommand::FocusDown},
};
constexpr std::array<std::string_view, 14> named_keys{
    "up",    "down",   "left",   "right",    "home",   "end",    "tab",
    "enter", "escape", "pageup", "pagedown", "insert", "delete", "backspace",
};

template <std::size_t size>
std::optional<UiCommand> look_up(const std::array<Entry, size>& table, std::string_view key) {
    for (const auto& [name, command] : table) {
        if (name == key) {
            return command;
        }
    }
    return std::nullopt;
}

// "f1" to "f24": "f", an optional "+", then ASCII digits whose value is 1-24 ("f01" counts).
bool is_function_key(std::string_view key) {
    if (key.size() < 2 || key[0] != 'f') {
        return false;
    }
    std::string_view digits = key.substr(1);
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return false;
    }
    unsigned value = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(digit - '0');
        // Stopping above 24 also keeps a long run of digits from overflowing.
        if (value > 24) {
            return false;
        }
    }
    return value >= 1;
}

bool is_named_key(std::string_view key) {
    for (const auto name : named_keys) {
        if (name == key) {
            return true;
        }
    }
    return is_function_key(key);
}

// The modifier order is fixed as ctrl, alt, shift, so a combination has one spelling, such as
// "ctrl+shift+x".
KeyShortcut chord(const KeyQuery& query, std::string_view key) {
    std::string text;
    if (query.control) {
        text += "ctrl+";
    }
    if (query.alt) {
        text += "alt+";
    }
    if (query.shift) {
        text += "shift+";
    }
    text += key;
    return KeyShortcut::KeyChord{std::move(text)};
}

} // namespace

// The cast does no check of its own, so codes above 15, and 13 within the range, are refused
// first.
std::optional<UiCommand> ui_command_from_code(std::uint8_t code) {
    if (code > 15 || code == 13) {
        return std::nullopt;
    }
    return static_cast<UiCommand>(code);
}

KeyShortcut shortcut_for_key(const KeyQuery& query, bool has_selection, bool composing) {
    // While text is being composed the keys belong to the input method, so this test precedes the
    // tables.
    if (composing || query.platform) {
        return KeyShortcut::Ignored{};
    }
    const std::string key = detail::to_lower_full(query.key);
    const bool control = query.control;
    const bool alt = query.alt;
    const bool shift = query.shift;

    std::optional<UiCommand> command;
    if (control && shift && !alt) {
        command = look_up(control_shift_table, key);
    } else if (control && !alt && !shift) {
        // Ctrl+C copies only with a selection; without one the table has no "c", and the key goes
        // on as the chord "ctrl+c".
        command = key == "c" && has_selection ? UiCommand::Copy : look_up(control_table, key);
    } else if (alt && shift && !control) {
        command = look_up(alt_shift_table, key);
    } else if (alt && !control && !shift) {
        command = look_up(alt_table, key);
    } else if (shift && !control && !alt && key == "insert") {
        command = UiCommand::Paste;
    }
    if (command) {
        return KeyShortcut::Command{*command};
    }
    // Windows delivers AltGr characters as Control+Alt; they are typed as text.
    if (control && alt) {
        return KeyShortcut::NotShortcut{};
    }
    // Shift alone does not make a chord of a character key: Shift+A stays text, while Shift+Tab
    // becomes "shift+tab".
    if (is_named_key(key) || control || alt) {
        return chord(query, key);
    }
    return KeyShortcut::NotShortcut{};
}

// The order of these tests is the stacking order: when several flags are set, the first match
// hides the rest.
std::uint8_t OverlayFlags::top() const {
    if (update_required) {
        return update_required_index;
    }
    if (sign_in) {
        return sign_in_index;
    }
    if (settings) {
        return settings_index;
    }
    if (pairing) {
        return pairing_index;
    }
    return none;
}

// An update notice on top yields none, even if a closable overlay is open beneath it.
std::uint8_t OverlayFlags::first_closable() const {
    const std::uint8_t index = top();
    return index == update_required_index ? none : index;
}

bool OverlayFlags::is_empty() const {
    return top() == none;
}

// Compares numbers, so renumbering the index constants or none changes the answer: a top overlay
// with a lower index than the one asked about makes this false.
bool OverlayFlags::allows(std::uint8_t index) const {
    return top() >= index;
}

bool OverlayFlags::passes_key(const KeyShortcut& shortcut, bool first_condition,
                              bool second_condition) const {
    return first_condition && second_condition && shortcut.get<KeyShortcut::Ignored>() == nullptr &&
           top() != update_required_index;
}

std::optional<UiCommand> route_command(KeyRoute route) {
    return ui_command_from_code(static_cast<std::uint8_t>(route));
}

// With no overlay open, commands run and everything else passes on. With one open, Escape closes
// it if it may be closed, other commands and chords are swallowed, and plain text still passes.
KeyRoute route_key_command(const OverlayFlags& flags, const KeyShortcut& shortcut, bool is_escape) {
    const auto* command = shortcut.get<KeyShortcut::Command>();
    if (flags.is_empty()) {
        return command != nullptr ? static_cast<KeyRoute>(command->command) : KeyRoute::PassOn;
    }
    // Under an update notice this fails, and Escape, being a named key and so a chord, is
    // swallowed below.
    if (is_escape && flags.first_closable() != OverlayFlags::none) {
        return KeyRoute::CloseOverlay;
    }
    if (command != nullptr || shortcut.get<KeyShortcut::KeyChord>() != nullptr) {
        return KeyRoute::Swallow;
    }
    return KeyRoute::PassOn;
}

} // namespace korvan::model
