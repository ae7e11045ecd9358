// Size, viewport and frames: resizing, the viewport and scrollbar, the frame the render state
// copies, points and the plain text of a selection.

#include "engine/state.hpp"

#include <korvan/base/utf8.hpp>

#include <algorithm>

namespace korvan::vt::engine {

// Resizes both screens, whichever is showing. A change in cell pixel size alone leaves the grid
// untouched and only raises the graphics event.
void EmulatorState::resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t cell_width_px,
                           std::uint32_t cell_height_px) {
    cols = std::max<std::uint16_t>(cols, 1);
    rows = std::max<std::uint16_t>(rows, 1);
    // The primary's size can stand for both screens because they are resized together below.
    const bool grid_changed = cols != primary_.cols() || rows != primary_.rows();
    const bool cells_changed = cell_width_px != cell_width_px_ || cell_height_px != cell_height_px_;
    cell_width_px_ = cell_width_px;
    cell_height_px_ = cell_height_px;
    if (grid_changed) {
        primary_.resize_reflow(cols, rows);
        alternate_.resize_crop(cols, rows);
        // What take_trimmed returns is discarded and the push count zeroed, so the resize isn't
        // taken for ordinary scrolling; the reported lines are set afresh below.
        primary_.take_trimmed();
        primary_.pushed_to_history = 0;
        // History may now be shorter. An offset left at 50 with 30 rows of history would make the
        // unsigned subtraction in scrollbar wrap.
        viewport_offset_ = std::min(viewport_offset_, history_rows());
        full_dirty = true;
        reported_top_line_ = screen_->top_line();
        reported_oldest_line_ = reported_top_line_ - history_rows();
    }
    if (grid_changed || cells_changed) {
        graphics_event(GraphicsEvent::resized);
    }
}

// Distances past the oldest row stop there, so the largest value scrolls to the top. An unchanged
// offset returns early, without a redraw or an event.
void EmulatorState::scroll_viewport_to(std::uint64_t offset_from_bottom) {
    const std::uint64_t offset = std::min(offset_from_bottom, history_rows());
    if (offset == viewport_offset_) {
        return;
    }
    viewport_offset_ = offset;
    full_dirty = true;
    graphics_event(GraphicsEvent::viewport_scrolled);
}

// The offset is turned round to count from the oldest row: 100 history rows, 24 screen rows and a
// viewport 10 back give 124, 90 and 24.
Scrollbar EmulatorState::scrollbar() const noexcept {
    const std::uint64_t history = history_rows();
    return {history + screen_->rows(), history - viewport_offset_, screen_->rows()};
}

std::optional<RowView> EmulatorState::row_at_line(std::uint64_t line) const noexcept {
    const Screen& screen = *screen_;
    const std::uint64_t top = screen.top_line();
    if (line >= top) {
        if (line - top >= screen.rows()) {
            return std::nullopt;
        }
        const Row& row = screen.row(static_cast<std::size_t>(line - top));
        return RowView{row.cells.data(), row.cells.size(), row.wrapped, row.has_clusters,
                       styles_.from_one()};
    }
    const History* history = screen.history();
    if (history == nullptr || line < history->first_line) {
        return std::nullopt;
    }
    // No upper check: the line is below top, and history is taken to run right up to top.
    return history->row(static_cast<std::size_t>(line - history->first_line));
}

