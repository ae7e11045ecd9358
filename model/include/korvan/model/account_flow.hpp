#pragma once

// What the program does about the user's account: when to list the machines (every 15 s while
// signed in), when to register this PC, when to send the heartbeat (every 30 s), and which state
// the screens show. A pure reducer: record + event + time in, commands out; every wait is a
// `WakeAt` that its runner turns into a one-shot timer coming back as `Tick`.

#include <korvan/base/secret.hpp>
#include <korvan/model/core_api.hpp>
#include <korvan/model/core_replies.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvan::model {

inline constexpr std::uint64_t account_list_period_ms = 15'000;
inline constexpr std::uint64_t account_heartbeat_period_ms = 30'000;

struct AccountState {
    struct Unknown {
        bool operator==(const Unknown&) const = default;
    };
    struct LoggedOut {
        bool operator==(const LoggedOut&) const = default;
    };
    // A sign-in or the registration of this PC is under way.
    struct LoggingIn {
        bool operator==(const LoggingIn&) const = default;
    };
    struct LoggedIn {
        std::string machine_id; // this PC's
        bool operator==(const LoggedIn&) const = default;
    };
    struct Error {
        CoreErr error;
        bool operator==(const Error&) const = default;
    };
    using Variant = std::variant<Unknown, LoggedOut, LoggingIn, LoggedIn, Error>;

    template <class V>
    requires std::is_constructible_v<Variant, V&&> AccountState(V&& value)
        : value(std::forward<V>(value)) {}

    template <class V>
    const V* get() const {
        return std::get_if<V>(&value);
    }
    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    // "Unknown", "LoggedIn { machine_id: \"m1\" }", "Error(CoreErr { code: ..., message: ... })".
    std::string debug_string() const;
    bool operator==(const AccountState&) const = default;

    Variant value;
};

struct AccountEvent {
    // The account service started.
    struct Refresh {};
    struct Listed {
        std::expected<std::vector<MachineInfo>, CoreErr> result;
    };
    // The sign-in dialog's submit.
    struct Login {
        std::string email;
        base::SecretString password;
    };
    struct LoginDone {
        std::expected<LoginInfo, CoreErr> result;
    };
    struct RegisterDone {
        std::expected<Registered, CoreErr> result;
    };
    // A wake-up timer fired.
    struct Tick {
        std::uint64_t at_ms = 0;
    };
    struct HeartbeatDone {
        std::expected<void, CoreErr> result;
    };
    // The settings panel's sign-out.
    struct Logout {};
    struct LogoutDone {
        std::expected<void, CoreErr> result;
    };
    struct SignedOut {};
    using Variant = std::variant<Refresh, Listed, Login, LoginDone, RegisterDone, Tick,
                                 HeartbeatDone, Logout, LogoutDone, SignedOut>;

    template <class V>
    requires std::is_constructible_v<Variant, V&&> AccountEvent(V&& value)
        : value(std::forward<V>(value)) {}

    Variant value;
};

struct AccountCommand {
    // machines_list, answered by `Listed`.
    struct List {
        bool operator==(const List&) const = default;
    };
    // auth_login, answered by `LoginDone`.
    struct Login {
        std::string email;
        base::SecretString password;
        bool operator==(const Login&) const = default;
    };
    // machines_register with this PC's name, OS version and the app version, answered by
    // `RegisterDone`.
    struct Register {
        bool operator==(const Register&) const = default;
    };
    // machines_heartbeat, answered by `HeartbeatDone`.
    struct Heartbeat {
        bool operator==(const Heartbeat&) const = default;
    };
    // auth_logout, answered by `LogoutDone`.
    struct Logout {
        bool operator==(const Logout&) const = default;
    };
    // A one-shot timer that sends `Tick` at or after the time.
    struct WakeAt {
        std::uint64_t at_ms = 0;
        bool operator==(const WakeAt&) const = default;
    };
    using Variant = std::variant<List, Login, Register, Heartbeat, Logout, WakeAt>;

    template <class V>
    requires std::is_constructible_v<Variant, V&&> AccountCommand(V&& value)
        : value(std::forward<V>(value)) {}

    template <class V>
    const V* get() const {
        return std::get_if<V>(&value);
    }
    // "List", "WakeAt(16000)", "Login { email: \"a@b\", password: [REDACTED] }".
    std::string debug_string() const;
    bool operator==(const AccountCommand&) const = default;

    Variant value;
};

// The record the account flow works on. Times are milliseconds on the account service's
// monotonic clock.
struct AccountFlow {
    // The single pending wake-up asked for with `WakeAt`.
    std::optional<std::uint64_t> wake;
    // The last machine list received.
    std::vector<MachineInfo> machines;
    // The error of the last failed sign-out.
    std::optional<CoreErr> logout_error;
    AccountState state = AccountState::Unknown{};
    // When the last listing was asked for (or the last list applied).
    std::uint64_t last_refresh_ms = 0;
    // When the last heartbeat was asked for (or the account became signed in).
    std::uint64_t last_heartbeat_ms = 0;
    // `Register` was sent and nothing has cleared the flag since.
    bool register_tried = false;
    bool list_in_flight = false;
    bool login_in_flight = false;
    bool logout_in_flight = false;
    // In `Error`: list again every 15 s.
    bool retrying = false;

    // Applies one event at `now_ms` and returns the commands, in the order they were made.
    std::vector<AccountCommand> update(AccountEvent event, std::uint64_t now_ms);

    // Asks for a wake at `at_ms` unless a wake still in the future is pending; a pending wake is
    // never moved.
    void schedule_wake(std::uint64_t at_ms, std::uint64_t now_ms,
                       std::vector<AccountCommand>& commands);

    // The sign-out reset: no machines, no flags but `login_in_flight`, no sign-out error. The
    // state, the wake and both times stay.
    void reset();
};

// True unless a sign-in or registration is under way.
bool account_not_logging_in(const AccountFlow& flow);

} // namespace korvan::model
