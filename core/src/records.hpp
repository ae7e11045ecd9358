/*
 * Pairs each plain struct with a Record specialization that lists its JSON members, so that
 * reading and writing need no code per type. The struct fixes the C++ types; the specialization
 * decides which members take part and which may be absent. A member added to a struct alone is
 * neither read nor written, so both places have to change together. Decoding proves names and
 * types only; limits on values are left to usable() and to the handlers.
 */
#pragma once

// The records the core reads from the web service and writes to it or to its files, declared for
// the strict JSON reader and writer of base: unknown members are skipped, a repeated member, a
// missing required one or a wrong JSON type fails the whole record. `defaulted` members take
// their default when absent (null is then a wrong type); optional members are none when absent or
// null.

#include "machine_file.hpp"
#include "session_file.hpp"

#include <korvan/base/json.hpp>
#include <korvan/base/secret.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace korvan::core::detail {

// Bodies the core sends.

struct LoginDevice {
    // These four go out as the nested `device` object of LoginBody.
    std::string kind;
    std::string name;
    std::string platform;
    std::string public_key;
};

struct LoginBody {
    std::string email;
    // Held as a SecretString, like the tokens and the ticket below, and not as a plain string.
    base::SecretString password;
    LoginDevice device;
};

// No member is optional, so one left unset is sent as an empty string and not left out.
struct RegisterBody {
    std::string name;
    std::string platform;
    std::string os_version;
    std::string app_version;
    std::string noise_public_key_b64;
};

// The two optional members are left out of the JSON when none, not sent as null.
struct MintBody {
    std::string machine_id;
    std::string permission;
    std::optional<std::string> target_machine_id;
    std::optional<std::string> lane;
};

// handle_pair_request fills this by position. Both ids are strings, so swapping these two members
// would still compile but would exchange requester and target.
struct PairingCreateBody {
    std::string from_machine_id;
    std::string to_machine_id;
    std::string requester_x25519_b64;
};

// Holds only the sealed text; the pairing it belongs to is named in the request path.
struct ApproveBody {
    std::string sealed_invite_b64;
};

struct ShareCreateBody {
    std::string id;
    std::string permission;
    std::string lifetime;
    // Written in either case, so false is sent explicitly.
    bool one_time = false;
    base::SecretString access;
};

// Replies of the web service.

struct LatestAgent {
    // Each of the three can be missing on its own, so a reader has to test the one it needs.
    std::optional<std::string> version;
    std::optional<std::string> mac_url;
    std::optional<std::string> win_url;
};

// There are two levels to test: latest_agent can be none, or present with all of its own members
// none.
struct VersionResponse {
    std::optional<std::string> min_agent;
    std::optional<LatestAgent> latest_agent;
};

// Carries the same three members as the SessionFile record below, all of them required, so a reply
// that decodes has everything a session file holds.
struct LoginResponse {
    base::SecretString token;
    std::string user_id;
    std::string device_id;
};

// Has the same member names as the MachineFile record below, with link_slot again the only one
// that may be missing.
struct RegisterResponse {
    std::string machine_id;
    std::string slot;
    std::optional<std::string> link_slot;
};

// Only machine_id is required. A reply item of {"machine_id": "a"} decodes to an empty name and
// platform, online false and three members of none.
struct MachineItem {
    std::string machine_id;
    std::string name;
    std::string platform;
    bool online = false;
    std::optional<std::uint64_t> last_seen_unix;
    std::optional<std::string> noise_public_key_b64;
    std::optional<std::string> fingerprint; // read and ignored: the core computes its own
};

// The list itself is required: a service without machines has to send an empty array, not leave
// the member out.
struct ListResponse {
    std::vector<MachineItem> machines;
};

// A reply with an empty ticket still decodes, because the reader checks types only; usable() adds
// the checks on values.
struct MintResponse {
    base::SecretString ticket; // wiped when dropped
    std::uint64_t expires_at_unix = 0;
    std::string relay_url;

