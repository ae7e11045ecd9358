/*
 * Drives the workspace model through its public operations and compares the resulting tabs, pane
 * tree, stacks and focus with values written out by hand. Most tests start from one fresh model,
 * apply splits, stack insertions, tab changes or closes, and then read the state back. Ids are
 * handed out in call order starting at 1, so adding or moving a creating call renumbers the ids
 * expected after it. Focus is the state that links the steps: splits and stack insertions act on
 * the focused pane and then move the focus to the new one, which is why many cases refocus in
 * between.
 */
#include <korvan/model/tabs.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace korvan::model {
namespace {

constexpr float gap = 1.0F;
// Taking the one-pixel gap off 1001 by 601 leaves 1000 by 600, so a first halving gives whole
// sizes of 500 and 300.
constexpr PaneRect area{0, 0, 1001, 601};

PaneId pane(std::uint64_t value) {
    return PaneId{value};
}
SlotId slot(std::uint64_t value) {
    return SlotId{value};
}
TabId tab(std::uint64_t value) {
    return TabId{value};
}

// Unwraps the ids in their given order, without sorting or removing duplicates, so comparisons
// with plain integer lists also check the order.
std::vector<std::uint64_t> values(const std::vector<SlotId>& ids) {
    std::vector<std::uint64_t> out;
    for (const auto id : ids) {
        out.push_back(id.value);
    }
    return out;
}

std::vector<std::uint64_t> values(const std::vector<PaneId>& ids) {
    std::vector<std::uint64_t> out;
    for (const auto id : ids) {
        out.push_back(id.value);
    }
    return out;
}

// Lists tab ids in strip order, so a tab inserted at the wrong position shows up as a different
// list.
std::vector<std::uint64_t> tab_ids(const Tabs& tabs) {
    std::vector<std::uint64_t> out;
    for (const Tab& workspace : tabs.tabs()) {
        out.push_back(workspace.id.value);
    }
    return out;
}

// Drops the returned id of the first pane. Tests that use this rely on that pane being number 1,
// in slot 1 of tab 1.
Tabs fresh() {
    return Tabs::create().first;
}

// The second field is the title, left empty here; it is what set_pane_title fills in for a remote
// pane.
PaneSpec remote(std::string machine) {
    return PaneSpec::Remote{std::move(machine), ""};
}

TEST(Tabs, StartsWithOneLocalPaneAndIdsFromOne) {
    const auto [tabs, first] = Tabs::create();
    EXPECT_EQ(first, pane(1));
    ASSERT_EQ(tabs.tabs().size(), 1U);
    EXPECT_EQ(tabs.active(), 0U);
    const Tab& workspace = tabs.tabs()[0];
    EXPECT_EQ(workspace.id, tab(1));
    EXPECT_EQ(values(workspace.tree.leaves()), (std::vector<std::uint64_t>{1}));
    // A stack is its panes in strip order plus the zero-based position of the pane on show.
    EXPECT_EQ(workspace.slots.at(slot(1)), (Stack{{pane(1)}, 0}));
    EXPECT_EQ(workspace.focused, pane(1));
    // Must stop the test on null, because the next check dereferences the pointer.
    ASSERT_NE(tabs.pane_spec(pane(1)), nullptr);
    EXPECT_FALSE(tabs.pane_spec(pane(1))->is_remote());
}

TEST(Tabs, NewTabOpensRightAfterTheActiveOne) {
    Tabs tabs = fresh();
    tabs.new_tab(PaneSpec::Local{});
    tabs.new_tab(PaneSpec::Local{});
    // The strip is [1, 2, 3] with tab 3 active. Going back to tab 2 separates "after the active
    // one" from "at the end": tab 4 must land at position 2, giving [1, 2, 4, 3], and not last.
    ASSERT_TRUE(tabs.activate_tab(tab(2)));
    const auto [id, first_pane] = tabs.new_tab(remote("mac"));
    EXPECT_EQ(id, tab(4));
    EXPECT_EQ(first_pane, pane(4));
    EXPECT_EQ(tab_ids(tabs), (std::vector<std::uint64_t>{1, 2, 4, 3}));
    EXPECT_EQ(tabs.active(), 2U);
    // An unknown tab is reported as false and leaves the active position alone.
    EXPECT_FALSE(tabs.activate_tab(tab(99)));
    EXPECT_EQ(tabs.active(), 2U);
}

TEST(Tabs, SplitsHappenAtTheFocusedLeafAndFocusTheNewPane) {
    Tabs tabs = fresh();
    EXPECT_EQ(tabs.split_focused(SplitDirection::Right, PaneSpec::Local{}), pane(2));
    // No refocusing is needed: the first split left the focus on pane 2, so this one divides pane
    // 2 and nests on the right instead of dividing pane 1 again.
    EXPECT_EQ(tabs.split_focused(SplitDirection::Right, PaneSpec::Local{}), pane(3));
    const Tab& workspace = tabs.active_tab();
    EXPECT_EQ(workspace.focused, pane(3));
    EXPECT_EQ(workspace.focused_slot(), slot(3));
    EXPECT_EQ(values(workspace.tree.leaves()), (std::vector<std::uint64_t>{1, 2, 3}));

    // Split(Right, 1, Split(Right, 2, 3)).
    const auto* root = workspace.tree.split();
    // The fatal checks on the nodes keep a tree of the wrong shape from being dereferenced through
    // null.
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->direction, SplitDirection::Right);
    EXPECT_EQ(root->ratio, 0.5F);
    ASSERT_NE(root->first->leaf(), nullptr);
    EXPECT_EQ(root->first->leaf()->slot, slot(1));
    const auto* inner = root->second->split();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->first->leaf()->slot, slot(2));
    EXPECT_EQ(inner->second->leaf()->slot, slot(3));
}

