/*
 * Defines the failure values that the transport's operations return, typically as the error side
 * of a std::expected. They are plain values with no shared state. Failures travel outward by
 * wrapping: a link error can sit inside a transport, handshake or session error, that inside a
 * connection or daemon error, and that inside a service, message or mux client error. Inner errors
 * are held by value, so each type must be complete before the one that wraps it, which fixes the
 * order of the declarations from inner to outer and rules out cycles. A caller looks at one layer
 * at a time, first picking the variant and then asking the error it holds.
 */
#pragma once

// The transport's error vocabularies. Each error is a closed set of variants whose fields carry
// the details; `to_string` gives the text users see and `debug_string` the variant with its
// fields. A wrapping variant prints its inner error's text unchanged or after a fixed prefix.
//
// Each error holds a std::variant of one small struct per variant, in declaration order, so
// `error.is<HandshakeError::UnexpectedEof>()` and `std::get_if` tell them apart.

#include <korvan/base/base64.hpp>
#include <korvan/base/json_error.hpp>
#include <korvan/transport/wire/frame.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvan::transport {

// Durations inside the transport.
using Duration = std::chrono::nanoseconds;

// Errors of the platforms below the transport. Only their texts are fixed by the transport; they
// carry the text of the library that failed.
using Base64Error = base::Base64Error;
using JsonError = base::json::Error;
// A plain struct, not a variant set: it has no `is` and no `debug_string` here, so callers can
// tell one failure from another only by the text.
struct NoiseError {
    std::string message;
};
struct IoError {
    // Held as text and not as an enum, so code that branches on the kind must compare strings
    // exactly, including the capital letter.
    std::string kind; // a kind name, e.g. "Unsupported"
    std::string message;
};
struct SocketAddress {
    // IPv4 addresses use the first four bytes.
    std::array<std::uint8_t, 16> address{};
    bool v6 = false;
    std::uint16_t port = 0;
};

std::string to_string(const NoiseError& error);
std::string to_string(const IoError& error);
// An IPv4 address in dotted decimal, or an IPv6 address in brackets, then ":" and the port.
std::string to_string(const SocketAddress& address);

// How a link authenticates. An invitation's id and secret travel beside the kind, never in it,
// so that errors which name the kind cannot carry the secret.
enum class ClientAuth : std::uint8_t {
    // The first enumerator has the value 0 and is also the default in `UnsupportedClientAuth`, so
    // a field left unset reads as `Enrolled` and not as unknown.
    Enrolled,
    Invitation,
    Carrier,
};
// The prelude's names: "enrolled", "invitation", "carrier".
std::string_view wire_name(ClientAuth auth);
// The names used in messages: "enrolled-device", "invitation", "carrier".
std::string_view display_name(ClientAuth auth);

struct LinkError {
    struct Closed {};
    // Both fields have the same type and `actual` comes first, so positional initialisation has to
    // keep that order: `FrameTooLarge{70000, 65535}` means 70000 bytes against a limit of 65535.
    // Other variants, such as `SequenceGap`, put `expected` before `actual`, and the compiler does
    // not notice a swap.
    struct FrameTooLarge {
        std::size_t actual = 0;
        std::size_t maximum = 0;
    };
    struct Transport {
        std::string text;
    };
    struct Protocol {
        std::string text;
    };
    using Value = std::variant<Closed, FrameTooLarge, Transport, Protocol>;
    // There is no state for "no error": a default-constructed error holds the first alternative of
    // its list, here `Closed`. Moving another struct to the front of a `Value` list changes that
    // default, along with every alternative's `index()`.
    Value value;

    // Looks at the outermost variant only. For a `TransportError` that wraps a closed link,
    // `is<TransportError::Link>()` is true, and the inner `error` must then be asked for
    // `LinkError::Closed`. Asking an error for a type that is not in its own `Value` list does not
    // compile.
    template <class Variant>
    bool is() const {
        return std::holds_alternative<Variant>(value);
    }
};

struct TransportError {
    struct UnsupportedScheme {
        std::string scheme;
    };
    struct UnsupportedClientAuth {
        std::string scheme;
        ClientAuth auth = ClientAuth::Enrolled;
    };
    struct Configuration {
        std::string text;
    };
    // Keeps the link failure as a value, so callers can still tell a closed link from a frame that
    // was too large. The `Transport` variant beside it carries only text and loses that
    // distinction.
    struct Link {
        LinkError error;
    };
    struct Transport {
        std::string text;
    };
    using Value =
        std::variant<UnsupportedScheme, UnsupportedClientAuth, Configuration, Link, Transport>;
    Value value;

    template <class Variant>
    bool is() const {
        return std::holds_alternative<Variant>(value);
    }
};

