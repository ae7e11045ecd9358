#include "keys.hpp"
#include "scene.hpp"
#include "text_impl.hpp"

#include <korvan/ui/assets.hpp>
#include <korvan/ui/window.hpp>

#include <QBackingStore>
#include <QCursor>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyleHints>
#include <QSvgRenderer>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

namespace korvan::ui {

namespace {

QRectF to_qrect(const Bounds& b) {
    return QRectF(b.origin.x, b.origin.y, b.size.width, b.size.height);
}

Qt::CursorShape to_qt_cursor(CursorStyle style) {
    switch (style) {
    case CursorStyle::Arrow:
        return Qt::ArrowCursor;
    case CursorStyle::PointingHand:
        return Qt::PointingHandCursor;
    case CursorStyle::IBeam:
        return Qt::IBeamCursor;
    case CursorStyle::ResizeLeftRight:
        return Qt::SizeHorCursor;
    case CursorStyle::ResizeUpDown:
        return Qt::SizeVerCursor;
    case CursorStyle::ResizeDiagonalDown:
        return Qt::SizeFDiagCursor;
    case CursorStyle::ResizeDiagonalUp:
        return Qt::SizeBDiagCursor;
    }
    return Qt::ArrowCursor;
}

std::optional<MouseButton> button_from_qt(Qt::MouseButton button) {
    switch (button) {
    case Qt::LeftButton:
        return MouseButton::Left;
    case Qt::RightButton:
        return MouseButton::Right;
    case Qt::MiddleButton:
        return MouseButton::Middle;
    case Qt::BackButton:
        return MouseButton::Back;
    case Qt::ForwardButton:
        return MouseButton::Forward;
    default:
        return std::nullopt;
    }
}

std::optional<MouseButton> pressed_from_qt(Qt::MouseButtons buttons) {
    for (const Qt::MouseButton b :
         {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton, Qt::BackButton, Qt::ForwardButton}) {
        if (buttons.testFlag(b)) {
            return button_from_qt(b);
        }
    }
    return std::nullopt;
}

QString to_qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

// ---- Frames ----

struct Window::Frame {
    struct DispatchNode {
        int parent = -1;
        std::optional<FocusId> focus;
        std::string context;
        std::vector<KeyListener> listeners;
    };
    struct DeferredDraw {
        AnyElement element;
        int priority = 0;
        Point offset;
        TextStyle text_style;
        std::string global_id;
    };
    struct TooltipRequest {
        std::string owner;
        Hitbox hitbox;
        std::function<AnyView(Window&, App&)> build;
    };

    std::vector<Hitbox> hitboxes;
    std::vector<std::pair<std::uint64_t, WindowControlArea>> control_areas;
    std::vector<std::pair<std::uint64_t, CursorStyle>> cursors;
    std::vector<MouseListener> mouse_listeners;
    std::vector<DispatchNode> dispatch_nodes;
    std::shared_ptr<InputHandler> input_handler;
    std::optional<FocusId> input_focus;
    std::vector<std::uint64_t> hovered;
    std::vector<std::pair<ElementId, Bounds>> element_bounds;
    std::vector<DeferredDraw> deferred;
    std::optional<TooltipRequest> tooltip;
};

struct Window::Tooltip {
    std::string owner;
    std::uint64_t generation = 0;
    std::function<AnyView(Window&, App&)> build;
    std::optional<AnyView> view;
    Point anchor;
};

// ---- The Qt window ----

namespace {
std::uint64_t next_hitbox_id = 0;
} // namespace

// Inside a QWindow, `Window` names QSurface::Window; the owner is spelled in full.
struct Window::Platform final : QWindow {
    korvan::ui::Window& owner;
    QBackingStore store;
    // Own click counting: Qt reports double clicks but no longer sequences.
    int click_count = 0;
    std::chrono::steady_clock::time_point last_press;
    QPointF last_press_position;
    Qt::MouseButton last_press_button = Qt::NoButton;
    std::optional<WindowControlArea> pressed_control;

    explicit Platform(korvan::ui::Window& window) : owner(window), store(this) {}

    void paint_now() {
        if (!isExposed()) {
            return;
        }
        owner.spend_paint_token();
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
        }
        owner.scene_->shown_on(surface);
        // The cost of recent frames, smoothed so one slow frame does not halve the rate.
        const std::chrono::duration<double> cost = std::chrono::steady_clock::now() - started;
        owner.paint_cost_ = (owner.paint_cost_ + cost) / 2;
        owner.paint_time_ += cost;
    }

    void check_scale() {
        const auto scale = static_cast<float>(devicePixelRatio());
        if (scale != owner.last_scale_) {
            owner.last_scale_ = scale;
            owner.refresh();
            owner.notify_bounds_observers();
        }
    }

    int count_click(const QMouseEvent& event) {
        const auto now = std::chrono::steady_clock::now();
        const auto interval =
            std::chrono::milliseconds(QGuiApplication::styleHints()->mouseDoubleClickInterval());
        const qreal distance = QGuiApplication::styleHints()->mouseDoubleClickDistance();
        const QPointF position = event.position();
        if (event.button() == last_press_button && now - last_press <= interval &&
            std::abs(position.x() - last_press_position.x()) <= distance &&
            std::abs(position.y() - last_press_position.y()) <= distance) {
            ++click_count;
        } else {
            click_count = 1;
        }
        last_press = now;
        last_press_position = position;
        last_press_button = event.button();
        return click_count;
    }

