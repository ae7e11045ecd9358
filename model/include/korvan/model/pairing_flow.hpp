#pragma once

// Requesting access to another machine: ask the core for a pairing, show the code the other
// machine will display, and poll every 2 s until it approves or declines, or 300 s have passed.
// A pure reducer: state + event + time in, effects out; every wait is a `WakeAt`.

#include <korvan/model/core_api.hpp>
#include <korvan/model/core_replies.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvan::model {

inline constexpr std::uint64_t pairing_poll_spacing_ms = 2'000;
inline constexpr std::uint64_t pairing_lifetime_ms = 300'000;

struct PairingFlowEvent {
    struct Request {
        std::string machine_id;
    };
    struct Requested {
        std::expected<PairRequested, CoreErr> result;
    };
    // The wake-up time has passed.
    struct Tick {};
    struct Polled {
        std::string pairing_id; // the id that was polled
        std::expected<PairPoll, CoreErr> result;
    };
    struct Cancel {};
    using Variant = std::variant<Request, Requested, Tick, Polled, Cancel>;

    template <class V>
    requires std::is_constructible_v<Variant, V&&> PairingFlowEvent(V&& value)
        : value(std::forward<V>(value)) {}

    Variant value;
};

struct PairingFlowEffect {
    // Run pair_request for the machine.
    struct SendRequest {
        std::string machine_id;
        bool operator==(const SendRequest&) const = default;
    };
    // Run pair_poll for the pairing.
    struct Poll {
        std::string pairing_id;
        bool operator==(const Poll&) const = default;
    };
    // Send `Tick` at or after the time.
    struct WakeAt {
        std::uint64_t at_ms = 0;
        bool operator==(const WakeAt&) const = default;
    };
    // The flow finished or went idle: nothing more to wait for.
    struct Changed {
        bool operator==(const Changed&) const = default;
    };
    using Variant = std::variant<SendRequest, Poll, WakeAt, Changed>;

    template <class V>
    requires std::is_constructible_v<Variant, V&&> PairingFlowEffect(V&& value)
        : value(std::forward<V>(value)) {}

    // "SendRequest(\"m1\")", "Poll(\"p1\")", "WakeAt(3000)", "Changed".
    std::string debug_string() const;
    bool operator==(const PairingFlowEffect&) const = default;

    Variant value;
};

struct PairingFlow {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    // `pair.request` is under way.
    struct Requesting {
        bool operator==(const Requesting&) const = default;
    };
    // The request exists; the user compares `code` with the other machine.
    struct Waiting {
        std::string pairing_id;
        std::string code;
        std::uint64_t requested_at_ms = 0;
        std::uint64_t next_poll_ms = 0;
        bool poll_in_flight = false;
        bool operator==(const Waiting&) const = default;
    };
    // The other machine approved, with every invitation detail.
    struct Approved {
        std::string invite_path;
        std::string relay_route;
        std::string relay_slot;
        std::string daemon_fingerprint;
        bool operator==(const Approved&) const = default;
    };
    struct Denied {
        bool operator==(const Denied&) const = default;
    };
    // 300 s after the request was accepted, or as the core reported.
    struct Expired {
        bool operator==(const Expired&) const = default;
    };
    struct Failed {
        CoreErr error;
        bool operator==(const Failed&) const = default;
    };
    using Variant = std::variant<Idle, Requesting, Waiting, Approved, Denied, Expired, Failed>;

    PairingFlow() = default;
    template <class V>
    requires std::is_constructible_v<Variant, V&&> PairingFlow(V&& value)
        : value(std::forward<V>(value)) {}

    template <class V>
    const V* get() const {
        return std::get_if<V>(&value);
    }
    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    bool operator==(const PairingFlow&) const = default;

    // Applies one event at `now_ms`; answers that belong to no current poll or request are
    // dropped without effect.
    std::vector<PairingFlowEffect> update(PairingFlowEvent event, std::uint64_t now_ms);

    // After a poll that left the request pending (in `Waiting`): the next poll 2 s later, capped
    // at the expiry, or `Expired` once the expiry is reached.
    void schedule_poll(std::uint64_t now_ms, std::uint64_t expiry_ms,
                       std::vector<PairingFlowEffect>& effects);

    Variant value = Idle{};
};

} // namespace korvan::model