// A tree built by splitting a fresh model's focused leaf; each split first focuses the pane
// it names (0: keeps the focus).
struct LayoutCase {
    const char* name;
    std::vector<std::pair<std::uint64_t, SplitDirection>> splits;
    PaneRect area;
    std::vector<PaneRect> expected; // in tree order
};

TEST(Tabs, LayoutKeepsAOnePixelGapBetweenRegions) {
    // A split takes the gap off its extent and then halves the rest. For "right twice", 1001 gives
    // 500 and 500 with the second region at 501; that region gives (500 - 1) / 2 = 249.5 twice,
    // the last one starting at 501 + 249.5 + 1 = 751.5. The extent is not clamped: a width of 0.5
    // leaves -0.5, so both halves are -0.25 wide and the second starts at -0.25 + 1 = 0.75.
    const std::vector<LayoutCase> cases{
        {"single region", {}, {0, 0, 800, 600}, {{0, 0, 800, 600}}},
        {"right",
         {{0, SplitDirection::Right}},
         {0, 0, 1001, 600},
         {{0, 0, 500, 600}, {501, 0, 500, 600}}},
        {"down",
         {{0, SplitDirection::Down}},
         {0, 0, 800, 601},
         {{0, 0, 800, 300}, {0, 301, 800, 300}}},
        {"right twice",
         {{0, SplitDirection::Right}, {0, SplitDirection::Right}},
         {0, 0, 1001, 600},
         {{0, 0, 500, 600}, {501, 0, 249.5F, 600}, {751.5F, 0, 249.5F, 600}}},
        {"right, then the left half down",
         {{0, SplitDirection::Right}, {1, SplitDirection::Down}},
         {10, 20, 1001, 601},
         {{10, 20, 500, 300}, {10, 321, 500, 300}, {511, 20, 500, 601}}},
        {"narrower than the gap",
         {{0, SplitDirection::Right}},
         {0, 0, 0.5F, 10},
         {{0, 0, -0.25F, 10}, {0.75F, 0, -0.25F, 10}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Tabs tabs = fresh();
        for (const auto& [focus, direction] : test.splits) {
            if (focus != 0) {
                tabs.focus_pane(pane(focus));
            }
            tabs.split_focused(direction, PaneSpec::Local{});
        }
        const auto layout = tabs.active_tab().tree.layout(test.area, gap);
        // Fatal because the loop below uses the positions in layout to index the expected list.
        ASSERT_EQ(layout.size(), test.expected.size());
        const auto leaves = tabs.active_tab().tree.leaves();
        for (std::size_t index = 0; index < layout.size(); ++index) {
            // layout and leaves must agree on tree order, so that a rectangle can be matched to
            // its slot by position.
            EXPECT_EQ(layout[index].first, leaves[index]);
            // Exact float comparison works because the expected sizes are whole numbers, halves or
            // quarters, which binary floats hold without rounding.
            EXPECT_EQ(layout[index].second, test.expected[index]) << "region " << index;
        }
    }
}

TEST(Tabs, NewPaneInStackLandsAfterTheShownPane) {
    Tabs tabs = fresh();
    tabs.new_pane_in_focused_stack(PaneSpec::Local{}); // [1, 2], shows 2
    // Focusing pane 1 also puts it on show at position 0. The next pane therefore goes to position
    // 1, between 1 and 2, where appending would have given [1, 2, 3].
    tabs.focus_pane(pane(1));
    EXPECT_EQ(tabs.new_pane_in_focused_stack(remote("m")), pane(3));
    const Stack& stack = tabs.active_tab().slots.at(slot(1));
    EXPECT_EQ(values(stack.panes), (std::vector<std::uint64_t>{1, 3, 2}));
    EXPECT_EQ(stack.active, 1U);
    EXPECT_EQ(tabs.active_tab().focused, pane(3));
}

// When the shown pane closes, the one that slides into its position takes over, or the previous
// one if it was last. When another pane closes, the shown pane stays the same and only its
// position may change: with 3 shown at position 2, closing 1 moves it to position 1.
TEST(Tabs, ClosingInAStackKeepsAPaneOnShow) {
    struct Case {
        const char* name;
        std::size_t shown;   // position on show before the close
        std::uint64_t close; // pane to close
        std::vector<std::uint64_t> panes_after;
        std::size_t active_after;
        std::uint64_t focused_after;
    };
    // The stack is [1, 2, 3] and the shown pane is focused.
    const std::vector<Case> cases{
        {"the shown pane at the end", 2, 3, {1, 2}, 1, 2},
        {"the shown pane at the start", 0, 1, {2, 3}, 0, 2},
        {"the shown pane in the middle", 1, 2, {1, 3}, 1, 3},
        {"a pane before the shown one", 2, 1, {2, 3}, 1, 3},
        {"a pane after the shown one", 0, 3, {1, 2}, 0, 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Tabs tabs = fresh();
        tabs.new_pane_in_focused_stack(PaneSpec::Local{});
        tabs.new_pane_in_focused_stack(PaneSpec::Local{});
        // In the stack [1, 2, 3] the pane at position n has id n + 1. Focusing it is what puts it
        // on show.
        tabs.focus_pane(pane(test.shown + 1));
        const auto outcome = tabs.close_pane(pane(test.close));
        // The outcome names the pane focused after the close, also when the closed pane was not
        // the one on show.
        EXPECT_EQ(outcome, (PaneCloseOutcome::PaneClosed{tab(1), pane(test.focused_after)}));
        const Stack& stack = tabs.active_tab().slots.at(slot(1));
        EXPECT_EQ(values(stack.panes), test.panes_after);
        EXPECT_EQ(stack.active, test.active_after);
        EXPECT_EQ(tabs.active_tab().focused, pane(test.focused_after));
        // The pane's spec goes away together with its place in the stack.
        EXPECT_EQ(tabs.pane_spec(pane(test.close)), nullptr);
    }
}

// Closing the only pane of a region removes its leaf, and the sibling subtree takes the place of
// the split. A focused region hands the focus to the sibling's leaf next to it in tree order; if
// another region was focused, the focus stays put.
TEST(Tabs, ClosingARegionPassesTheFocusToTheRegionItTouched) {
    struct Case {
        const char* name;
        // Runs on a fresh model and must end with the focus the case needs, since the last split
        // or focus_pane call decides which region is focused at the close.
        std::function<void(Tabs&)> build;
        std::uint64_t close;
        std::uint64_t focused_after;
        std::vector<std::uint64_t> leaves_after;
    };
    const std::vector<Case> cases{
        // Split(Right, Split(Down, 1, 3), 2): closing 2 goes to the last leaf of the first
        // subtree.
        {"alone in the second child",
         [](Tabs& tabs) {
             tabs.split_focused(SplitDirection::Right, PaneSpec::Local{});
             // Sends the next split into the left half; without it, pane 2 would be divided.
             tabs.focus_pane(pane(1));
             tabs.split_focused(SplitDirection::Down, PaneSpec::Local{});
             // The split before left the focus on pane 3, which is also the expected result.
             // Focusing 2 first means the close really has to pass the focus on.
             tabs.focus_pane(pane(2));
         },
         2,
         3,
         {1, 3}},
        // Split(Right, 1, Split(Down, 2, 3)): closing 1 goes to the first leaf of the second.
        {"alone in the first child",
         [](Tabs& tabs) {
             tabs.split_focused(SplitDirection::Right, PaneSpec::Local{});
             tabs.split_focused(SplitDirection::Down, PaneSpec::Local{});
             // With the focus still on pane 3, closing 1 would leave it there and never reach the
             // expected 2.
             tabs.focus_pane(pane(1));
         },
         1,
         2,
         {2, 3}},
        {"a region that is not focused",
         [](Tabs& tabs) {
             tabs.split_focused(SplitDirection::Right, PaneSpec::Local{});
             tabs.split_focused(SplitDirection::Down, PaneSpec::Local{});
         },
         1,
         3,
         {2, 3}},
        // The neighbour's stack shows its second pane, which takes the focus.
        {"the neighbour's shown pane",
         [](Tabs& tabs) {
             // Pane 2 is on show here when the split below creates pane 3, so the focus must come
             // back to 2 and not to the first pane of the stack.
             tabs.new_pane_in_focused_stack(PaneSpec::Local{}); // slot 1: [1, 2]
             tabs.split_focused(SplitDirection::Down, PaneSpec::Local{});
         },
         3,
         2,
         {1}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Tabs tabs = fresh();
        test.build(tabs);
        const auto outcome = tabs.close_pane(pane(test.close));
        EXPECT_EQ(outcome, (PaneCloseOutcome::PaneClosed{tab(1), pane(test.focused_after)}));
        EXPECT_EQ(tabs.active_tab().focused, pane(test.focused_after));
        EXPECT_EQ(values(tabs.active_tab().tree.leaves()), test.leaves_after);
        // The slot map must shrink with the tree; an entry left behind for the closed region would
        // make the counts differ.
        EXPECT_EQ(tabs.active_tab().slots.size(), test.leaves_after.size());
        EXPECT_FALSE(tabs.contains_pane(pane(test.close)));
    }
}

// Each tab holds a single pane, so closing that pane closes the tab. If the closed tab was active,
// its left neighbour takes over, or the new first tab if there was none: closing 2 of [1, 2, 3]
// shows 1, closing 1 shows 2. Closing another tab keeps the same one active even if its position
// shifts.
TEST(Tabs, ClosingAWorkspaceKeepsTheRightOneOnShow) {
    struct Case {
        const char* name;
        std::uint64_t active_tab; // of tabs 1, 2, 3 (panes 1, 2, 3)
        std::uint64_t close;
        std::vector<std::uint64_t> tabs_after;
        std::uint64_t active_after;
    };
    const std::vector<Case> cases{
        {"before the active one", 3, 1, {2, 3}, 3},
        {"after the active one", 1, 3, {1, 2}, 1},
        {"the active one", 2, 2, {1, 3}, 1},
        {"the active one at the start", 1, 1, {2, 3}, 2},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Tabs tabs = fresh();
        tabs.new_tab(PaneSpec::Local{});
        tabs.new_tab(PaneSpec::Local{});
        // Opening tabs leaves the newest one active, so each case sets its own starting tab.
        tabs.activate_tab(tab(test.active_tab));
        const auto outcome = tabs.close_pane(pane(test.close));
        // The first id is the tab that went away, the second the one now on show.
        EXPECT_EQ(outcome, (PaneCloseOutcome::TabClosed{tab(test.close), tab(test.active_after)}));
        EXPECT_EQ(tab_ids(tabs), test.tabs_after);
        EXPECT_EQ(tabs.active_tab().id, tab(test.active_after));
    }
}

TEST(Tabs, ClosingTheLastPaneRespawnsWithNewIds) {
    Tabs tabs = fresh();
    // Pane 1 is local and takes no title, so this call has no effect on the steps that follow.
    tabs.set_pane_title(pane(1), "ignored");
    tabs.new_tab(remote("mac"));
    // Removes tab 1 and leaves pane 2 as the last pane of the whole model, which the next close
    // then takes away.
    tabs.close_pane(pane(1));
    const auto outcome = tabs.close_pane(pane(2));
    // The model is never left without a pane. The replacement gets tab 3 and pane 3, not the freed
    // numbers, and it is local although the closed pane was remote.
    EXPECT_EQ(outcome, (PaneCloseOutcome::Respawned{tab(3), pane(3)}));
    ASSERT_EQ(tabs.tabs().size(), 1U);
    EXPECT_EQ(tabs.active(), 0U);
    EXPECT_EQ(values(tabs.active_tab().tree.leaves()), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(tabs.pane_spec(pane(2)), nullptr);
    ASSERT_EQ(tabs.panes().size(), 1U);
    EXPECT_FALSE(tabs.pane_spec(pane(3))->is_remote());
    EXPECT_TRUE(tabs.remote_panes().empty());
}

TEST(Tabs, UnknownIdsChangeNothing) {
    Tabs tabs = fresh();
    tabs.split_focused(SplitDirection::Down, remote("m"));
    // Copied after the split, so the final comparison covers a model with two regions and a remote
    // pane, and catches side effects that the return values would not show.
    const Tabs before = tabs;
    EXPECT_EQ(tabs.close_pane(pane(42)), PaneCloseOutcome(PaneCloseOutcome::NotFound{}));
    tabs.focus_pane(pane(42));
    EXPECT_FALSE(tabs.activate_tab(tab(42)));
    EXPECT_FALSE(tabs.set_pane_title(pane(42), "x"));
    EXPECT_FALSE(tabs.contains_pane(pane(42)));
    EXPECT_EQ(tabs.pane_spec(pane(42)), nullptr);
    EXPECT_EQ(tabs, before);
}

TEST(Tabs, FocusMovesFollowTheDrawnLayout) {
    // Split(Right, 1, Split(Down, Split(Down, 2, 4), 3)) in 1001 x 601: a tall region on the
    // left; on the right 2 and 4 take a quarter each and 3 the lower half. 3 comes last in tree
    // order but shares the longest edge with 1.
    const auto build = [] {
        Tabs tabs = fresh();
        tabs.split_focused(SplitDirection::Right, PaneSpec::Local{});
        tabs.split_focused(SplitDirection::Down, PaneSpec::Local{});
        // Returns to pane 2 so that the upper right region is divided; the previous split had
        // moved the focus to pane 3.
        tabs.focus_pane(pane(2));
        tabs.split_focused(SplitDirection::Down, PaneSpec::Local{});
        return tabs;
    };
    struct Case {
        const char* name;
        std::uint64_t from;
        FocusDirection direction;
        std::uint64_t to; // 0: no move
    };
    // Going right from 1, the shared edges are 149.5 long with 2 and with 4 but 300 with 3, so 3
    // wins. Going up from 3, region 4 ends at y = 300, one gap away, while 2 ends at 149.5, so the
    // nearer one wins before edge length matters.
    const std::vector<Case> cases{
        {"left from the leftmost", 1, FocusDirection::Left, 0},
        {"up from the top", 2, FocusDirection::Up, 0},
        {"right from the right edge", 2, FocusDirection::Right, 0},
        {"down from the bottom", 3, FocusDirection::Down, 0},
        {"left from the upper right", 2, FocusDirection::Left, 1},
        {"left from the lower right", 3, FocusDirection::Left, 1},
        {"right goes to the longest shared edge", 1, FocusDirection::Right, 3},
        {"down", 2, FocusDirection::Down, 4},
        {"down again", 4, FocusDirection::Down, 3},
        {"up goes to the nearest region", 3, FocusDirection::Up, 4},
        {"up", 4, FocusDirection::Up, 2},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Tabs tabs = build();
        tabs.focus_pane(pane(test.from));
        // Taken after the focus change, so that a refused move can be compared with exactly the
        // state it started from.
        const Tabs before = tabs;
        const bool moved = tabs.focus_direction(test.direction, area, gap);
        EXPECT_EQ(moved, test.to != 0);
        if (test.to == 0) {
            EXPECT_EQ(tabs, before);
        } else {
            EXPECT_EQ(tabs.active_tab().focused, pane(test.to));
        }
    }
}

TEST(Tabs, NeighbourTiesGoToTheEarlierRegion) {
    // Split(Right, 1, Split(Down, 2, 3)): 2 and 3 share equal edges with 1.
    Tabs tabs = fresh();
    tabs.split_focused(SplitDirection::Right, PaneSpec::Local{});
    tabs.split_focused(SplitDirection::Down, PaneSpec::Local{});
    const PaneTree& tree = tabs.active_tab().tree;
    // Both candidates are 300 high and equally far away, so only tree order decides between them.
    EXPECT_EQ(tree.neighbour(slot(1), FocusDirection::Right, area, gap), slot(2));
    // A slot that is not in the tree yields no neighbour.
    EXPECT_EQ(tree.neighbour(slot(9), FocusDirection::Right, area, gap), std::nullopt);

    // Moving to a region shows its stack's shown pane, without changing any stack.
    tabs.focus_pane(pane(2));
    tabs.new_pane_in_focused_stack(PaneSpec::Local{}); // slot 2: [2, 4]
    tabs.focus_pane(pane(1));
    ASSERT_TRUE(tabs.focus_direction(FocusDirection::Right, area, gap));
    // Slot 2 has pane 4 on show, so the move lands there and not on pane 2, which comes first in
    // the stack.
    EXPECT_EQ(tabs.active_tab().focused, pane(4));
    EXPECT_EQ(tabs.active_tab().slots.at(slot(2)).active, 1U);
}

TEST(Tabs, FocusPaneShowsItsWorkspaceAndStack) {
    Tabs tabs = fresh();
    tabs.new_pane_in_focused_stack(PaneSpec::Local{}); // tab 1: [1, 2]
    tabs.new_tab(PaneSpec::Local{});                   // tab 2: pane 3
    // A single call has to switch back from tab 2, change the shown pane from 2 to 1 and move the
    // focus.
    tabs.focus_pane(pane(1));
    EXPECT_EQ(tabs.active_tab().id, tab(1));
    EXPECT_EQ(tabs.active_tab().slots.at(slot(1)).active, 0U);
    EXPECT_EQ(tabs.active_tab().focused, pane(1));
}

TEST(Tabs, RemotePaneLookups) {
    Tabs tabs = fresh();
    tabs.new_tab(remote("mac-a"));                              // pane 2
    tabs.split_focused(SplitDirection::Right, remote("mac-b")); // pane 3
    tabs.new_pane_in_focused_stack(remote("mac-a"));            // pane 4
    tabs.new_tab(PaneSpec::Local{});                            // pane 5

    EXPECT_EQ(values(tabs.remote_panes()), (std::vector<std::uint64_t>{2, 3, 4}));
    // Machine names match exactly, including case, and the results span stacks and regions in tree
    // order.
    EXPECT_EQ(values(tabs.panes_for_machine("mac-a")), (std::vector<std::uint64_t>{2, 4}));
    EXPECT_TRUE(tabs.panes_for_machine("MAC-A").empty());
    // Goes by tab, then slot, then stack position, and includes the local panes 1 and 5 that
    // remote_panes leaves out.
    EXPECT_EQ(values(collect_pane_ids(tabs)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    // Tree order of the slots, each stack in strip order.
    EXPECT_EQ(values(tabs.tabs()[1].pane_ids()), (std::vector<std::uint64_t>{2, 3, 4}));

    // Only remote panes carry a title; for a local one the call reports false.
    EXPECT_FALSE(tabs.set_pane_title(pane(1), "shell"));
    EXPECT_TRUE(tabs.set_pane_title(pane(3), "build"));
    // Setting the title must leave the machine name as it was.
    EXPECT_EQ(*tabs.pane_spec(pane(3)), PaneSpec(PaneSpec::Remote{"mac-b", "build"}));
}

} // namespace
} // namespace korvan::model
