/*
 * Holds the terminal's grid and carries out printing, cursor motion, erasing, scrolling and
 * resizing on it. Rows sit in `lines_` but are reached through the index list `order_`, so
 * scrolling at full width moves indices, not cells. A cell holds a code point or an index into the
 * cluster pool, plus an index into a shared style table, so clusters must be released before their
 * cells are overwritten or else move to a new owner. Rows leaving the top pass through
 * retire_row() into the history, when there is one, with their styles renumbered. Each write has
 * to keep the row's `touched`, `styled` and `has_clusters` marks right, because retiring, style
 * compaction and cluster release skip work on the strength of them.
 */
#include "engine/screen.hpp"

#include <korvan/base/simd.hpp>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

namespace korvan::vt::engine {

// ---- cluster pool ----

std::uint32_t ClusterPool::add(std::u32string code_points) {
    // `bytes_` counts code points held, not string capacity, so add(), append() and release() must
    // each adjust it by the same measure. A cluster of three code points counts as 12 bytes with a
    // four-byte char32_t.
    bytes_ += code_points.size() * sizeof(char32_t);
    if (!free_.empty()) {
        // The most recently released slot is reused first. An index stays fixed for as long as its
        // cluster lives, because cells store it as their content.
        const std::uint32_t index = free_.back();
        free_.pop_back();
        entries_[index] = std::move(code_points);
        return index;
    }
    entries_.push_back(std::move(code_points));
    return static_cast<std::uint32_t>(entries_.size() - 1);
}

std::uint32_t ClusterPool::add(char32_t first, char32_t second) {
    bytes_ += 2 * sizeof(char32_t);
    const char32_t pair[] = {first, second};
    if (!free_.empty()) {
        // A released entry is empty and still has its string's own room for a pair.
        const std::uint32_t index = free_.back();
        free_.pop_back();
        entries_[index].assign(pair, 2);
        return index;
    }
    entries_.emplace_back(pair, 2);
    return static_cast<std::uint32_t>(entries_.size() - 1);
}

void ClusterPool::append(std::uint32_t index, char32_t code_point) {
    // `index` must name a live cluster. Appending to a released one would put text into a slot
    // that is still on the free list.
    bytes_ += sizeof(char32_t);
    entries_[index].push_back(code_point);
}

// Releases exactly once per cluster: a second call for the same index would put it on the free
// list twice, and two later clusters would then share one slot. Callers therefore clear or
// overwrite the cell that held the index.
void ClusterPool::release(std::uint32_t index) noexcept {
    std::u32string& entry = entries_[index];
    // The size is taken off before the string is emptied, as afterwards it would read zero.
    bytes_ -= entry.size() * sizeof(char32_t);
    if (entry.capacity() > std::u32string().capacity()) {
        std::u32string().swap(entry); // a long cluster gives its memory back
    } else {
        entry.clear();
    }
    free_.push_back(index);
}

// Every index handed out before this becomes invalid, so no cell that survives the call may still
// carry `has_cluster`.
void ClusterPool::clear() noexcept {
    entries_.clear();
    free_.clear();
    bytes_ = 0;
}

// ---- kitty keyboard flags ----

void KeyboardFlagStack::push(std::uint8_t flags) noexcept {
    // A push onto a full stack drops the oldest entry: the rest shift down one place and the new
    // flags take the freed last slot. The push itself never fails.
    if (size == kDepth) {
        std::move(entries.begin() + 1, entries.end(), entries.begin());
        --size;
    }
    entries[size++] = flags;
}

void KeyboardFlagStack::pop(std::size_t count) noexcept {
    // Popping more than there is empties the stack instead of wrapping the unsigned size below
    // zero.
    size -= std::min(count, size);
}

void KeyboardFlagStack::set(std::uint8_t flags) noexcept {
    // With nothing pushed there is no top entry to replace, so the flags become the first entry.
    if (size == 0) {
        entries[size++] = flags;
    } else {
        entries[size - 1] = flags;
    }
}

// ---- screen ----

namespace {

// Turns half of a broken wide character into an empty narrow cell while keeping its style, so the
// background colour stays. It only drops the cluster index and has no access to the pool, so a
// cluster still owned by the cell has to be released or handed on separately.
StoredCell repaired(StoredCell cell) noexcept {
    cell.content = 0;
    cell.has_cluster = false;
    cell.wide = WideKind::narrow;
    return cell;
}

// An empty cell with the default background: what trimming and reflow may drop. The tail of a
// wide character is empty too but stays with it, so the row reads back as it was. `styles`
// resolves the cells' style indices.
template <class Styles>
std::size_t used_length(const StoredCell* cells, std::size_t n, const Styles& styles) noexcept {
    // Walks back from the end and stops at the first cell worth keeping. `styles` is called only
    // for a non-zero index, which lets history_length() pass a lookup that subtracts one. For
    // example, "ab" followed by three default blanks gives 2, but a coloured background on the
    // last of them gives 5.
    while (n > 0) {
        const StoredCell& cell = cells[n - 1];
        if (cell.content != 0 || cell.has_cluster || cell.wide != WideKind::narrow ||
            (cell.style != 0 && styles(cell.style).bg.tag() != ColorTag::none)) {
            break;
        }
        --n;
    }
    return n;
}

std::size_t used_length(const std::vector<Cell>& cells) noexcept {
    std::size_t n = cells.size();
    while (n > 0 && cells[n - 1].is_blank()) {
        --n;
    }
    return n;
}

// Compares the whole cell as one word, which is why the sizes must match. An all-zero cell is what
// retire_row() produces with memset, so this test decides whether a blank can be made that way.
bool is_zero(const StoredCell& cell) noexcept {
    std::uint64_t word;
    static_assert(sizeof(word) == sizeof(StoredCell));
    std::memcpy(&word, &cell, sizeof(StoredCell));
    return word == 0;
}

// Cells before the trailing run of untouched (all-zero) cells; eight cells a step while it can.
// Debug builds check each row's `touched` against it.
[[maybe_unused]] std::size_t untouched_from(const std::vector<StoredCell>& cells) noexcept {
    std::size_t n = cells.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(cells.data());
    static_assert(8 * sizeof(StoredCell) == 8 * sizeof(std::uint64_t));
    // Looks at the last eight cells together and stops at the first group with a bit set; the loop
    // below then finds the exact place inside that group. With 20 cells of which the first 10 are
    // written, one group is skipped (n = 12) and two single steps reach 10.
    while (n >= 8) {
        std::uint64_t words[8];
        std::memcpy(words, bytes + (n - 8) * sizeof(StoredCell), sizeof(words));
        if ((words[0] | words[1] | words[2] | words[3] | words[4] | words[5] | words[6] |
             words[7]) != 0) {
            break;
        }
        n -= 8;
    }
    while (n > 0 && is_zero(cells[n - 1])) {
        --n;
    }
    return n;
}

} // namespace

// Needs at least one row and one column, since the margins are set to `rows - 1` and `cols - 1`.
// The pool, style table and history are used by reference or pointer and must outlive the screen;
// a null history means that rows scrolled off are discarded.
Screen::Screen(std::uint16_t cols, std::uint16_t rows, ClusterPool& pool, StyleTable& styles,
               History* history)
    : cols_(cols), rows_(rows), pool_(pool), styles_(styles), history_(history) {
    lines_.resize(rows);
    for (Row& row : lines_) {
        row.cells.assign(cols, StoredCell{});
    }
    dirty.assign(rows, 1);
    reset_order();
    reset_margins();
    reset_tab_stops();
}

// Puts the rows physically into display order, after which line(r) is lines_[r]. The resize
// methods depend on this, as they erase rows from the front or back of `lines_` directly.
void Screen::normalize() {
    std::vector<Row> ordered;
    ordered.reserve(lines_.size());
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        ordered.push_back(std::move(lines_[order_[order_base_ + i]]));
    }
    lines_ = std::move(ordered);
    reset_order();
}

void Screen::reset_order() {
    // The list has twice as many entries as there are rows. The spare half lets rotate_all_up()
    // slide its window forward many times before it must copy the window back to the start.
    order_.assign(lines_.size() * 2, 0);
    std::iota(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(lines_.size()),
              std::uint16_t{0});
    order_base_ = 0;
}

