// Working-directory reports are program output: any bytes can arrive as an OSC 7 URL, and the
// path they give is shortened for display against any home folder.

#include <korvan/app/cwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t split = input.find('\n');
    std::string_view url = input.substr(0, split);
    auto path = korvan::app::cwd_from_osc7(url);
    std::optional<std::string> home;
    if (split != std::string_view::npos) {
        home = std::string(input.substr(split + 1));
    }
    auto shown = korvan::app::display_path(path, std::nullopt, home);
    if (path && !shown) {
        __builtin_trap(); // a path always gives a display text
    }
    return 0;
}
