#pragma once

// The terminal of one pane: the emulator, its render state, its key encoder and the backend that
// carries bytes to and from the program. It fixes the system's colours and scrollback, turns
// keystrokes and pasted text into bytes for the backend, keeps emulator and backend at one grid
// size, and produces the snapshot each frame draws. Used from one thread at a time.

#include <korvan/vt/key_encoder.hpp>
#include <korvan/vt/render_state.hpp>
#include <korvan/vt/terminal.hpp>
#include <korvan/vt/terminal_host.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::vt {

// The system's terminal colours and scrollback.
inline constexpr Rgb kTerminalForeground{0xCD, 0xC7, 0xE0};
inline constexpr Rgb kTerminalBackground{0x0B, 0x07, 0x16};
inline constexpr Rgb kTerminalCursor{0x60, 0xA5, 0xFA};
// Indices 0-15; 16-255 keep the standard 256-colour table.
inline constexpr std::array<Rgb, 16> kTerminalPalette{{
    {0x1B, 0x15, 0x30},
    {0xE8, 0x8A, 0x8A},
    {0x6F, 0xD4, 0x9A},
    {0xE8, 0xC4, 0x68},
    {0x60, 0xA5, 0xFA},
    {0xC4, 0xA1, 0xF5},
    {0x7F, 0xD3, 0xE6},
    {0xCD, 0xC7, 0xE0},
    {0x4A, 0x41, 0x66},
    {0xF2, 0xA7, 0xA7},
    {0x93, 0xE3, 0xB5},
    {0xF2, 0xD7, 0x8F},
    {0x93, 0xC5, 0xFD},
    {0xD8, 0xC0, 0xFA},
    {0xA6, 0xE4, 0xF0},
    {0xE6, 0xE2, 0xF2},
}};
inline constexpr std::uint64_t kTerminalScrollback = 10 * 1024 * 1024;

struct GridSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;

    friend bool operator==(const GridSize&, const GridSize&) = default;
};

class TerminalCore {
public:
    // Takes over `host`. With `answer_queries` the emulator's replies to queries go back to the
    // host; without it no reply is ever built. cols and rows are stored as given (the emulator
    // itself gets at least 1 of each).
    static std::expected<TerminalCore, TerminalError>
    create(TerminalHostHandle host, std::uint16_t cols, std::uint16_t rows, bool answer_queries);

    // The bytes a key name gives under the terminal's current modes; none when the name maps to
    // no key or the key encodes to nothing. `typed` is the text the platform's key event types
    // (see key_event_from_name).
    std::optional<std::string> encode_key(std::string_view name, std::string_view typed = {});
    // Encodes the key and, when that gives bytes, scrolls to the bottom and writes them to the
    // host; answers whether it did.
    bool send_key(std::string_view name);
    // Sends pasted text to the host (line breaks as CR, paste markers removed, bracketed while
    // the program has mode 2004 on), after scrolling to the bottom; an empty result sends nothing
    // and does not scroll. The text goes to the host as it is, to be prepared as it is written
    // (TerminalHost::write_paste), so a large paste costs the caller no pass over it.
    void paste(base::SharedBytes text);
    // The same for text the caller keeps: it is copied first.
    void paste(std::string_view text);
    // The same for text still on its way (TerminalHost::write_paste_later): the paste takes its
    // place among the writes now, bracketed as the modes are now, and the view goes to the
    // bottom now, before anyone knows whether the text will prove empty.
    void paste_later(std::unique_ptr<base::PendingBytes> text);

    // cols are raised to at least 2 and rows to 1. An unchanged grid with unchanged cell pixel
    // sizes does nothing; otherwise the emulator, then the host, is resized (a new cell size alone
    // too, so pixel sizes in window reports and the pty stay true). When the host fails the
    // emulator keeps the new size and the agreed size stays the old one, so the next resize to
    // the same size is tried again in full.
    std::expected<void, TerminalError> resize(std::uint16_t cols, std::uint16_t rows,
                                              std::uint32_t cell_width_px,
                                              std::uint32_t cell_height_px);

    std::expected<RenderSnapshot, TerminalError> snapshot();
    std::expected<std::vector<std::string>, TerminalError> screen_lines();

    // The emulator's size (not the agreed one).
    GridSize grid_size() const;
    // The size emulator and host last both accepted, or the size given at creation.
    GridSize agreed_size() const noexcept { return {cols_, rows_}; }

    Terminal& terminal() noexcept { return terminal_; }
    const Terminal& terminal() const noexcept { return terminal_; }
    const TerminalHostHandle& host() const noexcept { return host_; }

private:
    TerminalCore(Terminal terminal, RenderState render, KeyEncoder keys, TerminalHostHandle host,
                 std::uint16_t cols, std::uint16_t rows);

    // A paste known to send something.
    void send_paste(base::SharedBytes text);

    // Declared in the reverse of their release order: the terminal goes first (its write-back
    // holds a second handle on the host), then the render state, the key encoder and the host.
    TerminalHostHandle host_;
    KeyEncoder keys_;
    RenderState render_;
    Terminal terminal_;
    std::uint16_t cols_ = 0;
    std::uint16_t rows_ = 0;
    // The cell pixel sizes emulator and host last both accepted; 0 until the first resize.
    std::uint32_t cell_width_px_ = 0;
    std::uint32_t cell_height_px_ = 0;
};

} // namespace korvan::vt
