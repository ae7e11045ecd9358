// The emulator state's core: construction, feeding, replies, the graphics state's events and the
// style collection.

#include "engine/state.hpp"

#include <utility>

namespace korvan::vt::engine {

// Both screens are handed the same cluster pool and style table, but only the primary one gets the
// history. pool_, styles_ and history_ must stay declared ahead of the screens, since members are
// built in declaration order.
EmulatorState::EmulatorState(std::uint16_t cols, std::uint16_t rows, std::uint64_t max_scrollback)
    : base_palette(default_palette()), palette(default_palette()), history_(pool_),
      primary_(cols, rows, pool_, styles_, &history_),
      alternate_(cols, rows, pool_, styles_, nullptr), screen_(&primary_) {
    history_.budget = max_scrollback;
    for (const std::uint16_t mode : {8, 25, 1036, 1039}) {
        dec_modes_.set(mode);
    }
    ansi_modes_.set(12); // SRM: no local echo
}

// With no write_back callback the answer is dropped; graphics_context() tells the graphics state
// so through replies_enabled.
void EmulatorState::reply(std::string_view bytes) {
    if (callbacks.write_back) {
        callbacks.write_back(bytes);
    }
}

std::uint64_t EmulatorState::history_rows() const noexcept {
    return screen_->history() != nullptr ? screen_->history()->size() : 0;
}

// Scrolling is announced after the whole chunk is parsed, so many scrolled lines give one event,
// unless apc_dispatch() has to announce them sooner.
void EmulatorState::write(std::string_view bytes) {
    parser_.feed(bytes, *this);
    emit_graphics_events();
}

void EmulatorState::emit_graphics_events() {
    Screen& screen = *screen_;
    const std::uint64_t pushed = std::exchange(screen.pushed_to_history, 0);
    const std::uint64_t trimmed = screen.take_trimmed();
    if (viewport_offset_ > 0 && (pushed > 0 || trimmed > 0)) {
        // Scrolled back: stay on the same content while it is kept.
        const std::uint64_t wanted = viewport_offset_ + pushed;
        // With an offset of 5 and 3 rows pushed the view moves to 8, or to 6 if only 6 rows of
        // history are left.
        viewport_offset_ = std::min(wanted, history_rows());
        full_dirty = true;
    }
    const std::uint64_t top = screen.top_line();
    // Lines are numbered absolutely: a top line of 120 above which 100 rows are kept makes 20 the
    // oldest.
    const std::uint64_t oldest = top - history_rows();
    if (top != reported_top_line_) {
        reported_top_line_ = top;
        graphics_event(GraphicsEvent::output_scrolled);
    }
    if (oldest != reported_oldest_line_) {
        reported_oldest_line_ = oldest;
        graphics_event(GraphicsEvent::history_trimmed);
    }
}

void EmulatorState::graphics_event(GraphicsEvent event) {
    if (graphics) {
        graphics->graphics_event(event, graphics_context());
    }
}

GraphicsContext EmulatorState::graphics_context() const noexcept {
    const Screen& screen = *screen_;
    GraphicsContext context;
    context.cols = screen.cols();
    context.rows = screen.rows();
    context.cell_width_px = cell_width_px_;
    context.cell_height_px = cell_height_px_;
    context.cursor_col = screen.cursor.col;
    context.cursor_row = screen.cursor.row;
    context.screen_top_line = screen.top_line();
    context.viewport_top_line = context.screen_top_line - viewport_offset_;
    context.oldest_line = context.screen_top_line - history_rows();
    context.alternate_screen = screen_ == &alternate_;
    context.replies_enabled = static_cast<bool>(callbacks.write_back);
    return context;
}

// Both screens index one style table, so the hidden one must be marked and remapped too. `moved`
// maps old indices to new: if only style 2 of 0 to 3 is unused, 3 becomes 2.
void EmulatorState::collect_styles() {
    std::vector<std::uint8_t> used(styles_.size(), 0);
    primary_.mark_styles(used);
    alternate_.mark_styles(used);
    const std::vector<std::uint16_t> moved = styles_.collect(used);
    primary_.remap_styles(moved);
    alternate_.remap_styles(moved);
}

} // namespace korvan::vt::engine
