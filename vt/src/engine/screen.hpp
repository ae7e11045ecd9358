#pragma once

// The grid of one screen (primary or alternate) with its cursor, margins, tab stops and
// character sets, and the history that the primary screen's scrolled-off rows go to. The
// operations are named by effect; each says which sequences it serves.

#include "engine/history.hpp"

#include <korvan/vt/cell.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace korvan::vt::engine {

struct Row {
    std::vector<StoredCell> cells;
    bool wrapped = false;      // soft-wrapped: the line continues on the next row
    bool has_clusters = false; // some cell holds a cluster index (checked before erasing)
    bool styled = false;       // some cell may have a style other than the default
    // Cells from here on are all-zero (untouched since the row was last blanked): scrolling
    // blanks only the cells before it.
    std::uint32_t touched = 0;

    void touch(std::size_t end) noexcept {
        touched = std::max(touched, static_cast<std::uint32_t>(end));
    }
};

// Grapheme clusters of more than one code point, shared by both screens and the history. A cell
// with has_cluster holds an index here; whoever overwrites or drops the cell releases it.
class ClusterPool {
public:
    std::uint32_t add(std::u32string code_points);
    // add() of a base character and its first mark, the common case, without a string between.
    std::uint32_t add(char32_t first, char32_t second);
    void append(std::uint32_t index, char32_t code_point);
    void release(std::uint32_t index) noexcept;
    const std::u32string& get(std::uint32_t index) const noexcept { return entries_[index]; }
    std::size_t bytes() const noexcept { return bytes_; }
    void clear() noexcept;

private:
    std::vector<std::u32string> entries_;
    std::vector<std::uint32_t> free_;
    std::size_t bytes_ = 0;
};

// The pen: what SGR sets and printed cells take.
struct Pen {
    CellColor fg;
    CellColor bg;
    std::uint16_t attributes = 0;
    CellColor underline_color;
};

enum class Charset : std::uint8_t {
    ascii,
    dec_special, // DEC special graphics: line drawing in 0x5F..0x7E
    uk,          // '#' is the pound sign
};

struct Cursor {
    std::uint16_t row = 0;
    std::uint16_t col = 0;
    bool pending_wrap = false; // the last column was written; the next character wraps first
    Pen pen;
    std::array<Charset, 4> charsets{}; // G0..G3
    std::uint8_t gl = 0;               // which of G0..G3 is invoked (SI: 0, SO: 1)
    bool origin_mode = false;          // DECOM, saved with the cursor
    bool autowrap = true;              // DECAWM, which restoring the cursor leaves as it is
};

// The kitty keyboard protocol's flags, a stack per screen.
struct KeyboardFlagStack {
    // Pushing past this many drops the oldest entry, as the protocol asks.
    static constexpr std::size_t kDepth = 16;
    std::array<std::uint8_t, kDepth> entries{};
    std::size_t size = 0;

    std::uint8_t current() const noexcept { return size == 0 ? 0 : entries[size - 1]; }
    void push(std::uint8_t flags) noexcept;
    void pop(std::size_t count) noexcept;
    void set(std::uint8_t flags) noexcept;
};

class Screen {
public:
    Screen(std::uint16_t cols, std::uint16_t rows, ClusterPool& pool, StyleTable& styles,
           History* history);

    std::uint16_t cols() const noexcept { return cols_; }
    std::uint16_t rows() const noexcept { return rows_; }
    Row& row(std::size_t index) noexcept { return line(index); }
    const Row& row(std::size_t index) const noexcept {
        return const_cast<Screen*>(this)->line(index);
    }
    History* history() noexcept { return history_; }
    const History* history() const noexcept { return history_; }

    Cursor cursor;
    Cursor saved_cursor;
    bool has_saved_cursor = false;
    std::uint16_t top = 0; // scrolling region, inclusive
    std::uint16_t bottom = 0;
    std::uint16_t left = 0;
    std::uint16_t right = 0;
    KeyboardFlagStack keyboard_flags;
    // Lines that scrolled off the top of this screen since it was made; with history these are
    // the history's lines (see History::first_line).
    std::uint64_t scrolled_off = 0;
    // Set when an operation needs the whole screen redrawn; per-row marks otherwise.
    bool all_dirty = true;
    std::vector<std::uint8_t> dirty;

