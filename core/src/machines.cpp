/*
 * Handles the machine calls: listing the user's machines, registering this one and sending its
 * heartbeat. Each handler settles what it needs from local files before it calls the web service,
 * so a missing session or registration fails without any network traffic. Registering stores what
 * the service returns, and the other two read it back: the list to mark this machine, the
 * heartbeat to build its path.
 */
#include "handlers.hpp"
#include "machine_file.hpp"
#include "records.hpp"

#include <korvan/base/utf8.hpp>
#include <korvan/core/device_key.hpp>
#include <korvan/core/params.hpp>
#include <korvan/core/state_files.hpp>

namespace korvan::core::detail {

namespace {

constexpr std::string_view machines_path = "/v2/machines";

Json machine_list_view(const MachineItem& item, const std::optional<std::string>& this_machine) {
    Json fingerprint = nullptr;
    if (item.noise_public_key_b64) {
        // A key that cannot be decoded leaves the fingerprint null; the machine is still listed.
        if (const auto key = decode_public_key_b64(*item.noise_public_key_b64)) {
            fingerprint = core_key_fingerprint(*key);
        }
    }
    Json view = Json::object();
    // False for all machines when this device has no registration.
    view["is_this_machine"] = this_machine && *this_machine == item.machine_id;
    view["machine_id"] = item.machine_id;
    view["name"] = item.name;
    view["platform"] = item.platform;
    view["online"] = item.online;
    // 0 stands for a machine without a last-seen time, so the field is a number in either case.
    view["last_seen_unix"] = item.last_seen_unix.value_or(0);
    view["fingerprint"] = std::move(fingerprint);
    return view;
}

// A required text that must not be blank; the trimmed text is what is sent.
CoreResult<std::string> non_blank_param(const Json& params, std::string_view name) {
    const Json* value = find_member(params, name);
    // A missing value, one of another type and one of white space alone all get the same error. "
    // laptop " is accepted as "laptop".
    if (value != nullptr && value->is_string()) {
        const std::string_view trimmed =
            base::trim_white_space(value->get_ref<const std::string&>());
        if (!trimmed.empty()) {
            return std::string(trimmed);
        }
    }
    return invalid_params(fmt::format("{} is required and must be a non-empty string", name));
}

CoreResult<std::string> noise_key_param(const HandlerContext& context, const Json& params) {
    const Json* value = find_member(params, "noise_public_key_b64");
    // Absent and null both mean this device's own key, which is created if there is none yet. The
    // key may therefore remain even if a later step of the registration fails.
    if (value == nullptr || value->is_null()) {
        KORVAN_TRY_ASSIGN(const base::SecretBytes secret,
                          load_or_create_device_key(context.state_dir));
        return public_key_text(device_public_key(secret));
    }
    if (!is_non_empty_string(value)) {
        return invalid_params("noise_public_key_b64 must be a non-empty string");
    }
    // A key given by the caller is passed on as it stands, without decoding it or checking its
    // length.
    return value->get<std::string>();
}

} // namespace

CoreResult<Json> handle_machines_list(const HandlerContext& context) {
    // An absent file is fine here, but a broken one fails the whole list before the request is
    // made.
    KORVAN_TRY_ASSIGN(const auto machine, read_machine_file(context.state_dir));
    const std::optional<std::string> this_machine =
        machine ? std::optional(machine->machine_id) : std::nullopt;
    KORVAN_TRY_ASSIGN(const base::SecretString token, require_session(context.state_dir));
    KORVAN_TRY_ASSIGN(
        const ApiResponse response,
        send_api_request(context.agent, context.config, &token, ApiMethod::Get, machines_path));
    KORVAN_TRY_ASSIGN(const ListResponse list,
                      read_api_reply<ListResponse>(machines_path, response));

    Json machines = Json::array();
    for (const MachineItem& item : list.machines) {
        // Machine ids become parts of file names (the invitation and ticket files of a paired
        // machine): one that breaks the id rule is not handed on.
        if (!is_valid_id(item.machine_id)) {
            continue;
        }
        machines.push_back(machine_list_view(item, this_machine));
    }
    Json reply = Json::object();
    reply["machines"] = std::move(machines);
    return reply;
}

CoreResult<Json> handle_machines_register(const HandlerContext& context, const Json& params) {
    if (!params.is_object()) {
        return invalid_params("params must be an object");
    }
    RegisterBody body;
    // The parameters are checked in this order and the first bad one is reported.
    KORVAN_TRY_ASSIGN(body.name, non_blank_param(params, "name"));
    KORVAN_TRY_ASSIGN(body.platform, non_blank_param(params, "platform"));
    KORVAN_TRY_ASSIGN(body.os_version, non_blank_param(params, "os_version"));
    KORVAN_TRY_ASSIGN(body.app_version, non_blank_param(params, "app_version"));
    KORVAN_TRY_ASSIGN(body.noise_public_key_b64, noise_key_param(context, params));
    // Turned into text before the session is read, so a body that cannot be written as JSON is
    // blamed on the parameters.
    const std::optional<std::string> body_text = base::json::to_string_strict(body);
    if (!body_text) {
        return invalid_params("register body is not serializable");
    }

    // The whole session is needed, not just the token: its user_id goes into the owner record
    // below.
    KORVAN_TRY_ASSIGN(const SessionFile session, require_session_file(context.state_dir));
    KORVAN_TRY_ASSIGN(const ApiResponse response,
                      send_api_request(context.agent, context.config, &session.token,
                                       ApiMethod::Post, machines_path, text_bytes(*body_text)));
    KORVAN_TRY_ASSIGN(RegisterResponse registered,
                      read_api_reply<RegisterResponse>(machines_path, response));
    // Checked before anything is stored, because read_machine_file refuses a record with either
    // field empty.
    if (registered.machine_id.empty() || registered.slot.empty()) {
        return fail(code::server,
                    fmt::format("{}: response is missing machine_id or slot", machines_path));
    }
    // The id is later put into web API paths and file names.
    if (!is_valid_id(registered.machine_id)) {
        return fail(code::server,
                    fmt::format("{}: response machine_id is not path-safe", machines_path));
    }
    // An empty link_slot is treated as absent, which keeps the rule of MachineFile and makes the
    // reply show null.
    if (registered.link_slot && registered.link_slot->empty()) {
        registered.link_slot.reset();
    }

    const MachineFile machine{registered.machine_id, registered.slot, registered.link_slot};
    // The owner first: a registration never stands beside another user's record.
    KORVAN_TRY(write_machine_owner(context.state_dir, MachineOwner{session.user_id}));
    KORVAN_TRY(write_state_file(context.state_dir, machine_file_name,
                                text_bytes(write_machine_file(machine))));

    Json reply = Json::object();
    reply["machine_id"] = machine.machine_id;
    reply["slot"] = machine.slot;
    // The key is present in each reply, as null when there is no link slot, whereas machine.json
    // leaves it out.
    reply["link_slot"] = machine.link_slot ? Json(*machine.link_slot) : Json(nullptr);
    return reply;
}

CoreResult<Json> handle_machines_heartbeat(const HandlerContext& context) {
    // Comes before the session check, so a device with neither registration nor session reports
    // not_registered.
    KORVAN_TRY_ASSIGN(const MachineFile machine, require_machine_file(context.state_dir));
    // Reading the file only rules out an empty id, so the id rule is applied again before the id
    // becomes part of the path.
    if (!is_valid_id(machine.machine_id)) {
        return fail(code::io, fmt::format("{}: machine_id is not path-safe", machine_file_name));
    }
    const std::string path = fmt::format("/v2/machines/{}/heartbeat", machine.machine_id);
    KORVAN_TRY_ASSIGN(const base::SecretString token, require_session(context.state_dir));
    // With no body given, the POST sends "{}".
    KORVAN_TRY_ASSIGN(const ApiResponse response, send_api_request(context.agent, context.config,
                                                                   &token, ApiMethod::Post, path));
    // Only the status counts; the reply body is not decoded on success.
    KORVAN_TRY(check_api_status(path, response));
    return Json::object();
}

} // namespace korvan::core::detail
