/*
 * Carries elements through request-layout, prepaint and paint, with ElementBase checking the order
 * and keeping the layout id and bounds that later phases need. Containers hand each phase on to
 * their children, between paired pushes and pops on the window that give a child its ancestors'
 * context. Prepaint settles hitboxes, scroll offsets and shaped text; paint draws and moves the
 * listeners into the window, where they run later on captured values. What has to outlast one
 * element, such as a half-finished click, sits in shared state fetched from the window.
 */
#include <korvan/ui/div.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace korvan::ui {

// ---- Ids, focus, views ----

std::string ElementId::to_string() const {
    return number ? fmt::format("{}#{}", name, *number) : name;
}

namespace {
std::atomic<FocusId> last_focus_id{0};
} // namespace

// The counter is raised before it is read, so the first handle gets 1, not 0. Being atomic, it
// gives distinct ids to handles made on different threads.
FocusHandle::FocusHandle() : id_(++last_focus_id) {}
void FocusHandle::focus(Window& window) const {
    window.focus(*this);
}
bool FocusHandle::is_focused(const Window& window) const {
    return window.focused() == id_;
}

AnyElement to_any_element(std::string content) {
    return AnyElement(Text(SharedString(std::move(content))));
}
AnyElement to_any_element(const char* content) {
    return AnyElement(Text(SharedString(content)));
}
AnyElement to_any_element(SharedString content) {
    return AnyElement(Text(std::move(content)));
}

// ---- Phases ----

void ElementBase::phase_out_of_order(const char* next) const {
    // Indexed by the numeric value of phase_, so these strings have to stay in the order of the
    // Phase enumerators.
    static constexpr const char* names[] = {"being built", "after request-layout", "after prepaint",
                                            "after paint"};
    base::stop(fmt::format("an element's {} ran {}; the phases go request-layout, "
                           "prepaint, paint",
                           next, names[static_cast<int>(phase_)]));
}

LayoutId ElementBase::layout_phase(Window& window, App& app) {
    expect_phase(Phase::Built, "request-layout");
    const ElementId* id = element_id();
    if (id != nullptr) {
        // The id stays pushed while the element and its children run, and the later phases push it
        // again. Div calls element_state without a key, so those calls need the same ids in place
        // in prepaint and in paint.
        window.push_element_id(*id);
    }
    layout_id_ = run_request_layout(window, app);
    if (id != nullptr) {
        window.pop_element_id();
    }
    phase_ = Phase::LayoutRequested;
    return layout_id_;
}

void ElementBase::prepaint_phase(Window& window, App& app) {
    expect_phase(Phase::LayoutRequested, "prepaint");
    // Bounds are read once here and kept for paint. They include the element offset, which Div
    // pushes only during prepaint, so reading them again in paint would lose the scrolling.
    bounds_ = window.layout_bounds(layout_id_);
    const ElementId* id = element_id();
    if (id != nullptr) {
        window.push_element_id(*id);
    }
    run_prepaint(bounds_, window, app);
    if (id != nullptr) {
        window.pop_element_id();
    }
    phase_ = Phase::Prepainted;
}

void ElementBase::paint_phase(Window& window, App& app) {
    expect_phase(Phase::Prepainted, "paint");
    const ElementId* id = element_id();
    if (id != nullptr) {
        window.push_element_id(*id);
    }
    run_paint(bounds_, window, app);
    if (id != nullptr) {
        window.pop_element_id();
    }
    phase_ = Phase::Painted;
}

// Renders the view during layout and keeps the result, because prepaint and paint must run on that
// same element. A contained view also keeps the index from begin_contained_view; each phase is
// then closed by end_contained_phase, and a negative index skips these calls in all three phases.
LayoutId ViewElement::run_request_layout(Window& window, App& app) {
    if (contained_) {
        kept_ = window.begin_contained_view(view_);
    }
    rendered_ = view_.render(window, app);
    const LayoutId id = rendered_.request_layout(window, app);
    if (kept_ >= 0) {
        window.end_contained_phase(kept_);
    }
    return id;
}

