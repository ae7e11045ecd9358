#include "scene.hpp"

#include "glyph_blit.hpp"
#include "text_impl.hpp"

#include <QPainterPath>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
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

float op_top(const PaintOp& op) {
    return op.kind == PaintOp::Kind::Line ? op.origin.y : op.quad.bounds.origin.y;
}

// What an operation draws apart from how far down it is.
std::size_t hash_content(const PaintOp& op) {
    PaintOp level = op;
    if (level.kind == PaintOp::Kind::Line) {
        level.origin.y = 0;
    } else {
        level.quad.bounds.origin.y = 0;
    }
    return hash_op(level);
}

// `a` draws what `b` drew, `offset` lower, under the same clip.
bool same_content(const PaintOp& a, const PaintOp& b, float offset) {
    PaintOp moved = b;
    if (moved.kind == PaintOp::Kind::Line) {
        moved.origin.y += offset;
    } else {
        moved.quad.bounds.origin.y += offset;
    }
    return same_op(a, moved);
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
    // Grid text in each run's own font goes straight into the image; glyphs of other fonts
    // (colour emoji among them) through Qt.
    std::optional<GlyphBlitter> blitter;
    if (!line.grid.empty()) {
        blitter = GlyphBlitter::for_painter(p, clip);
    }
    // The line's glyphs lie within its ink, wherever that reaches.
    const bool rows_missed =
        blitter && (line.ink.isEmpty() ||
                    blitter->misses_rows(top + static_cast<float>(line.ink.top()) - kInkRoom,
                                         top + static_cast<float>(line.ink.bottom()) + kInkRoom));
    for (const auto& run : line.runs) {
        const QColor colour = line.grid.empty() ? to_qcolor(run.color) : run.ink;
        const QPointF glyph_origin(origin.x, top + run.shift);
        bool pen_set = false;
        if (line.grid.empty()) {
            p.setPen(colour);
            for (const QGlyphRun& glyphs : run.glyphs) {
                p.drawGlyphRun(glyph_origin, glyphs);
            }
        }
        for (std::uint32_t g = run.first_group;
             g < run.first_group + run.group_count && g < line.groups.size(); ++g) {
            const ShapedLine::Impl::GlyphGroup& group = line.groups[g];
            if (blitter && !group.fallback) {
                if (!rows_missed) {
                    blitter->draw(group.font, line.glyph_indexes.data() + group.start,
                                  line.glyph_positions.data() + group.start, group.count,
                                  glyph_origin, colour);
                }
                continue;
            }
            if (!pen_set) {
                p.setPen(colour);
                pen_set = true;
            }
            p.drawGlyphRun(glyph_origin, line.glyph_run(group));
        }
        const float run_baseline = baseline + run.baseline_shift;
        if (run.underline) {
            const float y = run_baseline + std::max(1.0f, run.underline_offset);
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
            const float y = run_baseline - run.strikeout_offset;
            p.fillRect(QRectF(origin.x + run.x_start, y - run.strikethrough->thickness / 2,
                              run.x_end - run.x_start, run.strikethrough->thickness),
                       to_qcolor(run.strikethrough->color));
        }
    }
}

void Scene::begin_frame() {
    // The frame before the last one goes once this one is shown: letting go of its images and
    // lines is not worth holding the frame up for.
    std::swap(recorded_, retired_);
    recorded_.clear();
    recorded_.reserve(retired_.size());
    replaced_.reset();
    ++recorded_frame_;
}

void Scene::drop_retired() {
    retired_.clear();
}

void Scene::replace_in_shown(const std::vector<Replacement>& replacements) {
    std::vector<PaintOp> ops;
    ops.reserve(shown_.size() + recorded_.size());
    std::size_t at = 0;
    const auto copy_shown = [&](std::size_t end) {
        ops.insert(ops.end(), shown_.begin() + static_cast<std::ptrdiff_t>(at),
                   shown_.begin() + static_cast<std::ptrdiff_t>(end));
    };
    for (const Replacement& part : replacements) {
        copy_shown(part.shown_begin);
        std::move(recorded_.begin() + static_cast<std::ptrdiff_t>(part.recorded_begin),
                  recorded_.begin() + static_cast<std::ptrdiff_t>(part.recorded_end),
                  std::back_inserter(ops));
        at = part.shown_end;
    }
    copy_shown(shown_.size());
    recorded_ = std::move(ops);
    replaced_ = replacements;
}

