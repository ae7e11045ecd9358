#include "engine/history.hpp"

#include "engine/screen.hpp"

#include <korvan/base/simd.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace korvan::vt::engine {
namespace {

// The has_cluster byte of a stored cell as a 64-bit word.
constexpr std::uint64_t kClusterBits =
    std::bit_cast<std::uint64_t>(StoredCell{0, 0, WideKind::narrow, true});

// Calls `f` with every cell that holds a cluster (not in order within eight cells); eight or
// four cells a test, as rows hold few clusters.
template <class F>
void for_each_cluster(const StoredCell* cells, std::size_t n, F&& f) {
    std::size_t i = 0;
#if KORVAN_SSE2
    const __m128i cluster_bits = _mm_set1_epi64x(static_cast<long long>(kClusterBits));
    for (; i + 8 <= n; i += 8) {
        const auto* block = reinterpret_cast<const __m128i*>(cells + i);
        const __m128i any =
            _mm_or_si128(_mm_or_si128(_mm_loadu_si128(block), _mm_loadu_si128(block + 1)),
                         _mm_or_si128(_mm_loadu_si128(block + 2), _mm_loadu_si128(block + 3)));
        if (_mm_movemask_epi8(
                _mm_cmpeq_epi8(_mm_and_si128(any, cluster_bits), _mm_setzero_si128())) == 0xFFFF) {
            continue;
        }
        // Which of the eight: each load's two has_cluster flags (bit 0 of bytes 7 and 15)
        // shifted to the top of their bytes and gathered, so the loop below takes one turn a
        // cluster instead of a hard-to-predict test a cell.
        const auto flags = [](__m128i pair) {
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi64(pair, 7))) & 0x8080u;
        };
        // Load k's cells 2k and 2k + 1 land on bits 7 + k and 15 + k.
        unsigned found = flags(_mm_loadu_si128(block)) | flags(_mm_loadu_si128(block + 1)) << 1 |
                         flags(_mm_loadu_si128(block + 2)) << 2 |
                         flags(_mm_loadu_si128(block + 3)) << 3;
        while (found != 0) {
            const int bit = std::countr_zero(found);
            found &= found - 1;
            f(cells[i + (bit < 15 ? 2 * (bit - 7) : 2 * (bit - 15) + 1)]);
        }
    }
#endif
    for (; i + 4 <= n; i += 4) {
        std::uint64_t words[4];
        std::memcpy(words, cells + i, sizeof(words));
        if (((words[0] | words[1] | words[2] | words[3]) & kClusterBits) == 0) {
            continue;
        }
        for (std::size_t j = i; j < i + 4; ++j) {
            if (cells[j].has_cluster) {
                f(cells[j]);
            }
        }
    }
    for (; i < n; ++i) {
        if (cells[i].has_cluster) {
            f(cells[i]);
        }
    }
}

// Every bit of a stored cell but its code point's low byte: zero in a cell kept a byte a cell.
constexpr std::uint64_t kNotByteBits = ~std::uint64_t{0xFF};
static_assert(std::bit_cast<std::uint64_t>(StoredCell{0xFF, 0, WideKind::narrow, false}) == 0xFF,
              "a cell's code point is its low bytes");

} // namespace

RowView History::row(std::size_t index) const noexcept {
    const Line& line = lines_[index];
    if (line.bytes) {
        return {nullptr, line.length, line.wrapped,
                false,   nullptr,     reinterpret_cast<const std::uint8_t*>(line.cells)};
    }
    const Style* styles =
        line.style_count > 0 ? reinterpret_cast<const Style*>(line.cells + line.length) : nullptr;
    return {line.cells, line.length, line.wrapped, line.has_clusters, styles};
}

bool History::store_bytes(const StoredCell* cells, std::size_t length, std::uint8_t* out) noexcept {
#if KORVAN_SSE2
    if (length >= 8) {
        // Eight cells a step. Each cell's halves narrowed to 16 bits (the code point, then the
        // style, width and cluster flag): narrowing keeps zero zero, and a value of 256 or more
        // at 256 or more, so one test of the narrowed words tells a plain cell; then twice more
        // to bytes.
        const __m128i not_byte = _mm_set1_epi32(static_cast<int>(0xFFFF'FF00u));
        // Four cells from `at`, narrowed.
        const auto halves = [&](std::size_t at) {
            const auto* block = reinterpret_cast<const __m128i*>(cells + at);
            return _mm_packs_epi32(_mm_loadu_si128(block), _mm_loadu_si128(block + 1));
        };
        // Whether the narrowed cells or-ed into `any` are all plain.
        const auto plain = [&](__m128i any) {
            return _mm_movemask_epi8(
                       _mm_cmpeq_epi8(_mm_and_si128(any, not_byte), _mm_setzero_si128())) == 0xFFFF;
        };
        const auto store_eight = [&](std::size_t at) {
            const __m128i low = halves(at);
            const __m128i high = halves(at + 4);
            if (!plain(_mm_or_si128(low, high))) {
                return false;
            }
            const __m128i words = _mm_packus_epi16(low, high);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + at), _mm_packus_epi16(words, words));
            return true;
        };
        std::size_t i = 0;
        // Sixteen a step while they last: one test for both eights, one store.
        for (; i + 16 <= length; i += 16) {
            const __m128i first = halves(i);
            const __m128i second = halves(i + 4);
            const __m128i third = halves(i + 8);
            const __m128i fourth = halves(i + 12);
            if (!plain(_mm_or_si128(_mm_or_si128(first, second), _mm_or_si128(third, fourth)))) {
                return false;
            }
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(out + i),
                _mm_packus_epi16(_mm_packus_epi16(first, second), _mm_packus_epi16(third, fourth)));
        }
        if (i + 8 <= length) {
            if (!store_eight(i)) {
                return false;
            }
            i += 8;
        }
        // The last few cells as the last eight, over some stored already.
        return i == length || store_eight(length - 8);
    }
