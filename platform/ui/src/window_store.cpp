// The window's backing store: when a frame is painted (at once after a quiet spell, paced to the
// display while frames are asked for without pause), drawing what changed into the store and
// flushing it to the screen, and the same frame drawn into an image.

#include "scene.hpp"
#include "window_platform.hpp"

#include <korvan/ui/window.hpp>

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace korvan::ui {

Window::Platform::Platform(korvan::ui::Window& window) : owner(window), store(this) {
    paint_timer.setSingleShot(true);
    paint_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&paint_timer, &QTimer::timeout, this, [this] {
        if (owner.dirty_ || !owner.next_frame_callbacks_.empty()) {
            paint_now();
        }
    });
    release_timer.setSingleShot(true);
    QObject::connect(&release_timer, &QTimer::timeout, this, [this] { release_store(); });
}

void Window::Platform::release_store() {
    // Only X's store waits so, and only one without alpha may be begun without being drawn
    // into: one with alpha clears what it begins.
    static const bool on_x = QGuiApplication::platformName() == QLatin1String("xcb");
    if (!on_x || last_drawn.isEmpty() || format().hasAlpha() || !isExposed() || owner.dirty_ ||
        paint_timer.isActive()) {
        return;
    }
    // Beginning a paint over what the last frame drew waits for the server to have read it;
    // nothing is drawn, and every pixel stays as the frame left it.
    store.beginPaint(last_drawn);
    store.endPaint();
    last_drawn = QRegion();
}

void Window::Platform::paint_now() {
    if (!isExposed()) {
        return;
    }
    owner.spend_paint_token();
    owner.paint_at_once_ = false;
    const auto started = std::chrono::steady_clock::now();
    if (!owner.record_frame()) {
        return;
    }
    store.resize(size());
    const SurfaceId surface{SurfaceId::Kind::Store, 0, size() * devicePixelRatio(),
                            devicePixelRatio()};
    QRegion damage = owner.scene_->damage(surface, size(), devicePixelRatio());
    QRegion changed = damage;
    if (const auto& scroll = owner.scene_->scroll()) {
        // The store moves what scrolled; one that cannot has it drawn instead.
        const QRect source = scroll->area.translated(0, -scroll->offset);
        if (store.scroll(QRegion(source), 0, scroll->offset)) {
            changed += scroll->area;
        } else {
            damage += scroll->area;
            changed += scroll->area;
        }
    }
    if (!damage.isEmpty()) {
        store.beginPaint(damage);
        {
            QPainter painter(store.paintDevice());
            owner.scene_->draw(painter, damage);
        }
        store.endPaint();
    }
    if (!changed.isEmpty()) {
        // Only what changed goes to the screen.
        store.flush(changed);
        last_drawn = damage;
        release_timer.start(0);
    }
    owner.scene_->shown_on(surface);
    owner.finish_frame();
    // The cost of recent frames, smoothed so one slow frame does not halve the rate.
    const auto ended = std::chrono::steady_clock::now();
    const std::chrono::duration<double> cost = ended - started;
    owner.paint_cost_ = (owner.paint_cost_ + cost) / 2;
    owner.paint_time_ += cost;
    owner.last_paint_end_ = ended;
}

// ---- When frames are painted ----

void Window::refresh() {
    if (drawing_) {
        return;
    }
    whole_frame_ = true;
    if (!dirty_) {
        dirty_ = true;
    }
    schedule_paint();
}

void Window::refresh_at_once() {
    if (drawing_) {
        return;
    }
    paint_at_once_ = true;
    refresh();
}

void Window::refresh_view(EntityId entity, bool at_once) {
    if (drawing_) {
        return;
    }
    if (std::find(changed_views_.begin(), changed_views_.end(), entity) == changed_views_.end()) {
        changed_views_.push_back(entity);
    }
    if (at_once) {
        paint_at_once_ = true;
        if (std::find(at_once_views_.begin(), at_once_views_.end(), entity) ==
            at_once_views_.end()) {
            at_once_views_.push_back(entity);
        }
    }
    dirty_ = true;
    schedule_paint();
}

