/*
 * Works out what the account part does next: it takes one event at a time, changes the flow's
 * state in place and returns the commands that follow from it. The answers to those commands come
 * back as later events, so a sign-in runs Login, LoginDone, List, Listed and, if this machine is
 * not in the list, Register, RegisterDone and List once more. The in-flight flags tell an expected
 * answer from a stale one. Time comes in only with the events, and a stored wake time asks for the
 * next tick.
 */
#include "due_time.hpp"

#include <korvan/base/debug_text.hpp>
#include <korvan/model/account_flow.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace korvan::model {

namespace {

using detail::later;

bool has_code(const CoreErr& error, std::string_view code) {
    return error.code == code;
}

CoreErr missing_after_registering() {
    return CoreErr("not_registered", "this machine is missing from the list after registering");
}

// Handles a single event: it holds references to the flow and to the command list of one `update`
// call and must not outlive them.
class Reducer {
public:
    Reducer(AccountFlow& flow, std::uint64_t now_ms, std::vector<AccountCommand>& commands)
        : flow_(flow), now_(now_ms), commands_(commands) {}

    void operator()(AccountEvent::Refresh&&) {
        if (!flow_.list_in_flight) {
            list_now();
        }
    }

    void operator()(AccountEvent::Listed&& listed) {
        // Cleared before the early return below, because even a dropped answer ends the request; a
        // flag left set would keep ticks and refreshes from listing again.
        flow_.list_in_flight = false;
        if (flow_.state.is<AccountState::LoggedOut>() || flow_.login_in_flight) {
            return;
        }
        if (!listed.result) {
            listing_failed(std::move(listed.result).error());
            return;
        }
        flow_.retrying = false;
        flow_.machines = std::move(*listed.result);
        const auto self =
            std::find_if(flow_.machines.begin(), flow_.machines.end(),
                         [](const MachineInfo& machine) { return machine.is_this_machine; });
        if (self != flow_.machines.end()) {
            // Only the change into LoggedIn restarts the heartbeat clock. Restarting it on each
            // listing would push the heartbeat back every time.
            if (!flow_.state.is<AccountState::LoggedIn>()) {
                // The heartbeat clock starts; the first heartbeat follows one period later.
                flow_.last_heartbeat_ms = now_;
            }
            flow_.state = AccountState::LoggedIn{self->machine_id};
            flow_.register_tried = false;
            flow_.last_refresh_ms = now_;
            wake(std::min(later(flow_.last_heartbeat_ms, account_heartbeat_period_ms),
                          later(now_, account_list_period_ms)));
        } else if (flow_.register_tried) {
            // Registering was already tried and did not help. `register_tried` stays set, so the
            // retried listings do not register again and again.
            flow_.state = AccountState::Error{missing_after_registering()};
            flow_.retrying = true;
            flow_.last_refresh_ms = now_;
            wake(later(now_, account_list_period_ms));
        } else {
            // The first miss registers once. LoggingIn is shown meanwhile with `login_in_flight`
            // false, which tells registering apart from a sign-in.
            flow_.register_tried = true;
            flow_.state = AccountState::LoggingIn{};
            commands_.emplace_back(AccountCommand::Register{});
        }
    }

    void operator()(AccountEvent::Login&& login) {
        // This also turns a sign-in away while the machine is being registered, as that shows the
        // same state.
        if (flow_.state.is<AccountState::LoggingIn>()) {
            return;
        }
        flow_.state = AccountState::LoggingIn{};
        flow_.retrying = false;
        // From here until LoginDone, listing answers and registration failures are ignored, since
        // they may belong to the earlier session.
        flow_.login_in_flight = true;
        flow_.logout_error.reset();
        commands_.emplace_back(
            AccountCommand::Login{std::move(login.email), std::move(login.password)});
    }

    void operator()(AccountEvent::LoginDone&& done) {
        if (!flow_.state.is<AccountState::LoggingIn>() || !flow_.login_in_flight) {
            return;
        }
        flow_.login_in_flight = false;
        if (done.result) {
            // The state stays LoggingIn; the listing's answer decides between LoggedIn,
            // registering and an error. Clearing the flag gives the new session its own try at
            // registering.
            flow_.register_tried = false;
            list_now();
        } else {
            // A sign-in error is shown and not retried.
            flow_.state = AccountState::Error{std::move(done.result).error()};
        }
    }