void ViewElement::run_prepaint(Bounds bounds, Window& window, App& app) {
    if (kept_ >= 0) {
        window.begin_contained_prepaint(kept_, bounds);
    }
    rendered_.prepaint(window, app);
    if (kept_ >= 0) {
        window.end_contained_phase(kept_);
    }
}

void ViewElement::run_paint(Bounds, Window& window, App& app) {
    if (kept_ >= 0) {
        window.begin_contained_paint(kept_);
    }
    rendered_.paint(window, app);
    if (kept_ >= 0) {
        window.end_contained_phase(kept_);
    }
}

AnyElement contained_view(AnyView view) {
    return AnyElement(ViewElement(std::move(view), true));
}

// ---- Div ----

namespace {

// Carries a left press from mouse down to mouse up; empty means that no click is under way.
struct ClickState {
    std::optional<MouseDownEvent> pending;
};

// One axis that is not Visible is enough. The mask pushed for it is the element's whole bounds, so
// content is then cut on both axes.
bool clips(const Style& style) {
    return style.overflow_x != Overflow::Visible || style.overflow_y != Overflow::Visible;
}

bool scrolls(const Style& style) {
    return style.overflow_x == Overflow::Scroll || style.overflow_y == Overflow::Scroll;
}

} // namespace

// Made and moved many times a frame: past about a kilobyte, each would leave the allocator's
// per-thread cache for its slower paths.
static_assert(sizeof(Div) <= 1000);

// Decides whether prepaint inserts a hitbox. register_mouse_listeners returns at once without one,
// so a new kind of mouse listener must be counted here or it may never be registered. Key
// listeners are left out because they hang on a dispatch node instead.
bool Div::needs_hitbox() const {
    return hover_ || group_ || tooltip_ || focus_ || style_.cursor || occlude_ || control_area_ ||
           scrolls(style_) ||
           (listeners_ &&
            (!listeners_->mouse_down.empty() || !listeners_->capture_mouse_down.empty() ||
             !listeners_->mouse_down_out.empty() || !listeners_->mouse_up.empty() ||
             !listeners_->mouse_up_out.empty() || !listeners_->mouse_move.empty() ||
             !listeners_->scroll_wheel.empty() || !listeners_->click.empty()));
}

// Children go first because their layout ids are arguments of the parent's own request. The text
// style is pushed around them since Text copies the window's current style during this phase.
LayoutId Div::run_request_layout(Window& window, App& app) {
    window.push_text_style(style_.text);
    std::vector<LayoutId> ids;
    ids.reserve(children_.size());
    for (AnyElement& child : children_) {
        ids.push_back(child.request_layout(window, app));
    }
    const LayoutId id = window.request_layout(style_, ids);
    window.pop_text_style();
    return id;
}

