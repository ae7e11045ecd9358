#pragma once

// Where the layer finds icons by path: the program's embedded assets.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::ui {

class AssetSource {
public:
    virtual ~AssetSource() = default;
    // The bytes of the asset at `path`, or none when there is nothing there (never an error).
    // The bytes stay valid for the life of the source.
    virtual std::optional<std::span<const std::byte>> load(std::string_view path) const = 0;
    // The paths that begin with `prefix`.
    virtual std::vector<std::string> list(std::string_view prefix) const = 0;
};

} // namespace korvan::ui