    void mark_dirty(std::size_t row) noexcept { dirty[row] = 1; }
    void mark_dirty(std::size_t first, std::size_t last) noexcept; // inclusive

    // Absolute line number of active row 0.
    std::uint64_t top_line() const noexcept;

    // Printing.
    void print(char32_t code_point, int width, bool insert_mode);
    void print_ascii_run(std::string_view run, bool insert_mode);
    // Whether a character covering the cells `first` to `last` (the same cell for a narrow one)
    // can simply be written over them: no wide character or cluster there to undo.
    static bool overwritable(const StoredCell& first, const StoredCell& last) noexcept {
        return first.wide != WideKind::spacer_tail && last.wide != WideKind::wide &&
               !first.has_cluster && !last.has_cluster;
    }
    // The marks after characters were written over blank or overwritable cells of the cursor's
    // row, `row`: the last of them at `last`, the cursor to `end`, the row styled with `styled`.
    void printed(Row& row, std::size_t last, std::size_t end, bool styled) noexcept {
        row.styled = row.styled || styled;
        row.touch(end);
        last_valid = true;
        last_row = cursor.row;
        last_col = static_cast<std::uint16_t>(last);
        mark_dirty(cursor.row);
        cursor.col = static_cast<std::uint16_t>(end);
    }
    // print_plain() for a run of characters of the given widths (1 or 2): prints them in turn
    // while each lands inside the row with nothing to undo and returns how many it printed.
    std::size_t print_plain_run(const char32_t* code_points, const std::int8_t* widths,
                                std::size_t count, std::uint16_t style) noexcept {
        if (cursor.pending_wrap || count == 0) {
            return 0;
        }
        Row& row = line(cursor.row);
        StoredCell* const cells = row.cells.data();
        std::size_t col = cursor.col;
        std::size_t width = 0;
        std::size_t i = 0;
        for (; i < count; ++i) {
            width = static_cast<std::size_t>(widths[i]);
            const std::size_t end = col + width;
            if (end > right) {
                break;
            }
            if (!overwritable(cells[col], cells[end - 1])) {
                break;
            }
            StoredCell cell;
            cell.content = code_points[i];
            cell.style = style;
            cell.wide = width == 2 ? WideKind::wide : WideKind::narrow;
            cells[col] = cell;
            if (width == 2) {
                cell.content = 0;
                cell.wide = WideKind::spacer_tail;
                cells[col + 1] = cell;
            }
            col = end;
        }
        if (i > 0) {
            printed(row, col - static_cast<std::size_t>(widths[i - 1]), col, style != 0);
        }
        return i;
    }
    // print() without insert mode for a character that lands inside the row with nothing to
    // undo (no pending wrap, not the last column, no wide character or cluster under it), in
    // `style` (pen_style(), which a caller printing a run looks up once). False, having done
    // nothing, where print() is needed.
    bool print_plain(char32_t code_point, int width, std::uint16_t style) noexcept {
        const std::size_t col = cursor.col;
        const std::size_t end = col + static_cast<std::size_t>(width);
        if (cursor.pending_wrap || end > right) {
            return false;
        }
        Row& row = line(cursor.row);
        StoredCell* const cells = row.cells.data() + col;
        if (!overwritable(cells[0], cells[width - 1])) {
            return false;
        }
        StoredCell cell;
        cell.content = code_point;
        cell.style = style;
        cell.wide = width == 2 ? WideKind::wide : WideKind::narrow;
        cells[0] = cell;
        if (width == 2) {
            cell.content = 0;
            cell.wide = WideKind::spacer_tail;
            cells[1] = cell;
        }
        printed(row, col, end, style != 0);
        return true;
    }
    // Single letters printed with other work between them (the SGRs of coloured output): the
    // row and column are held in the run, and the row's marks, the cursor and the last printed
    // cell are brought up to date once, by end_letters(), instead of for every letter. Nothing
    // else may read or change the screen while a run is open.
    struct LetterRun {
        Row* row = nullptr; // null: no run open
        StoredCell* cells = nullptr;
        std::size_t col = 0;
        std::size_t start = 0;
        std::size_t limit = 0;    // the column the run stops before (the last one needs print())
        std::uint16_t styles = 0; // the styles written, or-ed: whether the row became styled
    };
    // Opens a run at the cursor; false, having done nothing, where the next letter needs print().
    bool begin_letters(LetterRun& run) noexcept {
        if (cursor.pending_wrap) {
            return false;
        }
        run.row = &line(cursor.row);
        run.cells = run.row->cells.data();
        run.col = cursor.col;
        run.start = cursor.col;
        run.limit = right;
        run.styles = 0;
        return true;
    }
    // print_plain() of a narrow letter within an open run; false, having done nothing, where
    // print() is needed (the run is then to be ended first).
    bool put_letter(LetterRun& run, unsigned char letter, std::uint16_t style) noexcept {
        const std::size_t col = run.col;
        if (col >= run.limit) {
            return false;
        }
        StoredCell& cell = run.cells[col];
        if (!overwritable(cell, cell)) {
            return false;
        }
        StoredCell written;
        written.content = letter;
        written.style = style;
        cell = written;
        run.styles |= style;
        run.col = col + 1;
        return true;
    }
    // Closes a run, leaving the screen as print_plain() of each of its letters would have.
    void end_letters(LetterRun& run) noexcept {
        if (run.row == nullptr) {
            return;
        }
        if (run.col != run.start) {
            printed(*run.row, run.col - 1, run.col, run.styles != 0);
        }
        run.row = nullptr;
    }
    void append_to_cluster(std::uint16_t row, std::uint16_t col, char32_t code_point);
    // The last printed cell becomes a wide one (a cluster that turned out to take two columns):
    // it takes the next cell as its tail, or moves to the next row when it stood in the last
    // column.
    void widen_last(bool insert_mode);
    void wrap_line(); // autowrap: soft-wrap the row and go to the start of the next one
    // The pending wrap before a character is printed: carried out, or dropped where autowrap
    // was reset since it came (the character then goes over the last column).
    void settle_pending_wrap() {
        if (cursor.autowrap) {
            wrap_line();
        } else {
            cursor.pending_wrap = false;
        }
    }
    // The cell the last printed character landed in, for joining combining marks.
    bool last_valid = false;
    std::uint16_t last_row = 0;
    std::uint16_t last_col = 0;

