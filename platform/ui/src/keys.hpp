#pragma once

// Qt key events to keystrokes with the key names the views match on.

#include <korvan/ui/input.hpp>

#include <QKeyEvent>

#include <optional>

namespace korvan::ui {

Modifiers modifiers_from_qt(Qt::KeyboardModifiers modifiers);

// None for a key that is only a modifier (Shift, Control...).
std::optional<Keystroke> keystroke_from_qt(const QKeyEvent& event);

} // namespace korvan::ui
