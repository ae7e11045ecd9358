#pragma once

// The typed records of the core's replies. Each decoder consumes the reply value and gives the
// whole record or the message of the first failure. Every record reads from an object (members
// in the object's order, unknown keys skipped unexamined, required keys checked in field order
// at the end) or from an array of its fields in order, where optional fields must be present too
// (null for none). `VersionInfo` and `MachineInfo` are declared with the shared types.

#include <korvan/model/core_api.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::model {

// The reply of `pair.request`.
struct PairRequested {
    std::string pairing_id;
    std::string code;        // what the other machine shows the user
    std::string fingerprint; // this device's key fingerprint, as the other machine sees it

    static Decoded<PairRequested> deserialize(Json value);
    bool operator==(const PairRequested&) const = default;
};

// The reply of `tickets.mint`.
struct TicketFile {
    std::string path;
    std::int64_t expires_at_unix = 0; // signed: negative values are taken as they are
    std::string relay_url;

    static Decoded<TicketFile> deserialize(Json value);
    bool operator==(const TicketFile&) const = default;
};

enum class PairStatus { Pending, Approved, Denied, Expired };

// A status named by its JSON name ("pending", "approved", "denied", "expired"), compared exactly.
Decoded<PairStatus> pair_status_from_text(std::string_view text);
// A status given as its name, or as an object whose single key is the name and whose value is
// null.
Decoded<PairStatus> deserialize_pair_status(Json value);

// The reply of `pair.poll`. An approval carries the four invitation details.
struct PairPoll {
    PairStatus status = PairStatus::Pending;
    std::optional<std::string> invite_path;
    std::optional<std::string> relay_route;
    std::optional<std::string> relay_slot;
    std::optional<std::string> daemon_fingerprint;

    static Decoded<PairPoll> deserialize(Json value);
    bool operator==(const PairPoll&) const = default;
};

// The reply of `machines.list`.
struct Resp {
    std::vector<MachineInfo> machines;

    static Decoded<Resp> deserialize(Json value);
    bool operator==(const Resp&) const = default;
};

// The reply of `machines.register`.
struct Registered {
    std::string machine_id;
    std::string slot;

    static Decoded<Registered> deserialize(Json value);
    bool operator==(const Registered&) const = default;
};

// The reply of `auth.login`.
struct LoginInfo {
    std::string user_id;
    std::string device_id;
    std::string device_public_key_b64;
    std::string fingerprint;

    static Decoded<LoginInfo> deserialize(Json value);
    bool operator==(const LoginInfo&) const = default;
};

} // namespace korvan::model