// Moves the top `count` rows to the bottom by appending their indices after the window and
// advancing its start. With three rows, 0 1 2 becomes 0 1 2 0 with the window on 1 2 0. `count`
// must not exceed the number of rows, or the copy would read past the window and overlap its
// target.
void Screen::rotate_all_up(std::size_t count) noexcept {
    const std::size_t rows = lines_.size();
    std::uint16_t* const order = order_.data();
    // No room is left behind the window, so it returns to the front first. Source and target can
    // overlap here, hence memmove. With three rows this happens on every fourth single-row scroll,
    // once the start has reached 3.
    if (order_base_ + rows + count > order_.size()) {
        std::memmove(order, order + order_base_, rows * sizeof(std::uint16_t));
        order_base_ = 0;
    }
    if (count == 1) {
        order[order_base_ + rows] = order[order_base_]; // a line feed's, without a call
    } else {
        std::memcpy(order + order_base_ + rows, order + order_base_, count * sizeof(std::uint16_t));
    }
    order_base_ += count;
}

void Screen::mark_dirty(std::size_t first, std::size_t last) noexcept {
    // `last` is inclusive for callers and becomes an exclusive end, clamped to the number of rows.
    // A range that starts past the end marks nothing.
    last = std::min(last + 1, dirty.size());
    if (first < last) {
        std::memset(dirty.data() + first, 1, last - first);
    }
}

// The absolute number of the screen's first row. With a history it follows from what the history
// holds and where that begins; without one, `scrolled_off` is the only count.
std::uint64_t Screen::top_line() const noexcept {
    return history_ != nullptr ? history_->first_line + history_->size() : scrolled_off;
}

StoredCell Screen::blank_cell() const {
    StoredCell cell;
    // Erased cells take the pen's background but none of its foreground or attributes. With no
    // background set the cell stays all-zero, which keeps the cheap path in retire_row() open.
    if (cursor.pen.bg.tag() != ColorTag::none) {
        cell.style = cached_style(blank_cache_, CellColor::none(), cursor.pen.bg, 0);
    }
    return cell;
}

std::uint16_t Screen::style_of(const Style& style) const {
    // The default style is index 0 by convention and never goes through the table. A row's
    // `styled` mark and is_zero() both rest on that.
    return style == kDefaultStyle ? 0 : styles_.intern(style);
}

bool Screen::is_blank(const StoredCell& cell) const noexcept {
    return cell.content == 0 && !cell.has_cluster &&
           (cell.style == 0 || styles_.get(cell.style).bg.tag() == ColorTag::none);
}

std::size_t Screen::used_length_of(const Row& row) const noexcept {
    return used_length(row.cells.data(), row.cells.size(),
                       [&](std::uint16_t index) -> const Style& { return styles_.get(index); });
}

void Screen::mark_styles(std::vector<std::uint8_t>& used) const noexcept {
    for (const Row& row : lines_) {
        // Rows without the mark hold only style 0, so they are skipped and index 0 is not reported
        // for them. The caller must keep entry 0 whatever `used` says.
        if (!row.styled) {
            continue;
        }
        for (const StoredCell& cell : row.cells) {
            used[cell.style] = 1;
        }
    }
}

void Screen::remap_styles(const std::vector<std::uint16_t>& moved) noexcept {
    for (Row& row : lines_) {
        // Skipped rows keep index 0, so `moved[0]` has to be 0. The mark must be set on every
        // write of a non-zero style, or such a cell would go on naming its old index here.
        if (!row.styled) {
            continue;
        }
        for (StoredCell& cell : row.cells) {
            cell.style = moved[cell.style];
        }
    }
    // Both caches remember an index from the old numbering, so the next print or erase must look
    // its style up again.
    pen_cache_.valid = false;
    blank_cache_.valid = false;
}

void Screen::release_cells(Row& row, std::size_t first, std::size_t last) noexcept {
    // `has_clusters` may be set on a row that has none left, but must never be clear on a row that
    // has one. That makes this early return correct and spares plain rows the scan.
    if (!row.has_clusters) {
        return;
    }
    last = std::min(last, row.cells.size());
    for (std::size_t i = first; i < last; ++i) {
        StoredCell& cell = row.cells[i];
        if (cell.has_cluster) {
            pool_.release(cell.content);
            // Clearing the cell along with the release means that a second pass over the same
            // range does nothing.
            cell.has_cluster = false;
            cell.content = 0;
        }
    }
}

// Called before the cells from `first` up to `last` are overwritten or moved, to deal with wide
// characters cut by either end. If `first` is a right half, its left half just outside is blanked;
// if the last cell is a left half, the right half at `last` is. The cells inside the range are
// left for the caller to replace.
void Screen::repair_wide_edges(Row& row, std::size_t first, std::size_t last) noexcept {
    auto& cells = row.cells;
    if (first > 0 && first < cells.size() && cells[first].wide == WideKind::spacer_tail) {
        // The left half is the one that carries the character's cluster, so it is released before
        // the cell is blanked. The right half never owns one.
        release_cells(row, first - 1, first);
        cells[first - 1] = repaired(cells[first - 1]);
    }
    if (last > first && last < cells.size() && cells[last - 1].wide == WideKind::wide) {
        cells[last] = repaired(cells[last]);
    }
}

// Overwrites every cell without looking at what was there, so clusters must already have been
// released or handed to the history.
void Screen::reset_row(Row& row, StoredCell fill) noexcept {
    row.cells.assign(cols_, fill);
    row.wrapped = false;
    row.has_clusters = false;
    row.styled = fill.style != 0;
    // `touched` promises that all cells from it onward are all-zero. A coloured blank is not zero,
    // so such a row counts as written throughout.
    row.touched = is_zero(fill) ? 0 : cols_;
}

void Screen::erase_cells_in_row(Row& row, std::size_t first, std::size_t last, bool selective) {
    last = std::min<std::size_t>(last, cols_);
    if (first >= last) {
        return;
    }
    repair_wide_edges(row, first, last);
    const StoredCell blank = blank_cell();
    // The mark is only ever raised here, since cells outside the range may have styles of their
    // own. reset_row() and retire_row() are what lower it.
    row.styled = row.styled || blank.style != 0;
    row.touch(last);
    for (std::size_t i = first; i < last; ++i) {
        StoredCell& cell = row.cells[i];
        // A selective erase passes over cells whose style has the protect attribute, leaving their
        // content and cluster as they are.
        if (selective && (styles_.get(cell.style).attributes & attribute::protect) != 0) {
            continue;
        }
        if (cell.has_cluster) {
            pool_.release(cell.content);
        }
        cell = blank;
    }
}

// ---- printing ----

void Screen::wrap_line() {
    // Only a line running to the screen's real edge counts as soft-wrapped. A wrap at an inner
    // right margin leaves the row unmarked, so a later reflow does not join it to the next one.
    if (right == cols_ - 1) {
        line(cursor.row).wrapped = true;
    }
    cursor.pending_wrap = false;
    cursor.col = left;
    index();
}

