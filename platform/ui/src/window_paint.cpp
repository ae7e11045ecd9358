// The window's paint and damage: what elements paint during a frame, recorded into the scene
// (quads, shaped lines, kept layers, icons), and where the last frame drew again or scrolled.

#include "scene.hpp"
#include "text_impl.hpp"
#include "window_platform.hpp"

#include <korvan/ui/assets.hpp>
#include <korvan/ui/window.hpp>

#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace korvan::ui {

// Each paint call takes one of two routes. With a painter set it draws straight away; otherwise,
// while a frame is being recorded, it builds a PaintOp that record() stamps with the current
// opacity and clip and adds to the scene. Kept layers join the two: paint_layer sets a painter on
// its own image while its callback runs, so paint calls nested in it land in that image, which
// then goes into the scene as a single operation. Pushes and pops of opacity must pair up, since
// the top of the stack is read without a check for empty.
void Window::push_opacity(float opacity) {
    opacities_.push_back(opacities_.back() * opacity);
    if (painter_ != nullptr) {
        painter_->setOpacity(opacities_.back());
    }
}

void Window::pop_opacity() {
    opacities_.pop_back();
    if (painter_ != nullptr) {
        painter_->setOpacity(opacities_.back());
    }
}

// The clip is the innermost mask, and the extent is cut to it, so an operation wholly outside the
// mask never reaches the scene.
void Window::record(PaintOp op, Bounds extent) {
    op.opacity = opacities_.back();
    op.clip = masks_.back();
    op.extent = extent.intersect(op.clip);
    // Written as a negation so that a NaN opacity is dropped along with zero and below.
    if (op.extent.is_empty() || !(op.opacity > 0)) {
        return;
    }
    scene_->add(std::move(op));
}

void Window::paint_quad(const Quad& quad) {
    if (quad.bounds.is_empty()) {
        return;
    }
    if (painter_ != nullptr) {
        draw_quad(*painter_, quad);
    } else if (recording_) {
        PaintOp op;
        op.kind = PaintOp::Kind::Quad;
        op.quad = quad;
        record(std::move(op), quad.bounds);
    }
}

// The callback runs only when the kept image is missing or its pixel size or scale has changed. A
// change in content alone does not run it again; the old pixels are reused.
void Window::paint_layer(PaintLayer& layer, Bounds bounds, const std::function<void()>& paint) {
    if ((painter_ == nullptr && !recording_) || bounds.is_empty()) {
        return;
    }
    const float scale = scale_factor();
    // Device pixels, rounded to nearest: a width of 10.5 at scale 1.5 is 15.75 and gives 16.
    const QSize size(static_cast<int>(std::lround(bounds.size.width * scale)),
                     static_cast<int>(std::lround(bounds.size.height * scale)));
    if (layer.pixels.isNull() || layer.pixels.size() != size ||
        layer.pixels.devicePixelRatio() != scale) {
        layer.pixels = QImage(size, QImage::Format_ARGB32_Premultiplied);
        layer.pixels.setDevicePixelRatio(scale);
        layer.pixels.fill(Qt::transparent);
        QPainter painter(&layer.pixels);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setRenderHint(QPainter::TextAntialiasing, true);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        // The callback paints in window coordinates, so a layer at (100, 40) is shifted to start
        // at the image's corner.
        painter.translate(-bounds.origin.x, -bounds.origin.y);
        // Put back after the callback, so a layer painted inside another returns to the outer
        // layer's painter, and a recording returns to none.
        QPainter* outer = painter_;
        painter_ = &painter;
        paint();
        painter_ = outer;
    }
    if (painter_ != nullptr) {
        painter_->drawImage(QPointF(bounds.origin.x, bounds.origin.y), layer.pixels);
        return;
    }
    PaintOp op;
    op.kind = PaintOp::Kind::Image;
    op.image_at_origin = true;
    op.quad.bounds = bounds;
    op.image = layer.pixels;
    record(std::move(op), bounds);
}

std::expected<void, PaintError> Window::paint_shaped_line(const ShapedLine& line, Point origin,
                                                          float line_height) {
    if (painter_ == nullptr && !recording_) {
        return std::unexpected(PaintError{"painting outside the paint phase"});
    }
    const ShapedLine::Impl* impl = line.impl();
    // A line with nothing shaped counts as painted, but only after the phase check above, which
    // reports an error for it too.
    if (impl == nullptr) {
        return {};
    }
    if (painter_ != nullptr) {
        draw_shaped_line(*painter_, *impl, origin, line_height, nullptr);
        return {};
    }
    PaintOp op;
    op.kind = PaintOp::Kind::Line;
    op.line = line;
    op.origin = origin;
    op.line_height = line_height;
    // Glyphs may reach far past the line's box (stacked marks, tall fallback glyphs).
    record(std::move(op), line.paint_bounds(origin, line_height));
    return {};
}