// Brings a frame kept by the caller up to date, rewriting only changed rows unless a full update
// is due. The engine's dirty marks are cleared at the end, so a second frame fed in turn would
// miss changes. The frame's own marks are raised here but not lowered.
void EmulatorState::update_frame(ScreenFrame& frame) {
    Screen& screen = *screen_;
    const std::uint16_t cols = screen.cols();
    const std::uint16_t rows = screen.rows();
    const bool full = full_dirty || screen.all_dirty || frame.cols != cols || frame.rows != rows ||
                      frame.lines.size() != rows;
    frame.cols = cols;
    frame.rows = rows;
    frame.lines.resize(rows);

    // Cursor.
    const Cursor& cursor = screen.cursor;
    frame.cursor_visible = dec_modes_.test(25);
    frame.cursor_blinking = dec_modes_.test(12);
    frame.cursor_shape = cursor_shape_;
    // A cursor on row 20 with the viewport 10 back would be on row 30, out of view in 24 rows.
    const std::uint64_t cursor_viewport_row = std::uint64_t{cursor.row} + viewport_offset_;
    frame.cursor_in_viewport = cursor_viewport_row < rows;
    frame.cursor = {static_cast<std::uint16_t>(frame.cursor_in_viewport ? cursor_viewport_row : 0),
                    cursor.col};
    // Indexed by viewport row, while screen.dirty goes by screen row. Dirty rows below the
    // viewport are skipped though their marks are cleared too; scrolling to them later forces a
    // full update.
    std::vector<std::uint8_t> wanted(screen.dirty.size(), 0);
    for (std::size_t r = 0; r < screen.dirty.size(); ++r) {
        const std::uint64_t viewport_row = r + viewport_offset_;
        if (screen.dirty[r] != 0 && viewport_row < rows) {
            wanted[static_cast<std::size_t>(viewport_row)] = 1;
        }
    }
    const std::optional<ViewportPoint> shown = frame.cursor_visible && frame.cursor_in_viewport
                                                   ? std::optional(frame.cursor)
                                                   : std::nullopt;
    // A moved, hidden or newly shown cursor needs both its old and its new row redrawn, even if
    // their text is unchanged.
    if (shown.has_value() != frame_cursor_.has_value() ||
        (shown && (shown->row != frame_cursor_->row || shown->col != frame_cursor_->col))) {
        if (frame_cursor_ && frame_cursor_->row < rows) {
            wanted[frame_cursor_->row] = 1;
        }
        if (shown) {
            wanted[shown->row] = 1;
        }
        frame_cursor_ = shown;
    }

    // With top 130 and offset 10 this is 120: frame rows 0 to 9 come from history, the rest from
    // the screen.
    const std::uint64_t viewport_top = screen.top_line() - viewport_offset_;
    bool any = false;
    for (std::size_t r = 0; r < rows; ++r) {
        if (!full && wanted[r] == 0) {
            continue;
        }
        any = true;
        FrameRow& out = frame.lines[r];
        out.dirty = true;
        out.clusters.clear();
        const std::optional<RowView> source = row_at_line(viewport_top + r);
        if (!source) {
            out.cells.assign(cols, Cell{});
            continue;
        }
        // A stored row's length can differ from the grid width: extra cells are cut off, and
        // missing ones are blanked below so that a reused frame keeps no stale cells.
        const std::size_t n = std::min<std::size_t>(source->size, cols);
        out.cells.resize(cols);
        for (std::size_t c = 0; c < n; ++c) {
            const StoredCell stored = source->cell(c);
            const Style& style = source->style(stored.style);
            Cell& cell = out.cells[c];
            cell.content = stored.content;
            cell.fg = style.fg;
            cell.bg = style.bg;
            cell.attributes = style.attributes;
            cell.wide = stored.wide;
            cell.has_cluster = stored.has_cluster;
        }
        std::fill(out.cells.begin() + static_cast<std::ptrdiff_t>(n), out.cells.end(), Cell{});
        if (source->has_clusters) {
            for (std::size_t c = 0; c < n; ++c) {
                Cell& cell = out.cells[c];
                if (cell.has_cluster) {
                    // Until now content was a pool id. The frame gets its own copy of the text,
                    // and content becomes the first code point.
                    const std::u32string& cluster = pool_.get(cell.content);
                    out.clusters.emplace_back(static_cast<std::uint16_t>(c), cluster);
                    cell.content = cluster.empty() ? 0 : cluster.front();
                }
            }
        }
    }
    if (full) {
        frame.dirty = DirtyKind::full;
    } else if (any && frame.dirty == DirtyKind::clean) {
        frame.dirty = DirtyKind::partial;
    }

    frame.palette = palette;
    frame.base_palette = base_palette;
    frame.foreground = foreground;
    frame.background = background;
    // Only the frame's copies are swapped, so the engine's colours stay as set.
    if (dec_modes_.test(5)) { // DECSCNM: the default colours trade places
        std::swap(frame.foreground, frame.background);
    }
    frame.cursor_color = cursor_color;

    std::fill(screen.dirty.begin(), screen.dirty.end(), 0);
    screen.all_dirty = false;
    full_dirty = false;
}

std::optional<GridRef> EmulatorState::grid_ref_viewport(ViewportPoint point) const noexcept {
    const Screen& screen = *screen_;
    if (point.row >= screen.rows() || point.col >= screen.cols()) {
        return std::nullopt;
    }
    return GridRef{screen.top_line() - viewport_offset_ + point.row, point.col};
}

std::optional<GridRef> EmulatorState::grid_ref_active(ActivePoint point) const noexcept {
    const Screen& screen = *screen_;
    if (point.row >= screen.rows() || point.col >= screen.cols()) {
        return std::nullopt;
    }
    return GridRef{screen.top_line() + point.row, point.col};
}

std::optional<ScreenPoint> EmulatorState::screen_point(GridRef ref) const noexcept {
    const std::uint64_t oldest = screen_->top_line() - history_rows();
    if (!row_at_line(ref.line) || ref.line < oldest) {
        return std::nullopt;
    }
    return ScreenPoint{ref.line - oldest, ref.col};
}

// Takes the ends in either order, both inclusive. If any line in the range is no longer held, the
// whole result is empty rather than partial.
std::string EmulatorState::plain_text(GridRef start, GridRef end, TextOptions options) const {
    if (end.line < start.line || (end.line == start.line && end.col < start.col)) {
        std::swap(start, end);
    }
    std::string out;
    std::string row_text;
    const auto trim = [&](std::string& text) {
        if (!options.trim) {
            return;
        }
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
            text.pop_back();
        }
    };
    for (std::uint64_t line = start.line; line <= end.line; ++line) {
        const std::optional<RowView> row = row_at_line(line);
        if (!row) {
            return {};
        }
        const std::size_t first = line == start.line ? start.col : 0;
        const std::size_t last = line == end.line ? std::size_t{end.col} + 1 : screen_->cols();
        for (std::size_t c = first; c < last; ++c) {
            if (c >= row->size) {
                row_text.push_back(' ');
                continue;
            }
            const StoredCell cell = row->cell(c);
            // Spacers hold no text of their own beside a wide character, so they must not add a
            // space.
            if (cell.wide == WideKind::spacer_tail || cell.wide == WideKind::spacer_head) {
                continue;
            }
            if (cell.has_cluster) {
                for (const char32_t cp : pool_.get(cell.content)) {
                    base::append_utf8(row_text, cp);
                }
            } else if (cell.content == 0) {
                row_text.push_back(' ');
            } else {
                base::append_utf8(row_text, cell.content);
            }
        }
        // A wrapped row runs on into the next without a newline, and keeps its trailing blanks, as
        // they may be spaces between words.
        const bool joined = options.unwrap && row->wrapped && line != end.line;
        if (!joined) {
            trim(row_text);
        }
        out += row_text;
        row_text.clear();
        if (line != end.line && !joined) {
            out.push_back('\n');
        }
    }
    return out;
}

} // namespace korvan::vt::engine