void Screen::print(char32_t code_point, int width, bool insert_mode) {
    if (cursor.pending_wrap) {
        settle_pending_wrap();
    }
    // A cursor already to the right of the right margin is not held by it and runs to the screen's
    // last column instead.
    std::uint16_t limit = cursor.col <= right ? right : static_cast<std::uint16_t>(cols_ - 1);
    if (width == 2 && cursor.col + 1 > limit) {
        if (!cursor.autowrap || limit == left) {
            return; // a wide character that cannot fit anywhere on this row is dropped
        }
        if (limit == cols_ - 1) {
            // The last column keeps what stands there, the right half of a wide character
            // included. An empty one becomes a spacer head, so that the wrapped line reads back
            // without a gap.
            Row& row = line(cursor.row);
            StoredCell& last = row.cells[cursor.col];
            if (last.content == 0 && !last.has_cluster && last.wide == WideKind::narrow) {
                last.wide = WideKind::spacer_head;
                row.touch(std::size_t{cursor.col} + 1);
            }
        }
        // The row is marked before wrapping, because wrap_line() moves the cursor and may scroll
        // the row to another position.
        mark_dirty(cursor.row);
        wrap_line();
        // The wrap put the cursor at the left margin, so the right margin now applies even if the
        // cursor had been beyond it.
        limit = right;
    }
    if (insert_mode) {
        insert_blank_cells(static_cast<std::uint16_t>(width));
    }
    // The row is looked up only now: wrapping can change the cursor's row as well as which storage
    // a row position refers to, so a reference taken earlier could be the wrong row.
    Row& row = line(cursor.row);
    const std::size_t col = cursor.col;
    const std::size_t end = col + static_cast<std::size_t>(width);
    // Repair is needed only when the write starts on a right half or ends on a left half. Testing
    // for that first keeps the common overwrite of narrow text free of the call.
    if (row.cells[col].wide == WideKind::spacer_tail ||
        (end < cols_ && row.cells[end - 1].wide == WideKind::wide)) {
        repair_wide_edges(row, col, end);
    }
    if (row.has_clusters) {
        release_cells(row, col, end);
    }
    StoredCell cell;
    cell.content = code_point;
    cell.style = pen_style();
    cell.wide = width == 2 ? WideKind::wide : WideKind::narrow;
    row.styled = row.styled || cell.style != 0;
    row.touch(end);
    row.cells[col] = cell;
    // The right half repeats the style, so the background covers both columns, but carries no
    // content.
    if (width == 2) {
        cell.content = 0;
        cell.wide = WideKind::spacer_tail;
        row.cells[col + 1] = cell;
    }
    // Remembers where the character went so that widen_last() can find it again if a later code
    // point makes it wide.
    last_valid = true;
    last_row = cursor.row;
    last_col = static_cast<std::uint16_t>(col);
    mark_dirty(cursor.row);
    const std::size_t next = col + width;
    // The cursor stays on the last column and the wrap is put off until another character arrives.
    // At limit 79, a letter printed in column 79 gives next = 80, so the column remains 79 with
    // the wrap pending; without autowrap the next letter overwrites it.
    if (next > limit) {
        cursor.col = limit;
        cursor.pending_wrap = cursor.autowrap;
    } else {
        cursor.col = static_cast<std::uint16_t>(next);
    }
}

// Prints width-one characters a row segment at a time, with the same result as print() for each.
// `run` must hold printable ASCII only, since the bytes become code points unchecked. Insert mode
// goes character by character, as each one shifts the rest of the row.
void Screen::print_ascii_run(std::string_view run, bool insert_mode) {
    if (insert_mode) {
        for (const char c : run) {
            print(static_cast<unsigned char>(c), 1, true);
        }
        return;
    }
    StoredCell cell;
    cell.style = pen_style();
    while (!run.empty()) {
        if (cursor.pending_wrap) {
            settle_pending_wrap();
        }
        const std::uint16_t limit =
            cursor.col <= right ? right : static_cast<std::uint16_t>(cols_ - 1);
        // At least 1, as the cursor never stands past `limit`; `space - 1` below therefore cannot
        // wrap around.
        const std::size_t space = std::size_t{limit} - cursor.col + 1;
        if (!cursor.autowrap && run.size() > space) {
            // Without autowrap everything past the last column lands on it: only the final
            // character of the run stays there.
            std::string kept(run.substr(0, space - 1));
            kept.push_back(run.back());
            run = {};
            print_ascii_run(kept, false);
            return;
        }
        const std::size_t n = std::min(space, run.size());
        Row& row = line(cursor.row);
        const std::size_t col = cursor.col;
        if (col < row.touched) {
            // Only written cells can hold wide characters or clusters.
            repair_wide_edges(row, col, col + n);
            release_cells(row, col, col + n);
        }
        row.styled = row.styled || cell.style != 0;
        row.touch(col + n);
        // Each cell as one 64-bit word: code point, style, narrow, no cluster.
        static_assert(offsetof(StoredCell, style) == 4 && sizeof(StoredCell) == 8);
        // The code point fills the low half and the style starts at bit 32, which matches the
        // field offsets on a little-endian machine. The letter A in style 3 gives
        // 0x0000000300000041. The upper 16 bits stay zero, which is what narrow and no cluster are
        // stored as.
        const std::uint64_t styled = std::uint64_t{cell.style} << 32;
        auto* out = reinterpret_cast<unsigned char*>(row.cells.data() + col);
        const auto* in = reinterpret_cast<const unsigned char*>(run.data());
        std::size_t i = 0;
#if KORVAN_SSE2
        {
            // Sixteen cells a step: the bytes widened by interleaving with zeros, then with the
            // style, in registers all the way.
            const __m128i zero = _mm_setzero_si128();
            const __m128i style = _mm_set1_epi32(static_cast<int>(cell.style));
            // Interleaves four code points with the style to make four cells of eight bytes, two
            // for each 16-byte store. `at` counts cells, hence the scaling by the cell size.
            const auto put = [&](std::size_t at, __m128i four) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at * sizeof(StoredCell)),
                                 _mm_unpacklo_epi32(four, style));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (at + 2) * sizeof(StoredCell)),
                                 _mm_unpackhi_epi32(four, style));
            };
            const auto put_sixteen = [&](std::size_t at) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
                const __m128i low = _mm_unpacklo_epi8(bytes, zero);
                const __m128i high = _mm_unpackhi_epi8(bytes, zero);
                put(at, _mm_unpacklo_epi16(low, zero));
                put(at + 4, _mm_unpackhi_epi16(low, zero));
                put(at + 8, _mm_unpacklo_epi16(high, zero));
                put(at + 12, _mm_unpackhi_epi16(high, zero));
            };
            const auto put_eight = [&](std::size_t at) {
                const __m128i low = _mm_unpacklo_epi8(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + at)), zero);
                put(at, _mm_unpacklo_epi16(low, zero));
                put(at + 4, _mm_unpackhi_epi16(low, zero));
            };
            for (; i + 16 <= n; i += 16) {
                put_sixteen(i);
            }
            // The last few as the run's last sixteen (or eight), over cells just written with
            // the same values: no cell-by-cell tail, whose length changes from run to run.
            if (i < n && n >= 16) {
                put_sixteen(n - 16);
                i = n;
            } else if (i < n && n >= 8) {
                put_eight(0);
                put_eight(n - 8);
                i = n;
            }
        }
#endif
        for (; i < n; ++i) {
            const std::uint64_t word = styled | in[i];
            std::memcpy(out + i * sizeof(StoredCell), &word, sizeof(word));
        }
        mark_dirty(cursor.row);
        last_valid = true;
        last_row = cursor.row;
        last_col = static_cast<std::uint16_t>(col + n - 1);
        // What did not fit on this row stays in `run`. The next turn of the loop settles the
        // pending wrap set below and carries on in the new row.
        run.remove_prefix(n);
        if (col + n > limit) {
            cursor.col = limit;
            cursor.pending_wrap = cursor.autowrap;
        } else {
            cursor.col = static_cast<std::uint16_t>(col + n);
        }
    }
}

void Screen::append_to_cluster(std::uint16_t row_index, std::uint16_t col, char32_t code_point) {
    Row& row = line(row_index);
    StoredCell& cell = row.cells[col];
    // An empty cell offers no base character to attach to, so the mark is dropped. This covers the
    // right half of a wide character too.
    if (cell.content == 0 && !cell.has_cluster) {
        return;
    }
    if (cell.has_cluster) {
        // A cluster longer than this is almost certainly not text; further marks are dropped.
        constexpr std::size_t kMaxClusterCodePoints = 32;
        if (pool_.get(cell.content).size() < kMaxClusterCodePoints) {
            pool_.append(cell.content, code_point);
        }
    } else {
        // The cell's content changes meaning here, from a code point to a pool index. It is read
        // as an argument before being overwritten, and both flags must follow, or the index would
        // be drawn as a character and never released.
        cell.content = pool_.add(cell.content, code_point);
        cell.has_cluster = true;
        row.has_clusters = true;
    }
    mark_dirty(row_index);
}

