#pragma once

// The primary screen's history: rows that scrolled off the top, oldest first, trimmed of trailing
// blank cells, within a byte budget. The cells of the rows live in large blocks, so pushing
// a row allocates nothing once the history is full and dropping the oldest rows copies nothing.

#include <korvan/vt/cell.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

namespace korvan::vt::engine {

class ClusterPool;

// A row's cells as stored, for reading.
struct RowView {
    const Cell* cells = nullptr;
    std::size_t size = 0;
    bool wrapped = false;
    bool has_clusters = false;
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
    std::size_t push(const Cell* cells, std::size_t length, bool wrapped, bool has_clusters);
    // Drops every row, releasing their clusters; returns how many.
    std::size_t clear() noexcept;
    // Drops the oldest row without releasing its clusters (whoever read it took them) and
    // without counting it as gone from the top: for rebuilding the history row by row.
    void hand_over_oldest() noexcept;

private:
    struct Line {
        Cell* cells = nullptr;
        std::uint32_t length = 0;
        std::uint32_t cluster_bytes = 0;
        bool wrapped = false;
        bool has_clusters = false;
    };
    struct Free {
        void operator()(Cell* cells) const noexcept { ::operator delete(cells); }
    };
    // Rows are stored one after another in blocks; a block goes as soon as its last row does.
    struct Block {
        std::unique_ptr<Cell[], Free> cells;
        std::size_t capacity = 0;
        std::size_t used = 0;
        std::size_t rows = 0;
    };

    static std::uint64_t cost(const Line& line) noexcept {
        return kRowHeader + std::uint64_t{line.length} * sizeof(Cell) + line.cluster_bytes;
    }
    void release(const Cell* cells, std::size_t length) noexcept;
    void remove_oldest() noexcept;
    void drop_oldest() noexcept;
    Block& block_with_room(std::size_t length);

    ClusterPool& pool_;
    std::deque<Line> lines_;
    std::deque<Block> blocks_;
    Block spare_; // the last block freed, kept so a full history scrolls without allocating
    std::uint64_t bytes_ = 0;
};

} // namespace korvan::vt::engine
