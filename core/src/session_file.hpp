#pragma once

// `session.json`: the signed-in session of this device.

#include <korvan/base/secret.hpp>
#include <korvan/core/error.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace korvan::core::detail {

inline constexpr std::string_view session_file_name = "session.json";

struct SessionFile {
    base::SecretString token; // the bearer credential
    std::string user_id;
    std::string device_id;
};

// None when the file is absent; "session.json: not a valid session (<n> bytes)" or
// "session.json: empty token" for a broken one.
CoreResult<std::optional<SessionFile>> read_session_file(const std::filesystem::path& state_dir);

// Compact JSON: token, user_id, device_id.
base::SecretString write_session_file(const SessionFile& session);

} // namespace korvan::core::detail