    bool event(QEvent* event) override {
        switch (event->type()) {
        case QEvent::UpdateRequest:
            check_scale();
            paint_now();
            return true;
        case QEvent::Expose:
            check_scale();
            // What the system shows again is drawn whole.
            owner.scene_->forget_surface();
            if (isExposed()) {
                paint_now();
            }
            return true;
        case QEvent::Resize:
            owner.refresh();
            owner.notify_bounds_observers();
            return QWindow::event(event);
        case QEvent::Move:
            owner.notify_bounds_observers();
            return QWindow::event(event);
        case QEvent::WindowStateChange:
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            owner.refresh();
            return QWindow::event(event);
        case QEvent::Leave:
            owner.mouse_left_window();
            return true;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            const auto button = button_from_qt(mouse->button());
            if (!button) {
                return true;
            }
            const int clicks = count_click(*mouse);
            owner.dispatch_mouse(MouseDownEvent{*button,
                                                {static_cast<float>(mouse->position().x()),
                                                 static_cast<float>(mouse->position().y())},
                                                modifiers_from_qt(mouse->modifiers()),
                                                clicks});
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            const auto button = button_from_qt(mouse->button());
            if (!button) {
                return true;
            }
            owner.dispatch_mouse(MouseUpEvent{*button,
                                              {static_cast<float>(mouse->position().x()),
                                               static_cast<float>(mouse->position().y())},
                                              modifiers_from_qt(mouse->modifiers()),
                                              std::max(1, click_count)});
            return true;
        }
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            owner.dispatch_mouse(MouseMoveEvent{{static_cast<float>(mouse->position().x()),
                                                 static_cast<float>(mouse->position().y())},
                                                pressed_from_qt(mouse->buttons()),
                                                modifiers_from_qt(mouse->modifiers())});
            return true;
        }
        case QEvent::Wheel: {
            auto* wheel = static_cast<QWheelEvent*>(event);
            ScrollDelta delta;
            if (!wheel->pixelDelta().isNull()) {
                delta = {ScrollDelta::Kind::Pixels,
                         {static_cast<float>(wheel->pixelDelta().x()),
                          static_cast<float>(wheel->pixelDelta().y())}};
            } else {
                // One notch of a wheel is 120 eighths of a degree.
                delta = {ScrollDelta::Kind::Lines,
                         {static_cast<float>(wheel->angleDelta().x()) / 120.0f,
                          static_cast<float>(wheel->angleDelta().y()) / 120.0f}};
            }
            owner.dispatch_mouse(ScrollWheelEvent{{static_cast<float>(wheel->position().x()),
                                                   static_cast<float>(wheel->position().y())},
                                                  delta,
                                                  modifiers_from_qt(wheel->modifiers())});
            return true;
        }
        case QEvent::KeyPress: {
            auto* key = static_cast<QKeyEvent*>(event);
            if (auto keystroke = keystroke_from_qt(*key)) {
                owner.modifiers_ = keystroke->modifiers;
                const bool handled =
                    owner.dispatch_key(KeyDownEvent{std::move(*keystroke), key->isAutoRepeat()});
                event->setAccepted(handled);
            } else {
                owner.modifiers_ = modifiers_from_qt(key->modifiers());
            }
            return true;
        }
        case QEvent::KeyRelease: {
            auto* key = static_cast<QKeyEvent*>(event);
            if (auto keystroke = keystroke_from_qt(*key)) {
                owner.dispatch_key(KeyUpEvent{std::move(*keystroke)});
            }
            owner.modifiers_ = modifiers_from_qt(key->modifiers());
            return true;
        }
        case QEvent::InputMethod:
            input_method_event(*static_cast<QInputMethodEvent*>(event));
            return true;
        case QEvent::InputMethodQuery:
            input_method_query(*static_cast<QInputMethodQueryEvent*>(event));
            return true;
        case QEvent::Close:
            QWindow::event(event);
            owner.app_.remove_window(owner.id_);
            return true;
        default:
            return QWindow::event(event);
        }
    }

    void input_method_event(QInputMethodEvent& event) {
        InputHandler* handler = owner.input_handler();
        if (handler == nullptr) {
            event.ignore();
            return;
        }
        App& app = owner.app_;
        app.update([&] {
            const std::string commit = event.commitString().toStdString();
            const QString preedit = event.preeditString();
            const bool replaces = event.replacementLength() > 0 || event.replacementStart() != 0;
            if (!commit.empty() || replaces) {
                std::optional<Utf16Range> range;
                if (replaces) {
                    // Qt counts the replacement from the cursor: the start of the composition,
                    // else the selection.
                    std::size_t base = 0;
                    if (const auto marked = handler->marked_text_range(owner, app)) {
                        base = marked->start;
                    } else if (const auto selected =
                                   handler->selected_text_range(false, owner, app)) {
                        base = selected->range.start;
                    }
                    const auto start = static_cast<std::size_t>(std::max<long long>(
                        0, static_cast<long long>(base) + event.replacementStart()));
                    range = Utf16Range{start,
                                       start + static_cast<std::size_t>(event.replacementLength())};
                }
                handler->replace_text_in_range(range, commit, owner, app);
            }
            if (!preedit.isEmpty()) {
                std::optional<Utf16Range> selected;
                for (const auto& attribute : event.attributes()) {
                    if (attribute.type == QInputMethodEvent::Cursor ||
                        attribute.type == QInputMethodEvent::Selection) {
                        const auto start = static_cast<std::size_t>(std::max(0, attribute.start));
                        const auto length = static_cast<std::size_t>(std::max(0, attribute.length));
                        selected = Utf16Range{
                            start,
                            start + (attribute.type == QInputMethodEvent::Selection ? length : 0)};
                        if (attribute.type == QInputMethodEvent::Selection) {
                            break;
                        }
                    }
                }
                handler->replace_and_mark_text_in_range(std::nullopt, preedit.toStdString(),
                                                        selected, owner, app);
            } else if (commit.empty() && !replaces && handler->marked_text_range(owner, app)) {
                // The input method dropped its composition.
                handler->replace_and_mark_text_in_range(std::nullopt, "", std::nullopt, owner, app);
            }
        });
        event.accept();
    }

    void input_method_query(QInputMethodQueryEvent& event) {
        InputHandler* handler = owner.input_handler();
        App& app = owner.app_;
        const Qt::InputMethodQueries queries = event.queries();
        if (queries.testFlag(Qt::ImEnabled)) {
            event.setValue(Qt::ImEnabled, handler != nullptr);
        }
        if (handler == nullptr) {
            event.accept();
            return;
        }
        app.update([&] {
            const bool secret = handler->purpose(owner, app) == InputPurpose::Password;
            const auto selected = handler->selected_text_range(false, owner, app);
            const auto marked = handler->marked_text_range(owner, app);
            if (queries.testFlag(Qt::ImHints)) {
                Qt::InputMethodHints hints = Qt::ImhNone;
                if (secret) {
                    hints = Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                            Qt::ImhNoAutoUppercase;
                }
                event.setValue(Qt::ImHints, static_cast<int>(hints));
            }
            if (queries.testFlag(Qt::ImCursorRectangle)) {
                Utf16Range range = selected ? selected->range : Utf16Range{};
                if (marked && !selected) {
                    range = {marked->end, marked->end};
                }
                if (const auto bounds = handler->bounds_for_range(range, owner, app)) {
                    event.setValue(Qt::ImCursorRectangle, to_qrect(*bounds).toAlignedRect());
                }
            }
            if (secret) {
                // A secret's text never goes to the input method.
                for (const Qt::InputMethodQuery query :
                     {Qt::ImSurroundingText, Qt::ImCurrentSelection, Qt::ImTextBeforeCursor,
                      Qt::ImTextAfterCursor}) {
                    if (queries.testFlag(query)) {
                        event.setValue(query, QString());
                    }
                }
            } else if (queries & (Qt::ImSurroundingText | Qt::ImCurrentSelection)) {
                Utf16Range whole{0, std::numeric_limits<std::uint32_t>::max()};
                Utf16Range covered;
                if (const auto text = handler->text_for_range(whole, covered, owner, app)) {
                    event.setValue(Qt::ImSurroundingText, to_qstring(*text));
                }
                if (selected && selected->range.end > selected->range.start) {
                    Utf16Range adjusted;
                    if (const auto text =
                            handler->text_for_range(selected->range, adjusted, owner, app)) {
                        event.setValue(Qt::ImCurrentSelection, to_qstring(*text));
                    }
                }
            }
            if (selected) {
                const auto cursor =
                    selected->reversed ? selected->range.start : selected->range.end;
                const auto anchor =
                    selected->reversed ? selected->range.end : selected->range.start;
                if (queries.testFlag(Qt::ImCursorPosition)) {
                    event.setValue(Qt::ImCursorPosition, static_cast<int>(cursor));
                }
                if (queries.testFlag(Qt::ImAnchorPosition)) {
                    event.setValue(Qt::ImAnchorPosition, static_cast<int>(anchor));
                }
            }
        });
        event.accept();
    }
};

