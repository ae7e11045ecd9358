#pragma once

// The relay control messages: one compact JSON text per WebSocket Text message, tagged by
// "type". Every member is required in every variant. Tickets are secrets: they live in wiped
// buffers, and so does every written message.

#include <korvan/base/json.hpp>
#include <korvan/base/secret.hpp>
#include <korvan/transport/wire/errors.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

namespace korvan::transport {

// Which end of a circuit a joiner is. This program only ever joins as the client.
enum class Role : std::uint8_t {
    Daemon, // "daemon"
    Client, // "client"
};

// The version of the relay control protocol this program speaks, the same number the session
// frames and the handshake prelude carry.
inline constexpr std::uint8_t relay_protocol_version = 5;

struct RelayControl {
    struct Register {
        std::uint8_t protocol = relay_protocol_version;
        std::string slot;
        base::SecretString ticket;
    };
    struct Registered {
        std::uint32_t lease_seconds = 0;
    };
    struct Connect {
        std::uint8_t protocol = relay_protocol_version;
        std::string slot;
        // The sender's relay credential, produced afresh for each request.
        base::SecretString ticket;
        // An opaque token the requester chooses for one circuit request; not a lane name.
        std::string lane;
        std::uint64_t generation = 0;
    };
    struct Allocated {
        std::string circuit;
        std::string lane;
        std::uint64_t generation = 0;
        base::SecretString join_ticket;
    };
    struct Incoming {
        std::string circuit;
        std::string lane;
        std::uint64_t generation = 0;
        base::SecretString join_ticket;
    };
    struct Join {
        std::uint8_t protocol = relay_protocol_version;
        std::string slot;
        std::string circuit;
        std::string lane;
        std::uint64_t generation = 0;
        base::SecretString ticket;
        Role role = Role::Client;
    };
    struct Ready {
        std::string circuit;
        std::string lane;
        std::uint64_t generation = 0;
    };
    struct Ping {
        std::uint64_t nonce = 0;
    };
    struct Pong {
        std::uint64_t nonce = 0;
    };
    struct Error {
        std::string code;
        std::string message;
        bool retryable = false;
    };
    using Value = std::variant<Register, Registered, Connect, Allocated, Incoming, Join, Ready,
                               Ping, Pong, Error>;
    Value value;

    template <class Variant>
    bool is() const {
        return std::holds_alternative<Variant>(value);
    }

    base::SecretString serialize() const;
    static std::expected<RelayControl, JsonError> deserialize(std::span<const std::uint8_t> json);
};

} // namespace korvan::transport

namespace korvan::base::json {

template <>
struct Enum<transport::Role> {
    static constexpr std::array variants = {
        std::pair{transport::Role::Daemon, std::string_view("daemon")},
        std::pair{transport::Role::Client, std::string_view("client")},
    };
};

#define KORVAN_RELAY_VARIANT(Variant, ...)                                                         \
    template <>                                                                                    \
    struct Record<transport::RelayControl::Variant> {                                              \
        using R = transport::RelayControl::Variant;                                                \
        static constexpr std::string_view kind = "struct variant";                                 \
        static constexpr std::string_view name = "RelayControl::" #Variant;                        \
        static constexpr auto fields = std::tuple{__VA_ARGS__};                                    \
    }

KORVAN_RELAY_VARIANT(Register, field("protocol", &R::protocol), field("slot", &R::slot),
                     field("ticket", &R::ticket));
KORVAN_RELAY_VARIANT(Registered, field("lease_seconds", &R::lease_seconds));
KORVAN_RELAY_VARIANT(Connect, field("protocol", &R::protocol), field("slot", &R::slot),
                     field("ticket", &R::ticket), field("lane", &R::lane),
                     field("generation", &R::generation));
KORVAN_RELAY_VARIANT(Allocated, field("circuit", &R::circuit), field("lane", &R::lane),
                     field("generation", &R::generation), field("join_ticket", &R::join_ticket));
KORVAN_RELAY_VARIANT(Incoming, field("circuit", &R::circuit), field("lane", &R::lane),
                     field("generation", &R::generation), field("join_ticket", &R::join_ticket));
KORVAN_RELAY_VARIANT(Join, field("protocol", &R::protocol), field("slot", &R::slot),
                     field("circuit", &R::circuit), field("lane", &R::lane),
                     field("generation", &R::generation), field("ticket", &R::ticket),
                     field("role", &R::role));
KORVAN_RELAY_VARIANT(Ready, field("circuit", &R::circuit), field("lane", &R::lane),
                     field("generation", &R::generation));
KORVAN_RELAY_VARIANT(Ping, field("nonce", &R::nonce));
KORVAN_RELAY_VARIANT(Pong, field("nonce", &R::nonce));
KORVAN_RELAY_VARIANT(Error, field("code", &R::code), field("message", &R::message),
                     field("retryable", &R::retryable));

#undef KORVAN_RELAY_VARIANT

template <>
struct Tagged<transport::RelayControl::Value> {
    static constexpr std::string_view name = "RelayControl";
    static constexpr std::string_view tag = "type";
    static constexpr std::array<std::string_view, 10> names = {
        "register", "registered", "connect", "allocated", "incoming",
        "join",     "ready",      "ping",    "pong",      "error"};
};

} // namespace korvan::base::json