    // A ticket of 1 to 4096 bytes and a relay address.
    bool usable() const noexcept {
        // A ticket of 4096 bytes passes and one of 4097 does not. The expiry time plays no part
        // here, so a caller that cares about it has to compare it separately.
        return !ticket.empty() && ticket.size() <= 4096 && !relay_url.empty();
    }
};

// Serves both roles: the target reads the requester's key and fingerprint, the requester reads the
// status and the sealed invite. Only pairing_id is required. An item without machine ids matches
// no real machine id in find_pairing, and one without a status is not listed as pending.
struct PairingItem {
    std::string pairing_id;
    std::string from_machine_id;
    std::string to_machine_id;
    std::string requester_fingerprint;
    // Optional, so that a missing key does not fail the whole list: handle_pair_pending can still
    // show the item, and handle_pair_approve reports the missing key with its own error.
    std::optional<std::string> requester_x25519_b64;
    std::string code;
    std::string status;
    // Needed once the status is "approved"; handle_pair_poll treats none and an empty string
    // alike.
    std::optional<std::string> sealed_invite_b64;
};

// find_pairing hands out pointers into this vector, so it must not change while one is in use.
struct PairingList {
    std::vector<PairingItem> pairings;
};

// Both members are required but may be empty strings; handle_pair_request rejects an empty code
// and an unfit id.
struct CreateResponse {
    std::string pairing_id;
    std::string code;
};

// A phone's request to pair. The name and platform may be missing; the key, the proof and the time
// may not.
struct PendingItem {
    std::string pairing_id;
    std::string device_name;
    std::string platform;
    std::string client_key_b64;
    std::string proof_b64;
    std::uint64_t created_at_unix = 0;
};

// Uses the same JSON member, `pairings`, as PairingList, but its items differ: a machine pairing
// read as this type would fail for want of client_key_b64.
struct PendingList {
    std::vector<PendingItem> pairings;
};

struct GrantItem {
    std::string grant_id;
    std::string device_id;
    std::string device_name;
    std::string platform;
    std::string client_key_b64;
    std::uint64_t created_at_unix = 0;
    // None when the service gives no time; grant_view turns that into null.
    std::optional<std::uint64_t> last_seen_unix;
};

struct GrantList {
    std::vector<GrantItem> grants;
};

// The count is required, so a reply without it is an error in handle_notify_phones and is not
// taken as 0, despite the initializer.
struct Sent {
    std::uint64_t sent = 0;
};

// The part of an invitation link that the core reads.

struct RelayAccessView {
    // Both are required in each entry of relay_access.
    std::string route;
    std::string slot;
};

// Only relay_access may be missing and then decodes to an empty vector, so a reader has to test
// for that before it takes the first entry.
struct InviteView {
    std::uint32_t version = 0;
    std::string daemon_public_key;
    std::string daemon_fingerprint;
    std::vector<RelayAccessView> relay_access;
};

} // namespace korvan::core::detail

