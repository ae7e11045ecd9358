/*
 * Holds the small pieces of look that other views share: two fonts with fallback families, a
 * button and a tooltip. The button comes back as a Div, so the caller can go on chaining, for
 * instance a click handler. The tooltip is a view of its own, made anew each time its builder is
 * called.
 */
#include <korvan/app/ui/widgets.hpp>
#include <korvan/ui/color.hpp>

#include <string>
#include <utility>

namespace korvan::app {

ui::Font interface_font() {
    return font_with_fallback(std::string(interface_family),
                              std::string(interface_fallback_family));
}

ui::Font caption_font() {
    return font_with_fallback(std::string(caption_family), std::string(caption_fallback_family));
}

// The state sets only the look: a disabled button is dimmed and has no pointer or hover. A click
// handler is the caller's to add, and so is leaving it out when the button is disabled.
ui::Div button(ui::ElementId id, std::optional<Icon> icon, ui::SharedString label, ButtonLook look,
               ButtonState state) {
    const bool primary = look == ButtonLook::Primary;
    const bool enabled = state == ButtonState::Enabled;
    const ui::Hsla accent_border = ui::rgba(palette::accent, palette::accent_border_alpha);

    // Built in one chain: assigning a builder's result back to the div it came from would
    // move the div into itself.
    return ui::div()
        .id(std::move(id))
        .flex()
        .flex_none()
        .center()
        .padding_y(ui::px(4))
        .padding_x(ui::px(10))
        .rounded(7)
        .border(1)
        .border_color(primary ? accent_border : ui::rgb(palette::surface_border))
        .bg(primary ? ui::rgba(palette::accent, 0.12f) : ui::rgb(palette::surface))
        .text_color(primary ? ui::rgb(0x93c5fd) : ui::rgb(palette::secondary_text))
        .when(primary,
              [](ui::Div d) { return std::move(d).font_weight(ui::font_weight::semibold); })
        .when(enabled,
              [accent_border](ui::Div d) {
                  // A primary button already has this border at rest, so hovering changes the
                  // border of the other looks only.
                  return std::move(d).cursor_pointer().hover(
                      [accent_border](ui::Style& style) { style.border_color = accent_border; });
              })
        .when(!enabled, [](ui::Div d) { return std::move(d).opacity(0.5f); })
        // An icon sits before the label at the label's size, tinted by the label's colour.
        .when(icon.has_value(),
              [&icon](ui::Div d) {
                  // The gap separates icon and label. An empty label beside an icon adds no child,
                  // which gives an icon-only button; without an icon the label is added even when
                  // empty.
                  return std::move(d).gap(ui::px(6)).child(
                      ui::svg().path(std::string(icon_path(*icon))).size(ui::px(14)).flex_none());
              })
        .when(!label.empty() || !icon,
              [&label](ui::Div d) { return std::move(d).child(ui::text(std::move(label))); });
}

ui::AnyElement Tooltip::render(ui::Window&, ui::Context<Tooltip>&) {
    return ui::div()
        .padding_x(ui::px(8))
        .padding_y(ui::px(4))
        .bg(ui::rgb(palette::surface))
        .border(1)
        .border_color(ui::rgb(palette::surface_border))
        .rounded(6)
        .font(interface_font())
        .text_size(11)
        .text_color(ui::rgb(palette::secondary_text))
        .child(ui::text(text));
}

std::function<ui::AnyView(ui::Window&, ui::App&)> tooltip_builder(ui::SharedString text) {
    // The builder keeps its own copy of the text and each tooltip copies from it, so it can be
    // called repeatedly. Moving the text out would leave the second tooltip empty.
    return [text = std::move(text)](ui::Window&, ui::App& app) {
        return ui::AnyView(
            app.new_entity<Tooltip>([&text](ui::Context<Tooltip>&) { return Tooltip{text}; }));
    };
}

} // namespace korvan::app