#endif
    for (std::size_t i = 0; i < length; ++i) {
        std::uint64_t word;
        std::memcpy(&word, cells + i, sizeof(word));
        if ((word & kNotByteBits) != 0) {
            return false;
        }
        out[i] = static_cast<std::uint8_t>(word);
    }
    return true;
}

void History::release(const StoredCell* cells, std::size_t length) noexcept {
    for_each_cluster(cells, length, [&](const StoredCell& cell) { pool_.release(cell.content); });
}

void History::remove_oldest() noexcept {
    bytes_ -= cost(lines_.front());
    lines_.pop_front();
    Block& block = blocks_.front();
    if (--block.rows == 0) {
        if (blocks_.size() == 1) {
            block.used = 0; // the only block: start it over
            return;
        }
        if (block.capacity > spare_.capacity) {
            spare_ = std::move(block);
            spare_.used = 0;
        }
        blocks_.pop_front();
    }
}

void History::drop_oldest() noexcept {
    // The oldest row's clusters from the side list: its cells have long left the caches.
    const std::size_t clusters = lines_.front().clusters;
    for (std::size_t i = 0; i < clusters; ++i) {
        pool_.release(cluster_ids_.front());
        cluster_ids_.pop_front();
    }
    remove_oldest();
    ++first_line;
}

void History::hand_over_oldest() noexcept {
    for (std::size_t i = lines_.front().clusters; i > 0; --i) {
        cluster_ids_.pop_front();
    }
    remove_oldest();
    if (lines_.empty()) {
        blocks_.clear();
        spare_ = {};
    }
}

History::Block& History::new_block(std::size_t length) {
    // Blocks of about a sixteenth of the budget: few allocations, little slack at the end.
    const std::size_t budget_cells = static_cast<std::size_t>(budget / sizeof(StoredCell));
    const std::size_t wanted =
        std::max(std::clamp<std::size_t>(budget_cells / 16, 256, 65536), length);
    Block block;
    if (spare_.capacity >= wanted) {
        block = std::move(spare_);
        spare_ = {};
    } else {
        block.cells.reset(static_cast<StoredCell*>(::operator new(wanted * sizeof(StoredCell))));
        block.capacity = wanted;
    }
    blocks_.push_back(std::move(block));
    return blocks_.back();
}

std::size_t History::push(const StoredCell* cells, std::size_t length, bool wrapped,
                          bool has_clusters, const Style* styles, std::size_t style_count) {
    Line line;
    line.length = static_cast<std::uint32_t>(length);
    line.style_count = static_cast<std::uint16_t>(style_count);
    line.wrapped = wrapped;
    line.has_clusters = has_clusters;
    if (has_clusters) {
        new_clusters_.clear();
        std::size_t bytes = 0;
        for_each_cluster(cells, length, [&](const StoredCell& cell) {
            bytes += pool_.get(cell.content).size() * sizeof(char32_t);
            new_clusters_.push_back(cell.content);
        });
        line.cluster_bytes = static_cast<std::uint32_t>(bytes);
        line.clusters = static_cast<std::uint16_t>(new_clusters_.size());
    }
    const std::uint64_t needed = cost(line);
    std::size_t dropped = 0;
    while (!lines_.empty() && bytes_ + needed > budget) {
        drop_oldest();
        ++dropped;
    }
    if (needed > budget) {
        // Larger than the whole budget: it leaves as it arrives.
        if (has_clusters) {
            release(cells, length);
        }
        ++first_line;
        return dropped + 1;
    }
    // Room for the row as it is; kept as bytes it takes an eighth of that.
    std::size_t slots = length + style_slots(style_count);
    Block& block = block_with_room(slots);
    line.cells = block.cells.get() + block.used;
    if (!has_clusters && style_count == 0 &&
        store_bytes(cells, length, reinterpret_cast<std::uint8_t*>(line.cells))) {
        line.bytes = true;
        slots = byte_slots(length);
    } else {
        if (length > 0) {
            std::memcpy(static_cast<void*>(line.cells), cells, length * sizeof(StoredCell));
        }
        if (style_count > 0) {
            std::memcpy(static_cast<void*>(line.cells + length), styles,
                        style_count * sizeof(Style));
        }
    }
    block.used += slots;
    ++block.rows;
    if (has_clusters) {
        for (const std::uint32_t id : new_clusters_) {
            cluster_ids_.push_back(id);
        }
    }
    lines_.push_back(line);
    bytes_ += needed;
    return dropped;
}

std::size_t History::clear() noexcept {
    const std::size_t count = lines_.size();
    for (const std::uint32_t id : cluster_ids_) {
        pool_.release(id);
    }
    cluster_ids_.clear();
    first_line += count;
    lines_.clear();
    blocks_.clear();
    spare_ = {};
    bytes_ = 0;
    return count;
}

} // namespace korvan::vt::engine