// Makes the last printed character two columns wide after the fact, keeping its style and cluster.
// It acts only if the cursor is still where that print left it; after any other movement the cell
// stays narrow.
void Screen::widen_last(bool insert_mode) {
    if (!last_valid) {
        return;
    }
    // A copy, not a reference: in the wrapping case below the old cell is blanked and its row may
    // be scrolled away before the character is written again.
    StoredCell cell = line(last_row).cells[last_col];
    if (cell.wide != WideKind::narrow) {
        return;
    }
    if (cursor.pending_wrap && cursor.autowrap && cursor.row == last_row &&
        cursor.col == last_col) {
        // It stood in the last column: it moves to the next row whole, as a wide character
        // printed there would, leaving a spacer head behind at the row end.
        if (last_col == left) {
            return;
        }
        Row& row = line(last_row);
        row.cells[last_col] = repaired(cell); // its cluster, if any, moves with `cell`
        if (last_col == cols_ - 1) {
            row.cells[last_col].wide = WideKind::spacer_head;
        }
        mark_dirty(last_row);
        wrap_line();
        if (insert_mode) {
            insert_blank_cells(2);
        }
        Row& target = line(cursor.row);
        repair_wide_edges(target, cursor.col, std::size_t{cursor.col} + 2);
        release_cells(target, cursor.col, std::size_t{cursor.col} + 2);
    } else if (!cursor.pending_wrap && cursor.row == last_row && cursor.col == last_col + 1) {
        // The character already holds one column, so only one more has to open up. In the wrapped
        // case above it needs two on the new row.
        if (insert_mode) {
            insert_blank_cells(1);
        }
        Row& target = line(cursor.row);
        repair_wide_edges(target, cursor.col, std::size_t{cursor.col} + 1);
        release_cells(target, cursor.col, std::size_t{cursor.col} + 1);
        // Stepping back onto the character lets both cases share the code below, which writes the
        // two halves at the cursor.
        cursor.col = last_col;
    } else {
        return; // no room to widen into: it stays narrow
    }
    Row& target = line(cursor.row);
    const std::size_t col = cursor.col;
    cell.wide = WideKind::wide;
    target.cells[col] = cell;
    target.has_clusters = target.has_clusters || cell.has_cluster;
    target.styled = target.styled || cell.style != 0;
    target.touch(col + 2);
    StoredCell tail = cell;
    tail.content = 0;
    tail.has_cluster = false;
    tail.wide = WideKind::spacer_tail;
    target.cells[col + 1] = tail;
    last_row = cursor.row;
    last_col = static_cast<std::uint16_t>(col);
    mark_dirty(cursor.row);
    const std::uint16_t limit = col <= right ? right : static_cast<std::uint16_t>(cols_ - 1);
    if (col + 2 > limit) {
        cursor.col = limit;
        cursor.pending_wrap = cursor.autowrap;
    } else {
        cursor.col = static_cast<std::uint16_t>(col + 2);
    }
}

// ---- cursor motion ----

void Screen::move_to(std::uint16_t row, std::uint16_t col) {
    move_to_row(row);
    move_to_column(col);
}

void Screen::move_to_column(std::uint16_t col) {
    if (cursor.origin_mode) {
        // In origin mode the column counts from the left margin and stops at the right one. With
        // margins 10 and 39, column 5 means 15 and column 50 means 39. The sum is formed in a
        // wider type, so large values cannot wrap.
        cursor.col = static_cast<std::uint16_t>(std::min<std::uint32_t>(left + col, right));
    } else {
        cursor.col = std::min<std::uint16_t>(col, cols_ - 1);
    }
    cursor.pending_wrap = false;
}

void Screen::move_to_row(std::uint16_t row) {
    if (cursor.origin_mode) {
        cursor.row = static_cast<std::uint16_t>(std::min<std::uint32_t>(top + row, bottom));
    } else {
        cursor.row = std::min<std::uint16_t>(row, rows_ - 1);
    }
    cursor.pending_wrap = false;
}

void Screen::move_up(std::uint16_t count) {
    // The top margin stops only a cursor that starts at or below it. With the region starting at
    // row 5, going up 4 from row 7 ends at 5, but from row 3 it ends at 0. The other three
    // directions treat their margins the same way.
    const std::uint16_t limit = cursor.row >= top ? top : 0;
    cursor.row = static_cast<std::uint16_t>(std::max<int>(limit, cursor.row - count));
    cursor.pending_wrap = false;
}

void Screen::move_down(std::uint16_t count) {
    const std::uint16_t limit = cursor.row <= bottom ? bottom : rows_ - 1;
    cursor.row = static_cast<std::uint16_t>(std::min<int>(limit, cursor.row + count));
    cursor.pending_wrap = false;
}

void Screen::move_row_relative(std::uint16_t count) {
    // VPA to the row `count` further down: only origin mode keeps it inside the region.
    const int from = cursor.origin_mode ? std::max(0, cursor.row - top) : cursor.row;
    move_to_row(static_cast<std::uint16_t>(std::min<int>(from + count, rows_ - 1)));
}

void Screen::move_column_relative(std::uint16_t count) {
    // HPA to the column `count` further right: only origin mode keeps it inside the margins.
    const int from = cursor.origin_mode ? std::max(0, cursor.col - left) : cursor.col;
    move_to_column(static_cast<std::uint16_t>(std::min<int>(from + count, cols_ - 1)));
}

void Screen::move_right(std::uint16_t count) {
    const std::uint16_t limit = cursor.col <= right ? right : cols_ - 1;
    cursor.col = static_cast<std::uint16_t>(std::min<int>(limit, cursor.col + count));
    cursor.pending_wrap = false;
}

void Screen::move_left(std::uint16_t count) {
    const std::uint16_t limit = cursor.col >= left ? left : 0;
    cursor.col = static_cast<std::uint16_t>(std::max<int>(limit, cursor.col - count));
    cursor.pending_wrap = false;
}

void Screen::carriage_return() {
    // From the left of the left margin the cursor goes to column 0, not forward to the margin.
    cursor.col = cursor.col >= left ? left : 0;
    cursor.pending_wrap = false;
}

// Moves down one row, or scrolls when on the bottom margin. Below the region the cursor moves on
// until the last row and then stays, without scrolling. If the cursor is on the bottom margin but
// outside the horizontal margins, nothing moves.
void Screen::index() {
    cursor.pending_wrap = false;
    if (cursor.row == bottom) {
        if (top == 0 && bottom == rows_ - 1 && full_width()) {
            // Most line feeds: the whole screen moves up a row, its top row to history.
            retire_row(line(0), history_ != nullptr, blank_cell());
            rotate_all_up(1);
            ++scrolled_off;
            mark_dirty(0, bottom);
        } else if (cursor_in_horizontal_margins()) {
            scroll_region_up(top, 1);
        }
    } else if (cursor.row < rows_ - 1) {
        ++cursor.row;
    }
}

void Screen::reverse_index() {
    cursor.pending_wrap = false;
    if (cursor.row == top) {
        if (cursor_in_horizontal_margins()) {
            scroll_region_down(top, 1);
        }
    } else if (cursor.row > 0) {
        --cursor.row;
    }
}

void Screen::tab_forward(std::uint16_t count) {
    const std::uint16_t limit = cursor.col <= right ? right : cols_ - 1;
    const std::uint16_t from = cursor.col;
    // Each tab takes at least one step, so starting on a stop still advances. Without a stop ahead
    // it ends at the limit: in 80 columns with the default stops, column 3 goes to 8 and column 72
    // goes to 79.
    for (; count > 0 && cursor.col < limit; --count) {
        do {
            ++cursor.col;
        } while (cursor.col < limit && !tab_stops_[cursor.col]);
    }
    // A tab that cannot move, as in the last column, leaves a pending wrap for the next
    // character.
    if (cursor.col != from) {
        cursor.pending_wrap = false;
    }
}

void Screen::tab_backward(std::uint16_t count) {
    const std::uint16_t limit = cursor.col >= left ? left : 0;
    for (; count > 0 && cursor.col > limit; --count) {
        do {
            --cursor.col;
        } while (cursor.col > limit && !tab_stops_[cursor.col]);
    }
    cursor.pending_wrap = false;
}

void Screen::set_tab_stop() {
    tab_stops_[cursor.col] = true;
}

void Screen::clear_tab_stop(bool all) {
    if (all) {
        std::fill(tab_stops_.begin(), tab_stops_.end(), false);
    } else {
        tab_stops_[cursor.col] = false;
    }
}

void Screen::reset_tab_stops() {
    // Every eighth column, as terminfo's `it#8` promises.
    tab_stops_.assign(cols_, false);
    for (std::size_t col = 8; col < cols_; col += 8) {
        tab_stops_[col] = true;
    }
}

void Screen::save_cursor() {
    saved_cursor = cursor;
    has_saved_cursor = true;
}

void Screen::restore_cursor() {
    const bool autowrap = cursor.autowrap; // not saved with the cursor
    if (has_saved_cursor) {
        cursor = saved_cursor;
        // The screen may have become smaller since the save, so the position is brought back
        // inside it.
        cursor.row = std::min<std::uint16_t>(cursor.row, rows_ - 1);
        cursor.col = std::min<std::uint16_t>(cursor.col, cols_ - 1);
    } else {
        // Without a saved cursor, everything but autowrap returns to its initial state, the pen
        // included.
        cursor = Cursor{};
    }
    cursor.autowrap = autowrap;
}

