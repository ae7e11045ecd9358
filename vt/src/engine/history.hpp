#pragma once

// The primary screen's history: rows that scrolled off the top, oldest first, trimmed of trailing
// blank cells, within a byte budget. The cells of the rows live in large blocks, so pushing
// a row allocates nothing once the history is full and dropping the oldest rows copies nothing.
// A row of plain one-byte cells (code points below 256 in the default style, nothing wide or
// clustered: most program output) is kept a byte a cell, so a flood of text writes an eighth of
// the memory; it costs the budget the same as any other row, so what is kept does not depend on
// how a row is stored.

#include "engine/style.hpp"

#include <korvan/vt/cell.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace korvan::vt::engine {

class ClusterPool;

// A row's cells as stored, for reading: through cell(), as a history row may hold bytes.
struct RowView {
    const StoredCell* cells = nullptr; // null when the row is kept a byte a cell
    std::size_t size = 0;
    bool wrapped = false;
    bool has_clusters = false;
    // The styles the cells' indices name: styles[i - 1] for index i (index 0 is the default).
    const Style* styles = nullptr;
    // A row of one-byte cells: the code points, each a narrow cell in the default style.
    const std::uint8_t* bytes = nullptr;

    StoredCell cell(std::size_t index) const noexcept {
        return bytes != nullptr ? StoredCell{bytes[index], 0, WideKind::narrow, false}
                                : cells[index];
    }
    const Style& style(std::uint16_t index) const noexcept {
        return index == 0 ? kDefaultStyle : styles[index - 1];
    }
};

class History {
public:
    // What a kept row costs against the budget besides its cells and clusters.
    static constexpr std::uint64_t kRowHeader = 32;

    explicit History(ClusterPool& pool) : pool_(pool) {}
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    std::uint64_t budget = 0;
    // Absolute line number of the oldest row; only grows.
    std::uint64_t first_line = 0;

    std::size_t size() const noexcept { return lines_.size(); }
    std::uint64_t bytes() const noexcept { return bytes_; }
    RowView row(std::size_t index) const noexcept;

    // Appends a row; its clusters pass to the history. The oldest rows go first to stay within
    // the budget (a row larger than the whole budget is dropped at once). Returns how many rows
    // left the top.
    // `styles` (style_count of them) are the row's own, as RowView names them.
    std::size_t push(const StoredCell* cells, std::size_t length, bool wrapped, bool has_clusters,
                     const Style* styles = nullptr, std::size_t style_count = 0);
    // What a row costs against the budget.
    static std::uint64_t cost(std::size_t length, std::size_t style_count,
                              std::size_t cluster_bytes) noexcept {
        return kRowHeader + (length + style_slots(style_count)) * sizeof(StoredCell) +
               cluster_bytes;
    }
    // Drops every row, releasing their clusters; returns how many.
    std::size_t clear() noexcept;
    // Drops the oldest row without releasing its clusters (whoever read it took them) and
    // without counting it as gone from the top: for rebuilding the history row by row.
    void hand_over_oldest() noexcept;

private:
    struct Line {
        StoredCell* cells = nullptr; // then its styles
        std::uint32_t length = 0;
        std::uint32_t cluster_bytes = 0;
        std::uint16_t style_count = 0;
        std::uint16_t clusters = 0; // its entries in cluster_ids_
        bool wrapped = false;
        bool has_clusters = false;
        bool bytes = false; // kept a byte a cell
    };
    // Cell slots that `count` styles take after a row's cells.
    static constexpr std::size_t style_slots(std::size_t count) noexcept {
        return (count * sizeof(Style) + sizeof(StoredCell) - 1) / sizeof(StoredCell);
    }
    // Cell slots that `length` one-byte cells take.
    static constexpr std::size_t byte_slots(std::size_t length) noexcept {
        return (length + sizeof(StoredCell) - 1) / sizeof(StoredCell);
    }
    struct Free {
        void operator()(StoredCell* cells) const noexcept { ::operator delete(cells); }
    };
    // Rows are stored one after another in blocks; a block goes as soon as its last row does.
    struct Block {
        std::unique_ptr<StoredCell[], Free> cells;
        std::size_t capacity = 0;
        std::size_t used = 0;
        std::size_t rows = 0;
    };

    static std::uint64_t cost(const Line& line) noexcept {
        return cost(line.length, line.style_count, line.cluster_bytes);
    }
    void release(const StoredCell* cells, std::size_t length) noexcept;
    void remove_oldest() noexcept;
    void drop_oldest() noexcept;
    // The last block when it has room for `length` cells (inline: every row asks), else a new one.
    Block& block_with_room(std::size_t length) {
        if (!blocks_.empty() && blocks_.back().capacity - blocks_.back().used >= length) {
            return blocks_.back();
        }
        return new_block(length);
    }
    Block& new_block(std::size_t length);
    // Stores `length` cells at `out` a byte each when every one is a plain one-byte cell; false
    // when one is not (having written at most `length` bytes).
    static bool store_bytes(const StoredCell* cells, std::size_t length,
                            std::uint8_t* out) noexcept;

    ClusterPool& pool_;
    std::deque<Line> lines_;
    // The cluster indices the rows' cells hold, row after row, so dropping a row releases them
    // without reading its cells back.
    std::deque<std::uint32_t> cluster_ids_;
    std::vector<std::uint32_t> new_clusters_;
    std::deque<Block> blocks_;
    Block spare_; // the last block freed, kept so a full history scrolls without allocating
    std::uint64_t bytes_ = 0;
};

} // namespace korvan::vt::engine
