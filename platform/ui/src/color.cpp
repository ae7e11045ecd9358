/*
 * Converts colours between 8-bit RGB and HSL, with hue, saturation and lightness as fractions from
 * 0 to 1. The packed-hex helpers go through from_rgb8; to_rgba8 rebuilds each channel from a
 * piecewise ramp over the hue, then clamps and rounds it.
 */
#include <korvan/ui/color.hpp>

#include <algorithm>
#include <cmath>

namespace korvan::ui {

Hsla Hsla::from_rgb8(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8, float alpha) {
    const float r = r8 / 255.0f;
    const float g = g8 / 255.0f;
    const float b = b8 / 255.0f;
    const float max = std::max({r, g, b});
    const float min = std::min({r, g, b});
    const float l = (max + min) / 2;
    // Greys leave here, since the divisions below by the spread would divide by zero.
    if (max == min) {
        return {0, 0, l, alpha};
    }
    const float d = max - min;
    const float s = l > 0.5f ? d / (2 - max - min) : d / (max + min);
    float h = 0;
    if (max == r) {
        // Adding 6 keeps the hue from going negative when blue exceeds green: 0xff0080 gives about
        // -0.5 + 6 = 5.5, stored as 0.92.
        h = (g - b) / d + (g < b ? 6 : 0);
    } else if (max == g) {
        h = (b - r) / d + 2;
    } else {
        h = (r - g) / d + 4;
    }
    return {h / 6, s, l, alpha};
}

namespace {

float hue_to_channel(float p, float q, float t) {
    if (t < 0) {
        t += 1;
    }
    if (t > 1) {
        t -= 1;
    }
    if (t < 1.0f / 6) {
        return p + (q - p) * 6 * t;
    }
    if (t < 1.0f / 2) {
        return q;
    }
    if (t < 2.0f / 3) {
        return p + (q - p) * (2.0f / 3 - t) * 6;
    }
    return p;
}

std::uint8_t to_byte(float unit) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(unit, 0.0f, 1.0f) * 255.0f));
}

} // namespace

Rgba8 Hsla::to_rgba8() const {
    float r = l;
    float g = l;
    float b = l;
    if (s > 0) {
        const float q = l < 0.5f ? l * (1 + s) : l + s - l * s;
        const float p = 2 * l - q;
        // Red and blue sample the ramp a third of a turn either side of the hue. hue_to_channel
        // wraps only once, so h has to lie within 0 to 1.
        r = hue_to_channel(p, q, h + 1.0f / 3);
        g = hue_to_channel(p, q, h);
        b = hue_to_channel(p, q, h - 1.0f / 3);
    }
    return {to_byte(r), to_byte(g), to_byte(b), to_byte(a)};
}

Hsla rgb(std::uint32_t hex) {
    return rgba(hex, 1.0f);
}

Hsla rgba(std::uint32_t hex, float alpha) {
    // The casts keep the low byte of each shift, so bits above the lower 24 are ignored.
    return Hsla::from_rgb8(static_cast<std::uint8_t>(hex >> 16),
                           static_cast<std::uint8_t>(hex >> 8), static_cast<std::uint8_t>(hex),
                           alpha);
}

} // namespace korvan::ui