// ---- Window ----

Window& Window::open(App& app, WindowOptions options, const BuildRoot& build) {
    auto window = std::unique_ptr<Window>(new Window(app, app.next_id(), options));
    Window& result = *window;
    app.add_window(std::move(window));
    app.update([&] { result.root_ = build(result, app); });
    if (options.show) {
        result.platform_->show();
        result.platform_->requestActivate();
    }
    result.refresh();
    return result;
}

Window::Window(App& app, WindowId id, const WindowOptions& options)
    : app_(app), id_(id), frameless_(options.frameless), tooltip_(std::make_unique<Tooltip>()),
      scene_(std::make_unique<Scene>()) {
    platform_ = std::make_unique<Platform>(*this);
    Qt::WindowFlags flags = Qt::Window;
    if (options.frameless) {
        flags |= Qt::FramelessWindowHint;
    }
    platform_->setFlags(flags);
    platform_->setTitle(to_qstring(options.title));
    if (!options.app_id.empty()) {
        QGuiApplication::setDesktopFileName(to_qstring(options.app_id));
    }
    const QSize size(static_cast<int>(std::lround(options.size.width)),
                     static_cast<int>(std::lround(options.size.height)));
    if (options.min_size) {
        platform_->setMinimumSize(QSize(static_cast<int>(std::lround(options.min_size->width)),
                                        static_cast<int>(std::lround(options.min_size->height))));
    }
    platform_->resize(size);
    if (options.centered) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            platform_->setPosition(area.center() - QPoint(size.width() / 2, size.height() / 2));
        }
    }
    last_scale_ = static_cast<float>(platform_->devicePixelRatio());
}

