/*
 * Checks the path from a key name to the bytes a program reads. key_event_from_name parses a name
 * such as ctrl+c into a KeyEvent, and encode_key turns that event and a KeyboardModes into bytes.
 * The first tests pin the parser, the next ones feed its events to the encoder under legacy,
 * modifyOtherKeys and kitty modes, and the last ones drive KeyEncoder, which takes its modes from
 * a Terminal. Most tests are tables whose loop traces the failing row. Expected bytes are compared
 * in printable form, so a failure can be read without a hex dump.
 */
#include <korvan/vt/key_encoder.hpp>
#include <korvan/vt/keys.hpp>
#include <korvan/vt/terminal.hpp>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace korvan::vt {
namespace {

// Shows control bytes readably in failure messages.
std::string visible(std::string_view bytes) {
    std::string out;
    // The loop variable is unsigned because bytes of 0x80 and above could be negative as plain
    // char and would then pass the c < 0x20 test. UTF-8 bytes therefore go through unchanged.
    for (unsigned char c : bytes) {
        if (c == 0x1b) {
            out += "\\e";
        } else if (c < 0x20 || c == 0x7f) {
            // The high nibble indexes the digit string first, then the low one, so 0x7f becomes
            // \x7f and 0x08 becomes \x08. Building a std::string from the first digit makes each +
            // a concatenation instead of pointer arithmetic.
            out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// One key name and the event it must parse to. The field unshifted is the character the key gives
// without Shift, or 0 for keys that type none, and consumed holds the modifiers already used up in
// making text.
struct NameCase {
    std::string_view name;
    Key key;
    std::string_view text;
    std::uint32_t unshifted;
    std::uint16_t mods;
    std::uint16_t consumed;
};

// Key codes by number, as the key table gives them.
constexpr Key code(std::uint32_t number) {
    // The cast does no range check, so a wrong number here shows up only as a failed comparison.
    return static_cast<Key>(number);
}

// These masks are combined with | to build the expected mods and consumed values.
constexpr std::uint16_t shift = key_mods::shift;
constexpr std::uint16_t ctrl = key_mods::ctrl;
constexpr std::uint16_t alt = key_mods::alt;

TEST(KeyNames, MapToEvents) {
    // Modifiers may come in any order, repeat, or use the aliases control and option. Shift counts
    // as consumed only when text results: shift+a gives text A with Shift consumed, while
    // ctrl+shift+alt+ctrl+x has no text and consumes nothing. A bare A types A but sets no
    // modifier. shift+1 keeps the text 1, since the name alone does not say what the layout types.
    // backtab brings its own Shift. Function keys are numbered consecutively from f1 at 121, so
    // f24 is 121 + 23 = 144, and f+3 and f07 are accepted spellings.
    const std::vector<NameCase> cases = {
        {"enter", code(58), "", 0, 0, 0},
        {"return", code(58), "", 0, 0, 0},
        {"backspace", code(53), "", 0, 0, 0},
        {"ctrl+c", code(22), "", 'c', ctrl, 0},
        {"up", code(78), "", 0, 0, 0},
        {"esc", code(120), "", 0, 0, 0},
        // Shift reaches the text of a letter (chords arrive lower-cased).
        {"shift+a", code(20), "A", 'a', shift, shift},
        {"alt+shift+a", code(20), "A", 'a', shift | alt, shift},
        {"A", code(20), "A", 'a', 0, 0},
        {"shift+1", code(7), "1", '1', shift, shift},
        {"ctrl+shift+alt+ctrl+x", code(43), "", 'x', shift | ctrl | alt, 0},
        {"x+control+option", code(43), "", 'x', ctrl | alt, 0},
        {"f", code(25), "f", 'f', 0, 0},
        {"ctrl+f", code(25), "", 'f', ctrl, 0},
        {"space", code(63), " ", ' ', 0, 0},
        {" ", code(63), " ", ' ', 0, 0},
        {"ctrl+space", code(63), "", ' ', ctrl, 0},
        {"backtab", code(64), "", 0, shift, 0},
        {"`", code(1), "`", '`', 0, 0},
        {"alt+/", code(50), "/", '/', alt, 0},
        {"f1", code(121), "", 0, 0, 0},
        {"f12", code(132), "", 0, 0, 0},
        {"f24", code(144), "", 0, 0, 0},
        {"f+3", code(123), "", 0, 0, 0},
        {"ctrl+f+3", code(123), "", 0, ctrl, 0},
        {"f07", code(127), "", 0, 0, 0},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<KeyEvent> event = key_event_from_name(c.name);
        // ASSERT rather than EXPECT, because the lines below dereference the optional.
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->key, c.key);
        EXPECT_EQ(event->text, c.text);
        EXPECT_EQ(event->unshifted, c.unshifted);
        EXPECT_EQ(event->mods, c.mods);
        EXPECT_EQ(event->consumed, c.consumed);
        // A name always stands for a plain press outside composition, so these three fields are
        // the same for every row.
        EXPECT_FALSE(event->composing);
        EXPECT_EQ(event->option6, 1);
        EXPECT_EQ(event->action, 0);
    }
}

TEST(KeyNames, RefuseWhatIsNotOneKnownKey) {
    // The refusals cover an empty name, modifiers without a key, two keys in one chord, empty
    // parts around a plus, and names in the wrong case. A capital is accepted only as a single
    // letter, so Ctrl+a and Enter fail. Function key numbers must lie in 1 to 24 and be plain
    // digits; f99999999999 does not fit 32 bits and must be refused, not wrapped into the valid
    // range.
    for (std::string_view name : {"",
                                  "ctrl",
                                  "shift+alt",
                                  "ctrl+shift+x+y",
                                  "Ctrl+a",
                                  "SHIFT+a",
                                  "Enter",
                                  "ctrl+",
                                  "a++",
                                  "+a",
                                  "f0",
                                  "f25",
                                  "f+",
                                  "f-",
                                  "f-3",
                                  "f+-3",
                                  "f99999999999",
                                  "!",
                                  "é",
                                  "A+b",
                                  "pgup",
                                  "f3x"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(key_event_from_name(name).has_value());
    }
}

// Starts from default modes and lets the callback alter them, which allows the results to be
// const. The parameter is a plain function pointer, so only lambdas without captures can be
// passed.
KeyboardModes modes_with(void (*change)(KeyboardModes&)) {
    KeyboardModes modes;
    change(modes);
    return modes;
}

// Default modes are the baseline: ordinary cursor keys, Alt sent as an ESC prefix, and no
// modifyOtherKeys or kitty flags.
const KeyboardModes legacy{};
const KeyboardModes cursor_app =
    modes_with([](KeyboardModes& m) { m.cursor_keys_application = true; });
const KeyboardModes newline = modes_with([](KeyboardModes& m) { m.line_feed_new_line = true; });
// Swaps the two erase bytes: Backspace then sends 0x08 and Ctrl+Backspace 0x7f, the reverse of the
// default.
const KeyboardModes backarrow =
    modes_with([](KeyboardModes& m) { m.backarrow_sends_backspace = true; });
// Both flags are cleared so that neither can still add the ESC prefix; alt+a then sends a bare a.
const KeyboardModes no_alt_escape = modes_with([](KeyboardModes& m) {
    m.alt_sends_escape = false;
    m.meta_sends_escape = false;
});
const KeyboardModes other_keys_1 = modes_with([](KeyboardModes& m) { m.modify_other_keys = 1; });
const KeyboardModes other_keys_2 = modes_with([](KeyboardModes& m) { m.modify_other_keys = 2; });
// Every kitty row also runs with modifyOtherKeys at 2, so ctrl+c must come out as \x1b[99;5u and
// not as \x1b[27;5;99~. Setting decckm shows that an unmodified Up stays \x1b[A under kitty flags
// even in application cursor mode.
KeyboardModes kitty(std::uint8_t flags, bool decckm = false) {
    KeyboardModes modes;
    modes.kitty_flags = flags;
    modes.cursor_keys_application = decckm;
    modes.modify_other_keys = 2; // kitty flags take precedence
    return modes;
}

std::string encode(const KeyEvent& event, const KeyboardModes& modes) {
    std::array<char, 256> buffer{};
    const std::size_t length = encode_key(key_input(event), modes, buffer);
    // encode_key returns the length it needs, which can exceed the buffer, so the clamp keeps the
    // copy inside the array. An encoding longer than 256 bytes would come back cut short, which is
    // why the long-text tests do not use this helper.
    return std::string(buffer.data(), std::min(length, buffer.size()));
}

struct EncodeCase {
    std::string_view name;
    KeyboardModes modes;
    // Expected bytes containing NUL need a string_view with an explicit length, since a bare
    // literal would end at the NUL. Where the byte after \x1b is a hex digit, the literal is split
    // in two, because \x1ba would be read as one oversized escape.
    std::string_view bytes;
};

TEST(KeyEncoding, NamesUnderModesGiveBytes) {
    using namespace kitty_key_flags;
    // The modifier parameter is 1 plus Shift 1, Alt 2 and Ctrl 4, so ctrl+alt+shift+right carries
    // 8. Legacy F13 to F24 add a Shift to F1 to F12: ctrl+f24 is F12 with 1 + 1 + 4 = 6, giving
    // \x1b[24;6~. Ctrl with a key that has no control code sends the plain character, as ctrl+1
    // does. Under kitty disambiguate, unmodified Enter, Tab and Backspace keep their legacy bytes,
    // while Escape becomes \x1b[27u so it cannot be taken for the start of a sequence.
    const std::vector<EncodeCase> cases = {
        // Legacy: C0 keys.
        {"enter", legacy, "\r"},
        {"enter", newline, "\r\n"},
        {"alt+enter", legacy, "\x1b\r"},
        {"ctrl+enter", legacy, "\r"},
        {"backspace", legacy, "\x7f"},
        {"backspace", backarrow, "\x08"},
        {"ctrl+backspace", legacy, "\x08"},
        {"ctrl+backspace", backarrow, "\x7f"},
        {"alt+backspace", legacy, "\x1b\x7f"},
        {"tab", legacy, "\t"},
        {"shift+tab", legacy, "\x1b[Z"},
        {"backtab", legacy, "\x1b[Z"},
        {"alt+shift+tab", legacy, "\x1b\x1b[Z"},
        {"escape", legacy, "\x1b"},
        {"alt+esc", legacy, "\x1b\x1b"},
        {"space", legacy, " "},
        {"alt+space", legacy, "\x1b "},
        {std::string_view("ctrl+space"), legacy, std::string_view("\0", 1)},
        // Legacy: text keys, Ctrl and Alt.
        {"a", legacy, "a"},
        {"A", legacy, "A"},
        {"ctrl+c", legacy, "\x03"},
        {"ctrl+shift+c", legacy, "\x03"},
        {"ctrl+[", legacy, "\x1b"},
        {"ctrl+\\", legacy, "\x1c"},
        {"ctrl+]", legacy, "\x1d"},
        {"ctrl+/", legacy, "\x1f"},
        {"ctrl+-", legacy, "\x1f"},
        {std::string_view("ctrl+2"), legacy, std::string_view("\0", 1)},
        {"ctrl+6", legacy, "\x1e"},
        {"ctrl+8", legacy, "\x7f"},
        {"ctrl+1", legacy, "1"},
        {"alt+a", legacy,
         "\x1b"
         "a"},
        {"alt+shift+a", legacy,
         "\x1b"
         "A"},
        {"ctrl+alt+a", legacy, "\x1b\x01"},
        {"alt+a", no_alt_escape, "a"},
        // Legacy: cursor and editing keys, with DECCKM and modifiers.
        {"up", legacy, "\x1b[A"},
        {"up", cursor_app, "\x1bOA"},
        {"left", cursor_app, "\x1bOD"},
        {"ctrl+up", cursor_app, "\x1b[1;5A"},
        {"alt+shift+down", legacy, "\x1b[1;4B"},
        {"ctrl+alt+shift+right", legacy, "\x1b[1;8C"},
        {"home", legacy, "\x1b[H"},
        {"home", cursor_app, "\x1bOH"},
        {"end", cursor_app, "\x1bOF"},
        {"insert", cursor_app, "\x1b[2~"},
        {"delete", legacy, "\x1b[3~"},
        {"ctrl+delete", legacy, "\x1b[3;5~"},
        {"pageup", legacy, "\x1b[5~"},
        {"shift+pagedown", legacy, "\x1b[6;2~"},
        // Legacy: function keys; F13-F24 as xterm's Shift+F1-F12.
        {"f1", legacy, "\x1bOP"},
        {"f3", legacy, "\x1bOR"},
        {"f4", legacy, "\x1bOS"},
        {"shift+f1", legacy, "\x1b[1;2P"},
        {"f5", legacy, "\x1b[15~"},
        {"f6", legacy, "\x1b[17~"},
        {"f11", legacy, "\x1b[23~"},
        {"ctrl+f12", legacy, "\x1b[24;5~"},
        {"f13", legacy, "\x1b[1;2P"},
        {"f17", legacy, "\x1b[15;2~"},
        {"ctrl+f24", legacy, "\x1b[24;6~"},
        // modifyOtherKeys 1: only what the legacy bytes would lose.
        {"ctrl+enter", other_keys_1, "\x1b[27;5;13~"},
        {"shift+enter", other_keys_1, "\x1b[27;2;13~"},
        {"ctrl+c", other_keys_1, "\x03"},
        {"ctrl+shift+c", other_keys_1, "\x1b[27;6;67~"},
        {"ctrl+1", other_keys_1, "\x1b[27;5;49~"},
        {"alt+a", other_keys_1,
         "\x1b"
         "a"},
        {"ctrl+tab", other_keys_1, "\t"},
        {"ctrl+backspace", other_keys_1, "\x08"},
        // modifyOtherKeys 2: every Ctrl or Alt key.
        {"ctrl+c", other_keys_2, "\x1b[27;5;99~"},
        {"alt+a", other_keys_2, "\x1b[27;3;97~"},
        {"ctrl+tab", other_keys_2, "\x1b[27;5;9~"},
        {"alt+enter", other_keys_2, "\x1b[27;3;13~"},
        {"shift+tab", other_keys_2, "\x1b[Z"},
        {"enter", other_keys_2, "\r"},
        {"shift+a", other_keys_2, "A"},
        {"ctrl+up", other_keys_2, "\x1b[1;5A"},
        // kitty: disambiguate.
        {"escape", kitty(disambiguate), "\x1b[27u"},
        {"alt+escape", kitty(disambiguate), "\x1b[27;3u"},
        {"enter", kitty(disambiguate), "\r"},
        {"enter", modes_with([](KeyboardModes& m) {
             // Both modes are set because unmodified Enter still uses its legacy form under
             // disambiguate, so new line mode must keep adding the line feed.
             m.kitty_flags = disambiguate;
             m.line_feed_new_line = true;
         }),
         "\r\n"},
        {"tab", kitty(disambiguate), "\t"},
        {"backspace", kitty(disambiguate), "\x7f"},
        {"ctrl+enter", kitty(disambiguate), "\x1b[13;5u"},
        {"shift+tab", kitty(disambiguate), "\x1b[9;2u"},
        {"ctrl+backspace", kitty(disambiguate), "\x1b[127;5u"},
        {"a", kitty(disambiguate), "a"},
        {"shift+a", kitty(disambiguate), "A"},
        {"ctrl+c", kitty(disambiguate), "\x1b[99;5u"},
        {"ctrl+shift+c", kitty(disambiguate), "\x1b[99;6u"},
        {"alt+a", kitty(disambiguate), "\x1b[97;3u"},
        {"alt+shift+a", kitty(disambiguate), "\x1b[97;4u"},
        {"space", kitty(disambiguate), " "},
        {"ctrl+space", kitty(disambiguate), "\x1b[32;5u"},
        {"up", kitty(disambiguate, true), "\x1b[A"},
        {"ctrl+up", kitty(disambiguate), "\x1b[1;5A"},
        {"home", kitty(disambiguate), "\x1b[H"},
        {"delete", kitty(disambiguate), "\x1b[3~"},
        {"shift+delete", kitty(disambiguate), "\x1b[3;2~"},
        {"f1", kitty(disambiguate), "\x1b[P"},
        {"ctrl+f1", kitty(disambiguate), "\x1b[1;5P"},
        {"f3", kitty(disambiguate), "\x1b[13~"},
        {"f5", kitty(disambiguate), "\x1b[15~"},
        {"f13", kitty(disambiguate), "\x1b[57376u"},
        {"shift+f24", kitty(disambiguate), "\x1b[57387;2u"},
        {"escape", kitty(disambiguate | report_events), "\x1b[27u"},
        // kitty: every key as an escape code, with alternates and text.
        {"enter", kitty(report_all_keys), "\x1b[13u"},
        {"tab", kitty(report_all_keys), "\x1b[9u"},
        {"backspace", kitty(report_all_keys), "\x1b[127u"},
        {"a", kitty(report_all_keys), "\x1b[97u"},
        {"shift+a", kitty(report_all_keys), "\x1b[97;2u"},
        {"shift+a", kitty(report_all_keys | report_alternates), "\x1b[97:65;2u"},
        {"a", kitty(report_all_keys | report_alternates), "\x1b[97u"},
        {"shift+a", kitty(report_all_keys | report_text), "\x1b[97;2;65u"},
        {"a", kitty(report_all_keys | report_text), "\x1b[97;;97u"},
        {"ctrl+a", kitty(report_all_keys | report_text), "\x1b[97;5u"},
        {"space", kitty(all), "\x1b[32;;32u"},
        // Flags that enhance nothing on their own leave the legacy bytes.
        {"ctrl+c", modes_with([](KeyboardModes& m) { m.kitty_flags = report_alternates; }), "\x03"},
    };
    for (const EncodeCase& c : cases) {
        // The same name occurs under several modes, so the flags help tell rows apart.
        // std::to_string promotes the 8-bit value to int and prints it as a number, not a
        // character.
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.modes.kitty_flags));
        const std::optional<KeyEvent> event = key_event_from_name(c.name);
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(visible(encode(*event, c.modes)), visible(c.bytes));
    }
}

// Events no key name produces: releases, repeats, composition, text without a known key.
// Chords name the unshifted key; the layout's shifted character comes with the platform's
// key event and is what a held Shift types.
TEST(KeyEncoding, ShiftedCharactersComeFromTheTypedText) {
    using namespace kitty_key_flags;
    // The field typed is the text the platform reports for the chord, passed to the parser beside
    // the name.
    struct TypedCase {
        std::string_view name;
        std::string_view typed;
        KeyboardModes modes;
        std::string_view bytes;
    };
    // The typed character and the unshifted key feed different parts of the output. For
    // alt+shift+1 typing !, legacy sends ESC and !, modifyOtherKeys reports the shifted code 33,
    // and kitty reports the unshifted code 49, adding 33 after a colon only when alternates are
    // requested. The modifier value is 4 in each numbered form, from 1 + Shift 1 + Alt 2. Typed
    // text that is refused leaves the text taken from the name, here 1.
    const std::vector<TypedCase> cases = {
        {"alt+shift+1", "!", legacy, "\x1b!"},
        {"alt+shift+.", ">", legacy, "\x1b>"},
        {"alt+shift+,", "<", legacy, "\x1b<"},
        {"alt+shift+/", "?", legacy, "\x1b?"},
        {"alt+shift+'", "\"", legacy, "\x1b\""},
        {"alt+shift+a", "A", legacy,
         "\x1b"
         "A"},
        // Another layout: Shift+7 types "/" on a German keyboard.
        {"alt+shift+7", "/", legacy, "\x1b/"},
        {"alt+shift+1", "!", no_alt_escape, "!"},
        {"alt+shift+1", "!", other_keys_2, "\x1b[27;4;33~"},
        {"alt+shift+.", ">", other_keys_2, "\x1b[27;4;62~"},
        {"alt+shift+1", "!", kitty(disambiguate), "\x1b[49;4u"},
        {"alt+shift+1", "!", kitty(disambiguate | report_alternates), "\x1b[49:33;4u"},
        {"alt+shift+.", ">", kitty(disambiguate | report_alternates), "\x1b[46:62;4u"},
        {"alt+shift+,", "<", kitty(all), "\x1b[44:60;4u"},
        {"shift+1", "!", kitty(report_all_keys | report_alternates | report_text),
         "\x1b[49:33;2;33u"},
        // Under Ctrl there is no text: the typed text changes nothing.
        {"ctrl+shift+1", "!", legacy, "1"},
        // A control character or ill-formed text is not the key's text.
        {"alt+shift+1", "\x1b", legacy,
         "\x1b"
         "1"},
        {"alt+shift+1", "\xff", legacy,
         "\x1b"
         "1"},
    };
    for (const TypedCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " typed " + visible(c.typed) + " flags " +
                     std::to_string(c.modes.kitty_flags));
        // The second argument replaces the text derived from the name, but only if it is usable
        // and Ctrl is not held.
        const std::optional<KeyEvent> event = key_event_from_name(c.name, c.typed);
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(visible(encode(*event, c.modes)), visible(c.bytes));
    }
}

TEST(KeyEncoding, EventKinds) {
    using namespace kitty_key_flags;
    // The optionals are dereferenced without a check, so these names must stay ones the parser
    // accepts.
    KeyEvent escape = *key_event_from_name("escape");
    KeyEvent letter = *key_event_from_name("a");
    KeyEvent enter = *key_event_from_name("enter");
    // Pairs a base event with the action to put on it, since names only produce action 0.
    struct Case {
        const char* what;
        KeyEvent event;
        std::uint8_t action;
        KeyboardModes modes;
        std::string_view bytes;
    };
    // Action 1 is a release, 2 a repeat, and any other value tested is a press. Kitty numbers
    // these differently: a release is written as :3 and a repeat as :2 after the modifier value.
    // That value is normally left out when no modifier is held, but here it must appear as 1 to
    // carry the suffix, as in \x1b[27;1:3u. Without event reports a release sends nothing and a
    // repeat looks like a press. Enter's release is sent only when all keys are reported as escape
    // codes.
    const std::vector<Case> cases = {
        {"legacy release", escape, 1, legacy, ""},
        {"legacy repeat", escape, 2, legacy, "\x1b"},
        {"release without event reports", escape, 1, kitty(disambiguate), ""},
        {"release", escape, 1, kitty(disambiguate | report_events), "\x1b[27;1:3u"},
        {"repeat", escape, 2, kitty(disambiguate | report_events), "\x1b[27;1:2u"},
        {"action 3 is a press", escape, 3, kitty(disambiguate | report_events), "\x1b[27u"},
        {"text key release", letter, 1, kitty(disambiguate | report_events), "\x1b[97;1:3u"},
        {"enter release stays silent", enter, 1, kitty(disambiguate | report_events), ""},
        {"enter release, every key", enter, 1, kitty(report_all_keys | report_events),
         "\x1b[13;1:3u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Works on a copy because the table is const.
        KeyEvent event = c.event;
        event.action = c.action;
        EXPECT_EQ(visible(encode(event, c.modes)), visible(c.bytes));
    }

    // While an input method is composing, the key must send nothing, even though this event still
    // carries the text a.
    KeyEvent composing = letter;
    composing.composing = true;
    EXPECT_EQ(encode(composing, legacy), "");

    // An event with text but no identified key, such as a character from an input method. Legacy
    // mode passes its UTF-8 bytes through.
    KeyEvent typed;
    typed.text = "é";
    EXPECT_EQ(encode(typed, legacy), "é");
    typed.mods = alt;
    EXPECT_EQ(encode(typed, legacy), "\x1b"
                                     "é");
    // Alt is still set from the step above. With no key code to report, kitty writes 0, followed
    // by the modifier value 1 + 2 = 3.
    EXPECT_EQ(encode(typed, kitty(disambiguate)), "\x1b[0;3u");
}

TEST(KeyEncoding, ReportsTheRoomItNeeds) {
    KeyEvent paste_like;
    // 600 bytes is more than the 256-byte buffer below, so the first call cannot fit.
    paste_like.text = std::string(600, 'x');
    std::array<char, 256> small{};
    // The return value is the full size needed, not the amount written, so a caller can allocate
    // that much and call again. The contents of the small buffer are not checked.
    EXPECT_EQ(encode_key(key_input(paste_like), legacy, small), 600U);
    std::vector<char> large(600);
    // A buffer of exactly the reported size must be enough, with no extra room for a terminator.
    ASSERT_EQ(encode_key(key_input(paste_like), legacy, large), 600U);
    EXPECT_EQ(std::string(large.begin(), large.end()), paste_like.text);
}

// The encoder reads the modes programs set through the terminal, per screen where they are.
TEST(KeyEncoder, FollowsTheTerminalsModes) {
    struct Case {
        std::string_view output; // what the program wrote first
        std::string_view name;
        std::string_view bytes;
    };
    // Each row writes escape sequences to a new terminal and then encodes one key. Setting and
    // then resetting ?1 must return Up to its default form. For kitty flags, > pushes a value, <
    // pops it, and = sets it directly: 9 is 1 + 8, disambiguate plus all keys, so even plain Enter
    // becomes \x1b[13u. Flags pushed on the main screen do not apply after ?1049h switches to the
    // alternate one, and they are back in force after ?1049l.
    const std::vector<Case> cases = {
        {"", "enter", "\r"},
        {"", "ctrl+c", "\x03"},
        {"", "backspace", "\x7f"},
        {"", "up", "\x1b[A"},
        {"\x1b[?1h", "up", "\x1bOA"},
        {"\x1b[?1h\x1b[?1l", "up", "\x1b[A"},
        {"\x1b[?67h", "backspace", "\x08"},
        {"\x1b[20h", "enter", "\r\n"},
        {"\x1b[?1036l\x1b[?1039l", "alt+a", "a"},
        {"\x1b[>4;2m", "ctrl+c", "\x1b[27;5;99~"},
        {"\x1b[>1u", "escape", "\x1b[27u"},
        {"\x1b[>1u\x1b[<u", "escape", "\x1b"},
        {"\x1b[=9;1u", "enter", "\x1b[13u"},
        // Each screen keeps its own kitty flags.
        {"\x1b[>1u\x1b[?1049h", "escape", "\x1b"},
        {"\x1b[>1u\x1b[?1049h\x1b[>8u\x1b[?1049l", "escape", "\x1b[27u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(visible(c.output) + " " + std::string(c.name));
        // A new terminal and encoder per row keep modes set by one case from leaking into the
        // next.
        auto terminal = Terminal::create(80, 24, 1 << 20, {});
        ASSERT_TRUE(terminal.has_value());
        terminal->write(c.output);
        auto encoder = KeyEncoder::create();
        ASSERT_TRUE(encoder.has_value());
        // The sync must follow the write, since it is what carries the terminal's modes over to
        // the encoder.
        encoder->sync_from_terminal(*terminal);
        // The prefix shows that encode appends to the caller's string instead of replacing what it
        // holds.
        std::string bytes = "kept:";
        ASSERT_TRUE(encoder->encode(*key_event_from_name(c.name), bytes).has_value());
        EXPECT_EQ(visible(bytes), visible("kept:" + std::string(c.bytes)));
    }
}

TEST(KeyEncoder, TakesLongEncodingsWhole) {
    auto encoder = KeyEncoder::create();
    ASSERT_TRUE(encoder.has_value());
    // The lengths sit just below, at and just above 256 and then go well past it, so an encoding
    // must arrive whole whatever its size. The encoder is reused throughout, which also shows that
    // a long result does not disturb the next one. It is never synced with a terminal, so it runs
    // on the modes it was created with.
    for (std::size_t length : {255U, 256U, 257U, 511U, 600U, 5000U}) {
        SCOPED_TRACE(length);
        KeyEvent event;
        event.text = std::string(length, 'q');
        std::string bytes;
        ASSERT_TRUE(encoder->encode(event, bytes).has_value());
        EXPECT_EQ(bytes, event.text);
    }
}

} // namespace
} // namespace korvan::vt
