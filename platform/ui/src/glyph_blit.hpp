#pragma once

// Glyphs of a grid line drawn straight into the 32-bit image a painter paints on: each glyph's
// coverage, rendered once by Qt at each quarter-pixel phase, is blended in with the run's colour.
// Qt's own path looks every glyph up in its cache and checks clip and state per glyph, which is
// most of the cost of a screen of new text.

#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QRawFont>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvan::ui {

class GlyphBlitter {
public:
    // A blitter for `painter` when it paints on a 32-bit image, source over, with no transform
    // but scaling and translation; `clip` is the clip in force in logical pixels (none: the
    // painter must not clip). Nothing when any of that does not hold: draw through Qt then.
    static std::optional<GlyphBlitter> for_painter(QPainter& painter, const QRectF* clip);

    // The glyphs of `run` placed from `origin` in logical pixels, in `colour` (at the painter's
    // opacity).
    void draw(const QGlyphRun& run, QPointF origin, const QColor& colour);
    // The same for `count` glyphs of `font` held elsewhere.
    void draw(const QRawFont& font, const quint32* glyphs, const QPointF* positions,
              std::size_t count, QPointF origin, const QColor& colour);
    // Whether nothing between these two heights (logical pixels) is inside the clip: a line drawn
    // strip by strip is mostly outside all strips but one or two.
    bool misses_rows(qreal top, qreal bottom) const {
        return top * scale_ + dy_ > clip_.bottom() + 1 || bottom * scale_ + dy_ < clip_.top();
    }

private:
    GlyphBlitter() = default;

    std::uint32_t* pixels_ = nullptr;
    std::ptrdiff_t stride_ = 0;
    QRect clip_;
    qreal scale_ = 1;
    qreal dx_ = 0;
    qreal dy_ = 0;
    qreal opacity_ = 1;
};

} // namespace korvan::ui
