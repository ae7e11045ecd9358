/*
 * Pins the exact text that the transport error types produce in their two printable forms, the
 * message from to_string and the structural dump from debug_string. Each test builds error values
 * in place and renders them while its table is being filled, so the shared helper only ever
 * compares finished strings. No link, session or socket is opened and the tests share no state, so
 * they can run in any order. A change to a message, prefix or field order must be matched in the
 * tables here.
 */
#include <korvan/transport/wire/errors.hpp>

#include <gtest/gtest.h>

namespace korvan::transport {
namespace {

using namespace std::chrono_literals;

// Rows are filled by position, rendered text first and wanted text second. Swapping them would
// still compare equal on success but would mislabel the two sides in a failure report.
struct TextCase {
    std::string actual;
    std::string expected;
};

// EXPECT_EQ does not stop the test, so one run reports every mismatching row. All failures point
// at the same source line, which is why the zero-based row index is added to the message.
void expect_all(const std::vector<TextCase>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].actual, cases[i].expected) << "row " << i;
    }
}

// Some wrappers pass the inner text through bare, such as TransportError::Link, while others put a
// prefix before it. Prefixes stack from the outside in: Random{"x"} gives "secure randomness
// failed: x", and IdentityError::Crypto then puts "identity crypto failed: " before that.
TEST(ErrorTexts, WrappersPrintTheInnerTextUnchangedOrAfterTheirPrefix) {
    const LinkError closed{LinkError::Closed{}};
    const SessionError bad_magic{SessionError::Frame{FrameError{FrameError::BadMagic{}}}};
    // Used on both sides of its row, so that row proves only that ConnectionError::Crypto adds
    // nothing; the timeout wording itself is pinned in the durations test.
    const HandshakeError timeout{HandshakeError::HandshakeTimeout{15s}};
    expect_all({
        {to_string(TransportError{TransportError::Link{closed}}), "link is closed"},
        {to_string(bad_magic), "invalid session frame: frame has invalid magic"},
        {to_string(ServiceError{ServiceError::Client{ConnectionError{ConnectionError::Closed{}}}}),
         "connection is closed"},
        {to_string(ConnectionError{ConnectionError::Crypto{timeout}}), to_string(timeout)},
        {to_string(DaemonError{
             DaemonError::Connection{ConnectionError{ConnectionError::Protocol{"bad answer"}}}}),
         "connection protocol failed: bad answer"},
        {to_string(HandshakeError{HandshakeError::Link{"link frame limit is too small for Noise"}}),
         "secure link failed: link frame limit is too small for Noise"},
        {to_string(
             IdentityError{IdentityError::Crypto{HandshakeError{HandshakeError::Random{"x"}}}}),
         "identity crypto failed: secure randomness failed: x"},
        {to_string(ServiceMessageError{ServiceMessageError::Service{
             ServiceError{ServiceError::Reset{"remote peer reset the stream"}}}}),
         "service stream was reset: remote peer reset the stream"},
        {to_string(
             MuxClientError{MuxClientError::Line{MuxLineError{MuxLineError::LineTooLarge{9}}}}),
         "mux line is too large: 9"},
    });
}

// Printed order can differ from constructor order: StaleGeneration{3, 2} prints 2 first, then 3 as
// current. InvalidAcknowledgement prints its last value less one, so 4 becomes 3, while 0 stays 0
// instead of wrapping round. PayloadTooLarge receives only the actual size, so its row must follow
// any change to the maximum. Lane names are lowercase in session errors but capitalised in
// WrongLane.
TEST(ErrorTexts, FieldsAreFilledInTheirFixedOrder) {
    expect_all({
        {to_string(SessionError{SessionError::SequenceGap{Lane::Control, 5, 7}}),
         "control sequence gap: expected 5, got 7"},
        {to_string(SessionError{SessionError::InvalidAcknowledgement{Lane::Bulk, 9, 4}}),
         "bulk acknowledgement 9 exceeds last sent sequence 3"},
        {to_string(SessionError{SessionError::InvalidAcknowledgement{Lane::Bulk, 9, 0}}),
         "bulk acknowledgement 9 exceeds last sent sequence 0"},
        {to_string(SessionError{SessionError::StaleGeneration{3, 2}}),
         "stale connection generation 2, current is 3"},
        {to_string(SessionError{SessionError::PayloadTooLarge{50000}}),
         "session payload is 50000 bytes, maximum is 49152"},
        {to_string(SessionError{SessionError::DeliveryWindowFull{Lane::Interactive}}),
         "interactive delivery window is full"},
        {to_string(TransportError{
             TransportError::UnsupportedClientAuth{"relay+ws", ClientAuth::Enrolled}}),
         "transport scheme relay+ws does not support enrolled-device client authentication"},
        {to_string(DaemonError{DaemonError::Generation{4, 6}}),
         "connection generation 6 does not match expected 4"},
        {to_string(ConnectionError{ConnectionError::GenerationChanged{3, 4}}),
         "connection generation changed from 3 to 4"},
        {to_string(ServiceError{ServiceError::GenerationChanged{3, 4}}),
         "service stream generation changed from 3 to 4"},
        {to_string(HandshakeError{HandshakeError::DaemonKeyMismatch{"pinned", "remote"}}),
         "daemon key mismatch: expected pinned, got remote"},
        {to_string(
             ServiceMessageError{ServiceMessageError::WrongLane{Lane::Control, Lane::Interactive}}),
         "service message used Control instead of Interactive"},
        {to_string(MuxClientError{MuxClientError::CompactInput{}}),
         "invalid compact mux input packet"},
        {to_string(MuxClientError{
             MuxClientError::CompactInput{JsonError(JsonError::Category::Eof, "eof")}}),
         "mux input JSON failed: eof"},
        {to_string(IdentityError{IdentityError::InvitationExpired{"inv-1"}}),
         "invitation inv-1 is expired"},
    });
}

