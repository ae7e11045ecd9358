/*
 * Answers web API requests from the scripted State, with no socket or thread of its own. route()
 * serves the version and login endpoints without a token, then resolves the bearer token to a user
 * and hands the rest to signed_in_route(), which splits the path and picks a handler by its second
 * segment. Handlers look only at what belongs to that user, so another user's id gets the same 404
 * as an unknown one. They read and change State directly, so the caller must hold the lock that
 * guards it. Generated ids share one counter, and times come from state.now_unix.
 */
#include "routes.hpp"

#include <korvan/base/base64.hpp>
#include <korvan/base/hex.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <functional>

namespace korvan::core::testing {

// Goes from token to user id to user, and gives null when either step finds nothing. The pointer
// leads into `users` and lasts only until that vector changes.
const User* State::user_of_token(std::string_view token) const {
    const auto found = tokens.find(std::string(token));
    if (found == tokens.end()) {
        return nullptr;
    }
    for (const User& user : users) {
        if (user.user_id == found->second) {
            return &user;
        }
    }
    return nullptr;
}

// The pointer leads into `machines`, so adding a machine may invalidate it.
Machine* State::machine(std::string_view machine_id) {
    for (Machine& machine : machines) {
        if (machine.machine_id == machine_id) {
            return &machine;
        }
    }
    return nullptr;
}

namespace detail {

namespace {

// An absent value is written as an explicit null, so the member itself is present in the reply.
Json optional_json(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

Json optional_json(const std::optional<std::uint64_t>& number) {
    return number ? Json(*number) : Json(nullptr);
}

// A missing member, one that is not a string and a body that is not an object all give "", so
// handlers need no checks of their own before reading a field.
std::string text_member(const Json& body, const char* name) {
    const auto member = body.is_object() ? body.find(name) : body.end();
    return member != body.end() && member->is_string() ? member->get<std::string>() : "";
}

// The parts of a path: "/v2/pairings/p1/approve" -> {"v2", "pairings", "p1", "approve"}.
std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        // The slash in front of each part is dropped here, not when the part before it is cut off.
        // A trailing slash therefore yields an empty last part: "/v2/" becomes {"v2", ""}, and
        // "/v2/machines/" has three parts and misses the two-part routes.
        path.remove_prefix(path.front() == '/' ? 1 : 0);
        const std::size_t end = path.find('/');
        parts.emplace_back(path.substr(0, end));
        path = end == std::string_view::npos ? "" : path.substr(end);
    }
    return parts;
}

// Gives the first match as sent, without percent-decoding, and "" when the key is absent.
std::string query_value(const RecordedRequest& request, std::string_view key) {
    const std::size_t start = request.target.find('?');
    if (start == std::string::npos) {
        return "";
    }
    std::string_view query = std::string_view(request.target).substr(start + 1);
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        // The size test keeps the index in range, and the '=' test rejects longer names: for the
        // key "role", the pair "roles=x" has 's' at index 4.
        if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
            return std::string(pair.substr(key.size() + 1));
        }
        query = end == std::string_view::npos ? "" : query.substr(end + 1);
    }
    return "";
}

// Leaves out the versions and the slots, which the service keeps but does not list.
Json machine_item(const Machine& machine) {
    return Json{{"machine_id", machine.machine_id},
                {"name", machine.name},
                {"platform", machine.platform},
                {"online", machine.online},
                {"last_seen_unix", optional_json(machine.last_seen_unix)},
                {"noise_public_key_b64", machine.noise_public_key_b64}};
}

Json pairing_item(const Pairing& pairing) {
    return Json{{"pairing_id", pairing.pairing_id},
                {"from_machine_id", pairing.from_machine_id},
                {"to_machine_id", pairing.to_machine_id},
                {"requester_fingerprint", pairing.requester_fingerprint},
                {"requester_x25519_b64", pairing.requester_x25519_b64},
                {"code", pairing.code},
                {"status", pairing.status},
                {"sealed_invite_b64", optional_json(pairing.sealed_invite_b64)}};
}