void Window::paint_asked_at_once() {
    if (!paint_at_once_ || !dirty_ || drawing_ || app_.updating()) {
        return;
    }
    platform_->paint_timer.stop();
    platform_->paint_now();
}

void Window::on_next_frame(std::function<void(Window&, App&)> f) {
    next_frame_callbacks_.push_back(std::move(f));
    schedule_paint();
}

namespace {

// One display frame of the screen, within 4 to 33 ms whatever the screen claims.
std::chrono::duration<double> frame_interval(const QWindow& window) {
    double hertz = 60;
    if (const QScreen* screen = window.screen(); screen && screen->refreshRate() > 1) {
        hertz = screen->refreshRate();
    }
    return std::chrono::duration<double>(std::clamp(1.0 / hertz, 0.004, 0.033));
}

// While frames are asked for without pause (output streaming), paints are paced by tokens that
// come back at one per paint interval, at most two held: a steady stream of output paints once
// per display frame, while a paint that comes right after a quiet one is not held back a whole
// frame.
constexpr double kPaintTokens = 2;
// While frames are asked for without pause, painting takes at most this share of the UI thread:
// a frame that costs more than a fifth of a display frame comes back less often, and the rest of
// the time goes to the output and the keys.
constexpr double kPaintShare = 0.2;

} // namespace

std::chrono::duration<double> Window::paint_interval() const {
    return std::max(frame_interval(*platform_), paint_cost_ / kPaintShare);
}

void Window::refill_paint_tokens() {
    const auto now = std::chrono::steady_clock::now();
    const double frames = std::chrono::duration<double>(now - paint_tokens_at_) / paint_interval();
    paint_tokens_ = std::min(kPaintTokens, paint_tokens_ + frames);
    paint_tokens_at_ = now;
}

void Window::spend_paint_token() {
    refill_paint_tokens();
    paint_tokens_ = std::max(-1.0, paint_tokens_ - 1);
}

void Window::schedule_paint() {
    QTimer& timer = platform_->paint_timer;
    // A frame asked for at once does not wait for one already due later.
    if (timer.isActive() && !(paint_at_once_ && timer.remainingTime() > 0)) {
        return;
    }
    refill_paint_tokens();
    // A frame asked for after a pause, a whole display frame with nothing asked for since the
    // last paint, is painted at once however slow the last frames were: the echo of a key typed
    // into a quiet window is never held back by the pacing of a stream. One asked for while a
    // frame is recorded is asked for without pause.
    const bool after_pause = !drawing_ && std::chrono::steady_clock::now() - last_paint_end_ >=
                                              frame_interval(*platform_);
    std::chrono::milliseconds wait(0);
    if (!paint_at_once_ && !after_pause && paint_tokens_ < 1) {
        wait = std::chrono::ceil<std::chrono::milliseconds>((1 - paint_tokens_) * paint_interval());
    }
    timer.start(wait);
}

// ---- Frames drawn at once ----

void Window::draw() {
    platform_->paint_now();
}

QImage Window::render_to_image() {
    QImage image;
    render_to_image(image);
    return image;
}

void Window::render_to_image(QImage& image) {
    const Size size = viewport_size();
    const float scale = scale_factor();
    const QSize pixels(static_cast<int>(std::lround(size.width * scale)),
                       static_cast<int>(std::lround(size.height * scale)));
    if (image.size() != pixels || image.format() != QImage::Format_ARGB32_Premultiplied) {
        image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    }
    image.setDevicePixelRatio(scale);
    if (!record_frame()) {
        return;
    }
    // An image that still holds the last frame drawn into it gets only what changed.
    const auto identify = [&] {
        return SurfaceId{SurfaceId::Kind::Image, image.cacheKey(), pixels, scale};
    };
    const QSize logical(static_cast<int>(std::lround(size.width)),
                        static_cast<int>(std::lround(size.height)));
    const QRegion damage = scene_->damage(identify(), logical, scale);
    if (const auto& scroll = scene_->scroll()) {
        scroll_image(image, *scroll);
    }
    if (!damage.isEmpty()) {
        QPainter painter(&image);
        scene_->draw(painter, damage);
    }
    scene_->shown_on(identify());
    finish_frame();
}

} // namespace korvan::ui