namespace korvan::base::json {

// Uses the member's name both as the JSON name and as the pointer to the member, so renaming a
// struct member also renames it on the wire or in the file. For example (MintBody, lane,
// skip_if_none) becomes field("lane", &korvan::core::detail::MintBody::lane, skip_if_none).
// __VA_OPT__ adds the comma only when options follow, so a plain field has no trailing comma.
#define KORVAN_CORE_FIELD(record, member, ...)                                                     \
    field(#member, &korvan::core::detail::record::member __VA_OPT__(, ) __VA_ARGS__)

// The specializations sit in the namespace of the Record template, so `field`, `defaulted` and
// `skip_if_none` need no qualification. All three members here are required, so a session file
// lacking one does not decode.
template <>
struct Record<korvan::core::detail::SessionFile> {
    static constexpr std::string_view name = "SessionFile";
    static constexpr auto fields =
        std::tuple{KORVAN_CORE_FIELD(SessionFile, token), KORVAN_CORE_FIELD(SessionFile, user_id),
                   KORVAN_CORE_FIELD(SessionFile, device_id)};
};

// A link_slot of none is left out when the record is written, and reads back as none.
template <>
struct Record<korvan::core::detail::MachineFile> {
    static constexpr std::string_view name = "MachineFile";
    static constexpr auto fields =
        std::tuple{KORVAN_CORE_FIELD(MachineFile, machine_id), KORVAN_CORE_FIELD(MachineFile, slot),
                   KORVAN_CORE_FIELD(MachineFile, link_slot, skip_if_none)};
};

// Lists user_id alone, so it can be read from JSON that holds more: the other members are skipped.
template <>
struct Record<korvan::core::detail::MachineOwner> {
    static constexpr std::string_view name = "MachineOwner";
    static constexpr auto fields = std::tuple{KORVAN_CORE_FIELD(MachineOwner, user_id)};
};

template <>
struct Record<korvan::core::detail::LoginDevice> {
    static constexpr std::string_view name = "LoginDevice";
    static constexpr auto fields = std::tuple{
        KORVAN_CORE_FIELD(LoginDevice, kind), KORVAN_CORE_FIELD(LoginDevice, name),
        KORVAN_CORE_FIELD(LoginDevice, platform), KORVAN_CORE_FIELD(LoginDevice, public_key)};
};

// `device` is an object in its own right, written through the LoginDevice record above.
template <>
struct Record<korvan::core::detail::LoginBody> {
    static constexpr std::string_view name = "LoginBody";
    static constexpr auto fields =
        std::tuple{KORVAN_CORE_FIELD(LoginBody, email), KORVAN_CORE_FIELD(LoginBody, password),
                   KORVAN_CORE_FIELD(LoginBody, device)};
};

// Without skip_if_none on any field, all five names appear in each body.
template <>
struct Record<korvan::core::detail::RegisterBody> {
    static constexpr std::string_view name = "RegisterBody";
    static constexpr auto fields = std::tuple{
        KORVAN_CORE_FIELD(RegisterBody, name), KORVAN_CORE_FIELD(RegisterBody, platform),
        KORVAN_CORE_FIELD(RegisterBody, os_version), KORVAN_CORE_FIELD(RegisterBody, app_version),
        KORVAN_CORE_FIELD(RegisterBody, noise_public_key_b64)};
};

// skip_if_none is what keeps the two optional members out of the JSON; dropping it would change
// what the service receives when they are none.
template <>
struct Record<korvan::core::detail::MintBody> {
    static constexpr std::string_view name = "MintBody";
    static constexpr auto fields =
        std::tuple{KORVAN_CORE_FIELD(MintBody, machine_id), KORVAN_CORE_FIELD(MintBody, permission),
                   KORVAN_CORE_FIELD(MintBody, target_machine_id, skip_if_none),
                   KORVAN_CORE_FIELD(MintBody, lane, skip_if_none)};
};

template <>
struct Record<korvan::core::detail::PairingCreateBody> {
    static constexpr std::string_view name = "PairingCreateBody";
    static constexpr auto fields =
        std::tuple{KORVAN_CORE_FIELD(PairingCreateBody, from_machine_id),
                   KORVAN_CORE_FIELD(PairingCreateBody, to_machine_id),
                   KORVAN_CORE_FIELD(PairingCreateBody, requester_x25519_b64)};
};

// handle_pair_poll later looks for the sealed text under this same name in PairingItem.
template <>
struct Record<korvan::core::detail::ApproveBody> {
    static constexpr std::string_view name = "ApproveBody";
    static constexpr auto fields = std::tuple{KORVAN_CORE_FIELD(ApproveBody, sealed_invite_b64)};
};

// The secret `access` needs no option: it is listed like the plain strings and is part of the
// body.
template <>
struct Record<korvan::core::detail::ShareCreateBody> {
    static constexpr std::string_view name = "ShareCreateBody";
    static constexpr auto fields = std::tuple{
        KORVAN_CORE_FIELD(ShareCreateBody, id), KORVAN_CORE_FIELD(ShareCreateBody, permission),
        KORVAN_CORE_FIELD(ShareCreateBody, lifetime), KORVAN_CORE_FIELD(ShareCreateBody, one_time),
        KORVAN_CORE_FIELD(ShareCreateBody, access)};
};

// The members need no `defaulted`, since an std::optional may be absent or null by itself.
template <>
struct Record<korvan::core::detail::LatestAgent> {
    static constexpr std::string_view name = "LatestAgent";
    static constexpr auto fields =
        std::tuple{KORVAN_CORE_FIELD(LatestAgent, version), KORVAN_CORE_FIELD(LatestAgent, mac_url),
                   KORVAN_CORE_FIELD(LatestAgent, win_url)};
};

template <>
struct Record<korvan::core::detail::VersionResponse> {
    static constexpr std::string_view name = "VersionResponse";
    static constexpr auto fields = std::tuple{KORVAN_CORE_FIELD(VersionResponse, min_agent),
                                              KORVAN_CORE_FIELD(VersionResponse, latest_agent)};
};

template <>
struct Record<korvan::core::detail::LoginResponse> {
    static constexpr std::string_view name = "LoginResponse";
    static constexpr auto fields = std::tuple{KORVAN_CORE_FIELD(LoginResponse, token),
                                              KORVAN_CORE_FIELD(LoginResponse, user_id),
                                              KORVAN_CORE_FIELD(LoginResponse, device_id)};
};

// link_slot has no skip_if_none, unlike in MachineFile: that option concerns writing, and this
// record is a reply that is read.
template <>
struct Record<korvan::core::detail::RegisterResponse> {
    static constexpr std::string_view name = "RegisterResponse";
    static constexpr auto fields = std::tuple{KORVAN_CORE_FIELD(RegisterResponse, machine_id),
                                              KORVAN_CORE_FIELD(RegisterResponse, slot),
                                              KORVAN_CORE_FIELD(RegisterResponse, link_slot)};
};

// `defaulted` stands on the plain members that may be missing, so a machine without `online` reads
// as offline. A null there fails the record, while a null last_seen_unix is simply none.
template <>
struct Record<korvan::core::detail::MachineItem> {
    static constexpr std::string_view name = "MachineItem";
    static constexpr auto fields = std::tuple{KORVAN_CORE_FIELD(MachineItem, machine_id),
                                              KORVAN_CORE_FIELD(MachineItem, name, defaulted),
                                              KORVAN_CORE_FIELD(MachineItem, platform, defaulted),
                                              KORVAN_CORE_FIELD(MachineItem, online, defaulted),
                                              KORVAN_CORE_FIELD(MachineItem, last_seen_unix),
                                              KORVAN_CORE_FIELD(MachineItem, noise_public_key_b64),
                                              KORVAN_CORE_FIELD(MachineItem, fingerprint)};
};

template <>
struct Record<korvan::core::detail::ListResponse> {
    static constexpr std::string_view name = "ListResponse";
    static constexpr auto fields = std::tuple{KORVAN_CORE_FIELD(ListResponse, machines)};
};

// All three are required, so a reply without expires_at_unix fails and does not read as the
// initial 0.
template <>
struct Record<korvan::core::detail::MintResponse> {
    static constexpr std::string_view name = "MintResponse";
    static constexpr auto fields = std::tuple{KORVAN_CORE_FIELD(MintResponse, ticket),
                                              KORVAN_CORE_FIELD(MintResponse, expires_at_unix),
                                              KORVAN_CORE_FIELD(MintResponse, relay_url)};
};

// A missing fingerprint, status or machine id becomes an empty string, so one sparse item does not
// cost the whole list; the handlers judge the empty values.
template <>
struct Record<korvan::core::detail::PairingItem> {
    static constexpr std::string_view name = "PairingItem";
    static constexpr auto fields =
        std::tuple{KORVAN_CORE_FIELD(PairingItem, pairing_id),
                   KORVAN_CORE_FIELD(PairingItem, from_machine_id, defaulted),
                   KORVAN_CORE_FIELD(PairingItem, to_machine_id, defaulted),
                   KORVAN_CORE_FIELD(PairingItem, requester_fingerprint, defaulted),
                   KORVAN_CORE_FIELD(PairingItem, requester_x25519_b64),
                   KORVAN_CORE_FIELD(PairingItem, code, defaulted),
                   KORVAN_CORE_FIELD(PairingItem, status, defaulted),
                   KORVAN_CORE_FIELD(PairingItem, sealed_invite_b64)};
};

template <>
struct Record<korvan::core::detail::PairingList> {
    static constexpr std::string_view name = "PairingList";
    static constexpr auto fields = std::tuple{KORVAN_CORE_FIELD(PairingList, pairings)};
};

template <>
struct Record<korvan::core::detail::CreateResponse> {
    static constexpr std::string_view name = "CreateResponse";
    static constexpr auto fields = std::tuple{KORVAN_CORE_FIELD(CreateResponse, pairing_id),
                                              KORVAN_CORE_FIELD(CreateResponse, code)};
};

// The required members are those a decision on the phone rests on, together with the time; the two
// defaulted ones become empty strings in pending_view.
template <>
struct Record<korvan::core::detail::PendingItem> {
    static constexpr std::string_view name = "PendingItem";
    static constexpr auto fields =
        std::tuple{KORVAN_CORE_FIELD(PendingItem, pairing_id),
                   KORVAN_CORE_FIELD(PendingItem, device_name, defaulted),
                   KORVAN_CORE_FIELD(PendingItem, platform, defaulted),
                   KORVAN_CORE_FIELD(PendingItem, client_key_b64),
                   KORVAN_CORE_FIELD(PendingItem, proof_b64),
                   KORVAN_CORE_FIELD(PendingItem, created_at_unix)};
};

template <>
struct Record<korvan::core::detail::PendingList> {
    static constexpr std::string_view name = "PendingList";
    static constexpr auto fields = std::tuple{KORVAN_CORE_FIELD(PendingList, pairings)};
};

// device_id is required here, while PendingItem has no such member; name and platform are
// defaulted in both.
template <>
struct Record<korvan::core::detail::GrantItem> {
    static constexpr std::string_view name = "GrantItem";
    static constexpr auto fields = std::tuple{KORVAN_CORE_FIELD(GrantItem, grant_id),
                                              KORVAN_CORE_FIELD(GrantItem, device_id),
                                              KORVAN_CORE_FIELD(GrantItem, device_name, defaulted),
                                              KORVAN_CORE_FIELD(GrantItem, platform, defaulted),
                                              KORVAN_CORE_FIELD(GrantItem, client_key_b64),
                                              KORVAN_CORE_FIELD(GrantItem, created_at_unix),
                                              KORVAN_CORE_FIELD(GrantItem, last_seen_unix)};
};

template <>
struct Record<korvan::core::detail::GrantList> {
    static constexpr std::string_view name = "GrantList";
    static constexpr auto fields = std::tuple{KORVAN_CORE_FIELD(GrantList, grants)};
};

template <>
struct Record<korvan::core::detail::Sent> {
    static constexpr std::string_view name = "Sent";
    static constexpr auto fields = std::tuple{KORVAN_CORE_FIELD(Sent, sent)};
};

template <>
struct Record<korvan::core::detail::RelayAccessView> {
    static constexpr std::string_view name = "RelayAccessView";
    static constexpr auto fields = std::tuple{KORVAN_CORE_FIELD(RelayAccessView, route),
                                              KORVAN_CORE_FIELD(RelayAccessView, slot)};
};

// `version` is required although the struct sets it to 0: without `defaulted`, the initializer
// does not stand in for an absent member.
template <>
struct Record<korvan::core::detail::InviteView> {
    static constexpr std::string_view name = "InviteView";
    static constexpr auto fields = std::tuple{
        KORVAN_CORE_FIELD(InviteView, version), KORVAN_CORE_FIELD(InviteView, daemon_public_key),
        KORVAN_CORE_FIELD(InviteView, daemon_fingerprint),
        KORVAN_CORE_FIELD(InviteView, relay_access, defaulted)};
};

#undef KORVAN_CORE_FIELD

} // namespace korvan::base::json