// Draws a fresh id on each call and lasts 300 seconds on the scripted clock: at 1700000000 it
// expires at 1700000300.
Json ticket(State& state) {
    return Json{{"ticket", state.next("ticket-")},
                {"expires_at_unix", state.now_unix + 300},
                {"relay_url", state.relay_url}};
}

// Null both for an unknown machine and for one of another user, so callers answer the two cases
// alike.
const Machine* owned_machine(State& state, const User& user, std::string_view machine_id) {
    const Machine* machine = state.machine(machine_id);
    return machine != nullptr && machine->user_id == user.user_id ? machine : nullptr;
}

Reply sign_in(State& state, const RecordedRequest& request) {
    const Json body = request.json();
    const std::string email = text_member(body, "email");
    const std::string password = text_member(body, "password");
    for (const User& user : state.users) {
        if (user.email == email && user.password == password) {
            // The counter keeps tokens distinct when a user signs in again. On a fresh state the
            // first user is "user-1" and the first sign-in gets "token-2-user-1".
            const std::string token = state.next("token-") + "-" + user.user_id;
            state.tokens[token] = user.user_id;
            // A missing or unusable key does not fail the sign-in; its fingerprint is empty and
            // the device id is then just "device-".
            const std::string key =
                body.contains("device") ? text_member(body["device"], "public_key") : std::string();
            return Reply::json(200, Json{{"token", token},
                                         {"user_id", user.user_id},
                                         {"device_id", "device-" + key_fingerprint(key)}});
        }
    }
    return Reply::error(401, "invalid_credentials");
}

// Lists, registers and refreshes the user's machines. The caller guarantees at least two parts,
// with "machines" as the second.
Reply machines(State& state, const User& user, const RecordedRequest& request,
               const std::vector<std::string>& parts) {
    if (parts.size() == 2 && request.method == "GET") {
        Json list = Json::array();
        for (const Machine& machine : state.machines) {
            if (machine.user_id == user.user_id) {
                list.push_back(machine_item(machine));
            }
        }
        return Reply::json(200, Json{{"machines", std::move(list)}});
    }
    if (parts.size() == 2 && request.method == "POST") {
        const Json body = request.json();
        const std::string key = text_member(body, "noise_public_key_b64");
        // The key identifies a machine within one user's account, so registering it again updates
        // the entry and keeps its id and slots. The same key under another user makes a separate
        // machine.
        auto same_key =
            std::find_if(state.machines.begin(), state.machines.end(), [&](const Machine& machine) {
                return machine.user_id == user.user_id && machine.noise_public_key_b64 == key;
            });
        if (same_key == state.machines.end()) {
            const std::string machine_id = state.next("machine-");
            state.machines.push_back(Machine{machine_id, user.user_id, "", "", "", "", key,
                                             "slot-" + machine_id, "link-" + machine_id, true,
                                             state.now_unix});
            // push_back may move the vector's storage, so the iterator has to be taken anew before
            // it is used below.
            same_key = std::prev(state.machines.end());
        }
        // Runs for new and known machines alike, so a field left out of a repeated registration is
        // overwritten with "".
        same_key->name = text_member(body, "name");
        same_key->platform = text_member(body, "platform");
        same_key->os_version = text_member(body, "os_version");
        same_key->app_version = text_member(body, "app_version");
        return Reply::json(200, Json{{"machine_id", same_key->machine_id},
                                     {"slot", same_key->slot},
                                     {"link_slot", optional_json(same_key->link_slot)}});
    }
    if (parts.size() == 4 && parts[3] == "heartbeat" && request.method == "POST") {
        Machine* machine = state.machine(parts[2]);
        if (machine == nullptr || machine->user_id != user.user_id) {
            return Reply::error(404, "machine_not_found");
        }
        machine->online = true;
        // Takes the scripted time, so a test that wants to see a later value has to move now_unix
        // itself.
        machine->last_seen_unix = state.now_unix;
        return Reply::json(200, Json::object());
    }
    return Reply::error(404, "not_found");
}