Window::~Window() {
    // Views may hold subscriptions and handles into the window; drop them before the platform.
    root_ = AnyView();
    rendered_.reset();
    next_.reset();
    element_states_.clear();
    tooltip_.reset();
    platform_.reset();
}

QWindow* Window::native() const {
    return platform_.get();
}

Size Window::viewport_size() const {
    const QSize size = platform_->size();
    return {static_cast<float>(size.width()), static_cast<float>(size.height())};
}

Bounds Window::bounds() const {
    const QRect g = platform_->geometry();
    return {{static_cast<float>(g.x()), static_cast<float>(g.y())},
            {static_cast<float>(g.width()), static_cast<float>(g.height())}};
}

float Window::scale_factor() const {
    return static_cast<float>(platform_->devicePixelRatio());
}
bool Window::is_maximized() const {
    return platform_->windowStates().testFlag(Qt::WindowMaximized);
}
bool Window::is_active() const {
    return platform_->isActive();
}
void Window::set_title(std::string_view title) {
    platform_->setTitle(to_qstring(title));
}
std::string Window::title() const {
    return platform_->title().toStdString();
}
void Window::minimize() {
    platform_->showMinimized();
}
void Window::toggle_maximize() {
    if (is_maximized()) {
        platform_->showNormal();
    } else {
        platform_->showMaximized();
    }
}
void Window::close() {
    platform_->close();
}
void Window::activate() {
    platform_->requestActivate();
}
void Window::start_system_move() {
    platform_->startSystemMove();
}

void Window::start_system_resize(ResizeEdge edge) {
    Qt::Edges edges;
    switch (edge) {
    case ResizeEdge::Top:
        edges = Qt::TopEdge;
        break;
    case ResizeEdge::Bottom:
        edges = Qt::BottomEdge;
        break;
    case ResizeEdge::Left:
        edges = Qt::LeftEdge;
        break;
    case ResizeEdge::Right:
        edges = Qt::RightEdge;
        break;
    case ResizeEdge::TopLeft:
        edges = Qt::TopEdge | Qt::LeftEdge;
        break;
    case ResizeEdge::TopRight:
        edges = Qt::TopEdge | Qt::RightEdge;
        break;
    case ResizeEdge::BottomLeft:
        edges = Qt::BottomEdge | Qt::LeftEdge;
        break;
    case ResizeEdge::BottomRight:
        edges = Qt::BottomEdge | Qt::RightEdge;
        break;
    }
    platform_->startSystemResize(edges);
}

Subscription Window::observe_bounds(std::function<bool(Window&, App&)> f) {
    auto observer = std::make_shared<BoundsObserver>(BoundsObserver{std::move(f)});
    bounds_observers_.push_back(observer);
    return Subscription([observer] { observer->active = false; });
}

void Window::notify_bounds_observers() {
    app_.update([&] {
        const auto observers = bounds_observers_;
        for (const auto& observer : observers) {
            if (observer->active && !observer->callback(*this, app_)) {
                observer->active = false;
            }
        }
        std::erase_if(bounds_observers_, [](const auto& observer) { return !observer->active; });
    });
}

void Window::focus(const FocusHandle& handle) {
    if (focused_ == handle.id()) {
        return;
    }
    if (input_handler() != nullptr) {
        // A composition in the field being left is dropped, not committed.
        QGuiApplication::inputMethod()->reset();
        auto previous = rendered_->input_handler;
        app_.defer([this, previous] { previous->unmark_text(*this, app_); });
    }
    focused_ = handle.id();
    refresh();
}

void Window::blur() {
    if (!focused_) {
        return;
    }
    focused_.reset();
    refresh();
}

void Window::refresh() {
    if (drawing_) {
        return;
    }
    if (!dirty_) {
        dirty_ = true;
    }
    schedule_paint();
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

// Paints are paced by tokens that come back at one per display frame, at most two held: a
// steady stream of output paints once per frame, while a paint that comes right after a quiet
// one (a key's echo after the key's own frame) is not held back a whole frame.
constexpr double kPaintTokens = 2;
// While frames are asked for without pause (output streaming), painting takes at most this share
// of the UI thread: a frame that costs more than a fifth of a display frame comes back less often,
// and the rest of the time goes to the output and the keys.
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
    if (paint_scheduled_) {
        return;
    }
    paint_scheduled_ = true;
    refill_paint_tokens();
    std::chrono::milliseconds wait(0);
    if (paint_tokens_ < 1) {
        wait = std::chrono::ceil<std::chrono::milliseconds>((1 - paint_tokens_) * paint_interval());
    }
    QTimer::singleShot(wait, Qt::PreciseTimer, platform_.get(), [this] {
        paint_scheduled_ = false;
        if (dirty_ || !next_frame_callbacks_.empty()) {
            platform_->paint_now();
        }
    });
}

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
}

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
    const QRect box = scene_->last_damage().boundingRect();
    if (box.isEmpty()) {
        return std::nullopt;
    }
    return Bounds{{static_cast<float>(box.x()), static_cast<float>(box.y())},
                  {static_cast<float>(box.width()), static_cast<float>(box.height())}};
}

