#pragma once

// What an element looks like and how it is laid out: the flexbox subset the views use, box
// decorations and the inherited text style.

#include <korvan/ui/color.hpp>
#include <korvan/ui/geometry.hpp>

#include <optional>
#include <string>
#include <vector>

namespace korvan::ui {

// A length in logical pixels, a fraction of the parent's size (relative(1) is 100%), or automatic.
struct Length {
    enum class Kind : std::uint8_t { Auto, Pixels, Fraction };
    Kind kind = Kind::Auto;
    float value = 0;

    bool is_auto() const { return kind == Kind::Auto; }
    friend bool operator==(Length, Length) = default;
};

inline Length auto_length() {
    return {};
}
inline Length px(float pixels) {
    return {Length::Kind::Pixels, pixels};
}
inline Length relative(float fraction) {
    return {Length::Kind::Fraction, fraction};
}
inline Length percent(float value) {
    return relative(value / 100.0f);
}

struct LengthSize {
    Length width;
    Length height;
    friend bool operator==(LengthSize, LengthSize) = default;
};

enum class FontStyle : std::uint8_t { Normal, Italic };

namespace font_weight {
inline constexpr float normal = 400;
inline constexpr float semibold = 600;
inline constexpr float bold = 700;
} // namespace font_weight

// A font description: a family, the families tried in order when a character is missing, the
// weight (CSS scale, 100-900) and the style.
struct Font {
    std::string family;
    std::vector<std::string> fallbacks;
    float weight = font_weight::normal;
    FontStyle style = FontStyle::Normal;

    friend bool operator==(const Font&, const Font&) = default;
};

// `family` with exactly one fallback, weight 400, normal style.
Font font_with_fallback(std::string family, std::string fallback);

enum class WhiteSpace : std::uint8_t { Normal, Nowrap };
enum class TextOverflow : std::uint8_t { Clip, Ellipsis };

// Line height in pixels, or as a factor of the font size.
struct LineHeight {
    enum class Kind : std::uint8_t { Pixels, Factor };
    Kind kind = Kind::Factor;
    float value = 1.25f;

    float resolve(float font_size) const {
        return kind == Kind::Pixels ? value : value * font_size;
    }
    friend bool operator==(LineHeight, LineHeight) = default;
};

struct TextStyle {
    Hsla color = rgb(0x000000);
    Font font{"sans-serif", {}, font_weight::normal, FontStyle::Normal};
    float font_size = 16;
    LineHeight line_height;
    WhiteSpace white_space = WhiteSpace::Normal;
    TextOverflow overflow = TextOverflow::Clip;
    // Background of the text itself (under the glyphs), as a styled run's background.
    std::optional<Hsla> background;
};

// The parts of a text style an element sets for itself and its descendants.
struct TextStyleRefinement {
    std::optional<Hsla> color;
    std::optional<std::string> font_family;
    std::optional<std::vector<std::string>> font_fallbacks;
    std::optional<float> font_weight;
    std::optional<FontStyle> font_style;
    std::optional<float> font_size;
    std::optional<LineHeight> line_height;
    std::optional<WhiteSpace> white_space;
    std::optional<TextOverflow> overflow;

    bool is_empty() const {
        return !color && !font_family && !font_fallbacks && !font_weight && !font_style &&
               !font_size && !line_height && !white_space && !overflow;
    }
    void apply_to(TextStyle& style) const;
};

enum class Display : std::uint8_t { Block, Flex, None };
enum class FlexDirection : std::uint8_t { Row, Column };
enum class Align : std::uint8_t { Start, End, Center, Stretch };
enum class Justify : std::uint8_t { Start, End, Center, SpaceBetween, SpaceAround, SpaceEvenly };
enum class Position : std::uint8_t { Relative, Absolute };
enum class Overflow : std::uint8_t { Visible, Hidden, Scroll };

enum class CursorStyle : std::uint8_t {
    Arrow,
    PointingHand,
    IBeam,
    ResizeLeftRight,
    ResizeUpDown,
    ResizeDiagonalDown, // top-left to bottom-right
    ResizeDiagonalUp,   // bottom-left to top-right
};

// What the layout engine reads. Defaults follow CSS: block display, row direction, items
// stretched, shrink 1, automatic minimum sizes; sizes are border-box sizes.
struct LayoutStyle {
    Display display = Display::Block;
    FlexDirection flex_direction = FlexDirection::Row;
    Align align_items = Align::Stretch;
    std::optional<Align> align_self;
    Justify justify_content = Justify::Start;
    Length column_gap = px(0);
    Length row_gap = px(0);
    Edges<Length> padding = Edges<Length>::all(px(0));
    Edges<Length> margin = Edges<Length>::all(px(0));
    LengthSize size;
    LengthSize min_size;
    LengthSize max_size;
    float flex_grow = 0;
    float flex_shrink = 1;
    Length flex_basis;
    Position position = Position::Relative;
    Edges<Length> inset;
    Overflow overflow_x = Overflow::Visible;
    Overflow overflow_y = Overflow::Visible;
    Edges<float> border_widths;
};

struct Style : LayoutStyle {
    // Paint.
    std::optional<Hsla> background;
    std::optional<Hsla> border_color;
    Corners corner_radii;
    std::optional<float> opacity;
    std::optional<CursorStyle> cursor;

    // Inherited by descendants.
    TextStyleRefinement text;
};

} // namespace korvan::ui
