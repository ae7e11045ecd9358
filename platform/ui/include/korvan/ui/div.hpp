#pragma once

// The built-in elements and their builders: div (a styled, interactive box with children), text,
// svg icons tinted by the text colour, anchored (kept inside the window), deferred (drawn last),
// and canvas (a closure per phase). Builders are chained on temporaries:
//     div().flex().items_center().gap(px(6)).child(text("Title")).on_click(...)

#include <korvan/ui/element.hpp>
#include <korvan/ui/input.hpp>
#include <korvan/ui/style.hpp>
#include <korvan/ui/window.hpp>

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace korvan::ui {

// Scroll state of one scrollable element, shared with its owner: the offset, and a request to
// bring the n-th child into view on the next layout.
class ScrollHandle {
public:
    struct State {
        Point offset;
        Size viewport;
        Size content;
        std::vector<Bounds> children; // relative to the element's origin, unscrolled
        std::optional<std::size_t> scroll_to_item;
    };

    ScrollHandle() : state_(std::make_shared<State>()) {}
    Point offset() const { return state_->offset; }
    void set_offset(Point offset) { state_->offset = offset; }
    void scroll_to_item(std::size_t index) { state_->scroll_to_item = index; }
    std::shared_ptr<State> state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

// Style methods shared by the builders.
template <class Self>
class Styled {
public:
    Style& style() { return style_; }

    Self&& flex() && {
        return set([](Style& s) { s.display = Display::Flex; });
    }
    Self&& flex_row() && {
        return set([](Style& s) {
            s.display = Display::Flex;
            s.flex_direction = FlexDirection::Row;
        });
    }
    Self&& flex_col() && {
        return set([](Style& s) {
            s.display = Display::Flex;
            s.flex_direction = FlexDirection::Column;
        });
    }
    Self&& hidden() && {
        return set([](Style& s) { s.display = Display::None; });
    }
    Self&& items_start() && {
        return set([](Style& s) { s.align_items = Align::Start; });
    }
    Self&& items_center() && {
        return set([](Style& s) { s.align_items = Align::Center; });
    }
    Self&& items_end() && {
        return set([](Style& s) { s.align_items = Align::End; });
    }
    Self&& justify_start() && {
        return set([](Style& s) { s.justify_content = Justify::Start; });
    }
    Self&& justify_center() && {
        return set([](Style& s) { s.justify_content = Justify::Center; });
    }
    Self&& justify_end() && {
        return set([](Style& s) { s.justify_content = Justify::End; });
    }
    Self&& justify_between() && {
        return set([](Style& s) { s.justify_content = Justify::SpaceBetween; });
    }
    // Children centred on both axes.
    Self&& center() && {
        return set([](Style& s) {
            s.align_items = Align::Center;
            s.justify_content = Justify::Center;
        });
    }
    Self&& gap(Length gap) && {
        return set([gap](Style& s) {
            s.column_gap = gap;
            s.row_gap = gap;
        });
    }
    Self&& p(Length all) && {
        return set([all](Style& s) { s.padding = Edges<Length>::all(all); });
    }
    Self&& padding_x(Length x) && {
        return set([x](Style& s) {
            s.padding.left = x;
            s.padding.right = x;
        });
    }
    Self&& padding_y(Length y) && {
        return set([y](Style& s) {
            s.padding.top = y;
            s.padding.bottom = y;
        });
    }
    Self&& pt(Length v) && {
        return set([v](Style& s) { s.padding.top = v; });
    }
    Self&& pr(Length v) && {
        return set([v](Style& s) { s.padding.right = v; });
    }
    Self&& pb(Length v) && {
        return set([v](Style& s) { s.padding.bottom = v; });
    }
    Self&& pl(Length v) && {
        return set([v](Style& s) { s.padding.left = v; });
    }
    Self&& m(Length all) && {
        return set([all](Style& s) { s.margin = Edges<Length>::all(all); });
    }
    Self&& mx(Length x) && {
        return set([x](Style& s) {
            s.margin.left = x;
            s.margin.right = x;
        });
    }
    Self&& my(Length y) && {
        return set([y](Style& s) {
            s.margin.top = y;
            s.margin.bottom = y;
        });
    }
    Self&& ml(Length v) && {
        return set([v](Style& s) { s.margin.left = v; });
    }
    Self&& mr(Length v) && {
        return set([v](Style& s) { s.margin.right = v; });
    }
    Self&& mt(Length v) && {
        return set([v](Style& s) { s.margin.top = v; });
    }
    Self&& mb(Length v) && {
        return set([v](Style& s) { s.margin.bottom = v; });
    }
    Self&& w(Length v) && {
        return set([v](Style& s) { s.size.width = v; });
    }
    Self&& h(Length v) && {
        return set([v](Style& s) { s.size.height = v; });
    }
    Self&& size(Length v) && {
        return set([v](Style& s) {
            s.size.width = v;
            s.size.height = v;
        });
    }
    Self&& w_full() && {
        return set([](Style& s) { s.size.width = relative(1); });
    }
    Self&& h_full() && {
        return set([](Style& s) { s.size.height = relative(1); });
    }
    Self&& size_full() && {
        return set([](Style& s) {
            s.size.width = relative(1);
            s.size.height = relative(1);
        });
    }
    Self&& min_w(Length v) && {
        return set([v](Style& s) { s.min_size.width = v; });
    }
    Self&& min_h(Length v) && {
        return set([v](Style& s) { s.min_size.height = v; });
    }
    Self&& max_w(Length v) && {
        return set([v](Style& s) { s.max_size.width = v; });
    }
    Self&& max_h(Length v) && {
        return set([v](Style& s) { s.max_size.height = v; });
    }
    Self&& flex_grow(float v = 1) && {
        return set([v](Style& s) { s.flex_grow = v; });
    }
    Self&& flex_shrink(float v = 1) && {
        return set([v](Style& s) { s.flex_shrink = v; });
    }
    Self&& flex_shrink_0() && {
        return set([](Style& s) { s.flex_shrink = 0; });
    }
    Self&& flex_basis(Length v) && {
        return set([v](Style& s) { s.flex_basis = v; });
    }
    // Fills the free space: grow 1, shrink 1, basis 0%.
    Self&& flex_1() && {
        return set([](Style& s) {
            s.flex_grow = 1;
            s.flex_shrink = 1;
            s.flex_basis = relative(0);
        });
    }
    // Neither grows nor shrinks.
    Self&& flex_none() && {
        return set([](Style& s) {
            s.flex_grow = 0;
            s.flex_shrink = 0;
        });
    }
    Self&& relative_position() && {
        return set([](Style& s) { s.position = Position::Relative; });
    }
    Self&& absolute() && {
        return set([](Style& s) { s.position = Position::Absolute; });
    }
    Self&& top(Length v) && {
        return set([v](Style& s) { s.inset.top = v; });
    }
    Self&& right(Length v) && {
        return set([v](Style& s) { s.inset.right = v; });
    }
    Self&& bottom(Length v) && {
        return set([v](Style& s) { s.inset.bottom = v; });
    }
    Self&& left(Length v) && {
        return set([v](Style& s) { s.inset.left = v; });
    }
    Self&& inset(Length v) && {
        return set([v](Style& s) { s.inset = Edges<Length>::all(v); });
    }
    Self&& overflow_hidden() && {
        return set([](Style& s) {
            s.overflow_x = Overflow::Hidden;
            s.overflow_y = Overflow::Hidden;
        });
    }
    Self&& overflow_x_scroll() && {
        return set([](Style& s) { s.overflow_x = Overflow::Scroll; });
    }
    Self&& overflow_y_scroll() && {
        return set([](Style& s) { s.overflow_y = Overflow::Scroll; });
    }
    Self&& border(float width) && {
        return set([width](Style& s) { s.border_widths = Edges<float>::all(width); });
    }
    Self&& border_b(float width) && {
        return set([width](Style& s) { s.border_widths.bottom = width; });
    }
    Self&& border_t(float width) && {
        return set([width](Style& s) { s.border_widths.top = width; });
    }
    Self&& border_color(Hsla c) && {
        return set([c](Style& s) { s.border_color = c; });
    }
    Self&& rounded(float radius) && {
        return set([radius](Style& s) { s.corner_radii = Corners::all(radius); });
    }
    Self&& bg(Hsla c) && {
        return set([c](Style& s) { s.background = c; });
    }
    Self&& opacity(float v) && {
        return set([v](Style& s) { s.opacity = v; });
    }
    Self&& cursor(CursorStyle c) && {
        return set([c](Style& s) { s.cursor = c; });
    }
    Self&& cursor_pointer() && {
        return set([](Style& s) { s.cursor = CursorStyle::PointingHand; });
    }
    Self&& text_color(Hsla c) && {
        return set([c](Style& s) { s.text.color = c; });
    }
    Self&& text_size(float pixels) && {
        return set([pixels](Style& s) { s.text.font_size = pixels; });
    }
    Self&& font_weight(float weight) && {
        return set([weight](Style& s) { s.text.font_weight = weight; });
    }
    Self&& italic() && {
        return set([](Style& s) { s.text.font_style = FontStyle::Italic; });
    }
    Self&& line_height(LineHeight v) && {
        return set([v](Style& s) { s.text.line_height = v; });
    }
    Self&& font(const Font& f) && {
        return set([&f](Style& s) {
            s.text.font_family = f.family;
            s.text.font_fallbacks = f.fallbacks;
            s.text.font_weight = f.weight;
            s.text.font_style = f.style;
        });
    }
    Self&& whitespace_nowrap() && {
        return set([](Style& s) { s.text.white_space = WhiteSpace::Nowrap; });
    }
    // One line, cut with "…" at the end when too long.
    Self&& text_ellipsis() && {
        return set([](Style& s) {
            s.text.white_space = WhiteSpace::Nowrap;
            s.text.overflow = TextOverflow::Ellipsis;
        });
    }
    // Any other style change.
    template <class F>
    Self&& with_style(F f) && {
        f(style_);
        return std::move(self());
    }
    // `f(Self&&) -> Self` when `condition` holds.
    template <class F>
    Self&& when(bool condition, F f) && {
        if (condition) {
            self() = f(std::move(self()));
        }
        return std::move(self());
    }

protected:
    Style style_;

private:
    Self& self() { return static_cast<Self&>(*this); }
    template <class F>
    Self&& set(F f) {
        f(style_);
        return std::move(self());
    }
};

class Div final : public ElementBase, public Styled<Div> {
public:
    using StyleChange = std::function<void(Style&)>;
    template <class E>
    using Handler = std::function<void(const E&, Window&, App&)>;

    Div() = default;
    Div(Div&&) = default;
    // Builders hand back the element itself, so `d = std::move(d).child(x)` assigns a Div to
    // itself; that must keep what it holds rather than empty it.
    Div& operator=(Div&& other) noexcept {
        if (this != &other) {
            this->~Div();
            new (this) Div(std::move(other));
        }
        return *this;
    }

    Div&& id(ElementId id) && {
        id_ = std::move(id);
        return std::move(*this);
    }
    template <class C>
    Div&& child(C&& child) && {
        children_.push_back(to_any_element(std::forward<C>(child)));
        return std::move(*this);
    }
    Div&& children(std::vector<AnyElement> children) && {
        for (AnyElement& child : children) {
            children_.push_back(std::move(child));
        }
        return std::move(*this);
    }

    // Paint-time style changes while the pointer is over this element, or over the named group.
    Div&& hover(StyleChange change) && {
        hover_ = std::move(change);
        return std::move(*this);
    }
    Div&& group(std::string name) && {
        group_ = std::move(name);
        return std::move(*this);
    }
    Div&& group_hover(std::string group, StyleChange change) && {
        group_hover_ = {std::move(group), std::move(change)};
        return std::move(*this);
    }
    // Hides what lies below from the pointer.
    Div&& occlude() && {
        occlude_ = true;
        return std::move(*this);
    }
    Div&& window_control_area(WindowControlArea area) && {
        control_area_ = area;
        return std::move(*this);
    }
    Div&& tooltip(std::function<AnyView(Window&, App&)> build) && {
        tooltip_ = std::move(build);
        return std::move(*this);
    }
    Div&& track_focus(const FocusHandle& handle) && {
        focus_ = handle;
        return std::move(*this);
    }
    Div&& key_context(std::string context) && {
        key_context_ = std::move(context);
        return std::move(*this);
    }
    Div&& track_scroll(const ScrollHandle& handle) && {
        scroll_ = handle;
        return std::move(*this);
    }
    // Runs after layout with the element's bounds, every frame (a measuring element).
    Div&& on_layout(std::function<void(Bounds, Window&, App&)> f) && {
        on_layout_ = std::move(f);
        return std::move(*this);
    }

    // Mouse listeners. "Over" means the pointer is over this element's hitbox.
    // A press of `button` over the element, bubble phase.
    Div&& on_mouse_down(MouseButton button, Handler<MouseDownEvent> f) && {
        listeners().mouse_down.push_back({button, std::move(f)});
        return std::move(*this);
    }
    // Any press over the element, capture phase.
    Div&& capture_any_mouse_down(Handler<MouseDownEvent> f) && {
        listeners().capture_mouse_down.push_back(std::move(f));
        return std::move(*this);
    }
    // Any press outside the element's bounds, capture phase.
    Div&& on_mouse_down_out(Handler<MouseDownEvent> f) && {
        listeners().mouse_down_out.push_back(std::move(f));
        return std::move(*this);
    }
    Div&& on_mouse_up(MouseButton button, Handler<MouseUpEvent> f) && {
        listeners().mouse_up.push_back({button, std::move(f)});
        return std::move(*this);
    }
    // A release of `button` outside the element, capture phase.
    Div&& on_mouse_up_out(MouseButton button, Handler<MouseUpEvent> f) && {
        listeners().mouse_up_out.push_back({button, std::move(f)});
        return std::move(*this);
    }
    // Pointer moves over the element, bubble phase.
    Div&& on_mouse_move(Handler<MouseMoveEvent> f) && {
        listeners().mouse_move.push_back(std::move(f));
        return std::move(*this);
    }
    Div&& on_scroll_wheel(Handler<ScrollWheelEvent> f) && {
        listeners().scroll_wheel.push_back(std::move(f));
        return std::move(*this);
    }
    // A left press and release over the element; needs an element id. A press whose propagation
    // was stopped yields no click.
    Div&& on_click(Handler<ClickEvent> f) && {
        listeners().click.push_back(std::move(f));
        return std::move(*this);
    }
    // Key listeners along the focus path.
    Div&& on_key_down(Handler<KeyDownEvent> f) && {
        listeners().key_down.push_back(std::move(f));
        return std::move(*this);
    }
    Div&& capture_key_down(Handler<KeyDownEvent> f) && {
        listeners().capture_key_down.push_back(std::move(f));
        return std::move(*this);
    }
    Div&& on_key_up(Handler<KeyUpEvent> f) && {
        listeners().key_up.push_back(std::move(f));
        return std::move(*this);
    }

    const ElementId* element_id() const override { return id_ ? &*id_ : nullptr; }

protected:
    LayoutId run_request_layout(Window& window, App& app) override;
    void run_prepaint(Bounds bounds, Window& window, App& app) override;
    void run_paint(Bounds bounds, Window& window, App& app) override;

private:
    template <class E>
    struct ButtonHandler {
        MouseButton button;
        Handler<E> f;
    };
    bool needs_hitbox() const;
    Style paint_style(Window& window) const;
    void register_mouse_listeners(Window& window);

    std::optional<ElementId> id_;
    std::vector<AnyElement> children_;
    StyleChange hover_;
    std::optional<std::string> group_;
    std::optional<std::pair<std::string, StyleChange>> group_hover_;
    bool occlude_ = false;
    std::optional<WindowControlArea> control_area_;
    std::function<AnyView(Window&, App&)> tooltip_;
    std::optional<FocusHandle> focus_;
    std::string key_context_;
    std::optional<ScrollHandle> scroll_;
    std::function<void(Bounds, Window&, App&)> on_layout_;
    // Most elements listen to nothing: their listeners live apart, made by the first one, so that
    // the element stays small to make, move and free, as it is many times a frame.
    struct Listeners {
        std::vector<ButtonHandler<MouseDownEvent>> mouse_down;
        std::vector<Handler<MouseDownEvent>> capture_mouse_down;
        std::vector<Handler<MouseDownEvent>> mouse_down_out;
        std::vector<ButtonHandler<MouseUpEvent>> mouse_up;
        std::vector<ButtonHandler<MouseUpEvent>> mouse_up_out;
        std::vector<Handler<MouseMoveEvent>> mouse_move;
        std::vector<Handler<ScrollWheelEvent>> scroll_wheel;
        std::vector<Handler<ClickEvent>> click;
        std::vector<Handler<KeyDownEvent>> key_down;
        std::vector<Handler<KeyDownEvent>> capture_key_down;
        std::vector<Handler<KeyUpEvent>> key_up;
    };
    Listeners& listeners() {
        if (!listeners_) {
            listeners_ = std::make_unique<Listeners>();
        }
        return *listeners_;
    }
    std::unique_ptr<Listeners> listeners_;

    // Per frame.
    std::optional<Hitbox> hitbox_;
    std::shared_ptr<ScrollHandle::State> scroll_state_;
    Point scroll_offset_;
};

inline Div div() {
    return Div();
}

// Text in the inherited text style. Wraps between words unless the style says no-wrap; with the
// ellipsis overflow it is cut with "…" to its box.
class Text final : public ElementBase {
public:
    explicit Text(SharedString text) : text_(std::move(text)) {}

protected:
    LayoutId run_request_layout(Window& window, App& app) override;
    void run_prepaint(Bounds bounds, Window& window, App& app) override;
    void run_paint(Bounds bounds, Window& window, App& app) override;

private:
    SharedString text_;
    TextStyle style_;
    // Per frame: the lines the prepaint shaped, one for a single line or a truncated one.
    std::vector<ShapedLine> lines_;
};

inline Text text(SharedString content) {
    return Text(std::move(content));
}

// An SVG asset of the application's asset source, drawn as a mask in the text colour (or the
// colour given here); hover colours follow the element's or a group's hover. With own_colors it
// is drawn as an image in the colours of its drawing instead.
class Svg final : public ElementBase, public Styled<Svg> {
public:
    Svg() = default;
    Svg(Svg&&) = default;
    // The same self-assignment as Div's.
    Svg& operator=(Svg&& other) noexcept {
        if (this != &other) {
            this->~Svg();
            new (this) Svg(std::move(other));
        }
        return *this;
    }

    Svg&& path(std::string asset_path) && {
        path_ = std::move(asset_path);
        return std::move(*this);
    }
    Svg&& color(Hsla c) && {
        color_ = c;
        return std::move(*this);
    }
    Svg&& group_hover_color(std::string group, Hsla c) && {
        group_hover_ = {std::move(group), c};
        return std::move(*this);
    }
    Svg&& own_colors() && {
        own_colors_ = true;
        return std::move(*this);
    }

protected:
    LayoutId run_request_layout(Window& window, App& app) override;
    void run_prepaint(Bounds bounds, Window& window, App& app) override;
    void run_paint(Bounds bounds, Window& window, App& app) override;

private:
    std::string path_;
    std::optional<Hsla> color_;
    std::optional<std::pair<std::string, Hsla>> group_hover_;
    bool own_colors_ = false;
};

inline Svg svg() {
    return Svg();
}

// Places its children so that the chosen corner of their box sits on the anchor point (where this
// element is laid out, moved by `offset`), then keeps them inside the window with a margin.
class Anchored final : public ElementBase {
public:
    Anchored&& anchor(Corner corner) && {
        corner_ = corner;
        return std::move(*this);
    }
    Anchored&& offset(Point offset) && {
        offset_ = offset;
        return std::move(*this);
    }
    Anchored&& snap_to_window_with_margin(float margin) && {
        margin_ = margin;
        return std::move(*this);
    }
    template <class C>
    Anchored&& child(C&& child) && {
        children_.push_back(to_any_element(std::forward<C>(child)));
        return std::move(*this);
    }

protected:
    LayoutId run_request_layout(Window& window, App& app) override;
    void run_prepaint(Bounds bounds, Window& window, App& app) override;
    void run_paint(Bounds bounds, Window& window, App& app) override;

private:
    Corner corner_ = Corner::TopLeft;
    Point offset_;
    float margin_ = 0;
    std::vector<AnyElement> children_;
    LayoutId inner_;
};

inline Anchored anchored() {
    return Anchored();
}

// Draws its child after everything else in the window, in order of priority.
class Deferred final : public ElementBase {
public:
    explicit Deferred(AnyElement child) : child_(std::move(child)) {}
    Deferred&& with_priority(int priority) && {
        priority_ = priority;
        return std::move(*this);
    }

protected:
    LayoutId run_request_layout(Window& window, App& app) override;
    void run_prepaint(Bounds bounds, Window& window, App& app) override;
    void run_paint(Bounds bounds, Window& window, App& app) override;

private:
    AnyElement child_;
    int priority_ = 0;
};

template <class C>
Deferred deferred(C&& child) {
    return Deferred(to_any_element(std::forward<C>(child)));
}

// A leaf that fills its parent (or follows `style`) and runs closures in prepaint and paint.
class Canvas final : public ElementBase {
public:
    using PrepaintFn = std::function<std::shared_ptr<void>(Bounds, Window&, App&)>;
    using PaintFn = std::function<void(Bounds, const std::shared_ptr<void>&, Window&, App&)>;
    Canvas(PrepaintFn prepaint, PaintFn paint, Style style);

protected:
    LayoutId run_request_layout(Window& window, App& app) override;
    void run_prepaint(Bounds bounds, Window& window, App& app) override;
    void run_paint(Bounds bounds, Window& window, App& app) override;

private:
    PrepaintFn prepaint_;
    PaintFn paint_;
    Style style_;
    std::shared_ptr<void> state_;
};

Canvas canvas(Canvas::PrepaintFn prepaint, Canvas::PaintFn paint);

} // namespace korvan::ui