// Settles the hitbox and scroll position before any child is prepainted, since the children's
// bounds depend on the offset pushed here.
void Div::run_prepaint(Bounds bounds, Window& window, App& app) {
    window.push_text_style(style_.text);
    if (id_) {
        window.record_element_bounds(*id_, bounds);
    }
    if (needs_hitbox()) {
        hitbox_ = window.insert_hitbox(bounds, occlude_ ? HitboxBehavior::BlockMouse
                                                        : HitboxBehavior::Normal);
        if (style_.cursor) {
            window.set_cursor_style(*hitbox_, *style_.cursor);
        }
        if (control_area_) {
            window.set_window_control_area(*hitbox_, *control_area_);
        }
    }
    // Called before the scroll state is brought up to date, so a scroll_to_item request that the
    // callback makes through the element's scroll handle is honoured in this same prepaint.
    if (on_layout_) {
        on_layout_(bounds, window, app);
    }
    scroll_offset_ = {};
    if (scrolls(style_)) {
        // An explicit handle wins, so its owner shares the offset with this element. Next comes
        // state held by the window under the element's id. With neither, the state is made new
        // here and its offset starts from the default.
        if (scroll_) {
            scroll_state_ = scroll_->state();
        } else if (id_) {
            scroll_state_ = window.element_state<ScrollHandle::State>();
        } else {
            scroll_state_ = std::make_shared<ScrollHandle::State>();
        }
        ScrollHandle::State& state = *scroll_state_;
        state.viewport = bounds.size;
        state.content = window.layout_content_size(layout_id());
        state.children.clear();
        // Child bounds are stored relative to this element's origin and read before the scroll
        // offset is pushed, so they are positions within the unscrolled content. A child at x 130
        // in an element at x 100 is stored at 30.
        for (const AnyElement& child : children_) {
            state.children.push_back(window.layout_bounds(child.get()->layout_id())
                                         .offset({-bounds.origin.x, -bounds.origin.y}));
        }
        // Moves the offset by the least that brings the item into view, and not at all if it
        // already fits. With a viewport 100 high and offset 0, an item from 120 to 150 gives 150 -
        // 100 = 50. An index past the last child is ignored.
        if (state.scroll_to_item && *state.scroll_to_item < state.children.size()) {
            const Bounds& item = state.children[*state.scroll_to_item];
            if (item.left() < state.offset.x) {
                state.offset.x = item.left();
            } else if (item.right() > state.offset.x + bounds.size.width) {
                state.offset.x = item.right() - bounds.size.width;
            }
            if (item.top() < state.offset.y) {
                state.offset.y = item.top();
            } else if (item.bottom() > state.offset.y + bounds.size.height) {
                state.offset.y = item.bottom() - bounds.size.height;
            }
        }
        // A request lasts for one prepaint, even if its index was out of range; otherwise it would
        // keep pulling the view back after the user scrolls away.
        state.scroll_to_item.reset();
        const float max_x = style_.overflow_x == Overflow::Scroll
                                ? std::max(0.0f, state.content.width - bounds.size.width)
                                : 0.0f;
        const float max_y = style_.overflow_y == Overflow::Scroll
                                ? std::max(0.0f, state.content.height - bounds.size.height)
                                : 0.0f;
        // Clamped on each prepaint because content or viewport may have changed size since the
        // offset was set. Content 300 high in a viewport of 100 allows 0 to 200; an axis that does
        // not scroll is held at 0.
        state.offset.x = std::clamp(state.offset.x, 0.0f, max_x);
        state.offset.y = std::clamp(state.offset.y, 0.0f, max_y);
        scroll_offset_ = {-state.offset.x, -state.offset.y};
    }
    const bool clipped = clips(style_);
    if (clipped) {
        window.push_content_mask(bounds);
    }
    // The mask is pushed with the element's own bounds and the offset applies to the children
    // alone, so the content slides beneath a fixed opening.
    window.push_element_offset(scroll_offset_);
    for (AnyElement& child : children_) {
        child.prepaint(window, app);
    }
    window.pop_element_offset();
    if (clipped) {
        window.pop_content_mask();
    }
    window.pop_text_style();
}

// Builds the style for painting on a copy, leaving style_ as it was. Group hover is applied after
// the element's own hover and wins where both set the same field. Layout has already run from
// style_, so a size changed here does not move anything in this pass.
Style Div::paint_style(Window& window) const {
    Style style = style_;
    if (hover_ && hitbox_ && window.is_hovered(*hitbox_)) {
        hover_(style);
    }
    if (group_hover_ && window.is_group_hovered(group_hover_->first)) {
        group_hover_->second(style);
    }
    return style;
}