std::optional<Bounds> Window::element_bounds(const ElementId& id) const {
    if (!rendered_) {
        return std::nullopt;
    }
    for (auto it = rendered_->element_bounds.rbegin(); it != rendered_->element_bounds.rend();
         ++it) {
        if (it->first == id) {
            return it->second;
        }
    }
    return std::nullopt;
}

bool Window::record_frame() {
    if (drawing_ || !root_) {
        return false;
    }
    drawing_ = true;
    dirty_ = false;
    auto callbacks = std::move(next_frame_callbacks_);
    next_frame_callbacks_.clear();
    app_.update([&] {
        for (auto& callback : callbacks) {
            callback(*this, app_);
        }
        ++frame_count_;
        next_ = std::make_unique<Frame>();
        layout_.clear();
        const Size viewport = viewport_size();
        text_styles_.assign(1, TextStyle{});
        global_ids_.assign(1, std::string());
        offsets_.assign(1, Point{});
        masks_.assign(1, Bounds{{0, 0}, viewport});
        opacities_.assign(1, 1.0f);
        dispatch_stack_.clear();
        groups_.clear();
        scene_->begin_frame();
        recording_ = true;

        AnyElement root = to_any_element(root_);
        const LayoutId root_id = root.request_layout(*this, app_);
        layout_.compute_layout(root_id, viewport);
        root.prepaint(*this, app_);
        // Deferred draws may defer again; each round prepaints what the last one added.
        std::size_t prepared = 0;
        while (prepared < next_->deferred.size()) {
            std::stable_sort(next_->deferred.begin() + static_cast<std::ptrdiff_t>(prepared),
                             next_->deferred.end(),
                             [](const auto& a, const auto& b) { return a.priority < b.priority; });
            const std::size_t end = next_->deferred.size();
            for (std::size_t i = prepared; i < end; ++i) {
                auto& deferred = next_->deferred[i];
                offsets_.push_back(deferred.offset);
                text_styles_.push_back(deferred.text_style);
                global_ids_.push_back(deferred.global_id);
                AnyElement element = std::move(deferred.element);
                element.prepaint(*this, app_);
                next_->deferred[i].element = std::move(element);
                global_ids_.pop_back();
                text_styles_.pop_back();
                offsets_.pop_back();
            }
            prepared = end;
        }
        // Hover for this frame's paint: the hitboxes just inserted against the pointer.
        next_->hovered = hit_test(*next_);

        push_dispatch_node(std::nullopt, "");
        root.paint(*this, app_);
        for (auto& deferred : next_->deferred) {
            text_styles_.push_back(deferred.text_style);
            global_ids_.push_back(deferred.global_id);
            deferred.element.paint(*this, app_);
            global_ids_.pop_back();
            text_styles_.pop_back();
        }
        finish_tooltip();
        pop_dispatch_node();
        recording_ = false;

        rendered_ = std::move(next_);
        app_.text_system().finish_frame();
        std::erase_if(element_states_,
                      [&](const auto& entry) { return entry.second.last_frame < frame_count_; });
    });
    drawing_ = false;
    update_input_method();
    recompute_hover();
    return true;
}

void Window::finish_tooltip() {
    Tooltip& tip = *tooltip_;
    const auto& request = next_->tooltip;
    if (!request) {
        if (!tip.owner.empty()) {
            tip = Tooltip{std::string(), tip.generation + 1, nullptr, std::nullopt, {}};
        }
        return;
    }
    if (request->owner != tip.owner) {
        tip.owner = request->owner;
        tip.view.reset();
        tip.build = request->build;
        const std::uint64_t generation = ++tip.generation;
        // The pointer has to rest this long before a tooltip shows.
        constexpr int delay_ms = 500;
        QTimer::singleShot(delay_ms, platform_.get(), [this, generation] {
            Tooltip& current = *tooltip_;
            if (current.generation != generation || current.owner.empty() || !current.build) {
                return;
            }
            app_.update([&] {
                current.view = current.build(*this, app_);
                current.anchor = mouse_position_;
            });
            refresh();
        });
        return;
    }
    tip.build = request->build;
    if (!tip.view) {
        return;
    }
    // Below and right of the pointer, kept inside the window with a margin.
    constexpr float margin = 8;
    constexpr Point offset{12, 18};
    AnyElement element = to_any_element(*tip.view);
    const Size viewport = viewport_size();
    const LayoutId id = element.request_layout(*this, app_);
    const Size size = compute_layout(id, {0, 0}, viewport);
    Point origin = tip.anchor + offset;
    origin.x = std::max(margin, std::min(origin.x, viewport.width - margin - size.width));
    origin.y = std::max(margin, std::min(origin.y, viewport.height - margin - size.height));
    compute_layout(id, origin, viewport);
    element.prepaint(*this, app_);
    element.paint(*this, app_);
}

std::vector<std::uint64_t> Window::hit_test(const Frame& frame) const {
    std::vector<std::uint64_t> hovered;
    if (!mouse_inside_) {
        return hovered;
    }
    for (auto it = frame.hitboxes.rbegin(); it != frame.hitboxes.rend(); ++it) {
        if (it->bounds.contains(mouse_position_)) {
            hovered.push_back(it->id);
            if (it->behavior == HitboxBehavior::BlockMouse) {
                break;
            }
        }
    }
    return hovered;
}

