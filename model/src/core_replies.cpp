/*
 * Maps the core's JSON replies onto the model's record types. The Record and Enum specialisations
 * pair JSON names with members or values, and json::from_value reads them when a deserialize
 * function calls decode. They must stand before the first decode of their type, because C++ does
 * not allow a template to be specialised after it has been instantiated implicitly. Failures come
 * back as plain message text, which call_decoded in core_calls.cpp wraps in a bad_response error.
 */
#include <korvan/base/json.hpp>
#include <korvan/model/core_replies.hpp>

namespace json = korvan::base::json;

namespace korvan::base::json {

using model::PairStatus;

template <>
struct Record<model::PairRequested> {
    using T = model::PairRequested;
    static constexpr std::string_view name = "PairRequested";
    // Order matters in this and the other field tables: the array form of a record is read by
    // position, so moving or inserting a field changes what such a reply means.
    static constexpr auto fields =
        std::tuple{field("pairing_id", &T::pairing_id), field("code", &T::code),
                   field("fingerprint", &T::fingerprint)};
};

template <>
struct Record<model::TicketFile> {
    using T = model::TicketFile;
    static constexpr std::string_view name = "TicketFile";
    static constexpr auto fields =
        std::tuple{field("path", &T::path), field("expires_at_unix", &T::expires_at_unix),
                   field("relay_url", &T::relay_url)};
};

template <>
struct Enum<PairStatus> {
    // Both the JSON decoding and pair_status_from_text look names up here, so a new status needs
    // its entry in this table to be understood by either.
    static constexpr std::array variants = {
        std::pair{PairStatus::Pending, std::string_view("pending")},
        std::pair{PairStatus::Approved, std::string_view("approved")},
        std::pair{PairStatus::Denied, std::string_view("denied")},
        std::pair{PairStatus::Expired, std::string_view("expired")}};
};

template <>
struct Record<model::PairPoll> {
    using T = model::PairPoll;
    static constexpr std::string_view name = "PairPoll";
    static constexpr auto fields =
        std::tuple{field("status", &T::status), field("invite_path", &T::invite_path),
                   field("relay_route", &T::relay_route), field("relay_slot", &T::relay_slot),
                   field("daemon_fingerprint", &T::daemon_fingerprint)};
};

template <>
struct Record<model::VersionInfo> {
    using T = model::VersionInfo;
    static constexpr std::string_view name = "VersionInfo";
    static constexpr auto fields = std::tuple{
        field("status", &T::status), field("min_version", &T::min_version),
        field("latest_version", &T::latest_version), field("download_url", &T::download_url)};
};

// `last_seen_unix` may be absent, null, or left out of the array form before `fingerprint`;
// `is_this_machine` may be absent or left out at the end of the array form.
template <>
struct Record<model::MachineInfo> {
    using T = model::MachineInfo;
    static constexpr std::string_view name = "MachineInfo";
    // The two flags are separate permissions: `defaulted` accepts a field that is missing,
    // `null_as_default` one that is null. last_seen_unix has both, while fingerprint may be null
    // but not missing.
    static constexpr auto fields =
        std::tuple{field("machine_id", &T::machine_id), field("name", &T::name),
                   field("platform", &T::platform), field("online", &T::online),
                   field("last_seen_unix", &T::last_seen_unix, defaulted | null_as_default),
                   // The core lists a machine without a usable key with a null fingerprint; it
                   // reads as empty so that one such machine does not fail the whole list.
                   field("fingerprint", &T::fingerprint, null_as_default),
                   field("is_this_machine", &T::is_this_machine, defaulted)};
};

template <>
struct Record<model::Resp> {
    using T = model::Resp;
    static constexpr std::string_view name = "Resp";
    // This one-field wrapper is what machines_list decodes before it takes the list out;
    // machines_from_json reads the bare list instead.
    static constexpr auto fields = std::tuple{field("machines", &T::machines)};
};

template <>
struct Record<model::Registered> {
    using T = model::Registered;
    static constexpr std::string_view name = "Registered";
    static constexpr auto fields =
        std::tuple{field("machine_id", &T::machine_id), field("slot", &T::slot)};
};

template <>
struct Record<model::LoginInfo> {
    using T = model::LoginInfo;
    static constexpr std::string_view name = "LoginInfo";
    static constexpr auto fields =
        std::tuple{field("user_id", &T::user_id), field("device_id", &T::device_id),
                   field("device_public_key_b64", &T::device_public_key_b64),
                   field("fingerprint", &T::fingerprint)};
};

} // namespace korvan::base::json

namespace korvan::model {

namespace {

// The value is consumed: its texts move into the record.
template <class T>
Decoded<T> decode(Json&& value) {
    json::Expected<T> record = json::from_value<T>(std::move(value));
    if (!record) {
        // Only the message goes on; callers cannot tell kinds of decoding errors apart.
        return std::unexpected(record.error().message());
    }
    return std::move(*record);
}

} // namespace

// Taking the reply by value leaves the choice to the caller: call_decoded moves its Json in
// without a copy, and a caller that passes a named value keeps its own intact.
Decoded<PairRequested> PairRequested::deserialize(Json value) {
    return decode<PairRequested>(std::move(value));
}

Decoded<TicketFile> TicketFile::deserialize(Json value) {
    return decode<TicketFile>(std::move(value));
}

// Looks a bare status text up in the Enum table without building a Json value first.
Decoded<PairStatus> pair_status_from_text(std::string_view text) {
    json::Expected<PairStatus> status = json::variant_from_name<PairStatus>(text);
    if (!status) {
        return std::unexpected(status.error().message());
    }
    return *status;
}

// A free function, because an enum cannot have a static deserialize member as the record types do.
Decoded<PairStatus> deserialize_pair_status(Json value) {
    return decode<PairStatus>(std::move(value));
}

Decoded<PairPoll> PairPoll::deserialize(Json value) {
    return decode<PairPoll>(std::move(value));
}

Decoded<VersionInfo> VersionInfo::deserialize(Json value) {
    return decode<VersionInfo>(std::move(value));
}

Decoded<MachineInfo> MachineInfo::from_json(Json value) {
    return decode<MachineInfo>(std::move(value));
}

// An element that does not decode fails the whole list; no partial result is returned.
Decoded<std::vector<MachineInfo>> machines_from_json(Json value) {
    return decode<std::vector<MachineInfo>>(std::move(value));
}

Decoded<Resp> Resp::deserialize(Json value) {
    return decode<Resp>(std::move(value));
}

Decoded<Registered> Registered::deserialize(Json value) {
    return decode<Registered>(std::move(value));
}

// call_decoded reaches the reply types through the name Record::deserialize, so a new reply type
// needs a static member of that name that returns a Decoded of itself.
Decoded<LoginInfo> LoginInfo::deserialize(Json value) {
    return decode<LoginInfo>(std::move(value));
}

} // namespace korvan::model
