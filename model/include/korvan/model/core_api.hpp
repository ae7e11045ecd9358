#pragma once

// The one interface through which the program reaches the in-process core, its one error shape,
// and the records of the core's replies that the workspace models read.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::model {

// The value type of every core call: key order is observable, so it is kept.
using Json = nlohmann::ordered_json;

// The error of the core and of its clients.
struct CoreErr {
    CoreErr(std::string code, std::string message)
        : code(std::move(code)), message(std::move(message)) {}

    // A snake_case word callers compare against ("not_logged_in", "bad_response", "http_404").
    std::string code;
    // A one-line English explanation, shown or written to diagnostics unchanged.
    std::string message;

    // "code: message".
    std::string to_string() const;
    // CoreErr { code: "...", message: "..." }
    std::string debug_string() const;
    bool operator==(const CoreErr&) const = default;
};

// Implemented by the in-process core, by the configured client around it and by the scripted
// core of the self-tests. Shared between threads through `std::shared_ptr`; `call` may be
// entered from several threads at once, so every implementation must be safe for that.
class CoreApi {
public:
    virtual ~CoreApi() = default;
    virtual std::expected<Json, CoreErr> call(std::string_view method, Json params) = 0;
};

// A decoder's result: the record, or the one message of the first failure (no position, since
// decoders read an already parsed value).
template <class T>
using Decoded = std::expected<T, std::string>;

// One machine of the `machines.list` reply.
struct MachineInfo {
    std::string machine_id;
    std::string name;
    std::string platform; // "windows" for this program's PCs, "macos" for a Mac
    bool online = false;
    std::int64_t last_seen_unix = 0; // Unix seconds; 0 when the service gave none
    std::string fingerprint;
    bool is_this_machine = false;

    // The object form (unknown members ignored, `last_seen_unix` absent or null giving 0,
    // `is_this_machine` absent giving false) or the array form of the fields in this order.
    static Decoded<MachineInfo> from_json(Json value);
    bool operator==(const MachineInfo&) const = default;
};

// The `machines` member of the `machines.list` reply: an array of machines, in its order.
Decoded<std::vector<MachineInfo>> machines_from_json(Json value);

// The order of machine rows: online before offline, then the fully lower-cased names compared
// as UTF-8 bytes, then the machine ids. A strict weak order, meant for a stable sort.
bool machine_row_less(const MachineInfo& a, const MachineInfo& b);

// The reply of `version.check`.
struct VersionInfo {
    std::string status; // "ok", "update_available" or "update_required"
    std::optional<std::string> min_version;
    std::optional<std::string> latest_version;
    std::optional<std::string> download_url;

    static Decoded<VersionInfo> deserialize(Json value);
    bool operator==(const VersionInfo&) const = default;
};

} // namespace korvan::model
