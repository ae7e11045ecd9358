#pragma once

// JetBrains Mono registered with a test's text system.

#include "font_files.hpp"

#include <korvan/ui/text.hpp>

#include <gtest/gtest.h>

namespace korvan::ui::testing {

// Registers Regular and Bold once per process; the bytes live as long as the process.
inline void register_mono(TextSystem& text_system) {
    static bool done = false;
    if (done) {
        return;
    }
    const auto fonts = mono_font_files();
    ASSERT_FALSE(fonts[0].empty());
    const auto result = text_system.add_fonts(fonts);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    done = true;
}

inline Font mono() {
    return Font{"JetBrains Mono", {"DejaVu Sans"}, font_weight::normal, FontStyle::Normal};
}

} // namespace korvan::ui::testing
