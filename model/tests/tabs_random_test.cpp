// Long seeded sequences of tab-model operations, with the model's invariants checked after every
// step. A failure names the seed and the step; KORVAN_MODEL_SEED=<n> replays one seed alone.

#include <korvan/model/tabs.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvan::model {
namespace {

// Layout checks and focus moves share this area. It has to start at 0,0, because the right and
// bottom limits below are compared with the width and height alone.
constexpr PaneRect area{0, 0, 1600, 900};
constexpr float gap = 1.0F;
// Sanitizer builds run about thirty times slower; they walk shorter sequences of the same seeds.
#if defined(__SANITIZE_ADDRESS__)
#define KORVAN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature, GCC through the macro tested first. The test
// is nested because a compiler without __has_feature could not parse the call, even behind a
// defined() check on the same line.
#define KORVAN_TEST_SANITIZED 1
#endif
#endif
#ifdef KORVAN_TEST_SANITIZED
// Five phases, starting and ending with growth. The steps are the first 500 of the longer run, so
// a failure at a later step does not show up when its seed is replayed in a sanitizer build.
constexpr int steps_per_seed = 500;
#else
// Twenty phases, ten of growth and ten of shrinking.
constexpr int steps_per_seed = 2000;
#endif
// Steps 0 to 99 grow, 100 to 199 shrink, and so on.
constexpr int phase_length = 100; // steps of growth, then as many of shrinking

// Every broken invariant, as text; empty when the model is sound.
std::vector<std::string> broken_invariants(const Tabs& tabs) {
    std::vector<std::string> broken;
    // The one check that returns at once. The others go on collecting, so a single failure can
    // show several broken rules together. The numbers in the texts name the rules and do not
    // follow the order of the checks.
    if (tabs.tabs().empty() || tabs.active() >= tabs.tabs().size()) {
        broken.push_back("6: at least one workspace and the active index in range");
        return broken;
    }
    // A multiset keeps duplicates, and it gathers panes across all workspaces, so a pane that lies
    // in two of them is caught as well as one listed twice in a stack.
    std::multiset<PaneId> in_stacks;
    std::set<TabId> tab_ids;
    for (const Tab& tab : tabs.tabs()) {
        if (!tab_ids.insert(tab.id).second) {
            broken.push_back("workspace ids are unique");
        }
        const auto leaves = tab.tree.leaves();
        std::set<SlotId> leaf_set(leaves.begin(), leaves.end());
        std::set<SlotId> slot_set;
        for (const auto& [slot, stack] : tab.slots) {
            slot_set.insert(slot);
            if (stack.panes.empty() || stack.active >= stack.panes.size()) {
                broken.push_back("2: every stack holds a pane and its active index is in range");
            }
            in_stacks.insert(stack.panes.begin(), stack.panes.end());
        }
        // The size comparison finds a leaf that occurs twice. Leaves 1, 2, 2 and slots 1, 2 are
        // equal as sets, but 2 is not 3.
        if (leaf_set != slot_set || leaf_set.size() != leaves.size()) {
            broken.push_back("1: the tree's leaves are the slots");
        }
        // Looks through whole stacks, so this rule asks only that the focused pane is present, not
        // that it is the one its stack shows.
        bool focused_found = false;
        for (const auto& [slot, stack] : tab.slots) {
            focused_found = focused_found || std::find(stack.panes.begin(), stack.panes.end(),
                                                       tab.focused) != stack.panes.end();
        }
        if (!focused_found) {
            broken.push_back("3: the focused pane lies in one of the workspace's stacks");
        }
        // The drawn regions lie inside the area and never overlap.
        const auto rects = tab.tree.layout(area, gap);
        // The tolerance of 0.01 absorbs float rounding where sizes are added up. The left and top
        // edges are compared exactly.
        for (std::size_t a = 0; a < rects.size(); ++a) {
            const PaneRect& one = rects[a].second;
            if (one.x < area.x || one.y < area.y || one.x + one.width > area.width + 0.01F ||
                one.y + one.height > area.height + 0.01F) {
                broken.push_back("a region lies outside the area");
            }
            // Starting after a compares a pair once and no region with itself.
            for (std::size_t b = a + 1; b < rects.size(); ++b) {
                const PaneRect& two = rects[b].second;
                // The shared width, negative when there is a space between the two. Regions from 0
                // to 800 and from 801 to 1600 give 800 - 801 = -1. They overlap only if the shared
                // height is positive too.
                const float across =
                    std::min(one.x + one.width, two.x + two.width) - std::max(one.x, two.x);
                const float down =
                    std::min(one.y + one.height, two.y + two.height) - std::max(one.y, two.y);
                // Regions squeezed to no width or height cover nothing, so they are left out.
                if (across > 0.01F && down > 0.01F && one.width > 0 && two.width > 0 &&
                    one.height > 0 && two.height > 0) {
                    broken.push_back("two regions overlap");
                }
            }
        }
    }
    std::set<PaneId> unique(in_stacks.begin(), in_stacks.end());
    // Dropping duplicates makes the set smaller exactly when some pane was found more than once.
    if (unique.size() != in_stacks.size()) {
        broken.push_back("4: every pane lies in exactly one stack");
    }
    std::set<PaneId> keys;
    for (const auto& [pane, spec] : tabs.panes()) {
        keys.insert(pane);
    }
    // Works both ways: it finds a pane whose entry was left behind after a close, and one that
    // sits in a stack without an entry.
    if (keys != unique) {
        broken.push_back("5: the pane map holds exactly the panes of the stacks");
    }
    const auto collected = collect_pane_ids(tabs);
    // The set is already sorted and free of duplicates, so comparing in sequence checks order,
    // completeness and uniqueness in one go.
    if (std::vector<PaneId>(unique.begin(), unique.end()) != collected) {
        broken.push_back("collect_pane_ids lists every pane once, ascending");
    }
    return broken;
}

// Puts each rule on a line of its own below the failure text, and gives an empty string when
// nothing is broken.
std::string describe(const std::vector<std::string>& broken) {
    std::string out;
    for (const auto& line : broken) {
        out += "\n  " + line;
    }
    return out;
}

// Ids handed out so far, to check that none is handed out twice.
struct IdsSeen {
    // The largest ids are enough to remember, since new ids have to rise. If the largest pane so
    // far is 7 and a closed pane 5 comes back, it is missing from the earlier model and not above
    // 7, so it is refused.
    std::uint64_t max_tab = 0;
    std::uint64_t max_pane = 0;

