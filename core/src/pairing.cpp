/*
 * Runs both sides of pairing two machines through the web service. The requester posts its public
 * key and then polls; the target lists the requests waiting for it and approves or denies one. An
 * approval seals an invite link to the requester's key, and the requester opens it with its device
 * key, so the approval hands the service only the sealed text. What ties the steps together is the
 * key's fingerprint: it is computed here from the key received, then compared with the server's
 * and with the one shown or passed in before anything is sealed.
 */
#include "handlers.hpp"
#include "machine_file.hpp"
#include "records.hpp"

#include <korvan/base/utf8.hpp>
#include <korvan/core/device_key.hpp>
#include <korvan/core/invite.hpp>
#include <korvan/core/params.hpp>
#include <korvan/core/state_files.hpp>

namespace korvan::core::detail {

namespace {

constexpr std::string_view pairings_path = "/v2/pairings";

// Keeps a decoded key next to the fingerprint computed from it, so that a caller who has compared
// the fingerprint seals to the very key it belongs to.
struct KeyFingerprint {
    PublicKey key;
    std::string fingerprint;
};

// The handlers that use this call it before they send a request, so without a usable machine file
// nothing reaches the service.
CoreResult<std::string> this_machine(const HandlerContext& context) {
    KORVAN_TRY_ASSIGN(MachineFile machine, require_machine_file(context.state_dir));
    // A member of a local is not moved implicitly on return, hence the explicit move and the
    // non-const local above.
    return std::move(machine.machine_id);
}

// `role` goes into the query as it stands; the handlers pass the literals "target" and
// "requester". They still compare machine ids in the items, so the result does not rest on the
// server's filter.
CoreResult<PairingList> fetch_pairings(const HandlerContext& context, std::string_view role) {
    const std::string path = fmt::format("{}?role={}", pairings_path, role);
    KORVAN_TRY_ASSIGN(const base::SecretString token, require_session(context.state_dir));
    KORVAN_TRY_ASSIGN(const ApiResponse response, send_api_request(context.agent, context.config,
                                                                   &token, ApiMethod::Get, path));
    // Messages name the path without its query.
    return read_api_reply<PairingList>(pairings_path, response);
}

// Gives none both when the service sent no key and when the key does not decode. The pending list
// then marks the item suspicious, and an approval is refused.
std::optional<KeyFingerprint> record_key_fingerprint(const PairingItem& item) {
    if (!item.requester_x25519_b64) {
        return std::nullopt;
    }
    const auto key = decode_public_key_b64(*item.requester_x25519_b64);
    if (!key) {
        return std::nullopt;
    }
    return KeyFingerprint{*key, core_key_fingerprint(*key)};
}

Json pending_pairing_view(const PairingItem& item) {
    const auto computed = record_key_fingerprint(item);
    Json view = Json::object();
    view["pairing_id"] = item.pairing_id;
    view["from_machine_id"] = item.from_machine_id;
    view["code"] = item.code;
    view["fingerprint"] = computed ? computed->fingerprint : std::string();
    view["server_fingerprint"] = item.requester_fingerprint;
    // A suspicious request is still listed so that the caller can see it; handle_pair_approve
    // refuses it by the same two tests.
    view["suspicious"] = !computed || computed->fingerprint != item.requester_fingerprint;
    return view;
}

// The first pairing with that id whose `side` (to_machine_id for the target, from_machine_id for
// the requester) is this machine.
const PairingItem* find_pairing(const PairingList& list, std::string_view pairing_id,
                                std::string PairingItem::*side, std::string_view machine_id) {
    // The result points into `list`, so a caller must keep the list alive and unchanged while it
    // uses the item.
    for (const PairingItem& item : list.pairings) {
        if (item.pairing_id == pairing_id && item.*side == machine_id) {
            return &item;
        }
    }
    return nullptr;
}

// Shared by two cases in handle_pair_poll, an approved pairing without sealed text and opened text
// that is no enrollment invite, so the caller gets the same error for both.
CoreErr unopenable() {
    return core_error(code::invite_invalid, "sealed invite could not be opened");
}

} // namespace

// Runs on the requester. The fingerprint in the reply is computed from this machine's own key by
// the same function that the target applies to the key it receives, so the two agree when the key
// arrived unchanged.
CoreResult<Json> handle_pair_request(const HandlerContext& context, const Json& params) {
    if (!params.is_object()) {
        return invalid_params("params must be an object");
    }
    const Json* to_machine = find_member(params, "to_machine_id");
    if (!is_non_empty_string(to_machine)) {
        return invalid_params("to_machine_id is required and must be a non-empty string");
    }
    KORVAN_TRY_ASSIGN(const std::string machine_id, this_machine(context));
    // This test needs the machine file, so it follows the checks that need the parameters alone.
    if (*to_machine == machine_id) {
        return invalid_params("to_machine_id is this machine");
    }
    // Only the public half leaves the scope below; the secret key is dropped before the network
    // request starts.
    PublicKey public_key{};
    {
        KORVAN_TRY_ASSIGN(const base::SecretBytes secret,
                          load_or_create_device_key(context.state_dir));
        public_key = device_public_key(secret);
    }
    const PairingCreateBody body{machine_id, to_machine->get<std::string>(),
                                 public_key_text(public_key)};
    // to_machine_id was checked for being a non-empty string and no more, so a failed write is
    // reported as a parameter error.
    const std::optional<std::string> body_text = base::json::to_string_strict(body);
    if (!body_text) {
        return invalid_params("pairing body is not serializable");
    }

    KORVAN_TRY_ASSIGN(const base::SecretString token, require_session(context.state_dir));
    KORVAN_TRY_ASSIGN(const ApiResponse response,
                      send_api_request(context.agent, context.config, &token, ApiMethod::Post,
                                       pairings_path, text_bytes(*body_text)));
    KORVAN_TRY_ASSIGN(const CreateResponse created,
                      read_api_reply<CreateResponse>(pairings_path, response));
    // Decoding proves only that both members are strings. The id must also pass is_valid_id, or
    // the later poll, approve and deny calls would refuse it.
    if (!is_valid_id(created.pairing_id) || created.code.empty()) {
        return fail(code::server,
                    fmt::format("{}: response has no usable pairing_id or code", pairings_path));
    }
    Json reply = Json::object();
    reply["pairing_id"] = created.pairing_id;
    reply["code"] = created.code;
    reply["fingerprint"] = core_key_fingerprint(public_key);
    return reply;
}

CoreResult<Json> handle_pair_pending(const HandlerContext& context) {
    KORVAN_TRY_ASSIGN(const std::string machine_id, this_machine(context));
    KORVAN_TRY_ASSIGN(const PairingList list, fetch_pairings(context, "target"));
    Json pairings = Json::array();
    for (const PairingItem& item : list.pairings) {
        // The role in the query does not replace the comparison with this machine's id. An item
        // whose id could not be passed back to approve or deny is left out, and the rest of the
        // list is still returned.
        if (item.status == "pending" && item.to_machine_id == machine_id &&
            is_valid_id(item.pairing_id)) {
            pairings.push_back(pending_pairing_view(item));
        }
    }
    Json reply = Json::object();
    reply["pairings"] = std::move(pairings);
    return reply;
}

// Collects from a handle_pair_pending reply which fingerprint was shown for each pairing id, the
// kind of value handle_pair_approve takes as `shown_fingerprint`. A reply of another shape gives
// an empty map, not an error. std::less<> allows lookup by a string_view without building a
// string.
std::map<std::string, std::string, std::less<>> remember_shown_fingerprints(const Json& reply) {
    std::map<std::string, std::string, std::less<>> shown;
    const Json* pairings = find_member(reply, "pairings");
    if (pairings == nullptr || !pairings->is_array()) {
        return shown;
    }
    for (const Json& element : *pairings) {
        const Json* pairing_id = find_member(element, "pairing_id");
        const Json* fingerprint = find_member(element, "fingerprint");
        // pending_pairing_view writes an empty fingerprint for an unusable key; skipping it keeps
        // such an entry from counting as shown.
        if (pairing_id != nullptr && pairing_id->is_string() && *pairing_id != "" &&
            fingerprint != nullptr && fingerprint->is_string() && *fingerprint != "") {
            // When an id occurs twice, the later entry replaces the earlier one.
            shown[pairing_id->get<std::string>()] = fingerprint->get<std::string>();
        }
    }
    return shown;
}

// Runs on the target. Local checks come first, then a fresh list is fetched so that status and key
// are current, then the key's fingerprint must equal both the server's and the expected one.
// Sealing follows all of this, because whoever holds the matching secret key can read the link.
CoreResult<Json> handle_pair_approve(const HandlerContext& context, const Json& params,
                                     const std::optional<std::string>& shown_fingerprint) {
    if (!params.is_object()) {
        return invalid_params("params must be an object");
    }
    KORVAN_TRY_ASSIGN(const std::string_view pairing_id, required_id_param(params, "pairing_id"));
    const Json* invite_uri = find_member(params, "invite_uri");
    if (invite_uri == nullptr || !invite_uri->is_string()) {
        return invalid_params("invite_uri is required and must be a string");
    }
    // `link`, like `pairing_id`, refers into `params` and is used until the link is sealed, so
    // `params` must stay unchanged during the call.
    const std::string& link = invite_uri->get_ref<const std::string&>();
    KORVAN_TRY_ASSIGN(const auto given_fingerprint, optional_string_param(params, "fingerprint"));
    // The size is tested first, so an overlong link is never parsed.
    if (link.size() > invite_link_limit || !parse_enrollment_invite(link)) {
        return invalid_params(
            "invite_uri is not a zarn enrollment invite with a relay+ route and slot");
    }

    KORVAN_TRY_ASSIGN(const std::string machine_id, this_machine(context));
    KORVAN_TRY_ASSIGN(const PairingList list, fetch_pairings(context, "target"));
    const PairingItem* item =
        find_pairing(list, pairing_id, &PairingItem::to_machine_id, machine_id);
    if (item == nullptr) {
        return fail(code::not_found, "no pairing with that id targets this machine");
    }
    if (item->status != "pending") {
        // Only these three words are repeated in the message; other text from the server is not
        // passed on.
        const bool known =
            item->status == "approved" || item->status == "denied" || item->status == "expired";
        return fail(code::pairing_not_pending,
                    known ? fmt::format("pairing is {}", item->status) : "pairing is not pending");
    }
    const auto computed = record_key_fingerprint(*item);
    if (!computed) {
        return fail(code::contract_missing_requester_key,
                    "the server did not send a usable requester_x25519_b64");
    }
    // This compares two values from the same server record. Whether the key is the one the caller
    // was shown is settled by the comparison with `expected` further down.
    if (computed->fingerprint != item->requester_fingerprint) {
        return fail(code::fingerprint_mismatch,
                    "requester key does not match the server fingerprint");
    }
    // The caller's own fingerprint wins over the one `pair.pending` showed.
    const std::optional<std::string> expected =
        given_fingerprint ? std::optional<std::string>(*given_fingerprint) : shown_fingerprint;
    // With neither source, the approval stops here, since agreement with the server's own
    // fingerprint is not enough. An empty `fingerprint` parameter counts as given: it does not
    // fall back to the shown one.
    if (!expected) {
        return fail(code::fingerprint_mismatch, "no fingerprint was shown for this pairing (call "
                                                "pair.pending or pass fingerprint)");
    }
    if (*expected != computed->fingerprint) {
        return fail(code::fingerprint_mismatch,
                    "requester key does not match the fingerprint shown");
    }

    // The pairing id goes into the sealing here and into the opening in handle_pair_poll, so both
    // sides work with the same id.
    KORVAN_TRY_ASSIGN(std::string sealed, seal_invite(computed->key, pairing_id, link));
    const std::optional<std::string> body_text =
        base::json::to_string_strict(ApproveBody{std::move(sealed)});
    if (!body_text) {
        return invalid_params("approve body is not serializable");
    }
    // required_id_param admits only letters, digits, "-" and "_", so the id cannot add a slash or
    // a query to the path.
    const std::string path = fmt::format("{}/{}/approve", pairings_path, pairing_id);
    KORVAN_TRY_ASSIGN(const base::SecretString token, require_session(context.state_dir));
    KORVAN_TRY_ASSIGN(const ApiResponse response,
                      send_api_request(context.agent, context.config, &token, ApiMethod::Post, path,
                                       text_bytes(*body_text)));
    KORVAN_TRY(check_api_status(path, response));
    return Json::object();
}

// Unlike an approval, this looks up neither the machine file nor the pairing: whether the pairing
// exists and can be denied is the server's answer, passed on by check_api_status.
CoreResult<Json> handle_pair_deny(const HandlerContext& context, const Json& params) {
    KORVAN_TRY_ASSIGN(const std::string_view pairing_id, required_id_param(params, "pairing_id"));
    const std::string path = fmt::format("{}/{}/deny", pairings_path, pairing_id);
    KORVAN_TRY_ASSIGN(const base::SecretString token, require_session(context.state_dir));
    KORVAN_TRY_ASSIGN(const ApiResponse response, send_api_request(context.agent, context.config,
                                                                   &token, ApiMethod::Post, path));
    KORVAN_TRY(check_api_status(path, response));
    return Json::object();
}

// Runs on the requester and looks once per call; it does not wait, so the caller repeats it while
// the status is "pending". An approved pairing has its invite opened and either returned or
// written to a file.
CoreResult<Json> handle_pair_poll(const HandlerContext& context, const Json& params) {
    KORVAN_TRY_ASSIGN(const std::string_view pairing_id, required_id_param(params, "pairing_id"));
    std::optional<std::string> invite_file;
    if (const Json* write_to = find_member(params, "write_invite_to");
        write_to != nullptr && !write_to->is_null()) {
        if (!write_to->is_string() || !is_bare_file_name(write_to->get_ref<const std::string&>())) {
            return invalid_params("write_invite_to must be a bare file name like invite.uri");
        }
        // A bare name is required because it is appended to the folder: "invite.uri" becomes
        // "tickets/invite.uri". A bad name fails here, before the network is used.
        invite_file = "tickets/" + write_to->get<std::string>();
    }

    KORVAN_TRY_ASSIGN(const std::string machine_id, this_machine(context));
    KORVAN_TRY_ASSIGN(const PairingList list, fetch_pairings(context, "requester"));
    const PairingItem* item =
        find_pairing(list, pairing_id, &PairingItem::from_machine_id, machine_id);
    if (item == nullptr) {
        return fail(code::not_found, "no pairing with that id was requested by this machine");
    }
    Json reply = Json::object();
    if (item->status == "pending" || item->status == "denied" || item->status == "expired") {
        reply["status"] = item->status;
        return reply;
    }
    // An item without a status decodes with an empty one and also ends here.
    if (item->status != "approved") {
        return fail(code::server, fmt::format("{}: unknown pairing status", pairings_path));
    }
    if (!item->sealed_invite_b64 || item->sealed_invite_b64->empty()) {
        return std::unexpected(unopenable());
    }

    // The link outlives the scope below, while the secret key is dropped as soon as the invite is
    // open.
    std::string link;
    {
        KORVAN_TRY_ASSIGN(const base::SecretBytes secret,
                          load_or_create_device_key(context.state_dir));
        KORVAN_TRY_ASSIGN(link, open_sealed_invite(secret, pairing_id, *item->sealed_invite_b64));
    }
    // The text was sealed on another machine, so it has to pass the same parser that
    // handle_pair_approve applies before sealing.
    const auto invite = parse_enrollment_invite(link);
    if (!invite) {
        return std::unexpected(unopenable());
    }
    reply["status"] = "approved";
    reply["relay_route"] = invite->route;
    reply["relay_slot"] = invite->slot;
    reply["daemon_fingerprint"] = invite->daemon_fingerprint;
    // When a file is asked for, the reply names its path and leaves the link out. If the write
    // fails, the call returns that error and no invite.
    if (invite_file) {
        KORVAN_TRY_ASSIGN(const auto path,
                          write_state_file(context.state_dir, *invite_file, text_bytes(link)));
        // A file path can hold bytes that are not UTF-8, which a JSON string cannot carry.
        reply["invite_path"] = base::to_valid_utf8(path.string());
    } else {
        reply["invite_uri"] = link;
    }
    return reply;
}

} // namespace korvan::core::detail
