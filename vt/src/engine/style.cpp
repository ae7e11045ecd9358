#include "engine/style.hpp"

#include <algorithm>
#include <cstring>

namespace korvan::vt::engine {

StyleTable::StyleTable() {
    styles_.push_back(kDefaultStyle);
    index_.assign(1024, 0);
}

std::size_t StyleTable::hash(const Style& style) noexcept {
    // splitmix64's finaliser: every input bit reaches the low bits the table uses.
    std::uint64_t h = (std::uint64_t{style.fg.bits} << 32) ^ style.bg.bits ^
                      (std::uint64_t{style.attributes} * 0x9E3779B97F4A7C15ull);
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(h ^ (h >> 31));
}

std::uint16_t StyleTable::intern(const Style& style) {
    if (style == kDefaultStyle) {
        return 0;
    }
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = hash(style) & mask;
    while (index_[slot] != 0) {
        if (styles_[index_[slot]] == style) {
            return index_[slot];
        }
        slot = (slot + 1) & mask;
    }
    if (styles_.size() > kMaxStyles) {
        return 0;
    }
    const auto index = static_cast<std::uint16_t>(styles_.size());
    styles_.push_back(style);
    count_ = styles_.size();
    index_[slot] = index;
    if (styles_.size() * 2 > index_.size()) {
        rebuild_index();
    }
    return index;
}

void StyleTable::rebuild_index() {
    std::size_t capacity = 1024;
    while (capacity < styles_.size() * 2) {
        capacity *= 2;
    }
    index_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 1; i < styles_.size(); ++i) {
        std::size_t slot = hash(styles_[i]) & mask;
        while (index_[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        index_[slot] = static_cast<std::uint16_t>(i);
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
    rebuild_index();
    // Collect again once three times as many new styles as are kept (and at least 16,384) have
    // come: a collection costs a look at every cell on the screens.
    collect_at_ = std::min<std::size_t>(std::max<std::size_t>(styles_.size() * 4, 16384),
                                        kMaxStyles / 2 + styles_.size() / 2 + 1);
    return moved;
}

} // namespace korvan::vt::engine
