#pragma once

// The request layer: one shared HTTP agent, the request builder with the core's fixed headers
// and limits, the status rule and the record decoding of replies.

#include "session_file.hpp"

#include <korvan/base/json.hpp>
#include <korvan/base/secret.hpp>
#include <korvan/core/config.hpp>
#include <korvan/core/core_service.hpp>
#include <korvan/core/error.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace korvan::core::detail {

// The largest reply body that is read.
inline constexpr std::size_t reply_body_limit = 1'048'576;

enum class ApiMethod { Get, Post, Delete };

struct ApiResponse {
    std::uint16_t status = 0;
    base::SecretBytes body; // wiped when dropped

    std::string_view text() const noexcept {
        return {reinterpret_cast<const char*>(body.data()), body.size()};
    }
};

// The shared agent: TLS verification against the system's certificate store (OpenSSL's default
// paths, SSL_CERT_FILE and SSL_CERT_DIR honoured), host names checked, redirects never followed,
// DNS answers and TLS sessions shared between the calls of all threads. Settings never depend on
// the configuration.
class HttpAgent {
public:
    explicit HttpAgent(HttpLimits limits);
    ~HttpAgent();
    HttpAgent(const HttpAgent&) = delete;
    HttpAgent& operator=(const HttpAgent&) = delete;

    struct Shared;
    const Shared& shared() const noexcept { return *shared_; }

private:
    std::unique_ptr<Shared> shared_;
};

// The request body of a POST: none sends "{}".
using RequestBody = std::optional<std::span<const std::uint8_t>>;

// Sends one request to api_base + path. Every status comes back as a response; failures before a
// status (and bodies over the limit) are `network` "<path>: <description>". `time_limit` replaces
// the agent's whole-request limit for this request.
CoreResult<ApiResponse> send_api_request(const HttpAgent& agent, const CoreConfig& config,
                                         const base::SecretString* token, ApiMethod method,
                                         std::string_view path, RequestBody body = std::nullopt,
                                         std::optional<std::chrono::milliseconds> time_limit = {});

// 2xx passes. Otherwise the web service's error code ("error"."code": 1 to 64 of [0-9a-z_]) or
// "http_<status>".
CoreResult<void> check_api_status(std::string_view path, const ApiResponse& response);

// `server` "<path>: unexpected response body (<n> bytes)".
CoreErr unexpected_body(std::string_view path, const ApiResponse& response);

// The status check, then the body decoded as the record T.
template <class T>
CoreResult<T> read_api_reply(std::string_view path, const ApiResponse& response) {
    KORVAN_TRY(check_api_status(path, response));
    auto record = base::json::from_text<T>(response.text());
    if (!record) {
        return std::unexpected(unexpected_body(path, response));
    }
    return std::move(*record);
}

// The session token of `session.json`, or `not_logged_in` when there is none.
CoreResult<base::SecretString> require_session(const std::filesystem::path& state_dir);
// The same, with the whole session.
CoreResult<SessionFile> require_session_file(const std::filesystem::path& state_dir);

} // namespace korvan::core::detail