QRegion Scene::damage(const SurfaceId& surface, QSize viewport, qreal scale) {
    const QRect whole(QPoint(0, 0), viewport);
    const int step = damage_step(scale);
    scroll_.reset();
    if (!(surface == surface_) || surface.kind == SurfaceId::Kind::None || step == 0) {
        last_damage_ = QRegion(whole);
        return last_damage_;
    }

    constexpr std::int64_t kNone = -1;
    // For each recorded operation, the shown one it equals, if any; the shown ones taken.
    std::vector<std::int64_t> equal_to(recorded_.size(), kNone);
    std::vector<bool> taken(shown_.size(), false);
    // Which operations are looked for by what they are: all of them, or, in a frame that
    // replaced parts of the one shown, those parts alone (the rest is the shown one's, in place).
    std::vector<bool> compared(recorded_.size(), true);
    std::vector<bool> comparable(shown_.size(), true);
    if (replaced_) {
        std::fill(compared.begin(), compared.end(), false);
        std::fill(comparable.begin(), comparable.end(), false);
        std::size_t shown_at = 0;
        std::size_t recorded_at = 0;
        const auto keep = [&](std::size_t shown_end) {
            for (; shown_at < shown_end; ++shown_at, ++recorded_at) {
                equal_to[recorded_at] = static_cast<std::int64_t>(shown_at);
                taken[shown_at] = true;
            }
        };
        for (const Replacement& part : *replaced_) {
            keep(part.shown_begin);
            for (; shown_at < part.shown_end; ++shown_at) {
                comparable[shown_at] = true;
            }
            for (std::size_t k = part.recorded_begin; k < part.recorded_end; ++k) {
                compared[recorded_at++] = true;
            }
        }
        keep(shown_.size());
    }
    // Every shown operation looked for by hash, in paint order within a hash.
    std::vector<std::pair<std::size_t, std::uint32_t>> shown_by_hash;
    shown_by_hash.reserve(shown_.size());
    for (std::uint32_t i = 0; i < shown_.size(); ++i) {
        if (comparable[i]) {
            shown_by_hash.emplace_back(hash_op(shown_[i]), i);
        }
    }
    std::sort(shown_by_hash.begin(), shown_by_hash.end());
    for (std::size_t i = 0; i < recorded_.size(); ++i) {
        if (!compared[i]) {
            continue;
        }
        const PaintOp& op = recorded_[i];
        const std::size_t hash = hash_op(op);
        auto it = std::lower_bound(shown_by_hash.begin(), shown_by_hash.end(),
                                   std::pair<std::size_t, std::uint32_t>{hash, 0});
        for (; it != shown_by_hash.end() && it->first == hash; ++it) {
            if (!taken[it->second] && same_op(shown_[it->second], op)) {
                equal_to[i] = it->second;
                taken[it->second] = true;
                break;
            }
        }
    }
    // An operation kept from the last frame but now painted before one that was painted after it
    // changed places with it: where they overlap (within its own extent) the order changed.
    std::vector<bool> reordered(recorded_.size(), false);
    std::int64_t latest_match = kNone;
    for (std::size_t i = 0; i < recorded_.size(); ++i) {
        if (equal_to[i] == kNone) {
            continue;
        }
        reordered[i] = equal_to[i] < latest_match;
        latest_match = std::max(latest_match, equal_to[i]);
    }

    // What moved by one vertical offset (output scrolling a pane) is copied within the surface.
    std::vector<std::int64_t> moved_from(recorded_.size(), kNone);
    if (const auto scroll = find_scroll(equal_to, taken, reordered, moved_from, whole, step)) {
        scroll_ = scroll;
    }
    std::vector<QRect> rects;
    // One logical pixel more on every side for antialiased edges, then out to whole steps.
    const auto damaged = [&](const Bounds& extent) {
        const auto down = [&](float v) {
            return static_cast<int>(std::floor((v - 1) / step)) * step;
        };
        const auto up = [&](float v) { return static_cast<int>(std::ceil((v + 1) / step)) * step; };
        return QRect(QPoint(down(extent.left()), down(extent.top())),
                     QPoint(up(extent.right()) - 1, up(extent.bottom()) - 1))
            .intersected(whole);
    };
    const auto add = [&](const Bounds& extent) {
        if (extent.is_empty()) {
            return;
        }
        if (const QRect rect = damaged(extent); !rect.isEmpty()) {
            rects.push_back(rect);
        }
    };
    // Moved operations are drawn again, where they were and where they are, only where the copy
    // does not reach (its edges lie within whole pixels of theirs).
    QRegion moved;
    for (std::size_t i = 0; i < recorded_.size(); ++i) {
        if (moved_from[i] != kNone) {
            const Bounds before = shown_[static_cast<std::size_t>(moved_from[i])].extent;
            for (const Bounds& extent : {recorded_[i].extent, before}) {
                if (extent.is_empty()) {
                    continue;
                }
                QRegion part(damaged(extent));
                if (scroll_) {
                    part -= scroll_->area;
                }
                moved += part;
            }
        } else if (equal_to[i] == kNone || reordered[i]) {
            add(recorded_[i].extent);
        }
    }
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        if (!taken[i]) {
            add(shown_[i].extent);
        }
    }

    for (const QRect& rect : moved) {
        rects.push_back(rect);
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

std::optional<Scene::Scroll> Scene::find_scroll(std::vector<std::int64_t>& equal_to,
                                                std::vector<bool>& taken,
                                                std::vector<bool>& reordered,
                                                std::vector<std::int64_t>& moved_from,
                                                const QRect& whole, int step) const {
    constexpr std::int64_t kNone = -1;
    // Shown operations left over, by what they draw wherever they are.
    std::unordered_map<std::size_t, std::vector<std::uint32_t>> left_over;
    for (std::uint32_t i = 0; i < shown_.size(); ++i) {
        if (!taken[i]) {
            left_over[hash_content(shown_[i])].push_back(i);
        }
    }
    if (left_over.empty()) {
        return std::nullopt;
    }
    // The offset most of the changed operations moved by.
    std::unordered_map<float, int> votes;
    for (std::size_t i = 0; i < recorded_.size(); ++i) {
        if (equal_to[i] != kNone) {
            continue;
        }
        const auto found = left_over.find(hash_content(recorded_[i]));
        if (found == left_over.end()) {
            continue;
        }
        // Each offset it could have moved by counts once; runs of equal operations (fills
        // of one colour) are looked at only so far.
        constexpr std::size_t kMostCandidates = 16;
        for (std::size_t k = 0; k < found->second.size() && k < kMostCandidates; ++k) {
            const std::uint32_t j = found->second[k];
            const float offset = op_top(recorded_[i]) - op_top(shown_[j]);
            if (offset != 0 && same_content(recorded_[i], shown_[j], offset)) {
                ++votes[offset];
            }
        }
    }
    float offset = 0;
    int most = 0;
    for (const auto& [candidate, count] : votes) {
        if (count > most) {
            offset = candidate;
            most = count;
        }
    }
    // A few moved operations are not worth a copy; an offset off the damage grid cannot be one.
    constexpr int kFewestMoved = 4;
    if (most < kFewestMoved || std::fmod(offset, static_cast<float>(step)) != 0) {
        return std::nullopt;
    }

    // Pair every operation with a shown one it equals moved by the offset, even one it also
    // equals in place (a row of one colour that scrolled onto a row of the same colour): what
    // scrolled is then moved as one piece.
    std::unordered_map<std::size_t, std::vector<std::uint32_t>> by_content;
    for (std::uint32_t j = 0; j < shown_.size(); ++j) {
        by_content[hash_content(shown_[j])].push_back(j);
    }
    std::vector<bool> paired(shown_.size(), false);
    Bounds area;
    bool first = true;
    for (std::size_t i = 0; i < recorded_.size(); ++i) {
        const auto found = by_content.find(hash_content(recorded_[i]));
        if (found == by_content.end()) {
            continue;
        }
        for (const std::uint32_t j : found->second) {
            if (!paired[j] && op_top(recorded_[i]) - op_top(shown_[j]) == offset &&
                same_content(recorded_[i], shown_[j], offset)) {
                paired[j] = true;
                moved_from[i] = j;
                const Bounds& extent = recorded_[i].extent;
                area = first ? extent
                             : Bounds::from_corners({std::min(area.left(), extent.left()),
                                                     std::min(area.top(), extent.top())},
                                                    {std::max(area.right(), extent.right()),
                                                     std::max(area.bottom(), extent.bottom())});
                first = false;
                break;
            }
        }
    }
    // Matches in place that the pairing broke: on either side, the operation is now changed.
    for (std::size_t i = 0; i < recorded_.size(); ++i) {
        if (equal_to[i] == kNone) {
            continue;
        }
        if (moved_from[i] != kNone || paired[static_cast<std::size_t>(equal_to[i])]) {
            taken[static_cast<std::size_t>(equal_to[i])] = false;
            equal_to[i] = kNone;
            reordered[i] = false;
        }
    }
    const Point shift{0, offset};
    const Bounds surface{{0, 0},
                         {static_cast<float>(whole.width()), static_cast<float>(whole.height())}};
    // The copy reads from inside the surface and writes inside it, within every moved
    // operation's clip where it was and where it is.
    area = area.intersect(surface).intersect(surface.offset(shift));
    for (std::size_t i = 0; i < recorded_.size(); ++i) {
        if (moved_from[i] != kNone) {
            area = area.intersect(recorded_[i].clip).intersect(recorded_[i].clip.offset(shift));
        }
    }
    // Whatever else is drawn where the copy writes, or was drawn where it reads, is cut out of
    // it, from above or below, whichever keeps more. A plain fill over all of both places looks
    // the same moved, and stays.
    const auto uniform_over_both = [&](const PaintOp& op) {
        return op.kind == PaintOp::Kind::Quad && op.quad.corner_radii.is_zero() &&
               !(op.quad.border_color && !op.quad.border_color->is_transparent() &&
                 !(op.quad.border_widths == Edges<float>{})) &&
               op.extent.intersect(area) == area &&
               op.extent.intersect(area.offset({0, -offset})) == area.offset({0, -offset});
    };
    const auto cut = [&](Bounds extent) {
        // A pixel's margin for antialiased edges.
        extent = Bounds{{extent.left() - 1, extent.top() - 1},
                        {extent.size.width + 2, extent.size.height + 2}};
        if (extent.intersect(area).is_empty()) {
            return;
        }
        const float above = extent.top() - area.top();
        const float below = area.bottom() - extent.bottom();
        if (above >= below) {
            area.size.height = std::max(0.0f, above);
        } else {
            area = Bounds{{area.left(), extent.bottom()}, {area.size.width, std::max(0.0f, below)}};
        }
    };
    for (std::size_t i = 0; i < recorded_.size() && !area.is_empty(); ++i) {
        if (moved_from[i] != kNone) {
            continue;
        }
        if (equal_to[i] != kNone && uniform_over_both(recorded_[i])) {
            continue;
        }
        cut(recorded_[i].extent);
        if (equal_to[i] != kNone) {
            cut(recorded_[i].extent.offset(shift));
        }
    }
    for (std::size_t j = 0; j < shown_.size() && !area.is_empty(); ++j) {
        if (!taken[j] && !paired[j]) {
            cut(shown_[j].extent.offset(shift));
        }
    }
    // Whole steps inside what is left.
    const auto up = [&](float v) { return static_cast<int>(std::ceil(v / step)) * step; };
    const auto down = [&](float v) { return static_cast<int>(std::floor(v / step)) * step; };
    const QRect copy(QPoint(up(area.left()), up(area.top())),
                     QPoint(down(area.right()) - 1, down(area.bottom()) - 1));
    if (area.is_empty() || copy.isEmpty()) {
        return std::nullopt;
    }
    // What is drawn inside the copy keeps its order: moved operations and the fills under them.
    const Bounds inside{{static_cast<float>(copy.x()), static_cast<float>(copy.y())},
                        {static_cast<float>(copy.width()), static_cast<float>(copy.height())}};
    std::int64_t latest = kNone;
    for (std::size_t i = 0; i < recorded_.size(); ++i) {
        if (recorded_[i].extent.intersect(inside).is_empty()) {
            continue;
        }
        const std::int64_t was = moved_from[i] != kNone ? moved_from[i] : equal_to[i];
        if (was == kNone || was < latest || (equal_to[i] != kNone && reordered[i])) {
            return std::nullopt;
        }
        latest = was;
    }
    for (std::size_t j = 0; j < shown_.size(); ++j) {
        if (paired[j]) {
            taken[j] = true;
        }
    }
    return Scroll{copy, static_cast<int>(offset)};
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
    // An opaque plain fill over all of it (a window's, a pane's, a terminal's background) leaves
    // nothing of what was painted before it, nor of the clear: drawing starts at the last one.
    const auto covers = [&](const PaintOp& op) {
        const Bounds& b = op.quad.bounds;
        return op.kind == PaintOp::Kind::Quad && op.opacity == 1 &&
               op.quad.corner_radii.is_zero() && op.quad.background && op.quad.background->a >= 1 &&
               op.clip.left() <= area.left() && op.clip.top() <= area.top() &&
               op.clip.right() >= area.right() && op.clip.bottom() >= area.bottom() &&
               b.left() <= area.left() && b.top() <= area.top() && b.right() >= area.right() &&
               b.bottom() >= area.bottom();
    };
    const auto last_cover = std::find_if(recorded_.rbegin(), recorded_.rend(), covers);
    const auto begin = last_cover == recorded_.rend() ? recorded_.begin() : last_cover.base() - 1;
    if (last_cover == recorded_.rend()) {
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect, Qt::transparent);
    }
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    std::optional<Bounds> clip;
    QRectF clip_rect = rect;
    float opacity = 1;
    for (auto it = begin; it != recorded_.end(); ++it) {
        const PaintOp& op = *it;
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

void scroll_image(QImage& image, const Scene::Scroll& scroll) {
    const qreal scale = image.devicePixelRatio();
    const auto device = [&](int v) { return static_cast<int>(std::lround(v * scale)); };
    const int left = device(scroll.area.left());
    const int width = std::min(device(scroll.area.right() + 1), image.width()) - left;
    const int top = device(scroll.area.top());
    const int bottom = std::min(device(scroll.area.bottom() + 1), image.height());
    const int offset = device(scroll.offset);
    if (width <= 0 || left < 0 || top < 0) {
        return;
    }
    const auto bytes = static_cast<std::size_t>(width) * 4;
    const auto copy_row = [&](int y) {
        const int from = y - offset;
        if (from >= 0 && from < image.height()) {
            std::memmove(image.scanLine(y) + left * 4, image.constScanLine(from) + left * 4, bytes);
        }
    };
    // Moving up reads rows below: top to bottom; moving down the other way.
    if (offset < 0) {
        for (int y = top; y < bottom; ++y) {
            copy_row(y);
        }
    } else {
        for (int y = bottom - 1; y >= top; --y) {
            copy_row(y);
        }
    }
}

void Scene::shown_on(const SurfaceId& surface) {
    surface_ = surface;
    shown_frame_ = recorded_frame_;
    std::swap(shown_, recorded_);
}

} // namespace korvan::ui
