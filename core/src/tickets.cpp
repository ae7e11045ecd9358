/*
 * Mints a relay ticket for this device and returns it in the reply or stores it as a state file.
 * The handler checks the params, then loads the machine file and the session token, posts the
 * request and tests the response before anything is written. Errors in the input therefore surface
 * before local state is read, and a failed mint leaves an existing ticket file as it was.
 */
#include "handlers.hpp"
#include "machine_file.hpp"
#include "records.hpp"
#include "session_file.hpp"

#include <korvan/base/utf8.hpp>
#include <korvan/core/params.hpp>
#include <korvan/core/state_files.hpp>

namespace korvan::core::detail {

namespace {

constexpr std::string_view tickets_path = "/v2/relay/tickets";

// Absent or null: none; a non-empty string: itself; anything else fails with `message`.
CoreResult<std::optional<std::string>> optional_non_empty(const Json& params, std::string_view name,
                                                          std::string_view message) {
    const Json* value = find_member(params, name);
    if (value == nullptr || value->is_null()) {
        return std::optional<std::string>();
    }
    // An empty string is an error and is not treated as absent, so a caller's blank value does not
    // silently drop the field.
    if (!is_non_empty_string(value)) {
        return invalid_params(std::string(message));
    }
    return std::optional(value->get<std::string>());
}

} // namespace

CoreResult<Json> handle_tickets_mint(const HandlerContext& context, const Json& params) {
    if (!params.is_object()) {
        return invalid_params("params must be an object");
    }
    const Json* permission = find_member(params, "permission");
    if (permission == nullptr || !permission->is_string() ||
        (*permission != "register" && *permission != "connect")) {
        return invalid_params(R"(permission must be "register" or "connect")");
    }
    KORVAN_TRY_ASSIGN(auto target,
                      optional_non_empty(params, "target_machine_id",
                                         "target_machine_id must be a non-empty string"));
    // Only connect needs a target. One given with register is still accepted and sent along.
    if (*permission == "connect" && !target) {
        return invalid_params("target_machine_id is required for connect");
    }
    const Json* lane = find_member(params, "lane");
    const bool link_lane = lane != nullptr && !lane->is_null();
    // Comparing the JSON value directly also refuses numbers, objects and other non-strings, so no
    // separate type test is needed.
    if (link_lane && *lane != "link") {
        return invalid_params(R"(lane must be "link" or absent)");
    }
    std::optional<std::string> ticket_file;
    if (const Json* write_to = find_member(params, "write_to");
        write_to != nullptr && !write_to->is_null()) {
        if (!write_to->is_string()) {
            return invalid_params("write_to must be a string");
        }
        const std::string& name = write_to->get_ref<const std::string&>();
        // The name is checked before the folder is prefixed, so the caller can't choose another
        // folder. "register.ticket" becomes "tickets/register.ticket", a form that state_file_path
        // accepts.
        if (!is_bare_file_name(name)) {
            return invalid_params("write_to must be a bare file name like register.ticket");
        }
        ticket_file = "tickets/" + name;
    }

    KORVAN_TRY_ASSIGN(const MachineFile machine, require_machine_file(context.state_dir));
    // The slot matters only for the link lane; without that lane a machine file lacking it is
    // still good enough to mint.
    if (link_lane && !machine.link_slot) {
        return fail(code::not_registered,
                    "machines.register must be called again to get a link_slot");
    }
    // target is moved from here and must not be used afterwards. Without the link lane the last
    // field is empty.
    const MintBody body{machine.machine_id, permission->get<std::string>(), std::move(target),
                        link_lane ? std::optional<std::string>("link") : std::nullopt};
    const std::optional<std::string> body_text = base::json::to_string_strict(body);
    if (!body_text) {
        return invalid_params("mint body is not serializable");
    }

    KORVAN_TRY_ASSIGN(const base::SecretString token, require_session(context.state_dir));
    KORVAN_TRY_ASSIGN(const ApiResponse response,
                      send_api_request(context.agent, context.config, &token, ApiMethod::Post,
                                       tickets_path, text_bytes(*body_text)));
    KORVAN_TRY_ASSIGN(const MintResponse minted,
                      read_api_reply<MintResponse>(tickets_path, response));
    // This must stay ahead of the file write: write_state_file replaces what is there, so an
    // unusable response would otherwise overwrite an earlier ticket.
    if (!minted.usable()) {
        return fail(code::server,
                    fmt::format("{}: response has no usable ticket or relay_url", tickets_path));
    }

    Json reply = Json::object();
    if (ticket_file) {
        // With write_to the reply names the file and leaves the ticket out. If the write fails the
        // handler returns that error, and the minted ticket is not handed over in another way.
        KORVAN_TRY_ASSIGN(const auto path,
                          write_state_file(context.state_dir, *ticket_file, minted.ticket.bytes()));
        // A Linux path may hold arbitrary bytes, but a JSON string must be valid UTF-8, so the
        // path is converted. The reported text can then differ from the real file name.
        reply["path"] = base::to_valid_utf8(path.string());
    } else {
        reply["ticket"] = std::string(minted.ticket.view());
    }
    reply["expires_at_unix"] = minted.expires_at_unix;
    reply["relay_url"] = minted.relay_url;
    return reply;
}

} // namespace korvan::core::detail