void Window::recompute_hover() {
    if (!rendered_) {
        return;
    }
    std::vector<std::uint64_t> hovered = hit_test(*rendered_);
    if (hovered != rendered_->hovered) {
        rendered_->hovered = std::move(hovered);
        if (!drawing_) {
            refresh();
        }
    }
    if (drawing_) {
        return;
    }
    CursorStyle cursor = CursorStyle::Arrow;
    if (const auto edge = mouse_inside_ ? resize_edge_at(mouse_position_) : std::nullopt) {
        switch (*edge) {
        case ResizeEdge::Left:
        case ResizeEdge::Right:
            cursor = CursorStyle::ResizeLeftRight;
            break;
        case ResizeEdge::Top:
        case ResizeEdge::Bottom:
            cursor = CursorStyle::ResizeUpDown;
            break;
        case ResizeEdge::TopLeft:
        case ResizeEdge::BottomRight:
            cursor = CursorStyle::ResizeDiagonalDown;
            break;
        case ResizeEdge::TopRight:
        case ResizeEdge::BottomLeft:
            cursor = CursorStyle::ResizeDiagonalUp;
            break;
        }
        platform_->setCursor(QCursor(to_qt_cursor(cursor)));
        return;
    }
    for (const std::uint64_t id : rendered_->hovered) {
        const auto it = std::find_if(rendered_->cursors.begin(), rendered_->cursors.end(),
                                     [id](const auto& entry) { return entry.first == id; });
        if (it != rendered_->cursors.end()) {
            cursor = it->second;
            break;
        }
    }
    platform_->setCursor(QCursor(to_qt_cursor(cursor)));
}

void Window::update_input_method() {
    const bool has_handler = input_handler() != nullptr;
    const std::uint64_t focus = focused_.value_or(0);
    if (has_handler != last_had_input_handler_ || focus != last_input_handler_focus_) {
        last_had_input_handler_ = has_handler;
        last_input_handler_focus_ = focus;
        QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
    } else if (has_handler) {
        QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle);
    }
}

InputHandler* Window::input_handler() const {
    if (!rendered_ || !rendered_->input_handler || !focused_ ||
        rendered_->input_focus != focused_) {
        return nullptr;
    }
    return rendered_->input_handler.get();
}

void Window::mouse_left_window() {
    mouse_inside_ = false;
    recompute_hover();
}

std::optional<ResizeEdge> Window::resize_edge_at(Point p) const {
    if (!frameless_ || is_maximized()) {
        return std::nullopt;
    }
    // Without a system frame the window's outermost pixels are its resize borders.
    constexpr float border = 4;
    const Size size = viewport_size();
    const bool left = p.x < border;
    const bool right = p.x >= size.width - border;
    const bool top = p.y < border;
    const bool bottom = p.y >= size.height - border;
    if (top && left) {
        return ResizeEdge::TopLeft;
    }
    if (top && right) {
        return ResizeEdge::TopRight;
    }
    if (bottom && left) {
        return ResizeEdge::BottomLeft;
    }
    if (bottom && right) {
        return ResizeEdge::BottomRight;
    }
    if (left) {
        return ResizeEdge::Left;
    }
    if (right) {
        return ResizeEdge::Right;
    }
    if (top) {
        return ResizeEdge::Top;
    }
    if (bottom) {
        return ResizeEdge::Bottom;
    }
    return std::nullopt;
}

void Window::dispatch_mouse(const MouseEvent& event) {
    app_.update([&] {
        std::visit(
            [&](const auto& e) {
                mouse_position_ = e.position;
                modifiers_ = e.modifiers;
            },
            event);
        mouse_inside_ = true;
        recompute_hover();
        if (!rendered_) {
            return;
        }
        if (const auto* down = std::get_if<MouseDownEvent>(&event);
            down && down->button == MouseButton::Left) {
            if (const auto edge = resize_edge_at(down->position)) {
                start_system_resize(*edge);
                return;
            }
        }
        // A press in the composition tells the input method where it landed.
        if (const auto* down = std::get_if<MouseDownEvent>(&event)) {
            if (InputHandler* handler = input_handler()) {
                if (const auto marked = handler->marked_text_range(*this, app_)) {
                    const auto index =
                        handler->character_index_for_point(down->position, *this, app_);
                    if (index && *index >= marked->start && *index <= marked->end) {
                        QGuiApplication::inputMethod()->invokeAction(
                            QInputMethod::Click, static_cast<int>(*index - marked->start));
                    }
                }
            }
        }
        propagate_ = true;
        default_prevented_ = false;
        // Listeners belong to the frame; keep it while they run even if one asks for another.
        const std::vector<MouseListener> listeners = rendered_->mouse_listeners;
        for (const auto& listener : listeners) {
            listener(event, DispatchPhase::Capture, *this, app_);
            if (!propagate_) {
                break;
            }
        }
        if (propagate_) {
            for (auto it = listeners.rbegin(); it != listeners.rend(); ++it) {
                (*it)(event, DispatchPhase::Bubble, *this, app_);
                if (!propagate_) {
                    break;
                }
            }
        }
        // Window-control areas act for the topmost hitbox under the pointer.
        std::optional<WindowControlArea> area;
        if (propagate_ && rendered_ && !rendered_->hovered.empty()) {
            const std::uint64_t top = rendered_->hovered.front();
            for (const auto& [id, role] : rendered_->control_areas) {
                if (id == top) {
                    area = role;
                }
            }
        }
        if (const auto* down = std::get_if<MouseDownEvent>(&event)) {
            platform_->pressed_control.reset();
            if (area && down->button == MouseButton::Left) {
                if (*area == WindowControlArea::Drag) {
                    if (down->click_count == 2) {
                        toggle_maximize();
                    } else {
                        start_system_move();
                    }
                } else {
                    platform_->pressed_control = area;
                }
            }
        } else if (const auto* up = std::get_if<MouseUpEvent>(&event)) {
            const auto pressed = std::exchange(platform_->pressed_control, std::nullopt);
            if (up->button == MouseButton::Left && pressed && area == pressed) {
                switch (*pressed) {
                case WindowControlArea::Minimize:
                    minimize();
                    break;
                case WindowControlArea::Maximize:
                    toggle_maximize();
                    break;
                case WindowControlArea::Close:
                    close();
                    break;
                case WindowControlArea::Drag:
                    break;
                }
            }
        }
    });
}

