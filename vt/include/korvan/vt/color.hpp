#pragma once

// Colours as the engine stores and reports them.

#include <array>
#include <cstdint>

namespace korvan::vt {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr std::size_t kPaletteSize = 256;
using Palette = std::array<Rgb, kPaletteSize>;

// The xterm 256-colour table: the 16 ANSI colours, the 6x6x6 cube (levels 0, 95, 135, 175, 215,
// 255) and 24 greys (8 + 10k).
const Palette& default_palette() noexcept;

} // namespace korvan::vt