    // Cursor motion. All of these clear a pending wrap, but a tab that does not move.
    void move_to(std::uint16_t row, std::uint16_t col); // CUP, HVP (origin-relative)
    void move_to_column(std::uint16_t col);             // CHA, HPA
    void move_to_row(std::uint16_t row);                // VPA
    void move_up(std::uint16_t count);                  // CUU, CPL
    void move_down(std::uint16_t count);                // CUD, CNL
    void move_row_relative(std::uint16_t count);        // VPR
    void move_right(std::uint16_t count);               // CUF
    void move_column_relative(std::uint16_t count);     // HPR
    void move_left(std::uint16_t count);                // CUB, BS
    void carriage_return();                             // CR
    void index();                                       // IND, LF, VT, FF, NEL
    void reverse_index();                               // RI
    void tab_forward(std::uint16_t count);              // HT, CHT
    void tab_backward(std::uint16_t count);             // CBT
    void set_tab_stop();                                // HTS
    void clear_tab_stop(bool all);                      // TBC
    void reset_tab_stops();
    void save_cursor();    // DECSC, SCOSC, 1048
    void restore_cursor(); // DECRC, SCORC, 1048

    // Editing, inside the margins.
    void insert_blank_cells(std::uint16_t count); // ICH
    void delete_cells(std::uint16_t count);       // DCH
    void erase_cells(std::uint16_t count);        // ECH
    void insert_lines(std::uint16_t count);       // IL
    void delete_lines(std::uint16_t count);       // DL
    void scroll_up(std::uint16_t count);          // SU, and index at the bottom margin
    void scroll_down(std::uint16_t count);        // SD, and reverse index at the top margin
    // ED / DECSED and EL / DECSEL; `selective` leaves protected cells alone.
    void erase_in_display(int how, bool selective);
    void erase_in_line(int how, bool selective);
    void fill_with(char32_t code_point); // DECALN
    void clear_all();

    void set_scrolling_region(std::uint16_t top, std::uint16_t bottom);   // DECSTBM, 0-based
    void set_horizontal_margins(std::uint16_t left, std::uint16_t right); // DECSLRM, 0-based
    void reset_margins();
    // The margins and tab stops of `other`, the same size: they are the terminal's, and the
    // screen switched to takes them over.
    void take_layout(const Screen& other);