// Moves the handlers out of listeners_ into the window, so it can do its work only once per
// element; the phase check in paint_phase ensures that. The lambdas capture the hitbox, bounds or
// shared state by value and never this, because events may arrive after the element is gone.
void Div::register_mouse_listeners(Window& window) {
    if (!hitbox_) {
        return;
    }
    const Hitbox hitbox = *hitbox_;
    const Bounds bounds = this->bounds();
    Listeners none;
    Listeners& listeners = listeners_ ? *listeners_ : none;
    if (focus_) {
        // Focus follows a left press, on the innermost element that tracks a handle.
        window.on_mouse<MouseDownEvent>([hitbox, handle = *focus_](const MouseDownEvent& event,
                                                                   DispatchPhase phase, Window& w,
                                                                   App&) {
            // The first element to take focus marks the event as default-prevented, and elements
            // reached later then leave focus alone. A listener that prevented the default
            // beforehand likewise stops the press from moving focus.
            if (phase == DispatchPhase::Bubble && event.button == MouseButton::Left &&
                hitbox.is_hovered(w) && !w.default_prevented()) {
                w.prevent_default();
                handle.focus(w);
            }
        });
    }
    for (auto& handler : listeners.capture_mouse_down) {
        window.on_mouse<MouseDownEvent>(
            [hitbox, f = std::move(handler)](const MouseDownEvent& event, DispatchPhase phase,
                                             Window& w, App& app) {
                if (phase == DispatchPhase::Capture && hitbox.is_hovered(w)) {
                    f(event, w, app);
                }
            });
    }
    for (auto& handler : listeners.mouse_down_out) {
        window.on_mouse<MouseDownEvent>(
            [bounds, f = std::move(handler)](const MouseDownEvent& event, DispatchPhase phase,
                                             Window& w, App& app) {
                // Outside is judged by the bounds, not the hitbox: a press within the bounds does
                // not count even if the hitbox is not hovered there. It runs in the capture phase,
                // ahead of the handlers that wait for bubble.
                if (phase == DispatchPhase::Capture && !bounds.contains(event.position)) {
                    f(event, w, app);
                }
            });
    }
    for (auto& handler : listeners.mouse_down) {
        window.on_mouse<MouseDownEvent>(
            [hitbox, h = std::move(handler)](const MouseDownEvent& event, DispatchPhase phase,
                                             Window& w, App& app) {
                if (phase == DispatchPhase::Bubble && event.button == h.button &&
                    hitbox.is_hovered(w)) {
                    h.f(event, w, app);
                }
            });
    }
    for (auto& handler : listeners.mouse_up) {
        window.on_mouse<MouseUpEvent>([hitbox, h = std::move(handler)](const MouseUpEvent& event,
                                                                       DispatchPhase phase,
                                                                       Window& w, App& app) {
            if (phase == DispatchPhase::Bubble && event.button == h.button &&
                hitbox.is_hovered(w)) {
                h.f(event, w, app);
            }
        });
    }
    for (auto& handler : listeners.mouse_up_out) {
        window.on_mouse<MouseUpEvent>([hitbox, h = std::move(handler)](const MouseUpEvent& event,
                                                                       DispatchPhase phase,
                                                                       Window& w, App& app) {
            // Unlike mouse_down_out, this asks the hitbox, so a release within the bounds still
            // counts as outside when the hitbox is not hovered. The button has to match as well.
            if (phase == DispatchPhase::Capture && event.button == h.button &&
                !hitbox.is_hovered(w)) {
                h.f(event, w, app);
            }
        });
    }
    for (auto& handler : listeners.mouse_move) {
        window.on_mouse<MouseMoveEvent>(
            [hitbox, f = std::move(handler)](const MouseMoveEvent& event, DispatchPhase phase,
                                             Window& w, App& app) {
                if (phase == DispatchPhase::Bubble && hitbox.is_hovered(w)) {
                    f(event, w, app);
                }
            });
    }
    for (auto& handler : listeners.scroll_wheel) {
        window.on_mouse<ScrollWheelEvent>(
            [hitbox, f = std::move(handler)](const ScrollWheelEvent& event, DispatchPhase phase,
                                             Window& w, App& app) {
                if (phase == DispatchPhase::Bubble && hitbox.is_hovered(w)) {
                    f(event, w, app);
                }
            });
    }
    if (scroll_state_) {
        const bool horizontal_only =
            style_.overflow_x == Overflow::Scroll && style_.overflow_y != Overflow::Scroll;
        // The state is shared with the element that prepaints next under the same handle or id,
        // which is how the new offset reaches the screen after the refresh. The limits come from
        // the viewport and content sizes stored by the last prepaint.
        window.on_mouse<ScrollWheelEvent>(
            [hitbox, state = scroll_state_, horizontal_only](const ScrollWheelEvent& event,
                                                             DispatchPhase phase, Window& w, App&) {
                if (phase != DispatchPhase::Bubble || !hitbox.is_hovered(w)) {
                    return;
                }
                // A line of wheel travel moves a scrolled strip by this many pixels.
                constexpr float line = 20;
                Point delta = event.delta.pixels(line);
                if (horizontal_only && delta.x == 0) {
                    delta.x = delta.y; // a plain wheel scrolls a horizontal strip
                }
                const Point before = state->offset;
                const float max_x = std::max(0.0f, state->content.width - state->viewport.width);
                const float max_y = std::max(0.0f, state->content.height - state->viewport.height);
                // The delta is subtracted, so a positive one moves towards the start: offset 50
                // with a delta of 20 becomes 30, and a delta of 80 stops at 0.
                state->offset.x = std::clamp(state->offset.x - delta.x, 0.0f, max_x);
                state->offset.y =
                    horizontal_only ? 0.0f : std::clamp(state->offset.y - delta.y, 0.0f, max_y);
                // The event is consumed only if the offset really moved. A strip already at its
                // end lets it travel on, so an enclosing scrolled element can take over.
                if (state->offset != before) {
                    w.refresh();
                    w.stop_propagation();
                }
            });
    }
    if (!listeners.click.empty()) {
        // Press and release may reach different element objects if a repaint falls between them.
        // The id is what lets both find the same ClickState in the window.
        if (!id_) {
            base::stop("an element with a click listener needs an element id");
        }
        auto state = window.element_state<ClickState>();
        window.on_mouse<MouseDownEvent>(
            [hitbox, state](const MouseDownEvent& event, DispatchPhase phase, Window& w, App&) {
                // Each new press, with any button, first clears the old one during capture,
                // wherever it lands. The bubble phase then records it only for a left press on
                // this element, so a stale press cannot pair with a later release.
                if (phase == DispatchPhase::Capture) {
                    state->pending.reset();
                } else if (event.button == MouseButton::Left && hitbox.is_hovered(w)) {
                    state->pending = event;
                }
            });
        auto handlers =
            std::make_shared<std::vector<Handler<ClickEvent>>>(std::move(listeners.click));
        window.on_mouse<MouseUpEvent>([hitbox, state, handlers](const MouseUpEvent& event,
                                                                DispatchPhase phase, Window& w,
                                                                App& app) {
            if (phase != DispatchPhase::Bubble || event.button != MouseButton::Left) {
                return;
            }
            // The press is taken out before the hover test, so releasing elsewhere cancels the
            // click for good. All handlers receive the same press and release pair.
            const auto down = std::exchange(state->pending, std::nullopt);
            if (down && hitbox.is_hovered(w)) {
                const ClickEvent click{*down, event};
                for (const auto& handler : *handlers) {
                    handler(click, w, app);
                }
            }
        });
    }
}

