#pragma once

// The core reports every failure as the shared `CoreErr` (code, message). These are the codes it
// produces itself. A refused web request carries the web service's own error code instead (a
// short lower-case word such as "invalid_credentials"), or "http_<status>" when its answer names
// none; the request layer (http.hpp) passes those through.

#include <korvan/base/result.hpp>
#include <korvan/model/core_api.hpp>

#include <string>
#include <string_view>

namespace korvan::core {

using model::CoreErr;
using Json = model::Json;

template <class T>
using CoreResult = base::Result<T, CoreErr>;

namespace code {
inline constexpr std::string_view unknown_method = "unknown_method";
inline constexpr std::string_view not_configured = "not_configured";
inline constexpr std::string_view not_logged_in = "not_logged_in";
inline constexpr std::string_view not_registered = "not_registered";
inline constexpr std::string_view invalid_params = "invalid_params";
inline constexpr std::string_view io = "io";
inline constexpr std::string_view network = "network";
inline constexpr std::string_view server = "server";
inline constexpr std::string_view not_found = "not_found";
inline constexpr std::string_view pairing_not_pending = "pairing_not_pending";
inline constexpr std::string_view fingerprint_mismatch = "fingerprint_mismatch";
inline constexpr std::string_view contract_missing_requester_key = "contract_missing_requester_key";
inline constexpr std::string_view invite_invalid = "invite_invalid";
inline constexpr std::string_view unauthorized = "unauthorized";
} // namespace code

inline CoreErr core_error(std::string_view error_code, std::string message) {
    return CoreErr(std::string(error_code), std::move(message));
}

inline std::unexpected<CoreErr> fail(std::string_view error_code, std::string message) {
    return std::unexpected(core_error(error_code, std::move(message)));
}

inline std::unexpected<CoreErr> invalid_params(std::string message) {
    return fail(code::invalid_params, std::move(message));
}

} // namespace korvan::core
