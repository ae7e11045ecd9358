/*
 * Checks how a key press becomes a command, a terminal chord, plain text or nothing, and how open
 * overlays then change where it goes. Classification comes first and knows nothing of overlays;
 * routing takes its result together with the overlay flags. A route is one code that holds either
 * a command's number or one of a few special outcomes. The tables pin the priority of overlays as
 * well as the key spellings that reach the terminal.
 */
#include <korvan/model/shortcuts.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvan::model {
namespace {

// Single bits, so a case can write ctrl | shift. The enum is unscoped, which lets the combination
// convert to the unsigned that query() takes.
enum Mods : unsigned { none = 0, ctrl = 1, alt = 2, shift = 4, win = 8 };

// Unpacks the bits into the separate flags, in the order control, alt, shift, Windows key.
KeyQuery query(std::string_view key, unsigned mods) {
    return KeyQuery{key, (mods & ctrl) != 0, (mods & alt) != 0, (mods & shift) != 0,
                    (mods & win) != 0};
}

KeyShortcut command(UiCommand value) {
    return KeyShortcut::Command{value};
}
// The text is lower-cased, with modifiers before the key, as in "ctrl+shift+x".
KeyShortcut chord(std::string text) {
    return KeyShortcut::KeyChord{std::move(text)};
}
// Differs from ignored: text is a key press that types something, while ignored is one the
// shortcut code must leave alone. An overlay lets both through, but neither ever becomes a
// command.
const KeyShortcut text = KeyShortcut::NotShortcut{};
const KeyShortcut ignored = KeyShortcut::Ignored{};

// The selection flag matters for Control+C, which would otherwise have to be either copy or the
// terminal's interrupt; Control+Shift+C copies without one.
TEST(Shortcuts, ClassifiesKeyPresses) {
    struct Case {
        std::string_view key;
        unsigned mods;
        bool has_selection;
        KeyShortcut expected;
    };
    // Combinations without a command fall back to a chord if a modifier or named key calls for
    // one, and to text if not. Function keys run from 1 to 24; the number may have a plus sign or
    // a leading zero, which the chord keeps, as in "f05". A number too large to parse is text and
    // must not wrap into the range. The Greek case needs lower-casing that looks at the whole
    // word, because a sigma at its end has its own form.
    const std::vector<Case> cases{
        // Control+Shift commands; the key name is lower-cased first.
        {"T", ctrl | shift, false, command(UiCommand::NewTerminalTab)},
        {"b", ctrl | shift, false, command(UiCommand::ToggleSidebar)},
        {"c", ctrl | shift, false, command(UiCommand::Copy)},
        {"n", ctrl | shift, false, command(UiCommand::NewWorkspace)},
        {"v", ctrl | shift, false, command(UiCommand::Paste)},
        {"W", ctrl | shift, false, command(UiCommand::ClosePane)},
        {"tab", ctrl | shift, false, command(UiCommand::PreviousWorkspace)},
        {"x", ctrl | shift, false, chord("ctrl+shift+x")},
        // Control alone; Control+C copies only with a selection.
        {"c", ctrl, true, command(UiCommand::Copy)},
        {"c", ctrl, false, chord("ctrl+c")},
        {",", ctrl, false, command(UiCommand::ToggleSettings)},
        {"tab", ctrl, false, command(UiCommand::NextWorkspace)},
        {"pageup", ctrl, false, command(UiCommand::PreviousWorkspace)},
        {"pagedown", ctrl, false, command(UiCommand::NextWorkspace)},
        {"space", ctrl, false, chord("ctrl+space")},
        // Alt+Shift splits, Alt alone moves the focus.
        {"+", alt | shift, false, command(UiCommand::SplitRight)},
        {"=", alt | shift, false, command(UiCommand::SplitRight)},
        {"-", alt | shift, false, command(UiCommand::SplitDown)},
        {"_", alt | shift, false, command(UiCommand::SplitDown)},
        {"left", alt, false, command(UiCommand::FocusLeft)},
        {"right", alt, false, command(UiCommand::FocusRight)},
        {"up", alt, false, command(UiCommand::FocusUp)},
        {"down", alt, false, command(UiCommand::FocusDown)},
        {"left", alt | shift, false, chord("alt+shift+left")},
        {"f4", alt, false, chord("alt+f4")},
        {"space", alt, false, chord("alt+space")},
        // Shift.
        {"insert", shift, false, command(UiCommand::Paste)},
        {"tab", shift, false, chord("shift+tab")},
        {"a", shift, false, text},
        // Control+Alt is how AltGr characters arrive: typed as text.
        {"q", ctrl | alt, false, text},
        {"left", ctrl | alt | shift, false, text},
        // Named keys go to the terminal as chords; other plain keys are text.
        {"enter", none, false, chord("enter")},
        {"Escape", none, false, chord("escape")},
        {"backspace", none, false, chord("backspace")},
        {"f12", none, false, chord("f12")},
        {"f1", none, false, chord("f1")},
        {"f24", none, false, chord("f24")},
        {"f+5", none, false, chord("f+5")},
        {"f05", none, false, chord("f05")},
        {"f25", none, false, text},
        {"f0", none, false, text},
        {"f", none, false, text},
        {"f+", none, false, text},
        {"f99999999999999999999", none, false, text},
        {"space", none, false, text},
        {"a", none, false, text},
        // Full Unicode lower-casing of the key name.
        {"Ä", ctrl, false, chord("ctrl+ä")},
        {"ΟΣ", alt, false, chord("alt+ος")},
        // Composition and the Windows key leave the key alone.
        {"t", ctrl | shift | win, false, ignored},
        {"a", win, false, ignored},
    };
    // The modifier bits are printed as their sum, so Control+Shift appears as 5.
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.key) + " mods " + std::to_string(test.mods));
        EXPECT_EQ(shortcut_for_key(query(test.key, test.mods), test.has_selection, false),
                  test.expected);
    }
    // The last argument marks a composition in progress. It wins over a command and, in the next
    // line, over a named key, so that an input method gets Enter to confirm its text.
    EXPECT_EQ(shortcut_for_key(query("t", ctrl | shift), false, true), ignored);
    EXPECT_EQ(shortcut_for_key(query("enter", none), false, true), ignored);
}

