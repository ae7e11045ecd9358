#pragma once

// A window: its root view, the frame pipeline (render, layout, prepaint, paint), the hitboxes and
// listeners of the last frame that input is dispatched against, the keyboard focus, the input
// method bridge, and the platform window under it (frameless, with the system's move and resize).

#include <korvan/ui/app.hpp>
#include <korvan/ui/element.hpp>
#include <korvan/ui/input.hpp>
#include <korvan/ui/layout.hpp>
#include <korvan/ui/style.hpp>
#include <korvan/ui/text.hpp>

#include <QImage>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QWindow;

namespace korvan::ui {

struct PaintOp;
class Scene;

struct WindowOptions {
    std::string title = "Korvan";
    Size size{1200, 760};
    std::optional<Size> min_size;
    // Centred on the primary screen's available area.
    bool centered = true;
    // No system title bar: the program draws its own.
    bool frameless = true;
    // The desktop's application identifier.
    std::string app_id;
    bool show = true;
};

enum class HitboxBehavior : std::uint8_t {
    Normal,
    // Hides everything under it from the pointer (overlays, menus).
    BlockMouse,
};

struct Hitbox {
    std::uint64_t id = 0;
    Bounds bounds;
    HitboxBehavior behavior = HitboxBehavior::Normal;

    // Whether the pointer is over it in the frame it belongs to.
    bool is_hovered(const Window& window) const;
};

enum class ResizeEdge : std::uint8_t {
    Top,
    Bottom,
    Left,
    Right,
    TopLeft,
    TopRight,
    BottomLeft,
    BottomRight
};

// A filled rectangle with optional per-edge border and corner radii.
struct Quad {
    Bounds bounds;
    std::optional<Hsla> background;
    Edges<float> border_widths;
    std::optional<Hsla> border_color;
    Corners corner_radii;
};

struct PaintError {
    std::string message;
    std::string to_string() const { return message; }
    std::string debug_string() const { return "PaintError(" + message + ")"; }
};

// Painted pixels kept from frame to frame (Window::paint_layer); empty until first painted.
struct PaintLayer {
    QImage pixels;
    void reset() { pixels = QImage(); }
};

class Window {
public:
    using BuildRoot = std::function<AnyView(Window&, App&)>;
    using MouseListener = std::function<void(const MouseEvent&, DispatchPhase, Window&, App&)>;
    using KeyListener = std::function<void(const KeyEvent&, DispatchPhase, Window&, App&)>;

    // Opens a window whose root view `build` makes. The App owns it until it closes.
    static Window& open(App& app, WindowOptions options, const BuildRoot& build);

    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window();

    WindowId id() const { return id_; }
    App& app() const { return app_; }
    QWindow* native() const;

    // Geometry and state.
    Size viewport_size() const;
    // Position on the screen and size, in logical pixels.
    Bounds bounds() const;
    float scale_factor() const;
    bool is_maximized() const;
    bool is_active() const;
    void set_title(std::string_view title);
    std::string title() const;
    void minimize();
    void toggle_maximize();
    void close();
    void activate();
    void start_system_move();
    void start_system_resize(ResizeEdge edge);
    // Runs `f` after every change of the window's size, position or scale factor; the observer is
    // dropped when `f` answers false or the subscription goes.
    Subscription observe_bounds(std::function<bool(Window&, App&)> f);

    // Keyboard focus: the focused handle, if any.
    std::optional<FocusId> focused() const { return focused_; }
    void focus(const FocusHandle& handle);
    void blur();

    // Frames.
    // Asks for a new frame; nothing when one is being drawn. The frame is painted as soon as the
    // event loop is free while the window has been quiet, and at most once per display frame
    // while frames are asked for without pause.
    void refresh();
    // Asks for a frame painted as soon as the event loop is free, past the pacing of frames asked
    // for without pause: for what answers the user's input, such as a key's echo beside a pane
    // that streams output. Nothing when one is being drawn.
    void refresh_at_once();
    // Asks for a frame because `entity` changed, painted at once as with refresh_at_once when
    // `at_once`. When nothing else changed and only contained views show it, that frame draws
    // those views alone.
    void refresh_view(EntityId entity, bool at_once);
    // Frames that drew only the contained views that changed; for tests and tools.
    std::uint64_t frames_drawn_alone() const { return frames_alone_; }
    // Runs `f` at the start of the next frame (and asks for one).
    void on_next_frame(std::function<void(Window&, App&)> f);
    // Draws a frame now into the window. Only where it differs from the frame the window shows
    // is drawn again and sent to the screen.
    void draw();
    // Draws a frame into an image of the window's size in device pixels.
    QImage render_to_image();
    // Draws a frame into `image`, which is (re)made at the window's size when it differs. An
    // image that holds the last frame drawn into it, untouched since, gets only what changed.
    void render_to_image(QImage& image);
    // The box around what the last frame drew again, in logical pixels; none when nothing
    // changed. For tests and tools.
    std::optional<Bounds> last_damage() const;
    // Where the last frame moved pixels it already had (content that scrolled) instead of
    // drawing them; none when it moved nothing. For tests and tools.
    std::optional<Bounds> last_scrolled() const;
    bool is_dirty() const { return dirty_; }
    std::uint64_t frame_count() const { return frame_count_; }
    // Time spent painting the window since it opened, for measuring how paint pacing shares
    // the UI thread.
    std::chrono::duration<double> paint_time() const { return paint_time_; }
    // Where the last frame laid out the last element with this id; for tests and tools.
    std::optional<Bounds> element_bounds(const ElementId& id) const;

