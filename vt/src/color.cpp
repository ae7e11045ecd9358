/*
 * Fills the 256-colour table in three adjoining runs, 0-15 ANSI, 16-231 a colour cube and 232-255
 * greys, and shares one read-only copy built on the first call.
 */
#include <korvan/vt/color.hpp>

namespace korvan::vt {
namespace {

Palette make_default_palette() {
    Palette palette{};
    // xterm's 16 ANSI colours.
    constexpr Rgb ansi[16] = {
        {0, 0, 0},       {205, 0, 0},   {0, 205, 0},   {205, 205, 0},
        {0, 0, 238},     {205, 0, 205}, {0, 205, 205}, {229, 229, 229},
        {127, 127, 127}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
        {92, 92, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
    };
    for (std::size_t i = 0; i < 16; ++i) {
        palette[i] = ansi[i];
    }
    constexpr std::uint8_t levels[6] = {0, 95, 135, 175, 215, 255};
    for (std::size_t i = 0; i < 216; ++i) {
        // Red varies slowest, blue fastest: index 110 has i = 94, so levels 2, 3, 4 give {135,
        // 175, 215}.
        palette[16 + i] = {levels[i / 36], levels[(i / 6) % 6], levels[i % 6]};
    }
    for (std::size_t i = 0; i < 24; ++i) {
        // Runs from 8 to 238, so the narrowing cast loses nothing.
        const auto grey = static_cast<std::uint8_t>(8 + 10 * i);
        palette[232 + i] = {grey, grey, grey};
    }
    return palette;
}

} // namespace

const Palette& default_palette() noexcept {
    // Concurrent first calls are safe: the language runs this initialiser once.
    static const Palette palette = make_default_palette();
    return palette;
}

} // namespace korvan::vt
