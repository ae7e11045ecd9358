#pragma once

// The connection supervisor of one remote session: a pure state machine that the session thread
// feeds with events and the time, and that answers what to do next (mint a ticket, connect, wake
// up later, show a status, close a connection). Every attempt carries a generation, so answers of
// an abandoned attempt are recognised and dropped.

#include <korvan/model/core_api.hpp>
#include <korvan/model/core_replies.hpp>
#include <korvan/model/ui_text.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvan::app {

struct RemoteConnectionState {
    struct Disconnected {
        bool operator==(const Disconnected&) const = default;
    };
    struct Connecting {
        std::uint32_t attempt = 0;
        bool operator==(const Connecting&) const = default;
    };
    struct Connected {
        bool operator==(const Connected&) const = default;
    };
    struct Reconnecting {
        std::uint32_t attempt = 0;
        std::uint64_t retry_at_ms = 0;
        bool operator==(const Reconnecting&) const = default;
    };
    struct Offline {
        bool operator==(const Offline&) const = default;
    };
    struct Ended {
        bool operator==(const Ended&) const = default;
    };
    using Value = std::variant<Disconnected, Connecting, Connected, Reconnecting, Offline, Ended>;

    RemoteConnectionState() = default;
    template <class V>
    RemoteConnectionState(V v) : value(std::move(v)) {}
    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    template <class V>
    const V* get() const {
        return std::get_if<V>(&value);
    }
    bool operator==(const RemoteConnectionState&) const = default;
    // "Connected", "Reconnecting { attempt: 2, retry_at_ms: 3000 }".
    std::string debug_string() const;

    Value value;
};

struct RemoteSessionFlowEvent {
    struct Start {};
    struct Opened {
        std::uint32_t generation = 0;
    };
    struct Lost {
        std::string reason;
        std::uint32_t generation = 0;
    };
    struct Minted {
        std::uint32_t generation = 0;
        std::expected<model::TicketFile, model::CoreErr> result;
    };
    struct Tick {};
    struct WentOffline {};
    struct WentOnline {};
    struct RemoteEnded {};
    struct Stop {};
    using Value =
        std::variant<Start, Opened, Lost, Minted, Tick, WentOffline, WentOnline, RemoteEnded, Stop>;

    template <class V>
    RemoteSessionFlowEvent(V v) : value(std::move(v)) {}

    Value value;
};

struct RemoteSessionFlowEffect {
    struct Mint {
        std::uint32_t generation = 0;
        bool operator==(const Mint&) const = default;
    };
    struct Connect {
        std::string ticket_path;
        std::uint32_t generation = 0;
        bool operator==(const Connect&) const = default;
    };
    struct WakeAt {
        std::uint64_t at_ms = 0;
        bool operator==(const WakeAt&) const = default;
    };
    struct ShowStatus {
        model::TextKey key;
        bool operator==(const ShowStatus&) const = default;
    };
    // None closes whatever is open.
    struct Close {
        std::optional<std::uint32_t> generation;
        bool operator==(const Close&) const = default;
    };
    using Value = std::variant<Mint, Connect, WakeAt, ShowStatus, Close>;

    template <class V>
    RemoteSessionFlowEffect(V v) : value(std::move(v)) {}
    bool operator==(const RemoteSessionFlowEffect&) const = default;

    Value value;
};

// Back-off after consecutive failures: 1, 2, 4, 8, 16 s, then 30 s for every further one.
std::uint64_t backoff_delay_ms(std::uint32_t failures);

// A connection that stays up this long forgives the failures before it.
inline constexpr std::uint64_t forgiveness_ms = 10000;

struct RemoteSessionFlow {
    std::optional<std::uint64_t> connected_since;
    std::optional<std::string> last_error;
    RemoteConnectionState phase;
    std::uint32_t generation = 0;
    std::uint32_t failures = 0;
    bool connect_started = false;
    bool online = true;

    std::vector<RemoteSessionFlowEffect> update(RemoteSessionFlowEvent event, std::uint64_t now_ms);
    std::vector<RemoteSessionFlowEffect> connection_failed(std::uint64_t now_ms,
                                                           std::string reason);
    // Back to a new flow, keeping the generation so that old answers stay stale.
    void reset();
};

} // namespace korvan::app
