/*
 * Builds small trees of styled boxes, lets the engine place them and compares the results with
 * pixel values worked out by hand. A tree is made from the leaves up, because a container is
 * requested with the ids of its children; the root is then computed, and only after that are
 * bounds read. Bounds are absolute and not relative to the parent, so a nested box includes the
 * offsets of its ancestors. Each test, and each row of a table, has an engine of its own.
 */
#include <korvan/ui/layout.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace korvan::ui {
namespace {

Style flex_row() {
    Style style;
    style.display = Display::Flex;
    style.flex_direction = FlexDirection::Row;
    return style;
}

Style flex_column() {
    Style style = flex_row();
    style.flex_direction = FlexDirection::Column;
    return style;
}

// Both sizes are definite: 0 means zero pixels, not automatic. Where a test passes 0 and needs
// another kind of size, it overwrites that axis afterwards.
Style fixed(float width, float height) {
    Style style;
    style.size = {px(width), px(height)};
    return style;
}

// With a basis of zero, an item's share depends on the grow factors alone and not on its content.
// The minimum width stays automatic unless a test sets it.
Style filling() {
    Style style;
    style.flex_grow = 1;
    style.flex_shrink = 1;
    style.flex_basis = relative(0);
    return style;
}

// A leaf whose content is `width` × `height` and can shrink to `min_width` (like a line of text
// that may break between words).
LayoutId content_leaf(LayoutEngine& engine, Style style, float width, float height,
                      float min_width = -1) {
    // A negative `min_width`, the default, means that the content cannot shrink below `width`.
    const float narrowest = min_width < 0 ? width : min_width;
    // Captures by value, since the engine calls this during `compute_layout`, when the helper has
    // long returned.
    return engine.request_measured_layout(style, [=](const MeasureQuery& query) {
        // A width already settled wins. Otherwise an available width of 0 asks for the narrowest
        // form, and any other gives the full width as far as it fits: content of 80 with 200
        // available answers 80.
        const float w = query.known_width.value_or(
            query.available_width == 0 ? narrowest : std::min(width, query.available_width));
        // Content never reports less than its narrowest width, even when told a smaller one: 120
        // px of unbreakable text offered 50 still answers 120.
        return Size{std::max(w, narrowest), height};
    });
}

// Checks the four numbers one by one, so that a failure names the one that is off.
void expect_bounds(const LayoutEngine& engine, LayoutId id, Bounds expected,
                   const std::string& what) {
    const Bounds actual = engine.layout_bounds(id);
    EXPECT_FLOAT_EQ(actual.origin.x, expected.origin.x) << what << " x";
    EXPECT_FLOAT_EQ(actual.origin.y, expected.origin.y) << what << " y";
    EXPECT_FLOAT_EQ(actual.size.width, expected.size.width) << what << " width";
    EXPECT_FLOAT_EQ(actual.size.height, expected.size.height) << what << " height";
}

// Along the row, 8 of padding puts a at 8, b at 8 + 20 + 6 = 34 and c at 34 + 14 + 6 = 54.
TEST(Layout, RowWithGapPaddingAndCentredItems) {
    LayoutEngine engine;
    const LayoutId a = engine.request_layout(fixed(20, 20), {});
    const LayoutId b = engine.request_layout(fixed(14, 14), {});
    const LayoutId c = engine.request_layout(fixed(20, 10), {});
    Style bar = flex_row();
    bar.align_items = Align::Center;
    bar.column_gap = px(6);
    bar.padding.left = px(8);
    bar.size = {relative(1), px(40)};
    // The border is taken out of the 40 px height, not added to it. Item a is thus centred at (39
    // - 20) / 2 = 9.5.
    bar.border_widths.bottom = 1;
    const LayoutId ids[] = {a, b, c};
    const LayoutId root = engine.request_layout(bar, ids);
    engine.compute_layout(root, {300, 200});

    expect_bounds(engine, root, {{0, 0}, {300, 40}}, "bar");
    // Centred in the content box, which is 39 px high because of the bottom border.
    expect_bounds(engine, a, {{8, 9.5f}, {20, 20}}, "a");
    // (39 - 14) / 2 = 12.5, and for c below (39 - 10) / 2 = 14.5.
    expect_bounds(engine, b, {{34, 12.5f}, {14, 14}}, "b");
    expect_bounds(engine, c, {{54, 14.5f}, {20, 10}}, "c");
}

// Each row of the table puts two items in a row of a given width and lists the widths they should
// end with.
TEST(Layout, GrowShrinkAndBasis) {
    struct Case {
        const char* name;
        float container;
        std::vector<Style> items;
        std::vector<float> widths;
    };
    Style grow_one = filling();
    Style grow_two = filling();
    grow_two.flex_grow = 2;
    Style rigid = fixed(100, 10);
    rigid.flex_shrink = 0;
    Style shrinkable = fixed(100, 10);
    // The basis replaces the width of 10. The items have no grow factor, so they stay at 50 each
    // and leave half of the 200 px row empty.
    Style basis_50 = fixed(10, 10);
    basis_50.flex_basis = px(50);
    // With a base of 40 beside one of 100 in 100 px, this item's share of the shrinking would take
    // it to about 29. The minimum holds it at 62, and the other item must give up the rest and
    // ends at 38.
    Style min_62 = fixed(40, 10);
    min_62.min_size.width = px(62);
    // An even split of 400 would give 200 each. This item stops at 180, and the 20 px it cannot
    // take go to its neighbour, which gets 220.
    Style max_180 = filling();
    max_180.max_size.width = px(180);

    const std::vector<Case> cases = {
        {"free space split by grow factors", 300, {grow_one, grow_two}, {100, 200}},
        {"a rigid item keeps its size", 300, {rigid, grow_one}, {100, 200}},
        {"shrinking is weighted by base size", 150, {shrinkable, shrinkable}, {75, 75}},
        {"a non-shrinking item overflows", 150, {rigid, rigid}, {100, 100}},
        {"basis beats width", 200, {basis_50, basis_50}, {50, 50}},
        {"min width holds against shrink", 100, {min_62, shrinkable}, {62, 38}},
        {"a frozen max hands the rest on", 400, {max_180, grow_one}, {180, 220}},
    };
    for (const Case& c : cases) {
        LayoutEngine engine;
        std::vector<LayoutId> ids;
        for (const Style& item : c.items) {
            ids.push_back(engine.request_layout(item, {}));
        }
        Style row = flex_row();
        // The height of 10 is also what the items made by `filling` are stretched to, having none
        // of their own. That lets one expected height serve all rows.
        row.size = {px(c.container), px(10)};
        const LayoutId root = engine.request_layout(row, ids);
        // Much larger than any container, so only the row's own width can limit the items.
        engine.compute_layout(root, {1000, 1000});
        float x = 0;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            expect_bounds(engine, ids[i], {{x, 0}, {c.widths[i], 10}},
                          std::string(c.name) + " item " + std::to_string(i));
            // Items follow each other without a gap, also past the end of the row: the second
            // rigid item starts at 100 and ends at 200 in a row of 150.
            x += c.widths[i];
        }
    }
}

