/*
 * Checks a caller's notification parameters, posts them to the web service and returns the `sent`
 * number from its reply. The values are copied one by one into a fresh body, so a member that is
 * not named here never goes out. The machine file and the session are read only after the
 * parameters pass, and the first step that fails ends the call with its own error.
 */
#include "handlers.hpp"
#include "machine_file.hpp"
#include "records.hpp"

#include <korvan/base/utf8.hpp>
#include <korvan/core/params.hpp>
#include <korvan/core/state_files.hpp>

namespace korvan::core::detail {

namespace {

constexpr std::string_view notifications_path = "/v2/notifications";
constexpr std::size_t request_id_limit = 64;       // bytes
constexpr std::size_t agent_limit = 64;            // characters
constexpr std::size_t workspace_title_limit = 200; // characters

// Not blank once trimmed, and at most 64 characters as given.
bool is_agent_name(const Json* value) {
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    const std::string& text = value->get_ref<const std::string&>();
    // Spaces around the name count towards the limit: 60 letters with 5 spaces make 65 characters
    // and fail, though the trimmed name would fit.
    return !base::trim_white_space(text).empty() && base::count_characters(text) <= agent_limit;
}

} // namespace

CoreResult<Json> handle_notify_phones(const HandlerContext& context, const Json& params) {
    if (!params.is_object()) {
        return invalid_params("params must be an object");
    }
    const Json* kind = find_member(params, "kind");
    if (kind == nullptr || !kind->is_string() || (*kind != "needs_you" && *kind != "resolved")) {
        return invalid_params(R"(kind must be "needs_you" or "resolved")");
    }
    const Json* request_id = find_member(params, "request_id");
    // This limit counts bytes, not characters: 64 ASCII letters pass, while 33 two-byte letters
    // (66 bytes) do not.
    if (request_id == nullptr || !request_id->is_string() ||
        request_id->get_ref<const std::string&>().empty() ||
        request_id->get_ref<const std::string&>().size() > request_id_limit) {
        return invalid_params("request_id must be 1 to 64 bytes");
    }
    Json body = Json::object();
    body["kind"] = *kind;
    body["request_id"] = *request_id;
    // With "resolved", an agent or workspace_title in the parameters is neither checked nor sent.
    if (*kind == "needs_you") {
        const Json* agent = find_member(params, "agent");
        if (!is_agent_name(agent)) {
            return invalid_params("agent must be 1 to 64 characters");
        }
        // Stays empty when the title is absent or null, so a "needs_you" body has a
        // workspace_title in every case.
        Json title = "";
        if (const Json* given = find_member(params, "workspace_title");
            given != nullptr && !given->is_null()) {
            if (!given->is_string() ||
                base::count_characters(given->get_ref<const std::string&>()) >
                    workspace_title_limit) {
                return invalid_params("workspace_title must be a string of at most 200 characters");
            }
            title = *given;
        }
        body["agent"] = *agent;
        body["workspace_title"] = std::move(title);
    }

    KORVAN_TRY(require_machine_file(context.state_dir));
    // The text in the body comes from the caller, so a failed write is reported as a parameter
    // error.
    const std::optional<std::string> body_text = base::json::to_string_strict(body);
    if (!body_text) {
        return invalid_params("body is not serializable");
    }
    KORVAN_TRY_ASSIGN(const base::SecretString token, require_session(context.state_dir));
    KORVAN_TRY_ASSIGN(const ApiResponse response,
                      send_api_request(context.agent, context.config, &token, ApiMethod::Post,
                                       notifications_path, text_bytes(*body_text)));
    KORVAN_TRY_ASSIGN(const Sent sent, read_api_reply<Sent>(notifications_path, response));
    Json reply = Json::object();
    reply["sent"] = sent.sent;
    return reply;
}

} // namespace korvan::core::detail