struct HandshakeError {
    struct Random {
        std::string text;
    };
    struct Json {
        JsonError error;
    };
    struct Noise {
        NoiseError error;
    };
    // This struct hides the namespace's type of the same name, so the field below needs the
    // `transport::` qualifier. Without it the name would mean this struct itself, which is still
    // incomplete at that point.
    struct LinkError {
        transport::LinkError error;
    };
    // Holds rendered text, unlike `LinkError` above. Code that wants to catch link failures during
    // a handshake has to test for both variants.
    struct Link {
        std::string text;
    };
    struct BadPrelude {
        std::string text;
    };
    struct PayloadTooLarge {
        std::size_t length = 0;
    };
    struct MissingRemoteStatic {};
    struct UnexpectedEof {};
    // Both keys as fingerprints, never as raw keys.
    struct DaemonKeyMismatch {
        // Two strings that the compiler cannot tell apart: the fingerprint that was expected goes
        // first, the one that was presented second.
        std::string expected;
        std::string actual;
    };
    struct Unauthorized {
        std::string text;
    };
    struct HandshakeTimeout {
        // In nanoseconds. Coarser durations convert implicitly and without loss, so
        // `std::chrono::seconds(10)` can be given directly and `whole_milliseconds` turns it into
        // 10000.
        Duration timeout{};
    };
    using Value = std::variant<Random, Json, Noise, LinkError, Link, BadPrelude, PayloadTooLarge,
                               MissingRemoteStatic, UnexpectedEof, DaemonKeyMismatch, Unauthorized,
                               HandshakeTimeout>;
    Value value;

    template <class Variant>
    bool is() const {
        return std::holds_alternative<Variant>(value);
    }
};

struct SessionError {
    // Here `Link` is the structured form and `LinkMessage` the text form, while in
    // `HandshakeError` the name `Link` stands for the text. Check which error is at hand before
    // reading the field.
    struct Link {
        LinkError error;
    };
    struct LinkMessage {
        std::string text;
    };
    struct Frame {
        FrameError error;
    };
    // A separate type from `FrameError::PayloadTooLarge`. When the frame codec refuses a payload
    // and its error is wrapped in `Frame`, `is<SessionError::PayloadTooLarge>()` is false and the
    // inner frame error has to be asked instead.
    struct PayloadTooLarge {
        std::size_t length = 0;
    };
    struct DeliveryWindowFull {
        Lane lane = Lane::Interactive;
    };
    struct ReplayFull {
        Lane lane = Lane::Interactive;
    };
    struct QueueFull {
        Lane lane = Lane::Interactive;
    };
    struct SchedulerClosed {};
    struct SequenceExhausted {
        Lane lane = Lane::Interactive;
    };
    struct GenerationExhausted {};
    struct WrongSession {};
    // expected: the session's current generation; actual: the frame's.
    struct StaleGeneration {
        std::uint64_t expected = 0;
        std::uint64_t actual = 0;
    };
    struct ZeroSequence {};
    // The order is lane, expected, actual: `SequenceGap{Lane::Bulk, 7, 9}` says that the bulk lane
    // was due number 7 and got 9. The lane is part of the error because the numbers mean nothing
    // without it.
    struct SequenceGap {
        Lane lane = Lane::Interactive;
        std::uint64_t expected = 0;
        std::uint64_t actual = 0;
    };
    struct InvalidAcknowledgement {
        Lane lane = Lane::Interactive;
        std::uint64_t acknowledgement = 0;
        std::uint64_t next_sequence = 0;
    };
    using Value = std::variant<Link, LinkMessage, Frame, PayloadTooLarge, DeliveryWindowFull,
                               ReplayFull, QueueFull, SchedulerClosed, SequenceExhausted,
                               GenerationExhausted, WrongSession, StaleGeneration, ZeroSequence,
                               SequenceGap, InvalidAcknowledgement>;
    Value value;

    template <class Variant>
    bool is() const {
        return std::holds_alternative<Variant>(value);
    }
};

struct IdentityError {
    struct Io {
        IoError error;
    };
    struct Json {
        JsonError error;
    };
    struct Base64 {
        Base64Error error;
    };
    // Wraps a complete handshake error, which may itself hold a link error, so a link failure can
    // lie two levels below an `IdentityError`.
    struct Crypto {
        HandshakeError error;
    };
    struct Random {
        std::string text;
    };
    struct Persistence {
        std::string text;
    };
    struct Committed {
        std::string text;
    };
    struct Invalid {
        std::string text;
    };
    struct InvitationExpired {
        std::string id;
    };
    struct UnknownPending {
        std::string text;
    };
    struct UnknownDevice {
        std::string text;
    };
    struct Timeout {};
    using Value = std::variant<Io, Json, Base64, Crypto, Random, Persistence, Committed, Invalid,
                               InvitationExpired, UnknownPending, UnknownDevice, Timeout>;
    Value value;