    // Resizing: the primary screen re-wraps soft-wrapped lines, the alternate one crops.
    void resize_reflow(std::uint16_t cols, std::uint16_t rows);
    void resize_crop(std::uint16_t cols, std::uint16_t rows);

    // The history rows dropped by trimming to the budget since the last call.
    std::uint64_t take_trimmed() noexcept;
    void clear_history();

    StoredCell blank_cell() const; // erased cell: empty, with the pen's background
    // What printed cells take; the table is asked only when the pen changed since last time.
    std::uint16_t pen_style() const {
        const Pen& pen = cursor.pen;
        return cached_style(pen_cache_, pen.fg, pen.bg, pen.attributes);
    }
    std::uint16_t style_of(const Style& style) const;
    bool is_blank(const StoredCell& cell) const noexcept;      // empty, default background
    std::size_t used_length_of(const Row& row) const noexcept; // up to its last non-blank cell
    // Style collection: which styles the cells use, and moving them to their new indices.
    void mark_styles(std::vector<std::uint8_t>& used) const noexcept;
    void remap_styles(const std::vector<std::uint16_t>& moved) noexcept;

    // Lines (history and active) pushed into history by the last operations, for the viewport.
    std::uint64_t pushed_to_history = 0;

private:
    void release_cells(Row& row, std::size_t first, std::size_t last) noexcept; // [first, last)
    void erase_cells_in_row(Row& row, std::size_t first, std::size_t last, bool selective);
    void repair_wide_edges(Row& row, std::size_t first, std::size_t last) noexcept;
    void push_history(Row& row);
    void push_history(Row& row, std::size_t used);
    void retire_row(Row& row, bool to_history, StoredCell blank);
    void reset_row(Row& row, StoredCell fill) noexcept;
    void scroll_region_up(std::uint16_t top, std::uint16_t count);
    void scroll_region_down(std::uint16_t top, std::uint16_t count);
    bool cursor_in_vertical_margins() const noexcept {
        return cursor.row >= top && cursor.row <= bottom;
    }
    bool cursor_in_horizontal_margins() const noexcept {
        return cursor.col >= left && cursor.col <= right;
    }
    bool full_width() const noexcept { return left == 0 && right == cols_ - 1; }
    // Active row `index`: the screen's rows in their current order, so scrolling moves entries
    // of order_ instead of rows. The order is a window of rows_ entries from order_base_ into
    // order_, which has room for as many again: a whole-screen scroll appends the rows that left
    // the top and moves the window instead of shifting every entry.
    Row& line(std::size_t index) noexcept { return lines_[order_[order_base_ + index]]; }
    // Moves the top `count` rows to the bottom (all rows take part).
    void rotate_all_up(std::size_t count) noexcept;
    void normalize(); // the rows back into screen order, for code that rebuilds them
    void reset_order();

    std::uint16_t cols_;
    std::uint16_t rows_;
    std::vector<Row> lines_;
    std::vector<std::uint16_t> order_;
    std::size_t order_base_ = 0;
    std::vector<bool> tab_stops_;
    ClusterPool& pool_;
    StyleTable& styles_;
    History* history_;
    // The pen's and the erase colour's last styles, so printing rarely reaches the table.
    struct StyleCache {
        Style style;
        std::uint32_t index = 0;
        bool valid = false;
    };
    // Printing and erasing ask for the same style over and over. Inline, and given the style's
    // parts: in coloured output the pen changes before nearly every printed cell.
    std::uint16_t cached_style(StyleCache& cache, CellColor fg, CellColor bg,
                               std::uint16_t attributes) const {
        if (cache.valid && cache.style.fg.bits == fg.bits && cache.style.bg.bits == bg.bits &&
            cache.style.attributes == attributes) {
            return cache.index;
        }
        const Style style{fg, bg, attributes};
        const std::uint16_t index = styles_.intern(style);
        cache.style = style;
        cache.index = index;
        cache.valid = true;
        return index;
    }
    mutable StyleCache pen_cache_;
    mutable StyleCache blank_cache_;
    // Renumbering a row's styles for history.
    std::vector<StoredCell> scratch_cells_;
    std::vector<Style> scratch_styles_;
    // For each table index, the stamp of the last row renumbered (top half) and the index the
    // style took in that row's list (bottom half).
    std::vector<std::uint32_t> local_index_;
    std::uint32_t stamp_ = 0;
    std::uint64_t trimmed_ = 0;
};

} // namespace korvan::vt::engine
