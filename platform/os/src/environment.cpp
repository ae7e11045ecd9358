/*
 * Reads the process environment afresh on each call and keeps no copy, so a later change to a
 * variable shows in the next answer. The raw lookup in env_var feeds the others: env_text refuses
 * bytes that are not UTF-8, and computer_name also trims and refuses blanks before it moves on to
 * its next source.
 */
#include <korvan/base/utf8.hpp>
#include <korvan/os/environment.hpp>

#include <array>
#include <cstdlib>
#include <limits.h>
#include <unistd.h>

namespace korvan::os {

namespace {

std::optional<std::string> non_empty_trimmed(std::optional<std::string> text) {
    if (!text || !base::is_valid_utf8(*text)) {
        return std::nullopt;
    }
    std::string_view trimmed = base::trim_white_space(*text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

} // namespace

std::optional<std::string> env_var(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> env_text(std::string_view name) {
    auto value = env_var(name);
    if (!value || !base::is_valid_utf8(*value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> home_folder() {
    if (auto profile = env_text("USERPROFILE")) {
        return profile;
    }
    return env_text("HOME");
}

std::string computer_name() {
    if (auto name = non_empty_trimmed(env_var("COMPUTERNAME"))) {
        return *name;
    }
    // The size passed is one less than the zero-filled array, so the name stays terminated even if
    // gethostname cuts it short.
    std::array<char, HOST_NAME_MAX + 1> host{};
    if (::gethostname(host.data(), host.size() - 1) == 0) {
        if (auto name = non_empty_trimmed(std::string(host.data()))) {
            return *name;
        }
    }
    return "PC Windows";
}

} // namespace korvan::os
