#pragma once

// The in-process core: one object that answers the 23 JSON methods of `CoreApi` over the web
// service. Every call runs on the caller's thread and blocks on its web requests; any number of
// calls may run at once.

#include <korvan/core/config.hpp>
#include <korvan/core/error.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvan::base {
class SecretString;
}

namespace korvan::core {

namespace detail {
class HttpAgent;
enum class Method : unsigned char;
} // namespace detail

// The HTTP agent's limits. The defaults are the product's; tests shorten them to check the
// behaviour on a silent server quickly. Sign-out always gives up after 2 s.
struct HttpLimits {
    std::chrono::milliseconds request{20'000}; // the whole request
    std::chrono::milliseconds connect{10'000};
};

class CoreService final : public model::CoreApi {
public:
    // No configuration, no state folder prepared, no agent built yet; performs no I/O.
    CoreService();
    explicit CoreService(HttpLimits limits);
    ~CoreService() override;
    CoreService(const CoreService&) = delete;
    CoreService& operator=(const CoreService&) = delete;

    std::expected<Json, CoreErr> call(std::string_view method, Json params) override;

    // Checks the name, the configuration, the state folder and the session, routes to the
    // handler and forgets a session that the web service rejected.
    CoreResult<Json> dispatch(std::string_view method, const Json& params);

private:
    using StateDir = std::shared_ptr<const std::filesystem::path>;

    CoreResult<Json> route(detail::Method method, const Json& params, const CoreConfig& config,
                           const std::filesystem::path& state_dir);
    std::optional<CoreConfig> config_snapshot() const;
    CoreResult<StateDir> state_dir_handle(const CoreConfig& config);
    void clear_shown_fingerprints();
    std::optional<std::string> shown_fingerprint(std::string_view pairing_id) const;
    void forget_session_if_token(const std::filesystem::path& state_dir,
                                 const base::SecretString& token);
    const detail::HttpAgent& http_agent();

    const HttpLimits limits_;

    mutable std::mutex config_mutex_;
    std::optional<CoreConfig> config_;

    std::mutex state_dir_mutex_;
    // The state_dir as configured, and the prepared folder handed to handlers.
    std::optional<std::pair<std::filesystem::path, StateDir>> state_dir_cache_;

    std::once_flag agent_once_;
    std::unique_ptr<detail::HttpAgent> http_agent_;

    // Pairing id -> fingerprint, as the last successful `pair.pending` showed them.
    mutable std::mutex fingerprints_mutex_;
    std::map<std::string, std::string, std::less<>> shown_fingerprints_;

    // Serialises every change of `session.json` the core makes on its own: sign-in, sign-out and
    // forgetting a rejected session.
    std::mutex session_mutex_;
};

} // namespace korvan::core
