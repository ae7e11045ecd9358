/*
 * Sizes and positions a tree of boxes by CSS-like block and flex rules, with the nodes in one flat
 * vector and children referred to by index. Children are requested before their parent, then
 * compute_layout runs on the root, and after that layout_bounds and content_size hold results. The
 * recursion through compute has two modes: measuring returns a size, perhaps from the node's
 * cache, while performing writes sizes and locations into the nodes. A child may be measured under
 * several queries before its performing call, which is given both final sizes. A last walk turns
 * parent-relative locations into absolute ones.
 */
#include <korvan/ui/layout.hpp>

#include <algorithm>
#include <cmath>

namespace korvan::ui {

namespace {

// Marks a size that is not settled yet. NaN compares unequal even to itself, so test for it with
// is_known or same_size, not with ==.
constexpr float unknown = std::numeric_limits<float>::quiet_NaN();

// Infinity counts as not known too, so a fraction of an infinite parent does not resolve.
bool is_known(float value) {
    return std::isfinite(value);
}

// Gives no value both for auto and for a fraction of an unknown parent, so callers treat such a
// fraction as auto: 0.5 of 200 is 100, but 0.5 of an unknown width is left to the content.
std::optional<float> resolve(Length length, float parent) {
    switch (length.kind) {
    case Length::Kind::Pixels:
        return length.value;
    case Length::Kind::Fraction:
        if (!is_known(parent)) {
            return std::nullopt;
        }
        return length.value * parent;
    case Length::Kind::Auto:
        break;
    }
    return std::nullopt;
}

// For lengths where auto has no meaning of its own here, such as padding, gaps and minimums.
float resolve_or_zero(Length length, float parent) {
    return resolve(length, parent).value_or(0.0f);
}

// CSS clamping: the minimum wins over the maximum.
float clamp_size(float value, float min, float max) {
    // With value 50, min 80 and max 60 the inner step gives 50 and the outer one 80. The argument
    // order also decides what NaN does: an unknown value comes out as min.
    return std::max(min, std::min(value, max));
}

Edges<float> resolve_edges(const Edges<Length>& edges, float parent_width) {
    // Percent padding and margins refer to the containing block's width on every side, as in CSS.
    return {resolve_or_zero(edges.top, parent_width), resolve_or_zero(edges.right, parent_width),
            resolve_or_zero(edges.bottom, parent_width), resolve_or_zero(edges.left, parent_width)};
}

// An available size that is not finite has nothing to subtract from and passes through unchanged.
// A finite one stops at zero when the frame or margin is larger than the room.
float shrink_available(float available, float by) {
    return is_known(available) ? std::max(0.0f, available - by) : available;
}

// Two unknown sizes must count as equal here. With plain == a query holding NaN would not match
// its own cached copy, and the node would be measured again each time.
bool same_size(float a, float b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

bool same_size(const std::optional<float>& a, const std::optional<float>& b) {
    return a.has_value() == b.has_value() && (!a || same_size(*a, *b));
}

} // namespace

// Decides whether a cached size can be reused, so a new Query field that affects the result has to
// be compared here as well.
bool LayoutEngine::Query::operator==(const Query& other) const {
    return same_size(known_width, other.known_width) &&
           same_size(known_height, other.known_height) &&
           same_size(available_width, other.available_width) &&
           same_size(available_height, other.available_height) &&
           same_size(parent_width, other.parent_width) &&
           same_size(parent_height, other.parent_height) &&
           ignore_own_width == other.ignore_own_width &&
           ignore_own_height == other.ignore_own_height;
}

// Working state of one in-flow child during a single compute_container call. Main is the axis the
// container lays out along, cross the other one. Sizes include the child's padding and border but
// not its margins.
struct LayoutEngine::Item {
    std::uint32_t id = 0;
    Edges<float> margin;
    float margin_main = 0;
    float margin_cross = 0;
    // Set when the child's own style gives the size, already clamped to its limits. Empty means it
    // comes from content, stretching or flexing.
    std::optional<float> definite_main;
    std::optional<float> definite_cross;
    float min_main = 0;
    float max_main = unbounded;
    float min_cross = 0;
    float max_cross = unbounded;
    // An automatic minimum starts as 0 in min_main and is measured on demand. The second flag
    // records that this has been done, so the child is not measured for it twice.
    bool min_main_is_automatic = false;
    bool automatic_minimum_known = false;
    float grow = 0;
    float shrink = 0;
    // The base is the size before flexing, hypothetical is that base clamped, and target is the
    // main size finally used. The flex loop borrows hypothetical for the unclamped target, so it
    // is not the clamped base after that loop has run.
    float base = 0;
    float hypothetical = 0;
    float target = 0;
    bool frozen = false;
    float cross = 0;
    Align align = Align::Stretch;
};

// The frame is padding plus border on both sides of an axis. Width, height and the limits are for
// the outer box, so the frame has to be subtracted to reach the content area.
struct LayoutEngine::Box {
    Edges<float> padding;
    float frame_width = 0;
    float frame_height = 0;
    float min_width = 0;
    float min_height = 0;
    float max_width = unbounded;
    float max_height = unbounded;
    std::optional<float> width;
    std::optional<float> height;
};

// A node's padding, border and size limits against its containing block, and its width and height
// when the query or its own style makes them definite.
LayoutEngine::Box LayoutEngine::resolve_box(const LayoutStyle& style, const Query& query) {
    const float pw = query.parent_width;
    const float ph = query.parent_height;
    Box box;
    box.padding = resolve_edges(style.padding, pw);
    const Edges<float>& border = style.border_widths;
    box.frame_width = box.padding.left + box.padding.right + border.left + border.right;
    box.frame_height = box.padding.top + box.padding.bottom + border.top + border.bottom;
    // The frame is a floor for the minimum, so a styled size cannot fall below its own padding and
    // border: width 10 with 8 of padding on both sides becomes 16.
    box.min_width = std::max(box.frame_width, resolve_or_zero(style.min_size.width, pw));
    box.min_height = std::max(box.frame_height, resolve_or_zero(style.min_size.height, ph));
    box.max_width = resolve(style.max_size.width, pw).value_or(unbounded);
    box.max_height = resolve(style.max_size.height, ph).value_or(unbounded);
    // A size imposed by the query wins over the style and is not clamped here; the container has
    // already applied the limits to the sizes it passes down.
    box.width = query.known_width;
    // The ignore flag is set when a flex item's automatic minimum is measured. The node's own
    // width would otherwise be returned in place of its content size.
    if (!box.width && !query.ignore_own_width) {
        if (const auto own = resolve(style.size.width, pw)) {
            box.width = clamp_size(*own, box.min_width, box.max_width);
        }
    }
    box.height = query.known_height;
    if (!box.height && !query.ignore_own_height) {
        if (const auto own = resolve(style.size.height, ph)) {
            box.height = clamp_size(*own, box.min_height, box.max_height);
        }
    }
    return box;
}

// Both vectors go together because nodes hold offsets into children_. Ids given out earlier then
// no longer refer to their nodes, since indices start again from zero.
void LayoutEngine::clear() {
    nodes_.clear();
    children_.clear();
}

// Children need ids first, so a tree is built from the leaves up. Their indices are appended as
// one contiguous run, and the node keeps just its start and length.
LayoutId LayoutEngine::request_layout(const Style& style, std::span<const LayoutId> children) {
    Node node;
    node.style = style;
    node.first_child = static_cast<std::uint32_t>(children_.size());
    node.child_count = static_cast<std::uint32_t>(children.size());
    for (LayoutId child : children) {
        children_.push_back(child.index);
    }
    nodes_.push_back(std::move(node));
    return {static_cast<std::uint32_t>(nodes_.size() - 1)};
}

// Makes a leaf whose content size comes from the callback. The callback stays in the node until
// clear, so whatever it captures must live that long.
LayoutId LayoutEngine::request_measured_layout(const Style& style, MeasureFn measure) {
    Node node;
    node.style = style;
    node.measure = std::move(measure);
    nodes_.push_back(std::move(node));
    return {static_cast<std::uint32_t>(nodes_.size() - 1)};
}

// Runs the tree twice: once to find the root's size, then with both dimensions fixed to place the
// descendants. Bounds are complete after resolve_absolute at the end.
void LayoutEngine::compute_layout(LayoutId root, Size available, Point origin, RootSizing sizing) {
    // The available space also serves as the root's containing block, so percentages on the root
    // refer to it.
    Query query{std::nullopt,     std::nullopt,    available.width,
                available.height, available.width, available.height};
    Node& node = nodes_[root.index];
    const float pw = available.width;
    const float ph = available.height;
    const bool fill = sizing == RootSizing::Fill;
    // Fill replaces only an auto dimension; a root with its own width or height keeps it. Where
    // the available size is not known, the root is sized by content instead.
    if (fill && node.style.size.width.is_auto()) {
        query.known_width = is_known(pw) ? std::optional<float>(pw) : std::nullopt;
    }
    if (fill && node.style.size.height.is_auto()) {
        query.known_height = is_known(ph) ? std::optional<float>(ph) : std::nullopt;
    }
    const Size size = compute(root.index, query, false);
    query.known_width = size.width;
    query.known_height = size.height;
    compute(root.index, query, true);
    // Performing sets the locations of children but not of the node itself, so the root's has to
    // be set here, before the walk that adds locations up.
    node.location = origin;
    resolve_absolute(root.index, {0, 0});
}

// Meaningful after compute_layout on a tree that holds the node; the position includes the origin
// given there.
Bounds LayoutEngine::layout_bounds(LayoutId id) const {
    const Node& node = nodes_[id.index];
    return {node.absolute, node.size};
}

// Covers the box itself and in-flow children that reach past its right or bottom edge, which gives
// the range to scroll over. For a leaf it equals the box size.
Size LayoutEngine::content_size(LayoutId id) const {
    return nodes_[id.index].content;
}

// Goes from parent to child because a child's absolute position builds on its parent's: a parent
// at 100 with a child at 20 and a grandchild at 5 gives 125.
void LayoutEngine::resolve_absolute(std::uint32_t id, Point parent_origin) {
    Node& node = nodes_[id];
    node.absolute = parent_origin + node.location;
    for (std::uint32_t i = 0; i < node.child_count; ++i) {
        resolve_absolute(children_[node.first_child + i], node.absolute);
    }
}

// Parents can ask the same question several times, for the base size, the automatic minimum and
// the cross size, and the repeats multiply with depth. The small cache per node cuts that off.
Size LayoutEngine::compute(std::uint32_t id, const Query& query, bool perform) {
    Node& node = nodes_[id];
    // A performing call cannot be answered from the cache, because its purpose is to write sizes
    // and locations throughout the subtree.
    if (!perform) {
        for (std::uint8_t i = 0; i < node.cache_used; ++i) {
            if (node.cache[i].query == query) {
                return node.cache[i].size;
            }
        }
    }
    const Size size = compute_uncached(id, query, perform);
    if (!perform) {
        Node& again = nodes_[id];
        // The slots form a ring: once they are full, the oldest entry is overwritten. The used
        // count stops at the array size, so the search above stays within filled slots.
        again.cache[again.cache_next] = {query, size};
        again.cache_next =
            static_cast<std::uint8_t>((again.cache_next + 1) % std::size(again.cache));
        again.cache_used = std::min<std::uint8_t>(again.cache_used + 1, std::size(again.cache));
    }
    return size;
}

Size LayoutEngine::compute_uncached(std::uint32_t id, const Query& query, bool perform) {
    Node& node = nodes_[id];
    const LayoutStyle& style = node.style;
    if (style.display == Display::None) {
        // A hidden node takes no space, and its stored sizes are reset so that its bounds come out
        // empty.
        if (perform) {
            node.size = {};
            node.content = {};
        }
        return {};
    }
    if (node.child_count > 0) {
        return compute_container(id, query, perform);
    }

    const Box box = resolve_box(style, query);
    const float frame_width = box.frame_width;
    const float frame_height = box.frame_height;
    const float min_width = box.min_width;
    const float min_height = box.min_height;
    const float max_width = box.max_width;
    const float max_height = box.max_height;
    const std::optional<float> width = box.width;
    const std::optional<float> height = box.height;

    Size content;
    // The callback is skipped when both sizes are settled. Performing calls pass both, so it runs
    // while measuring and not during placement.
    if (node.measure && !(width && height)) {
        MeasureQuery measure_query;
        if (width) {
            // The callback works in content sizes, so the frame is taken off here and added back
            // to its result below. A box of 100 with a frame of 20 asks for content 80 wide.
            measure_query.known_width = std::max(0.0f, *width - frame_width);
        }
        if (height) {
            measure_query.known_height = std::max(0.0f, *height - frame_height);
        }
        // The maximum also limits the room offered, so that text wraps at max_width instead of
        // being measured wide and cut afterwards. With 500 available, a maximum of 300 and a frame
        // of 20 it gets 280. An unknown available width stays unknown, as std::min returns its
        // first argument when that is NaN.
        measure_query.available_width =
            width ? *measure_query.known_width
                  : shrink_available(std::min(query.available_width, max_width), frame_width);
        measure_query.available_height =
            height ? *measure_query.known_height
                   : shrink_available(std::min(query.available_height, max_height), frame_height);
        content = node.measure(measure_query);
    }
    const Size size{width ? *width : clamp_size(content.width + frame_width, min_width, max_width),
                    height ? *height
                           : clamp_size(content.height + frame_height, min_height, max_height)};
    if (perform) {
        node.size = size;
        node.content = size;
    }
    return size;
}

// Collects the in-flow children, finds their base sizes, settles the main size, flexes, settles
// the cross size and then, if performing, places them. The order matters: cross sizes depend on
// final main sizes, as wrapped text does, and absolute children need the container's final size.
Size LayoutEngine::compute_container(std::uint32_t id, const Query& query, bool perform) {
    const LayoutStyle& style = nodes_[id].style;
    const bool is_flex = style.display == Display::Flex;
    // A block container stacks its children like a column whose items neither grow nor shrink.
    const bool row = is_flex && style.flex_direction == FlexDirection::Row;

    const Box box = resolve_box(style, query);
    const Edges<float>& padding = box.padding;
    const Edges<float>& border = style.border_widths;
    const float frame_width = box.frame_width;
    const float frame_height = box.frame_height;
    const float min_width = box.min_width;
    const float min_height = box.min_height;
    const float max_width = box.max_width;
    const float max_height = box.max_height;
    const std::optional<float> width = box.width;
    const std::optional<float> height = box.height;
    // With both dimensions fixed the children cannot change the answer, so the subtree is not
    // visited.
    if (width && height && !perform) {
        return {*width, *height};
    }

    const float inner_width = width ? std::max(0.0f, *width - frame_width) : unknown;
    const float inner_height = height ? std::max(0.0f, *height - frame_height) : unknown;
    const float available_inner_width =
        width ? inner_width
              : shrink_available(std::min(query.available_width, max_width), frame_width);
    const float available_inner_height =
        height ? inner_height
               : shrink_available(std::min(query.available_height, max_height), frame_height);

    // From here on the work is done in main and cross terms, with row choosing which is width. The
    // values are converted back to width and height where queries and locations are built.
    const float inner_main_known = row ? inner_width : inner_height;
    const float inner_cross_known = row ? inner_height : inner_width;
    const float available_main = row ? available_inner_width : available_inner_height;
    const float available_cross = row ? available_inner_height : available_inner_width;
    const float frame_main = row ? frame_width : frame_height;
    const float frame_cross = row ? frame_height : frame_width;
    const float min_main = row ? min_width : min_height;
    const float max_main = row ? max_width : max_height;
    const float min_cross = row ? min_height : min_width;
    const float max_cross = row ? max_height : max_width;
    // A percentage gap refers to the inner main size and counts as zero while that is unknown.
    const float gap = resolve_or_zero(row ? style.column_gap : style.row_gap, inner_main_known);

    const Node& container = nodes_[id];
    std::vector<Item> items;
    items.reserve(container.child_count);
    std::vector<std::uint32_t> absolutes;
    for (std::uint32_t i = 0; i < container.child_count; ++i) {
        const std::uint32_t child_id = children_[container.first_child + i];
        const LayoutStyle& child = nodes_[child_id].style;
        if (child.display == Display::None) {
            if (perform) {
                nodes_[child_id].size = {};
                nodes_[child_id].location = {};
            }
            continue;
        }
        // Taken out of the flow: it gets no gap, does not affect the container's size and is
        // placed after the rest.
        if (child.position == Position::Absolute) {
            absolutes.push_back(child_id);
            continue;
        }
        Item item;
        item.id = child_id;
        item.margin = resolve_edges(child.margin, inner_width);
        // Margins of neighbours add up and do not collapse, in block containers too: 10 below one
        // child and 15 above the next leave 25 plus the gap.
        item.margin_main =
            row ? item.margin.left + item.margin.right : item.margin.top + item.margin.bottom;
        item.margin_cross =
            row ? item.margin.top + item.margin.bottom : item.margin.left + item.margin.right;
        const Length main_length = row ? child.size.width : child.size.height;
        const Length cross_length = row ? child.size.height : child.size.width;
        const Length min_main_length = row ? child.min_size.width : child.min_size.height;
        const float main_parent = inner_main_known;
        const float cross_parent = inner_cross_known;
        item.min_main = resolve_or_zero(min_main_length, main_parent);
        // Applies where content may overflow visibly. A child that clips or scrolls keeps a
        // minimum of 0 and can shrink below its content.
        item.min_main_is_automatic =
            is_flex && min_main_length.is_auto() &&
            (row ? child.overflow_x : child.overflow_y) == Overflow::Visible;
        item.max_main = resolve(row ? child.max_size.width : child.max_size.height, main_parent)
                            .value_or(unbounded);
        item.min_cross =
            resolve_or_zero(row ? child.min_size.height : child.min_size.width, cross_parent);
        item.max_cross = resolve(row ? child.max_size.height : child.max_size.width, cross_parent)
                             .value_or(unbounded);
        if (const auto main = resolve(main_length, main_parent)) {
            item.definite_main = clamp_size(*main, item.min_main, item.max_main);
        }
        if (const auto cross = resolve(cross_length, cross_parent)) {
            item.definite_cross = clamp_size(*cross, item.min_cross, item.max_cross);
        }
        item.align = child.align_self.value_or(is_flex ? style.align_items : Align::Stretch);
        item.grow = is_flex ? child.flex_grow : 0.0f;
        item.shrink = is_flex ? child.flex_shrink : 0.0f;
        items.push_back(item);
    }

    // The query that measures an item's content with a given main size (or none) and the cross
    // size the container imposes on it (or none).
    auto item_query = [&](const Item& item, std::optional<float> main, float main_available) {
        std::optional<float> cross = item.definite_cross;
        // A stretched item is measured at the width or height it will really get, so that text in
        // a column wraps at the column's width. While the container's cross size is unknown, the
        // item's cross size is left open.
        if (!cross && item.align == Align::Stretch && is_known(inner_cross_known)) {
            cross =
                clamp_size(inner_cross_known - item.margin_cross, item.min_cross, item.max_cross);
        }
        Query q;
        q.known_width = row ? main : cross;
        q.known_height = row ? cross : main;
        const float cross_available = shrink_available(available_cross, item.margin_cross);
        q.available_width = row ? main_available : cross_available;
        q.available_height = row ? cross_available : main_available;
        q.parent_width = inner_width;
        q.parent_height = inner_height;
        return q;
    };
    auto main_of = [&](Size size) { return row ? size.width : size.height; };
    auto cross_of = [&](Size size) { return row ? size.height : size.width; };

    // Flex base sizes: the basis, else the item's own main size, else its max-content size.
    for (Item& item : items) {
        const LayoutStyle& child = nodes_[item.id].style;
        std::optional<float> basis;
        if (is_flex) {
            basis = resolve(child.flex_basis, inner_main_known);
        }
        if (basis) {
            item.base = *basis;
        } else if (item.definite_main) {
            item.base = *item.definite_main;
        } else {
            // Main room without a limit gives the size the content would take if nothing made it
            // wrap.
            item.base = main_of(compute(item.id, item_query(item, std::nullopt, unbounded), false));
        }
        item.hypothetical = clamp_size(item.base, item.min_main, item.max_main);
    }

    // The automatic minimum of a flex item whose overflow is visible: its min-content size, or its
    // own size when that is smaller. Computed only when it can matter.
    auto automatic_minimum = [&](Item& item) {
        if (!item.min_main_is_automatic || item.automatic_minimum_known) {
            return;
        }
        item.automatic_minimum_known = true;
        // No main room makes the content wrap as tightly as it can, which gives the min-content
        // size.
        Query q = item_query(item, std::nullopt, 0.0f);
        (row ? q.ignore_own_width : q.ignore_own_height) = true;
        float content = main_of(compute(item.id, q, false));
        // A width of 100 with min-content 160 gives a minimum of 100, not 160: the automatic
        // minimum does not push an item beyond its own size.
        if (item.definite_main) {
            content = std::min(content, *item.definite_main);
        }
        item.min_main = std::max(item.min_main, std::min(content, item.max_main));
    };

    float gaps = items.empty() ? 0.0f : gap * static_cast<float>(items.size() - 1);
    float sum_hypothetical = gaps;
    for (Item& item : items) {
        // The item's own size can differ from its flex basis, so the automatic minimum may already
        // raise the base: basis 0, width 100 and min-content 60 give a hypothetical size of 60.
        // Other items wait until shrinking needs it.
        if (item.base < item.hypothetical || (item.definite_main && item.min_main_is_automatic)) {
            automatic_minimum(item);
            item.hypothetical = clamp_size(item.base, item.min_main, item.max_main);
        }
        sum_hypothetical += item.hypothetical + item.margin_main;
    }

    float inner_main = inner_main_known;
    // A container without a main size fits its content, but a flex one stops at the available room
    // so that its items can shrink. Two items of 150 with a gap of 10 and 200 available give 310
    // cut to 200; a block container stays at 310.
    if (!is_known(inner_main)) {
        inner_main = sum_hypothetical;
        if (is_flex && is_known(available_main)) {
            inner_main = std::min(inner_main, available_main);
        }
        // The limits are for the outer box, so the frame is added for the clamp and taken off
        // again.
        inner_main = clamp_size(inner_main + frame_main, min_main, max_main) - frame_main;
    }

    for (Item& item : items) {
        item.target = item.hypothetical;
    }
    const float initial_free = inner_main - sum_hypothetical;
    if (is_flex && !items.empty() && initial_free != 0) {
        const bool growing = initial_free > 0;
        if (!growing) {
            for (Item& item : items) {
                // Minimums must be known before space is taken away. An item of 200 with
                // min-content 120 in a container of 100 would get a target of 100, and is held at
                // 120.
                automatic_minimum(item);
                item.hypothetical = clamp_size(item.base, item.min_main, item.max_main);
                item.target = item.hypothetical;
            }
        }
        for (Item& item : items) {
            const float factor = growing ? item.grow : item.shrink;
            // Frozen items keep their hypothetical size. That covers items without a factor and
            // those whose limit already moved them against the direction of flexing, such as a
            // maximum below the base when growing.
            item.frozen = factor == 0 || (growing && item.base > item.hypothetical) ||
                          (!growing && item.base < item.hypothetical);
        }
        // Every round freezes at least one item, because a nonzero total violation needs an item
        // on that side. So n items take at most n rounds, plus one that finds none left.
        for (std::size_t round = 0; round <= items.size(); ++round) {
            float used = gaps;
            float factors = 0;
            float scaled_factors = 0;
            bool any_unfrozen = false;
            for (const Item& item : items) {
                // Free space is counted afresh from final sizes for frozen items and base sizes
                // for the others, so what a frozen item gave up or took goes to the rest.
                used += (item.frozen ? item.target : item.base) + item.margin_main;
                if (!item.frozen) {
                    any_unfrozen = true;
                    factors += growing ? item.grow : item.shrink;
                    scaled_factors += item.shrink * item.base;
                }
            }
            if (!any_unfrozen) {
                break;
            }
            float remaining = inner_main - used;
            // Factors that add up to less than 1 hand out only that part of the space: with 100
            // free and one item of grow 0.5, it gets 50 and the rest stays empty.
            if (factors < 1) {
                const float scaled = initial_free * factors;
                if (std::abs(scaled) < std::abs(remaining)) {
                    remaining = scaled;
                }
            }
            float violation = 0;
            for (Item& item : items) {
                if (item.frozen) {
                    continue;
                }
                float target = item.base;
                if (growing && factors > 0) {
                    target = item.base + remaining * item.grow / factors;
                } else if (!growing && scaled_factors > 0) {
                    // Shrinking is weighted by base size so that small items do not vanish first.
                    // Bases 200 and 100 with shrink 1 in 240 are 60 too wide: they lose 40 and 20
                    // and become 160 and 80.
                    target = item.base + remaining * item.shrink * item.base / scaled_factors;
                }
                const float clamped = clamp_size(target, item.min_main, item.max_main);
                violation += clamped - target;
                item.hypothetical = target; // the unclamped target, to tell the violation's side
                item.target = clamped;
            }
            for (Item& item : items) {
                if (item.frozen) {
                    continue;
                }
                const float difference = item.target - item.hypothetical;
                // Only items clamped on the side of the larger total are frozen. Two items of base
                // 0 and grow 1 in 200, the first with a maximum of 60, get 100 each; the total is
                // -40, so the first freezes at 60 and the second gets 140 in the next round. A
                // total near zero settles them all, with a tolerance for rounding.
                if (std::abs(violation) < 1e-4f || (violation > 0 && difference > 0) ||
                    (violation < 0 && difference < 0)) {
                    item.frozen = true;
                }
            }
        }
    }

    // Cross sizes: definite, stretched to a known container, or measured at the item's main size.
    float line_cross = 0;
    for (Item& item : items) {
        if (item.definite_cross) {
            item.cross = *item.definite_cross;
        } else if (item.align == Align::Stretch && is_known(inner_cross_known)) {
            item.cross =
                clamp_size(inner_cross_known - item.margin_cross, item.min_cross, item.max_cross);
        } else {
            // The final main size is passed as known, so the height of wrapped text matches the
            // width it was flexed to.
            Query q = item_query(item, item.target, item.target);
            item.cross = cross_of(compute(item.id, q, false));
        }
        line_cross = std::max(line_cross, item.cross + item.margin_cross);
    }
    float inner_cross = inner_cross_known;
    // The largest item sets the cross size, and stretched items can only then be widened to it:
    // auto heights of 20 and 50 in a row both become 50, unless an item's own limits say
    // otherwise.
    if (!is_known(inner_cross)) {
        inner_cross = clamp_size(line_cross + frame_cross, min_cross, max_cross) - frame_cross;
        for (Item& item : items) {
            if (item.align == Align::Stretch && !item.definite_cross) {
                item.cross =
                    clamp_size(inner_cross - item.margin_cross, item.min_cross, item.max_cross);
            }
        }
    }

    // A fixed size is used as it is. Adding the frame to the inner size would enlarge a box
    // smaller than its frame, as the inner size stops at 0: a known 10 with a frame of 20 would
    // become 20.
    const float outer_main = width && row     ? *width
                             : height && !row ? *height
                                              : inner_main + frame_main;
    const float outer_cross = width && !row   ? *width
                              : height && row ? *height
                                              : inner_cross + frame_cross;
    const Size size = row ? Size{outer_main, outer_cross} : Size{outer_cross, outer_main};
    if (!perform) {
        return size;
    }

    const float final_inner_width = std::max(0.0f, size.width - frame_width);
    const float final_inner_height = std::max(0.0f, size.height - frame_height);
    const float final_inner_main = row ? final_inner_width : final_inner_height;
    const float final_inner_cross = row ? final_inner_height : final_inner_width;
    float used = gaps;
    for (const Item& item : items) {
        used += item.target + item.margin_main;
    }
    // Recomputed from the final targets, and negative when the items overflow. End and Center use
    // the negative value, so items spill over at the start or on both sides; the Space variants
    // fall back to packing from the start.
    const float free = final_inner_main - used;
    float offset = 0;
    float between = 0;
    const auto count = static_cast<float>(items.size());
    switch (style.justify_content) {
    case Justify::Start:
        break;
    case Justify::End:
        offset = free;
        break;
    case Justify::Center:
        offset = free / 2;
        break;
    case Justify::SpaceBetween:
        // 60 free among 3 items leaves 30 between them here. SpaceAround gives 20 between and 10
        // at the ends, SpaceEvenly 15 everywhere. A single item has nothing between, and the check
        // avoids dividing by zero.
        between = free > 0 && items.size() > 1 ? free / (count - 1) : 0;
        break;
    case Justify::SpaceAround:
        if (free > 0) {
            between = free / count;
            offset = between / 2;
        }
        break;
    case Justify::SpaceEvenly:
        if (free > 0) {
            between = free / (count + 1);
            offset = between;
        }
        break;
    }

    const float main_start = row ? padding.left + border.left : padding.top + border.top;
    const float cross_start = row ? padding.top + border.top : padding.left + border.left;
    float cursor = main_start + offset;
    // Starts from the container's own box, so content is not smaller than the box even if the
    // children leave room.
    float extent_right = size.width;
    float extent_bottom = size.height;
    for (const Item& item : items) {
        const float margin_main_start = row ? item.margin.left : item.margin.top;
        const float margin_cross_start = row ? item.margin.top : item.margin.left;
        float cross_position = cross_start + margin_cross_start;
        // Negative when the item is larger than the container, in which case End and Center move
        // it out past the start edge.
        const float cross_room = final_inner_cross - item.cross - item.margin_cross;
        if (item.align == Align::End) {
            cross_position += cross_room;
        } else if (item.align == Align::Center) {
            cross_position += cross_room / 2;
        }
        const float main_position = cursor + margin_main_start;
        // Both sizes are imposed, so the child cannot choose differently from what was flexed. The
        // parent sizes are now final, so percentages inside the child that had no base during
        // measuring resolve here.
        Query q;
        q.known_width = row ? item.target : item.cross;
        q.known_height = row ? item.cross : item.target;
        q.available_width = *q.known_width;
        q.available_height = *q.known_height;
        q.parent_width = final_inner_width;
        q.parent_height = final_inner_height;
        const Size child_size = compute(item.id, q, true);
        Node& child = nodes_[item.id];
        child.location =
            row ? Point{main_position, cross_position} : Point{cross_position, main_position};
        // The child's end margin and the container's end padding and border are included, so
        // scrolling to the end shows the same space there as at the start.
        extent_right = std::max(extent_right, child.location.x + child_size.width +
                                                  item.margin.right + padding.right + border.right);
        extent_bottom =
            std::max(extent_bottom, child.location.y + child_size.height + item.margin.bottom +
                                        padding.bottom + border.bottom);
        cursor += item.target + item.margin_main + gap + between;
    }

    // Absolute children are positioned against the area inside the border, padding included. It is
    // expressed from the container's outer corner, like the locations of in-flow children.
    const Bounds padding_box{{border.left, border.top},
                             {std::max(0.0f, size.width - border.left - border.right),
                              std::max(0.0f, size.height - border.top - border.bottom)}};
    for (std::uint32_t child_id : absolutes) {
        place_absolute(child_id, padding_box, padding);
    }

    Node& node = nodes_[id];
    node.size = size;
    node.content = {extent_right, extent_bottom};
    return size;
}

// Needs the container's final size, so it is called from the performing pass alone. Sizes come
// from the style, then from opposite insets, then from content; the child is measured once and
// then performed with both sizes fixed.
void LayoutEngine::place_absolute(std::uint32_t id, Bounds padding_box, Edges<float> padding) {
    const LayoutStyle& style = nodes_[id].style;
    const float pw = padding_box.size.width;
    const float ph = padding_box.size.height;
    const auto left = resolve(style.inset.left, pw);
    const auto right = resolve(style.inset.right, pw);
    const auto top = resolve(style.inset.top, ph);
    const auto bottom = resolve(style.inset.bottom, ph);
    const Edges<float> margin = resolve_edges(style.margin, pw);
    const float min_width = resolve_or_zero(style.min_size.width, pw);
    const float min_height = resolve_or_zero(style.min_size.height, ph);
    const float max_width = resolve(style.max_size.width, pw).value_or(unbounded);
    const float max_height = resolve(style.max_size.height, ph).value_or(unbounded);

    std::optional<float> width = resolve(style.size.width, pw);
    // Opposite insets stretch an auto size: 200 wide with left 10, right 30 and margins of 5
    // leaves 150. With a width of its own, the child keeps that instead.
    if (!width && left && right) {
        width = std::max(0.0f, pw - *left - *right - margin.left - margin.right);
    }
    std::optional<float> height = resolve(style.size.height, ph);
    if (!height && top && bottom) {
        height = std::max(0.0f, ph - *top - *bottom - margin.top - margin.bottom);
    }
    if (width) {
        width = clamp_size(*width, min_width, max_width);
    }
    if (height) {
        height = clamp_size(*height, min_height, max_height);
    }
    Query q;
    q.known_width = width;
    q.known_height = height;
    // The room that content may wrap in is what the insets leave; a missing inset takes nothing
    // away.
    q.available_width = std::max(0.0f, pw - left.value_or(0) - right.value_or(0));
    q.available_height = std::max(0.0f, ph - top.value_or(0) - bottom.value_or(0));
    q.parent_width = pw;
    q.parent_height = ph;
    Size size = compute(id, q, false);
    // The measured size is clamped again because the limits here were resolved against the padding
    // box, and the performing query takes known sizes without clamping.
    size.width = width ? *width : clamp_size(size.width, min_width, max_width);
    size.height = height ? *height : clamp_size(size.height, min_height, max_height);
    q.known_width = size.width;
    q.known_height = size.height;
    compute(id, q, true);

    Point location;
    // Left wins when both sides are given. With right alone the position is counted back from the
    // far edge, which needs the final width: edge 200, right 10 and width 50 give 140. With
    // neither, the child sits at the start of the content area, whatever the container's
    // alignment.
    if (left) {
        location.x = padding_box.left() + *left + margin.left;
    } else if (right) {
        location.x = padding_box.right() - *right - margin.right - size.width;
    } else {
        location.x = padding_box.left() + padding.left + margin.left;
    }
    if (top) {
        location.y = padding_box.top() + *top + margin.top;
    } else if (bottom) {
        location.y = padding_box.bottom() - *bottom - margin.bottom - size.height;
    } else {
        location.y = padding_box.top() + padding.top + margin.top;
    }
    // Stored relative to the container, as for in-flow children, so resolve_absolute can treat
    // both alike.
    nodes_[id].location = location;
}

} // namespace korvan::ui
