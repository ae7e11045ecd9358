/*
 * Builds fonts at normal weight and style, and lays partial text styles over full ones, so that
 * applying several in turn lets the later win.
 */
#include <korvan/ui/style.hpp>

namespace korvan::ui {

Font font_with_fallback(std::string family, std::string fallback) {
    return Font{std::move(family), {std::move(fallback)}, font_weight::normal, FontStyle::Normal};
}

void TextStyleRefinement::apply_to(TextStyle& style) const {
    if (color) {
        style.color = *color;
    }
    // A new family alone keeps the fallbacks already in `style`.
    if (font_family) {
        style.font.family = *font_family;
    }
    // Replaces the whole list, never appends: a set but empty list clears the fallbacks.
    if (font_fallbacks) {
        style.font.fallbacks = *font_fallbacks;
    }
    if (font_weight) {
        style.font.weight = *font_weight;
    }
    if (font_style) {
        style.font.style = *font_style;
    }
    if (font_size) {
        style.font_size = *font_size;
    }
    if (line_height) {
        style.line_height = *line_height;
    }
    if (white_space) {
        style.white_space = *white_space;
    }
    if (overflow) {
        style.overflow = *overflow;
    }
}

} // namespace korvan::ui
