#pragma once

// How the engine stores cells: 8 bytes each, the colours and flags of a cell kept apart as a
// style. The screens' cells hold indices into one table of styles shared by both screens; a row
// in history carries its own short list of the styles it uses. Plain text (the default style)
// needs no entry anywhere.

#include <korvan/vt/cell.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korvan::vt::engine {

struct Style {
    CellColor fg;
    CellColor bg;
    std::uint16_t attributes = 0;
    std::uint16_t unused = 0; // keeps the style 12 bytes with no indeterminate padding
    friend bool operator==(const Style&, const Style&) = default;
};

inline constexpr Style kDefaultStyle{};

struct StoredCell {
    // The code point, 0 for an empty cell; with has_cluster the index of the cell's grapheme
    // cluster in the engine's cluster pool.
    char32_t content = 0;
    // 0: the default style; otherwise an index into the style list of whoever holds the cell
    // (the screens' table, or the history row's own list).
    std::uint16_t style = 0;
    WideKind wide = WideKind::narrow;
    bool has_cluster = false;
};

static_assert(sizeof(StoredCell) == kStoredCellBytes, "a stored cell is an 8-byte budget");

// The styles of the cells on the screens. Entries are added as the pen needs them and dropped by
// collect(), which keeps those still in use and tells the caller how indices moved.
class StyleTable {
public:
    // More distinct styles than this on the screens at once print in the default style.
    static constexpr std::size_t kMaxStyles = 65535;

    StyleTable();

    const Style& get(std::uint16_t index) const noexcept { return styles_[index]; }
    // The table as RowView names styles: element i is style i + 1.
    const Style* from_one() const noexcept { return styles_.data() + 1; }
    // The index of `style`, added when new. The style's first two slots are looked at here,
    // inline: in coloured output nearly every printed cell asks, and they nearly always answer.
    // An empty slot is all zeros, as the default style is, so the default style is answered 0 by
    // the same test when its slot is empty. (No style is ever removed from the index but all at
    // once, so one that is kept lies before the first empty slot after its home.)
    std::uint16_t intern(const Style& style) { return intern(style, hash(style)); }
    // intern() given hash(style), for a caller that has worked it out already to prefetch.
    std::uint16_t intern(const Style& style, std::uint64_t hashed) {
        const std::size_t at = slot_of(hashed);
        if (const Slot& slot = index_[at]; slot.holds(style)) {
            return slot.index;
        }
        if (const Slot& slot = index_[(at + 1) & mask_]; slot.holds(style)) {
            return slot.index;
        }
        return intern_after(style, at);
    }
    // Starts loading the index slot intern(style) reads first: a pen that has just changed is
    // printed with a moment later, and in coloured output that slot is rarely in the cache.
    void prefetch(const Style& style) const noexcept { prefetch_hashed(hash(style)); }
    // prefetch() given hash(style).
    void prefetch_hashed(std::uint64_t hashed) const noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
        // As an instruction of its own: GCC 12 drops __builtin_prefetch for this address.
        const Slot* slot = &index_[slot_of(hashed)];
        asm volatile("prefetcht0 %0" : : "m"(*slot));
#else
        static_cast<void>(hashed);
#endif
    }
    // The style's key mixed (Fibonacci hashing: the key times an odd constant, which every bit of
    // the key reaches; two multiplies where a full finaliser takes five steps, and a lookup comes
    // with nearly every printed cell in coloured output). Its top bits pick the first index
    // slot, so it stays good across a rebuild of the index: a caller can work it out once for a
    // prefetch and the lookup after it.
    static std::uint64_t hash(const Style& style) noexcept {
        const std::uint64_t key =
            colors_of(style) + std::uint64_t{style.attributes} * 0x9E3779B97F4A7C15ull;
        return key * 0xBF58476D1CE4E5B9ull;
    }
    std::size_t size() const noexcept {
        return count_;
    }
    // Whether the table has grown enough since the last collection to be worth one, or has had
    // to refuse enough styles while full.
    // (Kept as a flag of its own: it is asked after every SGR.)
    bool wants_collection() const noexcept {
        return due_;
    }
    // The screens have just let go of most of their cells: a table too full to take new styles
    // is collected at the next chance, so colours take again right away.
    void note_screens_cleared() noexcept {
        if (full_enough_to_refuse()) {
            collect_at_ = 0;
        }
        refusals_before_collection_ = 1;
        update_due();
    }
    // Keeps the styles whose `used` entry is set (index 0 always) and returns for every old
    // index its new one.
    std::vector<std::uint16_t> collect(const std::vector<std::uint8_t>& used);

