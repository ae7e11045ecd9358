#pragma once

// Two small state keepers that the root view holds beside the tab model: the back and forward
// lists of focused panes, and the guard that stops an endless respawn loop when the shell exits
// as soon as it starts. Both run on the UI thread and never fail.

#include <korvan/model/tabs.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace korvan::model {

// Decides whether a remembered pane can take the focus again. The root view passes: the pane is
// not the current pane and the tab model still contains it.
using PaneUsable = std::function<bool(PaneId)>;

class FocusHistory {
public:
    static constexpr std::size_t max_back = 50;

    // Remembers `from` after a focus change from `from` to `to` and forgets the forward list.
    void record(PaneId from, PaneId to);
    // One step back: the most recent usable entry, or none (and then nothing changes).
    std::optional<PaneId> back(PaneId current, const PaneUsable& usable);
    std::optional<PaneId> forward(PaneId current, const PaneUsable& usable);
    bool can_go_back(const PaneUsable& usable) const;
    bool can_go_forward(const PaneUsable& usable) const;

    // Most recent last.
    const std::deque<PaneId>& back_entries() const { return back_; }
    const std::vector<PaneId>& forward_entries() const { return forward_; }

private:
    void push_back_entry(PaneId pane);

    std::deque<PaneId> back_;
    std::vector<PaneId> forward_;
};

class RespawnGuard {
public:
    // At most this many respawns count within the window ...
    static constexpr std::size_t max_respawns = 5;
    // ... in which a time t still counts while now - t < window_ms (so 9999 ms inclusive).
    static constexpr std::uint64_t window_ms = 10000;

    struct Running {
        bool operator==(const Running&) const = default;
    };
    // The respawned pane is held: it gets a view with no shell until `retry`.
    struct Tripped {
        PaneId pane;
        bool operator==(const Tripped&) const = default;
    };
    using State = std::variant<Running, Tripped>;

    const State& state() const { return state_; }
    std::optional<PaneId> held_pane() const;
    // Counts an allowed respawn, or trips on the one past the limit; other outcomes are ignored.
    void record(const PaneCloseOutcome& outcome, std::uint64_t now_ms);
    // Closes the held pane (respawning a fresh shell when it was the only one) with a cleared
    // count. `NotFound`, with the model untouched, when the guard has not tripped.
    PaneCloseOutcome retry(Tabs& tabs, std::uint64_t now_ms);

private:
    State state_ = Running{};
    std::deque<std::uint64_t> recent_; // times of the allowed respawns, oldest first
};

} // namespace korvan::model
