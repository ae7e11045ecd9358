#pragma once

// What a frame paints, kept as a list of operations: the window records a frame's quads, lines
// and images, compares them with the frame its surface holds, and draws again only where the two
// differ. A frame equal to the last one draws nothing; one changed row draws that row.

#include <korvan/ui/window.hpp>

#include <QImage>
#include <QPainter>
#include <QRegion>

#include <cstdint>
#include <optional>
#include <vector>

namespace korvan::ui {

struct PaintOp {
    enum class Kind : std::uint8_t { Quad, Line, Image };
    Kind kind = Kind::Quad;
    // The image is drawn at its own size from the bounds' origin (kept pixels), else scaled into
    // the bounds (icons).
    bool image_at_origin = false;
    float opacity = 1;
    // The content mask it was painted under.
    Bounds clip;
    // What it may touch, within the clip, in logical pixels.
    Bounds extent;
    // Quad: the quad; Image: `quad.bounds` is where the image goes.
    Quad quad;
    ShapedLine line;
    Point origin;
    float line_height = 0;
    QImage image;
};

// Draws one operation with the painter's current clip and opacity; `clip` is that clip when one
// is set, in logical pixels.
void draw_quad(QPainter& painter, const Quad& quad);
void draw_shaped_line(QPainter& painter, const ShapedLine::Impl& line, Point origin,
                      float line_height, const QRectF* clip);

// What holds the pixels of the last frame drawn: nothing, the window's backing store, or an
// image (by its cache key, which changes whenever its pixels are written).
struct SurfaceId {
    enum class Kind : std::uint8_t { None, Store, Image };
    Kind kind = Kind::None;
    qint64 image_key = 0;
    QSize pixels;
    qreal scale = 0;
    friend bool operator==(const SurfaceId&, const SurfaceId&) = default;
};

class Scene {
public:
    // Recording the frame being painted.
    void begin_frame();
    void add(PaintOp op) { recorded_.push_back(std::move(op)); }
    std::size_t recorded_count() const { return recorded_.size(); }
    // Which frame is being recorded, and which one the surface shows (the last recorded frame
    // once it is shown).
    std::uint64_t recorded_frame() const { return recorded_frame_; }
    std::uint64_t shown_frame() const { return shown_frame_; }
    // Where a part of the frame shown is replaced: `shown` of its operations by `recorded` of
    // the ones recorded since begin_frame.
    struct Replacement {
        std::size_t shown_begin = 0;
        std::size_t shown_end = 0;
        std::size_t recorded_begin = 0;
        std::size_t recorded_end = 0;
    };
    // Makes the frame being recorded the one shown with `replacements` (in order, apart) made;
    // its damage is then looked for in those parts alone.
    void replace_in_shown(const std::vector<Replacement>& replacements);
    // Lets go of the frame before the last one, once the last one is on its way to the screen.
    void drop_retired();

    // Where the recorded frame differs from the one `surface` holds, in whole logical pixels
    // that are also whole device pixels; the whole `viewport` when the surface holds no frame
    // of ours.
    QRegion damage(const SurfaceId& surface, QSize viewport, qreal scale);
    // Clears `region` and draws every recorded operation that reaches into it, in order.
    void draw(QPainter& painter, const QRegion& region) const;
    // The recorded frame is now what `surface` holds.
    void shown_on(const SurfaceId& surface);
    // The surface's pixels can no longer be trusted (lost on expose, resized).
    void forget_surface() { surface_ = {}; }

    const QRegion& last_damage() const { return last_damage_; }

    // Pixels to move before the damage is drawn: `area` (where they go) comes from `offset`
    // logical pixels above it (below it when negative).
    struct Scroll {
        QRect area;
        int offset = 0;
    };
    const std::optional<Scroll>& scroll() const { return scroll_; }

private:
    // Finds what moved by one vertical offset and where it can be copied. Pairs moved
    // operations in `moved_from` (they and the shown ones they pair with are then no longer
    // equal to anything in place), whether or not a copy is possible: a pair outside the copy
    // is drawn again at both places.
    std::optional<Scroll> find_scroll(std::vector<std::int64_t>& equal_to, std::vector<bool>& taken,
                                      std::vector<bool>& reordered,
                                      std::vector<std::int64_t>& moved_from, const QRect& whole,
                                      int step) const;
    void draw_strip(QPainter& painter, const QRect& rect) const;

    std::vector<PaintOp> recorded_;
    std::vector<PaintOp> shown_;
    std::vector<PaintOp> retired_;
    // The parts of the shown frame that the recorded one replaced, when that is all it did.
    std::optional<std::vector<Replacement>> replaced_;
    std::uint64_t recorded_frame_ = 0;
    std::uint64_t shown_frame_ = 0;
    SurfaceId surface_;
    QRegion last_damage_;
    std::optional<Scroll> scroll_;
};

// Moves `scroll` within an image that holds the last frame: rows of device pixels, in the order
// that never reads a row already written.
void scroll_image(QImage& image, const Scene::Scroll& scroll);

} // namespace korvan::ui
