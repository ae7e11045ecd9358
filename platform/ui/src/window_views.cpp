// Contained views drawn alone. A whole frame keeps, for each contained view, the context it was
// drawn in and where its hitboxes, listeners, dispatch nodes and paint operations lie. When only
// such views changed since, the next frame renders, lays out and paints just those views in
// their kept context and puts what they drew in place of what they drew before; the title bar,
// the sidebar and every other pane stay as the last frame recorded them.

#include "scene.hpp"
#include "window_platform.hpp"

#include <korvan/ui/window.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <type_traits>

namespace korvan::ui {

namespace {

using Range = Window::Frame::Range;
using ContainedView = Window::Frame::ContainedView;

// Replaces `range` of `list` with `with`; what it held goes to `dropped`, to be let go of once
// the frame is shown. `range` becomes where `with` now lies; answers how far what followed moved.
template <class T>
std::ptrdiff_t splice(std::vector<T>& list, Range& range, std::vector<T>& with,
                      std::type_identity_t<std::vector<T>>* dropped) {
    const auto first = list.begin() + static_cast<std::ptrdiff_t>(range.begin);
    const auto last = list.begin() + static_cast<std::ptrdiff_t>(range.end);
    if (dropped != nullptr) {
        std::move(first, last, std::back_inserter(*dropped));
    }
    const auto at = list.erase(first, last);
    list.insert(at, std::make_move_iterator(with.begin()), std::make_move_iterator(with.end()));
    const auto moved = static_cast<std::ptrdiff_t>(with.size()) -
                       static_cast<std::ptrdiff_t>(range.end - range.begin);
    range.end = range.begin + with.size();
    return moved;
}

void shift(Range& range, std::ptrdiff_t by) {
    range.begin = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(range.begin) + by);
    range.end = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(range.end) + by);
}

bool near(const Bounds& a, const Bounds& b) {
    constexpr float slack = 0.01f;
    return std::abs(a.origin.x - b.origin.x) < slack && std::abs(a.origin.y - b.origin.y) < slack &&
           std::abs(a.size.width - b.size.width) < slack &&
           std::abs(a.size.height - b.size.height) < slack;
}

} // namespace

void sort_reads(std::vector<EntityId>& reads) {
    std::sort(reads.begin(), reads.end());
    reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
}

// ---- Keeping them in a whole frame ----

int Window::begin_contained_view(const AnyView& view) {
    if (!keeping_views_ || kept_view_ >= 0 || !next_ || painter_ != nullptr) {
        return -1;
    }
    ContainedView kept;
    kept.view = view;
    kept.text_style = text_style();
    kept.global_id = global_element_id();
    next_->views.push_back(std::move(kept));
    const int index = static_cast<int>(next_->views.size()) - 1;
    (void)open_contained_phase(index, KeptPhase::Layout);
    return index;
}

bool Window::open_contained_phase(int view, KeptPhase phase) {
    if (!next_ || view < 0 || static_cast<std::size_t>(view) >= next_->views.size()) {
        return false;
    }
    ContainedView& kept = next_->views[static_cast<std::size_t>(view)];
    if (!keeping_views_ || kept_view_ >= 0 || painter_ != nullptr) {
        kept.alone = false;
        return false;
    }
    kept_view_ = view;
    kept_phase_ = phase;
    kept_deferred_ = next_->deferred.size();
    kept_tooltips_ = tooltip_requests_;
    app_.log_access(&kept.reads);
    return true;
}

void Window::begin_contained_prepaint(int view, Bounds bounds) {
    if (!open_contained_phase(view, KeptPhase::Prepaint)) {
        return;
    }
    ContainedView& kept = next_->views[static_cast<std::size_t>(view)];
    kept.bounds = bounds;
    kept.offset = element_offset();
    kept.prepaint_mask = content_mask();
    kept.hitboxes = {next_->hitboxes.size(), 0};
    kept.control_areas = {next_->control_areas.size(), 0};
    kept.cursors = {next_->cursors.size(), 0};
    kept.element_bounds = {next_->element_bounds.size(), 0};
    // Paint's lists, to find anything added to them out of phase.
    kept_check_ = {next_->mouse_listeners.size(), next_->dispatch_nodes.size(),
                   scene_->recorded_count(), 0};
}

