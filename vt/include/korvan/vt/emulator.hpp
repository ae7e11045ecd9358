#pragma once

// The terminal-emulation engine: a byte-driven parser feeding a primary and an alternate screen
// with history, modes, colours and replies. It depends on no window, thread or I/O code; it talks
// outward only through EmulatorCallbacks (replies and notifications, all optional) and the
// graphics sink. One emulator is used by one thread at a time; callbacks run synchronously inside
// the call that triggers them.

#include <korvan/vt/cell.hpp>
#include <korvan/vt/color.hpp>
#include <korvan/vt/graphics_sink.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvan::vt {

namespace engine {
class EmulatorState;
}

struct EmulatorCallbacks {
    // Receives every byte string the emulator produces for the program (replies to queries).
    // Without it no reply is built.
    std::function<void(std::string_view)> write_back;
    std::function<void()> bell;          // BEL
    std::function<void()> title_changed; // OSC 0/2 and the title stack
};

// A mode as Emulator::mode looks it up: the mode number in the low 15 bits, bit 15 set for an ANSI
// mode (SM/RM) and clear for a DEC private mode (DECSET/DECRST).
struct ModeKey {
    std::uint16_t value = 0;

    static constexpr ModeKey dec(std::uint16_t number) noexcept {
        return {static_cast<std::uint16_t>(number & 0x7fff)};
    }
    static constexpr ModeKey ansi(std::uint16_t number) noexcept {
        return {static_cast<std::uint16_t>((number & 0x7fff) | 0x8000)};
    }
    constexpr bool is_ansi() const noexcept { return (value & 0x8000) != 0; }
    constexpr std::uint16_t number() const noexcept { return value & 0x7fff; }
};

// What the key encoder copies from the terminal before every key.
struct KeyboardModes {
    bool cursor_keys_application = false;   // DECCKM (DEC 1)
    bool keypad_application = false;        // DECKPAM / DECKPNM, DECNKM (DEC 66)
    bool backarrow_sends_backspace = false; // DECBKM (DEC 67): Backspace sends BS, not DEL
    bool meta_sends_escape = true;          // DEC 1036
    bool alt_sends_escape = true;           // DEC 1039
    std::uint8_t modify_other_keys = 0;     // CSI > 4 ; n m
    bool line_feed_new_line = false;        // LNM (ANSI 20): Enter sends CR LF
    std::uint8_t kitty_flags = 0;           // the current screen's kitty keyboard flags
};

// A cell of the viewport: row 0 is the top visible row.
struct ViewportPoint {
    std::uint16_t row = 0;
    std::uint16_t col = 0;
};

// A cell of the active area (the screen a program addresses): row 0 is the top row of the
// screen, whatever the viewport shows.
struct ActivePoint {
    std::uint16_t row = 0;
    std::uint16_t col = 0;
};

// A cell of everything kept: line 0 is the oldest line of history.
struct ScreenPoint {
    std::uint64_t line = 0;
    std::uint16_t col = 0;
};

// A resolved reference to a cell: an absolute line number of the current screen (the numbering of
// GraphicsContext, which only grows) and a column. Stays valid while the line is kept.
struct GridRef {
    std::uint64_t line = 0;
    std::uint16_t col = 0;

    friend bool operator==(const GridRef&, const GridRef&) = default;
};

struct Scrollbar {
    std::uint64_t total = 0;  // history rows plus active rows
    std::uint64_t offset = 0; // index of the viewport's top row, counted from the oldest row
    std::uint64_t len = 0;    // viewport rows
};

enum class CursorShape : std::uint8_t {
    bar = 0,
    block = 1,
    underline = 2,
    hollow_block = 3,
};

enum class DirtyKind : std::uint8_t {
    clean = 0,
    partial = 1, // the rows flagged dirty changed
    full = 2,    // redraw everything (resize, screen switch, viewport scroll, colours, clear)
};

// One viewport row as the frame holds it. Cells never carry cluster indices here: content is the
// first code point and cells with has_cluster find all their code points in `clusters`.
struct FrameRow {
    std::vector<Cell> cells;
    std::vector<std::pair<std::uint16_t, std::u32string>> clusters; // by column, ascending
    bool dirty = false;

