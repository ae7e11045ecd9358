/*
 * Lets this machine list phones that ask to pair, decide on them, and list or revoke the grants
 * phones hold. Each handler goes through one of two helpers, which require the machine file and a
 * session before sending: fetch_list decodes a list from the reply, and send_for_status checks the
 * status alone. The lists are then copied into views, leaving out items whose id could not be
 * passed back to a later call.
 */
#include "handlers.hpp"
#include "machine_file.hpp"
#include "records.hpp"

#include <korvan/core/params.hpp>

namespace korvan::core::detail {

namespace {

constexpr std::string_view phone_pairings_path = "/v2/phone-pairings";
constexpr std::string_view phone_grants_path = "/v2/phone-grants";

// The key and the proof pass through as received; unlike the machine pairings, no fingerprint is
// computed or compared here.
Json pending_view(const PendingItem& item) {
    Json view = Json::object();
    view["pairing_id"] = item.pairing_id;
    view["device_name"] = item.device_name;
    view["platform"] = item.platform;
    view["client_key_b64"] = item.client_key_b64;
    view["proof_b64"] = item.proof_b64;
    view["created_at_unix"] = item.created_at_unix;
    return view;
}

Json grant_view(const GrantItem& item) {
    Json view = Json::object();
    view["grant_id"] = item.grant_id;
    view["device_id"] = item.device_id;
    view["device_name"] = item.device_name;
    view["platform"] = item.platform;
    view["client_key_b64"] = item.client_key_b64;
    view["created_at_unix"] = item.created_at_unix;
    // The member is there in every view: a phone with no recorded time gets null, not 0.
    view["last_seen_unix"] = item.last_seen_unix ? Json(*item.last_seen_unix) : Json(nullptr);
    return view;
}

// One GET of a list that needs this machine's registration, decoded as `List`.
template <class List>
CoreResult<List> fetch_list(const HandlerContext& context, std::string_view path,
                            std::string_view label) {
    // The file's content is not used; this ends the call before any request when the file cannot
    // be had.
    KORVAN_TRY(require_machine_file(context.state_dir));
    KORVAN_TRY_ASSIGN(const base::SecretString token, require_session(context.state_dir));
    KORVAN_TRY_ASSIGN(const ApiResponse response, send_api_request(context.agent, context.config,
                                                                   &token, ApiMethod::Get, path));
    // `label` stands for the path in messages, so a query such as "?role=target" can be kept out
    // of them.
    return read_api_reply<List>(label, response);
}

// One request whose reply body is not read.
CoreResult<Json> send_for_status(const HandlerContext& context, ApiMethod method,
                                 const std::string& path) {
    KORVAN_TRY(require_machine_file(context.state_dir));
    KORVAN_TRY_ASSIGN(const base::SecretString token, require_session(context.state_dir));
    KORVAN_TRY_ASSIGN(const ApiResponse response,
                      send_api_request(context.agent, context.config, &token, method, path));
    // With no body to decode, the status is the only sign of failure; success is an empty object.
    KORVAN_TRY(check_api_status(path, response));
    return Json::object();
}

} // namespace

CoreResult<Json> handle_phones_pending(const HandlerContext& context) {
    KORVAN_TRY_ASSIGN(
        const PendingList list,
        fetch_list<PendingList>(context, "/v2/phone-pairings?role=target", phone_pairings_path));
    Json pairings = Json::array();
    for (const PendingItem& item : list.pairings) {
        // handle_phones_decide would refuse such an id, so an item nobody could act on is dropped
        // and the rest are kept.
        if (is_valid_id(item.pairing_id)) {
            pairings.push_back(pending_view(item));
        }
    }
    Json reply = Json::object();
    reply["pairings"] = std::move(pairings);
    return reply;
}

// `action` becomes the last path segment unchecked, so it has to be a fixed word from the calling
// code, never text taken from `params`.
CoreResult<Json> handle_phones_decide(const HandlerContext& context, const Json& params,
                                      std::string_view action) {
    KORVAN_TRY_ASSIGN(const std::string_view pairing_id, required_id_param(params, "pairing_id"));
    return send_for_status(context, ApiMethod::Post,
                           fmt::format("{}/{}/{}", phone_pairings_path, pairing_id, action));
}

CoreResult<Json> handle_phones_grants(const HandlerContext& context) {
    // The path has no query, so it serves as the label too.
    KORVAN_TRY_ASSIGN(const GrantList list,
                      fetch_list<GrantList>(context, phone_grants_path, phone_grants_path));
    Json grants = Json::array();
    for (const GrantItem& item : list.grants) {
        // The same rule as for pairings: handle_phones_revoke takes only ids that pass this test.
        if (is_valid_id(item.grant_id)) {
            grants.push_back(grant_view(item));
        }
    }
    Json reply = Json::object();
    reply["grants"] = std::move(grants);
    return reply;
}

// The grant is named in the path of a DELETE, so the request needs no body.
CoreResult<Json> handle_phones_revoke(const HandlerContext& context, const Json& params) {
    KORVAN_TRY_ASSIGN(const std::string_view grant_id, required_id_param(params, "grant_id"));
    return send_for_status(context, ApiMethod::Delete,
                           fmt::format("{}/{}", phone_grants_path, grant_id));
}

} // namespace korvan::core::detail
