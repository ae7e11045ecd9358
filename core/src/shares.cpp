/*
 * Handles creating, listing and revoking shares and minting a host ticket for one. A handler that
 * takes params checks them first, then loads the session token, sends one API request and builds
 * its reply from checked response fields. That order means bad input is reported without needing a
 * session or the network. Share ids pass through one normaliser, so the forms a user may type lead
 * to the same request path. No state is kept between calls.
 */
#include "handlers.hpp"
#include "records.hpp"

#include <korvan/core/params.hpp>
#include <korvan/core/state_files.hpp>

#include <algorithm>

namespace korvan::core::detail {

namespace {

constexpr std::string_view shares_path = "/v2/shares";
// Crockford's Base32 in lower case: the digits and the letters without i, l, o and u.
constexpr std::string_view share_id_alphabet = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr std::size_t share_id_size = 8;
// 43 base64url characters carry 43 * 6 = 258 bits, which is the unpadded length for 32 bytes (256
// bits).
constexpr std::size_t access_token_size = 43;

// The share id of the params' `id`: hyphens dropped, ASCII letters lowered, 8 alphabet characters.
CoreResult<std::string> valid_share_id(const Json& params) {
    const Json* id = find_member(params, "id");
    if (id == nullptr || !id->is_string()) {
        return invalid_params("id must be a string");
    }
    std::string normalised;
    for (char c : id->get_ref<const std::string&>()) {
        // Hyphens are dropped wherever they stand, so "K7F2-9QD1" becomes "k7f29qd1".
        if (c == '-') {
            continue;
        }
        normalised.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    // The length is tested after normalising, so hyphens don't count towards the 8. The letters i,
    // l, o and u are refused, not mapped to similar digits, and bytes outside ASCII fail the
    // alphabet test too.
    const bool valid = normalised.size() == share_id_size &&
                       std::all_of(normalised.begin(), normalised.end(), [](char c) {
                           return share_id_alphabet.find(c) != std::string_view::npos;
                       });
    if (!valid) {
        return invalid_params("id must be 8 characters like k7f29qd1");
    }
    return normalised;
}

bool is_access_token(const Json* value) {
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    const std::string& text = value->get_ref<const std::string&>();
    // The length test comes first and is exact. Padding with '=' is refused, as are the '+' and
    // '/' of ordinary base64.
    return text.size() == access_token_size && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
           });
}

bool is_one_of(const Json* value, std::initializer_list<std::string_view> allowed) {
    // The null and type tests must come before get_ref, which needs a string. A true result also
    // lets the callers dereference the pointer and read it as a string.
    return value != nullptr && value->is_string() &&
           std::find(allowed.begin(), allowed.end(), value->get_ref<const std::string&>()) !=
               allowed.end();
}

// The status check and the body read as any JSON value.
CoreResult<Json> read_json_reply(std::string_view label, const ApiResponse& response) {
    // The status goes first, so a failed request is reported as such even when its body is not
    // JSON.
    KORVAN_TRY(check_api_status(label, response));
    auto value = base::json::parse(response.text());
    if (!value) {
        return std::unexpected(unexpected_body(label, response));
    }
    return std::move(*value);
}

} // namespace