    Point mouse_position() const { return mouse_position_; }
    Modifiers modifiers() const { return modifiers_; }

    // Input entry points of the platform window (and of tests that bypass it).
    void dispatch_mouse(const MouseEvent& event);
    // Answers whether a listener or the input handler took the key.
    bool dispatch_key(const KeyEvent& event);
    void mouse_left_window();
    // The text-input handler registered by the last frame for the focused handle.
    InputHandler* input_handler() const;

    // ---- For elements ----

    // Layout phase.
    LayoutId request_layout(const Style& style, std::span<const LayoutId> children);
    LayoutId request_measured_layout(const Style& style, MeasureFn measure);
    // Bounds in window coordinates, with the current element offset (scrolling) applied.
    Bounds layout_bounds(LayoutId id) const;
    Size layout_content_size(LayoutId id) const;
    // Lays out a separate root (a tooltip, an overlay) at its content size within `available`.
    Size compute_layout(LayoutId root, Point origin, Size available);

    // The text style inherited at this point of the tree.
    const TextStyle& text_style() const { return text_styles_.back(); }
    void push_text_style(const TextStyleRefinement& refinement);
    void pop_text_style();
    float rem_size() const { return 16; }

    // Element ids: the path of ids from the root names an element across frames.
    void push_element_id(const ElementId& id);
    void pop_element_id();
    const std::string& global_element_id() const { return global_ids_.back(); }
    // State kept for the current global element id across frames, dropped after a frame that
    // did not ask for it.
    template <class T>
    std::shared_ptr<T> element_state();

    // Contained views (contained_view): what each one draws is kept with the frame, so that a
    // later frame can draw it alone. begin_contained_view answers -1 for a view not kept (one
    // inside another, or drawn after the rest); each begin is closed by end_contained_phase.
    int begin_contained_view(const AnyView& view);
    void begin_contained_prepaint(int view, Bounds bounds);
    void begin_contained_paint(int view);
    void end_contained_phase(int view);

    // Prepaint phase.
    Point element_offset() const { return offsets_.back(); }
    void push_element_offset(Point offset);
    void pop_element_offset();
    Bounds content_mask() const { return masks_.back(); }
    void push_content_mask(Bounds mask);
    void pop_content_mask();
    Hitbox insert_hitbox(Bounds bounds, HitboxBehavior behavior = HitboxBehavior::Normal);
    bool is_hovered(const Hitbox& hitbox) const;
    // The topmost hitbox under the pointer in the frame being drawn has this window-control role.
    void set_window_control_area(const Hitbox& hitbox, WindowControlArea area);
    void set_cursor_style(const Hitbox& hitbox, CursorStyle style);
    // Draws `element` after the rest of the tree (lower priorities first), above it for the
    // pointer too, with the element offset and text style of this point of the tree.
    void defer_draw(AnyElement element, int priority);
    // Shows a tooltip built by `build` while the pointer rests on `hitbox`; the builder runs each
    // time the tooltip appears.
    void request_tooltip(const Hitbox& hitbox, std::function<AnyView(Window&, App&)> build);
    // Group hover: descendants ask whether the named ancestor's hitbox is hovered.
    void push_group(const std::string& name, const Hitbox& hitbox);
    void pop_group();
    bool is_group_hovered(const std::string& name) const;
    void record_element_bounds(const ElementId& id, Bounds bounds);

