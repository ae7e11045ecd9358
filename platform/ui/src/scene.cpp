#include "scene.hpp"

#include "glyph_blit.hpp"
#include "text_impl.hpp"

#include <QPainterPath>

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

namespace korvan::ui {

namespace {

QColor to_qcolor(const Hsla& colour) {
    const Rgba8 c = colour.to_rgba8();
    return QColor(c.r, c.g, c.b, c.a);
}

QRectF to_qrect(const Bounds& b) {
    return QRectF(b.origin.x, b.origin.y, b.size.width, b.size.height);
}

// A rectangle with its own radius at each corner, each limited to half the shorter side.
QPainterPath rounded_path(const QRectF& rect, Corners radii) {
    QPainterPath path;
    const qreal limit = std::min(rect.width(), rect.height()) / 2;
    const qreal tl = std::clamp<qreal>(radii.top_left, 0, limit);
    const qreal tr = std::clamp<qreal>(radii.top_right, 0, limit);
    const qreal br = std::clamp<qreal>(radii.bottom_right, 0, limit);
    const qreal bl = std::clamp<qreal>(radii.bottom_left, 0, limit);
    path.moveTo(rect.left() + tl, rect.top());
    path.lineTo(rect.right() - tr, rect.top());
    if (tr > 0) {
        path.arcTo(rect.right() - 2 * tr, rect.top(), 2 * tr, 2 * tr, 90, -90);
    }
    path.lineTo(rect.right(), rect.bottom() - br);
    if (br > 0) {
        path.arcTo(rect.right() - 2 * br, rect.bottom() - 2 * br, 2 * br, 2 * br, 0, -90);
    }
    path.lineTo(rect.left() + bl, rect.bottom());
    if (bl > 0) {
        path.arcTo(rect.left(), rect.bottom() - 2 * bl, 2 * bl, 2 * bl, 270, -90);
    }
    path.lineTo(rect.left(), rect.top() + tl);
    if (tl > 0) {
        path.arcTo(rect.left(), rect.top(), 2 * tl, 2 * tl, 180, -90);
    }
    path.closeSubpath();
    return path;
}

// A disc of `radius` device pixels in one colour, whose quarters are the corners of rounded fills:
// rasterising a rounded path with antialiasing costs several times more than four small images.
const QImage& corner_disc(int radius, QRgb colour) {
    static std::unordered_map<std::uint64_t, QImage> discs;
    const std::uint64_t key = (std::uint64_t(radius) << 32) | colour;
    auto it = discs.find(key);
    if (it == discs.end()) {
        // Radii and colours come from styles: a handful. The bound keeps a runaway caller in check.
        constexpr std::size_t most_discs = 512;
        if (discs.size() >= most_discs) {
            discs.clear();
        }
        QImage disc(2 * radius, 2 * radius, QImage::Format_ARGB32_Premultiplied);
        disc.fill(Qt::transparent);
        QPainter painter(&disc);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(colour));
        painter.drawEllipse(QRectF(0, 0, 2 * radius, 2 * radius));
        painter.end();
        it = discs.emplace(key, std::move(disc)).first;
    }
    return it->second;
}

// A rectangle with the same radius at every corner: a cross of plain fills and four quarter discs.
void fill_rounded(QPainter& p, const QRectF& rect, float radius, const QColor& colour) {
    const qreal scale = p.device()->devicePixelRatioF();
    const qreal r = std::min<qreal>({radius, rect.width() / 2, rect.height() / 2});
    const int device_radius = static_cast<int>(std::lround(r * scale));
    if (device_radius < 1) {
        p.fillRect(rect, colour);
        return;
    }
    const qreal rr = device_radius / scale;
    p.fillRect(QRectF(rect.left() + rr, rect.top(), rect.width() - 2 * rr, rect.height()), colour);
    p.fillRect(QRectF(rect.left(), rect.top() + rr, rr, rect.height() - 2 * rr), colour);
    p.fillRect(QRectF(rect.right() - rr, rect.top() + rr, rr, rect.height() - 2 * rr), colour);
    const QImage& disc = corner_disc(device_radius, colour.rgba());
    const qreal d = device_radius;
    p.drawImage(QRectF(rect.left(), rect.top(), rr, rr), disc, QRectF(0, 0, d, d));
    p.drawImage(QRectF(rect.right() - rr, rect.top(), rr, rr), disc, QRectF(d, 0, d, d));
    p.drawImage(QRectF(rect.left(), rect.bottom() - rr, rr, rr), disc, QRectF(0, d, d, d));
    p.drawImage(QRectF(rect.right() - rr, rect.bottom() - rr, rr, rr), disc, QRectF(d, d, d, d));
}

// ---- Comparing operations ----

std::size_t mix(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t bits(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

std::size_t hash_bounds(std::size_t seed, const Bounds& b) {
    seed = mix(seed, bits(b.origin.x));
    seed = mix(seed, bits(b.origin.y));
    seed = mix(seed, bits(b.size.width));
    return mix(seed, bits(b.size.height));
}

std::size_t hash_colour(std::size_t seed, const std::optional<Hsla>& c) {
    if (!c) {
        return mix(seed, 1);
    }
    seed = mix(seed, bits(c->h));
    seed = mix(seed, bits(c->s));
    seed = mix(seed, bits(c->l));
    return mix(seed, bits(c->a));
}

std::size_t hash_op(const PaintOp& op) {
    std::size_t seed = static_cast<std::size_t>(op.kind);
    seed = mix(seed, bits(op.opacity));
    seed = hash_bounds(seed, op.clip);
    switch (op.kind) {
    case PaintOp::Kind::Quad: {
        const Quad& q = op.quad;
        seed = hash_bounds(seed, q.bounds);
        seed = hash_colour(seed, q.background);
        seed = hash_colour(seed, q.border_color);
        seed = mix(seed, bits(q.border_widths.top) ^ (bits(q.border_widths.bottom) << 31));
        seed = mix(seed, bits(q.border_widths.left) ^ (bits(q.border_widths.right) << 31));
        seed = mix(seed, bits(q.corner_radii.top_left) ^ (bits(q.corner_radii.bottom_right) << 31));
        return mix(seed, bits(q.corner_radii.top_right) ^ (bits(q.corner_radii.bottom_left) << 31));
    }
    case PaintOp::Kind::Line:
        seed = mix(seed, std::hash<const void*>{}(op.line.impl()));
        seed = mix(seed, bits(op.origin.x));
        seed = mix(seed, bits(op.origin.y));
        return mix(seed, bits(op.line_height));
    case PaintOp::Kind::Image:
        seed = hash_bounds(seed, op.quad.bounds);
        seed = mix(seed, static_cast<std::size_t>(op.image.cacheKey()));
        return mix(seed, op.image_at_origin ? 1 : 0);
    }
    return seed;
}

// Equal operations draw the same pixels: a line by its shaped text (shared, never changed once
// shaped), an image by its cache key (new whenever its pixels change).
bool same_op(const PaintOp& a, const PaintOp& b) {
    if (a.kind != b.kind || a.opacity != b.opacity || a.clip != b.clip) {
        return false;
    }
    switch (a.kind) {
    case PaintOp::Kind::Quad:
        return a.quad.bounds == b.quad.bounds && a.quad.background == b.quad.background &&
               a.quad.border_widths == b.quad.border_widths &&
               a.quad.border_color == b.quad.border_color &&
               a.quad.corner_radii == b.quad.corner_radii;
    case PaintOp::Kind::Line:
        return a.line.impl() == b.line.impl() && a.origin == b.origin &&
               a.line_height == b.line_height;
    case PaintOp::Kind::Image:
        return a.quad.bounds == b.quad.bounds && a.image.cacheKey() == b.image.cacheKey() &&
               a.image_at_origin == b.image_at_origin;
    }
    return false;
}

// Damage is kept in steps of this many logical pixels, the fewest (up to 8) that are also a whole
// number of device pixels, so a damaged rectangle's edges fall between device pixels; none at an
// odd scale, where every frame is drawn whole.
int damage_step(qreal scale) {
    for (int step = 1; step <= 8; ++step) {
        const qreal device = step * scale;
        if (std::abs(device - std::round(device)) < 1e-3) {
            return step;
        }
    }
    return 0;
}

// Past this many separate rectangles the damage is their bounding box: clipping to each one costs
// a pass over the operations.
constexpr int kMostDamageRects = 24;

// Bytes of pixels drawn at a time: half of a core's level-2 cache on the machines at hand.
constexpr qreal kStripBytes = 256 * 1024;

} // namespace

void draw_quad(QPainter& p, const Quad& quad) {
    if (quad.bounds.is_empty()) {
        return;
    }
    const QRectF rect = to_qrect(quad.bounds);
    const Edges<float>& widths = quad.border_widths;
    const bool has_border =
        quad.border_color && !quad.border_color->is_transparent() &&
        (widths.top > 0 || widths.right > 0 || widths.bottom > 0 || widths.left > 0);
    if (quad.corner_radii.is_zero()) {
        if (quad.background && !quad.background->is_transparent()) {
            p.fillRect(rect, to_qcolor(*quad.background));
        }
        if (has_border) {
            const QColor colour = to_qcolor(*quad.border_color);
            p.fillRect(QRectF(rect.left(), rect.top(), rect.width(), widths.top), colour);
            p.fillRect(
                QRectF(rect.left(), rect.bottom() - widths.bottom, rect.width(), widths.bottom),
                colour);
            p.fillRect(QRectF(rect.left(), rect.top() + widths.top, widths.left,
                              rect.height() - widths.top - widths.bottom),
                       colour);
            p.fillRect(QRectF(rect.right() - widths.right, rect.top() + widths.top, widths.right,
                              rect.height() - widths.top - widths.bottom),
                       colour);
        }
        return;
    }
    const Corners& radii = quad.corner_radii;
    const bool uniform = radii.top_left == radii.top_right && radii.top_left == radii.bottom_left &&
                         radii.top_left == radii.bottom_right;
    if (uniform && !has_border) {
        if (quad.background && !quad.background->is_transparent()) {
            fill_rounded(p, rect, radii.top_left, to_qcolor(*quad.background));
        }
        return;
    }
    const QPainterPath outer = rounded_path(rect, quad.corner_radii);
    if (quad.background && !quad.background->is_transparent()) {
        p.fillPath(outer, to_qcolor(*quad.background));
    }
    if (has_border) {
        const QRectF inner_rect =
            rect.adjusted(widths.left, widths.top, -widths.right, -widths.bottom);
        const float inset = std::max({widths.top, widths.right, widths.bottom, widths.left});
        const Corners& r = quad.corner_radii;
        const Corners inner_radii{
            std::max(0.0f, r.top_left - inset), std::max(0.0f, r.top_right - inset),
            std::max(0.0f, r.bottom_right - inset), std::max(0.0f, r.bottom_left - inset)};
        p.fillPath(outer.subtracted(rounded_path(inner_rect, inner_radii)),
                   to_qcolor(*quad.border_color));
    }
}

void draw_shaped_line(QPainter& p, const ShapedLine::Impl& line, Point origin, float line_height,
                      const QRectF* clip) {
    // The line's box is centred in the line height; glyph positions already hold the ascent.
    const float top = origin.y + (line_height - (line.ascent + line.descent)) / 2;
    const float baseline = top + line.ascent;
    for (const auto& run : line.runs) {
        if (run.background && !run.background->is_transparent()) {
            p.fillRect(
                QRectF(origin.x + run.x_start, origin.y, run.x_end - run.x_start, line_height),
                to_qcolor(*run.background));
        }
    }
    // Grid text in the grid's own font goes straight into the image; glyphs of other fonts
    // (colour emoji among them) through Qt.
    std::optional<GlyphBlitter> blitter;
    if (!line.grid.empty() && !line.fallback) {
        blitter = GlyphBlitter::for_painter(p, clip);
    }
    for (const auto& run : line.runs) {
        const QColor colour = to_qcolor(run.color);
        if (blitter) {
            for (const QGlyphRun& glyphs : run.glyphs) {
                blitter->draw(glyphs, QPointF(origin.x, top), colour);
            }
        } else {
            p.setPen(colour);
            for (const QGlyphRun& glyphs : run.glyphs) {
                p.drawGlyphRun(QPointF(origin.x, top), glyphs);
            }
        }
        if (run.underline) {
            const float y = baseline + std::max(1.0f, run.underline_offset);
            const QColor colour = to_qcolor(run.underline->color);
            if (run.underline->wavy) {
                QPainterPath wave;
                const float amplitude = std::max(1.0f, run.underline->thickness);
                wave.moveTo(origin.x + run.x_start, y);
                for (float x = run.x_start; x < run.x_end; x += 2) {
                    const float phase = (x - run.x_start) / 4 * 3.14159265f;
                    wave.lineTo(origin.x + x + 2, y + amplitude * std::sin(phase));
                }
                p.strokePath(wave, QPen(colour, run.underline->thickness));
            } else {
                p.fillRect(QRectF(origin.x + run.x_start, y - run.underline->thickness / 2,
                                  run.x_end - run.x_start, run.underline->thickness),
                           colour);
            }
        }
        if (run.strikethrough) {
            const float y = baseline - run.strikeout_offset;
            p.fillRect(QRectF(origin.x + run.x_start, y - run.strikethrough->thickness / 2,
                              run.x_end - run.x_start, run.strikethrough->thickness),
                       to_qcolor(run.strikethrough->color));
        }
    }
}

void Scene::begin_frame() {
    const std::size_t expected = recorded_.size();
    recorded_.clear();
    recorded_.reserve(expected);
}

QRegion Scene::damage(const SurfaceId& surface, QSize viewport, qreal scale) {
    const QRect whole(QPoint(0, 0), viewport);
    const int step = damage_step(scale);
    if (!(surface == surface_) || surface.kind == SurfaceId::Kind::None || step == 0) {
        last_damage_ = QRegion(whole);
        return last_damage_;
    }

    std::vector<QRect> rects;
    const auto add = [&](const Bounds& extent) {
        if (extent.is_empty()) {
            return;
        }
        // One logical pixel more on every side for antialiased edges, then out to whole steps.
        const auto down = [&](float v) {
            return static_cast<int>(std::floor((v - 1) / step)) * step;
        };
        const auto up = [&](float v) { return static_cast<int>(std::ceil((v + 1) / step)) * step; };
        const QRect rect = QRect(QPoint(down(extent.left()), down(extent.top())),
                                 QPoint(up(extent.right()) - 1, up(extent.bottom()) - 1))
                               .intersected(whole);
        if (!rect.isEmpty()) {
            rects.push_back(rect);
        }
    };

    // Every shown operation by hash, in paint order within a hash.
    std::vector<std::pair<std::size_t, std::uint32_t>> shown_by_hash;
    shown_by_hash.reserve(shown_.size());
    for (std::uint32_t i = 0; i < shown_.size(); ++i) {
        shown_by_hash.emplace_back(hash_op(shown_[i]), i);
    }
    std::sort(shown_by_hash.begin(), shown_by_hash.end());
    std::vector<bool> matched(shown_.size(), false);
    // An operation kept from the last frame but now painted before one that was painted after it
    // changed places with it: where they overlap (within its own extent) the order changed.
    std::int64_t latest_match = -1;
    for (const PaintOp& op : recorded_) {
        const std::size_t hash = hash_op(op);
        auto it = std::lower_bound(shown_by_hash.begin(), shown_by_hash.end(),
                                   std::pair<std::size_t, std::uint32_t>{hash, 0});
        std::int64_t found = -1;
        for (; it != shown_by_hash.end() && it->first == hash; ++it) {
            if (!matched[it->second] && same_op(shown_[it->second], op)) {
                found = it->second;
                break;
            }
        }
        if (found < 0) {
            add(op.extent);
            continue;
        }
        matched[static_cast<std::size_t>(found)] = true;
        if (found < latest_match) {
            add(op.extent);
        }
        latest_match = std::max(latest_match, found);
    }
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        if (!matched[i]) {
            add(shown_[i].extent);
        }
    }

    QRegion region;
    if (static_cast<int>(rects.size()) > kMostDamageRects) {
        QRect box;
        for (const QRect& rect : rects) {
            box = box.united(rect);
        }
        region = QRegion(box);
    } else {
        for (const QRect& rect : rects) {
            region += rect;
        }
        if (region.rectCount() > kMostDamageRects) {
            region = QRegion(region.boundingRect());
        }
    }
    last_damage_ = region;
    return region;
}

void Scene::draw(QPainter& painter, const QRegion& region) const {
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    const qreal scale = painter.device()->devicePixelRatioF();
    const int step = std::max(1, damage_step(scale));
    for (const QRect& rect : region) {
        // A tall rectangle is drawn in strips that fit a core's cache: clearing, filling and
        // blending text over one strip at a time touches each pixel while it is still near.
        const qreal strip_pixels = kStripBytes / 4.0 / std::max<qreal>(1, rect.width() * scale);
        const int strip = std::max(step, static_cast<int>(strip_pixels / scale) / step * step);
        for (int top = rect.top(); top <= rect.bottom(); top += strip) {
            draw_strip(painter, QRect(rect.left(), top, rect.width(),
                                      std::min(strip, rect.bottom() + 1 - top)));
        }
    }
    painter.setClipping(false);
    painter.setOpacity(1);
}

void Scene::draw_strip(QPainter& painter, const QRect& rect) const {
    const Bounds area{{static_cast<float>(rect.x()), static_cast<float>(rect.y())},
                      {static_cast<float>(rect.width()), static_cast<float>(rect.height())}};
    painter.setClipRect(rect);
    painter.setOpacity(1);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect, Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    std::optional<Bounds> clip;
    QRectF clip_rect = rect;
    float opacity = 1;
    for (const PaintOp& op : recorded_) {
        if (op.extent.intersect(area).is_empty()) {
            continue;
        }
        if (!clip || !(*clip == op.clip)) {
            clip = op.clip;
            clip_rect = to_qrect(op.clip.intersect(area));
            painter.setClipRect(clip_rect);
        }
        if (op.opacity != opacity) {
            opacity = op.opacity;
            painter.setOpacity(opacity);
        }
        switch (op.kind) {
        case PaintOp::Kind::Quad:
            draw_quad(painter, op.quad);
            break;
        case PaintOp::Kind::Line:
            draw_shaped_line(painter, *op.line.impl(), op.origin, op.line_height, &clip_rect);
            break;
        case PaintOp::Kind::Image:
            if (op.image_at_origin) {
                painter.drawImage(QPointF(op.quad.bounds.origin.x, op.quad.bounds.origin.y),
                                  op.image);
            } else {
                painter.drawImage(to_qrect(op.quad.bounds), op.image);
            }
            break;
        }
    }
}

void Scene::shown_on(const SurfaceId& surface) {
    surface_ = surface;
    std::swap(shown_, recorded_);
}

} // namespace korvan::ui
