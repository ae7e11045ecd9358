#pragma once

// PNG images for kitty graphics. The graphics state does not decode PNG itself: it calls the
// process-wide PNG decoder hook, which the terminal registers once (decode_png on libspng).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvan::vt {

// A decoded image: 8-bit RGBA, rows packed without gaps (width x height x 4 bytes).
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// Fills `image` and answers true, or answers false for data it cannot or will not decode.
using PngDecoder = bool (*)(std::span<const std::uint8_t> png, DecodedImage& image) noexcept;

// The hook the graphics state calls for PNG payloads; null until one is set. Setting answers 0.
int set_png_decoder(PngDecoder decoder) noexcept;
PngDecoder png_decoder() noexcept;

// Limits of decode_png on one image.
inline constexpr std::size_t png_max_input_bytes = 10'000'000;
inline constexpr std::uint64_t png_max_pixels = 2'500'000;
inline constexpr std::size_t png_max_output_bytes = 10'000'000; // also the decoder's memory cap

// The system's PNG decoder (libspng): the first frame, palettes, low bit depths and tRNS
// expanded, 16-bit samples reduced to 8, converted to RGBA. Refuses input outside the limits
// above and anything libspng refuses; never throws.
bool decode_png(std::span<const std::uint8_t> png, DecodedImage& image) noexcept;

// Sets decode_png as the PNG decoder hook the first time it is called in a process and answers
// the code that registration gave (0 for success) then and on every later call. Terminals call
// it before they are created and refuse to be created while it is not 0.
int register_png_decoder() noexcept;

} // namespace korvan::vt