void Window::begin_contained_paint(int view) {
    if (!open_contained_phase(view, KeptPhase::Paint)) {
        return;
    }
    ContainedView& kept = next_->views[static_cast<std::size_t>(view)];
    kept.paint_mask = content_mask();
    kept.opacity = opacity();
    kept.groups = groups_;
    kept.dispatch_parent = dispatch_stack_.empty() ? -1 : dispatch_stack_.back();
    kept.mouse_listeners = {next_->mouse_listeners.size(), 0};
    kept.dispatch_nodes = {next_->dispatch_nodes.size(), 0};
    kept.ops = {scene_->recorded_count(), 0};
    // Prepaint's lists, to find anything added to them out of phase.
    kept_check_ = {next_->hitboxes.size(), next_->control_areas.size(), next_->cursors.size(),
                   next_->element_bounds.size()};
}

void Window::end_contained_phase(int view) {
    if (kept_view_ < 0 || kept_view_ != view || !next_) {
        return;
    }
    ContainedView& kept = next_->views[static_cast<std::size_t>(view)];
    if (next_->deferred.size() != kept_deferred_ || tooltip_requests_ != kept_tooltips_) {
        kept.alone = false;
    }
    if (kept_phase_ == KeptPhase::Prepaint) {
        kept.prepainted = true;
        kept.hitboxes.end = next_->hitboxes.size();
        kept.control_areas.end = next_->control_areas.size();
        kept.cursors.end = next_->cursors.size();
        kept.element_bounds.end = next_->element_bounds.size();
        if (next_->mouse_listeners.size() != kept_check_[0] ||
            next_->dispatch_nodes.size() != kept_check_[1] ||
            scene_->recorded_count() != kept_check_[2]) {
            kept.alone = false;
        }
    } else if (kept_phase_ == KeptPhase::Paint) {
        kept.painted = true;
        kept.mouse_listeners.end = next_->mouse_listeners.size();
        kept.dispatch_nodes.end = next_->dispatch_nodes.size();
        kept.ops.end = scene_->recorded_count();
        if (next_->hitboxes.size() != kept_check_[0] ||
            next_->control_areas.size() != kept_check_[1] ||
            next_->cursors.size() != kept_check_[2] ||
            next_->element_bounds.size() != kept_check_[3]) {
            kept.alone = false;
        }
    }
    kept_view_ = -1;
    kept_phase_ = KeptPhase::None;
    app_.log_access(&next_->reads);
}

// ---- Drawing them alone ----