// Paints the element's own quad first and the children over it. Opacity is pushed before the quad,
// so it fades background and border together with the children, while the content mask comes after
// and applies to the children only.
void Div::run_paint(Bounds bounds, Window& window, App& app) {
    const Style style = paint_style(window);
    window.push_text_style(style.text);
    const bool faded = style.opacity.has_value();
    if (faded) {
        window.push_opacity(*style.opacity);
    }
    window.paint_quad(
        {bounds, style.background, style.border_widths, style.border_color, style.corner_radii});
    register_mouse_listeners(window);
    const bool has_node =
        focus_ || !key_context_.empty() ||
        (listeners_ && (!listeners_->key_down.empty() || !listeners_->capture_key_down.empty() ||
                        !listeners_->key_up.empty()));
    // The node stays pushed while the children paint, so their own nodes nest inside it. The key
    // handlers must be added after the push and before any child pushes a node, or they would not
    // be registered under this one.
    if (has_node) {
        Listeners none;
        Listeners& listeners = listeners_ ? *listeners_ : none;
        window.push_dispatch_node(focus_ ? std::optional<FocusId>(focus_->id()) : std::nullopt,
                                  key_context_);
        for (auto& handler : listeners.capture_key_down) {
            window.on_key_event([f = std::move(handler)](const KeyEvent& event, DispatchPhase phase,
                                                         Window& w, App& a) {
                // KeyEvent is a variant covering presses and releases, so every handler first
                // picks out its own alternative and then checks the phase.
                if (const auto* down = std::get_if<KeyDownEvent>(&event);
                    down && phase == DispatchPhase::Capture) {
                    f(*down, w, a);
                }
            });
        }
        for (auto& handler : listeners.key_down) {
            window.on_key_event([f = std::move(handler)](const KeyEvent& event, DispatchPhase phase,
                                                         Window& w, App& a) {
                if (const auto* down = std::get_if<KeyDownEvent>(&event);
                    down && phase == DispatchPhase::Bubble) {
                    f(*down, w, a);
                }
            });
        }
        for (auto& handler : listeners.key_up) {
            window.on_key_event([f = std::move(handler)](const KeyEvent& event, DispatchPhase phase,
                                                         Window& w, App& a) {
                if (const auto* up = std::get_if<KeyUpEvent>(&event);
                    up && phase == DispatchPhase::Bubble) {
                    f(*up, w, a);
                }
            });
        }
    }
    if (tooltip_ && hitbox_ && window.is_hovered(*hitbox_)) {
        window.request_tooltip(*hitbox_, tooltip_);
    }
    // Pushed after paint_style has run, so this element's own group hover is looked up among the
    // groups around it, while its children can also refer to the group it opens.
    if (group_ && hitbox_) {
        window.push_group(*group_, *hitbox_);
    }
    const bool clipped = clips(style);
    if (clipped) {
        window.push_content_mask(bounds);
    }
    for (AnyElement& child : children_) {
        child.paint(window, app);
    }
    // The pops mirror the pushes in reverse order: mask, group, dispatch node, opacity, text
    // style. Each reuses the condition of its push, so the window's stacks are balanced when the
    // element is done.
    if (clipped) {
        window.pop_content_mask();
    }
    if (group_ && hitbox_) {
        window.pop_group();
    }
    if (has_node) {
        window.pop_dispatch_node();
    }
    if (faded) {
        window.pop_opacity();
    }
    window.pop_text_style();
}

