#pragma once

// A view as the window's text-input handler: each of the eight operations runs as an update of the
// view, and bounds_for_range also gets the bounds of the element that registered the handler.
// The view type provides:
//   std::optional<SelectedRange> selected_text_range(bool ignore_disabled, Window&, Context<T>&);
//   std::optional<Utf16Range> marked_text_range(Window&, Context<T>&);
//   std::optional<std::string> text_for_range(Utf16Range, Utf16Range& adjusted, Window&,
//   Context<T>&); void replace_text_in_range(std::optional<Utf16Range>, std::string_view, Window&,
//   Context<T>&); void replace_and_mark_text_in_range(std::optional<Utf16Range>, std::string_view,
//                                       std::optional<Utf16Range> selected, Window&, Context<T>&);
//   void unmark_text(Window&, Context<T>&);
//   std::optional<Bounds> bounds_for_range(Utf16Range, Bounds element, Window&, Context<T>&);
//   std::optional<std::size_t> character_index_for_point(Point, Window&, Context<T>&);
// and optionally `InputPurpose input_purpose(Window&, Context<T>&)`.
// Once the view is gone every query answers nothing and every change does nothing.

#include <korvan/ui/app.hpp>
#include <korvan/ui/input.hpp>
#include <korvan/ui/window.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvan::ui {

template <class T>
class ViewInputHandler final : public InputHandler {
public:
    ViewInputHandler(WeakEntity<T> view, Bounds element_bounds)
        : view_(std::move(view)), element_bounds_(element_bounds) {}

    std::optional<SelectedRange> selected_text_range(bool ignore_disabled, Window& window,
                                                     App& app) override {
        return query(app, [&](T& v, Context<T>& cx) {
            return v.selected_text_range(ignore_disabled, window, cx);
        });
    }
    std::optional<Utf16Range> marked_text_range(Window& window, App& app) override {
        return query(app, [&](T& v, Context<T>& cx) { return v.marked_text_range(window, cx); });
    }
    std::optional<std::string> text_for_range(Utf16Range range, Utf16Range& adjusted,
                                              Window& window, App& app) override {
        return query(app, [&](T& v, Context<T>& cx) {
            return v.text_for_range(range, adjusted, window, cx);
        });
    }
    void replace_text_in_range(std::optional<Utf16Range> range, std::string_view text,
                               Window& window, App& app) override {
        (void)view_.update(
            app, [&](T& v, Context<T>& cx) { v.replace_text_in_range(range, text, window, cx); });
    }
    void replace_and_mark_text_in_range(std::optional<Utf16Range> range, std::string_view text,
                                        std::optional<Utf16Range> selected, Window& window,
                                        App& app) override {
        (void)view_.update(app, [&](T& v, Context<T>& cx) {
            v.replace_and_mark_text_in_range(range, text, selected, window, cx);
        });
    }
    void unmark_text(Window& window, App& app) override {
        (void)view_.update(app, [&](T& v, Context<T>& cx) { v.unmark_text(window, cx); });
    }
    std::optional<Bounds> bounds_for_range(Utf16Range range, Window& window, App& app) override {
        return query(app, [&](T& v, Context<T>& cx) {
            return v.bounds_for_range(range, element_bounds_, window, cx);
        });
    }
    std::optional<std::size_t> character_index_for_point(Point point, Window& window,
                                                         App& app) override {
        return query(app, [&](T& v, Context<T>& cx) {
            return v.character_index_for_point(point, window, cx);
        });
    }
    InputPurpose purpose(Window& window, App& app) override {
        if constexpr (requires(T & v, Context<T> & cx) { v.input_purpose(window, cx); }) {
            return view_
                .update(app, [&](T& v, Context<T>& cx) { return v.input_purpose(window, cx); })
                .value_or(InputPurpose::Normal);
        } else {
            return InputPurpose::Normal;
        }
    }

private:
    template <class F>
    auto query(App& app, F&& f) {
        using R = detail::UpdateResult<F, T>;
        auto result = view_.update(app, std::forward<F>(f));
        return result ? std::move(*result) : R{};
    }

    WeakEntity<T> view_;
    Bounds element_bounds_;
};

// Registers `view` as the text-input handler of `handle` for this frame (paint phase).
template <class T>
void handle_view_input(Window& window, const FocusHandle& handle, const Entity<T>& view,
                       Bounds element_bounds) {
    window.handle_input(handle,
                        std::make_shared<ViewInputHandler<T>>(view.downgrade(), element_bounds));
}

} // namespace korvan::ui
