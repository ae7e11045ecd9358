#pragma once

// The flexbox subset of the views: one line (no wrapping), row or column, align and justify, gap,
// padding, margin, border widths, px and % sizes, min/max, grow/shrink/basis with the CSS
// freezing loop, automatic minimum sizes of flex items, and absolute children with insets.
// Nodes are requested each frame, computed once, and read back as bounds in window coordinates.

#include <korvan/ui/geometry.hpp>
#include <korvan/ui/style.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace korvan::ui {

struct LayoutId {
    std::uint32_t index = 0;
    friend bool operator==(LayoutId, LayoutId) = default;
};

// The room a measured leaf may take on one axis: a number of pixels, or unbounded (infinity).
// A width of 0 asks for the narrowest size the content allows (its longest unbreakable piece).
inline constexpr float unbounded = std::numeric_limits<float>::infinity();

struct MeasureQuery {
    std::optional<float> known_width;
    std::optional<float> known_height;
    float available_width = unbounded;
    float available_height = unbounded;
};

// Reports the content size of a leaf (text, icon, a custom element), padding excluded.
using MeasureFn = std::function<Size(const MeasureQuery&)>;

class LayoutEngine {
public:
    // Drops every node; ids from before are invalid afterwards.
    void clear();

    LayoutId request_layout(const Style& style, std::span<const LayoutId> children);
    LayoutId request_measured_layout(const Style& style, MeasureFn measure);

    enum class RootSizing : std::uint8_t {
        // An automatic width or height of the root fills the space (a window's content).
        Fill,
        // An automatic size is the content's, at most the space (a tooltip, an overlay).
        Content,
    };
    // Lays the tree under `root` out in a space of `available` pixels; the root is placed at
    // `origin`.
    void compute_layout(LayoutId root, Size available, Point origin = {},
                        RootSizing sizing = RootSizing::Fill);

    // Border box of a node in the coordinates of the root's space, after compute_layout.
    Bounds layout_bounds(LayoutId id) const;
    // Extent of a node's children measured from its border-box origin, padding included; larger
    // than the node itself when its content overflows (what a scroll container can scroll).
    Size content_size(LayoutId id) const;

    std::size_t node_count() const { return nodes_.size(); }

private:
    struct Query {
        std::optional<float> known_width;
        std::optional<float> known_height;
        float available_width;
        float available_height;
        // The containing block's inner size, for percentages; NaN when unknown.
        float parent_width;
        float parent_height;
        // Measures the content alone, as if the node's own width or height were automatic: the
        // content-based minimum of a flex item.
        bool ignore_own_width = false;
        bool ignore_own_height = false;
        // Equal when they ask the same, unknown sizes (NaN) included: a node measured for an
        // unknown containing block is found again in its cache.
        bool operator==(const Query& other) const;
    };
    struct CacheEntry {
        Query query;
        Size size;
    };
    struct Node {
        LayoutStyle style;
        std::uint32_t first_child = 0;
        std::uint32_t child_count = 0;
        MeasureFn measure;
        Point location;
        Size size;
        Size content;
        Point absolute;
        CacheEntry cache[8];
        std::uint8_t cache_used = 0;
        std::uint8_t cache_next = 0;
    };
    struct Item;
    struct Box;
    static Box resolve_box(const LayoutStyle& style, const Query& query);

    Size compute(std::uint32_t id, const Query& query, bool perform);
    Size compute_uncached(std::uint32_t id, const Query& query, bool perform);
    Size compute_container(std::uint32_t id, const Query& query, bool perform);
    void place_absolute(std::uint32_t child, Bounds padding_box, Edges<float> padding);
    void resolve_absolute(std::uint32_t id, Point parent_origin);

    std::vector<Node> nodes_;
    std::vector<std::uint32_t> children_;
};

} // namespace korvan::ui
