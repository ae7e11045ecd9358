/*
 * Owns one terminal emulator together with the record of callbacks it reports to. Creation runs
 * the process-wide hooks, builds both objects on the heap, and links them with shims that keep
 * callback exceptions out of the emulator. After that, output bytes pass through a filter into the
 * emulator, and the queries read the emulator's state back, turning empty or missing values into
 * absent ones. Teardown must cut the link before either object goes, because the shims hold a
 * plain pointer to the record.
 */
#include <korvan/base/utf8.hpp>
#include <korvan/vt/kitty_graphics.hpp>
#include <korvan/vt/png.hpp>
#include <korvan/vt/terminal.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace korvan::vt {
namespace {

// Process-wide hooks every terminal needs before its first use (the PNG decoder of the graphics
// state registers here). Run once; the answer is kept and a non-zero answer fails every later
// construction.
std::int32_t register_process_hooks() noexcept {
    return register_png_decoder();
}

// Concurrent first callers wait inside call_once until the hooks have run, so each of them reads
// the finished result and not the initial 0.
std::int32_t process_hooks_result() noexcept {
    static std::once_flag once;
    static std::int32_t result = 0;
    std::call_once(once, [] { result = register_process_hooks(); });
    return result;
}

// Render states compare this id to notice that they are given another terminal. Only uniqueness
// matters, so relaxed increments are enough.
std::atomic<std::uint64_t> next_terminal_id{1};

// Calls a callable the system handed in; nothing it throws may reach the emulator.
template <class Callable, class... Args>
void call_guarded(const Callable& callable, Args&&... args) noexcept {
    if (!callable) {
        return;
    }
    try {
        callable(std::forward<Args>(args)...);
    } catch (...) {
        // A failing callback loses its one event; the terminal goes on.
    }
}

// Empty text counts as absent, so callers cannot tell a title that was never set from one set to
// nothing.
std::optional<std::string> text_or_absent(std::string_view bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    return base::to_valid_utf8(bytes);
}

} // namespace

std::expected<Terminal, VtError> Terminal::create(std::uint16_t cols, std::uint16_t rows,
                                                  std::uint64_t max_scrollback,
                                                  TerminalCallbacks callbacks) {
    const std::int32_t hooks = process_hooks_result();
    if (hooks != 0) {
        return std::unexpected(VtError::from_code(hooks));
    }
    std::unique_ptr<Emulator> emulator;
    std::unique_ptr<TerminalCallbacks> record;
    try {
        // A zero dimension is raised to 1: a request for 0 by 24 makes a grid of 1 by 24.
        emulator = std::make_unique<Emulator>(std::max<std::uint16_t>(cols, 1),
                                              std::max<std::uint16_t>(rows, 1), max_scrollback);
        record = std::make_unique<TerminalCallbacks>(std::move(callbacks));
    } catch (const std::bad_alloc&) {
        return std::unexpected(VtError::out_of_memory());
    }
    const std::uint64_t id = next_terminal_id.fetch_add(1, std::memory_order_relaxed);
    // The shims capture the address of the heap record, not of the Terminal, so they stay valid
    // when the Terminal is moved.
    TerminalCallbacks* const user = record.get();
    EmulatorCallbacks shims;
    shims.write_back = [user](std::string_view bytes) { call_guarded(user->write_back, bytes); };
    shims.bell = [user] { call_guarded(user->on_event5); };
    shims.title_changed = [user] { call_guarded(user->on_event2); };
    // Replies are only built while the system supplied a write-back.
    if (!user->write_back) {
        shims.write_back = nullptr;
    }
    emulator->set_callbacks(std::move(shims));
    try {
        emulator->set_graphics_sink(std::make_unique<KittyGraphics>(kKittyImageStorageLimit));
    } catch (const std::bad_alloc&) {
        return std::unexpected(VtError::out_of_memory());
    }
    return Terminal(std::move(emulator), std::move(record), id);
}

Terminal::Terminal(std::unique_ptr<Emulator> emulator, std::unique_ptr<TerminalCallbacks> callbacks,
                   std::uint64_t id)
    : emulator_(std::move(emulator)), callbacks_(std::move(callbacks)), id_(id) {}

// The source is left without an emulator. It may be destroyed or assigned to, but the other
// methods dereference the emulator unchecked.
Terminal::Terminal(Terminal&& other) noexcept = default;

Terminal& Terminal::operator=(Terminal&& other) noexcept {
    if (this != &other) {
        // The old emulator has to go while its own record still exists. Without the
        // self-assignment test above, this call would destroy the very state about to be moved.
        // The id travels along, so a render state still recognises the terminal.
        release();
        emulator_ = std::move(other.emulator_);
        callbacks_ = std::move(other.callbacks_);
        id_ = other.id_;
        filter_ = other.filter_;
        scratch_ = std::move(other.scratch_);
    }
    return *this;
}