bool Window::record_views_alone() {
    Frame* last = rendered_.get();
    if (whole_frame_ || last == nullptr || changed_views_.empty() ||
        !next_frame_callbacks_.empty() || last->scene_frame != scene_->shown_frame() ||
        last->viewport != viewport_size() || last->scale != scale_factor()) {
        return false;
    }
    // A frame asked for at once for some views draws those now, and leaves the others that
    // changed to a frame at the window's pace: a pane streaming beside a key's echo does not
    // hold the echo back with its own rows.
    std::size_t now = changed_views_.size();
    if (!at_once_views_.empty()) {
        const auto rest =
            std::stable_partition(changed_views_.begin(), changed_views_.end(), [&](EntityId e) {
                return std::find(at_once_views_.begin(), at_once_views_.end(), e) !=
                       at_once_views_.end();
            });
        now = static_cast<std::size_t>(rest - changed_views_.begin());
    }
    // The views that read what changed; anything else that did, or a change nothing kept read
    // (what depends on it is not known), takes a whole frame.
    std::vector<std::size_t> changed;
    for (std::size_t at = 0; at < now; ++at) {
        const EntityId entity = changed_views_[at];
        if (std::binary_search(last->reads.begin(), last->reads.end(), entity)) {
            return false;
        }
        bool shown = false;
        for (std::size_t i = 0; i < last->views.size(); ++i) {
            const ContainedView& kept = last->views[i];
            if (!std::binary_search(kept.reads.begin(), kept.reads.end(), entity)) {
                continue;
            }
            // One whose phases did not all run here has no place in the frame to be put back in.
            if (!kept.alone || !kept.prepainted || !kept.painted) {
                return false;
            }
            shown = true;
            if (std::find(changed.begin(), changed.end(), i) == changed.end()) {
                changed.push_back(i);
            }
        }
        if (!shown) {
            return false;
        }
    }
    std::sort(changed.begin(), changed.end());

    struct Redrawn {
        std::size_t index = 0;
        AnyElement element;
        std::unique_ptr<Frame> part;
        std::vector<EntityId> reads;
        std::size_t ops_begin = 0;
        std::size_t ops_end = 0;
    };
    std::vector<Redrawn> redrawn;
    bool drawn = true;
    bool whole_next = false;
    app_.update([&] {
        ++frame_count_;
        std::swap(layout_, retired_layout_);
        layout_.clear();
        scene_->begin_frame();
        recording_ = true;
        const std::uint64_t tooltips = tooltip_requests_;
        const auto enter = [&](const ContainedView& kept, Bounds mask) {
            text_styles_.assign(1, kept.text_style);
            text_style_repeats_.assign(1, 0);
            global_ids_.assign(1, kept.global_id);
            offsets_.assign(1, kept.offset);
            masks_.assign(1, mask);
            opacities_.assign(1, kept.opacity);
            groups_ = kept.groups;
        };

        for (const std::size_t index : changed) {
            const ContainedView& kept = last->views[index];
            Redrawn view;
            view.index = index;
            next_ = std::make_unique<Frame>();
            enter(kept, kept.prepaint_mask);
            dispatch_stack_.clear();
            app_.log_access(&view.reads);
            view.element = kept.view.render(*this, app_);
            const LayoutId id = view.element.request_layout(*this, app_);
            layout_.compute_layout(id, kept.bounds.size, kept.bounds.origin - kept.offset);
            // Its box is its parent's to set: one that would now be another size is laid out
            // with the rest.
            if (!near(layout_bounds(id), kept.bounds)) {
                drawn = false;
                break;
            }
            view.element.prepaint(*this, app_);
            if (!next_->deferred.empty() || tooltip_requests_ != tooltips) {
                drawn = false;
                break;
            }
            view.part = std::move(next_);
            redrawn.push_back(std::move(view));
        }
        if (!drawn) {
            recording_ = false;
            app_.log_access(nullptr);
            next_.reset();
            return;
        }

        // The new hitboxes in place, for the hover the views paint with.
        for (auto it = redrawn.rbegin(); it != redrawn.rend(); ++it) {
            Range& range = last->views[it->index].hitboxes;
            const std::ptrdiff_t moved = splice(last->hitboxes, range, it->part->hitboxes, nullptr);
            for (std::size_t k = it->index + 1; k < last->views.size(); ++k) {
                shift(last->views[k].hitboxes, moved);
            }
        }
        last->hovered = hit_test(*last);

        for (Redrawn& view : redrawn) {
            const ContainedView& kept = last->views[view.index];
            next_ = std::move(view.part);
            next_->hovered = last->hovered;
            enter(kept, kept.paint_mask);
            dispatch_stack_.assign(1, kept.dispatch_parent);
            dispatch_base_ = static_cast<int>(kept.dispatch_nodes.begin);
            app_.log_access(&view.reads);
            view.ops_begin = scene_->recorded_count();
            view.element.paint(*this, app_);
            view.ops_end = scene_->recorded_count();
            if (!next_->deferred.empty() || tooltip_requests_ != tooltips) {
                // Drawn now without what it deferred; the whole frame follows at once.
                whole_next = true;
            }
            view.part = std::move(next_);
        }
        dispatch_stack_.clear();
        dispatch_base_ = 0;
        recording_ = false;
        app_.log_access(nullptr);

        // Their paint operations in place of the old ones.
        std::vector<Scene::Replacement> replacements;
        for (const Redrawn& view : redrawn) {
            const Range& ops = last->views[view.index].ops;
            replacements.push_back({ops.begin, ops.end, view.ops_begin, view.ops_end});
        }
        scene_->replace_in_shown(replacements);
        std::ptrdiff_t moved = 0;
        auto next_redrawn = redrawn.begin();
        for (std::size_t k = 0; k < last->views.size(); ++k) {
            Range& ops = last->views[k].ops;
            shift(ops, moved);
            if (next_redrawn != redrawn.end() && next_redrawn->index == k) {
                const std::size_t size = next_redrawn->ops_end - next_redrawn->ops_begin;
                moved += static_cast<std::ptrdiff_t>(size) -
                         static_cast<std::ptrdiff_t>(ops.end - ops.begin);
                ops.end = ops.begin + size;
                ++next_redrawn;
            }
        }

        // Everything else they registered, last view first so that the places of the ones
        // before stay as recorded.
        auto dropped = std::make_unique<Frame>();
        for (auto it = redrawn.rbegin(); it != redrawn.rend(); ++it) {
            ContainedView& kept = last->views[it->index];
            Frame& part = *it->part;
            const auto later = [&](auto&& f) {
                for (std::size_t k = it->index + 1; k < last->views.size(); ++k) {
                    f(last->views[k]);
                }
            };
            const std::ptrdiff_t areas =
                splice(last->control_areas, kept.control_areas, part.control_areas, nullptr);
            const std::ptrdiff_t cursors =
                splice(last->cursors, kept.cursors, part.cursors, nullptr);
            const std::ptrdiff_t bounds =
                splice(last->element_bounds, kept.element_bounds, part.element_bounds, nullptr);
            const std::ptrdiff_t listeners =
                splice(last->mouse_listeners, kept.mouse_listeners, part.mouse_listeners,
                       &dropped->mouse_listeners);
            const std::size_t old_end = kept.dispatch_nodes.end;
            const std::ptrdiff_t nodes = splice(last->dispatch_nodes, kept.dispatch_nodes,
                                                part.dispatch_nodes, &dropped->dispatch_nodes);
            // Nodes after the view's own keep their parents across the move.
            for (std::size_t n = kept.dispatch_nodes.end; n < last->dispatch_nodes.size(); ++n) {
                int& parent = last->dispatch_nodes[n].parent;
                if (parent >= static_cast<int>(old_end)) {
                    parent += static_cast<int>(nodes);
                }
            }
            later([&](ContainedView& view) {
                shift(view.control_areas, areas);
                shift(view.cursors, cursors);
                shift(view.element_bounds, bounds);
                shift(view.mouse_listeners, listeners);
                shift(view.dispatch_nodes, nodes);
                if (view.dispatch_parent >= static_cast<int>(old_end)) {
                    view.dispatch_parent += static_cast<int>(nodes);
                }
            });
            if (part.input_handler) {
                dropped->input_handler = std::move(last->input_handler);
                last->input_handler = std::move(part.input_handler);
                last->input_focus = part.input_focus;
                last->input_handler_view = static_cast<int>(it->index);
            } else if (last->input_handler_view == static_cast<int>(it->index)) {
                dropped->input_handler = std::move(last->input_handler);
                last->input_focus.reset();
                last->input_handler_view = -1;
            }
            sort_reads(it->reads);
            kept.reads = std::move(it->reads);
            retired_views_.push_back(std::move(it->element));
        }
        last->scene_frame = scene_->recorded_frame();
        retired_frame_ = std::move(dropped);
    });
    if (!drawn) {
        return false;
    }
    // What is left is for the frame at the window's pace.
    changed_views_.erase(changed_views_.begin(),
                         changed_views_.begin() + static_cast<std::ptrdiff_t>(now));
    at_once_views_.clear();
    last_frame_alone_ = true;
    ++frames_alone_;
    whole_frame_ = whole_next;
    return true;
}

} // namespace korvan::ui
