#pragma once

// The small JSON texts the transport exchanges with the Mac's daemon. Each travels whole as one
// frame payload, one Noise handshake payload or one Noise transport record, with no framing of
// its own. Writers give compact JSON with members in declaration order; readers take members in
// any order, skip unknown ones, refuse a repeated known one and also take the positional array
// form.

#include <korvan/base/json.hpp>
#include <korvan/transport/wire/errors.hpp>
#include <korvan/transport/wire/frame.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvan::transport {

// The kind of service that a stream carries.
enum class ServiceProtocol : std::uint8_t {
    MuxControl,      // "mux-control"
    WorkspaceRpc,    // "workspace-rpc"
    ProcessStream,   // "process-stream"
    TerminalBytesV1, // "terminal-bytes-v1"
    TcpTunnel,       // "tcp-tunnel"
    ComputerUse,     // "computer-use"
};
std::string_view wire_name(ServiceProtocol protocol);

// How far one side has received on each lane; written in lane order.
using ResumeCursors = std::map<Lane, std::uint64_t>;

// The 16-byte identifier of one connect attempt, shared by all lane links of that attempt.
using ConnectionAttempt = std::array<std::uint8_t, 16>;

// A message of the service layer, tagged by "type".
struct ServiceControl {
    struct Open {
        ServiceProtocol service = ServiceProtocol::MuxControl;
        // Free-form; written in ascending byte order of the keys.
        std::map<std::string, std::string> metadata;
    };
    struct Opened {
        ServiceProtocol service = ServiceProtocol::MuxControl;
    };
    struct Rejected {
        std::string code;
        std::string message;
    };
    std::variant<Open, Opened, Rejected> value;

    std::string serialize() const;
    // A peer's stream open, from the frame's payload bytes.
    static std::expected<ServiceControl, JsonError> deserialize(std::span<const std::uint8_t> json);
    // From an already parsed value, in which a repeated member has collapsed to its last value.
    static std::expected<ServiceControl, JsonError> deserialize(const base::json::Value& value);
};

// The clear-text opening of the secure-link handshake, and on this side its Noise prologue.
struct HandshakePrelude {
    static constexpr std::string_view protocol_name = "zarn-remote-noise";
    static constexpr std::uint8_t protocol_version = 5;

    std::string name{protocol_name};
    std::uint8_t protocol = protocol_version;
    ClientAuth auth = ClientAuth::Enrolled;
    // Only for `Invitation`.
    std::optional<std::string> invitation_id;
    SessionId session;
    Lane lane = Lane::Interactive;
    std::vector<Lane> lanes;
    std::uint64_t generation = 0;
    ConnectionAttempt connection_attempt{};

    std::string serialize() const;
    // The daemon's reading.
    static std::expected<HandshakePrelude, JsonError>
    deserialize(std::span<const std::uint8_t> json);
};

// The payload of the third Noise message.
struct LinkHello {
    std::string device_name;
    ResumeCursors resume;

    std::string serialize() const;
    // The daemon's reading.
    static std::expected<LinkHello, JsonError> deserialize(std::span<const std::uint8_t> json);
};

// The daemon's first transport record: its verdict on admitting this device.
struct ServerWelcome {
    bool accepted = false;
    std::optional<std::string> error;
    std::optional<std::string> daemon_name;
    std::optional<std::string> device_id;
    std::optional<std::uint64_t> revocation_generation;

    static std::expected<ServerWelcome, JsonError> deserialize(std::span<const std::uint8_t> json);
    // The daemon's writing.
    std::string serialize() const;
};

enum class LinkRejectReason : std::uint8_t {
    SessionUnavailable, // "session-unavailable"
};

struct LinkReady {
    SessionId session;
    std::uint64_t generation = 0;
    ResumeCursors daemon_resume;
};

struct LinkRejected {
    LinkRejectReason rejected = LinkRejectReason::SessionUnavailable;
};

// The daemon's answer that binds a link to a logical session, told apart by shape: a `LinkReady`
// first, else a `LinkRejected`.
struct LinkHandshakeResponse {
    std::variant<LinkReady, LinkRejected> value;

    static std::expected<LinkHandshakeResponse, JsonError>
    deserialize(std::span<const std::uint8_t> json);
    // The daemon's writing.
    std::string serialize() const;
};

// The first-level view of one mux-control JSON line, used to route it. Its strings borrow the
// line's bytes when they hold no escape, so it must not outlive the line.
struct MuxEnvelope {
    std::optional<std::uint64_t> id;
    std::optional<base::json::BorrowedText> cmd;
    std::optional<base::json::BorrowedText> event;
    std::optional<base::json::BorrowedText> scope;
    std::optional<base::json::BorrowedText> mode;
    std::optional<base::json::BorrowedText> op;

    static std::expected<MuxEnvelope, JsonError> deserialize(std::string_view line);
};

// Reads a lane from its wire name.
std::expected<Lane, JsonError> deserialize_lane(std::string_view json);

// Views of texts as bytes and back.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace korvan::transport

