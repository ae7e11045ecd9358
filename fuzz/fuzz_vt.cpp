// Feeds arbitrary bytes to a terminal in chunks, with resizes, viewport scrolls, render snapshots
// and selection text between them. Each step starts with one control byte:
//   0x00..0xEF  write the next (byte + 1) bytes
//   0xF0..0xF7  resize to the sizes the next two bytes give (1..64 columns, 1..32 rows)
//   0xF8..0xFB  scroll the viewport by the next byte as a signed delta
//   0xFC..0xFF  take a render snapshot and a selection of the whole viewport

#include <korvan/vt/render_state.hpp>
#include <korvan/vt/terminal.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvan::vt;
    TerminalCallbacks callbacks;
    callbacks.write_back = [](std::string_view) {};
    // A small history budget keeps trimming in play.
    auto terminal = Terminal::create(20, 8, 64 * 1024, std::move(callbacks));
    auto render = RenderState::create();
    if (!terminal || !render) {
        return 0;
    }
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t op = data[at++];
        if (op < 0xF0) {
            const std::size_t length = std::min<std::size_t>(std::size_t{op} + 1, size - at);
            terminal->write({reinterpret_cast<const char*>(data + at), length});
            at += length;
        } else if (op < 0xF8) {
            if (size - at < 2) {
                break;
            }
            const auto cols = static_cast<std::uint16_t>(1 + data[at] % 64);
            const auto rows = static_cast<std::uint16_t>(1 + data[at + 1] % 32);
            at += 2;
            (void)terminal->resize(cols, rows, 8, 16);
        } else if (op < 0xFC) {
            if (at >= size) {
                break;
            }
            terminal->scroll_viewport(static_cast<std::int8_t>(data[at++]));
        } else {
            if (render->update(*terminal)) {
                (void)render->snapshot();
            }
            (void)terminal->selection_text(0, 0, terminal->cols() - 1, terminal->rows() - 1);
        }
    }
    if (render->update(*terminal)) {
        (void)render->row_texts();
    }
    return 0;
}
