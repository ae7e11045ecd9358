/*
 * Turns the text of one graphics command into a Command record plus a view of its payload.
 * parse_command cuts the body at the first semicolon, walks the comma-separated pairs and asks
 * unsigned_field, then character_field, where a key's value goes. Both hand back pointers into the
 * Command being filled, so one loop can check and store either kind. One malformed pair rejects
 * the whole command.
 */
#include "command.hpp"

#include <limits>

namespace korvan::vt::kitty {
namespace {

// Digits alone pass: an empty text, a sign or a space gives none, while leading zeros are
// accepted.
std::optional<std::uint32_t> parse_unsigned(std::string_view text) noexcept {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps the 64-bit value from overflowing however long the text
        // is. "4294967296" is refused at its last digit.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<std::int32_t> parse_signed(std::string_view text) noexcept {
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        text.remove_prefix(1);
    }
    const std::optional<std::uint32_t> magnitude = parse_unsigned(text);
    if (!magnitude) {
        return std::nullopt;
    }
    // Widened before it is negated, so "-2147483648" comes out whole while "2147483648" fails the
    // range test below. A lone "-" has already failed as an empty magnitude.
    const std::int64_t value = negative ? -std::int64_t{*magnitude} : std::int64_t{*magnitude};
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// Case matters: x is a source position, X an offset. Null tells the caller to try the other kinds
// of key.
std::uint32_t* unsigned_field(Command& command, char key) noexcept {
    switch (key) {
    case 'q':
        return &command.quiet;
    case 'f':
        return &command.format;
    case 's':
        return &command.width;
    case 'v':
        return &command.height;
    case 'm':
        return &command.more;
    case 'i':
        return &command.image_id;
    case 'I':
        return &command.image_number;
    case 'p':
        return &command.placement_id;
    case 'x':
        return &command.source_x;
    case 'y':
        return &command.source_y;
    case 'w':
        return &command.source_width;
    case 'h':
        return &command.source_height;
    case 'X':
        return &command.x_offset;
    case 'Y':
        return &command.y_offset;
    case 'c':
        return &command.columns;
    case 'r':
        return &command.rows;
    case 'C':
        return &command.cursor_movement;
    case 'U':
        return &command.virtual_placement;
    case 'P':
        return &command.parent_image;
    case 'Q':
        return &command.parent_placement;
    default:
        return nullptr;
    }
}

char* character_field(Command& command, char key) noexcept {
    switch (key) {
    case 'a':
        return &command.action;
    case 't':
        return &command.medium;
    case 'o':
        return &command.compression;
    case 'd':
        return &command.delete_what;
    default:
        return nullptr;
    }
}

} // namespace

std::optional<ParsedCommand> parse_command(std::string_view body) noexcept {
    ParsedCommand parsed;
    const std::size_t semicolon = body.find(';');
    std::string_view control = body.substr(0, semicolon);
    if (semicolon != std::string_view::npos) {
        // A view into `body`, so it lasts no longer than the caller's buffer. Further semicolons
        // stay in the payload.
        parsed.payload = body.substr(semicolon + 1);
    }
    Command& command = parsed.command;
    while (!control.empty()) {
        const std::size_t comma = control.find(',');
        const std::string_view pair = control.substr(0, comma);
        control = comma == std::string_view::npos ? std::string_view() : control.substr(comma + 1);
        if (pair.empty()) {
            continue;
        }
        // A key is one character and needs a value, so "i=" and "id=5" fail, whereas the empty
        // pair in "a=T,,i=5" was skipped above.
        if (pair.size() < 3 || pair[1] != '=') {
            return std::nullopt;
        }
        const char key = pair[0];
        const std::string_view value = pair.substr(2);
        // Unknown keys count here too, so a body with one of them is not taken for a later chunk.
        if (key != 'm' && key != 'q') {
            command.names_only_chunk_keys = false;
        }
        if (std::uint32_t* field = unsigned_field(command, key)) {
            const std::optional<std::uint32_t> number = parse_unsigned(value);
            if (!number) {
                return std::nullopt;
            }
            *field = *number;
        } else if (char* field = character_field(command, key)) {
            if (value.size() != 1) {
                return std::nullopt;
            }
            *field = value[0];
        } else if (key == 'z' || key == 'H' || key == 'V') {
            // H and V must be valid numbers, but their values are not kept.
            const std::optional<std::int32_t> number = parse_signed(value);
            if (!number) {
                return std::nullopt;
            }
            if (key == 'z') {
                command.z = *number;
            }
        }
        // Any other key belongs to a part of the protocol this state does not take part in.
    }
    return parsed;
}

} // namespace korvan::vt::kitty