CoreResult<Json> handle_shares_create(const HandlerContext& context, const Json& params) {
    if (!params.is_object()) {
        return invalid_params("params must be an object");
    }
    ShareCreateBody body;
    KORVAN_TRY_ASSIGN(body.id, valid_share_id(params));
    const Json* permission = find_member(params, "permission");
    if (!is_one_of(permission, {"view", "type"})) {
        return invalid_params(R"(permission must be "view" or "type")");
    }
    body.permission = permission->get<std::string>();
    const Json* lifetime = find_member(params, "lifetime");
    if (!is_one_of(lifetime, {"15m", "1h", "until_quit"})) {
        return invalid_params(R"(lifetime must be "15m", "1h" or "until_quit")");
    }
    body.lifetime = lifetime->get<std::string>();
    // An absent or null one_time leaves the default of ShareCreateBody in place; a value of
    // another type is an error, not a fallback.
    if (const Json* one_time = find_member(params, "one_time");
        one_time != nullptr && !one_time->is_null()) {
        if (!one_time->is_boolean()) {
            return invalid_params("one_time must be a boolean");
        }
        body.one_time = one_time->get<bool>();
    }
    const Json* access = find_member(params, "access");
    if (!is_access_token(access)) {
        return invalid_params("access must be a 43-character base64url token");
    }
    body.access.assign(access->get_ref<const std::string&>());
    // The body contains the access token, so its serialised text stays in a SecretString as well.
    // A body that can't be serialised is blamed on the params, since they supplied its values.
    const std::optional<base::SecretString> body_text = base::json::to_secret_string_strict(body);
    if (!body_text) {
        return invalid_params("share body is not serializable");
    }

    KORVAN_TRY_ASSIGN(const base::SecretString token, require_session(context.state_dir));
    KORVAN_TRY_ASSIGN(const ApiResponse response,
                      send_api_request(context.agent, context.config, &token, ApiMethod::Post,
                                       shares_path, body_text->bytes()));
    KORVAN_TRY_ASSIGN(const Json created, read_json_reply(shares_path, response));
    const Json* id = find_member(created, "id");
    const Json* slot = find_member(created, "slot");
    const Json* expires = find_member(created, "expires_at_unix");
    // The unsigned test refuses negative, fractional and quoted times, so callers can rely on a
    // plain non-negative integer.
    if (!is_non_empty_string(id) || !is_non_empty_string(slot) || expires == nullptr ||
        !expires->is_number_unsigned()) {
        return fail(code::server,
                    fmt::format("{}: response has no id, slot or expires_at_unix", shares_path));
    }
    const Json* claim_until = find_member(created, "claim_until_unix");
    Json reply = Json::object();
    reply["id"] = *id;
    reply["slot"] = *slot;
    reply["expires_at_unix"] = *expires;
    // This field is optional in the response. A missing value or one of another type becomes an
    // explicit null, so the key is present in a successful reply either way.
    reply["claim_until_unix"] =
        claim_until != nullptr && claim_until->is_number_unsigned() ? *claim_until : Json(nullptr);
    return reply;
}

CoreResult<Json> handle_shares_list(const HandlerContext& context) {
    KORVAN_TRY_ASSIGN(const base::SecretString token, require_session(context.state_dir));
    KORVAN_TRY_ASSIGN(
        const ApiResponse response,
        send_api_request(context.agent, context.config, &token, ApiMethod::Get, shares_path));
    KORVAN_TRY_ASSIGN(Json listed, read_json_reply(shares_path, response));
    const Json* shares = find_member(listed, "shares");
    if (shares == nullptr || !shares->is_array()) {
        return fail(code::server, fmt::format("{}: response has no shares array", shares_path));
    }
    Json reply = Json::object();
    // Only the array itself is checked; its elements are passed on as received, and other
    // top-level fields of the response are dropped.
    reply["shares"] = *shares;
    return reply;
}

CoreResult<Json> handle_shares_revoke(const HandlerContext& context, const Json& params) {
    KORVAN_TRY_ASSIGN(const std::string id, valid_share_id(params));
    // The id now holds only characters of the share alphabet, so it can't add a path segment or
    // need URL escaping: "K7F2-9QD1" gives "/v2/shares/k7f29qd1".
    const std::string path = fmt::format("{}/{}", shares_path, id);
    KORVAN_TRY_ASSIGN(const base::SecretString token, require_session(context.state_dir));
    KORVAN_TRY_ASSIGN(
        const ApiResponse response,
        send_api_request(context.agent, context.config, &token, ApiMethod::Delete, path));
    // Success depends on the status alone; the body is not read, and the caller gets an empty
    // object.
    KORVAN_TRY(check_api_status(path, response));
    return Json::object();
}

CoreResult<Json> handle_shares_host_ticket(const HandlerContext& context, const Json& params) {
    KORVAN_TRY_ASSIGN(const std::string id, valid_share_id(params));
    const std::string path = fmt::format("{}/{}/host-ticket", shares_path, id);
    KORVAN_TRY_ASSIGN(const base::SecretString token, require_session(context.state_dir));
    // This POST has no body: the share id in the path and the session token are all that the
    // handler supplies for the request.
    KORVAN_TRY_ASSIGN(const ApiResponse response, send_api_request(context.agent, context.config,
                                                                   &token, ApiMethod::Post, path));
    KORVAN_TRY_ASSIGN(const MintResponse minted, read_api_reply<MintResponse>(path, response));
    // The reply is built only after this test, so an unusable ticket or relay_url becomes a server
    // error instead of reaching the caller.
    if (!minted.usable()) {
        return fail(code::server,
                    fmt::format("{}: response has no usable ticket or relay_url", path));
    }
    Json reply = Json::object();
    reply["ticket"] = std::string(minted.ticket.view());
    reply["expires_at_unix"] = minted.expires_at_unix;
    reply["relay_url"] = minted.relay_url;
    return reply;
}

} // namespace korvan::core::detail
