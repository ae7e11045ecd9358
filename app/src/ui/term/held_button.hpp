#pragma once

// Stand-in for the program's shared button element until it is available to this library: a
// plain box with the label. The held panel's "held-retry" button is its only user.

#include <korvan/ui/color.hpp>
#include <korvan/ui/div.hpp>

#include <string>

namespace korvan::app::term_detail {

inline ui::Div button(ui::ElementId id, std::string label) {
    return ui::div()
        .id(std::move(id))
        .padding_x(ui::px(12))
        .padding_y(ui::px(4))
        .rounded(4)
        .bg(ui::rgb(0x2A2145))
        .text_color(ui::rgb(0xE6E2F2))
        .text_size(12)
        .cursor_pointer()
        .child(std::move(label));
}

} // namespace korvan::app::term_detail