    template <class Variant>
    bool is() const {
        return std::holds_alternative<Variant>(value);
    }
};

// The error of a reconnecting connection; the secure-link setup raises Provider, Crypto, Link and
// Protocol.
struct ConnectionError {
    struct Provider {
        TransportError error;
    };
    struct Crypto {
        HandshakeError error;
    };
    struct Link {
        LinkError error;
    };
    struct Session {
        SessionError error;
    };
    struct Protocol {
        std::string text;
    };
    struct GenerationExhausted {};
    struct GenerationChanged {
        // The `expected` and `actual` pair is repeated in `DaemonError::Generation` and
        // `ServiceError::GenerationChanged`. These are unrelated types, so passing the change on
        // to another layer means either wrapping this error whole or copying both numbers in the
        // same order.
        std::uint64_t expected = 0;
        std::uint64_t actual = 0;
    };
    struct ReconnectExhausted {
        std::uint32_t attempts = 0;
        // Text and not a nested `ConnectionError`, because a type cannot contain itself by value.
        // The variant of the last failure is therefore gone, and code that needs it must look
        // before this error is built.
        std::string last; // the rendered text of the last failed attempt
    };
    struct ReconnectAttemptTimedOut {
        Duration timeout{};
    };
    struct ReconnectDeadlineExceeded {
        std::uint32_t attempts = 0;
    };
    struct ShutdownTimedOut {};
    struct Closed {};
    using Value = std::variant<Provider, Crypto, Link, Session, Protocol, GenerationExhausted,
                               GenerationChanged, ReconnectExhausted, ReconnectAttemptTimedOut,
                               ReconnectDeadlineExceeded, ShutdownTimedOut, Closed>;
    Value value;

    template <class Variant>
    bool is() const {
        return std::holds_alternative<Variant>(value);
    }
};

// One link failure can arrive here by several routes: directly as `Link`, through `Session`,
// through `Connection`, or through `Crypto`. `is<DaemonError::Link>()` sees only the first, so a
// search for a cause has to go down each wrapping variant.
struct DaemonError {
    struct Crypto {
        HandshakeError error;
    };
    struct Identity {
        IdentityError error;
    };
    struct Connection {
        ConnectionError error;
    };
    struct Link {
        LinkError error;
    };
    struct Session {
        SessionError error;
    };
    struct Protocol {
        std::string text;
    };
    struct Generation {
        std::uint64_t expected = 0;
        std::uint64_t actual = 0;
    };
    struct GenerationExhausted {};
    struct HandshakeBusy {};
    struct ApprovalBusy {};
    // Carries no duration, unlike `HandshakeError::HandshakeTimeout`, which can also appear here
    // inside `Crypto`. Code that handles handshake timeouts needs to consider both.
    struct HandshakeTimeout {};
    struct Closed {};
    using Value =
        std::variant<Crypto, Identity, Connection, Link, Session, Protocol, Generation,
                     GenerationExhausted, HandshakeBusy, ApprovalBusy, HandshakeTimeout, Closed>;
    // The default reaches down through the layers: `DaemonError{}` holds `Crypto`, whose handshake
    // error holds `Random` with an empty text. An error that was never filled in therefore looks
    // like a real failure.
    Value value;

    template <class Variant>
    bool is() const {
        return std::holds_alternative<Variant>(value);
    }
};

struct ServiceError {
    // `DaemonError` also wraps a `ConnectionError`, so the same connection failure can be found as
    // `Client` or as `Daemon` holding `Connection`.
    struct Client {
        ConnectionError error;
    };
    struct Daemon {
        DaemonError error;
    };
    struct Json {
        JsonError error;
    };
    struct Transport {
        std::string text;
    };
    struct StreamIdsExhausted {};
    struct TooManyStreams {};
    // `LinkError`, `ConnectionError` and `DaemonError` each have a `Closed` of their own. They are
    // distinct types, and a closed connection wrapped in `Client` does not count as this one.
    struct Closed {};
    struct Reset {
        std::string text;
    };
    struct GenerationChanged {
        std::uint64_t expected = 0;
        std::uint64_t actual = 0;
    };
    using Value = std::variant<Client, Daemon, Json, Transport, StreamIdsExhausted, TooManyStreams,
                               Closed, Reset, GenerationChanged>;
    Value value;

    template <class Variant>
    bool is() const {
        return std::holds_alternative<Variant>(value);
    }
};

// Reassembling a mux line from line packets.
struct MuxLineError {
    struct InvalidPacket {};
    // Gives the length alone; the limit it went over is not in the error.
    struct LineTooLarge {
        std::size_t length = 0;
    };
    struct TooManyIncomplete {};
    using Value = std::variant<InvalidPacket, LineTooLarge, TooManyIncomplete>;
    Value value;