// The argument order is also the priority order and the index used below: 0 update, 1 sign-in, 2
// settings, 3 pairing.
OverlayFlags overlays(bool update, bool sign_in, bool settings, bool pairing) {
    return OverlayFlags{update, sign_in, settings, pairing};
}

// The top overlay is the open one with the lowest index, and 4 stands for none. With sign-in and
// pairing open the top is 1, and indexes 0 and 1 are allowed: an index is allowed when it is not
// greater than the top.
TEST(Shortcuts, OverlayPriorities) {
    struct Case {
        const char* name;
        OverlayFlags flags;
        std::uint8_t top;
        // Equal to the top except under the update overlay, which cannot be closed and also blocks
        // closing what lies beneath it, so the value is then 4.
        std::uint8_t first_closable;
        std::vector<bool> allows; // for indexes 0-3
    };
    const std::vector<Case> cases{
        {"none", overlays(false, false, false, false), 4, 4, {true, true, true, true}},
        {"update only", overlays(true, false, false, false), 0, 4, {true, false, false, false}},
        {"update over sign-in",
         overlays(true, true, false, false),
         0,
         4,
         {true, false, false, false}},
        {"sign-in and pairing",
         overlays(false, true, false, true),
         1,
         1,
         {true, true, false, false}},
        {"settings only", overlays(false, false, true, false), 2, 2, {true, true, true, false}},
        {"pairing only", overlays(false, false, false, true), 3, 3, {true, true, true, true}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(test.flags.top(), test.top);
        EXPECT_EQ(test.flags.first_closable(), test.first_closable);
        // Being empty must agree with the top index in all cases, including update, whose index is
        // 0.
        EXPECT_EQ(test.flags.is_empty(), test.top == 4);
        for (std::uint8_t index = 0; index < 4; ++index) {
            // The cast makes the index print as a number; a std::uint8_t would be written as a
            // character.
            EXPECT_EQ(test.flags.allows(index), test.allows[index]) << "index " << int(index);
        }
    }
}

// A chord passes only if both conditions hold. An open settings overlay does not stop it here, but
// the update overlay does, and an ignored key does not pass even with both conditions true.
TEST(Shortcuts, PassesKeyNeedsBothConditionsAndNoUpdateOverlay) {
    const auto chord_key = chord("ctrl+c");
    const auto flags = overlays(false, false, true, false);
    EXPECT_TRUE(flags.passes_key(chord_key, true, true));
    EXPECT_FALSE(flags.passes_key(chord_key, false, true));
    EXPECT_FALSE(flags.passes_key(chord_key, true, false));
    EXPECT_FALSE(flags.passes_key(ignored, true, true));
    EXPECT_FALSE(overlays(true, false, false, false).passes_key(chord_key, true, true));
}

TEST(Shortcuts, RoutesKeysPastTheOverlays) {
    // Built by the real classifier, so the routing cases see Escape in the form it has in use: a
    // chord. That it is Escape is told separately by is_escape.
    const auto escape = shortcut_for_key(query("escape", none), false, false);
    const auto new_tab = command(UiCommand::NewTerminalTab);
    struct Case {
        const char* name;
        OverlayFlags flags;
        KeyShortcut shortcut;
        bool is_escape;
        KeyRoute expected;
    };
    // With nothing open, commands keep their own code and the rest passes on. Under an overlay,
    // commands and chords are swallowed, so they cannot act behind it, while text and ignored keys
    // still pass for typing and composition. Escape closes an overlay unless update is on top;
    // then it is swallowed like other chords.
    const std::vector<Case> cases{
        {"a command with nothing open", overlays(false, false, false, false), new_tab, false,
         static_cast<KeyRoute>(UiCommand::NewTerminalTab)},
        {"a chord with nothing open", overlays(false, false, false, false), escape, true,
         KeyRoute::PassOn},
        {"text with nothing open", overlays(false, false, false, false), text, false,
         KeyRoute::PassOn},
        {"ignored with nothing open", overlays(false, false, false, false), ignored, false,
         KeyRoute::PassOn},
        {"escape under the update overlay", overlays(true, false, false, false), escape, true,
         KeyRoute::Swallow},
        {"a command under the update overlay", overlays(true, false, false, false), new_tab, false,
         KeyRoute::Swallow},
        {"a letter under the update overlay", overlays(true, false, false, false), text, false,
         KeyRoute::PassOn},
        {"escape closes settings", overlays(false, false, true, false), escape, true,
         KeyRoute::CloseOverlay},
        {"escape closes sign-in over pairing", overlays(false, true, false, true), escape, true,
         KeyRoute::CloseOverlay},
        {"a chord under settings", overlays(false, false, true, false), chord("enter"), false,
         KeyRoute::Swallow},
        {"ignored under pairing", overlays(false, false, false, true), ignored, false,
         KeyRoute::PassOn},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(route_key_command(test.flags, test.shortcut, test.is_escape), test.expected);
    }
    // Reverses the cast used in the table above. Commands and special routes share one type, so a
    // special route has to give no command.
    EXPECT_EQ(route_command(static_cast<KeyRoute>(UiCommand::ToggleSettings)),
              UiCommand::ToggleSettings);
    EXPECT_EQ(route_command(KeyRoute::PassOn), std::nullopt);
    // The codes have a gap: 13 is no command although 14 is one. A simple upper limit would
    // therefore not be enough to validate a code.
    EXPECT_EQ(ui_command_from_code(13), std::nullopt);
    EXPECT_EQ(ui_command_from_code(14), UiCommand::ToggleSidebar);
}

} // namespace
} // namespace korvan::model
