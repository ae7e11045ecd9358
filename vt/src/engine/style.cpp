#include "engine/style.hpp"

#include <algorithm>
#include <cstring>

namespace korvan::vt::engine {

namespace {

// An index slot: the style's index in the low 16 bits, high bits of its hash above, so a probe
// rarely has to look at a style that is not the one sought. 0 is an empty slot (index 0, the
// default style, is never entered).
constexpr std::uint32_t slot_entry(std::uint16_t index, std::uint64_t hash) noexcept {
    return (static_cast<std::uint32_t>(hash >> 48) << 16) | index;
}

constexpr std::uint32_t kTagMask = 0xFFFF0000u;

} // namespace

StyleTable::StyleTable() {
    styles_.push_back(kDefaultStyle);
    rebuild_index();
}

std::uint64_t StyleTable::hash(const Style& style) noexcept {
    // splitmix64's finaliser: every input bit reaches the low bits the table uses.
    std::uint64_t h = (std::uint64_t{style.fg.bits} << 32) ^ style.bg.bits ^
                      (std::uint64_t{style.attributes} * 0x9E3779B97F4A7C15ull);
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

std::uint16_t StyleTable::intern(const Style& style) {
    if (style == kDefaultStyle) {
        return 0;
    }
    const std::size_t mask = index_.size() - 1;
    const std::uint64_t h = hash(style);
    const std::uint32_t tag = slot_entry(0, h);
    std::size_t slot = static_cast<std::size_t>(h) & mask;
    for (std::uint32_t entry = index_[slot]; entry != 0; entry = index_[slot]) {
        if ((entry & kTagMask) == tag && styles_[entry & 0xFFFF] == style) {
            return static_cast<std::uint16_t>(entry);
        }
        slot = (slot + 1) & mask;
    }
    if (styles_.size() > kMaxStyles) {
        return 0;
    }
    const auto index = static_cast<std::uint16_t>(styles_.size());
    styles_.push_back(style);
    count_ = styles_.size();
    index_[slot] = tag | index;
    if (styles_.size() * 2 > index_.size()) {
        rebuild_index();
    }
    return index;
}

void StyleTable::rebuild_index() {
    // Room for every style up to the next collection at half load, so the table fills without
    // rebuilding on the way.
    std::size_t capacity = 1024;
    while (capacity < std::max(styles_.size(), collect_at_) * 2) {
        capacity *= 2;
    }
    index_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 1; i < styles_.size(); ++i) {
        const std::uint64_t h = hash(styles_[i]);
        std::size_t slot = static_cast<std::size_t>(h) & mask;
        while (index_[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        index_[slot] = slot_entry(static_cast<std::uint16_t>(i), h);
    }
}

std::vector<std::uint16_t> StyleTable::collect(const std::vector<std::uint8_t>& used) {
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
    // come: a collection costs a look at every cell on the screens.
    collect_at_ = std::min<std::size_t>(std::max<std::size_t>(styles_.size() * 4, 16384),
                                        kMaxStyles / 2 + styles_.size() / 2 + 1);
    rebuild_index();
    return moved;
}

} // namespace korvan::vt::engine
