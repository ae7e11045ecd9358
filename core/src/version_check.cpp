/*
 * Asks the web service for its version record and turns it into a status that says whether this
 * app must or may update. A failed request or an unreadable answer returns early through
 * KORVAN_TRY_ASSIGN, so a reply is built from a complete record or not at all.
 */
#include "handlers.hpp"
#include "records.hpp"

#include <korvan/core/version.hpp>

namespace korvan::core::detail {

namespace {

constexpr std::string_view version_path = "/v1/version";

// An absent value becomes an explicit null, so its key stays in the reply.
Json text_or_null(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

Json build_version_reply(const CoreConfig& config, const VersionResponse& response) {
    const std::optional<std::string> latest =
        response.latest_agent ? response.latest_agent->version : std::nullopt;
    std::string_view status = "ok";
    // The minimum is tested first: an app older than both versions must report update_required,
    // not the milder update_available.
    if (version_is_older(config.app_version, response.min_agent)) {
        status = "update_required";
    } else if (version_is_older(config.app_version, latest)) {
        status = "update_available";
    }
    std::optional<std::string> download;
    if (response.latest_agent) {
        // Every platform other than "windows" gets the mac_url.
        download = config.platform == "windows" ? response.latest_agent->win_url
                                                : response.latest_agent->mac_url;
    }
    Json reply = Json::object();
    reply["status"] = status;
    reply["min_version"] = text_or_null(response.min_agent);
    reply["latest_version"] = text_or_null(latest);
    reply["download_url"] = text_or_null(download);
    return reply;
}

} // namespace

CoreResult<Json> handle_version_check(const HttpAgent& agent, const CoreConfig& config,
                                      const base::SecretString* token) {
    KORVAN_TRY_ASSIGN(const ApiResponse response,
                      send_api_request(agent, config, token, ApiMethod::Get, version_path));
    KORVAN_TRY_ASSIGN(const VersionResponse version,
                      read_api_reply<VersionResponse>(version_path, response));
    return build_version_reply(config, version);
}

} // namespace korvan::core::detail