    void operator()(AccountEvent::RegisterDone&& done) {
        if (done.result) {
            list_now();
            return;
        }
        // A registration asked for before a sign-out or a sign-in can fail after it. Signed out
        // stays signed out instead of showing that failure and retrying without a session, and
        // a sign-in in flight keeps its state, so its answer is still taken.
        if (flow_.state.is<AccountState::LoggedOut>() || flow_.login_in_flight) {
            return;
        }
        // Lets the next listing that misses this machine register it again.
        flow_.register_tried = false;
        flow_.state = AccountState::Error{std::move(done.result).error()};
        flow_.retrying = true;
        wake(later(now_, account_list_period_ms));
    }

    void operator()(AccountEvent::Tick&& tick) {
        // The tick's own time replaces the one passed to `update` for all that follows.
        now_ = tick.at_ms;
        if (flow_.wake && now_ >= *flow_.wake) {
            flow_.wake.reset();
        }
        // Other states ask for no further wake, so the clock rests until some later event starts
        // it again.
        if (const bool logged_in = flow_.state.is<AccountState::LoggedIn>();
            logged_in || (flow_.state.is<AccountState::Error>() && flow_.retrying)) {
            if (!flow_.list_in_flight && now_ >= list_due()) {
                list_now();
            }
            if (logged_in && now_ >= heartbeat_due()) {
                flow_.last_heartbeat_ms = now_;
                commands_.emplace_back(AccountCommand::Heartbeat{});
            }
            // Must come after the two checks above: they move the last times to now, so the due
            // times read here lie ahead.
            wake(next_wake(logged_in));
        }
    }

    void operator()(AccountEvent::HeartbeatDone&& done) {
        if (done.result || flow_.state.is<AccountState::LoggedOut>()) {
            return;
        }
        const CoreErr& error = done.result.error();
        if (!has_code(error, "not_registered") && !has_code(error, "machine_not_found")) {
            return;
        }
        // The service lost this PC: list again, and the listing registers it if it is missing.
        flow_.register_tried = false;
        // A listing in flight will see the cleared flag when it is answered, and a successful
        // sign-in lists anyway, so neither needs a second request.
        if (!flow_.list_in_flight && !flow_.login_in_flight) {
            list_now();
        }
    }

    void operator()(AccountEvent::Logout&&) {
        if (flow_.logout_in_flight) {
            return;
        }
        // The state does not change until the answer arrives; a failed sign-out leaves the session
        // and the machines as they were.
        flow_.logout_in_flight = true;
        flow_.logout_error.reset();
        commands_.emplace_back(AccountCommand::Logout{});
    }

    void operator()(AccountEvent::LogoutDone&& done) {
        // Being told that no session exists counts as a successful sign-out.
        if (done.result || has_code(done.result.error(), "not_logged_in")) {
            signed_out();
            return;
        }
        flow_.logout_in_flight = false;
        flow_.logout_error = std::move(done.result).error();
    }

    void operator()(AccountEvent::SignedOut&&) { signed_out(); }

private:
    std::uint64_t list_due() const { return later(flow_.last_refresh_ms, account_list_period_ms); }
    std::uint64_t heartbeat_due() const {
        return later(flow_.last_heartbeat_ms, account_heartbeat_period_ms);
    }

    // The wake a tick asks for. A listing still outstanding past its due time has no due time
    // of its own any more (its answer asks for the next wake), so the tick counts a new listing
    // period from now instead of asking for a time already past, which would bring the runner
    // straight back into another tick until the answer arrives.
    std::uint64_t next_wake(bool logged_in) const {
        // With a period of 500, a listing sent at 1000 and still unanswered at 1700 was due at
        // 1500, so the tick uses 2200.
        const std::uint64_t listing = flow_.list_in_flight && list_due() <= now_
                                          ? later(now_, account_list_period_ms)
                                          : list_due();
        return logged_in ? std::min(heartbeat_due(), listing) : listing;
    }