// ---- editing ----

void Screen::insert_blank_cells(std::uint16_t count) {
    cursor.pending_wrap = false;
    if (!cursor_in_horizontal_margins()) {
        return;
    }
    Row& row = line(cursor.row);
    const std::size_t col = cursor.col;
    const std::size_t end = std::size_t{right} + 1;
    const std::size_t n = std::min<std::size_t>(count, end - col);
    // Clusters about to fall off the end are released before the move overwrites their cells.
    // Those of the shifted cells just move along, so they must not be released.
    release_cells(row, end - n, end);
    repair_wide_edges(row, col, col);
    if (row.cells[col].wide == WideKind::spacer_tail) {
        // On the right half of a wide character: the whole character goes, rather than its
        // halves moving apart.
        row.cells[col] = repaired(row.cells[col]);
    }
    if (end - n > col && row.cells[end - n - 1].wide == WideKind::wide) {
        row.cells[end - n - 1] = repaired(row.cells[end - n - 1]); // its tail falls off
    }
    std::move_backward(row.cells.begin() + col, row.cells.begin() + (end - n),
                       row.cells.begin() + end);
    const StoredCell blank = blank_cell();
    row.styled = row.styled || blank.style != 0;
    row.touch(end);
    // The cells left behind by the move still hold copies of cluster indices that now belong to
    // the shifted cells. They are overwritten without a release for that reason.
    std::fill(row.cells.begin() + col, row.cells.begin() + col + n, blank);
    if (col > 0 && row.cells[col - 1].wide == WideKind::wide) {
        row.cells[col - 1] = repaired(row.cells[col - 1]);
    }
    mark_dirty(cursor.row);
}

// The reverse of insert_blank_cells(): the cells at the cursor go, the rest up to the right margin
// close up, and blanks enter at the margin. With right margin 9, cursor at 3 and count 2, cells 5
// to 9 move to 3 to 7, and 8 and 9 are blanked.
void Screen::delete_cells(std::uint16_t count) {
    cursor.pending_wrap = false;
    if (!cursor_in_horizontal_margins()) {
        return;
    }
    Row& row = line(cursor.row);
    const std::size_t col = cursor.col;
    const std::size_t end = std::size_t{right} + 1;
    const std::size_t n = std::min<std::size_t>(count, end - col);
    repair_wide_edges(row, col, col + n);
    release_cells(row, col, col + n);
    std::move(row.cells.begin() + col + n, row.cells.begin() + end, row.cells.begin() + col);
    const StoredCell blank = blank_cell();
    row.styled = row.styled || blank.style != 0;
    row.touch(end);
    std::fill(row.cells.begin() + (end - n), row.cells.begin() + end, blank);
    if (row.cells[col].wide == WideKind::spacer_tail) {
        row.cells[col] = repaired(row.cells[col]);
    }
    mark_dirty(cursor.row);
}

void Screen::erase_cells(std::uint16_t count) {
    cursor.pending_wrap = false;
    Row& row = line(cursor.row);
    // The count is clamped to the row's end by the callee. Margins play no part, as nothing is
    // shifted.
    erase_cells_in_row(row, cursor.col, std::size_t{cursor.col} + count, false);
    mark_dirty(cursor.row);
}

void Screen::insert_lines(std::uint16_t count) {
    if (!cursor_in_vertical_margins() || !cursor_in_horizontal_margins()) {
        return;
    }
    scroll_region_down(cursor.row, count);
    cursor.col = left;
    cursor.pending_wrap = false;
}

void Screen::delete_lines(std::uint16_t count) {
    if (!cursor_in_vertical_margins() || !cursor_in_horizontal_margins()) {
        return;
    }
    // Deleted lines never go to history, even at the top of the screen.
    History* const saved = history_;
    // scroll_region_up() sends rows to the history when the region starts at row 0 and one is set,
    // so it is hidden for the call. `scrolled_off` is put back too, so that a deletion does not
    // change the screen's absolute line numbers.
    history_ = nullptr;
    const std::uint64_t off = scrolled_off;
    scroll_region_up(cursor.row, count);
    scrolled_off = off;
    history_ = saved;
    cursor.col = left;
    cursor.pending_wrap = false;
}

void Screen::scroll_up(std::uint16_t count) {
    scroll_region_up(top, count);
}

void Screen::scroll_down(std::uint16_t count) {
    scroll_region_down(top, count);
}

void Screen::push_history(Row& row) {
    push_history(row, used_length_of(row));
}

void Screen::push_history(Row& row, std::size_t used) {
    // An unstyled row uses only index 0, so its cells go over as they are without a style list.
    if (!row.styled) {
        // What push() returns is added up in `trimmed_` until take_trimmed() collects it.
        trimmed_ += history_->push(row.cells.data(), used, row.wrapped, row.has_clusters);
    } else {
        // The row takes the styles it uses along, renumbered from 1 in its own list, in one pass
        // that copies the cells: a coloured row often has a style of its own in every cell.
        if (local_index_.size() < styles_.size()) {
            local_index_.resize(styles_.size(), 0);
        }
        if (scratch_cells_.size() < used) {
            scratch_cells_.resize(used);
            scratch_styles_.resize(used);
        }
        // Each entry of `local_index_` packs the stamp of the row that wrote it with a local
        // number in the low 16 bits. A new stamp makes all older entries stale at once, so the
        // array need not be cleared for each row. Once the stamp outgrows its 16 bits everything
        // is cleared and it restarts at 1; 0 is never used, so fresh entries cannot match.
        if (++stamp_ > 0xFFFF) {
            std::fill(local_index_.begin(), local_index_.end(), 0);
            stamp_ = 1;
        }
        const std::uint32_t stamp = stamp_ << 16;
        std::uint32_t* const local = local_index_.data();
        const StoredCell* const from = row.cells.data();
        StoredCell* const to = scratch_cells_.data();
        Style* const styles = scratch_styles_.data();
        // The table's storage taken once: the stores below might alias the table's own fields,
        // which would otherwise be read again for every new style.
        const Style* const table = &styles_.get(0);
        std::uint32_t count = 0;
        local[0] = stamp; // the default style stays 0 and joins no list
        for (std::size_t i = 0; i < used; ++i) {
            const std::uint16_t style = from[i].style;
            std::uint32_t entry = local[style];
            // The first cell with a given style adds it to the list and the later ones find its
            // number. Cells in styles 7, 7, 0, 9 become 1, 1, 0, 2 with 7 and 9 in the list.
            if ((entry & 0xFFFF0000u) != stamp) {
                styles[count] = table[style];
                entry = stamp | ++count;
                local[style] = entry;
            }
            // The cell copied whole and its style written over: taken apart field by field it
            // costs three loads and three stores.
            std::memcpy(static_cast<void*>(to + i), from + i, sizeof(StoredCell));
            to[i].style = static_cast<std::uint16_t>(entry);
        }
        trimmed_ += history_->push(to, used, row.wrapped, row.has_clusters, styles, count);
    }
    ++pushed_to_history;
    // Leaving this set would let a later release_cells() free clusters that the history row still
    // uses.
    row.has_clusters = false; // the clusters now belong to the history row
}

// Empties a row that leaves the visible area, for reuse at the other end of the region.
// `to_history` requires a history to be set. The caller must rotate the row order afterwards, as
// this leaves the row in its place.
void Screen::retire_row(Row& row, bool to_history, StoredCell blank) {
    // Scrolling past the bottom: one look from the row's end finds both what history keeps and
    // how much of the row needs blanking again (cells never written are already blank).
    const std::size_t touched = std::min<std::size_t>(row.touched, row.cells.size());
#ifndef NDEBUG
    if (untouched_from(row.cells) > touched) {
        std::abort(); // a write past `touched` that did not move it
    }
#endif
    if (to_history) {
        // A soft-wrapped row goes whole: its blank cells are inside the line it is part of, and
        // re-wrapping must find them.
        push_history(row, row.wrapped ? row.cells.size()
                                      : used_length(row.cells.data(), touched,
                                                    [&](std::uint16_t index) -> const Style& {
                                                        return styles_.get(index);
                                                    }));
    } else {
        release_cells(row, 0, touched);
    }
    // Cells from `touched` on are zero already, so only those before it need clearing. For an
    // 80-column row with 10 written cells that is 80 bytes, not 640. A coloured blank must be
    // written into every cell, which reset_row() does.
    if (is_zero(blank) && row.cells.size() == cols_) {
        std::memset(static_cast<void*>(row.cells.data()), 0, touched * sizeof(StoredCell));
        row.wrapped = false;
        row.has_clusters = false;
        row.styled = false;
        row.touched = 0;
    } else {
        reset_row(row, blank);
    }
}