    template <class Variant>
    bool is() const {
        return std::holds_alternative<Variant>(value);
    }
};

struct MuxInputError {
    struct Invalid {};
    struct Json {
        JsonError error;
    };
    using Value = std::variant<Invalid, Json>;
    Value value;

    template <class Variant>
    bool is() const {
        return std::holds_alternative<Variant>(value);
    }
};

struct ServiceMessageError {
    struct Service {
        ServiceError error;
    };
    struct Json {
        JsonError error;
    };
    struct Io {
        IoError error;
    };
    struct InvalidMetadata {
        std::string text;
    };
    struct Remote {
        std::string text;
    };
    struct Unavailable {
        std::string text;
    };
    struct MessageTooLarge {
        // 64 bits wide on every platform, whereas the `std::size_t` lengths in the other variants
        // follow the build. Narrowing it to `std::size_t` could cut off a large value in a 32-bit
        // build.
        std::uint64_t length = 0;
    };
    struct Truncated {};
    struct MuxLine {
        MuxLineError error;
    };
    struct MuxInput {
        MuxInputError error;
    };
    struct IdentifiersExhausted {};
    struct WorkspaceTask {
        std::string text;
    };
    // The lanes print by their variant names here ("Control"), not their wire names.
    struct WrongLane {
        // The lane that was used comes first and the expected one second, the reverse of the order
        // in `SequenceGap`. `WrongLane{Lane::Bulk, Lane::Control}` means that bulk was used where
        // control was required.
        Lane used = Lane::Interactive;
        Lane expected = Lane::Interactive;
    };
    using Value =
        std::variant<Service, Json, Io, InvalidMetadata, Remote, Unavailable, MessageTooLarge,
                     Truncated, MuxLine, MuxInput, IdentifiersExhausted, WorkspaceTask, WrongLane>;
    Value value;

    template <class Variant>
    bool is() const {
        return std::holds_alternative<Variant>(value);
    }
};

struct MuxClientError {
    struct Service {
        ServiceError error;
    };
    struct Message {
        ServiceMessageError error;
    };
    struct Io {
        IoError error;
    };
    struct Json {
        JsonError error;
    };
    struct NonLoopbackForward {
        SocketAddress address;
    };
    struct InvalidForwardLimit {};
    struct UnsupportedWebViewScheme {
        std::string scheme;
    };
    struct ServiceRejected {
        std::string text;
    };
    struct ControlLineTooLarge {
        std::size_t length = 0;
    };
    // A line error can also arrive as `Message` holding `ServiceMessageError::MuxLine`, so a test
    // for this variant alone misses that route.
    struct Line {
        MuxLineError error;
    };
    struct CompactInput {
        // Empty when the input was refused without a JSON error to report, so test it before
        // reading it. This differs from the `Json` variant, which has an error in every case.
        std::optional<JsonError> error;
    };
    struct IdentifiersExhausted {};
    using Value = std::variant<Service, Message, Io, Json, NonLoopbackForward, InvalidForwardLimit,
                               UnsupportedWebViewScheme, ServiceRejected, ControlLineTooLarge, Line,
                               CompactInput, IdentifiersExhausted>;
    Value value;

    template <class Variant>
    bool is() const {
        return std::holds_alternative<Variant>(value);
    }
};

// Each overload takes one complete error type. A bare variant such as `LinkError::Closed{}` does
// not convert to its error implicitly, so it has to be wrapped first, as in
// `LinkError{LinkError::Closed{}}`. The same holds between layers, so a link error passed here
// prints as a link error and never as one of its wrappers.
std::string to_string(const LinkError& error);
std::string debug_string(const LinkError& error);
std::string to_string(const TransportError& error);
std::string debug_string(const TransportError& error);
std::string to_string(const HandshakeError& error);
std::string debug_string(const HandshakeError& error);
std::string to_string(const SessionError& error);
std::string debug_string(const SessionError& error);
std::string to_string(const IdentityError& error);
std::string debug_string(const IdentityError& error);
std::string to_string(const ConnectionError& error);
std::string debug_string(const ConnectionError& error);
std::string to_string(const DaemonError& error);
std::string debug_string(const DaemonError& error);
std::string to_string(const ServiceError& error);
std::string debug_string(const ServiceError& error);
std::string to_string(const MuxLineError& error);
std::string debug_string(const MuxLineError& error);
std::string to_string(const MuxInputError& error);
std::string debug_string(const MuxInputError& error);
std::string to_string(const ServiceMessageError& error);
std::string debug_string(const ServiceMessageError& error);
std::string to_string(const MuxClientError& error);
std::string debug_string(const MuxClientError& error);

// A duration in whole milliseconds, any fraction dropped: 1.5 ms gives 1.
std::uint64_t whole_milliseconds(Duration duration);

} // namespace korvan::transport