TEST(Layout, AutomaticMinimumKeepsContentUnlessMinWidthIsZero) {
    // A title of 120 px next to a 100 px button in 150 px: without min-width 0 the title cannot
    // shrink below its content and the row overflows; with it, the title gives way.
    for (bool min_zero : {false, true}) {
        LayoutEngine engine;
        Style title = filling();
        // Replaces the zero basis, so the title starts from its content width of 120 and has to
        // shrink rather than grow.
        title.flex_basis = auto_length();
        if (min_zero) {
            title.min_size.width = px(0);
        }
        const LayoutId text = content_leaf(engine, title, 120, 18);
        Style button = fixed(100, 20);
        // Leaves the title as the only item that can give way: 150 - 100 = 50 px remain for it.
        button.flex_shrink = 0;
        const LayoutId rest = engine.request_layout(button, {});
        Style row = flex_row();
        row.size = {px(150), px(20)};
        const LayoutId ids[] = {text, rest};
        const LayoutId root = engine.request_layout(row, ids);
        engine.compute_layout(root, {1000, 1000});
        const float expected = min_zero ? 50 : 120;
        EXPECT_FLOAT_EQ(engine.layout_bounds(text).size.width, expected) << min_zero;
        // The button starts where the title ends. At 120 it reaches to 220, past the row's 150.
        EXPECT_FLOAT_EQ(engine.layout_bounds(rest).origin.x, expected) << min_zero;
    }
}

