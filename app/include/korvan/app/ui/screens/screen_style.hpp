/*
 * Colours are plain 0xRRGGBB constants, while text goes through two steps: read the current
 * language, then look up a label in it.
 */
#pragma once

// The palette the account, pairing and settings screens share, and small helpers for their
// labels.

#include <korvan/app/ui/term_services.hpp>
#include <korvan/model/ui_text.hpp>
#include <korvan/ui/app.hpp>
#include <korvan/ui/element.hpp>

#include <cstdint>

namespace korvan::app::screen {

inline constexpr std::uint32_t panel = 0x171128;
inline constexpr std::uint32_t border = 0x2a2145;
inline constexpr std::uint32_t text = 0xe6e2f2;
inline constexpr std::uint32_t secondary = 0xcdc7e0;
inline constexpr std::uint32_t muted = 0x8a83a6;
inline constexpr std::uint32_t link = 0x93c5fd;
inline constexpr std::uint32_t accent = 0x60a5fa;
inline constexpr std::uint32_t error = 0xe88a8a;
inline constexpr std::uint32_t success = 0x6fd49a;
inline constexpr std::uint32_t waiting = 0xe8c468;
inline constexpr std::uint32_t backdrop = 0x0b0716;
// Kept apart because the packed colours have no alpha byte.
inline constexpr float backdrop_alpha = 0.6f;

// Reads the global services on every call and caches nothing.
inline model::Language language(ui::App& app) {
    return Services::global(app).language;
}

// The string is wrapped as static, so `ui_text` must return text that lasts for the whole run.
inline ui::SharedString label(model::Language language, model::TextKey key) {
    return ui::SharedString::from_static(model::ui_text(language, key));
}

} // namespace korvan::app::screen
