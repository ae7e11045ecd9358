/*
 * Hands nearly every call to one heap-allocated EmulatorState, which holds the screens, colours
 * and callbacks. Bytes enter through write, and the result leaves through update_frame, which
 * fills a frame the caller keeps, or through grid references that plain_text and screen_point turn
 * into text and positions. The little work done here is raising zero sizes, turning relative
 * scrolling into an absolute offset, and marking the frame fully dirty when a default colour
 * changes.
 */
#include "engine/state.hpp"

#include <algorithm>
#include <limits>
#include <memory>

namespace korvan::vt {

// Returns a view of one cell's text, empty for a blank cell. A lone code point is copied into
// `single` to give the view storage, so the view lasts only while `single` and this row stay
// unchanged. `col` isn't checked and must be below the cell count.
std::u32string_view FrameRow::code_points(std::uint16_t col, char32_t& single) const {
    const Cell& cell = cells[col];
    if (cell.has_cluster) {
        // The binary search needs clusters in column order, which update_frame provides by
        // appending them from left to right.
        const auto it = std::lower_bound(clusters.begin(), clusters.end(), col,
                                         [](const std::pair<std::uint16_t, std::u32string>& entry,
                                            std::uint16_t c) { return entry.first < c; });
        if (it != clusters.end() && it->first == col) {
            return it->second;
        }
    }
    if (cell.content == 0) {
        return {};
    }
    single = cell.content;
    return {&single, 1};
}

// A zero dimension becomes 1, so the grid always has at least one cell.
Emulator::Emulator(std::uint16_t cols, std::uint16_t rows, std::uint64_t max_scrollback)
    : state_(std::make_unique<engine::EmulatorState>(
          std::max<std::uint16_t>(cols, 1), std::max<std::uint16_t>(rows, 1), max_scrollback)) {}

Emulator::~Emulator() = default;

void Emulator::set_callbacks(EmulatorCallbacks callbacks) {
    state_->callbacks = std::move(callbacks);
}

void Emulator::set_graphics_sink(std::unique_ptr<GraphicsSink> sink) {
    state_->graphics = std::move(sink);
}

GraphicsSink* Emulator::graphics_sink() const noexcept {
    return state_->graphics.get();
}

GraphicsContext Emulator::graphics_context() const noexcept {
    return state_->graphics_context();
}

void Emulator::write(std::string_view bytes) {
    state_->write(bytes);
}

void Emulator::resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t cell_width_px,
                      std::uint32_t cell_height_px) {
    state_->resize(cols, rows, cell_width_px, cell_height_px);
}

std::uint16_t Emulator::cols() const noexcept {
    return state_->screen().cols();
}
std::uint16_t Emulator::rows() const noexcept {
    return state_->screen().rows();
}

void Emulator::scroll_viewport_to_bottom() {
    state_->scroll_viewport_to(0);
}

// Negative deltas go back into history. With total 124, len 24 and offset 90 the view is 10 rows
// back: -3 makes that 13, 4 makes it 6, and 15 stops at 0.
void Emulator::scroll_viewport_by(std::int64_t delta) {
    const Scrollbar bar = state_->scrollbar();
    const std::uint64_t offset = bar.total - bar.len - bar.offset; // rows back from the bottom
    if (delta < 0) {
        // Negating the smallest int64 would overflow, so it becomes the largest distance instead.
        const std::uint64_t back = delta == std::numeric_limits<std::int64_t>::min()
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : static_cast<std::uint64_t>(-delta);
        // The sum saturates rather than wrapping to a small offset; scroll_viewport_to then cuts
        // it to the history there is.
        state_->scroll_viewport_to(back > std::numeric_limits<std::uint64_t>::max() - offset
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : offset + back);
    } else {
        const auto forward = static_cast<std::uint64_t>(delta);
        state_->scroll_viewport_to(forward >= offset ? 0 : offset - forward);
    }
}

Scrollbar Emulator::scrollbar() const noexcept {
    return state_->scrollbar();
}

std::optional<bool> Emulator::mode(ModeKey key) const noexcept {
    return state_->mode(key);
}

KeyboardModes Emulator::keyboard_modes() const noexcept {
    return state_->keyboard_modes();
}

// Counted from the top of the live screen, however far the viewport is scrolled back.
ActivePoint Emulator::cursor() const noexcept {
    const engine::Cursor& cursor = state_->screen().cursor;
    return {cursor.row, cursor.col};
}

std::string_view Emulator::title() const noexcept {
    return state_->title;
}
std::string_view Emulator::pwd() const noexcept {
    return state_->pwd;
}

// Sets the base and the current colour together, so a different current colour is overwritten. The
// flag makes the next update_frame report a full change, since no row is marked for a colour.
void Emulator::set_default_foreground(Rgb color) {
    state_->base_foreground = color;
    state_->foreground = color;
    state_->full_dirty = true;
}

void Emulator::set_default_background(Rgb color) {
    state_->base_background = color;
    state_->background = color;
    state_->full_dirty = true;
}

void Emulator::set_default_cursor_color(Rgb color) {
    state_->base_cursor_color = color;
    state_->cursor_color = color;
    state_->full_dirty = true;
}

void Emulator::set_base_palette(const Palette& palette) {
    state_->base_palette = palette;
    state_->palette = palette;
    state_->full_dirty = true;
}

const Palette& Emulator::palette() const noexcept {
    return state_->palette;
}
const Palette& Emulator::base_palette() const noexcept {
    return state_->base_palette;
}
Rgb Emulator::foreground() const noexcept {
    return state_->foreground;
}
Rgb Emulator::background() const noexcept {
    return state_->background;
}
std::optional<Rgb> Emulator::cursor_color() const noexcept {
    return state_->cursor_color;
}

void Emulator::update_frame(ScreenFrame& frame) {
    state_->update_frame(frame);
}

std::optional<GridRef> Emulator::grid_ref(ViewportPoint point) const noexcept {
    return state_->grid_ref_viewport(point);
}

// Gives the same line as the viewport overload only while the viewport is at the bottom.
std::optional<GridRef> Emulator::grid_ref(ActivePoint point) const noexcept {
    return state_->grid_ref_active(point);
}

std::optional<ScreenPoint> Emulator::screen_point(GridRef ref) const noexcept {
    return state_->screen_point(ref);
}

std::string Emulator::plain_text(GridRef start, GridRef end, TextOptions options) const {
    return state_->plain_text(start, end, options);
}

} // namespace korvan::vt
