#pragma once

// JetBrains Mono from the system's font folder, read into memory the way the program hands its
// embedded fonts to the text system. Shared by the tests, the frame benchmark and the demo.

#include <array>
#include <cstddef>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace korvan::ui::testing {

// The bytes of one font file (empty when it cannot be read); they live as long as the process.
inline const std::vector<std::byte>& font_file(const std::string& name) {
    // A deque: the program keeps references to the bytes, so they never move.
    static std::deque<std::vector<std::byte>> loaded;
    const std::string path = "/usr/share/fonts/truetype/jetbrains-mono/" + name;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    std::memcpy(bytes.data(), chars.data(), chars.size());
    loaded.push_back(std::move(bytes));
    return loaded.back();
}

// Regular and Bold, each read once.
inline std::array<std::span<const std::byte>, 2> mono_font_files() {
    static const std::vector<std::byte>& regular = font_file("JetBrainsMono-Regular.ttf");
    static const std::vector<std::byte>& bold = font_file("JetBrainsMono-Bold.ttf");
    return {regular, bold};
}

} // namespace korvan::ui::testing
