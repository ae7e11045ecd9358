#include <korvan/vt/png.hpp>

#include <spng.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

namespace korvan::vt {
namespace {

std::atomic<PngDecoder> installed_decoder{nullptr};

std::uint32_t read_be32(const std::uint8_t* bytes) noexcept {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

struct ContextDeleter {
    void operator()(spng_ctx* context) const noexcept { spng_ctx_free(context); }
};

bool decode(std::span<const std::uint8_t> png, DecodedImage& image) {
    constexpr std::array<std::uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The header checks below read the signature, the first chunk's length and type, and the
    // IHDR width and height: 24 bytes.
    if (png.data() == nullptr || png.size() < 24 || png.size() > png_max_input_bytes) {
        return false;
    }
    const std::uint8_t* bytes = png.data();
    if (!std::equal(signature.begin(), signature.end(), bytes)) {
        return false;
    }
    if (read_be32(bytes + 8) != 13 || bytes[12] != 'I' || bytes[13] != 'H' || bytes[14] != 'D' ||
        bytes[15] != 'R') {
        return false;
    }
    const std::uint32_t width = read_be32(bytes + 16);
    const std::uint32_t height = read_be32(bytes + 20);
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (width == 0 || height == 0 || pixels > png_max_pixels) {
        return false;
    }

    std::unique_ptr<spng_ctx, ContextDeleter> context(spng_ctx_new(0));
    if (!context) {
        return false;
    }
    spng_ctx* ctx = context.get();
    if (spng_set_image_limits(ctx, width, height) != 0 ||
        spng_set_chunk_limits(ctx, png_max_output_bytes, png_max_output_bytes) != 0 ||
        spng_set_png_buffer(ctx, bytes, png.size()) != 0) {
        return false;
    }
    // The frame in the file's own sample format (16-bit samples and alpha count here) must stay
    // within the output limit too, as must the RGBA result.
    std::size_t native_size = 0;
    std::size_t rgba_size = 0;
    if (spng_decoded_image_size(ctx, SPNG_FMT_PNG, &native_size) != 0 ||
        spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &rgba_size) != 0) {
        return false;
    }
    if (native_size > png_max_output_bytes || rgba_size > png_max_output_bytes ||
        rgba_size != pixels * 4) {
        return false;
    }
    // libspng's RGBA8 output does the expansions in one step: palette entries, grey (g -> g, g,
    // g), tRNS as alpha, 16-bit samples by their high byte, opaque alpha 255 where none is given.
    std::vector<std::uint8_t> rgba(rgba_size);
    if (spng_decode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) {
        return false;
    }
    image.width = width;
    image.height = height;
    image.pixels = std::move(rgba);
    return true;
}

} // namespace

int set_png_decoder(PngDecoder decoder) noexcept {
    installed_decoder.store(decoder, std::memory_order_release);
    return 0;
}

PngDecoder png_decoder() noexcept {
    return installed_decoder.load(std::memory_order_acquire);
}

bool decode_png(std::span<const std::uint8_t> png, DecodedImage& image) noexcept {
    // An allocation failure (or anything else thrown) is a refusal, never the end of the program.
    try {
        return decode(png, image);
    } catch (...) {
        return false;
    }
}

int register_png_decoder() noexcept {
    // A function-local static is initialised once per process, also under concurrent callers.
    static const int answer = set_png_decoder(&decode_png);
    return answer;
}

} // namespace korvan::vt
