#pragma once

// Classifies every key press of the main window (application command, key for the terminal,
// text to type, or none of these) and combines that with the open overlays to decide where the
// key goes. Pure functions, used on the UI thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvan::model {

// The one-byte command code shared by the shortcut table, the terminal view's command event and
// the root view's dispatcher. Codes 0-3 are the focus directions; 13 is unassigned.
enum class UiCommand : std::uint8_t {
    FocusLeft = 0,
    FocusRight = 1,
    FocusUp = 2,
    FocusDown = 3,
    Copy = 4,
    Paste = 5,
    NewWorkspace = 6,
    NewTerminalTab = 7,
    ClosePane = 8,
    NextWorkspace = 9,
    PreviousWorkspace = 10,
    SplitRight = 11,
    SplitDown = 12,
    ToggleSidebar = 14,
    ToggleSettings = 15,
};

// The command of a code, or none for 13 and codes above 15.
std::optional<UiCommand> ui_command_from_code(std::uint8_t code);

// One key press as the table sees it.
struct KeyQuery {
    std::string_view key; // the UI framework's key name: "a", "tab", "pageup", "f5", ...
    bool control = false;
    bool alt = false;
    bool shift = false;
    bool platform = false; // the Windows (super) key
};

struct KeyShortcut {
    struct Command {
        UiCommand command;
        bool operator==(const Command&) const = default;
    };
    // A key for the terminal's key encoder: "ctrl+", "alt+", "shift+" in this order, each only
    // when held, then the lower-cased key name ("ctrl+shift+x", "shift+tab", "enter").
    struct KeyChord {
        std::string chord;
        bool operator==(const KeyChord&) const = default;
    };
    // Typed as text; reaches the focused view's text input.
    struct NotShortcut {
        bool operator==(const NotShortcut&) const = default;
    };
    // Not handled here at all.
    struct Ignored {
        bool operator==(const Ignored&) const = default;
    };

    KeyShortcut(Command value) : value(value) {}
    KeyShortcut(KeyChord value) : value(std::move(value)) {}
    KeyShortcut(NotShortcut value) : value(value) {}
    KeyShortcut(Ignored value) : value(value) {}

    template <class Variant>
    const Variant* get() const {
        return std::get_if<Variant>(&value);
    }
    bool operator==(const KeyShortcut&) const = default;

    std::variant<Command, KeyChord, NotShortcut, Ignored> value;
};

KeyShortcut shortcut_for_key(const KeyQuery& query, bool has_selection, bool composing);

// The open overlays, in priority order; the lowest index set is the top overlay.
struct OverlayFlags {
    static constexpr std::uint8_t update_required_index = 0;
    static constexpr std::uint8_t sign_in_index = 1;
    static constexpr std::uint8_t settings_index = 2;
    static constexpr std::uint8_t pairing_index = 3;
    static constexpr std::uint8_t none = 4;

    bool update_required = false; // the version is too old; the update overlay covers the window
    bool sign_in = false;
    bool settings = false;
    bool pairing = false;

    // Index 0-3 of the top overlay, or `none`.
    std::uint8_t top() const;
    // Index 1-3 of the top overlay when the user can close it; `none` when nothing is open or
    // the top overlay is the update overlay.
    std::uint8_t first_closable() const;
    bool is_empty() const;
    // True when nothing is open or the top overlay's index is not below `index`, so a
    // lower-priority overlay never opens over a higher one.
    bool allows(std::uint8_t index) const;
    bool passes_key(const KeyShortcut& shortcut, bool first_condition, bool second_condition) const;
};

// Where a key goes. 0-15 run that `UiCommand`; the named values are the other routes.
enum class KeyRoute : std::uint8_t {
    PassOn = 16,       // to the focused view
    Swallow = 17,      // nowhere
    CloseOverlay = 18, // closes the overlay `OverlayFlags::first_closable` names
};

// The command a route runs, or none for the named routes.
std::optional<UiCommand> route_command(KeyRoute route);

// `is_escape`: the key is "escape" with none of the four modifiers.
KeyRoute route_key_command(const OverlayFlags& flags, const KeyShortcut& shortcut, bool is_escape);

} // namespace korvan::model
