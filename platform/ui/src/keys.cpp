/*
 * Turns a Qt key event into a keystroke: the modifiers, a name for the key without Shift, and the
 * text it typed if that is printable. Modifier keys alone give nothing. Keys with fixed names are
 * settled first; for the rest the character comes from the X server's keyboard map, then from Qt's
 * key code, then from the event's text, the first that yields one winning. The keyboard map is
 * loaded once and shared by all later events.
 */
#include "keys.hpp"

#include <QGuiApplication>
#include <fmt/format.h>

#include <array>
#include <memory>
#include <string_view>
#include <utility>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

namespace korvan::ui {

namespace {

// Lower case makes a letter's name the same whichever source gave it: Qt's key code for the A key
// is the capital, yet the key is named "a".
std::string utf8_of(char32_t character) {
    const QString text = QString::fromUcs4(&character, 1);
    return text.toLower().toStdString();
}

// The keyboard map of the X server, for the level-1 (unshifted) symbol of a key on the layout in
// use: chords name the key, not the character Shift makes of it. Absent on other platforms.
class X11Keymap {
public:
    // Loaded at the first call, and a failure is kept as null without another try, so the
    // application object must exist before the first key is translated.
    static X11Keymap* instance() {
        static std::unique_ptr<X11Keymap> keymap = load();
        return keymap.get();
    }

    // The unshifted character of the key with X keycode `keycode` in layout group `group`.
    std::optional<char32_t> unshifted(std::uint32_t keycode, std::uint32_t group) const {
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap_, keycode);
        // Also keeps the modulo below from dividing by zero.
        if (layouts == 0) {
            return std::nullopt;
        }
        const xkb_keysym_t* symbols = nullptr;
        // A key may have fewer layouts than the keyboard, so the group wraps: group 2 on a key
        // with one layout reads layout 0.
        const int count =
            xkb_keymap_key_get_syms_by_level(keymap_, keycode, group % layouts, 0, &symbols);
        if (count < 1) {
            return std::nullopt;
        }
        const std::uint32_t character = xkb_keysym_to_utf32(symbols[0]);
        // Zero means the symbol has no character. Controls, space and delete are turned down too,
        // leaving the caller to try its other sources.
        if (character < 0x21 || character == 0x7f) {
            return std::nullopt;
        }
        return static_cast<char32_t>(character);
    }

    ~X11Keymap() {
        xkb_keymap_unref(keymap_);
        xkb_context_unref(context_);
    }

private:
    X11Keymap(xkb_context* context, xkb_keymap* keymap) : context_(context), keymap_(keymap) {}

    static std::unique_ptr<X11Keymap> load() {
        auto* x11 =
            qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (x11 == nullptr || x11->connection() == nullptr) {
            return nullptr;
        }
        xcb_connection_t* connection = x11->connection();
        if (xkb_x11_setup_xkb_extension(
                connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr) == 0) {
            return nullptr;
        }
        const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        // Either may have failed; releasing a null context does nothing.
        if (device < 0 || context == nullptr) {
            xkb_context_unref(context);
            return nullptr;
        }
        xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context, connection, device,
                                                            XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (keymap == nullptr) {
            xkb_context_unref(context);
            return nullptr;
        }
        // From here the object owns both references and its destructor drops them.
        return std::unique_ptr<X11Keymap>(new X11Keymap(context, keymap));
    }

    xkb_context* context_;
    xkb_keymap* keymap_;
};

// Shifted symbols of the US layout and their keys, for platforms without a keyboard map.
char32_t unshift_us(char32_t character) {
    constexpr std::string_view shifted = "!@#$%^&*()_+{}|:\"<>?~";
    constexpr std::string_view plain = "1234567890-=[]\\;',./`";
    const auto at = shifted.find(static_cast<char>(character));
    return character < 0x80 && at != std::string_view::npos ? static_cast<char32_t>(plain[at])
                                                            : character;
}

std::optional<std::string> named_key(int key) {
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return "enter";
    case Qt::Key_Escape:
        return "escape";
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return "tab";
    case Qt::Key_Backspace:
        return "backspace";
    case Qt::Key_Delete:
        return "delete";
    case Qt::Key_Insert:
        return "insert";
    case Qt::Key_Home:
        return "home";
    case Qt::Key_End:
        return "end";
    case Qt::Key_PageUp:
        return "pageup";
    case Qt::Key_PageDown:
        return "pagedown";
    case Qt::Key_Up:
        return "up";
    case Qt::Key_Down:
        return "down";
    case Qt::Key_Left:
        return "left";
    case Qt::Key_Right:
        return "right";
    case Qt::Key_Space:
        return "space";
    default:
        break;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
        // Qt numbers the function keys consecutively, so F5 is 4 past F1 and gives "f5".
        return fmt::format("f{}", key - Qt::Key_F1 + 1);
    }
    return std::nullopt;
}

bool is_modifier_key(int key) {
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_Mode_switch:
        return true;
    default:
        return false;
    }
}

// Turns down empty text and any holding a control character, such as the 0x03 that Ctrl+C can
// carry. Surrogate halves lie above the tested ranges, so characters outside the basic plane pass.
bool is_printable(const QString& text) {
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit < 0x20 || (unit >= 0x7f && unit <= 0x9f)) {
            return false;
        }
    }
    return true;
}

} // namespace

Modifiers modifiers_from_qt(Qt::KeyboardModifiers modifiers) {
    return {modifiers.testFlag(Qt::ControlModifier), modifiers.testFlag(Qt::AltModifier),
            modifiers.testFlag(Qt::ShiftModifier), modifiers.testFlag(Qt::MetaModifier)};
}

std::optional<Keystroke> keystroke_from_qt(const QKeyEvent& event) {
    const int key = event.key();
    if (is_modifier_key(key)) {
        return std::nullopt;
    }
    Keystroke keystroke;
    keystroke.modifiers = modifiers_from_qt(event.modifiers());
    // Qt reports Shift+Tab as a key of its own, which is named "tab" like the plain one; the flag
    // keeps the two apart.
    if (key == Qt::Key_Backtab) {
        keystroke.modifiers.shift = true;
    }
    if (auto name = named_key(key)) {
        keystroke.key = std::move(*name);
    } else {
        std::optional<char32_t> character;
        if (const X11Keymap* keymap = X11Keymap::instance();
            keymap != nullptr && event.nativeScanCode() != 0) {
            // On X11 the key event's state carries the layout group in bits 13 and 14.
            character =
                keymap->unshifted(event.nativeScanCode(), (event.nativeModifiers() >> 13) & 3);
        }
        // Qt's codes for character keys are Unicode code points, while its special keys start
        // above that range, so the bound keeps them from being read as characters. With Shift held
        // the code may be the shifted symbol: '!' is taken back to '1'.
        if (!character && key > 0 && key < 0x110000 && key != Qt::Key_unknown) {
            character = keystroke.modifiers.shift ? unshift_us(static_cast<char32_t>(key))
                                                  : static_cast<char32_t>(key);
        }
        if (!character && !event.text().isEmpty()) {
            character = event.text().toUcs4().value(0);
        }
        if (!character) {
            return std::nullopt;
        }
        keystroke.key = utf8_of(*character);
    }
    const QString text = event.text();
    // Otherwise the typed text stays unset and the keystroke has only its key and modifiers.
    if (is_printable(text)) {
        keystroke.key_char = text.toStdString();
    }
    return keystroke;
}

} // namespace korvan::ui