std::uint64_t Screen::take_trimmed() noexcept {
    return std::exchange(trimmed_, 0);
}

void Screen::clear_history() {
    if (history_ != nullptr) {
        trimmed_ += history_->clear();
    }
}

// Scrolls the rows from `region_top` to the bottom margin, with `count` capped at their number. At
// full width it reorders row indices; between narrower margins the cells have to be copied, as the
// columns outside stay where they are. Only the full-width way can feed the history.
void Screen::scroll_region_up(std::uint16_t region_top, std::uint16_t count) {
    const std::size_t height = std::size_t{bottom} - region_top + 1;
    const std::size_t n = std::min<std::size_t>(count, height);
    if (n == 0) {
        return;
    }
    if (full_width()) {
        const bool to_history = region_top == 0 && history_ != nullptr;
        const StoredCell blank = blank_cell();
        // The rows leaving the top are blanked and become the bottom ones: only the order of
        // the rows moves, never their cells.
        for (std::size_t i = 0; i < n; ++i) {
            retire_row(line(region_top + i), to_history, blank);
        }
        if (region_top == 0 && bottom == rows_ - 1) {
            rotate_all_up(n);
        } else {
            const auto first =
                order_.begin() + static_cast<std::ptrdiff_t>(order_base_) + region_top;
            // With `region_top` 1, the bottom margin at 3 and n = 1, the indices a b c become b c
            // a: the emptied row lands at the bottom, and rows outside the region keep their
            // place.
            std::rotate(first, first + static_cast<std::ptrdiff_t>(n),
                        first + (std::ptrdiff_t{bottom} - region_top + 1));
        }
        if (region_top == 0) {
            scrolled_off += n;
        }
    } else {
        const std::size_t first = left;
        const std::size_t last = std::size_t{right} + 1;
        for (std::size_t i = 0; i < n; ++i) {
            // Only the clusters of the rows pushed out are released. The others are carried along
            // by the copies below, and the last n rows are then overwritten without a release,
            // since their indices live on further up.
            release_cells(line(region_top + i), first, last);
        }
        // Copies from the top down, so each source row is read before it is overwritten. When n
        // covers the whole region the loop does not run and every row is just blanked.
        for (std::size_t r = region_top; r + n <= bottom; ++r) {
            Row& to = line(r);
            const Row& from = line(r + n);
            std::copy(from.cells.begin() + first, from.cells.begin() + last,
                      to.cells.begin() + first);
            // The marks are merged, not copied: cells outside the margins stay and may hold
            // clusters or styles of their own.
            to.has_clusters = to.has_clusters || from.has_clusters;
            to.styled = to.styled || from.styled;
            to.touch(last);
        }
        const StoredCell blank = blank_cell();
        for (std::size_t r = std::size_t{bottom} + 1 - n; r <= bottom; ++r) {
            std::fill(line(r).cells.begin() + first, line(r).cells.begin() + last, blank);
            line(r).styled = line(r).styled || blank.style != 0;
            line(r).touch(last);
        }
    }
    mark_dirty(region_top, bottom);
}

void Screen::scroll_region_down(std::uint16_t region_top, std::uint16_t count) {
    const std::size_t height = std::size_t{bottom} - region_top + 1;
    const std::size_t n = std::min<std::size_t>(count, height);
    if (n == 0) {
        return;
    }
    const StoredCell blank = blank_cell();
    if (full_width()) {
        for (std::size_t r = std::size_t{bottom} + 1 - n; r <= bottom; ++r) {
            retire_row(line(r), false, blank);
        }
        const auto base = order_.begin() + static_cast<std::ptrdiff_t>(order_base_);
        const auto end = base + std::ptrdiff_t{bottom} + 1;
        // The rows emptied at the bottom move to the top of the region. With `region_top` 1, the
        // bottom margin at 3 and n = 1, a b c becomes c a b. The history is not involved, as
        // nothing leaves through the top.
        std::rotate(base + region_top, end - static_cast<std::ptrdiff_t>(n), end);
    } else {
        const std::size_t first = left;
        const std::size_t last = std::size_t{right} + 1;
        for (std::size_t r = std::size_t{bottom} + 1 - n; r <= bottom; ++r) {
            release_cells(line(r), first, last);
        }
        // Copies from the bottom up so that no source is overwritten before it is read. As n is at
        // least 1, the loop ends before the unsigned counter could pass below zero.
        for (std::size_t r = bottom; r >= region_top + n; --r) {
            Row& to = line(r);
            const Row& from = line(r - n);
            std::copy(from.cells.begin() + first, from.cells.begin() + last,
                      to.cells.begin() + first);
            to.has_clusters = to.has_clusters || from.has_clusters;
            to.styled = to.styled || from.styled;
            to.touch(last);
        }
        for (std::size_t r = region_top; r < region_top + n; ++r) {
            std::fill(line(r).cells.begin() + first, line(r).cells.begin() + last, blank);
            line(r).styled = line(r).styled || blank.style != 0;
            line(r).touch(last);
        }
    }
    mark_dirty(region_top, bottom);
}

void Screen::erase_in_display(int how, bool selective) {
    cursor.pending_wrap = false;
    switch (how) {
    case 0:
        erase_in_line(0, selective);
        for (std::size_t r = std::size_t{cursor.row} + 1; r < rows_; ++r) {
            erase_cells_in_row(line(r), 0, cols_, selective);
            // An erased row no longer continues into the next one, and leaving it marked would
            // make reflow join the two.
            line(r).wrapped = false;
        }
        mark_dirty(cursor.row, rows_ - 1);
        break;
    case 1:
        for (std::size_t r = 0; r < cursor.row; ++r) {
            erase_cells_in_row(line(r), 0, cols_, selective);
            line(r).wrapped = false;
        }
        erase_in_line(1, selective);
        mark_dirty(0, cursor.row);
        break;
    case 2:
        // The order of the rows does not matter when all are erased, so the storage is walked
        // directly.
        for (Row& row : lines_) {
            erase_cells_in_row(row, 0, cols_, selective);
            row.wrapped = false;
        }
        all_dirty = true;
        break;
    default:
        break;
    }
}

void Screen::erase_in_line(int how, bool selective) {
    cursor.pending_wrap = false;
    Row& row = line(cursor.row);
    switch (how) {
    case 0:
        erase_cells_in_row(row, cursor.col, cols_, selective);
        row.wrapped = false;
        break;
    // Erasing up to the cursor keeps `wrapped`, as the row's end, where it flows into the next, is
    // not affected unless the cursor is there.
    case 1:
        erase_cells_in_row(row, 0, std::size_t{cursor.col} + 1, selective);
        break;
    case 2:
        erase_cells_in_row(row, 0, cols_, selective);
        row.wrapped = false;
        break;
    default:
        return;
    }
    mark_dirty(cursor.row);
}

// Fills every cell in the default style, whatever the pen or the margins are. Clusters are
// released first because reset_row() overwrites without looking.
void Screen::fill_with(char32_t code_point) {
    StoredCell cell;
    cell.content = code_point;
    for (Row& row : lines_) {
        release_cells(row, 0, row.cells.size());
        reset_row(row, cell);
    }
    all_dirty = true;
}

void Screen::clear_all() {
    const StoredCell blank = blank_cell();
    for (Row& row : lines_) {
        release_cells(row, 0, row.cells.size());
        reset_row(row, blank);
    }
    all_dirty = true;
}

void Screen::set_scrolling_region(std::uint16_t region_top, std::uint16_t region_bottom) {
    // A region needs at least two rows and must lie on the screen; anything else is ignored and
    // the cursor stays put. When accepted, the cursor goes to the home position, which in origin
    // mode is the region's own corner.
    if (region_top >= region_bottom || region_bottom >= rows_) {
        return;
    }
    top = region_top;
    bottom = region_bottom;
    move_to(0, 0);
}

