/*
 * Keeps the state of tabbed, splittable panes. A tab holds a binary tree whose leaves name slots,
 * plus a map from slot to a stack of panes, one of them shown; a separate table maps pane ids to
 * their specs. Commands on Tabs work on the active tab or search for a pane, then update tree,
 * slots, focus and specs together, because later lookups end in base::stop when these disagree.
 * Geometry is not stored: layout derives rectangles from the tree on request, and directional
 * focus compares them.
 */
#include <korvan/base/result.hpp>
#include <korvan/model/tabs.hpp>

#include <algorithm>
#include <cmath>

namespace korvan::model {

namespace {

constexpr const char* focused_in_stack = "the focused pane is always in a stack";
constexpr const char* slot_has_stack = "every slot has a stack";
constexpr const char* active_in_range = "a stack's active index is in range";

// The layout tolerates this much rounding when it compares edges (logical pixels).
constexpr float edge_tolerance = 0.5F;

// Visits the first child before the second, so `out` follows the same slot order as leaves(). The
// gap comes off the length before the ratio applies: with width 100, gap 4 and ratio 0.5, length
// is 96, the first child is 48 wide, and the second starts 52 to the right and is also 48 wide.
void layout_into(const PaneTree& tree, PaneRect area, float gap,
                 std::vector<std::pair<SlotId, PaneRect>>& out) {
    if (const auto* leaf = tree.leaf()) {
        out.emplace_back(leaf->slot, area);
        return;
    }
    const auto& split = *tree.split();
    PaneRect first = area;
    PaneRect second = area;
    if (split.direction == SplitDirection::Right) {
        const float length = area.width - gap;
        first.width = split.ratio * length;
        second.x = area.x + first.width + gap;
        // Taken as the remainder, not by a second multiplication, so the second child absorbs any
        // rounding in the first.
        second.width = length - first.width;
    } else {
        const float length = area.height - gap;
        first.height = split.ratio * length;
        second.y = area.y + first.height + gap;
        second.height = length - first.height;
    }
    layout_into(*split.first, first, gap, out);
    layout_into(*split.second, second, gap, out);
}

// Gives the slot that leads the subtree's leaf order. When remove_leaf drops a first child, this
// is the slot that followed it in that order.
SlotId first_leaf(const PaneTree& tree) {
    const PaneTree* node = &tree;
    while (const auto* split = node->split()) {
        node = split->first.get();
    }
    return node->leaf()->slot;
}

// Mirror of first_leaf: the slot that came just before a removed second child.
SlotId last_leaf(const PaneTree& tree) {
    const PaneTree* node = &tree;
    while (const auto* split = node->split()) {
        node = split->second.get();
    }
    return node->leaf()->slot;
}

// False for a split node, so remove_leaf and split_leaf can probe a node without knowing its kind.
bool is_leaf_of(const PaneTree& tree, SlotId slot) {
    const auto* leaf = tree.leaf();
    return leaf != nullptr && leaf->slot == slot;
}

// Distance between the facing edges of `current` and `other` in `direction`, and how much the
// two overlap across that axis; std::fmin/std::fmax pass over a NaN operand.
std::pair<float, float> edge_distance_and_overlap(FocusDirection direction, PaneRect current,
                                                  PaneRect other) {
    switch (direction) {
    case FocusDirection::Left:
    case FocusDirection::Right: {
        // Positive when `other` lies beyond the facing edge. For panes at x 0 and 52, both 48
        // wide, moving right from the first gives 52 - 48 = 4, while moving left gives 0 - 100 =
        // -100, which neighbour() rejects.
        const float distance = direction == FocusDirection::Left
                                   ? current.x - (other.x + other.width)
                                   : other.x - (current.x + current.width);
        const float overlap = std::fmin(other.y + other.height, current.y + current.height) -
                              std::fmax(other.y, current.y);
        return {distance, overlap};
    }
    case FocusDirection::Up:
    case FocusDirection::Down: {
        const float distance = direction == FocusDirection::Up
                                   ? current.y - (other.y + other.height)
                                   : other.y - (current.y + current.height);
        const float overlap = std::fmin(other.x + other.width, current.x + current.width) -
                              std::fmax(other.x, current.x);
        return {distance, overlap};
    }
    }
    // Reached only for a value outside the enumerators; the zero overlap makes neighbour() discard
    // the candidate.
    return {0.0F, 0.0F};
}

PaneId shown_pane(const Stack& stack) {
    // This also rules out an empty stack, since no index is below a size of 0.
    base::invariant(stack.active < stack.panes.size(), active_in_range);
    return stack.panes[stack.active];
}

} // namespace

// node_ starts as a placeholder leaf, then operator= does the deep copy.
PaneTree::PaneTree(const PaneTree& other) : node_(Leaf{}) {
    *this = other;
}

// Children are owned through unique_ptr, so they are cloned recursively and the two trees share no
// nodes.
PaneTree& PaneTree::operator=(const PaneTree& other) {
    if (this == &other) {
        return *this;
    }
    if (const auto* leaf = other.leaf()) {
        node_ = *leaf;
    } else {
        const auto& split = *other.split();
        // The clones are finished before node_ is assigned, so an allocation failure while copying
        // leaves this tree as it was.
        node_ = Split{split.direction, split.ratio, std::make_unique<PaneTree>(*split.first),
                      std::make_unique<PaneTree>(*split.second)};
    }
    return *this;
}

// Compares shape, directions, slots and ratios. Ratios must match exactly; the layout's edge
// tolerance plays no part here.
bool PaneTree::operator==(const PaneTree& other) const {
    if (const auto* leaf = this->leaf()) {
        return other.leaf() != nullptr && other.leaf()->slot == leaf->slot;
    }
    const auto* mine = split();
    const auto* theirs = other.split();
    return theirs != nullptr && mine->direction == theirs->direction &&
           mine->ratio == theirs->ratio && *mine->first == *theirs->first &&
           *mine->second == *theirs->second;
}

// Lists slots depth first with an explicit stack instead of recursion. pane_ids() and remove_leaf
// depend on this walk.
std::vector<SlotId> PaneTree::leaves() const {
    std::vector<SlotId> out;
    std::vector<const PaneTree*> pending{this};
    while (!pending.empty()) {
        const PaneTree* node = pending.back();
        pending.pop_back();
        if (const auto* leaf = node->leaf()) {
            out.push_back(leaf->slot);
        } else {
            // The second child goes on the stack first so that the first child is popped, and
            // therefore listed, before it.
            pending.push_back(node->split()->second.get());
            pending.push_back(node->split()->first.get());
        }
    }
    return out;
}

std::vector<std::pair<SlotId, PaneRect>> PaneTree::layout(PaneRect area, float gap) const {
    std::vector<std::pair<SlotId, PaneRect>> out;
    layout_into(*this, area, gap, out);
    return out;
}

// The existing slot becomes the first child and the new one the second, so the new region appears
// to the right or below, with half the length each. Returns false and changes nothing when the
// slot is not in this subtree; the search stops at the first match.
bool PaneTree::split_leaf(SlotId slot, SplitDirection direction, SlotId new_slot) {
    if (is_leaf_of(*this, slot)) {
        node_ = Split{direction, 0.5F, std::make_unique<PaneTree>(slot),
                      std::make_unique<PaneTree>(new_slot)};
        return true;
    }
    auto* split = std::get_if<Split>(&node_);
    return split != nullptr && (split->first->split_leaf(slot, direction, new_slot) ||
                                split->second->split_leaf(slot, direction, new_slot));
}

// A missing slot or a tree that is a single leaf is reported before anything changes, so the
// caller can still decide what to do with the tab.
PaneTree::RemoveResult PaneTree::remove_leaf(SlotId slot) {
    const auto all = leaves();
    if (std::find(all.begin(), all.end(), slot) == all.end()) {
        return LeafNotFound{};
    }
    if (leaf() != nullptr) {
        return SingleLeaf{};
    }
    // The slot is a leaf below this split: find the split that holds it as a direct child and
    // replace that split by the sibling subtree.
    PaneTree* node = this;
    // The slot is known to lie below `node`, and a direct child that matches ends the loop. Each
    // step therefore descends into another split, and std::get does not meet a leaf.
    while (true) {
        auto& split = std::get<Split>(node->node_);
        if (is_leaf_of(*split.first, slot)) {
            // Read before the move below, which takes the subtree's contents away.
            const SlotId neighbour = first_leaf(*split.second);
            // The sibling moves into a local first because assigning to *node destroys the split
            // that owns it.
            PaneTree sibling = std::move(*split.second);
            *node = std::move(sibling);
            return Removed{neighbour};
        }
        if (is_leaf_of(*split.second, slot)) {
            const SlotId neighbour = last_leaf(*split.first);
            PaneTree sibling = std::move(*split.first);
            *node = std::move(sibling);
            return Removed{neighbour};
        }
        // Membership was checked at the start, so a slot absent from the first subtree must be in
        // the second.
        const auto in_first = split.first->leaves();
        node = std::find(in_first.begin(), in_first.end(), slot) != in_first.end()
                   ? split.first.get()
                   : split.second.get();
    }
}

// Lays the tree out in `area` and picks the closest region in the given direction, preferring the
// longer shared edge on a tie. Returns nullopt when the slot is not in the tree or nothing lies
// that way.
std::optional<SlotId> PaneTree::neighbour(SlotId slot, FocusDirection direction, PaneRect area,
                                          float gap) const {
    const auto rects = layout(area, gap);
    const auto current = std::find_if(rects.begin(), rects.end(),
                                      [&](const auto& entry) { return entry.first == slot; });
    if (current == rects.end()) {
        return std::nullopt;
    }
    std::optional<SlotId> best;
    float best_distance = 0;
    float best_overlap = 0;
    for (const auto& [other_slot, other] : rects) {
        if (other_slot == slot) {
            continue;
        }
        const auto [distance, overlap] =
            edge_distance_and_overlap(direction, current->second, other);
        // Written as a negation so that a NaN distance or overlap is rejected too. Requiring more
        // than 0.5 of overlap keeps out regions that meet only at a corner.
        if (!(distance >= -edge_tolerance && overlap > edge_tolerance)) {
            continue;
        }
        // A candidate must be closer by more than the tolerance to win on distance. At distances 4
        // and 4.3 the two count as equally near, and the overlap decides: 60 beats 30.
        const bool nearer = distance < best_distance - edge_tolerance;
        const bool as_near_but_longer = std::fabs(distance - best_distance) <= edge_tolerance &&
                                        overlap > best_overlap + edge_tolerance;
        // The first accepted candidate is taken regardless of the zero starting values. On a full
        // tie the one earlier in layout order stays.
        if (!best || nearer || as_near_but_longer) {
            best = other_slot;
            best_distance = distance;
            best_overlap = overlap;
        }
    }
    return best;
}

// Finds the slot by searching the stacks for the focused pane, so no separate slot field has to be
// kept in step with `focused`.
SlotId Tab::focused_slot() const {
    for (const auto& [slot, stack] : slots) {
        if (std::find(stack.panes.begin(), stack.panes.end(), focused) != stack.panes.end()) {
            return slot;
        }
    }
    base::stop(focused_in_stack);
}

// Panes come in tree order, then in stack order within a slot, rather than in the order of the
// slot map.
std::vector<PaneId> Tab::pane_ids() const {
    std::vector<PaneId> out;
    for (const SlotId slot : tree.leaves()) {
        const auto found = slots.find(slot);
        if (found != slots.end()) {
            out.insert(out.end(), found->second.panes.begin(), found->second.panes.end());
        }
    }
    return out;
}

// Starts with one local pane, which gives active_tab() a tab to return.
std::pair<Tabs, PaneId> Tabs::create() {
    Tabs tabs;
    const PaneId pane = tabs.new_tab(PaneSpec::Local{}).second;
    return {std::move(tabs), pane};
}

const Tab& Tabs::active_tab() const {
    if (active_ >= tabs_.size()) {
        base::stop("the active workspace index is in range");
    }
    return tabs_[active_];
}

// Shares the range check with the const version. Casting const away is valid because this method
// runs on a non-const object.
Tab& Tabs::active_tab_mut() {
    return const_cast<Tab&>(std::as_const(*this).active_tab());
}

// Stops on a missing slot instead of inserting an empty stack, as the map's operator[] would do.
Stack& Tabs::stack_of(Tab& tab, SlotId slot) {
    const auto found = tab.slots.find(slot);
    if (found == tab.slots.end()) {
        base::stop(slot_has_stack);
    }
    return found->second;
}

std::pair<TabId, PaneId> Tabs::new_tab(PaneSpec spec) {
    const PaneId pane{next_pane_++};
    const SlotId slot{next_slot_++};
    const TabId id{next_tab_++};
    panes_.insert_or_assign(pane, std::move(spec));
    Tab tab{id, PaneTree(slot), {{slot, Stack{{pane}, 0}}}, pane};
    // A new tab goes right after the active one and becomes active: with tabs A, B, C and A
    // active, the result is A, new, B, C with index 1.
    const std::size_t index = tabs_.empty() ? 0 : active_ + 1;
    tabs_.insert(tabs_.begin() + static_cast<std::ptrdiff_t>(index), std::move(tab));
    active_ = index;
    return {id, pane};
}

PaneId Tabs::split_focused(SplitDirection direction, PaneSpec spec) {
    const PaneId pane{next_pane_++};
    const SlotId new_slot{next_slot_++};
    Tab& tab = active_tab_mut();
    const SlotId slot = tab.focused_slot();
    // The tree gains the leaf before the slot map gains its stack; both are needed, since stack_of
    // stops on a slot without one.
    if (!tab.tree.split_leaf(slot, direction, new_slot)) {
        base::stop("every slot is a leaf of its workspace's tree");
    }
    tab.slots.emplace(new_slot, Stack{{pane}, 0});
    tab.focused = pane;
    panes_.insert_or_assign(pane, std::move(spec));
    return pane;
}

PaneId Tabs::new_pane_in_focused_stack(PaneSpec spec) {
    const PaneId pane{next_pane_++};
    Tab& tab = active_tab_mut();
    Stack& stack = stack_of(tab, tab.focused_slot());
    // Advancing the index first puts the new pane just after the shown one and makes it the shown
    // pane: [a, b] with active 0 becomes [a, new, b] with active 1.
    stack.active += 1;
    stack.panes.insert(stack.panes.begin() + static_cast<std::ptrdiff_t>(stack.active), pane);
    tab.focused = pane;
    panes_.insert_or_assign(pane, std::move(spec));
    return pane;
}

// The returned index and slot hold only until tabs or slots change, so callers look the pane up
// afresh for each command.
std::optional<Tabs::Location> Tabs::find_pane(PaneId pane) const {
    for (std::size_t index = 0; index < tabs_.size(); ++index) {
        for (const auto& [slot, stack] : tabs_[index].slots) {
            if (std::find(stack.panes.begin(), stack.panes.end(), pane) != stack.panes.end()) {
                return Location{index, slot};
            }
        }
    }
    return std::nullopt;
}

// Handles three cases in turn: a stack with other panes loses one entry, a lone pane takes its
// region out of the tree, and the last pane of a tab closes the tab or, if no other tab exists, is
// replaced by a new local one.
PaneCloseOutcome Tabs::close_pane(PaneId pane) {
    const auto location = find_pane(pane);
    if (!location) {
        return PaneCloseOutcome::NotFound{};
    }
    const std::size_t index = location->tab_index;
    Tab& tab = tabs_[index];
    Stack& stack = stack_of(tab, location->slot);
    const auto position = std::find(stack.panes.begin(), stack.panes.end(), pane);
    if (position == stack.panes.end()) {
        base::stop("the stack contains the pane");
    }
    base::invariant(stack.active < stack.panes.size(), active_in_range);

    if (stack.panes.size() >= 2) {
        // Kept by id because the erase shifts the indices behind it.
        const PaneId shown = shown_pane(stack);
        const auto removed_at = static_cast<std::size_t>(position - stack.panes.begin());
        stack.panes.erase(position);
        if (shown == pane) {
            // The pane that slides into the gap is shown, or the new last one if the end was
            // removed: closing index 2 of three gives min(2, 1) = 1.
            stack.active = std::min(removed_at, stack.panes.size() - 1);
        } else {
            stack.active = static_cast<std::size_t>(
                std::find(stack.panes.begin(), stack.panes.end(), shown) - stack.panes.begin());
        }
        if (tab.focused == pane) {
            tab.focused = stack.panes[stack.active];
        }
        panes_.erase(pane);
        return PaneCloseOutcome::PaneClosed{tab.id, tab.focused};
    }

    const auto removal = tab.tree.remove_leaf(location->slot);
    if (std::holds_alternative<PaneTree::LeafNotFound>(removal)) {
        return PaneCloseOutcome::NotFound{};
    }
    if (const auto* removed = std::get_if<PaneTree::Removed>(&removal)) {
        // This destroys the Stack that `stack` refers to, so the reference must not be used from
        // here on.
        tab.slots.erase(location->slot);
        if (tab.focused == pane) {
            const Stack& neighbour = stack_of(tab, removed->neighbour);
            tab.focused = shown_pane(neighbour);
        }
        panes_.erase(pane);
        return PaneCloseOutcome::PaneClosed{tab.id, tab.focused};
    }

    // The pane was alone in the workspace's only region.
    panes_.erase(pane);
    if (tabs_.size() > 1) {
        // Copied out because erasing the tab invalidates `tab`.
        const TabId closed = tab.id;
        tabs_.erase(tabs_.begin() + static_cast<std::ptrdiff_t>(index));
        if (index == active_) {
            // Closing the active tab activates the one before it, or the new first tab. Closing an
            // earlier tab shifts the index so the same tab stays active: with active 2, closing 0
            // gives 1.
            active_ = index > 0 ? index - 1 : 0;
        } else if (index < active_) {
            --active_;
        }
        return PaneCloseOutcome::TabClosed{closed, active_tab().id};
    }
    tabs_.clear();
    // new_tab then inserts at index 0, because the list is empty.
    active_ = 0;
    const auto [tab_id, pane_id] = new_tab(PaneSpec::Local{});
    return PaneCloseOutcome::Respawned{tab_id, pane_id};
}

// Updates the active tab, the stack's shown index and the tab's focus together, so the focused
// pane is also the visible one. An unknown pane changes nothing.
void Tabs::focus_pane(PaneId pane) {
    const auto location = find_pane(pane);
    if (!location) {
        return;
    }
    active_ = location->tab_index;
    Tab& tab = tabs_[active_];
    Stack& stack = stack_of(tab, location->slot);
    stack.active = static_cast<std::size_t>(
        std::find(stack.panes.begin(), stack.panes.end(), pane) - stack.panes.begin());
    tab.focused = pane;
}

// Leaves each tab's own focused pane alone, so returning to a tab restores its focus.
bool Tabs::activate_tab(TabId id) {
    const auto found =
        std::find_if(tabs_.begin(), tabs_.end(), [&](const Tab& tab) { return tab.id == id; });
    if (found == tabs_.end()) {
        return false;
    }
    active_ = static_cast<std::size_t>(found - tabs_.begin());
    return true;
}

// `area` and `gap` should match what is drawn, since the choice rests on the rectangles they
// produce.
bool Tabs::focus_direction(FocusDirection direction, PaneRect area, float gap) {
    Tab& tab = active_tab_mut();
    const auto neighbour = tab.tree.neighbour(tab.focused_slot(), direction, area, gap);
    if (!neighbour) {
        return false;
    }
    // Lands on the pane the neighbouring stack already shows, so no active index changes.
    tab.focused = shown_pane(stack_of(tab, *neighbour));
    return true;
}

bool Tabs::contains_pane(PaneId pane) const {
    return find_pane(pane).has_value();
}

// Null for an unknown pane. The pointer refers into panes_, so do not keep it past the pane's
// removal.
const PaneSpec* Tabs::pane_spec(PaneId pane) const {
    const auto found = panes_.find(pane);
    return found == panes_.end() ? nullptr : &found->second;
}

// Only remote panes carry a title here; a local or unknown pane gives false.
bool Tabs::set_pane_title(PaneId pane, std::string_view title) {
    const auto found = panes_.find(pane);
    if (found == panes_.end()) {
        return false;
    }
    auto* remote = std::get_if<PaneSpec::Remote>(&found->second.value);
    if (remote == nullptr) {
        return false;
    }
    remote->title.assign(title);
    return true;
}

std::vector<PaneId> Tabs::remote_panes() const {
    std::vector<PaneId> out;
    for (const auto& [pane, spec] : panes_) {
        if (spec.is_remote()) {
            out.push_back(pane);
        }
    }
    return out;
}

std::vector<PaneId> Tabs::panes_for_machine(std::string_view machine) const {
    std::vector<PaneId> out;
    for (const auto& [pane, spec] : panes_) {
        if (const auto* remote = spec.remote(); remote != nullptr && remote->machine == machine) {
            out.push_back(pane);
        }
    }
    return out;
}

// Sorted by id with duplicates removed, so the result does not depend on tab or tree order.
std::vector<PaneId> collect_pane_ids(const Tabs& tabs) {
    std::vector<PaneId> out;
    for (const Tab& tab : tabs.tabs()) {
        const auto ids = tab.pane_ids();
        out.insert(out.end(), ids.begin(), ids.end());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

} // namespace korvan::model