Terminal::~Terminal() {
    release();
}

void Terminal::release() noexcept {
    if (emulator_) {
        // No callback may reach the record while the emulator goes away.
        emulator_->set_callbacks({});
    }
    // The emulator goes first, since the record is what its callbacks pointed to.
    emulator_.reset();
    callbacks_.reset();
}

void Terminal::write(std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    // The filter may return bytes that live in the scratch buffer, so the buffer is left alone
    // until the emulator has taken them.
    emulator_->write(filter_.apply(bytes, scratch_));
    // A large rewrite should not pin its buffer.
    if (scratch_.capacity() > 256 * 1024) {
        // Swapping with a fresh string gives the memory back, which clear() would not do. A
        // capacity of exactly 262144 bytes is still kept for the next write.
        std::string().swap(scratch_);
    }
}

std::expected<void, VtError> Terminal::resize(std::uint16_t cols, std::uint16_t rows,
                                              std::uint32_t cell_width_px,
                                              std::uint32_t cell_height_px) {
    try {
        emulator_->resize(std::max<std::uint16_t>(cols, 1), std::max<std::uint16_t>(rows, 1),
                          cell_width_px, cell_height_px);
    } catch (const std::bad_alloc&) {
        return std::unexpected(VtError::out_of_memory());
    }
    return {};
}

void Terminal::scroll_to_bottom() {
    emulator_->scroll_viewport_to_bottom();
}

void Terminal::scroll_viewport(std::int64_t delta) {
    emulator_->scroll_viewport_by(delta);
}

bool Terminal::mode(std::uint16_t number, bool ansi) const {
    const ModeKey key = ansi ? ModeKey::ansi(number) : ModeKey::dec(number);
    // A mode the emulator has no value for reads as off. ANSI and DEC numbers are separate spaces,
    // so the same number can mean two different modes.
    return emulator_->mode(key).value_or(false);
}

std::uint16_t Terminal::cols() const {
    return emulator_->cols();
}

std::uint16_t Terminal::rows() const {
    return emulator_->rows();
}

std::optional<CursorPosition> Terminal::cursor_position() const {
    const ActivePoint cursor = emulator_->cursor();
    return CursorPosition{cursor.col, cursor.row};
}

std::optional<std::string> Terminal::title() const {
    return text_or_absent(emulator_->title());
}

std::optional<std::string> Terminal::pwd() const {
    return text_or_absent(emulator_->pwd());
}

std::optional<Scrollbar> Terminal::scrollbar() const {
    const Scrollbar bar = emulator_->scrollbar();
    if (bar.total == 0 || bar.len == 0) {
        return std::nullopt;
    }
    return bar;
}

void Terminal::set_default_colors(std::optional<Rgb> foreground, std::optional<Rgb> background,
                                  std::optional<Rgb> cursor) {
    // An absent colour leaves the emulator's present default in place; it does not reset it.
    if (foreground) {
        emulator_->set_default_foreground(*foreground);
    }
    if (background) {
        emulator_->set_default_background(*background);
    }
    if (cursor) {
        emulator_->set_default_cursor_color(*cursor);
    }
}

void Terminal::set_palette(const std::array<std::optional<Rgb>, kPaletteSize>& colors) {
    // Entries left absent fall back to the built-in palette, not to the one set before, so a call
    // with no colours at all restores the defaults.
    Palette palette = default_palette();
    for (std::size_t i = 0; i < kPaletteSize; ++i) {
        if (colors[i]) {
            palette[i] = *colors[i];
        }
    }
    emulator_->set_base_palette(palette);
}

KittyGraphics* Terminal::kitty_graphics() noexcept {
    // Gives null when the installed sink is of another type, so callers need to test the result.
    return dynamic_cast<KittyGraphics*>(emulator_->graphics_sink());
}

const KittyGraphics* Terminal::kitty_graphics() const noexcept {
    return dynamic_cast<const KittyGraphics*>(emulator_->graphics_sink());
}

std::optional<std::string> Terminal::selection_text(std::uint16_t start_col,
                                                    std::uint16_t start_row, std::uint16_t end_col,
                                                    std::uint16_t end_row) const {
    // The arguments come column first, but the point takes the row first. Rows count within the
    // viewport, so the same numbers can select other text after scrolling.
    const auto start = emulator_->grid_ref(ViewportPoint{start_row, start_col});
    const auto end = emulator_->grid_ref(ViewportPoint{end_row, end_col});
    // Either end outside the grid gives no value, which differs from a selection that is valid but
    // holds empty text.
    if (!start || !end) {
        return std::nullopt;
    }
    const std::string text = emulator_->plain_text(*start, *end, {.unwrap = true, .trim = true});
    return base::to_valid_utf8(text);
}

} // namespace korvan::vt