    // Paint phase.
    void push_opacity(float opacity);
    void pop_opacity();
    float opacity() const { return opacities_.back(); }
    void paint_quad(const Quad& quad);
    std::expected<void, PaintError> paint_shaped_line(const ShapedLine& line, Point origin,
                                                      float line_height);
    // Paints what `paint` draws inside `bounds` through `layer`: the first time (or after the
    // layer was reset, or at another size or scale) into the layer's pixels, then, every time,
    // those pixels at `bounds`. Content that did not change is then a copy of pixels, not a
    // repaint; `bounds` must lie on whole device pixels.
    void paint_layer(PaintLayer& layer, Bounds bounds, const std::function<void()>& paint);
    // An SVG asset drawn as a mask in `color`; nothing when the asset is missing or invalid.
    // Tinted: the drawing's coverage in `color`; without one, the drawing in its own colours.
    void paint_svg(Bounds bounds, std::string_view path, std::optional<Hsla> color);
    // Listeners for this frame, in paint order.
    void on_mouse_event(MouseListener listener);
    template <class E>
    void on_mouse(std::function<void(const E&, DispatchPhase, Window&, App&)> listener) {
        on_mouse_event([listener = std::move(listener)](
                           const MouseEvent& event, DispatchPhase phase, Window& window, App& app) {
            if (const E* typed = std::get_if<E>(&event)) {
                listener(*typed, phase, window, app);
            }
        });
    }
    // Key dispatch nodes follow the element tree; key listeners belong to the current node.
    void push_dispatch_node(std::optional<FocusId> focus, std::string_view key_context);
    void pop_dispatch_node();
    void on_key_event(KeyListener listener);
    // Registers the handler for `handle`; kept only while that handle is focused.
    void handle_input(const FocusHandle& handle, std::shared_ptr<InputHandler> handler);
    // The key contexts from the root to the focused element, as the last frame built them.
    std::vector<std::string> context_stack() const;

    // During dispatch.
    void stop_propagation() { propagate_ = false; }
    bool propagation_stopped() const { return !propagate_; }
    // Keeps outer elements from doing their default (focusing on a press).
    void prevent_default() { default_prevented_ = true; }
    bool default_prevented() const { return default_prevented_; }

    struct Platform;
    struct Frame;

private:
    Window(App& app, WindowId id, const WindowOptions& options);
    // Runs the frame's phases and records what it paints; false when no frame can be drawn now.
    bool record_frame();
    // Records the frame as the last one with only the contained views that changed drawn
    // again; false, with nothing recorded, when the whole frame has to be.
    bool record_views_alone();
    enum class KeptPhase : std::uint8_t { None, Layout, Prepaint, Paint };
    // Starts keeping what a phase of contained view `view` adds to the frame; false, with the
    // view marked to be drawn only with the rest, when that phase cannot be kept here.
    bool open_contained_phase(int view, KeptPhase phase);
    // What follows a recorded frame once it is drawn: the last frame let go, caches swept,
    // the input method and the hover brought up to date.
    void finish_frame();
    void record(PaintOp op, Bounds extent);
    void recompute_hover();
    std::vector<std::uint64_t> hit_test(const Frame& frame) const;
    int key_target(const Frame& frame) const;
    std::optional<ResizeEdge> resize_edge_at(Point point) const;
    void update_input_method();
    std::shared_ptr<void>& element_state_slot(const std::type_info& type,
                                              const std::function<std::shared_ptr<void>()>& make);
    void notify_bounds_observers();
    void finish_tooltip();
    void schedule_paint();
    // A frame asked for at once while an input event was handled (a key's echo, fed in the
    // key's own turn) is painted before the event's dispatch returns, not a turn of the event
    // loop later.
    void paint_asked_at_once();
    std::chrono::duration<double> paint_interval() const;
    void refill_paint_tokens();
    void spend_paint_token();
    friend struct Platform;