// Fractions are cut off, not rounded: 1500us prints as 1, and one nanosecond short of two seconds
// prints as 1999.
TEST(ErrorTexts, DurationsPrintWholeMilliseconds) {
    auto handshake = [](Duration d) {
        return to_string(HandshakeError{HandshakeError::HandshakeTimeout{d}});
    };
    auto reconnect = [](Duration d) {
        return to_string(ConnectionError{ConnectionError::ReconnectAttemptTimedOut{d}});
    };
    // Begins with the unit so that it follows the number directly. It is a std::string because two
    // plain literals could not be joined with +.
    const std::string tail = "ms: the endpoint accepted the connection but never completed the "
                             "zarn remote handshake";
    expect_all({
        {handshake(15s), "secure link handshake timed out after 15000" + tail},
        {handshake(1500us), "secure link handshake timed out after 1" + tail},
        {reconnect(1s + 999999999ns), "reconnect attempt timed out after 1999ms"},
    });
}

// The IPv4 case leaves the v6 flag at its default and fills just four bytes. The IPv6 case sets
// five of its sixteen bytes and relies on the rest starting as zero, since that run is what
// collapses to "::".
TEST(ErrorTexts, SocketAddressesPrintInTheUsualForm) {
    SocketAddress v4;
    v4.address = {192, 168, 1, 20};
    v4.port = 8080;
    SocketAddress v6;
    v6.v6 = true;
    // Bytes go in network order, two to a group: 0x20 0x01 prints as 2001, and 0x0d 0xb8 as db8
    // with its leading zero dropped.
    v6.address[0] = 0x20;
    v6.address[1] = 0x01;
    v6.address[2] = 0x0d;
    v6.address[3] = 0xb8;
    v6.address[15] = 1;
    v6.port = 443;
    expect_all({
        {to_string(MuxClientError{MuxClientError::NonLoopbackForward{v4}}),
         "local forward must bind loopback, got 192.168.1.20:8080"},
        {to_string(v6), "[2001:db8::1]:443"},
    });
}

// Named fields appear in braces, a single wrapped value in parentheses, and a variant without data
// as its bare name. Strings are quoted with inner quotes escaped, and an absent optional value
// prints None. Unlike the messages, durations keep their fraction and choose a unit, so 1500us is
// 1.5ms and 15s stays 15s.
TEST(ErrorDebugForms, NameTheVariantWithItsFields) {
    expect_all({
        {debug_string(LinkError{LinkError::FrameTooLarge{65536, 65535}}),
         "FrameTooLarge { actual: 65536, maximum: 65535 }"},
        {debug_string(TransportError{TransportError::Link{LinkError{LinkError::Closed{}}}}),
         "Link(Closed)"},
        {debug_string(HandshakeError{HandshakeError::LinkError{
             LinkError{LinkError::Protocol{"Noise record is \"truncated\""}}}}),
         "LinkError(Protocol(\"Noise record is \\\"truncated\\\"\"))"},
        {debug_string(HandshakeError{HandshakeError::HandshakeTimeout{1500us}}),
         "HandshakeTimeout { timeout: 1.5ms }"},
        {debug_string(HandshakeError{HandshakeError::HandshakeTimeout{15s}}),
         "HandshakeTimeout { timeout: 15s }"},
        {debug_string(SessionError{SessionError::SequenceGap{Lane::Control, 5, 7}}),
         "SequenceGap { lane: Control, expected: 5, actual: 7 }"},
        {debug_string(ConnectionError{ConnectionError::Provider{TransportError{
             TransportError::UnsupportedClientAuth{"relay+ws", ClientAuth::Carrier}}}}),
         "Provider(UnsupportedClientAuth { scheme: \"relay+ws\", auth: Carrier })"},
        {debug_string(MuxClientError{MuxClientError::CompactInput{}}), "CompactInput(None)"},
    });
}

} // namespace
} // namespace korvan::transport
