/*
 * Answers a method name and its JSON parameters through a matching handler. call passes them to
 * dispatch, which looks up the name, deals with config.set and version.check itself, and for the
 * rest prepares the state folder, demands a session where one is needed and lets route choose the
 * handler. Until a config.set has succeeded, the other methods fail. The configuration, the folder
 * cache and the shown fingerprints each have a mutex, and login, logout and session removal share
 * another. A reply that rejects the token leads to the removal of the stored session.
 */
#include "handlers.hpp"
#include "http.hpp"
#include "session_file.hpp"

#include <korvan/base/secret.hpp>
#include <korvan/core/core_service.hpp>
#include <korvan/core/params.hpp>
#include <korvan/core/state_files.hpp>

#include <fmt/format.h>

#include <array>

namespace korvan::core {

namespace detail {

// A new method needs a value here, a row in method_table and a case in CoreService::route. The
// switch there has no default, so a compiler that checks enum switches can point out a forgotten
// case.
enum class Method : unsigned char {
    ConfigSet,
    VersionCheck,
    AuthLogin,
    AuthLogout,
    MachinesList,
    MachinesRegister,
    MachinesHeartbeat,
    TicketsMint,
    PairRequest,
    PairPending,
    PairApprove,
    PairDeny,
    PairPoll,
    PhonesPending,
    PhonesApprove,
    PhonesDeny,
    PhonesGrants,
    PhonesRevoke,
    SharesCreate,
    SharesList,
    SharesRevoke,
    SharesHostTicket,
    NotifyPhones,
};

} // namespace detail

namespace {

using detail::Method;

struct MethodName {
    std::string_view name;
    Method method;
};

// The size has to equal the number of rows. Too many rows do not compile, but a missing one would
// leave an entry with an empty name and the value 0, which is ConfigSet, and an empty method name
// would then match it.
constexpr std::array<MethodName, 23> method_table{{
    {"config.set", Method::ConfigSet},
    {"version.check", Method::VersionCheck},
    {"auth.login", Method::AuthLogin},
    {"auth.logout", Method::AuthLogout},
    {"machines.list", Method::MachinesList},
    {"machines.register", Method::MachinesRegister},
    {"machines.heartbeat", Method::MachinesHeartbeat},
    {"tickets.mint", Method::TicketsMint},
    {"pair.request", Method::PairRequest},
    {"pair.pending", Method::PairPending},
    {"pair.approve", Method::PairApprove},
    {"pair.deny", Method::PairDeny},
    {"pair.poll", Method::PairPoll},
    {"phones.pending", Method::PhonesPending},
    {"phones.approve", Method::PhonesApprove},
    {"phones.deny", Method::PhonesDeny},
    {"phones.grants", Method::PhonesGrants},
    {"phones.revoke", Method::PhonesRevoke},
    {"shares.create", Method::SharesCreate},
    {"shares.list", Method::SharesList},
    {"shares.revoke", Method::SharesRevoke},
    {"shares.host_ticket", Method::SharesHostTicket},
    {"notify.phones", Method::NotifyPhones},
}};

std::optional<Method> find_method(std::string_view name) {
    for (const MethodName& entry : method_table) {
        if (entry.name == name) {
            return entry.method;
        }
    }
    return std::nullopt;
}

// The methods that act for the signed-in user and need `session.json`.
bool is_session_bound(std::string_view name) {
    // The choice rests on the spelling alone: "pair.poll" is bound to the session, "auth.login" is
    // not. A method added under a new prefix would run without the session check until its prefix
    // is listed here.
    for (std::string_view prefix :
         {"machines.", "tickets.", "pair.", "phones.", "shares.", "notify."}) {
        if (name.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// The codes with which the web service rejects the token a call was made with.
bool rejects_session(const CoreErr& error) {
    return error.code == "http_401" || error.code == code::unauthorized;
}

// Overwrites every string of a JSON value in place, the room past its end included.
void wipe_string_values(Json& value) {
    if (value.is_string()) {
        std::string& text = value.get_ref<std::string&>();
        base::secure_wipe(text.data(), text.capacity());
        text.clear();
    } else if (value.is_structured()) {
        // Iterating an object visits its values, so strings nested at any depth are reached while
        // member names stay as they are.
        for (Json& member : value) {
            wipe_string_values(member);
        }
    }
}

} // namespace

CoreService::CoreService() : CoreService(HttpLimits{}) {}

CoreService::CoreService(HttpLimits limits) : limits_(limits) {}

// Defined in this file, where http.hpp is included, because destroying the owned HttpAgent needs
// its complete type.
CoreService::~CoreService() = default;

std::expected<Json, CoreErr> CoreService::call(std::string_view method, Json params) {
    CoreResult<Json> result = dispatch(method, params);
    // The parameters are the caller's last copy: a password in them is wiped before it is freed.
    if (method == "auth.login") {
        wipe_string_values(params);
    }
    return result;
}

CoreResult<Json> CoreService::dispatch(std::string_view method, const Json& params) {
    const std::optional<Method> known = find_method(method);
    if (!known) {
        return fail(code::unknown_method, fmt::format("unknown method: {}", method));
    }

    if (*known == Method::ConfigSet) {
        // Parsing comes before the lock, so a refused config.set returns here and leaves the
        // previous configuration in force.
        KORVAN_TRY_ASSIGN(CoreConfig config, parse_core_config(params));
        {
            std::lock_guard lock(config_mutex_);
            config_ = std::move(config);
        }
        // Fingerprints shown under the previous configuration must not be handed to a pair.approve
        // under the new one.
        clear_shown_fingerprints();
        return Json::object();
    }

    // The call works on this copy to its end, even if another thread runs config.set meanwhile.
    const std::optional<CoreConfig> config = config_snapshot();
    if (!config) {
        return fail(code::not_configured, "config.set has not been called");
    }

    if (*known == Method::VersionCheck) {
        // Without a usable state folder or session the check still runs, only without a token.
        std::optional<base::SecretString> token;
        if (const auto state_dir = state_dir_handle(*config)) {
            // Two layers are tested: the read may fail, or it may succeed and find no session.
            if (auto session = detail::read_session_file(**state_dir); session && *session) {
                token = std::move((*session)->token);
            }
        }
        return detail::handle_version_check(http_agent(), *config, token ? &*token : nullptr);
    }

    KORVAN_TRY_ASSIGN(const StateDir state_dir, state_dir_handle(*config));

    // The token the call starts with: a rejection removes the session only while it still holds it.
    std::optional<base::SecretString> started_with;
    const bool session_bound = is_session_bound(method);
    if (session_bound) {
        // Unlike version.check, a failed read ends the call here with its own error, and an absent
        // session gives not_logged_in.
        KORVAN_TRY_ASSIGN(auto session, detail::read_session_file(*state_dir));
        if (!session) {
            return fail(code::not_logged_in, "auth.login has not been called");
        }
        started_with = std::move(session->token);
    }

    CoreResult<Json> result = route(*known, params, *config, *state_dir);
    // By now route has released session_mutex_, which forget_session_if_token takes itself.
    // auth.login is not session-bound, so a refused login does not remove a stored session here.
    if (session_bound && !result && rejects_session(result.error())) {
        forget_session_if_token(*state_dir, *started_with);
    }
    return result;
}

CoreResult<Json> CoreService::route(Method method, const Json& params, const CoreConfig& config,
                                    const std::filesystem::path& state_dir) {
    using namespace detail;
    // The lock is held for the whole handler, web requests included, so logins, logouts and the
    // removal of a rejected session run one after another. The shown fingerprints are dropped
    // first, whether or not the handler then succeeds.
    if (method == Method::AuthLogin || method == Method::AuthLogout) {
        std::lock_guard session(session_mutex_);
        clear_shown_fingerprints();
        const HandlerContext context{http_agent(), config, state_dir};
        return method == Method::AuthLogin ? handle_auth_login(context, params)
                                           : handle_auth_logout(context);
    }

    const HandlerContext context{http_agent(), config, state_dir};
    switch (method) {
    case Method::MachinesList:
        return handle_machines_list(context);
    case Method::MachinesRegister:
        return handle_machines_register(context, params);
    case Method::MachinesHeartbeat:
        return handle_machines_heartbeat(context);
    case Method::TicketsMint:
        return handle_tickets_mint(context, params);
    case Method::PairRequest:
        return handle_pair_request(context, params);
    case Method::PairPending: {
        CoreResult<Json> reply = handle_pair_pending(context);
        // A failed reply keeps the earlier fingerprints. A good one replaces the whole map, so a
        // pairing that is no longer listed loses its entry. The new map is built before the lock
        // is taken, which keeps the locked part to a move.
        if (reply) {
            auto shown = remember_shown_fingerprints(*reply);
            std::lock_guard lock(fingerprints_mutex_);
            shown_fingerprints_ = std::move(shown);
        }
        return reply;
    }
    case Method::PairApprove: {
        // Stays empty when the id is missing, is not a string or was not in the latest
        // pair.pending reply. The handler gets the parameters as well and has to deal with each of
        // these cases.
        std::optional<std::string> shown;
        if (const Json* pairing_id = find_member(params, "pairing_id");
            pairing_id != nullptr && pairing_id->is_string()) {
            shown = shown_fingerprint(pairing_id->get_ref<const std::string&>());
        }
        return handle_pair_approve(context, params, shown);
    }
    case Method::PairDeny:
        return handle_pair_deny(context, params);
    case Method::PairPoll:
        return handle_pair_poll(context, params);
    case Method::PhonesPending:
        return handle_phones_pending(context);
    case Method::PhonesApprove:
        return handle_phones_decide(context, params, "approve");
    case Method::PhonesDeny:
        return handle_phones_decide(context, params, "deny");
    case Method::PhonesGrants:
        return handle_phones_grants(context);
    case Method::PhonesRevoke:
        return handle_phones_revoke(context, params);
    case Method::SharesCreate:
        return handle_shares_create(context, params);
    case Method::SharesList:
        return handle_shares_list(context);
    case Method::SharesRevoke:
        return handle_shares_revoke(context, params);
    case Method::SharesHostTicket:
        return handle_shares_host_ticket(context, params);
    case Method::NotifyPhones:
        return handle_notify_phones(context, params);
    case Method::ConfigSet:
    case Method::VersionCheck:
    case Method::AuthLogin:
    case Method::AuthLogout:
        break;
    }
    // Reached only if a method that dispatch or the branch above should have answered gets this
    // far.
    base::stop("config.set, version.check and the auth methods are answered before the route");
}

std::optional<CoreConfig> CoreService::config_snapshot() const {
    std::lock_guard lock(config_mutex_);
    return config_;
}

// Keeps one prepared folder, so ensure_state_dirs runs when the configured path differs from the
// cached one. A failure is not cached, and the next call tries again. The mutex stays locked
// during the preparation, so two first calls do not prepare the folder at the same time.
CoreResult<CoreService::StateDir> CoreService::state_dir_handle(const CoreConfig& config) {
    std::lock_guard lock(state_dir_mutex_);
    if (state_dir_cache_ && state_dir_cache_->first == config.state_dir) {
        return state_dir_cache_->second;
    }
    KORVAN_TRY_ASSIGN(auto prepared, ensure_state_dirs(config.state_dir));
    // Shared ownership keeps the path alive for a running call when another call replaces the
    // cache entry.
    auto handle = std::make_shared<const std::filesystem::path>(std::move(prepared));
    state_dir_cache_.emplace(config.state_dir, handle);
    return handle;
}

void CoreService::clear_shown_fingerprints() {
    std::lock_guard lock(fingerprints_mutex_);
    shown_fingerprints_.clear();
}

std::optional<std::string> CoreService::shown_fingerprint(std::string_view pairing_id) const {
    std::lock_guard lock(fingerprints_mutex_);
    const auto found = shown_fingerprints_.find(pairing_id);
    if (found == shown_fingerprints_.end()) {
        return std::nullopt;
    }
    // Returns a copy, because the map may be replaced as soon as the lock is released.
    return found->second;
}

void CoreService::forget_session_if_token(const std::filesystem::path& state_dir,
                                          const base::SecretString& token) {
    std::lock_guard session(session_mutex_);
    const auto stored = detail::read_session_file(state_dir);
    // Suppose a call started with token A and a login stored token B before the rejection came
    // back: the tokens differ, and the new session survives. Reading and removing under one lock
    // keeps a login from slipping in between.
    if (!stored || !*stored || !((*stored)->token == token)) {
        return;
    }
    // A failure to remove leaves the file for the next rejection; the call's error stands.
    (void)remove_state_file(state_dir, detail::session_file_name);
}

const detail::HttpAgent& CoreService::http_agent() {
    // The agent is built on first use with the limits from the constructor; threads that arrive at
    // the same time wait for that one instance.
    std::call_once(agent_once_,
                   [this] { http_agent_ = std::make_unique<detail::HttpAgent>(limits_); });
    return *http_agent_;
}

} // namespace korvan::core