Reply pairings(State& state, const User& user, const RecordedRequest& request,
               const std::vector<std::string>& parts) {
    if (parts.size() == 2 && request.method == "GET") {
        const std::string role = query_value(request, "role");
        Json list = Json::array();
        for (const Pairing& pairing : state.pairings) {
            // Any role other than "target", a missing one included, selects by the requesting
            // machine.
            const std::string& side =
                role == "target" ? pairing.to_machine_id : pairing.from_machine_id;
            if (owned_machine(state, user, side) != nullptr) {
                list.push_back(pairing_item(pairing));
            }
        }
        return Reply::json(200, Json{{"pairings", std::move(list)}});
    }
    if (parts.size() == 2 && request.method == "POST") {
        const Json body = request.json();
        const std::string from = text_member(body, "from_machine_id");
        const std::string to = text_member(body, "to_machine_id");
        // Both machines must belong to the signed-in user, so a pairing never spans two accounts
        // here.
        if (owned_machine(state, user, from) == nullptr ||
            owned_machine(state, user, to) == nullptr) {
            return Reply::error(404, "machine_not_found");
        }
        const std::string key = text_member(body, "requester_x25519_b64");
        // The braces evaluate left to right, and the id and the code each use up a number. With
        // next_id at 7 the pairing is "pairing-7", its code is 100000 + 8 = "100008", and next_id
        // ends at 9.
        Pairing pairing{state.next("pairing-"),
                        user.user_id,
                        from,
                        to,
                        key,
                        key_fingerprint(key),
                        std::to_string(100000 + state.next_id++),
                        "pending",
                        std::nullopt};
        state.pairings.push_back(pairing);
        return Reply::json(200, Json{{"pairing_id", pairing.pairing_id}, {"code", pairing.code}});
    }
    if (parts.size() == 4 && request.method == "POST" &&
        (parts[3] == "approve" || parts[3] == "deny")) {
        for (Pairing& pairing : state.pairings) {
            // The decision is tied to the target machine: its owner must be the signed-in user.
            if (pairing.pairing_id != parts[2] ||
                owned_machine(state, user, pairing.to_machine_id) == nullptr) {
                continue;
            }
            // Tested after the id matched, so deciding a second time gives 409, while an unknown
            // pairing gives 404.
            if (pairing.status != "pending") {
                return Reply::error(409, "pairing_not_pending");
            }
            if (parts[3] == "approve") {
                pairing.status = "approved";
                // A body without the member stores "", which the list then shows as an empty
                // string and not as null.
                pairing.sealed_invite_b64 = text_member(request.json(), "sealed_invite_b64");
            } else {
                pairing.status = "denied";
            }
            return Reply::json(200, Json::object());
        }
        return Reply::error(404, "pairing_not_found");
    }
    return Reply::error(404, "not_found");
}

