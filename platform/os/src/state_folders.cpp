/*
 * Works out where the program keeps its state and makes folders there on demand. The lookup only
 * composes a path from the environment; state_subfolder builds on it and is the step that touches
 * the disk.
 */
#include <korvan/base/state_file.hpp>
#include <korvan/os/state_folders.hpp>

#include <array>
#include <cstdlib>

namespace korvan::os {

namespace {

// The variable's value as a path when it is set to an absolute one.
std::optional<std::filesystem::path> absolute_env_path(const char* name) {
    const char* value = std::getenv(name);
    // An empty value fails here too, since its first character is the terminator.
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

} // namespace

// With LOCALAPPDATA unset, XDG_DATA_HOME "data" and HOME "/home/ana", the relative "data" is
// passed over and the result is /home/ana/.local/share/Korvan/native.
std::expected<std::filesystem::path, std::string> native_state_dir() {
    std::optional<std::filesystem::path> data = absolute_env_path("LOCALAPPDATA");
    if (!data) {
        data = absolute_env_path("XDG_DATA_HOME");
    }
    if (!data) {
        if (const auto home = absolute_env_path("HOME")) {
            data = *home / ".local" / "share";
        }
    }
    if (!data) {
        return std::unexpected("LOCALAPPDATA is not set");
    }
    return *data / "Korvan" / "native";
}

std::expected<std::filesystem::path, std::string> state_subfolder(std::string_view name) {
    std::expected<std::filesystem::path, std::string> native = native_state_dir();
    if (!native) {
        return native;
    }
    std::filesystem::path folder = *native / name;
    if (auto created = base::create_folders(folder); !created) {
        return std::unexpected(created.error().to_string());
    }
    return folder;
}

} // namespace korvan::os