    App& app_;
    WindowId id_;
    bool frameless_ = true;
    std::unique_ptr<Platform> platform_;
    AnyView root_;
    LayoutEngine layout_;
    std::unique_ptr<Frame> rendered_;
    // The frame before, its element tree and its layout nodes, kept until the frame after
    // them is drawn.
    std::unique_ptr<Frame> retired_frame_;
    AnyElement retired_root_;
    LayoutEngine retired_layout_;
    std::unique_ptr<Frame> next_;
    bool drawing_ = false;
    bool dirty_ = true;
    // Something other than a contained view changed since the last frame.
    bool whole_frame_ = true;
    // Entities notified since the last frame, while only contained views may show them.
    std::vector<EntityId> changed_views_;
    // Those of them notified at once (a key's echo): a frame drawn alone draws these first, and
    // the others at the window's pace after it.
    std::vector<EntityId> at_once_views_;
    // The contained view being drawn in a whole frame, and whether views are kept at this
    // point of the frame (not in deferred draws or tooltips).
    int kept_view_ = -1;
    bool keeping_views_ = false;
    KeptPhase kept_phase_ = KeptPhase::None;
    // The sizes of the lists the phase being kept must not add to.
    std::array<std::size_t, 4> kept_check_{};
    std::size_t kept_deferred_ = 0;
    std::uint64_t kept_tooltips_ = 0;
    std::uint64_t tooltip_requests_ = 0;
    // Index of the first dispatch node the frame being recorded adds (views drawn alone add
    // theirs in the middle of the last frame's).
    int dispatch_base_ = 0;
    std::uint64_t frames_alone_ = 0;
    bool last_frame_alone_ = false;
    // The elements of views drawn alone, dropped once their frame is shown.
    std::vector<AnyElement> retired_views_;
    std::uint64_t frame_count_ = 0;
    std::optional<FocusId> focused_;
    Point mouse_position_{-1, -1};
    bool mouse_inside_ = false;
    Modifiers modifiers_;
    bool propagate_ = true;
    bool default_prevented_ = false;
    std::vector<TextStyle> text_styles_;
    // For each style of the stack, how many pushes of an empty refinement lie on it: most
    // elements refine nothing, and the style (a font with its fallbacks) is not copied for them.
    std::vector<std::uint32_t> text_style_repeats_;
    void push_whole_text_style(const TextStyle& style);
    void pop_whole_text_style();
    std::vector<std::string> global_ids_;
    std::vector<Point> offsets_;
    std::vector<Bounds> masks_;
    std::vector<float> opacities_;
    std::vector<int> dispatch_stack_;
    std::vector<std::pair<std::string, Hitbox>> groups_;
    std::vector<std::function<void(Window&, App&)>> next_frame_callbacks_;
    struct BoundsObserver {
        std::function<bool(Window&, App&)> callback;
        bool active = true;
    };
    std::vector<std::shared_ptr<BoundsObserver>> bounds_observers_;
    struct ElementStateEntry {
        const std::type_info* type = nullptr;
        std::shared_ptr<void> value;
        std::uint64_t last_frame = 0;
    };
    std::unordered_map<std::string, ElementStateEntry> element_states_;
    struct Tooltip;
    std::unique_ptr<Tooltip> tooltip_;
    float last_scale_ = 1;
    bool paint_at_once_ = false;
    double paint_tokens_ = 2;
    std::chrono::steady_clock::time_point paint_tokens_at_;
    std::chrono::duration<double> paint_cost_{};
    std::chrono::steady_clock::time_point last_paint_end_;
    std::chrono::duration<double> paint_time_{};
    std::unique_ptr<Scene> scene_;
    bool recording_ = false;
    // Set only while painting into a layer's pixels: operations then draw at once.
    class QPainter* painter_ = nullptr;
    std::uint64_t last_input_handler_focus_ = 0;
    bool last_had_input_handler_ = false;
};

template <class T>
std::shared_ptr<T> Window::element_state() {
    std::shared_ptr<void>& slot = element_state_slot(
        typeid(T), [] { return std::static_pointer_cast<void>(std::make_shared<T>()); });
    return std::static_pointer_cast<T>(slot);
}

template <class T>
template <class E, class U, class F>
Subscription Context<T>::subscribe_in(const Entity<U>& emitter, Window& window, F f) {
    auto subscriber = weak_entity();
    auto source = emitter.downgrade();
    App& app = app_;
    const WindowId window_id = window.id();
    return app_.subscribe_event(
        emitter.id(), std::type_index(typeid(E)),
        [&app, window_id, subscriber, source, f = std::move(f)](const void* event) mutable {
            Window* target = app.window(window_id);
            auto self = subscriber.upgrade();
            auto from = source.upgrade();
            if (!target || !self || !from) {
                return false;
            }
            self->update(app, [&](T& value, Context<T>& cx) {
                f(value, *from, *static_cast<const E*>(event), *target, cx);
            });
            return true;
        });
}

template <class T>
template <class U, class F>
Subscription Context<T>::observe_in(const Entity<U>& observed, Window& window, F f) {
    auto subscriber = weak_entity();
    auto source = observed.downgrade();
    App& app = app_;
    const WindowId window_id = window.id();
    return app_.observe_entity(
        observed.id(), [&app, window_id, subscriber, source, f = std::move(f)]() mutable {
            Window* target = app.window(window_id);
            auto self = subscriber.upgrade();
            auto from = source.upgrade();
            if (!target || !self || !from) {
                return false;
            }
            self->update(app, [&](T& value, Context<T>& cx) { f(value, *from, *target, cx); });
            return true;
        });
}

} // namespace korvan::ui