// Serves both phone paths; the second part tells which one, and the caller has already checked
// that it is one of the two.
Reply phones(State& state, const User& user, const RecordedRequest& request,
             const std::vector<std::string>& parts) {
    if (parts[1] == "phone-pairings" && parts.size() == 2 && request.method == "GET") {
        Json list = Json::array();
        for (const PhonePairing& pairing : state.phone_pairings) {
            // Decided pairings stay in the state but drop out of this list.
            if (pairing.user_id == user.user_id && pairing.status == "pending") {
                list.push_back(Json{{"pairing_id", pairing.pairing_id},
                                    {"device_name", pairing.device_name},
                                    {"platform", pairing.platform},
                                    {"client_key_b64", pairing.client_key_b64},
                                    {"proof_b64", pairing.proof_b64},
                                    {"created_at_unix", pairing.created_at_unix}});
            }
        }
        return Reply::json(200, Json{{"pairings", std::move(list)}});
    }
    if (parts[1] == "phone-pairings" && parts.size() == 4 && request.method == "POST") {
        for (PhonePairing& pairing : state.phone_pairings) {
            // The status is part of the match, so a pairing that was already decided gives 404
            // here, unlike the 409 of machine pairings.
            if (pairing.pairing_id == parts[2] && pairing.user_id == user.user_id &&
                pairing.status == "pending") {
                pairing.status = parts[3] == "approve" ? "approved" : "denied";
                if (parts[3] == "approve") {
                    // Approval turns the pairing into a grant with the same device name, platform
                    // and key. The braces evaluate left to right: with next_id at 5 the grant is
                    // "grant-5" and its device "phone-6".
                    state.phone_grants.push_back(
                        PhoneGrant{state.next("grant-"), user.user_id, state.next("phone-"),
                                   pairing.device_name, pairing.platform, pairing.client_key_b64,
                                   state.now_unix, std::nullopt});
                }
                return Reply::json(200, Json::object());
            }
        }
        return Reply::error(404, "pairing_not_found");
    }
    if (parts[1] == "phone-grants" && parts.size() == 2 && request.method == "GET") {
        Json list = Json::array();
        for (const PhoneGrant& grant : state.phone_grants) {
            if (grant.user_id == user.user_id) {
                list.push_back(Json{{"grant_id", grant.grant_id},
                                    {"device_id", grant.device_id},
                                    {"device_name", grant.device_name},
                                    {"platform", grant.platform},
                                    {"client_key_b64", grant.client_key_b64},
                                    {"created_at_unix", grant.created_at_unix},
                                    {"last_seen_unix", optional_json(grant.last_seen_unix)}});
            }
        }
        return Reply::json(200, Json{{"grants", std::move(list)}});
    }
    if (parts[1] == "phone-grants" && parts.size() == 3 && request.method == "DELETE") {
        // Matches the user as well as the id, so another user's grant stays and the reply is 404.
        const auto removed = std::erase_if(state.phone_grants, [&](const PhoneGrant& grant) {
            return grant.grant_id == parts[2] && grant.user_id == user.user_id;
        });
        return removed > 0 ? Reply::json(200, Json::object())
                           : Reply::error(404, "grant_not_found");
    }
    return Reply::error(404, "not_found");
}

Reply shares(State& state, const User& user, const RecordedRequest& request,
             const std::vector<std::string>& parts) {
    // Used with and without an id in the path: with two parts it matches all of the user's shares,
    // with three or more only the one named by the third part.
    auto owned = [&](const Json& share) {
        return share["user_id"] == user.user_id && (parts.size() < 3 || share["id"] == parts[2]);
    };
    if (parts.size() == 2 && request.method == "POST") {
        const Json body = request.json();
        const std::string lifetime = text_member(body, "lifetime");
        // Anything but "15m" and "1h" counts as one day, 86400 seconds.
        const std::uint64_t seconds = lifetime == "15m" ? 900 : lifetime == "1h" ? 3600 : 86400;
        Json share{{"id", text_member(body, "id")},
                   {"permission", text_member(body, "permission")},
                   {"lifetime", lifetime},
                   {"one_time", body.value("one_time", false)},
                   {"slot", state.next("share-slot-")},
                   {"expires_at_unix", state.now_unix + seconds},
                   {"claim_until_unix", state.now_unix + 60}};
        // The owner goes only into the stored copy, so the reply does not carry "user_id".
        Json stored = share;
        stored["user_id"] = user.user_id;
        state.shares.push_back(std::move(stored));
        return Reply::json(200, share);
    }
    if (parts.size() == 2 && request.method == "GET") {
        Json list = Json::array();
        // Iterates over copies, because "user_id" is erased before the share is listed while the
        // stored one must keep it for owned().
        for (Json share : state.shares) {
            if (owned(share)) {
                share.erase("user_id");
                list.push_back(std::move(share));
            }
        }
        return Reply::json(200, Json{{"shares", std::move(list)}});
    }
    if (parts.size() == 3 && request.method == "DELETE") {
        const auto removed = std::erase_if(state.shares, owned);
        return removed > 0 ? Reply::json(200, Json::object())
                           : Reply::error(404, "share_not_found");
    }
    if (parts.size() == 4 && parts[3] == "host-ticket" && request.method == "POST") {
        // Only existence is checked; the ticket itself carries no reference to the share, and
        // state.tickets does not record it.
        if (std::none_of(state.shares.begin(), state.shares.end(), owned)) {
            return Reply::error(404, "share_not_found");
        }
        return Reply::json(200, ticket(state));
    }
    return Reply::error(404, "not_found");
}