    void list_now() {
        flow_.list_in_flight = true;
        // Counted from the request, so a failed listing falls due again without any answer moving
        // this time.
        flow_.last_refresh_ms = now_;
        commands_.emplace_back(AccountCommand::List{});
    }

    void wake(std::uint64_t at_ms) { flow_.schedule_wake(at_ms, now_, commands_); }

    void listing_failed(CoreErr error) {
        if (has_code(error, "not_logged_in")) {
            flow_.reset();
            flow_.state = AccountState::LoggedOut{};
        } else if (flow_.state.is<AccountState::LoggedIn>()) {
            // The state and the known machines stay, and the error is not shown; the listing is
            // simply tried again a period later.
            wake(later(now_, account_list_period_ms));
        } else {
            flow_.state = AccountState::Error{std::move(error)};
            flow_.retrying = true;
            wake(later(now_, account_list_period_ms));
        }
    }

    void signed_out() {
        // Leaves `login_in_flight` alone, which the check below depends on.
        flow_.reset();
        // The account task runs one call at a time in the order asked, so a sign-out answered
        // while a sign-in is in flight ran before that sign-in: the sign-in's answer decides.
        if (flow_.login_in_flight) {
            flow_.state = AccountState::LoggingIn{};
            return;
        }
        flow_.state = AccountState::LoggedOut{};
    }

    AccountFlow& flow_;
    std::uint64_t now_;
    std::vector<AccountCommand>& commands_;
};

} // namespace

std::string AccountState::debug_string() const {
    struct Visitor {
        std::string operator()(const Unknown&) const { return "Unknown"; }
        std::string operator()(const LoggedOut&) const { return "LoggedOut"; }
        std::string operator()(const LoggingIn&) const { return "LoggingIn"; }
        std::string operator()(const LoggedIn& logged_in) const {
            return "LoggedIn { machine_id: " + base::debug_quoted(logged_in.machine_id) + " }";
        }
        std::string operator()(const Error& error) const {
            return "Error(" + error.error.debug_string() + ")";
        }
    };
    return std::visit(Visitor{}, value);
}

std::string AccountCommand::debug_string() const {
    struct Visitor {
        std::string operator()(const List&) const { return "List"; }
        // The email appears in the text, the password never does.
        std::string operator()(const Login& login) const {
            return "Login { email: " + base::debug_quoted(login.email) + ", password: [REDACTED] }";
        }
        std::string operator()(const Register&) const { return "Register"; }
        std::string operator()(const Heartbeat&) const { return "Heartbeat"; }
        std::string operator()(const Logout&) const { return "Logout"; }
        std::string operator()(const WakeAt& wake) const {
            return fmt::format("WakeAt({})", wake.at_ms);
        }
    };
    return std::visit(Visitor{}, value);
}

std::vector<AccountCommand> AccountFlow::update(AccountEvent event, std::uint64_t now_ms) {
    std::vector<AccountCommand> commands;
    // The event is moved in so that handlers can take over the password, the machine list and the
    // errors without copying them.
    std::visit(Reducer(*this, now_ms, commands), std::move(event.value));
    return commands;
}

// Keeps at most one wake pending. With 5000 stored and the time at 3000, a new request is dropped;
// from 5000 on, the next request is stored and sent.
void AccountFlow::schedule_wake(std::uint64_t at_ms, std::uint64_t now_ms,
                                std::vector<AccountCommand>& commands) {
    if (wake && now_ms < *wake) {
        return;
    }
    wake = at_ms;
    commands.emplace_back(AccountCommand::WakeAt{at_ms});
}

// Clears what belongs to a session. The state, `login_in_flight`, the pending wake and the two
// last times are left for the caller.
void AccountFlow::reset() {
    machines.clear();
    register_tried = false;
    list_in_flight = false;
    logout_in_flight = false;
    retrying = false;
    logout_error.reset();
}

// Also false while this machine is being registered, not just during a sign-in.
bool account_not_logging_in(const AccountFlow& flow) {
    return !flow.state.is<AccountState::LoggingIn>();
}

} // namespace korvan::model
