#pragma once

// Shared pieces of the kitty graphics tests: a screen to command against and payload encoding.

#include "png_fixture.hpp"

#include <korvan/base/base64.hpp>
#include <korvan/vt/graphics_sink.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace korvan::vt::testing {

using Bytes = std::vector<std::uint8_t>;

// A terminal of 80 x 24 cells of 10 x 20 pixels, viewport at the bottom, replies off.
inline GraphicsContext screen() {
    GraphicsContext context;
    context.cols = 80;
    context.rows = 24;
    context.cell_width_px = 10;
    context.cell_height_px = 20;
    return context;
}

// A command body: control data, then the payload in base64 when there is one.
inline std::string body(std::string_view control, const Bytes& payload = {}) {
    std::string out(control);
    if (!payload.empty()) {
        out += ';';
        out += base::base64_encode(payload, base::base64_standard);
    }
    return out;
}

} // namespace korvan::vt::testing
