#pragma once

// The workspace layout of the main window as plain data: a row of workspaces (`Tab`), each split
// by a binary tree into regions (slots), each slot holding a stack of panes of which one is on
// show. No drawing and no sessions live here; the root view turns commands into calls on `Tabs`
// and the pane host then makes the live sessions match `collect_pane_ids`.
//
// Every operation runs on the UI thread and none fails at run time: unknown ids give `NotFound`,
// false or none. A broken invariant is a programming error and stops the program.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvan::model {

// Identifiers, each from its own counter in `Tabs`: counted up from 1, never reused within a run.
struct TabId {
    std::uint64_t value = 0;
    auto operator<=>(const TabId&) const = default;
};
struct PaneId {
    std::uint64_t value = 0;
    auto operator<=>(const PaneId&) const = default;
};
struct SlotId {
    std::uint64_t value = 0;
    auto operator<=>(const SlotId&) const = default;
};

// What a pane shows.
struct PaneSpec {
    // A local shell.
    struct Local {
        bool operator==(const Local&) const = default;
    };
    // A terminal on a paired machine.
    struct Remote {
        std::string machine; // machine id of the paired Mac
        std::string title;   // the remote terminal's title, empty until one is known
        bool operator==(const Remote&) const = default;
    };

    PaneSpec(Local local) : value(local) {}
    PaneSpec(Remote remote) : value(std::move(remote)) {}

    bool is_remote() const { return std::holds_alternative<Remote>(value); }
    const Remote* remote() const { return std::get_if<Remote>(&value); }
    bool operator==(const PaneSpec&) const = default;

    std::variant<Local, Remote> value;
};

enum class SplitDirection : std::uint8_t {
    Right = 0, // the second child lies to the right of the first
    Down = 1,  // the second child lies below the first
};

// The same numbers as the focus commands 0-3 of the shortcut table.
enum class FocusDirection : std::uint8_t { Left = 0, Right = 1, Up = 2, Down = 3 };

// A rectangle in logical pixels.
struct PaneRect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    bool operator==(const PaneRect&) const = default;
};

// A binary split tree whose leaves are slots. Tree order is the first subtree before the second,
// depth first; it is the order of `leaves` and `layout`.
class PaneTree {
public:
    struct Leaf {
        SlotId slot;
    };
    struct Split {
        SplitDirection direction = SplitDirection::Right;
        // The first child's share of the length left once the gap is taken off.
        float ratio = 0.5F;
        std::unique_ptr<PaneTree> first;
        std::unique_ptr<PaneTree> second;
    };

    // The outcome of `remove_leaf`.
    struct Removed {
        SlotId neighbour; // the region drawn next to the removed one, where the two touched
    };
    struct SingleLeaf {}; // the tree is that one leaf; it stays unchanged
    struct LeafNotFound {};
    using RemoveResult = std::variant<Removed, SingleLeaf, LeafNotFound>;

    explicit PaneTree(SlotId slot) : node_(Leaf{slot}) {}
    PaneTree(const PaneTree& other);
    PaneTree& operator=(const PaneTree& other);
    PaneTree(PaneTree&&) noexcept = default;
    PaneTree& operator=(PaneTree&&) noexcept = default;
    ~PaneTree() = default;

    const Leaf* leaf() const { return std::get_if<Leaf>(&node_); }
    const Split* split() const { return std::get_if<Split>(&node_); }

    std::vector<SlotId> leaves() const;
    // One rectangle per leaf, in tree order. No clamping: an area narrower than the gap yields
    // negative sizes.
    std::vector<std::pair<SlotId, PaneRect>> layout(PaneRect area, float gap) const;
    // Replaces Leaf(slot) by Split(direction, 0.5, slot, new_slot); false if slot is no leaf.
    bool split_leaf(SlotId slot, SplitDirection direction, SlotId new_slot);
    RemoveResult remove_leaf(SlotId slot);
    // The region next to `slot` in `direction` as laid out in `area`: the nearest wins, a tie
    // goes to the longer shared edge, then to the earlier region in tree order.
    std::optional<SlotId> neighbour(SlotId slot, FocusDirection direction, PaneRect area,
                                    float gap) const;

    bool operator==(const PaneTree& other) const;

private:
    std::variant<Leaf, Split> node_;
};

// The panes of one slot, in the order of the slot's tab strip; `active` is the one on show.
struct Stack {
    std::vector<PaneId> panes;
    std::size_t active = 0;
    bool operator==(const Stack&) const = default;
};

