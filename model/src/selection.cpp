/*
 * Does the arithmetic for selecting text in a terminal grid and for placing input-method text at
 * the cursor. A drag is widened to whole words, turned into one column span per row, and joined
 * into text through a callback. Selection endpoints include their cell, while row spans end one
 * past it.
 */
#include <korvan/base/utf8.hpp>
#include <korvan/model/selection.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvan::model {

namespace {

constexpr std::uint16_t max_col = std::numeric_limits<std::uint16_t>::max();

// Turns an inclusive column into an exclusive end; 65535 stays 65535 instead of wrapping to 0.
std::uint16_t saturating_next(std::uint64_t value) {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(value + 1, max_col));
}

std::vector<char32_t> decode_all(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t offset = 0; offset < text.size();) {
        const auto decoded = base::decode_utf8_at(text, offset);
        out.push_back(decoded.code_point);
        offset += decoded.length;
    }
    return out;
}

// Code points above 0xFFFF take a surrogate pair in UTF-16.
std::size_t utf16_length(char32_t code) {
    return code > 0xFFFF ? 2 : 1;
}

} // namespace

// Characters such as '/', '.', ':', '-' and '_' are not boundaries, so paths and links are
// selected whole.
bool is_word_boundary(char32_t code) {
    switch (code) {
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '<':
    case '>':
    case '\'':
    case '"':
    case '`':
    case ',':
    case ';':
    case '|':
    case 0x2502: // │ box drawings light vertical
        return true;
    default:
        return base::is_white_space(code);
    }
}

// The column indexes code points and the returned end is exclusive: in "ab cd", column 3 gives {3,
// 5}, while the space at column 2 gives just {2, 3}.
std::pair<std::uint16_t, std::uint16_t> word_bounds_at(std::string_view row_text,
                                                       std::uint16_t col) {
    const auto chars = decode_all(row_text);
    if (col >= chars.size() || is_word_boundary(chars[col])) {
        return {col, saturating_next(col)};
    }
    std::size_t start = col;
    while (start > 0 && !is_word_boundary(chars[start - 1])) {
        --start;
    }
    std::size_t last = col;
    while (last + 1 < chars.size() && !is_word_boundary(chars[last + 1])) {
        ++last;
    }
    return {static_cast<std::uint16_t>(start), saturating_next(last)};
}

// Keeps the anchor word covered in both directions. With an anchor of columns 5 to 8, dragging to
// a word at 1 to 3 gives {8, 1}, and dragging to 10 to 12 gives {5, 12}; the reversed pair is put
// in order by selection_row_spans.
GridSelection span_union(const GridSelection& anchor, const GridSelection& current) {
    if (current.first < anchor.first) {
        return {anchor.second, current.first};
    }
    return {anchor.first, std::max(anchor.second, current.second)};
}

// With 80 columns, a selection from row 1 column 70 to row 3 column 4 gives 70-80, 0-80 and 0-5.
// This relies on points comparing by row first.
std::vector<RowSpan> selection_row_spans(const GridSelection& selection, std::uint16_t cols) {
    const GridPoint start = std::min(selection.first, selection.second);
    const GridPoint end = std::max(selection.first, selection.second);
    const auto end_col = std::min(cols, saturating_next(end.col));
    if (start.row == end.row) {
        return {RowSpan{start.row, start.col, end_col}};
    }
    std::vector<RowSpan> spans;
    spans.reserve(static_cast<std::size_t>(end.row - start.row) + 1);
    spans.push_back({start.row, start.col, cols});
    for (unsigned row = start.row + 1U; row < end.row; ++row) {
        spans.push_back({static_cast<std::uint16_t>(row), 0, cols});
    }
    spans.push_back({end.row, 0, end_col});
    return spans;
}

// Both endpoints must land inside the viewport; a selection partly scrolled out gives none instead
// of being clipped. The 64-bit sum lets a negative row be seen before it is narrowed.
std::optional<GridSelection> selection_in_viewport(const GridSelection& selection,
                                                   std::int64_t row_offset, std::uint16_t rows) {
    const auto shift = [&](GridPoint point) -> std::optional<GridPoint> {
        const std::int64_t row = static_cast<std::int64_t>(point.row) + row_offset;
        if (row < 0 || row >= rows) {
            return std::nullopt;
        }
        return GridPoint{static_cast<std::uint16_t>(row), point.col};
    };
    const auto first = shift(selection.first);
    const auto second = shift(selection.second);
    if (!first || !second) {
        return std::nullopt;
    }
    return GridSelection{*first, *second};
}

std::string selection_to_text(const GridSelection& selection, std::uint16_t cols,
                              const std::function<std::string(const RowSpan&)>& span_text) {
    std::string out;
    bool first = true;
    for (const RowSpan& span : selection_row_spans(selection, cols)) {
        if (!first) {
            out += "\r\n";
        }
        first = false;
        out += span_text(span);
    }
    return out;
}

std::optional<GridPoint> visible_cursor(std::optional<GridPoint> cursor, std::uint16_t rows) {
    if (!cursor || cursor->row >= rows) {
        return std::nullopt;
    }
    return cursor;
}

// The range counts UTF-16 units, but the rectangle is measured in cells, so the text is walked
// with both counts side by side.
PixelRect ime_bounds(GridPoint cursor, PixelPoint origin, PixelSize cell,
                     std::string_view composing, Utf16Range range) {
    constexpr unsigned cap = max_col;
    unsigned before = 0;
    unsigned inside = 0;
    std::size_t unit = 0;
    for (const char32_t code : decode_all(composing)) {
        const auto width = static_cast<unsigned>(char_cell_width(code));
        if (unit < range.start) {
            before = std::min(before + width, cap);
        } else if (unit < range.end) {
            inside = std::min(inside + width, cap);
        }
        unit += utf16_length(code);
    }
    return PixelRect{
        origin.x + static_cast<float>(cursor.col + before) * cell.width,
        origin.y + static_cast<float>(cursor.row) * cell.height,
        static_cast<float>(std::max(inside, 1U)) * cell.width,
        cell.height,
    };
}

std::optional<std::size_t> ime_char_index_at(PixelPoint point, GridPoint cursor, PixelPoint origin,
                                             PixelSize cell, std::string_view composing) {
    // Written as a negation so that NaN is refused as well as zero and negative widths.
    if (!(cell.width > 0)) {
        return std::nullopt;
    }
    const float band_top = origin.y + static_cast<float>(cursor.row) * cell.height;
    if (!(point.y >= band_top && point.y < band_top + cell.height)) {
        return std::nullopt;
    }
    // Kept as a double, so a far-off point needs no conversion to an integer that could not hold
    // it.
    const double column =
        std::floor(static_cast<double>(point.x - origin.x) / cell.width) - cursor.col;
    if (!(column >= 0) || composing.empty()) {
        return std::nullopt;
    }
    double total = 0;
    std::size_t unit = 0;
    for (const char32_t code : decode_all(composing)) {
        total += char_cell_width(code);
        // With two characters of two cells each, column 2 is past the first total of 2 but below
        // 4, so the result is unit 1.
        if (total > column) {
            return unit;
        }
        unit += utf16_length(code);
    }
    return std::nullopt;
}

} // namespace korvan::model
