#pragma once

// What the executable carries inside itself: the 28 icons served to the views by path, and the
// five fonts handed to the text system at start. Nothing here reads a file at run time.

#include <korvan/ui/assets.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::app {

// The built-in icons, in table order; 0 to 26 are line icons tinted by the text colour, `Logo` is
// the coloured product mark.
enum class Icon : std::uint8_t {
    AddPlus,
    ArrowLeftMd,
    ArrowRightMd,
    BellRing,
    ChevronDown,
    CircleCheck,
    CircleHelp,
    CloseSm,
    Cloud,
    Columns,
    Command,
    Data,
    Desktop,
    Folder,
    Laptop,
    Link,
    Mobile,
    MoreHorizontal,
    QrCode,
    Rows,
    Search,
    Settings,
    Share,
    ShieldCheck,
    Terminal,
    Users,
    WindowSidebar,
    Logo,
};

inline constexpr std::size_t icon_count = 28;

// Every icon in table order.
const std::array<Icon, icon_count>& all_icons();
// "icons/<name>.svg".
std::string_view icon_path(Icon icon);
// The variant name, "AddPlus" to "Logo".
std::string_view icon_display_name(Icon icon);
// The SVG document of the icon whose path equals `path` byte for byte; none for any other path.
std::optional<std::string_view> icon_svg(std::string_view path);
// Every icon path that begins with `prefix`, byte for byte, in table order.
std::vector<std::string_view> icon_paths_with_prefix(std::string_view prefix);

// The five fonts in registration order: JetBrains Mono Regular, Bold, Italic, Bold Italic, and
// Space Grotesk Bold. The bytes are static: they stay where they are for the life of the process.
inline constexpr std::size_t embedded_font_count = 5;
std::array<std::span<const std::byte>, embedded_font_count> embedded_fonts();

// The family names the embedded fonts register under.
inline constexpr std::string_view mono_family = "JetBrains Mono";
inline constexpr std::string_view heading_family = "Space Grotesk";

// The program's asset source: the icon table, nothing else. Stateless.
class Assets final : public ui::AssetSource {
public:
    std::optional<std::span<const std::byte>> load(std::string_view path) const override;
    std::vector<std::string> list(std::string_view prefix) const override;
};

} // namespace korvan::app
