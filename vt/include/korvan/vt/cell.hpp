#pragma once

// One cell of the grid as frames hand it out: code point (or cluster index), colours and flags.
// The engine stores cells in 8 bytes (kStoredCellBytes): the code point and flags, with the colours
// and attributes as an index into a table of styles; every stored byte costs one byte per cell
// of history. A grapheme cluster of more than one code point is kept in the engine's cluster pool
// and the cell holds its index.

#include <korvan/vt/color.hpp>

#include <cstddef>
#include <cstdint>

namespace korvan::vt {

enum class ColorTag : std::uint8_t {
    none = 0,    // the default colour
    palette = 1, // an index into the 256-colour table
    rgb = 2,     // a direct colour
};

// A colour as a style holds it: the tag in the top byte, the index or r, g, b below.
struct CellColor {
    std::uint32_t bits = 0;

    static constexpr CellColor none() noexcept { return {}; }
    static constexpr CellColor indexed(std::uint8_t index) noexcept {
        return {(std::uint32_t{1} << 24) | index};
    }
    static constexpr CellColor direct(Rgb color) noexcept {
        return {(std::uint32_t{2} << 24) | (std::uint32_t{color.r} << 16) |
                (std::uint32_t{color.g} << 8) | color.b};
    }
    constexpr ColorTag tag() const noexcept { return static_cast<ColorTag>(bits >> 24); }
    constexpr std::uint8_t index() const noexcept { return static_cast<std::uint8_t>(bits); }
    constexpr Rgb rgb() const noexcept {
        return {static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 8),
                static_cast<std::uint8_t>(bits)};
    }
    friend constexpr bool operator==(CellColor, CellColor) = default;
};

enum class UnderlineStyle : std::uint8_t {
    none = 0,
    single = 1,
    doubled = 2,
    curly = 3,
    dotted = 4,
    dashed = 5,
};

// Style flags of a cell (the low bits of Cell::attributes); the underline style sits in bits
// 9..11.
namespace attribute {
inline constexpr std::uint16_t bold = 1 << 0;
inline constexpr std::uint16_t faint = 1 << 1;
inline constexpr std::uint16_t italic = 1 << 2;
inline constexpr std::uint16_t blink = 1 << 3;
inline constexpr std::uint16_t inverse = 1 << 4;
inline constexpr std::uint16_t invisible = 1 << 5;
inline constexpr std::uint16_t strikethrough = 1 << 6;
inline constexpr std::uint16_t overline = 1 << 7;
inline constexpr std::uint16_t protect = 1 << 8; // DECSCA: selective erase leaves it alone
inline constexpr int underline_shift = 9;
inline constexpr std::uint16_t underline_mask = 7 << underline_shift;
} // namespace attribute

enum class WideKind : std::uint8_t {
    narrow = 0,
    wide = 1,        // first half of a double-width character
    spacer_tail = 2, // right half of the wide character to its left
    spacer_head = 3, // blank at a row end left by a wide character that wrapped
};

struct Cell {
    // The code point, 0 for an empty cell; with has_cluster the index of the cell's grapheme
    // cluster in the engine's cluster pool.
    char32_t content = 0;
    CellColor fg;
    CellColor bg;
    std::uint16_t attributes = 0;
    WideKind wide = WideKind::narrow;
    bool has_cluster = false;

    constexpr UnderlineStyle underline() const noexcept {
        return static_cast<UnderlineStyle>((attributes & attribute::underline_mask) >>
                                           attribute::underline_shift);
    }
    // An empty cell with the default background: what trimming and reflow may drop.
    constexpr bool is_blank() const noexcept {
        return content == 0 && bg.tag() == ColorTag::none && !has_cluster;
    }
};

static_assert(sizeof(Cell) == 16, "a frame cell is 16 bytes");

// What one cell costs in the screens and in history (its style, when not the default, is kept
// once per row).
inline constexpr std::size_t kStoredCellBytes = 8;

} // namespace korvan::vt
