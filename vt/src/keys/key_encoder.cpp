/*
 * Encodes key events under a stored copy of a terminal's keyboard modes, appending the bytes to
 * the caller's string; the copy changes only when synced, so a later mode switch in the terminal
 * needs another sync before encoding.
 */
#include <korvan/vt/key_encoder.hpp>
#include <korvan/vt/terminal.hpp>

#include <algorithm>
#include <array>

namespace korvan::vt {

std::expected<KeyEncoder, VtError> KeyEncoder::create() {
    return KeyEncoder();
}

void KeyEncoder::sync_from_terminal(const Terminal& terminal) {
    modes_ = terminal.emulator().keyboard_modes();
}

std::expected<void, VtError> KeyEncoder::encode(const KeyEvent& event, std::string& output) const {
    const KeyInput input = key_input(event);
    std::array<char, 256> buffer{};
    const std::size_t needed = encode_key(input, modes_, buffer);
    // The count covers bytes that did not fit too, so a larger one means a cut-off buffer and a
    // second pass.
    if (needed <= buffer.size()) {
        output.append(buffer.data(), needed);
        return {};
    }
    std::string large(std::max<std::size_t>(512, needed), '\0');
    const std::size_t written = encode_key(input, modes_, large);
    if (written > large.size()) {
        return std::unexpected(VtError::out_of_space());
    }
    output.append(large.data(), written);
    return {};
}

} // namespace korvan::vt
