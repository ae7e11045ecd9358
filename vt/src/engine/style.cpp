#include "engine/style.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvan::vt::engine {

namespace {

// The smallest index: a few styles' worth of slots costs little and rebuilds rarely.
constexpr std::size_t kMinSlots = 1024;

// The index is kept at most three quarters full: a lookup then reads a slot or two more, most
// often within the same cache line, and the index stays small enough for the caches.
constexpr bool too_full(std::size_t count, std::size_t slots) noexcept {
    return count * 4 > slots * 3;
}

std::size_t slots_for(std::size_t count) noexcept {
    std::size_t slots = kMinSlots;
    while (too_full(count, slots)) {
        slots *= 2;
    }
    return slots;
}

} // namespace

StyleTable::StyleTable() {
    styles_.push_back(kDefaultStyle);
    rebuild_index(kMinSlots);
}

std::uint16_t StyleTable::intern_after(Style style, std::size_t at) {
    if (style == kDefaultStyle) {
        return 0;
    }
    for (;; at = (at + 1) & mask_) {
        const Slot& slot = index_[at];
        if (slot.index == 0) {
            return add(style, at);
        }
        if (slot.holds(style)) {
            return slot.index;
        }
    }
}

std::uint16_t StyleTable::add(const Style& style, std::size_t at) {
    if (styles_.size() > kMaxStyles) {
        ++refused_;
        update_due();
        return 0;
    }
    const auto index = static_cast<std::uint16_t>(styles_.size());
    styles_.push_back(style);
    count_ = styles_.size();
    update_due();
    index_[at] = {style.fg.bits, style.bg.bits, style.attributes, index};
    if (too_full(styles_.size(), index_.size())) {
        rebuild_index(index_.size() * 2);
    }
    return index;
}

void StyleTable::rebuild_index(std::size_t capacity) {
    // The index grows with the styles rather than being sized for a collection's worth at once:
    // a small one stays in the caches.
    index_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    const std::size_t mask = mask_;
    for (std::size_t i = 1; i < styles_.size(); ++i) {
        const Style& style = styles_[i];
        std::size_t at = home(style);
        while (index_[at].index != 0) {
            at = (at + 1) & mask;
        }
        index_[at] = {style.fg.bits, style.bg.bits, style.attributes,
                      static_cast<std::uint16_t>(i)};
    }
}

std::vector<std::uint16_t> StyleTable::collect(const std::vector<std::uint8_t>& used) {
    const bool refusals_started_it = refused_ >= refusals_before_collection_;
    std::vector<std::uint16_t> moved(styles_.size(), 0);
    std::vector<Style> kept;
    kept.push_back(kDefaultStyle);
    for (std::size_t i = 1; i < styles_.size(); ++i) {
        if (i < used.size() && used[i] != 0) {
            moved[i] = static_cast<std::uint16_t>(kept.size());
            kept.push_back(styles_[i]);
        }
    }
    styles_ = std::move(kept);
    count_ = styles_.size();
    // Collect again once three times as many new styles as are kept (and at least 16,384) have
    // come, and never before kMinHeadroom have: a collection costs a look at every cell on the
    // screens. When the table cannot take that many, refusals start the next one instead.
    collect_at_ = std::max(std::min<std::size_t>(std::max<std::size_t>(styles_.size() * 4, 16384),
                                                 kMaxStyles / 2 + styles_.size() / 2 + 1),
                           styles_.size() + kMinHeadroom);
    refusals_before_collection_ =
        refusals_started_it && full_enough_to_refuse()
            ? std::min(refusals_before_collection_ * 2, kMostRefusalsBeforeCollection)
            : 1;
    refused_ = 0;
    update_due();
    rebuild_index(slots_for(styles_.size()));
    return moved;
}

} // namespace korvan::vt::engine