private:
    // A collection is worth its look at every cell once it can make room for this many styles.
    static constexpr std::size_t kMinHeadroom = 1024;
    // While nothing frees styles, the most refusals between collections.
    static constexpr std::size_t kMostRefusalsBeforeCollection = 4096;

    void update_due() noexcept {
        due_ = count_ >= collect_at_ || refused_ >= refusals_before_collection_;
    }
    bool full_enough_to_refuse() const noexcept {
        return count_ + kMinHeadroom > kMaxStyles + 1;
    }

    // An index slot holds the whole style beside its index, so a lookup reads one place: the
    // index and the table are both larger than the first-level cache, and nearly every printed
    // cell in coloured output looks its style up.
    struct Slot {
        std::uint32_t fg = 0;
        std::uint32_t bg = 0;
        std::uint16_t attributes = 0;
        std::uint16_t index = 0; // 0: empty

        bool holds(const Style& style) const noexcept {
            std::uint64_t colors;
            std::memcpy(&colors, this, sizeof colors);
            return colors == colors_of(style) && attributes == style.attributes;
        }
    };
    static_assert(sizeof(Slot) == 12, "a slot is a style's colours and flags and an index");
    // A style's two colours as one word, as a slot holds them: a lookup compares them at once.
    static std::uint64_t colors_of(const Style& style) noexcept {
        std::uint64_t colors;
        std::memcpy(&colors, &style, sizeof colors);
        return colors;
    }
    static_assert(offsetof(Slot, fg) == 0 && offsetof(Slot, bg) == 4 && offsetof(Style, fg) == 0 &&
                      offsetof(Style, bg) == 4 && sizeof(CellColor) == 4,
                  "a slot and a style keep their colours side by side in the same order");

    // The style's first index slot: the top bits of its hash.
    std::size_t slot_of(std::uint64_t hashed) const noexcept {
        return static_cast<std::size_t>(hashed >> shift_);
    }
    std::size_t home(const Style& style) const noexcept {
        return slot_of(hash(style));
    }
    static_assert(sizeof(Style) == 12 && kDefaultStyle.fg.bits == 0 && kDefaultStyle.bg.bits == 0 &&
                      kDefaultStyle.attributes == 0,
                  "intern() takes an empty slot's zeros for the default style");
    // intern() past the style's first slot: the default style, or a probe from `at` on.
    // (The style by value, in registers: a reference would keep every caller's style in memory
    // for this rare call.)
    std::uint16_t intern_after(Style style, std::size_t at);
    // Enters a style intern() did not find, at the empty slot its search ended on; the rare
    // part of a lookup, kept apart so the search needs no frame of its own.
    std::uint16_t add(const Style& style, std::size_t at);
    void rebuild_index(std::size_t capacity);

    std::vector<Style> styles_;
    std::vector<Slot> index_; // open addressing
    std::size_t mask_ = 0;    // index_.size() - 1
    unsigned shift_ = 64;     // 64 less log2(index_.size())
    std::size_t count_ = 1;   // styles_.size(), kept apart for the check made before every print
    std::size_t collect_at_ = 16384;
    // Styles refused since the last collection because the table was full, and how many of them
    // start the next one. A collection that frees little doubles the count, up to a bound, so a
    // screen whose every cell holds a style of its own costs a collection per thousands of
    // refused prints instead of one per print.
    std::size_t refused_ = 0;
    std::size_t refusals_before_collection_ = 1;
    bool due_ = false; // wants_collection()
};

} // namespace korvan::vt::engine