// An app window in small: a title bar above a body that holds a fixed sidebar and a flexible pane.
// The body gets 760 - 40 = 720 of height and the pane 1200 - 290 = 910 of width.
TEST(Layout, ColumnFillsRemainingHeightAndStretchesWidth) {
    LayoutEngine engine;
    Style bar = fixed(0, 40);
    bar.size.width = relative(1);
    bar.flex_shrink = 0;
    const LayoutId title = engine.request_layout(bar, {});
    Style body = filling();
    body.min_size.height = px(0);
    Style sidebar = fixed(290, 0);
    // A percentage of a height that the body only gets by growing: it must resolve to 720 although
    // no style states that number.
    sidebar.size.height = relative(1);
    const LayoutId side = engine.request_layout(sidebar, {});
    Style content = filling();
    content.min_size.width = px(0);
    const LayoutId pane = engine.request_layout(content, {});
    Style body_row = body;
    // The body is both a growing item of the column and a flex container for the sidebar and the
    // pane.
    body_row.display = Display::Flex;
    const LayoutId body_ids[] = {side, pane};
    const LayoutId body_node = engine.request_layout(body_row, body_ids);
    Style root_style = flex_column();
    root_style.size = {relative(1), relative(1)};
    const LayoutId root_ids[] = {title, body_node};
    const LayoutId root = engine.request_layout(root_style, root_ids);
    engine.compute_layout(root, {1200, 760});

    expect_bounds(engine, title, {{0, 0}, {1200, 40}}, "title bar");
    expect_bounds(engine, body_node, {{0, 40}, {1200, 720}}, "body");
    expect_bounds(engine, side, {{0, 40}, {290, 720}}, "sidebar");
    expect_bounds(engine, pane, {{290, 40}, {910, 720}}, "pane area");
}

// Two items of 20 in 100 px leave 60 free. SpaceAround gives each item 15 on either side, so the
// second starts at 15 + 20 + 30 = 65. SpaceEvenly makes three gaps of 20, so it starts at 60.
// Across the row, an item 10 high ends up at 0, 45 or 90.
TEST(Layout, JustifyAndAlign) {
    struct Case {
        Justify justify;
        Align align;
        std::vector<float> xs;
        float y;
    };
    const std::vector<Case> cases = {
        {Justify::Start, Align::Start, {0, 20}, 0},
        {Justify::End, Align::End, {60, 80}, 90},
        {Justify::Center, Align::Center, {30, 50}, 45},
        {Justify::SpaceBetween, Align::Start, {0, 80}, 0},
        {Justify::SpaceAround, Align::Start, {15, 65}, 0},
        {Justify::SpaceEvenly, Align::Start, {20, 60}, 0},
    };
    for (const Case& c : cases) {
        LayoutEngine engine;
        const LayoutId a = engine.request_layout(fixed(20, 10), {});
        const LayoutId b = engine.request_layout(fixed(20, 10), {});
        Style row = flex_row();
        row.justify_content = c.justify;
        row.align_items = c.align;
        row.size = {px(100), px(100)};
        const LayoutId ids[] = {a, b};
        const LayoutId root = engine.request_layout(row, ids);
        engine.compute_layout(root, {100, 100});
        const int justify = static_cast<int>(c.justify);
        expect_bounds(engine, a, {{c.xs[0], c.y}, {20, 10}},
                      "a, justify " + std::to_string(justify));
        expect_bounds(engine, b, {{c.xs[1], c.y}, {20, 10}},
                      "b, justify " + std::to_string(justify));
    }
}