// ---- Text ----

namespace {

float line_height_of(const TextStyle& style) {
    return style.line_height.resolve(style.font_size);
}

// One run covers a whole string, and its length is the byte count of that exact string. That is
// why a truncated text or a wrapped piece needs a run of its own.
TextRun run_of(const TextStyle& style, std::size_t length) {
    TextRun run;
    run.len = length;
    run.font = style.font;
    run.color = style.color;
    run.background = style.background;
    return run;
}

} // namespace

LayoutId Text::run_request_layout(Window& window, App& app) {
    // Kept for prepaint and paint as well, so that shaping there uses the same font and size that
    // the layout was measured with.
    style_ = window.text_style();
    TextSystem& text_system = app.text_system();
    // The layout asks several times a frame (max-content, min-content, the final width): the
    // whole line's width is looked up once.
    return window.request_measured_layout(
        Style{}, [&text_system, text = text_, style = style_,
                  single = std::optional<float>()](const MeasureQuery& query) mutable {
            const float line_height = line_height_of(style);
            const std::string_view content = text.view();
            if (!single) {
                const TextRun run = run_of(style, content.size());
                single = text_system.shape_line(content, style.font_size, {&run, 1}).width();
            }
            // A width already fixed by the layout takes precedence over the space merely on offer.
            const float width = query.known_width.value_or(query.available_width);
            // Written as not greater, so that a width that is not a number also takes the
            // single-line path. Text that may not wrap reports its full width even when it exceeds
            // the space.
            if (style.white_space == WhiteSpace::Nowrap || !(*single > width)) {
                return Size{*single, line_height};
            }
            const auto lines = text_system.wrap(content, style.font, style.font_size, width);
            float widest = 0;
            for (const WrappedLine& line : lines) {
                widest = std::max(widest, line.width);
            }
            // Reports the widest wrapped line rather than the width offered. Three lines at a line
            // height of 20 give 60; the minimum of one keeps the height of a line even if wrapping
            // returns none.
            return Size{widest,
                        line_height * static_cast<float>(std::max<std::size_t>(1, lines.size()))};
        });
}

