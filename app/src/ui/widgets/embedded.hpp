#pragma once

// The bytes the build puts into the executable (app/assets/embed.cmake), in table order.

#include <korvan/app/ui/assets.hpp>

#include <array>
#include <cstddef>
#include <span>

namespace korvan::app::detail {

extern const std::array<std::span<const std::byte>, icon_count> embedded_icon_files;
extern const std::array<std::span<const std::byte>, embedded_font_count> embedded_font_files;

} // namespace korvan::app::detail