// The column is 400 wide with 10 of padding on each side, and that remaining width is what both
// percentages are taken from.
TEST(Layout, MarginsPercentagesAndMaxWidth) {
    LayoutEngine engine;
    Style item = fixed(0, 10);
    item.size.width = relative(0.5f);
    // Margins move the item but do not reduce its percentage width: it starts at 10 + 4 = 14 and
    // is still 380 / 2 = 190 wide.
    item.margin.left = px(4);
    item.margin.right = px(4);
    const LayoutId half = engine.request_layout(item, {});
    Style capped = fixed(0, 10);
    capped.size.width = relative(1);
    // The full 380 is computed first and then cut to 180.
    capped.max_size.width = px(180);
    const LayoutId wide = engine.request_layout(capped, {});
    Style column = flex_column();
    column.align_items = Align::Start;
    column.size = {px(400), px(100)};
    column.padding = Edges<Length>::all(px(10));
    const LayoutId ids[] = {half, wide};
    const LayoutId root = engine.request_layout(column, ids);
    engine.compute_layout(root, {1000, 1000});

    // Percentages refer to the content box: 380 px wide.
    expect_bounds(engine, half, {{14, 10}, {190, 10}}, "half");
    expect_bounds(engine, wide, {{10, 20}, {180, 10}}, "capped");
}

// Insets are given as top, right, bottom, left. The box starts at (10, 20) with a border of 1, so
// its padding box starts at (11, 21) and measures 198×98; the absolute children are placed against
// that.
TEST(Layout, AbsoluteChildrenWithInsets) {
    LayoutEngine engine;
    Style full;
    full.position = Position::Absolute;
    full.inset = {px(0), auto_length(), auto_length(), px(0)};
    full.size = {relative(1), relative(1)};
    const LayoutId measure = engine.request_layout(full, {});
    Style bar;
    bar.position = Position::Absolute;
    // Left and right together give the width, 198. Bottom 0 with a height of 2 gives the top edge:
    // 21 + 98 - 2 = 117.
    bar.inset = {auto_length(), px(0), px(0), px(0)};
    bar.size.height = px(2);
    const LayoutId bottom_bar = engine.request_layout(bar, {});
    Style below;
    below.position = Position::Absolute;
    // A top inset of 100 % puts the leaf just below the padding box, at 21 + 98 = 119. With no
    // size set, it takes that of its content.
    below.inset = {relative(1), auto_length(), auto_length(), px(0)};
    const LayoutId anchor = content_leaf(engine, below, 30, 12);
    Style overlay;
    overlay.position = Position::Absolute;
    // No size is set, so the insets decide both axes: the height is 98 - 40 = 58.
    overlay.inset = {px(40), px(0), px(0), px(0)};
    const LayoutId cover = engine.request_layout(overlay, {});
    // Last in the list of children, yet it sits at the very start of the content box: 11 + 5 = 16
    // and 21 + 5 = 26.
    const LayoutId in_flow = engine.request_layout(fixed(50, 50), {});

    Style box = flex_row();
    box.size = {px(200), px(100)};
    box.padding = Edges<Length>::all(px(5));
    box.border_widths = Edges<float>::all(1);
    const LayoutId ids[] = {measure, bottom_bar, anchor, cover, in_flow};
    const LayoutId root = engine.request_layout(box, ids);
    // The last argument is the origin of the root, and it shifts the bounds of the whole tree.
    engine.compute_layout(root, {500, 500}, {10, 20});

    // Insets and percentages refer to the padding box (inside the border).
    expect_bounds(engine, measure, {{11, 21}, {198, 98}}, "measuring element");
    expect_bounds(engine, bottom_bar, {{11, 117}, {198, 2}}, "bottom bar");
    expect_bounds(engine, anchor, {{11, 119}, {30, 12}}, "anchor below");
    expect_bounds(engine, cover, {{11, 61}, {198, 58}}, "overlay");
    // Absolute children take no room from the flow.
    expect_bounds(engine, in_flow, {{16, 26}, {50, 50}}, "in-flow item");
}

