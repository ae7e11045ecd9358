/*
 * Checks decode_png on files built by make_png, some of them then cut short or altered by one
 * byte. The helper decoded reduces each result to its pixels or nothing, so a test compares RGBA
 * bytes or only asks whether there was an image. The tests cover conversion to RGBA, the limits on
 * size, and refusal of broken input.
 */
#include "png_fixture.hpp"

#include <korvan/vt/png.hpp>

#include <gtest/gtest.h>

#include <optional>

namespace korvan::vt {
namespace {

using testing::make_png;
using testing::PngSpec;

std::optional<std::vector<std::uint8_t>> decoded(const std::vector<std::uint8_t>& png) {
    DecodedImage image;
    if (!decode_png(png, image)) {
        return std::nullopt;
    }
    // Checked here so that every successful decode in these tests is held to four bytes per pixel.
    EXPECT_EQ(image.pixels.size(), std::size_t{image.width} * image.height * 4);
    return image.pixels;
}

TEST(PngDecoder, ConvertsEveryColourTypeToRgba) {
    struct Case {
        const char* what;
        PngSpec spec;
        std::vector<std::uint8_t> rgba;
    };
    // In the palette case the top two bits of 0b0100'0000 are the indices 0 and 1. Its tRNS has
    // one entry, so colour 0 gets alpha 128 and colour 1 stays at 255. For grey, tRNS is one
    // two-byte sample, {0, 5}, which makes only the grey 5 transparent.
    const std::vector<Case> cases = {
        {"rgb", {1, 1, 8, 2, {10, 20, 30}, {}, {}}, {10, 20, 30, 255}},
        {"grey", {1, 1, 8, 0, {128}, {}, {}}, {128, 128, 128, 255}},
        {"grey and alpha", {1, 1, 8, 4, {10, 20}, {}, {}}, {10, 10, 10, 20}},
        {"rgba", {1, 1, 8, 6, {1, 2, 3, 4}, {}, {}}, {1, 2, 3, 4}},
        {"1-bit palette with tRNS",
         {2, 1, 1, 3, {0b0100'0000}, {255, 0, 0, 0, 0, 255}, {128}},
         {255, 0, 0, 128, 0, 0, 255, 255}},
        {"grey with tRNS", {2, 1, 8, 0, {5, 6}, {}, {0, 5}}, {5, 5, 5, 0, 6, 6, 6, 255}},
        {"16-bit rgb keeps the high bytes",
         {1, 1, 16, 2, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, {}, {}},
         {0x12, 0x56, 0x9A, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decoded(make_png(c.spec)), c.rgba);
    }
}

PngSpec grey(std::uint32_t width, std::uint32_t height) {
    return {width, height, 8, 0, std::vector<std::uint8_t>(std::size_t{width} * height, 7), {}, {}};
}

TEST(PngDecoder, KeepsToItsLimits) {
    // 1581 x 1581 is just under 2,500,000 pixels; one more column is over.
    EXPECT_TRUE(decoded(make_png(grey(1581, 1581))).has_value());
    // 1581 x 1581 is 2,499,561 pixels, and 1582 x 1581 is 2,501,142.
    EXPECT_FALSE(decoded(make_png(grey(1582, 1581))).has_value());
    EXPECT_FALSE(decoded(make_png(grey(2000, 2000))).has_value());
    // 16-bit RGBA at 1.32 million pixels: 10.56 MB in its own format, though 5.28 MB as RGBA.
    PngSpec deep{1200, 1100, 16, 6, std::vector<std::uint8_t>(1200 * 1100 * 8, 1), {}, {}};
    EXPECT_FALSE(decoded(make_png(deep)).has_value());

    std::vector<std::uint8_t> oversized = make_png(grey(1, 1));
    // The front is still a complete 1 x 1 image; only zeros are added behind it.
    oversized.resize(png_max_input_bytes + 1);
    EXPECT_FALSE(decoded(oversized).has_value());
}

TEST(PngDecoder, RefusesMalformedData) {
    const std::vector<std::uint8_t> good = make_png(grey(1, 1));
    // Without this, the refusals below could come from the base file and not from the change made
    // to it.
    ASSERT_TRUE(decoded(good).has_value());
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"12 bytes", {good.begin(), good.begin() + 12}});
    cases.push_back({"23 bytes", {good.begin(), good.begin() + 23}});
    // The signature's 8 bytes and the 25 of the IHDR chunk make 33. A cut at 12 ends after the
    // chunk length, and one at 23 ends a byte short of the full height.
    cases.push_back({"header only", {good.begin(), good.begin() + 33}});
    // Checksums are not recomputed, so a change inside a chunk's type or data also leaves its CRC
    // stale.
    auto changed = [&](std::size_t offset, std::uint8_t value) {
        std::vector<std::uint8_t> data = good;
        data[offset] = value;
        return data;
    };
    cases.push_back({"signature", changed(1, 'Q')});
    cases.push_back({"first chunk not IHDR", changed(12, 'i')});
    cases.push_back({"IHDR of 12 bytes", changed(11, 12)});
    cases.push_back({"zero width", changed(19, 0)});
    // IEND takes the last 12 bytes and the IDAT checksum the 4 before it, so this hits the first
    // byte of the zlib stream's own trailing checksum.
    cases.push_back({"corrupt image data", changed(good.size() - 20, 0xFF)});
    PngSpec palette_without_plte{1, 1, 8, 3, {0}, {}, {}};
    cases.push_back({"palette image without a palette", make_png(palette_without_plte)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(decoded(c.data).has_value());
    }
}

} // namespace
} // namespace korvan::vt
