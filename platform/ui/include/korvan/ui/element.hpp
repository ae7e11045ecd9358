#pragma once

// Elements: the tree a view's render builds for one frame. Every element goes through three
// phases in order, each handing its state to the next: request-layout (declare a layout node),
// prepaint (read the laid-out bounds, insert hitboxes, shape text), paint (draw and register
// listeners). The order is checked on every element; a wrong order stops the program.

#include <korvan/ui/app.hpp>
#include <korvan/ui/layout.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvan::ui {

class Window;

// A kebab-case name, alone or with a number ("tab-strip" with a slot id).
struct ElementId {
    std::string name;
    std::optional<std::uint64_t> number;

    ElementId() = default;
    ElementId(std::string name) : name(std::move(name)) {}
    ElementId(const char* name) : name(name) {}
    ElementId(std::string name, std::uint64_t number) : name(std::move(name)), number(number) {}

    std::string to_string() const;
    friend bool operator==(const ElementId&, const ElementId&) = default;
};

// Text shared without copying: a static text is kept by reference, an owned one is counted.
class SharedString {
public:
    SharedString() = default;
    SharedString(std::string text) : owned_(std::make_shared<const std::string>(std::move(text))) {}
    SharedString(const char* text) : SharedString(std::string(text)) {}
    static SharedString from_static(std::string_view text) {
        SharedString result;
        result.static_ = text;
        return result;
    }

    std::string_view view() const { return owned_ ? std::string_view(*owned_) : static_; }
    std::string str() const { return std::string(view()); }
    bool empty() const { return view().empty(); }
    friend bool operator==(const SharedString& a, const SharedString& b) {
        return a.view() == b.view();
    }

private:
    std::shared_ptr<const std::string> owned_;
    std::string_view static_;
};

class ElementBase {
public:
    ElementBase() = default;
    ElementBase(ElementBase&&) = default;
    ElementBase& operator=(ElementBase&&) = default;
    virtual ~ElementBase() = default;

    LayoutId layout_phase(Window& window, App& app);
    void prepaint_phase(Window& window, App& app);
    void paint_phase(Window& window, App& app);

    LayoutId layout_id() const { return layout_id_; }
    // The bounds the prepaint phase saw.
    Bounds bounds() const { return bounds_; }
    virtual const ElementId* element_id() const { return nullptr; }

protected:
    virtual LayoutId run_request_layout(Window& window, App& app) = 0;
    virtual void run_prepaint(Bounds bounds, Window& window, App& app) = 0;
    virtual void run_paint(Bounds bounds, Window& window, App& app) = 0;

private:
    enum class Phase : std::uint8_t { Built, LayoutRequested, Prepainted, Painted };
    void expect_phase(Phase expected, const char* next) const {
        if (phase_ != expected) {
            phase_out_of_order(next);
        }
    }
    [[noreturn]] void phase_out_of_order(const char* next) const;

    Phase phase_ = Phase::Built;
    LayoutId layout_id_;
    Bounds bounds_;
};

// A custom element with typed per-phase state, as the terminal element and the text field need:
// request_layout's state is handed to prepaint and paint, prepaint's state to paint.
template <class RequestLayoutState, class PrepaintState>
class CustomElement : public ElementBase {
public:
    virtual std::pair<LayoutId, RequestLayoutState> request_layout(Window& window, App& app) = 0;
    virtual PrepaintState prepaint(Bounds bounds, RequestLayoutState& layout, Window& window,
                                   App& app) = 0;
    virtual void paint(Bounds bounds, RequestLayoutState& layout, PrepaintState& prepaint,
                       Window& window, App& app) = 0;

private:
    LayoutId run_request_layout(Window& window, App& app) final {
        auto [id, state] = request_layout(window, app);
        layout_state_.emplace(std::move(state));
        return id;
    }
    void run_prepaint(Bounds bounds, Window& window, App& app) final {
        prepaint_state_.emplace(prepaint(bounds, *layout_state_, window, app));
    }
    void run_paint(Bounds bounds, Window& window, App& app) final {
        paint(bounds, *layout_state_, *prepaint_state_, window, app);
    }

    std::optional<RequestLayoutState> layout_state_;
    std::optional<PrepaintState> prepaint_state_;
};

class AnyElement {
public:
    AnyElement() = default;
    explicit AnyElement(std::unique_ptr<ElementBase> element) : element_(std::move(element)) {}
    template <class E>
    requires std::derived_from<std::decay_t<E>, ElementBase> AnyElement(E&& element)
        : element_(std::make_unique<std::decay_t<E>>(std::forward<E>(element))) {}

    explicit operator bool() const { return element_ != nullptr; }
    ElementBase* get() const { return element_.get(); }

    LayoutId request_layout(Window& window, App& app) {
        return element_->layout_phase(window, app);
    }
    void prepaint(Window& window, App& app) { element_->prepaint_phase(window, app); }
    void paint(Window& window, App& app) { element_->paint_phase(window, app); }

private:
    std::unique_ptr<ElementBase> element_;
};

// A view: an entity whose type has `AnyElement render(Window&, Context<T>&)`. Placed in a tree, it
// renders when its element is laid out.
template <class T>
concept Renderable = requires(T& view, Window& window, Context<T>& cx) {
    { view.render(window, cx) } -> std::convertible_to<AnyElement>;
};

class AnyView {
public:
    AnyView() = default;
    template <Renderable T>
    AnyView(const Entity<T>& entity)
        : id_(entity.id()), render_([entity](Window& window, App& app) {
              return entity.update(app, [&](T& view, Context<T>& cx) -> AnyElement {
                  return view.render(window, cx);
              });
          }),
          keep_(std::make_shared<Entity<T>>(entity)) {}

    EntityId entity_id() const { return id_; }
    explicit operator bool() const { return static_cast<bool>(render_); }
    AnyElement render(Window& window, App& app) const { return render_(window, app); }

private:
    EntityId id_ = 0;
    std::function<AnyElement(Window&, App&)> render_;
    std::shared_ptr<void> keep_;
};

// The element of a view in a tree.
class ViewElement final : public ElementBase {
public:
    explicit ViewElement(AnyView view, bool contained = false)
        : view_(std::move(view)), contained_(contained) {}

protected:
    LayoutId run_request_layout(Window& window, App& app) override;
    void run_prepaint(Bounds bounds, Window& window, App& app) override;
    void run_paint(Bounds bounds, Window& window, App& app) override;

private:
    AnyView view_;
    AnyElement rendered_;
    bool contained_ = false;
    // Where the window keeps what this contained view draws; -1 when it does not.
    int kept_ = -1;
};

// A view whose box its parent sets, whatever the view renders (a terminal pane). When only such
// views changed since the last frame, the window renders, lays out and paints them alone and
// keeps the rest of the frame as it was.
AnyElement contained_view(AnyView view);

AnyElement to_any_element(std::string text);
AnyElement to_any_element(const char* text);
AnyElement to_any_element(SharedString text);
inline AnyElement to_any_element(AnyElement element) {
    return element;
}
inline AnyElement to_any_element(AnyView view) {
    return AnyElement(ViewElement(std::move(view)));
}
template <Renderable T>
AnyElement to_any_element(const Entity<T>& entity) {
    return to_any_element(AnyView(entity));
}
template <class E>
requires std::derived_from<std::decay_t<E>, ElementBase> AnyElement to_any_element(E&& element) {
    return AnyElement(std::forward<E>(element));
}

} // namespace korvan::ui