// Expects a user already resolved from the token. Logout comes first because its path is under
// /v1, which the test for "v2" below would turn away.
Reply signed_in_route(State& state, const User& user, const RecordedRequest& request) {
    const std::vector<std::string> parts = segments(request.path());
    if (request.path() == "/v1/auth/logout" && request.method == "POST") {
        // Removes only the token this request was sent with, so other sign-ins of the same user
        // stay valid.
        std::erase_if(state.tokens, [&](const auto& entry) {
            return "Bearer " + entry.first == request.header("Authorization").value_or("");
        });
        return Reply::json(200, Json::object());
    }
    // The handlers read parts[1] without a check of their own, so shorter paths must end here.
    if (parts.size() < 2 || parts[0] != "v2") {
        return Reply::error(404, "not_found");
    }
    if (parts[1] == "machines") {
        return machines(state, user, request, parts);
    }
    if (parts[1] == "pairings") {
        return pairings(state, user, request, parts);
    }
    if (parts[1] == "phone-pairings" || parts[1] == "phone-grants") {
        return phones(state, user, request, parts);
    }
    if (parts[1] == "shares") {
        return shares(state, user, request, parts);
    }
    if (parts.size() == 3 && parts[1] == "relay" && parts[2] == "tickets" &&
        request.method == "POST") {
        const Json body = request.json();
        if (owned_machine(state, user, text_member(body, "machine_id")) == nullptr) {
            return Reply::error(404, "machine_not_found");
        }
        // Recorded only after the machine check, so refused requests do not appear in
        // state.tickets.
        state.tickets.push_back(body);
        return Reply::json(200, ticket(state));
    }
    if (parts.size() == 2 && parts[1] == "notifications" && request.method == "POST") {
        state.notifications.push_back(request.json());
        // The number reported as sent is the user's count of phone grants; nothing is delivered,
        // the body is only kept for the test to read.
        const auto phones =
            std::count_if(state.phone_grants.begin(), state.phone_grants.end(),
                          [&](const PhoneGrant& grant) { return grant.user_id == user.user_id; });
        return Reply::json(200, Json{{"sent", phones}});
    }
    return Reply::error(404, "not_found");
}

} // namespace

// Decodes the key, hashes the raw bytes with SHA-256 and writes the start of the digest as hex.
// Hashing the decoded bytes makes the result independent of how the base64 was written.
std::string key_fingerprint(std::string_view key_b64) {
    const auto key = base::base64_decode_any_form(key_b64);
    // Text that does not decode, or decodes to anything but 32 bytes, gives "" and not an error.
    if (!key || key->size() != 32) {
        return "";
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(key->data(), key->size(), digest, &size, EVP_sha256(), nullptr);
    // Only the first 8 of the 32 digest bytes are kept.
    return base::to_hex(std::span<const std::uint8_t>(digest, 8));
}

Reply route(State& state, const RecordedRequest& request) {
    const std::string path = request.path();
    if (path == "/v1/version" && request.method == "GET") {
        return Reply::json(200, state.version);
    }
    if (path == "/v1/auth/login" && request.method == "POST") {
        return sign_in(state, request);
    }
    const std::string authorization = request.header("Authorization").value_or("");
    // "Bearer " is 7 characters long, and the prefix must match in this exact case. A missing
    // header, another scheme and an unknown token all end in the same 401.
    const User* user = authorization.starts_with("Bearer ")
                           ? state.user_of_token(std::string_view(authorization).substr(7))
                           : nullptr;
    if (user == nullptr) {
        return Reply::error(401, "unauthorized");
    }
    // `user` refers into state.users, so the handlers called from here must not add or remove
    // users.
    return signed_in_route(state, *user, request);
}

} // namespace detail

} // namespace korvan::core::testing
