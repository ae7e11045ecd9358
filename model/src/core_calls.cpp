/*
 * Wraps methods of the core in typed functions: a wrapper names the method, builds its JSON
 * parameters and turns the answer into a record or a CoreErr. Calls whose reply matters go through
 * call_decoded, and those where only success or failure counts go through call_ignoring_reply. An
 * error from the core passes through unchanged, while a reply that does not decode becomes a new
 * error with the code bad_response. No state is kept here between calls.
 */
#include <korvan/model/core_calls.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace korvan::model {

namespace {

using Parameter = std::pair<std::string_view, std::string_view>;

// A new object with the parameters as strings, keys in the order given.
Json parameters(std::initializer_list<Parameter> entries) {
    Json object = Json::object();
    for (const auto& [key, value] : entries) {
        // Key and value are copied, so the result does not depend on the caller's buffers. A
        // repeated key would overwrite the earlier value.
        object[std::string(key)] = std::string(value);
    }
    return object;
}

// Calls the method and decodes its reply with `Record::deserialize`.
template <class Record>
std::expected<Record, CoreErr> call_decoded(CoreApi& core, std::string_view method, Json params) {
    std::expected<Json, CoreErr> reply = core.call(method, std::move(params));
    if (!reply) {
        return std::unexpected(std::move(reply).error());
    }
    Decoded<Record> record = Record::deserialize(std::move(*reply));
    // The method name leads the message, so a pair.poll reply that does not fit PairPoll reads
    // "pair.poll: " followed by the decoder's text.
    if (!record) {
        return std::unexpected(
            CoreErr("bad_response", fmt::format("{}: {}", method, record.error())));
    }
    return std::move(*record);
}

// Calls the method and ignores whatever it answers.
std::expected<void, CoreErr> call_ignoring_reply(CoreApi& core, std::string_view method,
                                                 Json params) {
    std::expected<Json, CoreErr> reply = core.call(method, std::move(params));
    if (!reply) {
        return std::unexpected(std::move(reply).error());
    }
    return {};
}

} // namespace

// ConfiguredCore runs this on its inner core, under its configure mutex, before it lets the first
// other call through.
std::expected<void, CoreErr> config_set(CoreApi& core, const CoreClientConfig& config) {
    return call_ignoring_reply(core, "config.set",
                               parameters({{"api_base", config.api_base},
                                           {"state_dir", config.state_dir},
                                           {"app_version", config.app_version},
                                           {"os_version", config.os_version},
                                           {"platform", "windows"},
                                           {"device_name", config.device_name}}));
}

std::expected<PairRequested, CoreErr> pair_request(CoreApi& core, std::string_view machine_id) {
    return call_decoded<PairRequested>(core, "pair.request",
                                       parameters({{"to_machine_id", machine_id}}));
}

std::expected<std::vector<MachineInfo>, CoreErr> machines_list(CoreApi& core) {
    std::expected<Resp, CoreErr> reply = call_decoded<Resp>(core, "machines.list", Json::object());
    if (!reply) {
        return std::unexpected(std::move(reply).error());
    }
    // The list keeps the order the core sent; sorting it, for instance with machine_row_less, is
    // left to the caller.
    return std::move(reply->machines);
}

std::expected<VersionInfo, CoreErr> version_check(CoreApi& core) {
    return call_decoded<VersionInfo>(core, "version.check", Json::object());
}

std::expected<Registered, CoreErr> machines_register(CoreApi& core, std::string_view name,
                                                     std::string_view os_version,
                                                     std::string_view app_version) {
    return call_decoded<Registered>(core, "machines.register",
                                    parameters({{"name", name},
                                                {"platform", "windows"},
                                                {"os_version", os_version},
                                                {"app_version", app_version}}));
}

std::expected<TicketFile, CoreErr> tickets_mint(CoreApi& core, std::string_view target_machine_id,
                                                std::string_view write_to) {
    return call_decoded<TicketFile>(core, "tickets.mint",
                                    parameters({{"permission", "connect"},
                                                {"target_machine_id", target_machine_id},
                                                {"write_to", write_to}}));
}

std::expected<LoginInfo, CoreErr> auth_login(CoreApi& core, std::string_view email,
                                             const base::SecretString& password) {
    // The password starts as an empty text so that its slot exists before the real bytes are
    // written.
    Json params = parameters({{"email", email}, {"password", {}}});
    // The password is written straight into the parameters' own buffer, on the heap even when
    // short, so no temporary copy is left anywhere; the core wipes it with the parameters.
    std::string& slot = params["password"].get_ref<std::string&>();
    // A std::string keeps short texts inside its own object, which has room for fewer than
    // sizeof(std::string) characters. Asking for at least that capacity forces a heap buffer:
    // where the size is 32, an 8-character password still reserves 32.
    slot.reserve(std::max<std::size_t>(password.size(), sizeof(std::string)));
    // The capacity already suffices, so this does not reallocate and leave an earlier buffer
    // behind.
    slot.assign(password.view());
    // `slot` refers into `params` and must not be used after this move.
    return call_decoded<LoginInfo>(core, "auth.login", std::move(params));
}

std::expected<void, CoreErr> auth_logout(CoreApi& core) {
    return call_ignoring_reply(core, "auth.logout", Json::object());
}

std::expected<void, CoreErr> machines_heartbeat(CoreApi& core) {
    return call_ignoring_reply(core, "machines.heartbeat", Json::object());
}

// Sends one request and returns; asking again while the pairing is still pending is up to the
// caller.
std::expected<PairPoll, CoreErr> pair_poll(CoreApi& core, std::string_view pairing_id,
                                           std::string_view write_invite_to) {
    return call_decoded<PairPoll>(
        core, "pair.poll",
        parameters({{"pairing_id", pairing_id}, {"write_invite_to", write_invite_to}}));
}

} // namespace korvan::model
