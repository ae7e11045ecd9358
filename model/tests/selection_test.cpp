/*
 * Checks the pure geometry behind selecting text in a cell grid, from word bounds and drags to row
 * spans, copied text and input-method positions. Selections hold two inclusive points in the order
 * they were made, so the end may lie before the start; the span functions sort them and return
 * half-open column ranges. Columns count cells, while input-method ranges count UTF-16 units, and
 * several cases exist to keep those two apart.
 */
#include <korvan/model/selection.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvan::model {
namespace {

// The first point is the anchor, the second the moving end. Points are row, then column.
GridSelection selection(GridPoint first, GridPoint second) {
    return {first, second};
}

// The result is a half-open column range. In "foo(bar)" column 5 lies in "bar", giving 4 to 7;
// column 3 is the bracket itself and gives just its own cell, 3 to 4.
TEST(Selection, WordBoundsStopAtBoundaryCharacters) {
    struct Case {
        std::string_view row;
        std::uint16_t col;
        std::pair<std::uint16_t, std::uint16_t> expected;
    };
    // A column past the text, or in an empty row, still yields its one cell, so 20 gives 20 to 21.
    // At 65535 the end cannot grow by one in 16 bits and stays put, which leaves an empty range
    // instead of wrapping to 0.
    const std::vector<Case> cases{
        {"foo(bar)", 5, {4, 7}},
        {"foo(bar)", 3, {3, 4}},
        {"foo(bar)", 0, {0, 3}},
        {"foo(bar)", 20, {20, 21}},
        {"", 0, {0, 1}},
        {"a b", 1, {1, 2}},
        {"x\u00a0word│y", 3, {2, 6}},      // no-break space and U+2502 are boundaries
        {"\u4f60\u597d world", 1, {0, 2}}, // one character per cell
        {"say \"hi\";`ls`|x<y>", 6, {5, 7}},
        {"[a,b]{c}'d'", 3, {3, 4}},
        {"end", 65535, {65535, 65535}}, // saturates
    };
    for (const auto& test : cases) {
        EXPECT_EQ(word_bounds_at(test.row, test.col), test.expected)
            << test.row << " at " << test.col;
    }
}

// Dragging after a double click must keep the whole first word selected. When the drag goes back
// before the word, the anchor moves to the word's end, column 14; otherwise it stays at column 10.
TEST(Selection, SpanUnionKeepsTheAnchorsFarEnd) {
    // The word first clicked spans row 5, columns 10-14.
    const GridSelection word = selection({5, 10}, {5, 14});
    EXPECT_EQ(span_union(word, selection({7, 2}, {7, 6})), selection({5, 10}, {7, 6}));
    // A span inside the word does not shrink it.
    EXPECT_EQ(span_union(word, selection({5, 11}, {5, 12})), selection({5, 10}, {5, 14}));
    EXPECT_EQ(span_union(word, selection({2, 0}, {2, 3})), selection({5, 14}, {2, 0}));
    // The direction is decided by column when both spans share a row.
    EXPECT_EQ(span_union(word, selection({5, 3}, {5, 8})), selection({5, 14}, {5, 3}));
}

// The inclusive end becomes exclusive by adding one: a selection ending at row 2, column 5 gives a
// last span of 0 to 6. Rows before the last run to the full width.
TEST(Selection, RowSpansCoverTheSelectedCells) {
    struct Case {
        const char* name;
        GridSelection selection;
        std::uint16_t cols;
        std::vector<RowSpan> expected;
    };
    // Ends are clamped to the column count, so column 100 on an 80-column grid stops at 80. Column
    // 65535 plus one would overflow 16 bits, and has to come out as 65535 too.
    const std::vector<Case> cases{
        {"backwards over three rows",
         selection({2, 5}, {0, 3}),
         80,
         {{0, 3, 80}, {1, 0, 80}, {2, 0, 6}}},
        {"one row, either way", selection({1, 9}, {1, 2}), 80, {{1, 2, 10}}},
        {"ending in the last column", selection({0, 0}, {0, 79}), 80, {{0, 0, 80}}},
        {"ending past the grid", selection({0, 0}, {1, 100}), 80, {{0, 0, 80}, {1, 0, 80}}},
        {"a single cell", selection({3, 4}, {3, 4}), 80, {{3, 4, 5}}},
        {"the last column value", selection({0, 0}, {0, 65535}), 65535, {{0, 0, 65535}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(selection_row_spans(test.selection, test.cols), test.expected);
    }
}

TEST(Selection, ViewportShiftAndCursor) {
    const GridSelection selected = selection({3, 1}, {5, 7});
    // The shift is added to the rows and the columns stay: rows 3 to 5 with -3 become 0 to 2.
    EXPECT_EQ(selection_in_viewport(selected, -3, 24), selection({0, 1}, {2, 7}));
    EXPECT_EQ(selection_in_viewport(selected, 18, 24), selection({21, 1}, {23, 7}));
    // A shift of -4 puts the first row at -1 while the others would still be visible. A selection
    // that does not fit whole gives nothing.
    EXPECT_EQ(selection_in_viewport(selected, -4, 24), std::nullopt);
    EXPECT_EQ(selection_in_viewport(selected, 19, 24), std::nullopt);
    // An extreme shift must not wrap round to a row that looks valid.
    EXPECT_EQ(selection_in_viewport(selected, INT64_MIN, 24), std::nullopt);

    EXPECT_EQ(visible_cursor(GridPoint{23, 4}, 24), (GridPoint{23, 4}));
    // Rows are numbered from 0, so row 24 is the first one below a viewport of 24.
    EXPECT_EQ(visible_cursor(GridPoint{24, 4}, 24), std::nullopt);
    EXPECT_EQ(visible_cursor(std::nullopt, 24), std::nullopt);
}

TEST(Selection, TextJoinsRowsWithCrLf) {
    // Records the spans in call order, to show that rows are read from top to bottom even though
    // this selection was made upwards.
    std::vector<RowSpan> asked;
    const auto text = selection_to_text(selection({2, 4}, {0, 1}), 10, [&](const RowSpan& span) {
        asked.push_back(span);
        return "r" + std::to_string(span.row);
    });
    // The separator stands between rows, with none after the last.
    EXPECT_EQ(text, "r0\r\nr1\r\nr2");
    EXPECT_EQ(asked, (std::vector<RowSpan>{{0, 1, 10}, {1, 0, 10}, {2, 0, 5}}));
    EXPECT_EQ(selection_to_text(selection({0, 0}, {0, 0}), 10,
                                [](const RowSpan&) { return std::string("x"); }),
              "x");
}

TEST(Selection, ImeGeometryFollowsCellWidths) {
    const PixelPoint origin{10, 20};
    const PixelSize cell{8, 16};
    const GridPoint cursor{3, 10};
    // 你好: two cells each; the range 1..2 names 好, two cells right of the cursor.
    EXPECT_EQ(ime_bounds(cursor, origin, cell, "你好", {1, 2}),
              (PixelRect{10 + 12 * 8, 20 + 3 * 16, 2 * 8, 16}));
    // The cursor cell starts at x = 10 + 10 * 8 = 90 and y = 20 + 3 * 16 = 68. Empty text still
    // gives a box one cell wide.
    EXPECT_EQ(ime_bounds(cursor, origin, cell, "", {0, 0}), (PixelRect{90, 68, 8, 16}));
    // 😀 counts two UTF-16 units; a (1 cell) starts at unit 2.
    EXPECT_EQ(ime_bounds(cursor, origin, cell, "😀ab", {2, 4}), (PixelRect{106, 68, 16, 16}));

    // One pixel below the top edge of the cursor's row, which covers y from 68 up to but not
    // including 84.
    const float row_y = 20 + 3 * 16 + 1;
    struct Case {
        PixelPoint point;
        std::string_view text;
        std::optional<std::size_t> expected;
    };
    // The text 你好 covers x from 90 up to but not including 122: 121 still hits the second
    // character and 122 hits none. The result is a UTF-16 index, so the b after the emoji is 2,
    // not 1.
    const std::vector<Case> cases{
        {{90 + 2 * 8 + 1, row_y}, "你好", 1},
        {{90 + 1, row_y}, "你好", 0},
        {{90 + 3 * 8 + 7, row_y}, "你好", 1},
        {{90 + 4 * 8, row_y}, "你好", std::nullopt}, // past the text
        {{89, row_y}, "你好", std::nullopt},         // left of the cursor
        {{91, 20 + 4 * 16}, "你好", std::nullopt},   // the row below
        {{91, 20 + 3 * 16 - 0.5F}, "你好", std::nullopt},
        {{90 + 2 * 8, row_y}, "😀b", 2},
        {{91, row_y}, "", std::nullopt},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(ime_char_index_at(test.point, cursor, origin, cell, test.text), test.expected)
            << test.text << " at " << test.point.x << "," << test.point.y;
    }
    // A cell width of 0 must give no index rather than a division by zero.
    EXPECT_EQ(ime_char_index_at({91, row_y}, cursor, origin, {0, 16}, "你"), std::nullopt);
}

} // namespace
} // namespace korvan::model
