// Feeds the kitty graphics state arbitrary commands with grid events between them, and rebuilds
// the render snapshot after each step, checking the limits the state promises.
//
// Input: records separated by NUL bytes. A record whose first byte is 0x01..0x07 is an event
// (that byte picks it; the next bytes nudge the cursor, the scroll position and the screen);
// every other record is the body of one graphics command.

#include <korvan/vt/kitty.hpp>
#include <korvan/vt/png.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using korvan::vt::GraphicsContext;
using korvan::vt::GraphicsEvent;
using korvan::vt::KittyGraphics;

// Small enough that eviction happens often.
constexpr std::uint64_t storage_limit = 1 << 16;

// Uses abort rather than assert, so the checks also hold in builds that define NDEBUG.
void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// Updates the context before passing it on with the event. The caller keeps the same context for
// the whole input, so changes add up and later commands see them.
void apply_event(std::string_view record, GraphicsContext& context, KittyGraphics& graphics) {
    // Missing bytes read as zero, so a record of any length is a complete event: a lone 0x03
    // resizes to 1 by 1 with zero-sized cells.
    const auto byte = [&](std::size_t i) {
        return i < record.size() ? static_cast<std::uint8_t>(record[i]) : std::uint8_t{0};
    };
    GraphicsEvent event = GraphicsEvent::output_scrolled;
    switch (byte(0)) {
    case 1:
        context.screen_top_line += byte(1) % 8;
        context.viewport_top_line = context.screen_top_line;
        event = GraphicsEvent::output_scrolled;
        break;
    case 2:
        context.viewport_top_line =
            context.screen_top_line - std::min<std::uint64_t>(byte(1), context.screen_top_line);
        context.viewport_top_line = std::max(context.viewport_top_line, context.oldest_line);
        event = GraphicsEvent::viewport_scrolled;
        break;
    case 3:
        // Columns and rows start at 1 because the cursor lines below take a remainder by them; the
        // cell sizes may be zero.
        context.cols = static_cast<std::uint16_t>(1 + byte(1) % 200);
        context.rows = static_cast<std::uint16_t>(1 + byte(2) % 60);
        context.cell_width_px = byte(3) % 24;
        context.cell_height_px = byte(4) % 40;
        event = GraphicsEvent::resized;
        break;
    case 4:
        context.alternate_screen = !context.alternate_screen;
        event = GraphicsEvent::screen_switched;
        break;
    case 5:
        event = GraphicsEvent::display_erased;
        break;
    case 6:
        // History is never trimmed past the top of the screen: with that at 5, the oldest line at
        // 2 and a byte of 9, the result is 5, not 11. The viewport is then pulled up to match.
        context.oldest_line = std::min(context.screen_top_line, context.oldest_line + byte(1) % 16);
        context.viewport_top_line = std::max(context.viewport_top_line, context.oldest_line);
        event = GraphicsEvent::history_trimmed;
        break;
    default:
        event = GraphicsEvent::reset;
        break;
    }
    // Done after the switch so that the cursor fits the new size when the event was a resize.
    context.cursor_col = static_cast<std::uint16_t>(byte(5) % context.cols);
    context.cursor_row = static_cast<std::uint16_t>(byte(6) % context.rows);
    graphics.graphics_event(event, context);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A static local, so registration happens once per process and not for every input.
    static const int registered = korvan::vt::register_png_decoder();
    (void)registered;

    KittyGraphics graphics(storage_limit);
    korvan::vt::ImageCache cache;
    GraphicsContext context;
    context.cols = 80;
    context.rows = 24;
    context.cell_width_px = 9;
    context.cell_height_px = 18;
    context.replies_enabled = true;

    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Only the first refresh is forced; later ones reuse the cache filled by earlier steps.
    bool forced = true;
    while (!input.empty()) {
        const std::size_t end = input.find('\0');
        const std::string_view record = input.substr(0, end);
        // Two NULs in a row yield an empty record, which goes on as an empty command, while a
        // single NUL at the end adds nothing.
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (!record.empty() && record[0] >= 1 && record[0] <= 7) {
            apply_event(record, context, graphics);
        } else {
            graphics.graphics_command(record, context);
        }
        // Checked after every record, so a breach stops at the record that caused it.
        check(graphics.stored_bytes() <= storage_limit);
        auto refreshed = korvan::vt::refresh_kitty(&graphics, cache, forced);
        forced = false;
        // The outer result must always succeed; an empty inner one is allowed and simply leaves
        // nothing to inspect.
        check(refreshed.has_value());
        if (refreshed->has_value()) {
            const korvan::vt::KittySnapshot& snapshot = **refreshed;
            check(snapshot.placements.size() <= KittyGraphics::max_placements);
            for (const korvan::vt::KittyImage& image : snapshot.images) {
                // Widened to 64 bits before multiplying. A 2 by 3 image needs 18 bytes in format 0
                // and 24 in the others.
                const std::uint64_t bytes =
                    std::uint64_t{image.width} * image.height * (image.format == 0 ? 3 : 4);
                check(image.pixels && image.pixels->size() == bytes);
            }
        }
    }
    return 0;
}