void Screen::set_horizontal_margins(std::uint16_t margin_left, std::uint16_t margin_right) {
    if (margin_left >= margin_right || margin_right >= cols_) {
        return;
    }
    left = margin_left;
    right = margin_right;
    move_to(0, 0);
}

void Screen::reset_margins() {
    top = 0;
    bottom = rows_ - 1;
    left = 0;
    right = cols_ - 1;
}

// Margins and tab stops are taken over without a check, so both screens must have the same size:
// the stops are indexed by column.
void Screen::take_layout(const Screen& other) {
    top = other.top;
    bottom = other.bottom;
    left = other.left;
    right = other.right;
    tab_stops_ = other.tab_stops_;
}

// ---- resizing ----

void Screen::resize_crop(std::uint16_t cols, std::uint16_t rows) {
    normalize();
    if (rows < rows_ && cursor.row >= rows) {
        // Drops just enough rows from the top to keep the cursor's row. Going to 10 rows with the
        // cursor on row 20 drops 11, and the cursor ends on row 9, the new last one.
        const std::size_t shift = std::size_t{cursor.row} - rows + 1;
        for (std::size_t r = 0; r < shift; ++r) {
            release_cells(line(r), 0, line(r).cells.size());
        }
        lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(shift));
        reset_order();
        cursor.row = static_cast<std::uint16_t>(cursor.row - shift);
        scrolled_off += shift;
    }
    for (std::size_t r = rows; r < lines_.size(); ++r) {
        release_cells(line(r), 0, line(r).cells.size());
    }
    lines_.resize(rows);
    reset_order();
    for (Row& row : lines_) {
        if (row.cells.size() > cols) {
            release_cells(row, cols, row.cells.size());
            row.cells.resize(cols);
            // The cut went through a wide character and its right half is gone, so the left half
            // cannot stay.
            if (row.cells.back().wide == WideKind::wide) {
                row.cells.back() = repaired(row.cells.back());
            }
            row.wrapped = false;
        } else {
            // Padding with all-zero cells leaves `touched` correct, as the new cells count as
            // never written.
            row.cells.resize(cols, StoredCell{});
        }
    }
    cols_ = cols;
    rows_ = rows;
    cursor.row = std::min<std::uint16_t>(cursor.row, rows - 1);
    cursor.col = std::min<std::uint16_t>(cursor.col, cols - 1);
    cursor.pending_wrap = false;
    saved_cursor.row = std::min<std::uint16_t>(saved_cursor.row, rows - 1);
    saved_cursor.col = std::min<std::uint16_t>(saved_cursor.col, cols - 1);
    dirty.assign(rows, 1);
    all_dirty = true;
    // The remembered position of the last character may have moved or gone, so widen_last() must
    // not use it.
    last_valid = false;
    reset_margins();
    reset_tab_stops();
}

namespace {

// A row being rebuilt by reflow: its cells name styles in its own list (from 1), as a history
// row's do, so rows on their way to history never touch the screens' table.
struct WrappedRow {
    std::vector<StoredCell> cells;
    // A cell's style n stands for styles[n - 1], and 0 for the default style, which is never
    // listed.
    std::vector<Style> styles;
    bool wrapped = false;
    bool has_clusters = false;
};

// Spells the style out in the cell, because rows joined into one logical line may come from
// different style lists whose indices mean different things.
Cell expand(const StoredCell& cell, const Style& style) noexcept {
    Cell out;
    out.content = cell.content;
    out.fg = style.fg;
    out.bg = style.bg;
    out.attributes = style.attributes;
    out.wide = cell.wide;
    out.has_cluster = cell.has_cluster;
    return out;
}

std::uint16_t local_style(WrappedRow& row, const Cell& cell) {
    const Style style{cell.fg, cell.bg, cell.attributes};
    if (style == kDefaultStyle) {
        return 0;
    }
    // Neighbouring cells usually share a style, so the last one added is tried before the whole
    // list is searched.
    if (!row.styles.empty() && row.styles.back() == style) {
        return static_cast<std::uint16_t>(row.styles.size());
    }
    const auto it = std::find(row.styles.begin(), row.styles.end(), style);
    if (it != row.styles.end()) {
        return static_cast<std::uint16_t>(it - row.styles.begin() + 1);
    }
    row.styles.push_back(style);
    return static_cast<std::uint16_t>(row.styles.size());
}

// What of a re-wrapped row history keeps: a soft-wrapped one whole, as retire_row() keeps it.
std::size_t history_length(const WrappedRow& row) noexcept {
    if (row.wrapped) {
        return row.cells.size();
    }
    // Index 0 never reaches this lookup, as used_length() settles it first, so the subtraction
    // cannot go below the start of the list.
    return used_length(row.cells.data(), row.cells.size(),
                       [&](std::uint16_t index) -> const Style& { return row.styles[index - 1]; });
}

// Re-wraps one logical line (its cells, trailing blanks already dropped) into rows of `cols`
// cells. `cursor_offset` is the cursor's cell offset within the line, or npos; its new place is
// stored in `cursor_row`/`cursor_col` (rows counted in `out`).
void rewrap_line(const std::vector<Cell>& line, std::size_t len, std::size_t cols,
                 std::size_t cursor_offset, std::deque<WrappedRow>& out, std::size_t& cursor_row,
                 std::size_t& cursor_col) {
    constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();
    WrappedRow row;
    std::size_t pos = 0;
    // Each row holds what it will keep, not a whole row: a history of short lines re-wrapped at
    // a greater width stays as small as it was. (+1: a spacer head may end it.)
    const auto reserve_rest = [&] {
        if (pos < len) {
            row.cells.reserve(std::min(cols, len - pos + 1));
        }
    };
    reserve_rest();
    auto finish_row = [&](bool wrapped) {
        row.wrapped = wrapped;
        out.push_back(std::move(row));
        row = WrappedRow{};
        reserve_rest();
    };
    const auto put = [&](const Cell& cell) {
        row.cells.push_back({cell.content, local_style(row, cell), cell.wide, cell.has_cluster});
    };
    while (pos < len) {
        // A copy, as the width may be changed below without altering the source line.
        Cell cell = line[pos];
        if (cell.wide == WideKind::spacer_tail) {
            ++pos; // a tail without its head
            continue;
        }
        const bool is_wide = cell.wide == WideKind::wide && cols >= 2;
        // On a screen one column wide a wide character cannot have two halves, so it is kept as a
        // narrow one.
        if (cell.wide == WideKind::wide && cols < 2) {
            cell.wide = WideKind::narrow;
        }
        // A wide character must not be split over two rows. With one column left, a spacer head
        // fills it and the character starts the next row; the next reflow takes that filler out
        // again.
        if (is_wide && row.cells.size() == cols - 1) {
            StoredCell head;
            head.wide = WideKind::spacer_head;
            row.cells.push_back(head);
            finish_row(true);
        } else if (row.cells.size() == cols) {
            finish_row(true);
        }
        // Recorded after any row break, so the cursor follows its character to the row where that
        // really lands.
        if (pos == cursor_offset) {
            cursor_row = out.size();
            cursor_col = row.cells.size();
        }
        row.has_clusters = row.has_clusters || cell.has_cluster;
        put(cell);
        ++pos;
        if (is_wide) {
            Cell tail = cell;
            tail.content = 0;
            tail.has_cluster = false;
            tail.wide = WideKind::spacer_tail;
            put(tail);
            // The right half was written together with the left, so the source's own is skipped. A
            // cursor standing on it goes to the new right half.
            if (pos < len && line[pos].wide == WideKind::spacer_tail) {
                if (pos == cursor_offset) {
                    cursor_row = out.size();
                    cursor_col = row.cells.size() - 1;
                }
                ++pos;
            }
        }
    }
    std::size_t end_col = row.cells.size();
    std::size_t end_row = out.size();
    // Also runs for an empty line, which yields one empty row, so blank lines survive the reflow.
    finish_row(false);
    if (cursor_offset != npos && cursor_offset >= len) {
        // The cursor stands past the line's text: as many cells further on.
        const std::size_t total = end_col + (cursor_offset - len);
        cursor_row = end_row + total / cols;
        cursor_col = total % cols;
        while (out.size() <= cursor_row) {
            out.emplace_back();
        }
    }
}

} // namespace

