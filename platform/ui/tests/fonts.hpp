#pragma once

// JetBrains Mono from the system's font folder, read into memory the way the program hands its
// embedded fonts to the text system.

#include <korvan/ui/text.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace korvan::ui::testing {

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

// Registers Regular and Bold once per process; the bytes live as long as the process.
inline void register_mono(TextSystem& text_system) {
    static bool done = false;
    if (done) {
        return;
    }
    static const std::vector<std::byte>& regular = font_file("JetBrainsMono-Regular.ttf");
    static const std::vector<std::byte>& bold = font_file("JetBrainsMono-Bold.ttf");
    ASSERT_FALSE(regular.empty());
    const std::span<const std::byte> fonts[] = {regular, bold};
    const auto result = text_system.add_fonts(fonts);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    done = true;
}

inline Font mono() {
    return Font{"JetBrains Mono", {"DejaVu Sans"}, font_weight::normal, FontStyle::Normal};
}

} // namespace korvan::ui::testing