bool Window::dispatch_key(const KeyEvent& event) {
    bool handled = false;
    app_.update([&] {
        if (!rendered_ || rendered_->dispatch_nodes.empty()) {
            return;
        }
        auto& nodes = rendered_->dispatch_nodes;
        const int target = key_target(*rendered_);
        std::vector<int> path;
        for (int node = target; node >= 0; node = nodes[static_cast<std::size_t>(node)].parent) {
            path.push_back(node);
        }
        std::reverse(path.begin(), path.end());
        // Copies: a listener may change what the frame holds.
        std::vector<std::vector<KeyListener>> listeners;
        for (const int node : path) {
            listeners.push_back(nodes[static_cast<std::size_t>(node)].listeners);
        }
        propagate_ = true;
        for (const auto& node_listeners : listeners) {
            for (const auto& listener : node_listeners) {
                listener(event, DispatchPhase::Capture, *this, app_);
                if (!propagate_) {
                    break;
                }
            }
            if (!propagate_) {
                break;
            }
        }
        if (propagate_) {
            for (auto node = listeners.rbegin(); node != listeners.rend() && propagate_; ++node) {
                for (const auto& listener : *node) {
                    listener(event, DispatchPhase::Bubble, *this, app_);
                    if (!propagate_) {
                        break;
                    }
                }
            }
        }
        handled = !propagate_;
        // Typed text without an input method: the key's text goes to the focused input handler.
        if (const auto* down = std::get_if<KeyDownEvent>(&event);
            down && !handled && down->keystroke.key_char) {
            if (InputHandler* handler = input_handler()) {
                handler->replace_text_in_range(std::nullopt, *down->keystroke.key_char, *this,
                                               app_);
                handled = true;
            }
        }
    });
    return handled;
}

int Window::key_target(const Frame& frame) const {
    const auto& nodes = frame.dispatch_nodes;
    if (focused_) {
        for (int i = static_cast<int>(nodes.size()) - 1; i >= 0; --i) {
            if (nodes[static_cast<std::size_t>(i)].focus == focused_) {
                return i;
            }
        }
    }
    // Nothing focused (or the focused element is not drawn): the keys go to the outermost
    // element that listens, under the window's own node.
    for (int i = 1; i < static_cast<int>(nodes.size()); ++i) {
        if (nodes[static_cast<std::size_t>(i)].parent == 0) {
            return i;
        }
    }
    return 0;
}

std::vector<std::string> Window::context_stack() const {
    std::vector<std::string> contexts;
    if (!rendered_ || rendered_->dispatch_nodes.empty()) {
        return contexts;
    }
    const auto& nodes = rendered_->dispatch_nodes;
    const int target = key_target(*rendered_);
    for (int node = target; node >= 0; node = nodes[static_cast<std::size_t>(node)].parent) {
        if (!nodes[static_cast<std::size_t>(node)].context.empty()) {
            contexts.push_back(nodes[static_cast<std::size_t>(node)].context);
        }
    }
    std::reverse(contexts.begin(), contexts.end());
    return contexts;
}

// ---- Element services ----

LayoutId Window::request_layout(const Style& style, std::span<const LayoutId> children) {
    return layout_.request_layout(style, children);
}

LayoutId Window::request_measured_layout(const Style& style, MeasureFn measure) {
    return layout_.request_measured_layout(style, std::move(measure));
}

Bounds Window::layout_bounds(LayoutId id) const {
    return layout_.layout_bounds(id).offset(element_offset());
}

Size Window::layout_content_size(LayoutId id) const {
    return layout_.content_size(id);
}

Size Window::compute_layout(LayoutId root, Point origin, Size available) {
    layout_.compute_layout(root, available, origin, LayoutEngine::RootSizing::Content);
    return layout_.layout_bounds(root).size;
}

void Window::push_text_style(const TextStyleRefinement& refinement) {
    TextStyle style = text_styles_.back();
    refinement.apply_to(style);
    text_styles_.push_back(std::move(style));
}

void Window::pop_text_style() {
    text_styles_.pop_back();
}

void Window::push_element_id(const ElementId& id) {
    std::string global = global_ids_.back();
    global += '/';
    global += id.to_string();
    global_ids_.push_back(std::move(global));
}

void Window::pop_element_id() {
    global_ids_.pop_back();
}

