#pragma once

// The method handlers. Each runs on the caller's thread with a copy of the configuration and the
// prepared state folder, and blocks on its web requests.

#include "http.hpp"

#include <korvan/base/secret.hpp>
#include <korvan/core/config.hpp>
#include <korvan/core/error.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvan::core::detail {

struct HandlerContext {
    const HttpAgent& agent;
    const CoreConfig& config;
    const std::filesystem::path& state_dir;
};

// version.check; `token` may be null.
CoreResult<Json> handle_version_check(const HttpAgent& agent, const CoreConfig& config,
                                      const base::SecretString* token);

CoreResult<Json> handle_auth_login(const HandlerContext& context, const Json& params);
CoreResult<Json> handle_auth_logout(const HandlerContext& context);

CoreResult<Json> handle_machines_list(const HandlerContext& context);
CoreResult<Json> handle_machines_register(const HandlerContext& context, const Json& params);
CoreResult<Json> handle_machines_heartbeat(const HandlerContext& context);

CoreResult<Json> handle_tickets_mint(const HandlerContext& context, const Json& params);

CoreResult<Json> handle_pair_request(const HandlerContext& context, const Json& params);
CoreResult<Json> handle_pair_pending(const HandlerContext& context);
CoreResult<Json> handle_pair_approve(const HandlerContext& context, const Json& params,
                                     const std::optional<std::string>& shown_fingerprint);
CoreResult<Json> handle_pair_deny(const HandlerContext& context, const Json& params);
CoreResult<Json> handle_pair_poll(const HandlerContext& context, const Json& params);
// The (pairing id, fingerprint) pairs of a `pair.pending` reply that carry a fingerprint.
std::map<std::string, std::string, std::less<>> remember_shown_fingerprints(const Json& reply);

CoreResult<Json> handle_phones_pending(const HandlerContext& context);
// `action` is "approve" or "deny".
CoreResult<Json> handle_phones_decide(const HandlerContext& context, const Json& params,
                                      std::string_view action);
CoreResult<Json> handle_phones_grants(const HandlerContext& context);
CoreResult<Json> handle_phones_revoke(const HandlerContext& context, const Json& params);

CoreResult<Json> handle_shares_create(const HandlerContext& context, const Json& params);
CoreResult<Json> handle_shares_list(const HandlerContext& context);
CoreResult<Json> handle_shares_revoke(const HandlerContext& context, const Json& params);
CoreResult<Json> handle_shares_host_ticket(const HandlerContext& context, const Json& params);

CoreResult<Json> handle_notify_phones(const HandlerContext& context, const Json& params);

} // namespace korvan::core::detail
