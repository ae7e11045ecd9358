/*
 * Checks two pieces of pane bookkeeping: a focus history and a guard against endless respawns. The
 * history keeps a back and a forward list, newest entry last; a step takes the pane being left and
 * a predicate for usable panes, and moves between the lists. The guard is fed close outcomes with
 * millisecond times chosen by the caller, so no clock is involved, and holds a pane once too many
 * respawns fall close together. The last tests use real Tabs, since retry acts on them.
 */
#include <korvan/model/focus_history.hpp>

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace korvan::model {
namespace {

PaneId pane(std::uint64_t value) {
    return PaneId{value};
}

// Turns ids into plain numbers in their stored order, oldest first, so that a whole list can be
// compared with a literal.
std::vector<std::uint64_t> values(const auto& ids) {
    std::vector<std::uint64_t> out;
    for (const PaneId id : ids) {
        out.push_back(id.value);
    }
    return out;
}

// Usable unless listed as closed.
struct Usable {
    std::set<std::uint64_t> closed;
    bool operator()(PaneId id) const { return !closed.contains(id.value); }
};

TEST(FocusHistory, RecordKeepsTheFiftyMostRecentAndClearsForward) {
    FocusHistory history;
    history.record(pane(1), pane(2));
    history.record(pane(2), pane(3));
    ASSERT_EQ(history.back(pane(3), Usable{}), pane(2));
    ASSERT_EQ(values(history.forward_entries()), (std::vector<std::uint64_t>{3}));

    history.record(pane(4), pane(4)); // no change, so forward stays
    EXPECT_EQ(values(history.forward_entries()), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(values(history.back_entries()), (std::vector<std::uint64_t>{1}));

    // These are 51 moves, leaving panes 100 to 150, on top of the 1 already stored: 52 entries in
    // all. The cap of 50 drops the oldest two, 1 and 100, so 101 is in front. The first of these
    // moves also empties the forward list.
    for (std::uint64_t from = 100; from < 151; ++from) {
        history.record(pane(from), pane(from + 1));
    }
    EXPECT_TRUE(history.forward_entries().empty());
    ASSERT_EQ(history.back_entries().size(), 50U);
    EXPECT_EQ(history.back_entries().front(), pane(101));
    EXPECT_EQ(history.back_entries().back(), pane(150));
}

TEST(FocusHistory, BackSkipsUnusableEntriesAndLeavesThemWhenNoneIsUsable) {
    FocusHistory history;
    history.record(pane(1), pane(2)); // back: [1, 2, 3] after these, 3 most recent
    history.record(pane(2), pane(3));
    history.record(pane(3), pane(9));

    const Usable none{{1, 2, 3}};
    EXPECT_FALSE(history.can_go_back(none));
    EXPECT_EQ(history.back(pane(9), none), std::nullopt);
    EXPECT_EQ(values(history.back_entries()), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_TRUE(history.forward_entries().empty());

    // 3 is closed, so the search goes on to 2. Both leave the back list, 3 without being placed on
    // either list, and the current pane 9 goes forward.
    const Usable three_closed{{3}};
    EXPECT_TRUE(history.can_go_back(three_closed));
    EXPECT_EQ(history.back(pane(9), three_closed), pane(2));
    EXPECT_EQ(values(history.back_entries()), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(values(history.forward_entries()), (std::vector<std::uint64_t>{9}));
}

TEST(FocusHistory, ForwardCutsAtTheFoundEntryAndPushesTheCurrentPaneBack) {
    FocusHistory history;
    history.record(pane(1), pane(2));
    history.record(pane(2), pane(3));
    history.record(pane(3), pane(4));
    // Three steps back from 4 make forward [4, 3, 2] (2 most recent).
    ASSERT_EQ(history.back(pane(4), Usable{}), pane(3));
    ASSERT_EQ(history.back(pane(3), Usable{}), pane(2));
    ASSERT_EQ(history.back(pane(2), Usable{}), pane(1));
    EXPECT_EQ(values(history.forward_entries()), (std::vector<std::uint64_t>{4, 3, 2}));

    EXPECT_FALSE(history.can_go_forward(Usable{{2, 3, 4}}));
    EXPECT_EQ(history.forward(pane(1), Usable{{2, 3, 4}}), std::nullopt);
    EXPECT_EQ(values(history.forward_entries()), (std::vector<std::uint64_t>{4, 3, 2}));

    // Of [4, 3, 2] the newest, 2, is closed, so 3 is found and the list is cut to [4]. The pane
    // being left, 1, goes on the back list.
    EXPECT_EQ(history.forward(pane(1), Usable{{2}}), pane(3));
    EXPECT_EQ(values(history.forward_entries()), (std::vector<std::uint64_t>{4}));
    EXPECT_EQ(values(history.back_entries()), (std::vector<std::uint64_t>{1}));
}

PaneCloseOutcome respawned(std::uint64_t id) {
    return PaneCloseOutcome::Respawned{TabId{id}, PaneId{id}};
}

TEST(RespawnGuard, AllowsFiveRespawnsWithinTheWindowAndTripsOnTheSixth) {
    struct Case {
        const char* name;
        std::uint64_t sixth_at;
        bool trips;
    };
    const std::vector<Case> cases{
        {"soon after", 5000, true},
        {"the first one is 9999 ms old and still counts", 9999, true},
        {"the first one is 10000 ms old and has left", 10000, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        RespawnGuard guard;
        // Five respawns at 0, 1000, 2000, 3000 and 4000 ms are allowed. The sixth trips the guard
        // if all five are under 10000 ms old: at 9999 the first still counts, at 10000 it has left
        // and the sixth is just the fifth in the window.
        for (std::uint64_t index = 0; index < 5; ++index) {
            guard.record(respawned(index + 1), index * 1000);
            ASSERT_EQ(guard.state(), RespawnGuard::State(RespawnGuard::Running{}));
        }
        guard.record(respawned(6), test.sixth_at);
        if (test.trips) {
            EXPECT_EQ(guard.held_pane(), pane(6));
        } else {
            EXPECT_EQ(guard.held_pane(), std::nullopt);
        }
    }
}

TEST(RespawnGuard, OnlyRespawnsCountAndTimesFromTheFutureStillCount) {
    RespawnGuard guard;
    // Sixty closes that respawn nothing all fall at one instant, so the guard would trip here if
    // it counted them.
    for (std::uint64_t index = 0; index < 20; ++index) {
        guard.record(PaneCloseOutcome::PaneClosed{TabId{1}, PaneId{1}}, 0);
        guard.record(PaneCloseOutcome::TabClosed{TabId{1}, TabId{2}}, 0);
        guard.record(PaneCloseOutcome::NotFound{}, 0);
    }
    EXPECT_EQ(guard.held_pane(), std::nullopt);
    for (std::uint64_t index = 0; index < 5; ++index) {
        guard.record(respawned(index + 1), 50000);
    }
    // A clock read earlier than the recorded times saturates to a distance of 0.
    guard.record(respawned(6), 1000);
    EXPECT_EQ(guard.held_pane(), pane(6));
}

TEST(RespawnGuard, RetryClosesTheHeldPaneWithAClearedCount) {
    auto [tabs, first] = Tabs::create();
    RespawnGuard guard;

    const Tabs untouched = tabs;
    EXPECT_EQ(guard.retry(tabs, 0), PaneCloseOutcome(PaneCloseOutcome::NotFound{}));
    EXPECT_EQ(tabs, untouched);

    // A shell that exits at once: every close of the only pane respawns it.
    PaneId current = first;
    std::uint64_t now = 0;
    for (int index = 0; index < 6; ++index) {
        const auto outcome = tabs.close_pane(current);
        guard.record(outcome, now);
        // The pointer is valid because closing the sole pane respawns it. Each respawn makes a new
        // pane, so the next close has to use the new id.
        current = outcome.get<PaneCloseOutcome::Respawned>()->pane;
        now += 100;
    }
    ASSERT_EQ(guard.held_pane(), current);

    const auto outcome = guard.retry(tabs, now);
    const auto* fresh = outcome.get<PaneCloseOutcome::Respawned>();
    ASSERT_NE(fresh, nullptr);
    EXPECT_GT(fresh->pane, current);
    EXPECT_EQ(guard.held_pane(), std::nullopt);
    EXPECT_EQ(tabs.active_tab().focused, fresh->pane);

    // The retry itself counts once; four more respawns are allowed, the next trips.
    current = fresh->pane;
    // retry recorded one respawn at now, so indexes 0 to 3 bring the count to five and index 4
    // makes the sixth. Had the old count been kept, the guard would trip sooner.
    for (int index = 0; index < 5; ++index) {
        const auto next = tabs.close_pane(current);
        guard.record(next, now);
        current = next.get<PaneCloseOutcome::Respawned>()->pane;
        EXPECT_EQ(guard.held_pane().has_value(), index == 4) << "respawn " << index;
    }
}

TEST(RespawnGuard, RetryOfAHeldPaneThatIsNotAloneJustClosesIt) {
    auto [tabs, first] = Tabs::create();
    RespawnGuard guard;
    // These outcomes are made up, so the guard holds first while that pane is still open in the
    // tabs. The split then gives it a neighbour, and closing it needs no respawn.
    for (std::uint64_t index = 0; index < 6; ++index) {
        guard.record(PaneCloseOutcome::Respawned{TabId{1}, first}, index);
    }
    const PaneId other = tabs.split_focused(SplitDirection::Right, PaneSpec::Local{});
    EXPECT_EQ(guard.retry(tabs, 10),
              PaneCloseOutcome(PaneCloseOutcome::PaneClosed{TabId{1}, other}));
    EXPECT_FALSE(tabs.contains_pane(first));
    EXPECT_EQ(guard.held_pane(), std::nullopt);
}

} // namespace
} // namespace korvan::model