std::shared_ptr<void>&
Window::element_state_slot(const std::type_info& type,
                           const std::function<std::shared_ptr<void>()>& make) {
    ElementStateEntry& entry = element_states_[global_element_id()];
    if (entry.type == nullptr || *entry.type != type) {
        entry.type = &type;
        entry.value = make();
    }
    entry.last_frame = frame_count_;
    return entry.value;
}

void Window::push_element_offset(Point offset) {
    offsets_.push_back(offsets_.back() + offset);
}
void Window::pop_element_offset() {
    offsets_.pop_back();
}

void Window::push_content_mask(Bounds mask) {
    masks_.push_back(masks_.back().intersect(mask));
    if (painter_ != nullptr && next_ && drawing_) {
        painter_->save();
        painter_->setClipRect(to_qrect(masks_.back()), Qt::IntersectClip);
    }
}

void Window::pop_content_mask() {
    masks_.pop_back();
    if (painter_ != nullptr && next_ && drawing_) {
        painter_->restore();
    }
}

Hitbox Window::insert_hitbox(Bounds bounds, HitboxBehavior behavior) {
    Hitbox hitbox{++next_hitbox_id, bounds.intersect(content_mask()), behavior};
    next_->hitboxes.push_back(hitbox);
    return hitbox;
}

bool Window::is_hovered(const Hitbox& hitbox) const {
    const Frame* frame = drawing_ && next_ ? next_.get() : rendered_.get();
    if (frame == nullptr) {
        return false;
    }
    return std::find(frame->hovered.begin(), frame->hovered.end(), hitbox.id) !=
           frame->hovered.end();
}

bool Hitbox::is_hovered(const Window& window) const {
    return window.is_hovered(*this);
}

void Window::set_window_control_area(const Hitbox& hitbox, WindowControlArea area) {
    next_->control_areas.emplace_back(hitbox.id, area);
}

void Window::set_cursor_style(const Hitbox& hitbox, CursorStyle style) {
    next_->cursors.emplace_back(hitbox.id, style);
}

void Window::defer_draw(AnyElement element, int priority) {
    next_->deferred.push_back(
        {std::move(element), priority, element_offset(), text_style(), global_element_id()});
}

void Window::request_tooltip(const Hitbox& hitbox, std::function<AnyView(Window&, App&)> build) {
    next_->tooltip = Frame::TooltipRequest{global_element_id(), hitbox, std::move(build)};
}

void Window::push_group(const std::string& name, const Hitbox& hitbox) {
    groups_.emplace_back(name, hitbox);
}

void Window::pop_group() {
    groups_.pop_back();
}

bool Window::is_group_hovered(const std::string& name) const {
    for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) {
        if (it->first == name) {
            return is_hovered(it->second);
        }
    }
    return false;
}

void Window::record_element_bounds(const ElementId& id, Bounds bounds) {
    next_->element_bounds.emplace_back(id, bounds);
}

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

void Window::record(PaintOp op, Bounds extent) {
    op.opacity = opacities_.back();
    op.clip = masks_.back();
    op.extent = extent.intersect(op.clip);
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

void Window::paint_layer(PaintLayer& layer, Bounds bounds, const std::function<void()>& paint) {
    if ((painter_ == nullptr && !recording_) || bounds.is_empty()) {
        return;
    }
    const float scale = scale_factor();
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
        painter.translate(-bounds.origin.x, -bounds.origin.y);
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
    const int width = std::max(1, static_cast<int>(std::lround(bounds.size.width * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(bounds.size.height * scale)));
    const Rgba8 c = color ? color->to_rgba8() : Rgba8{};
    const std::uint32_t rgba =
        (std::uint32_t(c.r) << 24) | (std::uint32_t(c.g) << 16) | (std::uint32_t(c.b) << 8) | c.a;
    SvgKey key{std::string(path), width, height, rgba, color.has_value()};
    auto& cache = svg_cache();
    auto it = cache.find(key);
    if (it == cache.end()) {
        const auto bytes = app_.assets()->load(path);
        if (!bytes) {
            return;
        }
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
        image.setDevicePixelRatio(scale);
        // Icons come in a handful of sizes and colours; a bound keeps a runaway caller in check.
        constexpr std::size_t most_icons = 1024;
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

void Window::on_mouse_event(MouseListener listener) {
    next_->mouse_listeners.push_back(std::move(listener));
}

void Window::push_dispatch_node(std::optional<FocusId> focus, std::string_view key_context) {
    Frame::DispatchNode node;
    node.parent = dispatch_stack_.empty() ? -1 : dispatch_stack_.back();
    node.focus = focus;
    node.context = std::string(key_context);
    next_->dispatch_nodes.push_back(std::move(node));
    dispatch_stack_.push_back(static_cast<int>(next_->dispatch_nodes.size()) - 1);
}

void Window::pop_dispatch_node() {
    dispatch_stack_.pop_back();
}

void Window::on_key_event(KeyListener listener) {
    if (dispatch_stack_.empty()) {
        return;
    }
    next_->dispatch_nodes[static_cast<std::size_t>(dispatch_stack_.back())].listeners.push_back(
        std::move(listener));
}

void Window::handle_input(const FocusHandle& handle, std::shared_ptr<InputHandler> handler) {
    if (focused_ == handle.id()) {
        next_->input_handler = std::move(handler);
        next_->input_focus = handle.id();
    }
}

} // namespace korvan::ui
