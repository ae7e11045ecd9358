#pragma once

// One emulated terminal as the terminal object and the view use it: creation with the system's
// settings, feeding output, size, viewport, modes, cursor, title, working directory, colours and
// selection text.

#include <korvan/vt/color.hpp>
#include <korvan/vt/emulator.hpp>
#include <korvan/vt/output_filter.hpp>
#include <korvan/vt/vt_error.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvan::vt {

class KittyGraphics;

struct TerminalCallbacks {
    // Every byte string the emulator produces for the program (its replies to queries).
    std::function<void(std::string_view)> write_back;
    // Notifications the system never supplies; they stay empty.
    std::function<void()> on_event5; // bell
    std::function<void()> on_event2; // title changed
};

struct CursorPosition {
    std::uint16_t col = 0;
    std::uint16_t row = 0;
    friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

// Bytes of decoded image data the graphics state keeps before it evicts images.
inline constexpr std::uint64_t kKittyImageStorageLimit = 10'000'000;

class Terminal {
public:
    static std::expected<Terminal, VtError> create(std::uint16_t cols, std::uint16_t rows,
                                                   std::uint64_t max_scrollback,
                                                   TerminalCallbacks callbacks);
    Terminal(Terminal&& other) noexcept;
    Terminal& operator=(Terminal&& other) noexcept;
    ~Terminal();

    void write(std::string_view bytes);
    std::expected<void, VtError> resize(std::uint16_t cols, std::uint16_t rows,
                                        std::uint32_t cell_width_px, std::uint32_t cell_height_px);
    void scroll_to_bottom();
    void scroll_viewport(std::int64_t delta);

    // DEC private mode (ansi false) or ANSI mode (ansi true); false for an unknown mode.
    bool mode(std::uint16_t number, bool ansi) const;
    std::uint16_t cols() const;
    std::uint16_t rows() const;
    std::optional<CursorPosition> cursor_position() const;
    std::optional<std::string> title() const;
    std::optional<std::string> pwd() const;
    std::optional<Scrollbar> scrollbar() const;

    void set_default_colors(std::optional<Rgb> foreground, std::optional<Rgb> background,
                            std::optional<Rgb> cursor);
    void set_palette(const std::array<std::optional<Rgb>, kPaletteSize>& colors);

    // Plain text of the viewport cells from (start_col, start_row) to (end_col, end_row)
    // inclusive, soft-wrapped rows unwrapped and trailing space trimmed; absent when a point lies
    // outside the viewport.
    std::optional<std::string> selection_text(std::uint16_t start_col, std::uint16_t start_row,
                                              std::uint16_t end_col, std::uint16_t end_row) const;

    // The kitty graphics state (installed at creation); null only if something replaced it.
    KittyGraphics* kitty_graphics() noexcept;
    const KittyGraphics* kitty_graphics() const noexcept;

    // Identity number: unique within the process, counted from 1.
    std::uint64_t id() const noexcept { return id_; }

    // The engine underneath, for the render state, the key encoder and the graphics state.
    Emulator& emulator() noexcept { return *emulator_; }
    const Emulator& emulator() const noexcept { return *emulator_; }

private:
    Terminal(std::unique_ptr<Emulator> emulator, std::unique_ptr<TerminalCallbacks> callbacks,
             std::uint64_t id);
    void release() noexcept;

    std::unique_ptr<Emulator> emulator_;
    // In its own heap block: the emulator's callbacks point at it, so it must not move while the
    // emulator lives.
    std::unique_ptr<TerminalCallbacks> callbacks_;
    std::uint64_t id_ = 0;
    OutputFilter filter_;
    std::string scratch_;
};

} // namespace korvan::vt