    // True when every id in the model is known or newer than every id seen before.
    bool accept(const Tabs& tabs, const Tabs& before) {
        std::set<PaneId> old_panes;
        for (const auto& [pane, spec] : before.panes()) {
            old_panes.insert(pane);
        }
        std::set<TabId> old_tabs;
        for (const Tab& tab : before.tabs()) {
            old_tabs.insert(tab.id);
        }
        // Collected apart from max_pane, so that several new ids in one step are all measured
        // against the old maximum, whatever order they are visited in.
        std::uint64_t new_max_pane = max_pane;
        for (const auto& [pane, spec] : tabs.panes()) {
            if (!old_panes.contains(pane)) {
                if (pane.value <= max_pane) {
                    return false;
                }
                new_max_pane = std::max(new_max_pane, pane.value);
            }
        }
        std::uint64_t new_max_tab = max_tab;
        for (const Tab& tab : tabs.tabs()) {
            if (!old_tabs.contains(tab.id)) {
                if (tab.id.value <= max_tab) {
                    return false;
                }
                new_max_tab = std::max(new_max_tab, tab.id.value);
            }
        }
        // Stored only after both loops have passed, so a refused step leaves the record as it was.
        max_pane = new_max_pane;
        max_tab = new_max_tab;
        return true;
    }
};

PaneId pick_pane(const Tabs& tabs, std::mt19937_64& random) {
    // Now and then an id the model never had.
    if (random() % 8 == 0) {
        return PaneId{1000000 + random() % 10};
    }
    // The list has at least one entry, because closing the last pane respawns one and the
    // invariants were checked after the previous step. Without that, the remainder below would
    // divide by zero.
    const auto ids = collect_pane_ids(tabs);
    return ids[random() % ids.size()];
}

// About a third of the panes are remote, spread over three names so that several can share one.
// Both kinds are needed, because titles can be set on remote panes only.
PaneSpec random_spec(std::mt19937_64& random) {
    if (random() % 3 == 0) {
        return PaneSpec::Remote{"mac-" + std::to_string(random() % 3), ""};
    }
    return PaneSpec::Local{};
}

// Applies one random operation and checks what it reported against the model.
// `before` is a copy of `tabs` taken before the step. Steps alternate between phases of growth
// and of `shrinking`, in which most steps close a pane, so every seed builds deep trees and
// also empties the model now and then and respawns it.
void step(Tabs& tabs, const Tabs& before, bool shrinking, std::mt19937_64& random,
          std::string& failure) {
    // The count before the step, which tells whether a close took the last pane.
    const auto total_panes = before.panes().size();
    // The draws from the generator decide the whole sequence. Adding, removing or reordering one
    // changes what an old seed replays.
    std::uint64_t operation = random() % 13;
    // Two thirds of shrinking steps become closes outright, and 4 of 13 of the rest are closes by
    // chance: 10 in 13 altogether.
    if (shrinking && random() % 3 != 0) {
        operation = 4; // a close
    } else if (!shrinking && (operation == 5 || operation == 6 || operation == 12)) {
        // Leaves operation 4 as the one close while growing, 1 step in 13, against 7 in 13 that
        // add something.
        operation = random() % 4; // an addition instead of most closes
    }
    switch (operation) {
    case 0: {
        // The new workspace goes directly after the active one, not at the end, so the active
        // index rises by exactly one.
        const auto [tab, pane] = tabs.new_tab(random_spec(random));
        if (tabs.active_tab().id != tab || tabs.active_tab().focused != pane ||
            tabs.active() != before.active() + 1) {
            failure = "new_tab did not open and focus the workspace after the active one";
        }
        break;
    }
    case 1:
    case 2: {
        const auto direction = random() % 2 == 0 ? SplitDirection::Right : SplitDirection::Down;
        const PaneId pane = tabs.split_focused(direction, random_spec(random));
        // A split adds one region to the active workspace and moves the focus to the new pane in
        // it.
        if (tabs.active_tab().focused != pane ||
            tabs.active_tab().slots.size() != before.active_tab().slots.size() + 1) {
            failure = "split_focused did not add a focused region";
        }
        break;
    }
    case 3: {
        const PaneId pane = tabs.new_pane_in_focused_stack(random_spec(random));
        const Tab& tab = tabs.active_tab();
        // The region is looked up after the call, from the pane now focused. Being focused is not
        // enough: the stack must also show the new pane as its active one.
        const Stack& stack = tab.slots.at(tab.focused_slot());
        if (tab.focused != pane || stack.panes[stack.active] != pane) {
            failure = "new_pane_in_focused_stack did not show and focus the pane";
        }
        break;
    }
    case 4:
    case 5:
    case 6:
    case 12: {
        const PaneId pane = pick_pane(tabs, random);
        // Asked of the copy, because after the close the model itself can no longer tell.
        const bool existed = before.contains_pane(pane);
        const auto outcome = tabs.close_pane(pane);
        if (!existed) {
            // Both parts matter: the outcome has to say NotFound, and the model has to equal its
            // copy in full.
            if (outcome != PaneCloseOutcome(PaneCloseOutcome::NotFound{}) || tabs != before) {
                failure = "closing an unknown pane changed the model";
            }
        } else if (tabs.contains_pane(pane) || tabs.pane_spec(pane) != nullptr) {
            failure = "the closed pane is still there";
        } else if (const auto* closed = outcome.get<PaneCloseOutcome::PaneClosed>()) {
            // The pane may have been in a workspace that is not active, so the workspace is looked
            // up by the reported id. The active index must stay, as closing a pane elsewhere must
            // not switch workspaces.
            const auto found = std::find_if(tabs.tabs().begin(), tabs.tabs().end(),
                                            [&](const Tab& tab) { return tab.id == closed->tab; });
            if (found == tabs.tabs().end() || found->focused != closed->focus ||
                tabs.active() != before.active()) {
                failure = "PaneClosed names the wrong workspace or focus";
            }
        } else if (const auto* closed = outcome.get<PaneCloseOutcome::TabClosed>()) {
            // The pane was the last of its workspace and took it along. The outcome names the
            // workspace that is active afterwards, not the one that went.
            if (tabs.tabs().size() + 1 != before.tabs().size() ||
                tabs.active_tab().id != closed->active) {
                failure = "TabClosed names the wrong workspace";
            }
        } else if (const auto* respawned = outcome.get<PaneCloseOutcome::Respawned>()) {
            // Allowed only when the model held a single pane. The replacement has to leave one
            // workspace, with the reported ids active and focused.
            if (total_panes != 1 || tabs.tabs().size() != 1 ||
                tabs.active_tab().id != respawned->tab ||
                tabs.active_tab().focused != respawned->pane) {
                failure = "Respawned without the last pane, or naming the wrong ids";
            }
        } else {
            failure = "closing a known pane reported NotFound";
        }
        break;
    }
    case 7: {
        const PaneId pane = pick_pane(tabs, random);
        tabs.focus_pane(pane);
        // A known pane may lie in another workspace, which then has to become the active one. An
        // unknown id must change nothing.
        if (before.contains_pane(pane) ? tabs.active_tab().focused != pane : tabs != before) {
            failure = "focus_pane did not focus a known pane, or changed the model for another";
        }
        break;
    }
    case 8: {
        // Draws from 0 to two above the last workspace's id, for instance 0 to 7 when that is 5.
        // This hits open workspaces, closed ones and ids not yet used.
        const TabId id{random() % (before.tabs().back().id.value + 3)};
        const bool exists = std::any_of(before.tabs().begin(), before.tabs().end(),
                                        [&](const Tab& tab) { return tab.id == id; });
        // The call stands first so that the later parts see the model after it. Activating the
        // workspace that is already active counts as success.
        if (tabs.activate_tab(id) != exists || (exists && tabs.active_tab().id != id) ||
            (!exists && tabs != before)) {
            failure = "activate_tab";
        }
        break;
    }
    case 9:
    case 10: {
        const auto direction = static_cast<FocusDirection>(random() % 4);
        // Uses the same area and gap as the overlap check, so moves are judged on the layout
        // verified there. A return of false promises an untouched model, which is the normal case
        // at an edge.
        const bool moved = tabs.focus_direction(direction, area, gap);
        if (!moved && tabs != before) {
            failure = "a focus move that did not happen changed the model";
        }
        // A move goes between regions, not between the panes stacked within one, so the slot has
        // to differ.
        if (moved && tabs.active_tab().focused_slot() == before.active_tab().focused_slot()) {
            failure = "a focus move stayed in the same region";
        }
        break;
    }
    case 11: {
        const PaneId pane = pick_pane(tabs, random);
        // The pointer leads into the copy, so it stays valid and unchanged while the title is set.
        // It is null for an unknown id.
        const PaneSpec* spec = before.pane_spec(pane);
        const bool replaced = tabs.set_pane_title(pane, "title " + std::to_string(random()));
        // Success is expected exactly for a known remote pane. Local and unknown panes must report
        // false.
        if (replaced != (spec != nullptr && spec->is_remote())) {
            failure = "set_pane_title replaced a title it should not have, or missed one";
        }
        break;
    }
    }
}

std::vector<std::uint64_t> seeds() {
    if (const char* fixed = std::getenv("KORVAN_MODEL_SEED")) {
        // Replaces the whole list, including the fresh seed. Text that is not a number is read as
        // 0.
        return {std::strtoull(fixed, nullptr, 10)};
    }
    std::vector<std::uint64_t> out;
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
        out.push_back(seed);
    }
    // One fresh seed per run widens the search; a failure prints it for replay.
    out.push_back(std::random_device{}());
    return out;
}