    // The code points of the cell at `col`: its cluster, or its single code point (none when the
    // cell is empty).
    std::u32string_view code_points(std::uint16_t col, char32_t& single) const;
};

// A copy of what the viewport shows, refreshed by Emulator::update_frame. Dirty flags accumulate
// across updates until the reader clears them.
struct ScreenFrame {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    DirtyKind dirty = DirtyKind::full;
    std::vector<FrameRow> lines;
    Rgb background;
    Rgb foreground;
    std::optional<Rgb> cursor_color;
    CursorShape cursor_shape = CursorShape::block;
    bool cursor_blinking = false;
    bool cursor_visible = true;
    bool cursor_in_viewport = true;
    ViewportPoint cursor;
    Palette palette;
    Palette base_palette;
};

struct TextOptions {
    bool unwrap = true; // join soft-wrapped rows without a line break
    bool trim = true;   // drop trailing white space of every row
};

class Emulator {
public:
    // cols and rows of 0 are raised to 1. max_scrollback is the history's budget in bytes (see
    // vt/README.md); history stops growing past it, oldest rows first.
    Emulator(std::uint16_t cols, std::uint16_t rows, std::uint64_t max_scrollback);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    void set_callbacks(EmulatorCallbacks callbacks);
    // Installs the kitty graphics state; without one, graphics commands are consumed and ignored.
    void set_graphics_sink(std::unique_ptr<GraphicsSink> sink);
    GraphicsSink* graphics_sink() const noexcept;
    GraphicsContext graphics_context() const noexcept;

    // Feeds program output. Partial UTF-8, partial sequences and partial strings carry over to the
    // next call.
    void write(std::string_view bytes);

    // New grid and cell size; 0 columns or rows are raised to 1. The primary screen re-wraps
    // soft-wrapped lines to the new width; the alternate screen is cropped or extended.
    void resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t cell_width_px,
                std::uint32_t cell_height_px);

    std::uint16_t cols() const noexcept;
    std::uint16_t rows() const noexcept;

    // Viewport: negative deltas scroll towards older lines; clamped to history.
    void scroll_viewport_to_bottom();
    void scroll_viewport_by(std::int64_t delta);
    Scrollbar scrollbar() const noexcept;

    // Set or reset; absent for a mode the engine does not know.
    std::optional<bool> mode(ModeKey key) const noexcept;
    KeyboardModes keyboard_modes() const noexcept;

    // The cursor in the active area, 0-based; the column stays on the last column while a wrap is
    // pending.
    ActivePoint cursor() const noexcept;
    std::string_view title() const noexcept; // last OSC 0/2 title, raw bytes
    std::string_view pwd() const noexcept;   // last OSC 7 text, raw bytes

    // Colours the program starts from and returns to on reset (OSC 104/110/111/112, RIS).
    void set_default_foreground(Rgb color);
    void set_default_background(Rgb color);
    void set_default_cursor_color(Rgb color);
    void set_base_palette(const Palette& palette);
    const Palette& palette() const noexcept;      // current, after OSC 4
    const Palette& base_palette() const noexcept; // as last set
    Rgb foreground() const noexcept;
    Rgb background() const noexcept;
    std::optional<Rgb> cursor_color() const noexcept;

    // Copies the viewport into `frame`, merges dirty flags into it and clears the engine's own.
    void update_frame(ScreenFrame& frame);

    // Points and text.
    std::optional<GridRef> grid_ref(ViewportPoint point) const noexcept;
    std::optional<GridRef> grid_ref(ActivePoint point) const noexcept;
    std::optional<ScreenPoint> screen_point(GridRef ref) const noexcept;
    // The text from `start` to `end` inclusive in reading order (either order is accepted); empty
    // when a reference is no longer kept.
    std::string plain_text(GridRef start, GridRef end, TextOptions options) const;

private:
    std::unique_ptr<engine::EmulatorState> state_;
};

} // namespace korvan::vt