namespace {

// Rasterised icons by (path, device size, colour): an icon is drawn every frame.
struct SvgKey {
    std::string path;
    int width;
    int height;
    std::uint32_t rgba;
    bool tinted;
    friend bool operator==(const SvgKey&, const SvgKey&) = default;
};

struct SvgKeyHash {
    std::size_t operator()(const SvgKey& key) const {
        return std::hash<std::string>{}(key.path) ^ (static_cast<std::size_t>(key.width) << 1) ^
               (static_cast<std::size_t>(key.height) << 17) ^
               (static_cast<std::size_t>(key.rgba) << 7) ^ static_cast<std::size_t>(key.tinted);
    }
};

std::unordered_map<SvgKey, QImage, SvgKeyHash>& svg_cache() {
    static std::unordered_map<SvgKey, QImage, SvgKeyHash> cache;
    return cache;
}

} // namespace

void Window::paint_svg(Bounds bounds, std::string_view path, std::optional<Hsla> color) {
    if ((painter_ == nullptr && !recording_) || bounds.is_empty() || app_.assets() == nullptr) {
        return;
    }
    const float scale = scale_factor();
    // At least one pixel each way, so a tiny icon still gets an image that can be painted on.
    const int width = std::max(1, static_cast<int>(std::lround(bounds.size.width * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(bounds.size.height * scale)));
    const Rgba8 c = color ? color->to_rgba8() : Rgba8{};
    const std::uint32_t rgba =
        (std::uint32_t(c.r) << 24) | (std::uint32_t(c.g) << 16) | (std::uint32_t(c.b) << 8) | c.a;
    // The last field keeps an untinted icon apart from one tinted with a colour that packs to the
    // same value.
    SvgKey key{std::string(path), width, height, rgba, color.has_value()};
    auto& cache = svg_cache();
    auto it = cache.find(key);
    if (it == cache.end()) {
        // A failed load or an invalid drawing is not cached, so the next paint of that icon tries
        // again.
        const auto bytes = app_.assets()->load(path);
        if (!bytes) {
            return;
        }
        // The byte array borrows the loaded bytes without copying them, so they must outlive the
        // renderer.
        QSvgRenderer renderer(QByteArray::fromRawData(reinterpret_cast<const char*>(bytes->data()),
                                                      static_cast<qsizetype>(bytes->size())));
        if (!renderer.isValid()) {
            return;
        }
        QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing, true);
            renderer.render(&painter, QRectF(0, 0, width, height));
            if (color) {
                // The drawing becomes a mask: its coverage in the tint colour.
                painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
                painter.fillRect(image.rect(), QColor(c.r, c.g, c.b, c.a));
            }
        }
        // Set only after rendering, which works in device pixels; set earlier, the painter would
        // scale the drawing a second time.
        image.setDevicePixelRatio(scale);
        // Icons come in a handful of sizes and colours; a bound keeps a runaway caller in check.
        constexpr std::size_t most_icons = 1024;
        // Clearing invalidates iterators, so it comes before the new entry is added. Operations
        // already recorded keep their pixels, because QImage shares its data by reference count.
        if (cache.size() >= most_icons) {
            cache.clear();
        }
        it = cache.emplace(std::move(key), std::move(image)).first;
    }
    if (painter_ != nullptr) {
        painter_->drawImage(to_qrect(bounds), it->second);
        return;
    }
    PaintOp op;
    op.kind = PaintOp::Kind::Image;
    op.quad.bounds = bounds;
    op.image = it->second;
    record(std::move(op), bounds);
}

// The area is where the moved pixels ended up; what they were moved from lies at the area shifted
// back by the scroll's offset.
std::optional<Bounds> Window::last_scrolled() const {
    const auto& scroll = scene_->scroll();
    if (!scroll) {
        return std::nullopt;
    }
    return Bounds{
        {static_cast<float>(scroll->area.x()), static_cast<float>(scroll->area.y())},
        {static_cast<float>(scroll->area.width()), static_cast<float>(scroll->area.height())}};
}

std::optional<Bounds> Window::last_damage() const {
    // One box around all the damage: 10 by 10 patches at x 0 and x 90 on the same row give a box
    // 100 wide, undamaged middle included.
    const QRect box = scene_->last_damage().boundingRect();
    if (box.isEmpty()) {
        return std::nullopt;
    }
    return Bounds{{static_cast<float>(box.x()), static_cast<float>(box.y())},
                  {static_cast<float>(box.width()), static_cast<float>(box.height())}};
}
} // namespace korvan::ui