// Joins soft-wrapped rows, history included, into logical lines, re-wraps them at the new width,
// and divides the result between history and screen. The cursor is followed by its offset within
// its logical line. Cluster indices move with the cells, so only clusters of rows that are dropped
// are released.
void Screen::resize_reflow(std::uint16_t cols, std::uint16_t rows) {
    constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();
    if (cols == cols_ && rows == rows_) {
        return;
    }
    normalize();
    // Gather everything kept: history, then active rows down to the cursor or the last row with
    // content, whichever is lower. Blank rows below both are dropped first when the height
    // shrinks.
    // The history's rows are read oldest first, each handed over as it is read (its block goes
    // when its last row has), then the screen's.
    std::vector<RowView> all;
    const std::size_t history_count = history_ != nullptr ? history_->size() : 0;
    // Read before the history is emptied, as the absolute line number derived from it must not go
    // backwards.
    std::uint64_t old_top_line = top_line();
    all.reserve(rows_);
    std::size_t keep = std::size_t{cursor.row} + 1;
    for (std::size_t r = keep; r < rows_; ++r) {
        if (used_length_of(line(r)) > 0) {
            keep = r + 1;
        }
    }
    for (std::size_t r = 0; r < rows_; ++r) {
        Row& row = line(r);
        if (r < keep) {
            // These views point into the rows of `lines_`, which therefore must stay unchanged
            // until the loop below has read them all.
            all.push_back({row.cells.data(), row.cells.size(), row.wrapped, row.has_clusters,
                           styles_.from_one()});
        } else {
            release_cells(row, 0, row.cells.size());
        }
    }
    const std::size_t cursor_abs = history_count + cursor.row;

    // The cells (and their clusters) move to `out`; the old rows are dropped after. Rows that
    // the history would drop anyway (older than a budget's worth) go as soon as they are made,
    // so the old history and the new rows together stay within twice the budget.
    std::deque<WrappedRow> out;
    std::deque<std::uint64_t> out_costs;
    std::uint64_t out_cost = 0;
    std::size_t dropped_early = 0;
    const auto history_cost = [&](const WrappedRow& row) {
        const std::size_t used = history_length(row);
        std::size_t cluster_bytes = 0;
        if (row.has_clusters) {
            for (std::size_t c = 0; c < used; ++c) {
                if (row.cells[c].has_cluster) {
                    cluster_bytes += pool_.get(row.cells[c].content).size() * sizeof(char32_t);
                }
            }
        }
        return History::cost(used, row.styles.size(), cluster_bytes);
    };
    const auto release_wrapped = [&](WrappedRow& row) {
        if (row.has_clusters) {
            for (const StoredCell& cell : row.cells) {
                if (cell.has_cluster) {
                    pool_.release(cell.content);
                }
            }
        }
    };
    std::vector<Cell> logical;
    std::size_t cursor_offset = npos;
    std::size_t new_cursor_row = 0;
    std::size_t new_cursor_col = 0;
    const std::size_t total = history_count + all.size();
    for (std::size_t i = 0; i < total; ++i) {
        const RowView row = i < history_count ? history_->row(0) : all[i - history_count];
        std::size_t n = row.size;
        // A spacer head is only filler for the old width and would show up as a gap in the middle
        // of the joined line.
        if (row.wrapped && n > 0 && row.cell(n - 1).wide == WideKind::spacer_head) {
            --n;
        }
        // The offset counts the cells already gathered from earlier rows of the same logical line,
        // so a cursor in column 5 of its second 80-column row has offset 85.
        if (i == cursor_abs) {
            cursor_offset = logical.size() + cursor.col;
        }
        for (std::size_t c = 0; c < n; ++c) {
            const StoredCell cell = row.cell(c);
            logical.push_back(expand(cell, row.style(cell.style)));
        }
        if (i < history_count) {
            // Only after the cells have been copied out, since handing the row over may end the
            // life of its storage. It also makes the next row number 0, which is why the loop
            // keeps reading that one.
            history_->hand_over_oldest();
        }
        // The last row ends its line even if marked as wrapped, or the text gathered so far would
        // be lost.
        if (!row.wrapped || i + 1 == total) {
            std::size_t len = used_length(logical);
            rewrap_line(logical, len, cols, cursor_offset, out, new_cursor_row, new_cursor_col);
            logical.clear();
            cursor_offset = npos;
            if (history_ != nullptr && i < history_count) {
                // Still in the history, above the cursor's line: no row here can reach the
                // screen.
                while (out_costs.size() < out.size()) {
                    out_costs.push_back(history_cost(out[out_costs.size()]));
                    out_cost += out_costs.back();
                }
                // Drops the oldest row only while the others alone still exceed the budget. With a
                // budget of 100 and costs 30, 60 and 50, the first goes because 110 remain; the
                // second stays because just 50 would.
                while (!out.empty() && out_cost - out_costs.front() > history_->budget) {
                    release_wrapped(out.front());
                    out_cost -= out_costs.front();
                    out.pop_front();
                    out_costs.pop_front();
                    ++dropped_early;
                }
            }
        }
    }
    out_costs = {};
    all = {};
    logical = {};

    // The screen takes the last `rows` rows, but never starts below the cursor. With 30 rows for a
    // height of 24 it starts at 6; if the cursor is on row 3 it starts there, and rows 27 to 29
    // are released further down.
    std::size_t screen_start = out.size() > rows ? out.size() - rows : 0;
    screen_start = std::min(screen_start, new_cursor_row);
    if (history_ != nullptr) {
        history_->first_line += dropped_early;
        trimmed_ += dropped_early;
        for (std::size_t r = 0; r < screen_start; ++r) {
            WrappedRow& row = out[r];
            trimmed_ += history_->push(row.cells.data(), history_length(row), row.wrapped,
                                       row.has_clusters, row.styles.data(), row.styles.size());
            // The memory is given back row by row, so the copies in `out` shrink as the history
            // grows.
            std::vector<StoredCell>().swap(row.cells);
            std::vector<Style>().swap(row.styles);
        }
        const std::uint64_t new_count = history_->size();
        // Joining rows can leave fewer of them above the screen than before. The numbering is then
        // moved up so that top_line() does not fall below its earlier value.
        if (history_->first_line + new_count < old_top_line) {
            history_->first_line = old_top_line - new_count;
        }
    } else {
        for (std::size_t r = 0; r < screen_start; ++r) {
            release_wrapped(out[r]);
        }
        scrolled_off += screen_start;
    }
    // The old cells are discarded without releasing clusters, because the same indices now live in
    // `out` or the history.
    lines_.clear();
    lines_.resize(rows);
    reset_order();
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t from = screen_start + r;
        Row& target = line(r);
        if (from < out.size()) {
            // Back on the screen: its styles go into the screens' table.
            WrappedRow& row = out[from];
            target.cells = std::move(row.cells);
            target.wrapped = row.wrapped;
            target.has_clusters = row.has_clusters;
            // Set before the row is padded to full width: the cells added after this are all-zero
            // and count as untouched.
            target.touched = static_cast<std::uint32_t>(target.cells.size());
            for (StoredCell& cell : target.cells) {
                if (cell.style != 0) {
                    // Translates from the row's own list to the shared table. This is done only
                    // for rows that end up on the screen.
                    cell.style = style_of(row.styles[cell.style - 1]);
                    target.styled = target.styled || cell.style != 0;
                }
            }
        }
        target.cells.resize(cols, StoredCell{});
    }
    for (std::size_t r = screen_start + rows; r < out.size(); ++r) {
        release_wrapped(out[r]);
    }
    cols_ = cols;
    rows_ = rows;
    // Not negative, as the start was capped at the cursor's row, and below `rows`, as the cursor's
    // row is one of those in `out`.
    cursor.row = static_cast<std::uint16_t>(new_cursor_row - screen_start);
    cursor.col = static_cast<std::uint16_t>(std::min<std::size_t>(new_cursor_col, cols - 1));
    cursor.pending_wrap = false;
    // The saved cursor is only kept within bounds; unlike the live one it does not follow its
    // text.
    saved_cursor.row = std::min<std::uint16_t>(saved_cursor.row, rows - 1);
    saved_cursor.col = std::min<std::uint16_t>(saved_cursor.col, cols - 1);
    dirty.assign(rows, 1);
    all_dirty = true;
    last_valid = false;
    reset_margins();
    reset_tab_stops();
}

} // namespace korvan::vt::engine
