#include "handlers.hpp"
#include "machine_file.hpp"
#include "records.hpp"
#include "session_file.hpp"

#include <korvan/base/utf8.hpp>
#include <korvan/core/device_key.hpp>
#include <korvan/core/params.hpp>
#include <korvan/core/state_files.hpp>
#include <korvan/os/environment.hpp>

namespace korvan::core::detail {

namespace {

constexpr std::string_view login_path = "/v1/auth/login";
constexpr std::string_view logout_path = "/v1/auth/logout";
constexpr std::chrono::milliseconds sign_out_limit{2000};
constexpr std::size_t device_name_limit = 100; // characters

std::optional<std::string> clean_device_name(std::string_view name) {
    const std::string_view trimmed = base::trim_white_space(name);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(base::first_characters(trimmed, device_name_limit));
}

std::string device_name(const CoreConfig& config) {
    if (auto configured = clean_device_name(config.device_name)) {
        return std::move(*configured);
    }
    if (const auto computer = os::env_text("COMPUTERNAME")) {
        if (auto cleaned = clean_device_name(*computer)) {
            return std::move(*cleaned);
        }
    }
    return "Korvan";
}

} // namespace

CoreResult<Json> handle_auth_login(const HandlerContext& context, const Json& params) {
    if (!params.is_object()) {
        return invalid_params("params must be an object");
    }
    KORVAN_TRY_ASSIGN(const std::string_view email, required_string_param(params, "email"));
    KORVAN_TRY_ASSIGN(const std::string_view password, required_string_param(params, "password"));

    PublicKey public_key{};
    {
        KORVAN_TRY_ASSIGN(const base::SecretBytes secret,
                          load_or_create_device_key(context.state_dir));
        public_key = device_public_key(secret);
    }
    LoginBody body{std::string(email), base::SecretString(password),
                   LoginDevice{"desktop", device_name(context.config), context.config.platform,
                               public_key_text(public_key)}};
    const std::optional<base::SecretString> body_text = base::json::to_secret_string_strict(body);
    if (!body_text) {
        return invalid_params("login body is not serializable");
    }

    // A broken previous session is no reason to refuse a new one: it counts as none.
    std::optional<SessionFile> previous;
    if (auto read = read_session_file(context.state_dir); read) {
        previous = std::move(*read);
    }

    KORVAN_TRY_ASSIGN(const ApiResponse response,
                      send_api_request(context.agent, context.config,
                                       previous ? &previous->token : nullptr, ApiMethod::Post,
                                       login_path, body_text->bytes()));
    KORVAN_TRY_ASSIGN(LoginResponse login, read_api_reply<LoginResponse>(login_path, response));
    if (login.token.empty() || login.user_id.empty() || login.device_id.empty()) {
        return fail(code::server,
                    fmt::format("{}: response is missing token, user_id or device_id", login_path));
    }

    // Another user's registration goes before the new session is stored: a failure then leaves
    // the previous session in place instead of reporting failure beside the new one. The user is
    // told by the previous session, and by the record of whose registration it is, which still
    // answers once the session is gone (the service refused its token, or the file broke). With
    // neither, as in an installation from before the record, the registration is kept.
    const std::optional<std::string> owner = read_machine_owner(context.state_dir);
    if ((previous && previous->user_id != login.user_id) || (owner && *owner != login.user_id)) {
        KORVAN_TRY(remove_machine_file(context.state_dir));
    }
    const SessionFile session{std::move(login.token), login.user_id, login.device_id};
    const base::SecretString session_text = write_session_file(session);
    KORVAN_TRY(write_state_file(context.state_dir, session_file_name, session_text.bytes()));

    Json reply = Json::object();
    reply["user_id"] = session.user_id;
    reply["device_id"] = session.device_id;
    reply["device_public_key_b64"] = public_key_text(public_key);
    reply["fingerprint"] = core_key_fingerprint(public_key);
    return reply;
}

CoreResult<Json> handle_auth_logout(const HandlerContext& context) {
    // A broken session file is removed without telling the web service.
    if (auto session = read_session_file(context.state_dir); session && *session) {
        // Whatever the web service answers, or fails to, the local session ends.
        (void)send_api_request(context.agent, context.config, &(*session)->token, ApiMethod::Post,
                               logout_path, std::nullopt, sign_out_limit);
    }
    KORVAN_TRY(remove_state_file(context.state_dir, session_file_name));
    KORVAN_TRY(remove_machine_file(context.state_dir));
    return Json::object();
}

} // namespace korvan::core::detail