// Shapes the text again at its final width and keeps the lines for paint. The whole line is shaped
// first, as its width decides between one line, a cut line and wrapping.
void Text::run_prepaint(Bounds bounds, Window&, App& app) {
    TextSystem& text_system = app.text_system();
    const std::string_view content = text_.view();
    const TextRun run = run_of(style_, content.size());
    const ShapedLine whole = text_system.shape_line(content, style_.font_size, {&run, 1});
    const float single = whole.width();
    lines_.clear();
    // Half a pixel of slack: layout sizes and shaped widths are floats of different origins.
    constexpr float slack = 0.5f;
    if (style_.white_space == WhiteSpace::Nowrap || single <= bounds.size.width + slack) {
        // Reached only with Nowrap, since wrapping text gets into this branch only when it fits.
        // The cut string differs from the original, so it is shaped anew with a run of its own
        // length.
        if (style_.overflow == TextOverflow::Ellipsis && single > bounds.size.width + slack) {
            const std::string cut =
                text_system.truncate_end(content, style_.font, style_.font_size, bounds.size.width);
            const TextRun cut_run = run_of(style_, cut.size());
            lines_.push_back(text_system.shape_line(cut, style_.font_size, {&cut_run, 1}));
        } else {
            lines_.push_back(whole);
        }
        return;
    }
    for (const WrappedLine& wrapped :
         text_system.wrap(content, style_.font, style_.font_size, bounds.size.width)) {
        // The wrapped line holds offsets into the content, with end exclusive, so the piece is a
        // view into text_ and copies nothing.
        const std::string_view piece = content.substr(wrapped.start, wrapped.end - wrapped.start);
        const TextRun piece_run = run_of(style_, piece.size());
        lines_.push_back(text_system.shape_line(piece, style_.font_size, {&piece_run, 1}));
    }
}

void Text::run_paint(Bounds bounds, Window& window, App& app) {
    // Colours come from the paint-time style, so a parent's hover colour reaches the text.
    const Hsla colour = window.text_style().color;
    const float line_height = line_height_of(style_);
    TextSystem& text_system = app.text_system();
    float y = bounds.origin.y;
    for (const ShapedLine& shaped : lines_) {
        ShapedLine line = shaped;
        // The lines were shaped with the layout-time colour, so they are shaped again only if the
        // colour has changed since. Font and size still come from style_, and shaped.text() keeps
        // an ellipsis cut made in prepaint.
        if (colour != style_.color) {
            TextStyle style = style_;
            style.color = colour;
            const TextRun run = run_of(style, shaped.len());
            line = text_system.shape_line(shaped.text(), style.font_size, {&run, 1});
        }
        (void)window.paint_shaped_line(line, {bounds.origin.x, y}, line_height);
        y += line_height;
    }
}

// ---- Svg ----

LayoutId Svg::run_request_layout(Window& window, App&) {
    return window.request_layout(style_, {});
}

void Svg::run_prepaint(Bounds, Window&, App&) {}

void Svg::run_paint(Bounds bounds, Window& window, App&) {
    // An image with its own colours is painted without a tint, and none of the colour rules below
    // apply to it.
    if (own_colors_) {
        window.paint_svg(bounds, path_, std::nullopt);
        return;
    }
    // Later assignments win: group hover comes first, then the text colour in the element's style,
    // then color_, and last the text colour inherited from the window.
    Hsla colour = color_.value_or(window.text_style().color);
    if (style_.text.color) {
        colour = *style_.text.color;
    }
    if (group_hover_ && window.is_group_hovered(group_hover_->first)) {
        colour = group_hover_->second;
    }
    window.paint_svg(bounds, path_, colour);
}

// ---- Anchored ----

namespace {

// What an anchored element may fill: the window less its margin on every side.
Size room_inside(Size viewport, float margin) {
    // Stops at zero so that a window smaller than both margins gives no negative size: width 100
    // with margin 60 gives 0, not -20.
    return {std::max(0.0f, viewport.width - 2 * margin),
            std::max(0.0f, viewport.height - 2 * margin)};
}

} // namespace

