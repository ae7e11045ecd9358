#pragma once

// The seam between the emulator (parser and screens) and the kitty graphics state. The emulator
// recognises a complete graphics command (APC starting with 'G') and tells the graphics state
// about everything that moves placements relative to the screen; the graphics state keeps images
// and placements and answers. Neither side knows the other's internals.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvan::vt {

// Where the emulator stands when a command or an event reaches the graphics state.
struct GraphicsContext {
    std::uint16_t cols = 0; // screen size in cells
    std::uint16_t rows = 0;
    std::uint32_t cell_width_px = 0; // from the last resize; 0 while unknown
    std::uint32_t cell_height_px = 0;
    std::uint16_t cursor_col = 0; // active area, 0-based
    std::uint16_t cursor_row = 0;
    // Absolute line number of active row 0 on the current screen. It only grows: every line that
    // scrolls off the top adds one, so a placement anchored to an absolute line keeps its place in
    // history. Row r of the active area is line screen_top_line + r.
    std::uint64_t screen_top_line = 0;
    // Absolute line number of the viewport's top row (equal to screen_top_line when the viewport
    // is at the bottom, smaller when the user has scrolled back).
    std::uint64_t viewport_top_line = 0;
    // Absolute line number of the oldest line still kept (history included).
    std::uint64_t oldest_line = 0;
    bool alternate_screen = false;
    // Replies are only produced while the terminal has a write-back; without one the graphics
    // state still acts on commands but must not build replies.
    bool replies_enabled = false;
};

struct GraphicsResult {
    // Complete reply bytes (ESC _ G ... ESC \), or empty.
    std::string reply;
    // Cursor movement asked for by a display command: the emulator moves the cursor right by
    // cursor_cols and down by cursor_rows (scrolling as a line feed would).
    std::uint32_t cursor_cols = 0;
    std::uint32_t cursor_rows = 0;
};

enum class GraphicsEvent : std::uint8_t {
    output_scrolled,   // lines scrolled off the top (screen_top_line grew)
    viewport_scrolled, // the user scrolled the viewport (viewport_top_line changed)
    resized,           // grid or cell pixel size changed
    screen_switched,   // primary <-> alternate (alternate_screen tells which is now active)
    display_erased,    // ED 2/3 or RIS cleared the screen's placements' rows
    history_trimmed,   // oldest lines were dropped (oldest_line grew)
    reset,             // RIS: forget everything
};

class GraphicsSink {
public:
    virtual ~GraphicsSink() = default;
    // One complete command: `body` is every byte after the 'G' up to, not including, the string
    // terminator (control data, then optionally ';' and the base64 payload).
    virtual GraphicsResult graphics_command(std::string_view body,
                                            const GraphicsContext& context) = 0;
    virtual void graphics_event(GraphicsEvent event, const GraphicsContext& context) = 0;
};

} // namespace korvan::vt
