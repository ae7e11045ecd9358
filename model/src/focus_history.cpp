/*
 * Keeps browser-like back and forward lists of focused panes, newest at the end, and stops panes
 * that respawn too often. Callers pass a test for panes that can still take focus.
 */
#include <korvan/model/focus_history.hpp>

#include <algorithm>

namespace korvan::model {

void FocusHistory::push_back_entry(PaneId pane) {
    if (back_.size() >= max_back) {
        back_.pop_front();
    }
    back_.push_back(pane);
}

void FocusHistory::record(PaneId from, PaneId to) {
    if (from == to) {
        return;
    }
    // Not reached when the pane stays the same, so that case keeps the forward list.
    push_back_entry(from);
    forward_.clear();
}

std::optional<PaneId> FocusHistory::back(PaneId current, const PaneUsable& usable) {
    const auto found = std::find_if(back_.rbegin(), back_.rend(), usable);
    if (found == back_.rend()) {
        return std::nullopt;
    }
    const PaneId pane = *found;
    // base() is one past the match, hence prev. With back_ 1, 2, 3 and pane 3 unusable, this
    // returns 2 and leaves only 1.
    back_.erase(std::prev(found.base()), back_.end());
    forward_.push_back(current);
    return pane;
}

std::optional<PaneId> FocusHistory::forward(PaneId current, const PaneUsable& usable) {
    const auto found = std::find_if(forward_.rbegin(), forward_.rend(), usable);
    if (found == forward_.rend()) {
        return std::nullopt;
    }
    const PaneId pane = *found;
    forward_.erase(std::prev(found.base()), forward_.end());
    // Calling record here would clear the remaining forward entries.
    push_back_entry(current);
    return pane;
}

bool FocusHistory::can_go_back(const PaneUsable& usable) const {
    return std::any_of(back_.begin(), back_.end(), usable);
}

bool FocusHistory::can_go_forward(const PaneUsable& usable) const {
    return std::any_of(forward_.begin(), forward_.end(), usable);
}

std::optional<PaneId> RespawnGuard::held_pane() const {
    if (const auto* tripped = std::get_if<Tripped>(&state_)) {
        return tripped->pane;
    }
    return std::nullopt;
}

void RespawnGuard::record(const PaneCloseOutcome& outcome, std::uint64_t now_ms) {
    const auto* respawned = outcome.get<PaneCloseOutcome::Respawned>();
    if (respawned == nullptr) {
        return;
    }
    // Saturating: a time from the future still counts.
    std::erase_if(recent_, [&](std::uint64_t time) {
        return (now_ms > time ? now_ms - time : 0) >= window_ms;
    });
    // Up to max_respawns within the window keep it running; the next one trips it.
    if (recent_.size() < max_respawns) {
        recent_.push_back(now_ms);
        state_ = Running{};
    } else {
        state_ = Tripped{respawned->pane};
    }
}

PaneCloseOutcome RespawnGuard::retry(Tabs& tabs, std::uint64_t now_ms) {
    const State previous = std::exchange(state_, Running{});
    const auto* tripped = std::get_if<Tripped>(&previous);
    if (tripped == nullptr) {
        return PaneCloseOutcome::NotFound{};
    }
    // Without this, the respawn recorded below could trip the guard again at once.
    recent_.clear();
    PaneCloseOutcome outcome = tabs.close_pane(tripped->pane);
    record(outcome, now_ms);
    return outcome;
}

} // namespace korvan::model