// One workspace.
struct Tab {
    TabId id;
    PaneTree tree;
    std::map<SlotId, Stack> slots; // exactly the leaves of `tree`
    PaneId focused;                // the pane that takes the keyboard within this workspace

    // The slot whose stack holds `focused`.
    SlotId focused_slot() const;
    // Pane ids in tree order of the slots, each stack in strip order.
    std::vector<PaneId> pane_ids() const;
    bool operator==(const Tab&) const = default;
};

// The result of closing a pane.
struct PaneCloseOutcome {
    // The workspace lives on; `focus` is its focused pane after the close.
    struct PaneClosed {
        TabId tab;
        PaneId focus;
        bool operator==(const PaneClosed&) const = default;
    };
    // The pane was the last of its workspace, which is gone; `active` is now on show.
    struct TabClosed {
        TabId closed;
        TabId active;
        bool operator==(const TabClosed&) const = default;
    };
    // The pane was the last of the model; a fresh workspace with one local pane took its place.
    struct Respawned {
        TabId tab;
        PaneId pane;
        bool operator==(const Respawned&) const = default;
    };
    struct NotFound {
        bool operator==(const NotFound&) const = default;
    };

    PaneCloseOutcome(PaneClosed outcome) : value(outcome) {}
    PaneCloseOutcome(TabClosed outcome) : value(outcome) {}
    PaneCloseOutcome(Respawned outcome) : value(outcome) {}
    PaneCloseOutcome(NotFound outcome) : value(outcome) {}

    template <class Variant>
    const Variant* get() const {
        return std::get_if<Variant>(&value);
    }
    bool operator==(const PaneCloseOutcome&) const = default;

    std::variant<PaneClosed, TabClosed, Respawned, NotFound> value;
};

// The model. Callers read it through the const accessors and change it only through the
// operations below, which keep these invariants:
// 1. a workspace's tree leaves and its `slots` keys are the same set;
// 2. every stack holds at least one pane and its `active` is in range;
// 3. a workspace's `focused` pane lies in one of its stacks;
// 4. every pane lies in exactly one stack of one workspace;
// 5. the keys of `panes` are exactly the panes in all the stacks;
// 6. there is at least one workspace and `active` is in range.
class Tabs {
public:
    // A model with one workspace holding one local pane (tab 1, slot 1, pane 1).
    static std::pair<Tabs, PaneId> create();

    const std::vector<Tab>& tabs() const { return tabs_; }
    std::size_t active() const { return active_; }
    const std::map<PaneId, PaneSpec>& panes() const { return panes_; }
    const Tab& active_tab() const;

    // Opens a workspace right after the one on show and makes it active.
    std::pair<TabId, PaneId> new_tab(PaneSpec spec);
    // Splits the focused pane's slot; the new region takes the right or lower half and its pane
    // takes the focus.
    PaneId split_focused(SplitDirection direction, PaneSpec spec);
    // Adds a pane right after the one on show in the focused slot and shows and focuses it.
    PaneId new_pane_in_focused_stack(PaneSpec spec);
    PaneCloseOutcome close_pane(PaneId pane);
    // Shows and focuses the pane, activating its workspace; nothing when the pane is absent.
    void focus_pane(PaneId pane);
    bool activate_tab(TabId tab);
    // Moves the focus to the neighbouring region as `PaneTree::layout(area, gap)` draws it.
    bool focus_direction(FocusDirection direction, PaneRect area, float gap);

    bool contains_pane(PaneId pane) const;
    const PaneSpec* pane_spec(PaneId pane) const;
    // Replaces a remote pane's title; false for a local pane or an unknown id.
    bool set_pane_title(PaneId pane, std::string_view title);
    // Remote pane ids, ascending.
    std::vector<PaneId> remote_panes() const;
    // Remote pane ids of one machine (compared byte for byte), ascending.
    std::vector<PaneId> panes_for_machine(std::string_view machine) const;

    bool operator==(const Tabs&) const = default;

private:
    struct Location {
        std::size_t tab_index;
        SlotId slot;
    };

    Tabs() = default;
    std::optional<Location> find_pane(PaneId pane) const;
    static Stack& stack_of(Tab& tab, SlotId slot);
    Tab& active_tab_mut();

    std::vector<Tab> tabs_;
    std::size_t active_ = 0;
    std::map<PaneId, PaneSpec> panes_;
    std::uint64_t next_pane_ = 1;
    std::uint64_t next_slot_ = 1;
    std::uint64_t next_tab_ = 1;
};

// Pane ids of all workspaces, ascending, each once.
std::vector<PaneId> collect_pane_ids(const Tabs& tabs);

} // namespace korvan::model
