
/*
 * Turns transport errors into text in two forms: to_string gives a sentence for a reader,
 * debug_string names the alternative and shows its fields in the style of Rust's debug output. The
 * composite errors hold a variant in value, and std::visit with Overloaded picks the lambda for
 * the alternative it holds. An error that wraps another calls the same kind of function on the
 * inner one, so text is built from the inside out. A new alternative needs a lambda in both
 * functions, or std::visit won't compile. Nothing here keeps state or changes the error.
 */
#include <korvan/base/debug_text.hpp>
#include <korvan/base/overloaded.hpp>
#include <korvan/transport/wire/errors.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>

namespace korvan::transport {

namespace {

using base::debug_quoted;
using base::Overloaded;

// Puts inner in as it stands, so it must already be in debug form: "Link" and "Closed" give
// Link(Closed). Free text has to go through quoted_tuple instead, or a bracket inside it would
// read as structure.
std::string tuple(std::string_view name, std::string_view inner) {
    return fmt::format("{}({})", name, inner);
}

std::string quoted_tuple(std::string_view name, std::string_view text) {
    return tuple(name, debug_quoted(text));
}

// Rust's debug form of a duration: "15s", "1.5ms", "250µs", "7ns".
std::string debug_duration(Duration duration) {
    // The count is read as nanoseconds. Negative durations become 0 before the cast, since -1
    // would otherwise turn into a number near 2^64 and print as a span of centuries.
    const auto total = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
    const std::uint64_t seconds = total / 1'000'000'000;
    const std::uint64_t nanos = total % 1'000'000'000;
    // Writes whole, then fraction as its decimal places, where scale is how many fraction units
    // make one whole. The caller keeps fraction below scale. A zero fraction gives no decimal
    // point at all, so 15 whole seconds print as 15s.
    auto decimal = [](std::uint64_t whole, std::uint64_t fraction, std::uint64_t scale,
                      std::string_view unit) {
        std::string text = fmt::format("{}", whole);
        if (fraction != 0) {
            // The zero padding keeps the place value. The width is the digit count of scale less
            // one: for 1,050,000 ns, whole is 1, fraction is 50,000 and scale 1,000,000 gives
            // width 6, so the digits are 050000, trimmed to 05, and the result is 1.05ms.
            // Unpadded, it would read 1.5ms.
            std::string digits = fmt::format("{:0{}}", fraction, std::to_string(scale).size() - 1);
            while (!digits.empty() && digits.back() == '0') {
                digits.pop_back();
            }
            text += "." + digits;
        }
        return text + std::string(unit);
    };
    // The largest unit with a nonzero whole part wins, and nothing above seconds is used: 90
    // seconds give 90s. Past this test seconds is 0, so nanos is the whole duration.
    if (seconds > 0) {
        return decimal(seconds, nanos, 1'000'000'000, "s");
    }
    if (nanos >= 1'000'000) {
        return decimal(nanos / 1'000'000, nanos % 1'000'000, 1'000'000, "ms");
    }
    // 999,999 ns falls just short of a millisecond and prints as 999.999µs; 250,000 ns leaves no
    // remainder and prints as 250µs.
    if (nanos >= 1'000) {
        return decimal(nanos / 1'000, nanos % 1'000, 1'000, "µs");
    }
    // Below a microsecond there is no fraction left to show. Zero and negative durations end here
    // as 0ns.
    return fmt::format("{}ns", nanos);
}

// Doubled braces print as single ones in fmt. kind goes in without quotes and message with them,
// and the visitors below place the result inside Io(...).
std::string debug_string(const IoError& e) {
    return fmt::format("Custom {{ kind: {}, error: {} }}", e.kind, debug_quoted(e.message));
}

std::string debug_string(const Base64Error& e) {
    return e.debug_string();
}

// Gives just the quoted message with no type name, since the enclosing alternative supplies one: a
// handshake error holding the message X25519 failed prints as Noise("X25519 failed").
std::string debug_string(const NoiseError& e) {
    return debug_quoted(e.message);
}

std::string to_string(const JsonError& e) {
    return e.to_string();
}

std::string debug_string(const JsonError& e) {
    return e.debug_string();
}

} // namespace

// Returns the message with no prefix. The enclosing error adds its own, so the same message
// follows "Noise handshake failed: " in a HandshakeError and "identity crypto failed: " in an
// IdentityError.
std::string to_string(const NoiseError& e) {
    return e.message;
}
std::string to_string(const IoError& e) {
    return e.message;
}

// An IPv6 address contains colons itself, so brackets are needed to tell its last group from the
// port. The buffer has the IPv6 size, which covers IPv4 too. It starts zeroed, so if inet_ntop
// fails the address part is empty and not stray memory.
std::string to_string(const SocketAddress& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.v6) {
        inet_ntop(AF_INET6, a.address.data(), text, sizeof text);
        return fmt::format("[{}]:{}", text, a.port);
    }
    // AF_INET reads four bytes from the start of address, so an IPv4 address has to be stored at
    // the front.
    inet_ntop(AF_INET, a.address.data(), text, sizeof text);
    return fmt::format("{}:{}", text, a.port);
}

// This and display_name differ for Enrolled alone: enrolled here, enrolled-device there. They
// can't stand in for each other where one exact spelling is expected. The switch has no default,
// so a compiler can warn about an enumerator without a case; the return after it serves a value
// outside the listed ones and yields carrier.
std::string_view wire_name(ClientAuth auth) {
    switch (auth) {
    case ClientAuth::Enrolled:
        return "enrolled";
    case ClientAuth::Invitation:
        return "invitation";
    case ClientAuth::Carrier:
        return "carrier";
    }
    return "carrier";
}

std::string_view display_name(ClientAuth auth) {
    switch (auth) {
    case ClientAuth::Enrolled:
        return "enrolled-device";
    case ClientAuth::Invitation:
        return "invitation";
    case ClientAuth::Carrier:
        return "carrier";
    }
    return "carrier";
}

// Truncates and doesn't round: 1,999,999 ns gives 1 and 999,999 ns gives 0. The sign is tested
// before the cast, so negative durations give 0 too. The timeout sentences use this, while their
// debug forms keep the fraction through debug_duration.
std::uint64_t whole_milliseconds(Duration duration) {
    return duration.count() <= 0 ? 0 : static_cast<std::uint64_t>(duration.count()) / 1'000'000;
}

// LinkError

std::string to_string(const LinkError& e) {
    // Lambdas that return a bare literal name std::string as their return type, because std::visit
    // needs one common type from the whole set and a literal alone would give const char*. The
    // others build a std::string by concatenation or fmt::format. The visitors below follow the
    // same pattern.
    return std::visit(
        Overloaded{
            [](const LinkError::Closed&) -> std::string { return "link is closed"; },
            [](const LinkError::FrameTooLarge& v) {
                return fmt::format("link frame is {} bytes, maximum is {}", v.actual, v.maximum);
            },
            [](const LinkError::Transport& v) { return "link transport failed: " + v.text; },
            [](const LinkError::Protocol& v) { return "link protocol failed: " + v.text; },
        },
        e.value);
}

// An alternative without data is its bare name, one with text becomes Name("text"), and one with
// named fields gets braces. A 10-byte frame over a limit of 8 prints as FrameTooLarge { actual:
// 10, maximum: 8 }.
std::string debug_string(const LinkError& e) {
    return std::visit(
        Overloaded{
            [](const LinkError::Closed&) -> std::string { return "Closed"; },
            [](const LinkError::FrameTooLarge& v) {
                return fmt::format("FrameTooLarge {{ actual: {}, maximum: {} }}", v.actual,
                                   v.maximum);
            },
            [](const LinkError::Transport& v) { return quoted_tuple("Transport", v.text); },
            [](const LinkError::Protocol& v) { return quoted_tuple("Protocol", v.text); },
        },
        e.value);
}

// TransportError

std::string to_string(const TransportError& e) {
    // A link error passes through without a prefix, so a wrapped LinkError::Closed reads "link is
    // closed", just as it does alone. Code that needs to know the layer has to look at the variant
    // or at the debug form, which prints Link(Closed).
    return std::visit(Overloaded{
                          [](const TransportError::UnsupportedScheme& v) {
                              return "no transport provider handles scheme " + v.scheme;
                          },
                          [](const TransportError::UnsupportedClientAuth& v) {
                              return fmt::format(
                                  "transport scheme {} does not support {} client authentication",
                                  v.scheme, display_name(v.auth));
                          },
                          [](const TransportError::Configuration& v) {
                              return "invalid transport configuration: " + v.text;
                          },
                          [](const TransportError::Link& v) { return to_string(v.error); },
                          [](const TransportError::Transport& v) {
                              return "transport provider failed: " + v.text;
                          },
                      },
                      e.value);
}

std::string debug_string(const TransportError& e) {
    // Indexed by the numeric value of ClientAuth, with no range check. The names must stand in the
    // order of the enumerators, counted from 0, and a new enumerator needs its name added here, or
    // the lookup below would read past the end.
    static constexpr std::string_view auth_names[] = {"Enrolled", "Invitation", "Carrier"};
    return std::visit(
        Overloaded{
            [](const TransportError::UnsupportedScheme& v) {
                return quoted_tuple("UnsupportedScheme", v.scheme);
            },
            [](const TransportError::UnsupportedClientAuth& v) {
                return fmt::format("UnsupportedClientAuth {{ scheme: {}, auth: {} }}",
                                   debug_quoted(v.scheme),
                                   auth_names[static_cast<std::size_t>(v.auth)]);
            },
            [](const TransportError::Configuration& v) {
                return quoted_tuple("Configuration", v.text);
            },
            [](const TransportError::Link& v) { return tuple("Link", debug_string(v.error)); },
            [](const TransportError::Transport& v) { return quoted_tuple("Transport", v.text); },
        },
        e.value);
}

// HandshakeError

std::string to_string(const HandshakeError& e) {
    // LinkError and Link are separate alternatives. LinkError holds a typed error and passes its
    // sentence on unchanged; Link holds text and gets the prefix "secure link failed: ". Random
    // shares its wording with the IdentityError alternative of that name, so the sentence alone
    // doesn't tell the two apart.
    return std::visit(
        Overloaded{
            [](const HandshakeError::Random& v) { return "secure randomness failed: " + v.text; },
            [](const HandshakeError::Json& v) {
                return "handshake JSON failed: " + to_string(v.error);
            },
            [](const HandshakeError::Noise& v) {
                return "Noise handshake failed: " + to_string(v.error);
            },
            [](const HandshakeError::LinkError& v) { return to_string(v.error); },
            [](const HandshakeError::Link& v) { return "secure link failed: " + v.text; },
            [](const HandshakeError::BadPrelude& v) {
                return "invalid handshake prelude: " + v.text;
            },
            [](const HandshakeError::PayloadTooLarge& v) {
                return fmt::format("handshake payload is too large: {}", v.length);
            },
            [](const HandshakeError::MissingRemoteStatic&) -> std::string {
                return "Noise handshake omitted remote static key";
            },
            [](const HandshakeError::UnexpectedEof&) -> std::string {
                return "link closed during handshake";
            },
            [](const HandshakeError::DaemonKeyMismatch& v) {
                return fmt::format("daemon key mismatch: expected {}, got {}", v.expected,
                                   v.actual);
            },
            [](const HandshakeError::Unauthorized& v) { return "authorization failed: " + v.text; },
            [](const HandshakeError::HandshakeTimeout& v) {
                // A 15-second timeout prints as 15000ms, and one under a millisecond as 0ms. The
                // adjacent literals join into one format string, so the space that ends a
                // continued piece is needed.
                return fmt::format("secure link handshake timed out after {}ms: the endpoint "
                                   "accepted the connection but never completed the zarn remote "
                                   "handshake",
                                   whole_milliseconds(v.timeout));
            },
        },
        e.value);
}

// The inner error is rendered first and then wrapped, so a closed link gives LinkError(Closed).
// Link holds text and prints as Link("text"), with quotes that set it apart from LinkError. The
// timeout keeps the precision that the sentence drops: 1,500,000 ns is 1.5ms here and 1ms in
// to_string.
std::string debug_string(const HandshakeError& e) {
    return std::visit(
        Overloaded{
            [](const HandshakeError::Random& v) { return quoted_tuple("Random", v.text); },
            [](const HandshakeError::Json& v) { return tuple("Json", debug_string(v.error)); },
            [](const HandshakeError::Noise& v) { return tuple("Noise", debug_string(v.error)); },
            [](const HandshakeError::LinkError& v) {
                return tuple("LinkError", debug_string(v.error));
            },
            [](const HandshakeError::Link& v) { return quoted_tuple("Link", v.text); },
            [](const HandshakeError::BadPrelude& v) { return quoted_tuple("BadPrelude", v.text); },
            [](const HandshakeError::PayloadTooLarge& v) {
                return fmt::format("PayloadTooLarge({})", v.length);
            },
            [](const HandshakeError::MissingRemoteStatic&) -> std::string {
                return "MissingRemoteStatic";
            },
            [](const HandshakeError::UnexpectedEof&) -> std::string { return "UnexpectedEof"; },
            [](const HandshakeError::DaemonKeyMismatch& v) {
                return fmt::format("DaemonKeyMismatch {{ expected: {}, actual: {} }}",
                                   debug_quoted(v.expected), debug_quoted(v.actual));
            },
            [](const HandshakeError::Unauthorized& v) {
                return quoted_tuple("Unauthorized", v.text);
            },
            [](const HandshakeError::HandshakeTimeout& v) {
                return fmt::format("HandshakeTimeout {{ timeout: {} }}", debug_duration(v.timeout));
            },
        },
        e.value);
}

// SessionError

std::string to_string(const SessionError& e) {
    // Link carries a typed LinkError and adds nothing, while LinkMessage carries text and is
    // prefixed "link failed: ". The alternatives with a lane put wire_name(lane) at the start, so
    // the lane's name opens the sentence.
    return std::visit(
        Overloaded{
            [](const SessionError::Link& v) { return to_string(v.error); },
            [](const SessionError::LinkMessage& v) { return "link failed: " + v.text; },
            [](const SessionError::Frame& v) {
                return "invalid session frame: " + to_string(v.error);
            },
            [](const SessionError::PayloadTooLarge& v) {
                // The limit is read from max_frame_payload when the text is built, not from the
                // error. A check that rejected payloads by some other bound would make this
                // sentence wrong.
                return fmt::format("session payload is {} bytes, maximum is {}", v.length,
                                   max_frame_payload);
            },
            [](const SessionError::DeliveryWindowFull& v) {
                return fmt::format("{} delivery window is full", wire_name(v.lane));
            },
            [](const SessionError::ReplayFull& v) {
                return fmt::format("{} replay buffer is full", wire_name(v.lane));
            },
            [](const SessionError::QueueFull& v) {
                return fmt::format("{} outbound queue is full", wire_name(v.lane));
            },
            [](const SessionError::SchedulerClosed&) -> std::string {
                return "outbound scheduler closed";
            },
            [](const SessionError::SequenceExhausted& v) {
                return fmt::format("{} sequence exhausted", wire_name(v.lane));
            },
            [](const SessionError::GenerationExhausted&) -> std::string {
                return "connection generation exhausted";
            },
            [](const SessionError::WrongSession&) -> std::string {
                return "frame belongs to another session";
            },
            [](const SessionError::StaleGeneration& v) {
                // The sentence names actual before expected, the reverse of the field order in
                // debug_string, so the arguments can't be copied between the two. Actual 3 and
                // expected 5 read "stale connection generation 3, current is 5".
                return fmt::format("stale connection generation {}, current is {}", v.actual,
                                   v.expected);
            },
            [](const SessionError::ZeroSequence&) -> std::string {
                return "data frame has sequence zero";
            },
            [](const SessionError::SequenceGap& v) {
                return fmt::format("{} sequence gap: expected {}, got {}", wire_name(v.lane),
                                   v.expected, v.actual);
            },
            [](const SessionError::InvalidAcknowledgement& v) {
                // next_sequence is the number the next frame will get, so the last one sent is one
                // less: at 5, an acknowledgement of 7 reads "acknowledgement 7 exceeds last sent
                // sequence 4". The test for 0 keeps an unsigned counter from wrapping to a huge
                // value. It prints 0, the same as at 1, when nothing has been sent.
                return fmt::format("{} acknowledgement {} exceeds last sent sequence {}",
                                   wire_name(v.lane), v.acknowledgement,
                                   v.next_sequence == 0 ? 0 : v.next_sequence - 1);
            },
        },
        e.value);
}

std::string debug_string(const SessionError& e) {
    // Prints the lane through debug_string, where the sentences use wire_name. Lambdas that call
    // this helper capture it by reference, which holds because std::visit runs them before this
    // function returns.
    auto lane_tuple = [](std::string_view name, Lane lane) {
        return tuple(name, debug_string(lane));
    };
    return std::visit(
        Overloaded{
            [](const SessionError::Link& v) { return tuple("Link", debug_string(v.error)); },
            [](const SessionError::LinkMessage& v) { return quoted_tuple("LinkMessage", v.text); },
            [](const SessionError::Frame& v) { return tuple("Frame", debug_string(v.error)); },
            [](const SessionError::PayloadTooLarge& v) {
                return fmt::format("PayloadTooLarge({})", v.length);
            },
            [&](const SessionError::DeliveryWindowFull& v) {
                return lane_tuple("DeliveryWindowFull", v.lane);
            },
            [&](const SessionError::ReplayFull& v) { return lane_tuple("ReplayFull", v.lane); },
            [&](const SessionError::QueueFull& v) { return lane_tuple("QueueFull", v.lane); },
            [](const SessionError::SchedulerClosed&) -> std::string { return "SchedulerClosed"; },
            [&](const SessionError::SequenceExhausted& v) {
                return lane_tuple("SequenceExhausted", v.lane);
            },
            [](const SessionError::GenerationExhausted&) -> std::string {
                return "GenerationExhausted";
            },
            [](const SessionError::WrongSession&) -> std::string { return "WrongSession"; },
            [](const SessionError::StaleGeneration& v) {
                return fmt::format("StaleGeneration {{ expected: {}, actual: {} }}", v.expected,
                                   v.actual);
            },
            [](const SessionError::ZeroSequence&) -> std::string { return "ZeroSequence"; },
            [](const SessionError::SequenceGap& v) {
                return fmt::format("SequenceGap {{ lane: {}, expected: {}, actual: {} }}",
                                   debug_string(v.lane), v.expected, v.actual);
            },
            [](const SessionError::InvalidAcknowledgement& v) {
                // Shows next_sequence as stored, with no subtraction. An error whose sentence says
                // "last sent sequence 4" prints next_sequence: 5 here, so the two outputs differ
                // by one for the same error.
                return fmt::format("InvalidAcknowledgement {{ lane: {}, acknowledgement: {}, "
                                   "next_sequence: {} }}",
                                   debug_string(v.lane), v.acknowledgement, v.next_sequence);
            },
        },
        e.value);
}

// IdentityError

std::string to_string(const IdentityError& e) {
    // Persistence and Committed aren't alike: Committed says the new state is already in place and
    // just its durability is unconfirmed, so it must not be taken for a state that was not
    // written. Io wraps a typed IoError, whereas those two carry ready text.
    return std::visit(
        Overloaded{
            [](const IdentityError::Io& v) {
                return "identity storage failed: " + to_string(v.error);
            },
            [](const IdentityError::Json& v) {
                return "identity JSON failed: " + to_string(v.error);
            },
            [](const IdentityError::Base64& v) {
                return "identity key encoding failed: " + v.error.to_string();
            },
            [](const IdentityError::Crypto& v) {
                return "identity crypto failed: " + to_string(v.error);
            },
            [](const IdentityError::Random& v) { return "secure randomness failed: " + v.text; },
            [](const IdentityError::Persistence& v) {
                return "identity persistence failed: " + v.text;
            },
            [](const IdentityError::Committed& v) {
                return "identity state was committed but durability confirmation failed: " + v.text;
            },
            [](const IdentityError::Invalid& v) { return "invalid identity state: " + v.text; },
            [](const IdentityError::InvitationExpired& v) {
                return fmt::format("invitation {} is expired", v.id);
            },
            [](const IdentityError::UnknownPending& v) {
                return "no pending enrollment for " + v.text;
            },
            [](const IdentityError::UnknownDevice& v) { return "unknown device " + v.text; },
            [](const IdentityError::Timeout&) -> std::string {
                return "timed out waiting for enrollment";
            },
        },
        e.value);
}

// A storage failure prints as Io(Custom { ... }), and a crypto failure as Crypto("...") because
// NoiseError gives just its quoted message. Apart from the wrapped errors and Timeout, which has
// no data, the alternatives carry text and go through quoted_tuple, so identifiers that stand bare
// in the sentences are quoted here.
std::string debug_string(const IdentityError& e) {
    return std::visit(
        Overloaded{
            [](const IdentityError::Io& v) { return tuple("Io", debug_string(v.error)); },
            [](const IdentityError::Json& v) { return tuple("Json", debug_string(v.error)); },
            [](const IdentityError::Base64& v) { return tuple("Base64", debug_string(v.error)); },
            [](const IdentityError::Crypto& v) { return tuple("Crypto", debug_string(v.error)); },
            [](const IdentityError::Random& v) { return quoted_tuple("Random", v.text); },
            [](const IdentityError::Persistence& v) { return quoted_tuple("Persistence", v.text); },
            [](const IdentityError::Committed& v) { return quoted_tuple("Committed", v.text); },
            [](const IdentityError::Invalid& v) { return quoted_tuple("Invalid", v.text); },
            [](const IdentityError::InvitationExpired& v) {
                return quoted_tuple("InvitationExpired", v.id);
            },
            [](const IdentityError::UnknownPending& v) {
                return quoted_tuple("UnknownPending", v.text);
            },
            [](const IdentityError::UnknownDevice& v) {
                return quoted_tuple("UnknownDevice", v.text);
            },
            [](const IdentityError::Timeout&) -> std::string { return "Timeout"; },
        },
        e.value);
}

// ConnectionError

std::string to_string(const ConnectionError& e) {
    // Provider, Crypto, Link and Session add no prefix, so the innermost sentence surfaces
    // unchanged. "connection generation exhausted" is also the text of the SessionError and
    // DaemonError alternatives with that name; compare types, not sentences, to tell them apart.
    return std::visit(
        Overloaded{
            [](const ConnectionError::Provider& v) { return to_string(v.error); },
            [](const ConnectionError::Crypto& v) { return to_string(v.error); },
            [](const ConnectionError::Link& v) { return to_string(v.error); },
            [](const ConnectionError::Session& v) { return to_string(v.error); },
            [](const ConnectionError::Protocol& v) {
                return "connection protocol failed: " + v.text;
            },
            [](const ConnectionError::GenerationExhausted&) -> std::string {
                return "connection generation exhausted";
            },
            [](const ConnectionError::GenerationChanged& v) {
                return fmt::format("connection generation changed from {} to {}", v.expected,
                                   v.actual);
            },
            [](const ConnectionError::ReconnectExhausted& v) {
                // last is text that was rendered earlier, not a typed error, so its kind can't be
                // matched from here. Three attempts with a last text of "link is closed" read
                // "reconnect failed after 3 attempts: link is closed".
                return fmt::format("reconnect failed after {} attempts: {}", v.attempts, v.last);
            },
            [](const ConnectionError::ReconnectAttemptTimedOut& v) {
                // This reports a single attempt that ran too long and gives its time limit;
                // ReconnectDeadlineExceeded below reports the whole effort and gives the number of
                // attempts.
                return fmt::format("reconnect attempt timed out after {}ms",
                                   whole_milliseconds(v.timeout));
            },
            [](const ConnectionError::ReconnectDeadlineExceeded& v) {
                return fmt::format("reconnect deadline expired after {} attempts", v.attempts);
            },
            [](const ConnectionError::ShutdownTimedOut&) -> std::string {
                return "connection shutdown timed out";
            },
            [](const ConnectionError::Closed&) -> std::string { return "connection is closed"; },
        },
        e.value);
}

// Wrappers add one name per level: a closed link held by a session error prints as
// Session(Link(Closed)), while to_string reduces the same error to "link is closed". This is the
// form that shows through which layers an error came.
std::string debug_string(const ConnectionError& e) {
    return std::visit(
        Overloaded{
            [](const ConnectionError::Provider& v) {
                return tuple("Provider", debug_string(v.error));
            },
            [](const ConnectionError::Crypto& v) { return tuple("Crypto", debug_string(v.error)); },
            [](const ConnectionError::Link& v) { return tuple("Link", debug_string(v.error)); },
            [](const ConnectionError::Session& v) {
                return tuple("Session", debug_string(v.error));
            },
            [](const ConnectionError::Protocol& v) { return quoted_tuple("Protocol", v.text); },
            [](const ConnectionError::GenerationExhausted&) -> std::string {
                return "GenerationExhausted";
            },
            [](const ConnectionError::GenerationChanged& v) {
                return fmt::format("GenerationChanged {{ expected: {}, actual: {} }}", v.expected,
                                   v.actual);
            },
            [](const ConnectionError::ReconnectExhausted& v) {
                // last is quoted, so brackets or braces inside it can't be mistaken for the
                // structure around it.
                return fmt::format("ReconnectExhausted {{ attempts: {}, last: {} }}", v.attempts,
                                   debug_quoted(v.last));
            },
            [](const ConnectionError::ReconnectAttemptTimedOut& v) {
                return fmt::format("ReconnectAttemptTimedOut {{ timeout: {} }}",
                                   debug_duration(v.timeout));
            },
            [](const ConnectionError::ReconnectDeadlineExceeded& v) {
                return fmt::format("ReconnectDeadlineExceeded {{ attempts: {} }}", v.attempts);
            },
            [](const ConnectionError::ShutdownTimedOut&) -> std::string {
                return "ShutdownTimedOut";
            },
            [](const ConnectionError::Closed&) -> std::string { return "Closed"; },
        },
        e.value);
}

// DaemonError

std::string to_string(const DaemonError& e) {
    // Crypto, Identity, Connection, Link and Session hand over to the inner to_string, which may
    // hand over again, so a closed link wrapped several levels deep still prints just "link is
    // closed". The Closed alternative of this type has its own wording, "daemon connection is
    // closed", and so stays distinct from it.
    return std::visit(
        Overloaded{
            [](const DaemonError::Crypto& v) { return to_string(v.error); },
            [](const DaemonError::Identity& v) { return to_string(v.error); },
            [](const DaemonError::Connection& v) { return to_string(v.error); },
            [](const DaemonError::Link& v) { return to_string(v.error); },
            [](const DaemonError::Session& v) { return to_string(v.error); },
            [](const DaemonError::Protocol& v) { return "daemon protocol failed: " + v.text; },
            [](const DaemonError::Generation& v) {
                // actual is printed before expected, the reverse of the debug fields: actual 3 and
                // expected 4 read "connection generation 3 does not match expected 4".
                return fmt::format("connection generation {} does not match expected {}", v.actual,
                                   v.expected);
            },
            [](const DaemonError::GenerationExhausted&) -> std::string {
                return "connection generation exhausted";
            },
            [](const DaemonError::HandshakeBusy&) -> std::string {
                return "too many concurrent remote handshakes";
            },
            [](const DaemonError::ApprovalBusy&) -> std::string {
                return "too many pending enrollment approvals";
            },
            [](const DaemonError::HandshakeTimeout&) -> std::string {
                // Shows no duration, unlike the HandshakeError alternative with the same name,
                // whose text gives the milliseconds.
                return "remote handshake timed out";
            },
            [](const DaemonError::Closed&) -> std::string { return "daemon connection is closed"; },
        },
        e.value);
}

// A link error can be held here by more than one route, and the output tells them apart:
// Link(Closed) when held directly, Connection(Link(Closed)) or Session(Link(Closed)) when it came
// through another layer.
std::string debug_string(const DaemonError& e) {
    return std::visit(
        Overloaded{
            [](const DaemonError::Crypto& v) { return tuple("Crypto", debug_string(v.error)); },
            [](const DaemonError::Identity& v) { return tuple("Identity", debug_string(v.error)); },
            [](const DaemonError::Connection& v) {
                return tuple("Connection", debug_string(v.error));
            },
            [](const DaemonError::Link& v) { return tuple("Link", debug_string(v.error)); },
            [](const DaemonError::Session& v) { return tuple("Session", debug_string(v.error)); },
            [](const DaemonError::Protocol& v) { return quoted_tuple("Protocol", v.text); },
            [](const DaemonError::Generation& v) {
                return fmt::format("Generation {{ expected: {}, actual: {} }}", v.expected,
                                   v.actual);
            },
            [](const DaemonError::GenerationExhausted&) -> std::string {
                return "GenerationExhausted";
            },
            [](const DaemonError::HandshakeBusy&) -> std::string { return "HandshakeBusy"; },
            [](const DaemonError::ApprovalBusy&) -> std::string { return "ApprovalBusy"; },
            [](const DaemonError::HandshakeTimeout&) -> std::string { return "HandshakeTimeout"; },
            [](const DaemonError::Closed&) -> std::string { return "Closed"; },
        },
        e.value);
}

// ServiceError

std::string to_string(const ServiceError& e) {
    // Client and Daemon pass the inner sentence on, so the text alone doesn't show which of the
    // two held it. The remaining sentences contain the word service themselves. Reset adds the
    // text it carries, while Closed has nothing to add.
    return std::visit(
        Overloaded{
            [](const ServiceError::Client& v) { return to_string(v.error); },
            [](const ServiceError::Daemon& v) { return to_string(v.error); },
            [](const ServiceError::Json& v) {
                return "service control JSON failed: " + to_string(v.error);
            },
            [](const ServiceError::Transport& v) { return "service transport failed: " + v.text; },
            [](const ServiceError::StreamIdsExhausted&) -> std::string {
                return "service stream identifiers exhausted";
            },
            [](const ServiceError::TooManyStreams&) -> std::string {
                return "too many open service streams";
            },
            [](const ServiceError::Closed&) -> std::string { return "service stream is closed"; },
            [](const ServiceError::Reset& v) { return "service stream was reset: " + v.text; },
            [](const ServiceError::GenerationChanged& v) {
                return fmt::format("service stream generation changed from {} to {}", v.expected,
                                   v.actual);
            },
        },
        e.value);
}

// Client and Daemon put their name in front of the inner debug text, so the side that the sentence
// hides is visible here. GenerationChanged has the same name and layout as the ConnectionError
// alternative, and a bare log line of either looks alike.
std::string debug_string(const ServiceError& e) {
    return std::visit(
        Overloaded{
            [](const ServiceError::Client& v) { return tuple("Client", debug_string(v.error)); },
            [](const ServiceError::Daemon& v) { return tuple("Daemon", debug_string(v.error)); },
            [](const ServiceError::Json& v) { return tuple("Json", debug_string(v.error)); },
            [](const ServiceError::Transport& v) { return quoted_tuple("Transport", v.text); },
            [](const ServiceError::StreamIdsExhausted&) -> std::string {
                return "StreamIdsExhausted";
            },
            [](const ServiceError::TooManyStreams&) -> std::string { return "TooManyStreams"; },
            [](const ServiceError::Closed&) -> std::string { return "Closed"; },
            [](const ServiceError::Reset& v) { return quoted_tuple("Reset", v.text); },
            [](const ServiceError::GenerationChanged& v) {
                return fmt::format("GenerationChanged {{ expected: {}, actual: {} }}", v.expected,
                                   v.actual);
            },
        },
        e.value);
}

// MuxLineError and MuxInputError

std::string to_string(const MuxLineError& e) {
    // LineTooLarge prints the length alone, without the limit it broke. These sentences say mux
    // themselves, because the errors that wrap them pass them on with no prefix.
    return std::visit(Overloaded{
                          [](const MuxLineError::InvalidPacket&) -> std::string {
                              return "invalid mux line packet";
                          },
                          [](const MuxLineError::LineTooLarge& v) {
                              return fmt::format("mux line is too large: {}", v.length);
                          },
                          [](const MuxLineError::TooManyIncomplete&) -> std::string {
                              return "too many incomplete mux lines";
                          },
                      },
                      e.value);
}

std::string debug_string(const MuxLineError& e) {
    return std::visit(
        Overloaded{
            [](const MuxLineError::InvalidPacket&) -> std::string { return "InvalidPacket"; },
            [](const MuxLineError::LineTooLarge& v) {
                return fmt::format("LineTooLarge({})", v.length);
            },
            [](const MuxLineError::TooManyIncomplete&) -> std::string {
                return "TooManyIncomplete";
            },
        },
        e.value);
}

// Invalid has no detail to give, while Json adds the inner error's own sentence.
// MuxClientError::CompactInput repeats both wordings, so a change here needs the same change there
// to keep the texts alike.
std::string to_string(const MuxInputError& e) {
    return std::visit(Overloaded{
                          [](const MuxInputError::Invalid&) -> std::string {
                              return "invalid compact mux input packet";
                          },
                          [](const MuxInputError::Json& v) {
                              return "mux input JSON failed: " + to_string(v.error);
                          },
                      },
                      e.value);
}

// Json holds a typed error and so goes through tuple; quoted_tuple would put a second layer of
// quotes around text that is already in debug form.
std::string debug_string(const MuxInputError& e) {
    return std::visit(
        Overloaded{
            [](const MuxInputError::Invalid&) -> std::string { return "Invalid"; },
            [](const MuxInputError::Json& v) { return tuple("Json", debug_string(v.error)); },
        },
        e.value);
}

// ServiceMessageError

std::string to_string(const ServiceMessageError& e) {
    // Service, MuxLine and MuxInput pass through without a prefix. Json says "service JSON
    // failed", close to but not the same as the "service control JSON failed" of ServiceError, so
    // the two can be told apart in text. Remote and Unavailable both carry text and differ just in
    // their prefix.
    return std::visit(
        Overloaded{
            [](const ServiceMessageError::Service& v) { return to_string(v.error); },
            [](const ServiceMessageError::Json& v) {
                return "service JSON failed: " + to_string(v.error);
            },
            [](const ServiceMessageError::Io& v) {
                return "service I/O failed: " + to_string(v.error);
            },
            [](const ServiceMessageError::InvalidMetadata& v) {
                return "invalid service metadata: " + v.text;
            },
            [](const ServiceMessageError::Remote& v) { return "remote service failed: " + v.text; },
            [](const ServiceMessageError::Unavailable& v) {
                return "service unavailable: " + v.text;
            },
            [](const ServiceMessageError::MessageTooLarge& v) {
                return fmt::format("service message is too large: {}", v.length);
            },
            [](const ServiceMessageError::Truncated&) -> std::string {
                return "service message ended before its declared length";
            },
            [](const ServiceMessageError::MuxLine& v) { return to_string(v.error); },
            [](const ServiceMessageError::MuxInput& v) { return to_string(v.error); },
            [](const ServiceMessageError::IdentifiersExhausted&) -> std::string {
                return "service message identifiers exhausted";
            },
            [](const ServiceMessageError::WorkspaceTask& v) {
                return "workspace request task failed: " + v.text;
            },
            [](const ServiceMessageError::WrongLane& v) {
                // Lanes appear in their debug form here, whereas the SessionError sentences use
                // wire_name. used comes before expected, matching the debug fields.
                return fmt::format("service message used {} instead of {}", debug_string(v.used),
                                   debug_string(v.expected));
            },
        },
        e.value);
}

// The mux errors nest like the others: a 9000-byte line gives MuxLine(LineTooLarge(9000)), and an
// invalid input packet gives MuxInput(Invalid). Io has the same Custom { ... } form inside it that
// IdentityError prints.
std::string debug_string(const ServiceMessageError& e) {
    return std::visit(
        Overloaded{
            [](const ServiceMessageError::Service& v) {
                return tuple("Service", debug_string(v.error));
            },
            [](const ServiceMessageError::Json& v) { return tuple("Json", debug_string(v.error)); },
            [](const ServiceMessageError::Io& v) { return tuple("Io", debug_string(v.error)); },
            [](const ServiceMessageError::InvalidMetadata& v) {
                return quoted_tuple("InvalidMetadata", v.text);
            },
            [](const ServiceMessageError::Remote& v) { return quoted_tuple("Remote", v.text); },
            [](const ServiceMessageError::Unavailable& v) {
                return quoted_tuple("Unavailable", v.text);
            },
            [](const ServiceMessageError::MessageTooLarge& v) {
                return fmt::format("MessageTooLarge({})", v.length);
            },
            [](const ServiceMessageError::Truncated&) -> std::string { return "Truncated"; },
            [](const ServiceMessageError::MuxLine& v) {
                return tuple("MuxLine", debug_string(v.error));
            },
            [](const ServiceMessageError::MuxInput& v) {
                return tuple("MuxInput", debug_string(v.error));
            },
            [](const ServiceMessageError::IdentifiersExhausted&) -> std::string {
                return "IdentifiersExhausted";
            },
            [](const ServiceMessageError::WorkspaceTask& v) {
                return quoted_tuple("WorkspaceTask", v.text);
            },
            [](const ServiceMessageError::WrongLane& v) {
                return fmt::format("WrongLane {{ used: {}, expected: {} }}", debug_string(v.used),
                                   debug_string(v.expected));
            },
        },
        e.value);
}

// MuxClientError

std::string to_string(const MuxClientError& e) {
    // Service, Message, Io, Json and Line add no prefix. For Json this means the bare inner
    // sentence, where MuxInputError and ServiceMessageError introduce theirs, so the layer has to
    // be read from the debug form.
    return std::visit(Overloaded{
                          [](const MuxClientError::Service& v) { return to_string(v.error); },
                          [](const MuxClientError::Message& v) { return to_string(v.error); },
                          [](const MuxClientError::Io& v) { return to_string(v.error); },
                          [](const MuxClientError::Json& v) { return to_string(v.error); },
                          [](const MuxClientError::NonLoopbackForward& v) {
                              return "local forward must bind loopback, got " +
                                     to_string(v.address);
                          },
                          [](const MuxClientError::InvalidForwardLimit&) -> std::string {
                              return "local forward connection limit must be positive";
                          },
                          [](const MuxClientError::UnsupportedWebViewScheme& v) {
                              return "unsupported WebView scheme " + v.scheme;
                          },
                          [](const MuxClientError::ServiceRejected& v) {
                              return "remote service rejected the stream: " + v.text;
                          },
                          [](const MuxClientError::ControlLineTooLarge& v) {
                              return fmt::format("mux control line is too large: {}", v.length);
                          },
                          [](const MuxClientError::Line& v) { return to_string(v.error); },
                          [](const MuxClientError::CompactInput& v) {
                              // error may be absent: when it is set the JSON failure is reported,
                              // and when it isn't the packet itself counts as invalid. Both
                              // wordings match those of MuxInputError.
                              return v.error ? "mux input JSON failed: " + to_string(*v.error)
                                             : std::string("invalid compact mux input packet");
                          },
                          [](const MuxClientError::IdentifiersExhausted&) -> std::string {
                              return "mux control message identifiers exhausted";
                          },
                      },
                      e.value);
}

std::string debug_string(const MuxClientError& e) {
    return std::visit(
        Overloaded{
            [](const MuxClientError::Service& v) {
                return tuple("Service", debug_string(v.error));
            },
            [](const MuxClientError::Message& v) {
                return tuple("Message", debug_string(v.error));
            },
            [](const MuxClientError::Io& v) { return tuple("Io", debug_string(v.error)); },
            [](const MuxClientError::Json& v) { return tuple("Json", debug_string(v.error)); },
            [](const MuxClientError::NonLoopbackForward& v) {
                // The address is printed without quotes, in its to_string form, so the port is
                // included and an IPv6 address brings its own square brackets.
                return tuple("NonLoopbackForward", to_string(v.address));
            },
            [](const MuxClientError::InvalidForwardLimit&) -> std::string {
                return "InvalidForwardLimit";
            },
            [](const MuxClientError::UnsupportedWebViewScheme& v) {
                return quoted_tuple("UnsupportedWebViewScheme", v.scheme);
            },
            [](const MuxClientError::ServiceRejected& v) {
                return quoted_tuple("ServiceRejected", v.text);
            },
            [](const MuxClientError::ControlLineTooLarge& v) {
                return fmt::format("ControlLineTooLarge({})", v.length);
            },
            [](const MuxClientError::Line& v) { return tuple("Line", debug_string(v.error)); },
            [](const MuxClientError::CompactInput& v) {
                // Follows Rust's Option: a set error gives CompactInput(Some(...)) and an absent
                // one CompactInput(None). tuple takes views, and the temporary strings behind them
                // live until the full expression ends, by which time tuple has copied them into
                // its result.
                return tuple("CompactInput",
                             v.error ? tuple("Some", debug_string(*v.error)) : "None");
            },
            [](const MuxClientError::IdentifiersExhausted&) -> std::string {
                return "IdentifiersExhausted";
            },
        },
        e.value);
}

} // namespace korvan::transport