// The seed being run, for the abort handler: a model invariant stop aborts the process before
// the test can report anything.
char running_seed[64] = "";

void print_seed_on_abort(int) {
    const auto length = std::strlen(running_seed);
    // write may be called from a signal handler, unlike the stdio functions. When the handler
    // returns, abort still ends the process. The result is kept only to quiet the warning about
    // ignoring it.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, running_seed, length);
}

TEST(TabsRandomised, InvariantsHoldAfterEveryOperation) {
    // Installed before the first model is created, so an abort at any later point names its seed.
    std::signal(SIGABRT, print_seed_on_abort);
    for (const std::uint64_t seed : seeds()) {
        std::snprintf(running_seed, sizeof running_seed,
                      "\nstopped while running seed %llu (replay with KORVAN_MODEL_SEED)\n",
                      static_cast<unsigned long long>(seed));
        // The generator starts afresh for each seed, so a seed replayed alone takes the same steps
        // as in the full list.
        std::mt19937_64 random(seed);
        Tabs tabs = Tabs::create().first;
        // Ids handed out from now on have to be at least 2. Those already in the new model count
        // as known, because they are in the first copy.
        IdsSeen ids{1, 1};
        for (int index = 0; index < steps_per_seed; ++index) {
            // A full copy each step is what allows the checks to demand that a refused operation
            // changed nothing at all.
            const Tabs before = tabs;
            std::string failure;
            const bool shrinking = index / phase_length % 2 == 1;
            // Reports through failure instead of asserting, so that the seed, the step and the
            // broken invariants end up in one message.
            step(tabs, before, shrinking, random, failure);
            const auto broken = broken_invariants(tabs);
            if (!ids.accept(tabs, before)) {
                // Appended, since the step may already have reported something.
                failure += " an id was handed out twice";
            }
            if (!failure.empty() || !broken.empty()) {
                // FAIL leaves the test function, so the first bad step ends the run and later
                // seeds are not tried. A damaged model would make the steps after it meaningless.
                FAIL() << "seed " << seed << " (replay with KORVAN_MODEL_SEED=" << seed
                       << "), step " << index << ": " << failure << describe(broken);
            }
        }
    }
    // Puts the default back, so an abort in a later test does not print a seed from this one.
    std::signal(SIGABRT, SIG_DFL);
}

} // namespace
} // namespace korvan::model
