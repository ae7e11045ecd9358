#pragma once

// Colours as hue, saturation, lightness and alpha, each 0..1. Views write sRGB hex values; the
// conversion is the standard RGB-to-HSL formula and its inverse.

#include <cstdint>

namespace korvan::ui {

struct Rgba8 {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 255;

    friend bool operator==(Rgba8, Rgba8) = default;
};

struct Hsla {
    float h = 0;
    float s = 0;
    float l = 0;
    float a = 0;

    static Hsla from_rgb8(std::uint8_t r, std::uint8_t g, std::uint8_t b, float alpha = 1.0f);
    Rgba8 to_rgba8() const;

    bool is_transparent() const { return !(a > 0); }
    Hsla with_alpha(float alpha) const { return {h, s, l, alpha}; }
    // The colour with its alpha multiplied, as an element's opacity does to what it draws.
    Hsla fade(float factor) const { return {h, s, l, a * factor}; }

    friend bool operator==(Hsla, Hsla) = default;
};

// 0xRRGGBB at alpha 1.
Hsla rgb(std::uint32_t hex);
// 0xRRGGBB at the given alpha.
Hsla rgba(std::uint32_t hex, float alpha);
inline Hsla transparent() {
    return {0, 0, 0, 0};
}

} // namespace korvan::ui
