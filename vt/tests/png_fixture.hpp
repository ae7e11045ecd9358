/*
 * Turns a PngSpec into the bytes of a PNG file in memory. make_png writes the signature and then
 * each chunk through put_chunk, which frames the data with put_be32 for length and checksum.
 * Nothing checks the spec for consistency, so a test can also ask for an image the format forbids.
 */
#pragma once

// Builds small PNG files for tests: one IDAT of unfiltered rows, optional PLTE and tRNS.

#include <zlib.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace korvan::vt::testing {

struct PngSpec {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint8_t bit_depth = 8;
    std::uint8_t color_type = 2;    // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    // The length must be height times the bytes of one row, since make_png finds the row size by
    // division.
    std::vector<std::uint8_t> rows; // packed samples of every row, without filter bytes
    std::vector<std::uint8_t> palette;
    std::vector<std::uint8_t> transparency;
};

inline void put_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

inline void put_chunk(std::vector<std::uint8_t>& out, std::string_view type,
                      const std::vector<std::uint8_t>& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    // Taken after the length field, because a PNG checksum covers the chunk's type and data but
    // not its length.
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, static_cast<std::uint32_t>(
                      crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

inline std::vector<std::uint8_t> make_png(const PngSpec& spec) {
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    put_be32(header, spec.width);
    put_be32(header, spec.height);
    header.insert(header.end(), {spec.bit_depth, spec.color_type, 0, 0, 0});
    put_chunk(out, "IHDR", header);
    if (!spec.palette.empty()) {
        put_chunk(out, "PLTE", spec.palette);
    }
    if (!spec.transparency.empty()) {
        put_chunk(out, "tRNS", spec.transparency);
    }
    // Zero height would divide by zero. For 1200 x 1100 at 8 bytes a pixel, 10,560,000 / 1100
    // gives 9600 bytes a row.
    const std::size_t row_bytes = spec.height == 0 ? 0 : spec.rows.size() / spec.height;
    std::vector<std::uint8_t> raw;
    for (std::uint32_t row = 0; row < spec.height; ++row) {
        raw.push_back(0); // filter type None
        raw.insert(raw.end(), spec.rows.begin() + static_cast<std::ptrdiff_t>(row * row_bytes),
                   spec.rows.begin() + static_cast<std::ptrdiff_t>((row + 1) * row_bytes));
    }
    // Holds the buffer's capacity going into compress2 and the real length coming out, hence the
    // resize afterwards.
    uLongf compressed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> compressed(compressed_size);
    compress2(compressed.data(), &compressed_size, raw.data(), static_cast<uLong>(raw.size()), 9);
    compressed.resize(compressed_size);
    put_chunk(out, "IDAT", compressed);
    put_chunk(out, "IEND", {});
    return out;
}

} // namespace korvan::vt::testing