// Five tabs of 80 take 400 px in a strip of 200. The last starts at 4 × 80 = 320, `content_size`
// reports the full 400, and the strip itself keeps its 200.
TEST(Layout, ScrollContainerReportsOverflowingContent) {
    LayoutEngine engine;
    std::vector<LayoutId> tabs;
    for (int i = 0; i < 5; ++i) {
        Style tab;
        tab.size.height = px(30);
        tab.min_size.width = px(62);
        // Without this the tabs could shrink towards their 62 px minimum, and there would be less
        // to scroll.
        tab.flex_shrink = 0;
        tabs.push_back(content_leaf(engine, tab, 80, 30));
    }
    Style strip = flex_row();
    strip.overflow_x = Overflow::Scroll;
    strip.size = {px(200), px(30)};
    const LayoutId root = engine.request_layout(strip, tabs);
    engine.compute_layout(root, {1000, 1000});
    EXPECT_FLOAT_EQ(engine.layout_bounds(tabs[4]).origin.x, 320);
    EXPECT_FLOAT_EQ(engine.content_size(root).width, 400);
    EXPECT_FLOAT_EQ(engine.layout_bounds(root).size.width, 200);
}

// The button has no size of its own. Its width is 70 + 20 of padding + 2 of border = 92 and its
// height 18 + 8 + 2 = 28, so the label starts at (11, 5).
TEST(Layout, ContentSizedContainersAndHiddenNodes) {
    LayoutEngine engine;
    const LayoutId label = content_leaf(engine, Style{}, 70, 18);
    Style hidden = fixed(500, 500);
    // If the node still counted, its 500 px would show in the button's width.
    hidden.display = Display::None;
    const LayoutId gone = engine.request_layout(hidden, {});
    Style button = flex_row();
    button.padding = {px(4), px(10), px(4), px(10)};
    button.border_widths = Edges<float>::all(1);
    const LayoutId ids[] = {label, gone};
    const LayoutId node = engine.request_layout(button, ids);
    Style holder = flex_row();
    // Keeps the button at its own height instead of stretching it across the holder.
    holder.align_items = Align::Start;
    const LayoutId holder_ids[] = {node};
    const LayoutId root = engine.request_layout(holder, holder_ids);
    engine.compute_layout(root, {400, 300});
    expect_bounds(engine, node, {{0, 0}, {92, 28}}, "button sized by its label");
    expect_bounds(engine, label, {{11, 5}, {70, 18}}, "label");
    EXPECT_FLOAT_EQ(engine.layout_bounds(gone).size.width, 0);
}

TEST(Layout, ALeafUnderContainersOfUnknownWidthIsMeasuredNoMoreForBeingDeeper) {
    // A text in flex rows and columns none of which has a definite width, as a sidebar's
    // labels are: the containers are sized for containing blocks of unknown width, and their
    // caches answer every repeat of such a question, so that the text is asked each question
    // at most twice (for a containing block of unknown width, and of the width it then gets)
    // however deep it lies.
    for (int depth = 1; depth <= 6; ++depth) {
        LayoutEngine engine;
        // Counts by all four fields of the query, so questions that differ in just one of them are
        // counted apart.
        std::map<std::tuple<std::optional<float>, std::optional<float>, float, float>, int> asked;
        LayoutId node = engine.request_measured_layout(Style{}, [&](const MeasureQuery& query) {
            ++asked[{query.known_width, query.known_height, query.available_width,
                     query.available_height}];
            // Ignores a known width and has two answers: 30 when asked for its narrowest form, 60
            // otherwise.
            return Size{query.available_width == 0 ? 30.0f : 60.0f, 18};
        });
        for (int level = 0; level < depth; ++level) {
            // Rows and columns alternate, so the unknown width is met both along and across a
            // container's main axis.
            Style container = level % 2 == 0 ? flex_row() : flex_column();
            container.align_items = Align::Start;
            const LayoutId children[] = {node};
            // The new container becomes the child of the next one, so after the loop `node` is the
            // outermost and serves as the root.
            node = engine.request_layout(container, children);
        }
        // Sizing the root by its content keeps its width indefinite too. That is why it ends at
        // the text's 60 and not at the 400 available.
        engine.compute_layout(node, {400, 300}, {}, LayoutEngine::RootSizing::Content);
        for (const auto& [question, times] : asked) {
            // The limit is the same for every depth. If containers passed repeated questions on,
            // the count would grow with the nesting and the deeper trees would exceed it.
            EXPECT_LE(times, 2) << "depth " << depth << ": asked for width "
                                << std::get<2>(question) << " " << times << " times";
        }
        EXPECT_FLOAT_EQ(engine.layout_bounds(node).size.width, 60) << depth;
    }
}

} // namespace
} // namespace korvan::ui