// Builds two layout nodes: an inner column holding the children, and an absolute, measured node
// that stands for it in the tree. The inner column is not passed as a child of the outer one, so
// it has to be computed explicitly, here for its size and in prepaint for its position.
LayoutId Anchored::run_request_layout(Window& window, App& app) {
    std::vector<LayoutId> ids;
    for (AnyElement& child : children_) {
        ids.push_back(child.request_layout(window, app));
    }
    Style column;
    column.display = Display::Flex;
    column.flex_direction = FlexDirection::Column;
    column.align_items = Align::Start;
    inner_ = window.request_layout(column, ids);
    // The children float over the window: they are sized against the window less its margins,
    // not against the box they hang from, and laid out apart from the tree. Sizing them against
    // the whole window would let a wide child stick out past the margin it is kept inside.
    Style style;
    style.position = Position::Absolute;
    return window.request_measured_layout(style, [&window, inner = inner_,
                                                  margin = margin_](const MeasureQuery&) {
        // Only the size matters at this point, so the origin is a placeholder. Prepaint computes
        // the same column again, with room worked out the same way, once the position is known.
        return window.compute_layout(inner, {0, 0}, room_inside(window.viewport_size(), margin));
    });
}

// Picks the position from the anchor and corner, keeps it inside the window, and lays the children
// out there. That layout must come before their prepaint, which reads the bounds it produces.
void Anchored::run_prepaint(Bounds bounds, Window& window, App& app) {
    const Point anchor = bounds.origin + offset_;
    const Size size = bounds.size;
    Point desired = anchor;
    // The corner names the point of the content that sits on the anchor. For BottomRight, content
    // 200 by 100 anchored at (500, 400) starts at (300, 300).
    if (corner_ == Corner::TopRight || corner_ == Corner::BottomRight) {
        desired.x -= size.width;
    }
    if (corner_ == Corner::BottomLeft || corner_ == Corner::BottomRight) {
        desired.y -= size.height;
    }
    const Size viewport = window.viewport_size();
    // The far edge is limited first and the near margin applied last, so content too large for the
    // window keeps its left and top in view. In a window 800 wide with margin 8, content 200 wide
    // wanted at 700 moves to 592; content 1000 wide starts at 8.
    desired.x = std::max(margin_, std::min(desired.x, viewport.width - margin_ - size.width));
    desired.y = std::max(margin_, std::min(desired.y, viewport.height - margin_ - size.height));
    // Layout bounds gain the element offset (scrolling) when read; place the children so that
    // they land on `desired` in window coordinates.
    window.compute_layout(inner_, desired - window.element_offset(),
                          room_inside(viewport, margin_));
    for (AnyElement& child : children_) {
        child.prepaint(window, app);
    }
}

void Anchored::run_paint(Bounds, Window& window, App& app) {
    for (AnyElement& child : children_) {
        child.paint(window, app);
    }
}

// ---- Deferred ----

LayoutId Deferred::run_request_layout(Window& window, App& app) {
    return child_.request_layout(window, app);
}

// The child takes its place in layout as usual, but is then moved into the window's deferred queue
// with its priority. child_ must not be used after this.
void Deferred::run_prepaint(Bounds, Window& window, App&) {
    window.defer_draw(std::move(child_), priority_);
}

// Empty because the child was handed over in prepaint and the window now owns its drawing.
void Deferred::run_paint(Bounds, Window&, App&) {}

// ---- Canvas ----

Canvas::Canvas(PrepaintFn prepaint, PaintFn paint, Style style)
    : prepaint_(std::move(prepaint)), paint_(std::move(paint)), style_(std::move(style)) {}

LayoutId Canvas::run_request_layout(Window& window, App&) {
    return window.request_layout(style_, {});
}

// The result is stored in state_ and handed to the paint callback, so work done here need not be
// repeated there. Without a prepaint callback, paint receives state_ as it was initialised.
void Canvas::run_prepaint(Bounds bounds, Window& window, App& app) {
    if (prepaint_) {
        state_ = prepaint_(bounds, window, app);
    }
}

void Canvas::run_paint(Bounds bounds, Window& window, App& app) {
    if (paint_) {
        paint_(bounds, state_, window, app);
    }
}

// Sized to the full width and height of its parent, since a canvas has no children or content for
// the layout to measure.
Canvas canvas(Canvas::PrepaintFn prepaint, Canvas::PaintFn paint) {
    Style style;
    style.size = {relative(1), relative(1)};
    return Canvas(std::move(prepaint), std::move(paint), std::move(style));
}

} // namespace korvan::ui
