#pragma once

// Selection geometry on a terminal's character grid and the geometry the input method needs
// over it. Pure functions for the terminal view; all geometry in logical pixels.

#include <korvan/model/text_units.hpp>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvan::model {

// A cell of the visible grid, ordered by row, then column.
struct GridPoint {
    std::uint16_t row = 0;
    std::uint16_t col = 0;
    auto operator<=>(const GridPoint&) const = default;
};

// Two points as the user made them, `first` on the anchor side; not normalised.
struct GridSelection {
    GridPoint first;
    GridPoint second;
    bool operator==(const GridSelection&) const = default;
};

// The columns [start_col, end_col) of one row.
struct RowSpan {
    std::uint16_t row = 0;
    std::uint16_t start_col = 0;
    std::uint16_t end_col = 0;
    bool operator==(const RowSpan&) const = default;
};

struct PixelPoint {
    float x = 0;
    float y = 0;
};

struct PixelSize {
    float width = 0;
    float height = 0;
};

struct PixelRect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    bool operator==(const PixelRect&) const = default;
};

// Unicode white space, brackets ()[]{}<>, quotes '"`, the separators , ; | and │ (U+2502).
bool is_word_boundary(char32_t code);

// The word under `col` of a row's text (one character per cell) as [start, end) columns; a
// single cell on a boundary character or past the end of the text.
std::pair<std::uint16_t, std::uint16_t> word_bounds_at(std::string_view row_text,
                                                       std::uint16_t col);

// Extends the word or row first clicked (`anchor`) to the one under the pointer (`current`)
// while dragging, keeping the anchor's far end when the pointer moves before it.
GridSelection span_union(const GridSelection& anchor, const GridSelection& current);

// The row spans a selection covers, in row order; columns clipped to `cols`.
std::vector<RowSpan> selection_row_spans(const GridSelection& selection, std::uint16_t cols);

// The selection moved by `row_offset` rows, or none when either end leaves [0, rows).
std::optional<GridSelection> selection_in_viewport(const GridSelection& selection,
                                                   std::int64_t row_offset, std::uint16_t rows);

// The texts of the selection's row spans joined by CR LF, none after the last.
std::string selection_to_text(const GridSelection& selection, std::uint16_t cols,
                              const std::function<std::string(const RowSpan&)>& span_text);

// The cursor as a grid point when it lies in one of the `rows` visible rows.
std::optional<GridPoint> visible_cursor(std::optional<GridPoint> cursor, std::uint16_t rows);

// Where the input method's candidate window goes: under the composed characters that `range`
// (UTF-16 units within `composing`) names, starting at the cursor's cell.
PixelRect ime_bounds(GridPoint cursor, PixelPoint origin, PixelSize cell,
                     std::string_view composing, Utf16Range range);

// The UTF-16 offset within `composing` of the character drawn under `point`, or none.
std::optional<std::size_t> ime_char_index_at(PixelPoint point, GridPoint cursor, PixelPoint origin,
                                             PixelSize cell, std::string_view composing);

} // namespace korvan::model
