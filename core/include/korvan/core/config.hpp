#pragma once

// The core's configuration, given by `config.set` and copied at the start of every call.

#include <korvan/core/error.hpp>

#include <filesystem>
#include <string>

namespace korvan::core {

struct CoreConfig {
    // Base URL of the web service, without trailing "/": https to any host, plain http only to
    // 127.0.0.1 or localhost. No query, fragment, white space or control characters.
    std::string api_base;
    // Absolute path of the state folder, ending in a name.
    std::filesystem::path state_dir;
    // Compared as a semantic version; sent in "X-Korvan-Version" and "User-Agent".
    std::string app_version;
    // Sent in "X-Korvan-OS-Version" when not empty.
    std::string os_version;
    // "windows" or "macos".
    std::string platform;
    // May be empty; the name sent at sign-in falls back to COMPUTERNAME.
    std::string device_name;
};

// Validates the params of `config.set`; every failure is `invalid_params`.
CoreResult<CoreConfig> parse_core_config(const Json& params);

// "api_base: plain http is allowed only for 127.0.0.1 or localhost".
CoreErr api_base_error();

} // namespace korvan::core
