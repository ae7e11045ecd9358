#pragma once

// The program's state folders. The native folder is "Korvan/native" under LOCALAPPDATA when that
// is an absolute path, else under XDG_DATA_HOME when that is, else under $HOME/.local/share.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvan::os {

// The native state folder (not created); "LOCALAPPDATA is not set" when none of the three
// variables gives an absolute path.
std::expected<std::filesystem::path, std::string> native_state_dir();

// A subfolder of the native one ("core", "remote"), created with every missing parent (each new
// folder 0700). Fails with the text of the lookup or of the creation.
std::expected<std::filesystem::path, std::string> state_subfolder(std::string_view name);

} // namespace korvan::os
