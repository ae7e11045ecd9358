#pragma once

// Small element builders every screen shares: the interface fonts, the program's text button and
// the tooltip view.

#include <korvan/app/ui/assets.hpp>
#include <korvan/ui/app.hpp>
#include <korvan/ui/div.hpp>
#include <korvan/ui/element.hpp>
#include <korvan/ui/style.hpp>
#include <korvan/ui/window.hpp>

#include <cstdint>
#include <functional>
#include <optional>

namespace korvan::app {

// Interface text: root view, tooltips, pop-up menus, the terminal's status overlay. These are
// Windows system fonts; where they are missing the text system falls back to what is installed.
inline constexpr std::string_view interface_family = "Segoe UI Variable Text";
inline constexpr std::string_view interface_fallback_family = "Segoe UI";
// Caption glyphs of the title bar.
inline constexpr std::string_view caption_family = "Segoe Fluent Icons";
inline constexpr std::string_view caption_fallback_family = "Segoe MDL2 Assets";

// The family with exactly one fallback, weight 400, normal style.
using ui::font_with_fallback;
ui::Font interface_font();
ui::Font caption_font();

// Shared colours of the widgets.
namespace palette {
inline constexpr std::uint32_t accent = 0x60a5fa;
inline constexpr float accent_border_alpha = 0.45f;
inline constexpr std::uint32_t surface = 0x171128;
inline constexpr std::uint32_t surface_border = 0x2a2145;
inline constexpr std::uint32_t hover = 0x161026;
inline constexpr std::uint32_t text = 0xe6e2f2;
inline constexpr std::uint32_t muted_text = 0x8a83a6;
inline constexpr std::uint32_t secondary_text = 0xcdc7e0;
inline constexpr std::uint32_t field_background = 0x0b0716;
} // namespace palette

enum class ButtonLook : std::uint8_t { Primary, Secondary };
enum class ButtonState : std::uint8_t { Enabled, Disabled };

// The program's button: a box with the label (and an icon before it, when given), in the primary
// or secondary look. The caller adds its click listener. An id with a number serves rows of a
// list; a disabled button is drawn at half opacity and does not react to the pointer.
ui::Div button(ui::ElementId id, std::optional<Icon> icon, ui::SharedString label,
               ButtonLook look = ButtonLook::Primary, ButtonState state = ButtonState::Enabled);

// The view a tooltip shows: one text.
struct Tooltip {
    ui::SharedString text;

    ui::AnyElement render(ui::Window& window, ui::Context<Tooltip>& cx);
};

// An element's tooltip callback: each time the pointer rests on the element it makes a new
// `Tooltip` holding a copy of `text`.
std::function<ui::AnyView(ui::Window&, ui::App&)> tooltip_builder(ui::SharedString text);

} // namespace korvan::app