namespace korvan::base::json {

template <>
struct Enum<transport::Lane> {
    static constexpr std::array variants = [] {
        std::array<std::pair<transport::Lane, std::string_view>, 4> named{};
        for (const transport::Lane lane : transport::all_lanes) {
            named[transport::lane_index(lane)] = {
                lane, transport::lane_wire_names[transport::lane_index(lane)]};
        }
        return named;
    }();
};

template <>
struct Enum<transport::ClientAuth> {
    static constexpr std::array variants = {
        std::pair{transport::ClientAuth::Enrolled, std::string_view("enrolled")},
        std::pair{transport::ClientAuth::Invitation, std::string_view("invitation")},
        std::pair{transport::ClientAuth::Carrier, std::string_view("carrier")},
    };
};

template <>
struct Enum<transport::ServiceProtocol> {
    using P = transport::ServiceProtocol;
    static constexpr std::array variants = {
        std::pair{P::MuxControl, std::string_view("mux-control")},
        std::pair{P::WorkspaceRpc, std::string_view("workspace-rpc")},
        std::pair{P::ProcessStream, std::string_view("process-stream")},
        std::pair{P::TerminalBytesV1, std::string_view("terminal-bytes-v1")},
        std::pair{P::TcpTunnel, std::string_view("tcp-tunnel")},
        std::pair{P::ComputerUse, std::string_view("computer-use")},
    };
};

template <>
struct Enum<transport::LinkRejectReason> {
    static constexpr std::array variants = {
        std::pair{transport::LinkRejectReason::SessionUnavailable,
                  std::string_view("session-unavailable")},
    };
};

// A session id is the array of its 16 bytes.
template <>
struct Codec<transport::SessionId> {
    template <class Reader>
    static Expected<transport::SessionId> decode(Reader& reader) {
        auto bytes = Codec<std::array<std::uint8_t, 16>>::decode(reader);
        if (!bytes) {
            return std::unexpected(std::move(bytes).error());
        }
        return transport::SessionId{*bytes};
    }
    template <class Out>
    static void encode(Writer<Out>& writer, const transport::SessionId& id) {
        Codec<std::array<std::uint8_t, 16>>::encode(writer, id.bytes);
    }
};

template <>
struct Record<transport::ServiceControl::Open> {
    using R = transport::ServiceControl::Open;
    static constexpr std::string_view kind = "struct variant";
    static constexpr std::string_view name = "ServiceControl::Open";
    static constexpr auto fields =
        std::tuple{field("service", &R::service), field("metadata", &R::metadata)};
};

template <>
struct Record<transport::ServiceControl::Opened> {
    using R = transport::ServiceControl::Opened;
    static constexpr std::string_view kind = "struct variant";
    static constexpr std::string_view name = "ServiceControl::Opened";
    static constexpr auto fields = std::tuple{field("service", &R::service)};
};

template <>
struct Record<transport::ServiceControl::Rejected> {
    using R = transport::ServiceControl::Rejected;
    static constexpr std::string_view kind = "struct variant";
    static constexpr std::string_view name = "ServiceControl::Rejected";
    static constexpr auto fields =
        std::tuple{field("code", &R::code), field("message", &R::message)};
};

template <>
struct Tagged<decltype(transport::ServiceControl::value)> {
    static constexpr std::string_view name = "ServiceControl";
    static constexpr std::string_view tag = "type";
    static constexpr std::array<std::string_view, 3> names = {"open", "opened", "rejected"};
};

template <>
struct Record<transport::HandshakePrelude> {
    using R = transport::HandshakePrelude;
    static constexpr std::string_view name = "HandshakePrelude";
    static constexpr auto fields = std::tuple{
        field("name", &R::name),
        field("protocol", &R::protocol),
        field("auth", &R::auth),
        field("invitation_id", &R::invitation_id),
        field("session", &R::session),
        field("lane", &R::lane),
        field("lanes", &R::lanes),
        field("generation", &R::generation),
        field("connection_attempt", &R::connection_attempt),
    };
};

template <>
struct Record<transport::LinkHello> {
    using R = transport::LinkHello;
    static constexpr std::string_view name = "LinkHello";
    static constexpr auto fields =
        std::tuple{field("device_name", &R::device_name), field("resume", &R::resume)};
};

template <>
struct Record<transport::ServerWelcome> {
    using R = transport::ServerWelcome;
    static constexpr std::string_view name = "ServerWelcome";
    static constexpr auto fields = std::tuple{
        field("accepted", &R::accepted),
        field("error", &R::error),
        field("daemon_name", &R::daemon_name),
        field("device_id", &R::device_id),
        field("revocation_generation", &R::revocation_generation),
    };
};

template <>
struct Record<transport::LinkReady> {
    using R = transport::LinkReady;
    static constexpr std::string_view name = "LinkReady";
    static constexpr auto fields =
        std::tuple{field("session", &R::session), field("generation", &R::generation),
                   field("daemon_resume", &R::daemon_resume)};
};

template <>
struct Record<transport::LinkRejected> {
    using R = transport::LinkRejected;
    static constexpr std::string_view name = "LinkRejected";
    static constexpr auto fields = std::tuple{field("rejected", &R::rejected)};
};

template <>
struct Untagged<decltype(transport::LinkHandshakeResponse::value)> {
    static constexpr std::string_view name = "LinkHandshakeResponse";
};

template <>
struct Record<transport::MuxEnvelope> {
    using R = transport::MuxEnvelope;
    static constexpr std::string_view name = "MuxEnvelope";
    static constexpr auto fields = std::tuple{
        field("id", &R::id),       field("cmd", &R::cmd),   field("event", &R::event),
        field("scope", &R::scope), field("mode", &R::mode), field("op", &R::op),
    };
};

} // namespace korvan::base::json
