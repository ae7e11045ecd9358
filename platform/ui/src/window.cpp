// The window: opening it, its geometry and state, focus, the frame pipeline (render, layout,
// prepaint, paint) and the services elements use while a frame is recorded.

#include "scene.hpp"
#include "window_platform.hpp"

#include <korvan/ui/window.hpp>

#include <QGuiApplication>
#include <QInputMethod>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace korvan::ui {

// ---- Window ----

Window& Window::open(App& app, WindowOptions options, const BuildRoot& build) {
    // The app owns the window from add_window on. `result` stays valid because the move hands over
    // the pointer and not the object, and the root view is built only once the window is
    // registered.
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

// The platform window is made in the body, after the scene and the tooltip exist, because its
// event handlers reach back into this object. Nothing is shown here; open() does that once there
// is a root view.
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
            // With a free area of 1920 by 1040 at the origin, QRect's centre is (959, 519), so an
            // 800 by 600 window lands at (559, 219).
            platform_->setPosition(area.center() - QPoint(size.width() / 2, size.height() / 2));
        }
    }
    // Starting from the current scale means check_scale() reacts only to a later change.
    last_scale_ = static_cast<float>(platform_->devicePixelRatio());
}

Window::~Window() {
    // Views may hold subscriptions and handles into the window; drop them before the platform.
    root_ = AnyView();
    // The frames hold listeners and the input handler, and the element states hold values shared
    // with them, so they go while the platform window still exists.
    rendered_.reset();
    next_.reset();
    element_states_.clear();
    tooltip_.reset();
    // Last, since the others may still reach it. Its end also cancels a tooltip timer still
    // running, which has it as context object and captures `this`.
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

// Ending the subscription only clears the flag; the entry itself is erased by the next
// notification. A callback can therefore end its own or another subscription while the list is
// being walked.
Subscription Window::observe_bounds(std::function<bool(Window&, App&)> f) {
    auto observer = std::make_shared<BoundsObserver>(BoundsObserver{std::move(f)});
    bounds_observers_.push_back(observer);
    return Subscription([observer] { observer->active = false; });
}

void Window::notify_bounds_observers() {
    app_.update([&] {
        // Walks a copy, because a callback may add observers and so reallocate the list. Observers
        // added meanwhile wait for the next notification, and a callback that returns false is not
        // called again.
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
    // Must be asked before `focused_` changes: input_handler() gives null as soon as the focus
    // differs from the one the last frame recorded.
    if (input_handler() != nullptr) {
        // A composition in the field being left is dropped, not committed.
        QGuiApplication::inputMethod()->reset();
        // The deferred call holds its own share of the handler, since a new frame may replace
        // `rendered_` before it runs.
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

// ---- Frames ----

std::optional<Bounds> Window::element_bounds(const ElementId& id) const {
    if (!rendered_) {
        return std::nullopt;
    }
    // Searched from the back, so when an id was recorded more than once the latest bounds win.
    for (auto it = rendered_->element_bounds.rbegin(); it != rendered_->element_bounds.rend();
         ++it) {
        if (it->first == id) {
            return it->second;
        }
    }
    return std::nullopt;
}

// Records the next frame and tells whether it did: the answer is false during another recording or
// without a root view. Redrawing changed views alone is tried first. Otherwise the whole window is
// laid out, prepainted and painted into `next_`, which then becomes `rendered_`, the frame that
// events are dispatched against.
bool Window::record_frame() {
    if (drawing_ || !root_) {
        return false;
    }
    drawing_ = true;
    dirty_ = false;
    if (record_views_alone()) {
        drawing_ = false;
        if (whole_frame_) {
            // A view drawn alone deferred a draw: the whole frame follows at once.
            refresh_at_once();
        } else if (!changed_views_.empty()) {
            // Views left for a frame at the window's pace.
            dirty_ = true;
            schedule_paint();
        }
        return true;
    }
    whole_frame_ = false;
    changed_views_.clear();
    at_once_views_.clear();
    last_frame_alone_ = false;
    // Moved out before they run, so a callback that asks for another one lands in the list of the
    // following frame instead of growing the one being walked.
    auto callbacks = std::move(next_frame_callbacks_);
    next_frame_callbacks_.clear();
    app_.update([&] {
        for (auto& callback : callbacks) {
            callback(*this, app_);
        }
        ++frame_count_;
        next_ = std::make_unique<Frame>();
        // The last frame's nodes were dropped after it was shown; this clears only what a frame
        // recorded without being shown left behind.
        std::swap(layout_, retired_layout_);
        layout_.clear();
        const Size viewport = viewport_size();
        // The stacks start with one base entry each, so back() is valid before anything is pushed:
        // default text, an empty id path, no offset, the whole viewport as mask and full opacity.
        // `text_style_repeats_` must keep the same length as `text_styles_`.
        text_styles_.assign(1, TextStyle{});
        text_style_repeats_.assign(1, 0);
        global_ids_.assign(1, std::string());
        offsets_.assign(1, Point{});
        masks_.assign(1, Bounds{{0, 0}, viewport});
        opacities_.assign(1, 1.0f);
        dispatch_stack_.clear();
        groups_.clear();
        dispatch_base_ = 0;
        scene_->begin_frame();
        next_->scene_frame = scene_->recorded_frame();
        next_->viewport = viewport;
        next_->scale = scale_factor();
        recording_ = true;
        // Reads are logged into this frame until the null call after painting. Without that call
        // the app would go on writing into a frame that is later dropped.
        app_.log_access(&next_->reads);

        AnyElement root = to_any_element(root_);
        // On only around the root's own passes; deferred draws and the tooltip run with it off.
        keeping_views_ = true;
        const LayoutId root_id = root.request_layout(*this, app_);
        layout_.compute_layout(root_id, viewport);
        root.prepaint(*this, app_);
        keeping_views_ = false;
        // Deferred draws may defer again; each round prepaints what the last one added.
        std::size_t prepared = 0;
        // Take two draws of priority 1 and 0: they are sorted and prepainted as 0, 1. If one of
        // them defers a third, `end` is still 2 and the next round sorts from index 2 on, so the
        // third follows both whatever its priority.
        while (prepared < next_->deferred.size()) {
            std::stable_sort(next_->deferred.begin() + static_cast<std::ptrdiff_t>(prepared),
                             next_->deferred.end(),
                             [](const auto& a, const auto& b) { return a.priority < b.priority; });
            const std::size_t end = next_->deferred.size();
            for (std::size_t i = prepared; i < end; ++i) {
                auto& deferred = next_->deferred[i];
                offsets_.push_back(deferred.offset);
                push_whole_text_style(deferred.text_style);
                global_ids_.push_back(deferred.global_id);
                // Moved out while it prepaints, because a draw it defers can grow the vector and
                // leave `deferred` dangling. That is also why the element is put back through the
                // index.
                AnyElement element = std::move(deferred.element);
                element.prepaint(*this, app_);
                next_->deferred[i].element = std::move(element);
                global_ids_.pop_back();
                pop_whole_text_style();
                offsets_.pop_back();
            }
            prepared = end;
        }
        // Hover for this frame's paint: the hitboxes just inserted against the pointer.
        next_->hovered = hit_test(*next_);

        // This becomes node 0, the only one here with parent -1. key_target() relies on it,
        // looking for children of 0 and falling back to 0 itself.
        push_dispatch_node(std::nullopt, "");
        keeping_views_ = true;
        root.paint(*this, app_);
        keeping_views_ = false;
        // Painted after the root and in the order of their prepaint, so what is drawn on top also
        // has the later hitboxes, which hit_test() looks at first. The tooltip follows and covers
        // them all.
        for (auto& deferred : next_->deferred) {
            push_whole_text_style(deferred.text_style);
            global_ids_.push_back(deferred.global_id);
            deferred.element.paint(*this, app_);
            global_ids_.pop_back();
            pop_whole_text_style();
        }
        finish_tooltip();
        pop_dispatch_node();
        recording_ = false;
        app_.log_access(nullptr);
        sort_reads(next_->reads);

        // The old frame and the new root element are set aside rather than destroyed here;
        // finish_frame() drops them.
        retired_frame_ = std::move(rendered_);
        rendered_ = std::move(next_);
        retired_root_ = std::move(root);
    });
    drawing_ = false;
    return true;
}

void Window::finish_frame() {
    // Dropping the last frame's elements, listeners and layout nodes takes a good share of a
    // frame's time; it is done once the frame is on its way to the screen.
    app_.update([&] {
        retired_root_ = AnyElement();
        retired_views_.clear();
        retired_frame_.reset();
        retired_layout_.clear();
        scene_->drop_retired();
        if (last_frame_alone_) {
            // The rest of the window kept what it used: only a whole frame says what is unused.
            app_.text_system().finish_partial_frame();
        } else {
            app_.text_system().finish_frame();
            // A whole frame stamps every state it asks for with the current count, so an older
            // stamp means the element is gone. A state last used in frame 7 is erased when frame 8
            // finishes.
            std::erase_if(element_states_, [&](const auto& entry) {
                return entry.second.last_frame < frame_count_;
            });
        }
    });
    // Both of these read `rendered_`, so they have to follow the frame swap: the new frame may
    // have another input handler, and boxes may have moved under a resting pointer.
    update_input_method();
    recompute_hover();
}

// Moves the tooltip on by one step per whole frame. A new owner starts the timer, the same owner
// without a view keeps waiting, and the same owner with a view gets it laid out and painted. It
// must run while the frame is still recording, after the deferred draws.
void Window::finish_tooltip() {
    Tooltip& tip = *tooltip_;
    const auto& request = next_->tooltip;
    if (!request) {
        if (!tip.owner.empty()) {
            // Raising the generation makes a timer still running for the old owner do nothing when
            // it fires.
            tip = Tooltip{std::string(), tip.generation + 1, nullptr, std::nullopt, {}};
        }
        return;
    }
    if (request->owner != tip.owner) {
        tip.owner = request->owner;
        tip.view.reset();
        tip.build = request->build;
        // Each wait has its own number. If the pointer passes from A with generation 4 to B with
        // 5, A's timer finds 5 on firing and returns, and only B's builds a view.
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
                // The anchor is taken when the timer fires and then kept, so the tooltip stays put
                // while the pointer moves within its owner.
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
    // Laid out twice: this pass is for the size, which the clamping needs, and the second puts the
    // tree at its final origin before prepaint reads any bounds.
    const Size size = compute_layout(id, {0, 0}, viewport);
    Point origin = tip.anchor + offset;
    // In a window 800 wide, a tip 200 wide anchored at 700 would start at 712 and is pulled back
    // to 800 - 8 - 200 = 592. For a tip wider than the window the outer max wins, so its left edge
    // stays visible at 8.
    origin.x = std::max(margin, std::min(origin.x, viewport.width - margin - size.width));
    origin.y = std::max(margin, std::min(origin.y, viewport.height - margin - size.height));
    compute_layout(id, origin, viewport);
    element.prepaint(*this, app_);
    element.paint(*this, app_);
}

// ---- Element services ----

namespace {
// Shared by all windows and raised before use, so the first id is 1.
std::uint64_t next_hitbox_id = 0;
} // namespace

LayoutId Window::request_layout(const Style& style, std::span<const LayoutId> children) {
    return layout_.request_layout(style, children);
}

LayoutId Window::request_measured_layout(const Style& style, MeasureFn measure) {
    return layout_.request_measured_layout(style, std::move(measure));
}

// The engine's bounds know nothing of scrolling or deferred placement; the offset current at the
// time of the call is added, so ask while the element's offset is still pushed.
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

// An empty refinement is counted on the top style instead of copying it. After one real push and
// two empty ones the count is 2: two pops take it to 0, and the third removes the style. Pushes
// and pops must therefore pair up strictly.
void Window::push_text_style(const TextStyleRefinement& refinement) {
    if (refinement.is_empty()) {
        ++text_style_repeats_.back();
        return;
    }
    TextStyle style = text_styles_.back();
    refinement.apply_to(style);
    text_styles_.push_back(std::move(style));
    text_style_repeats_.push_back(0);
}

void Window::pop_text_style() {
    if (text_style_repeats_.back() > 0) {
        --text_style_repeats_.back();
        return;
    }
    pop_whole_text_style();
}

// Puts a complete style on the stack, not one refined from the top, as deferred draws need. Pair
// it with pop_whole_text_style(), which ignores the repeat count.
void Window::push_whole_text_style(const TextStyle& style) {
    text_styles_.push_back(style);
    text_style_repeats_.push_back(0);
}

void Window::pop_whole_text_style() {
    text_styles_.pop_back();
    text_style_repeats_.pop_back();
}

// Global ids are paths: "list" and then "row" inside it give "/list/row". The same id under
// different parents thus keeps separate state, while equal ids under one parent share it.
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
    // The first visit adds an entry. If an element of another type now uses the id, the old value
    // is replaced, so the caller can cast the slot to the type it asked for. The stamp below keeps
    // the entry alive through finish_frame().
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

// Masks are intersected, so a child can narrow the visible area but not widen it. The painter is
// saved here and restored in pop_content_mask() under the same condition, which must not change
// between the two calls.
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

// Clipped to the current mask, so the parts of an element that are scrolled out of view don't
// catch the pointer. Insertion order matters: a later hitbox counts as lying above an earlier one.
Hitbox Window::insert_hitbox(Bounds bounds, HitboxBehavior behavior) {
    Hitbox hitbox{++next_hitbox_id, bounds.intersect(content_mask()), behavior};
    next_->hitboxes.push_back(hitbox);
    return hitbox;
}

// During recording the new frame is asked, otherwise the last one. A whole frame fills its hover
// list after prepaint, so layout and prepaint get false here and paint gets the real answer.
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

// Offset, text style and id path are captured now, because their stacks have unwound by the time
// the element is drawn. The content mask is not, so a deferred draw is not clipped by the elements
// around it.
void Window::defer_draw(AnyElement element, int priority) {
    next_->deferred.push_back(
        {std::move(element), priority, element_offset(), text_style(), global_element_id()});
}

// A later request in the same frame replaces an earlier one. The global id is what
// finish_tooltip() compares to tell whether the owner changed.
void Window::request_tooltip(const Hitbox& hitbox, std::function<AnyView(Window&, App&)> build) {
    ++tooltip_requests_;
    next_->tooltip = Frame::TooltipRequest{global_element_id(), hitbox, std::move(build)};
}

void Window::push_group(const std::string& name, const Hitbox& hitbox) {
    groups_.emplace_back(name, hitbox);
}

void Window::pop_group() {
    groups_.pop_back();
}

// The innermost open group of that name decides, even if an outer one with the same name is
// hovered.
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

void Window::on_mouse_event(MouseListener listener) {
    next_->mouse_listeners.push_back(std::move(listener));
}

// The new node hangs under the innermost open one, or gets -1 as parent if none is open. The stack
// holds indexes raised by `dispatch_base_`: with a base of 10 the third node is pushed as 12, and
// on_key_event() subtracts 10 to reach slot 2.
void Window::push_dispatch_node(std::optional<FocusId> focus, std::string_view key_context) {
    Frame::DispatchNode node;
    node.parent = dispatch_stack_.empty() ? -1 : dispatch_stack_.back();
    node.focus = focus;
    node.context = std::string(key_context);
    next_->dispatch_nodes.push_back(std::move(node));
    dispatch_stack_.push_back(dispatch_base_ + static_cast<int>(next_->dispatch_nodes.size()) - 1);
}

void Window::pop_dispatch_node() {
    dispatch_stack_.pop_back();
}

void Window::on_key_event(KeyListener listener) {
    if (dispatch_stack_.empty()) {
        return;
    }
    auto& listeners =
        next_->dispatch_nodes[static_cast<std::size_t>(dispatch_stack_.back() - dispatch_base_)]
            .listeners;
    // Made on demand, so nodes without listeners stay empty. The list is shared so that
    // dispatch_key() can hold it while listeners run.
    if (!listeners) {
        listeners = std::make_shared<std::vector<KeyListener>>();
    }
    listeners->push_back(std::move(listener));
}

// Only the focused element's handler is taken; other callers are ignored. The focus id is stored
// beside it so that input_handler() can tell when the focus has since moved on.
void Window::handle_input(const FocusHandle& handle, std::shared_ptr<InputHandler> handler) {
    if (focused_ == handle.id()) {
        next_->input_handler = std::move(handler);
        next_->input_focus = handle.id();
        next_->input_handler_view = kept_phase_ == KeptPhase::Paint ? kept_view_ : -1;
    }
}

} // namespace korvan::ui
