#pragma once

// The control data of one kitty graphics command: "key=value" pairs separated by commas, then
// optionally ";" and the base64 payload.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvan::vt::kitty {

struct Command {
    char action = 't';       // a: t transmit, T transmit and put, p put, d delete, q query, f/a/c
    std::uint32_t quiet = 0; // q: 1 no OK replies, 2 no replies at all
    // Transmission.
    std::uint32_t format = 32;      // f: 24 RGB, 32 RGBA, 100 PNG
    char medium = 'd';              // t: d direct, f file, t temporary file, s shared memory
    char compression = 0;           // o: z for zlib
    std::uint32_t width = 0;        // s
    std::uint32_t height = 0;       // v
    std::uint32_t more = 0;         // m: 1 while more chunks follow
    std::uint32_t image_id = 0;     // i
    std::uint32_t image_number = 0; // I
    std::uint32_t placement_id = 0; // p
    // Placement.
    std::uint32_t source_x = 0;          // x (also the column of some deletes)
    std::uint32_t source_y = 0;          // y (also the row of some deletes)
    std::uint32_t source_width = 0;      // w
    std::uint32_t source_height = 0;     // h
    std::uint32_t x_offset = 0;          // X
    std::uint32_t y_offset = 0;          // Y
    std::uint32_t columns = 0;           // c
    std::uint32_t rows = 0;              // r
    std::int32_t z = 0;                  // z
    std::uint32_t cursor_movement = 0;   // C: 1 leaves the cursor where it is
    std::uint32_t virtual_placement = 0; // U: 1 for a Unicode-placeholder placement
    std::uint32_t parent_image = 0;      // P: relative placements, which are not supported
    std::uint32_t parent_placement = 0;  // Q
    // Deletion.
    char delete_what = 'a'; // d

    // Whether the control data named any key other than m and q: a chunk after the first one
    // names only those.
    bool names_only_chunk_keys = true;
};

struct ParsedCommand {
    Command command;
    std::string_view payload; // base64, possibly empty
};

// Reads the command body (every byte after 'G'). Unknown keys are skipped; a malformed pair or a
// number out of range gives none.
std::optional<ParsedCommand> parse_command(std::string_view body) noexcept;

} // namespace korvan::vt::kitty
