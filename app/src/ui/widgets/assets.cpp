/*
 * Serves the icons and fonts built into the program, without reading files at run time. A path is
 * matched against icon_table, and the position found picks the bytes from the embedded array; an
 * Icon value is already that position. Both ways work only while the enum, the table and the
 * embedded files keep one order. An unknown path gives nullopt, and the data is constant, so calls
 * may come in any order.
 */
#include "embedded.hpp"

#include <korvan/app/ui/assets.hpp>

#include <array>
#include <string_view>

namespace korvan::app {
namespace {

// The path is the lookup key and must be unique, since the first match wins. The table needs
// icon_count rows: extra ones don't compile, but missing ones would silently become empty strings.
struct IconEntry {
    std::string_view path;
    std::string_view name;
};

// The order is the `Icon` order and the order of the embedded files.
constexpr std::array<IconEntry, icon_count> icon_table{{
    {"icons/add_plus.svg", "AddPlus"},
    {"icons/arrow_left_md.svg", "ArrowLeftMd"},
    {"icons/arrow_right_md.svg", "ArrowRightMd"},
    {"icons/bell_ring.svg", "BellRing"},
    {"icons/chevron_down.svg", "ChevronDown"},
    {"icons/circle_check.svg", "CircleCheck"},
    {"icons/circle_help.svg", "CircleHelp"},
    {"icons/close_sm.svg", "CloseSm"},
    {"icons/cloud.svg", "Cloud"},
    {"icons/columns.svg", "Columns"},
    {"icons/command.svg", "Command"},
    {"icons/data.svg", "Data"},
    {"icons/desktop.svg", "Desktop"},
    {"icons/folder.svg", "Folder"},
    {"icons/laptop.svg", "Laptop"},
    {"icons/link.svg", "Link"},
    {"icons/mobile.svg", "Mobile"},
    {"icons/more_horizontal.svg", "MoreHorizontal"},
    {"icons/qr_code.svg", "QrCode"},
    {"icons/rows.svg", "Rows"},
    {"icons/search.svg", "Search"},
    {"icons/settings.svg", "Settings"},
    {"icons/share.svg", "Share"},
    {"icons/shield_check.svg", "ShieldCheck"},
    {"icons/terminal.svg", "Terminal"},
    {"icons/users.svg", "Users"},
    {"icons/window_sidebar.svg", "WindowSidebar"},
    {"icons/logo.svg", "Logo"},
}};

// Relies on Icon values running from 0 without gaps.
constexpr std::array<Icon, icon_count> make_all_icons() {
    std::array<Icon, icon_count> icons{};
    for (std::size_t i = 0; i < icon_count; ++i) {
        icons[i] = static_cast<Icon>(i);
    }
    return icons;
}

constexpr std::array<Icon, icon_count> every_icon = make_all_icons();

// Only the full path matches: "icons/cloud.svg" gives 8, "cloud.svg" gives nullopt.
std::optional<std::size_t> icon_index(std::string_view path) {
    for (std::size_t i = 0; i < icon_count; ++i) {
        if (icon_table[i].path == path) {
            return i;
        }
    }
    return std::nullopt;
}

} // namespace

const std::array<Icon, icon_count>& all_icons() {
    return every_icon;
}

// The value indexes the table unchecked, so it must be a real Icon.
std::string_view icon_path(Icon icon) {
    return icon_table[static_cast<std::size_t>(icon)].path;
}

std::string_view icon_display_name(Icon icon) {
    return icon_table[static_cast<std::size_t>(icon)].name;
}

// Views the embedded bytes as text without copying; use its size, as no terminating zero is
// promised.
std::optional<std::string_view> icon_svg(std::string_view path) {
    const auto index = icon_index(path);
    if (!index) {
        return std::nullopt;
    }
    const std::span<const std::byte> bytes = detail::embedded_icon_files[*index];
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Keeps table order. "icons/arrow" gives two paths, an empty prefix all of them.
std::vector<std::string_view> icon_paths_with_prefix(std::string_view prefix) {
    std::vector<std::string_view> paths;
    for (const IconEntry& entry : icon_table) {
        if (entry.path.starts_with(prefix)) {
            paths.push_back(entry.path);
        }
    }
    return paths;
}

std::array<std::span<const std::byte>, embedded_font_count> embedded_fonts() {
    return detail::embedded_font_files;
}

// Finds icons only; fonts come from embedded_fonts.
std::optional<std::span<const std::byte>> Assets::load(std::string_view path) const {
    const auto index = icon_index(path);
    if (!index) {
        return std::nullopt;
    }
    return detail::embedded_icon_files[*index];
}

std::vector<std::string> Assets::list(std::string_view prefix) const {
    std::vector<std::string> paths;
    for (std::string_view path : icon_paths_with_prefix(prefix)) {
        paths.emplace_back(path);
    }
    return paths;
}

} // namespace korvan::app
