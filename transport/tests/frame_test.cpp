/*
 * Pins down the session frame codec byte by byte. Decoding is fed headers built by hand and
 * encoding is fed SessionFrame values, so a mistake shared by both directions cannot hide behind a
 * round trip. The two refusal tests walk tables in which an empty error text means success and any
 * other text must match exactly. A further test compares a written header with fixed bytes and
 * then sends a full frame through encode and decode, and the last one checks the text forms of
 * session ids and lanes.
 */
#include <korvan/transport/wire/frame.hpp>

#include <gtest/gtest.h>

namespace korvan::transport {
namespace {

// Raw header bytes, written field by field so that the tests do not go through the encoder.
std::vector<std::uint8_t> raw_frame(std::uint8_t lane, std::uint16_t flags, std::uint64_t stream,
                                    std::uint32_t declared, std::size_t actual_payload) {
    // Bytes 0 to 3 hold the magic, 4 the version, 5 the lane, and 6 to 7 the flags with the high
    // byte first: 0x0201 becomes 0x02, 0x01.
    std::vector<std::uint8_t> bytes = {'Z',
                                       'R',
                                       'N',
                                       'R',
                                       5,
                                       lane,
                                       static_cast<std::uint8_t>(flags >> 8),
                                       static_cast<std::uint8_t>(flags)};
    // The full size has to be set before the indexed writes below, which would otherwise run past
    // the eight bytes present. The fill leaves bytes 8 to 47 and the payload at zero.
    bytes.resize(60 + actual_payload, 0);
    for (int i = 0; i < 8; ++i) {
        // Big-endian: i = 0 shifts by 56 and puts the top byte at 48, so stream 7 becomes seven
        // zero bytes and then a 7 at byte 55.
        bytes[48 + i] = static_cast<std::uint8_t>(stream >> (56 - 8 * i));
    }
    for (int i = 0; i < 4; ++i) {
        // The declared length is written as given, whatever the real payload size is: 49153 is
        // 0xC001 and gives 0, 0, 0xC0, 0x01.
        bytes[56 + i] = static_cast<std::uint8_t>(declared >> (24 - 8 * i));
    }
    return bytes;
}

// Header and payload agree in this overload, since one number serves as both lengths. A call with
// five arguments picks the other one, which is how the length mismatch case declares 10 bytes and
// carries 9.
std::vector<std::uint8_t> raw_frame(std::uint8_t lane, std::uint16_t flags,
                                    std::uint64_t stream = 0, std::uint32_t payload = 0) {
    return raw_frame(lane, flags, stream, payload, payload);
}

// Lane numbers as they stand on the wire. Being plain bytes, they sit beside a number that has no
// lane, such as the 4 in the unknown lane case.
constexpr std::uint8_t interactive = 0, control = 1, bulk = 2;

struct DecodeCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string text; // empty: the frame decodes
    // Empty means the debug form is not compared. The refused cases that leave it out repeat an
    // error kind whose debug form another case checks.
    std::string debug;
};

// Takes the frame by value, so the caller's bytes stay as they were. The index is not checked and
// must lie inside the frame.
std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> bytes, std::size_t at,
                                    std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

TEST(SessionFrameDecode, ChecksRunInOrderAndNameTheFault) {
    // Too short and without the magic at once: getting Truncated shows that the size is tested
    // before the magic.
    std::vector<std::uint8_t> bad_magic_short(59, 0);
    // Inputs that touch several rules fix the order of the checks. 0x01FF has every known flag and
    // no payload, so it passes the mask and the ack rule and stops at the close rule. 0x00C1 is a
    // well-formed close (0x0041) plus a heartbeat bit (0x0080), so only the heartbeat rule refuses
    // it. 0x0201 mixes a known and an unknown bit, and the error names just the unknown part,
    // 0x0200 or 512. The 49153 case really carries that many bytes, so its lengths agree and the
    // limit alone is at fault.
    const std::vector<DecodeCase> cases = {
        {"59 bytes, wrong magic", bad_magic_short, "frame needs at least 60 bytes, got 59",
         "Truncated { expected: 60, actual: 59 }"},
        {"empty header", raw_frame(interactive, 0), "", ""},
        {"magic", with_byte(raw_frame(interactive, 0), 3, 'X'), "frame has invalid magic",
         "BadMagic"},
        {"version 4", with_byte(raw_frame(interactive, 0), 4, 4),
         "unsupported remote protocol version 4", "UnsupportedVersion(4)"},
        {"lane 4", raw_frame(4, 0), "frame has unknown lane 4", "UnknownLane(4)"},
        {"unknown flag", raw_frame(interactive, 0x0201), "frame has unknown flags 0x0200",
         "UnknownFlags(512)"},
        {"every known flag passes the mask", raw_frame(control, 0x01FF),
         "session-close frame must be empty control-lane stream zero without stream flags", ""},
        {"declared 49153 with that many bytes", raw_frame(interactive, 0, 0, 49153),
         "frame payload is 49153 bytes, maximum is 49152", "PayloadTooLarge(49153)"},
        {"declared 49152", raw_frame(interactive, 0, 0, 49152), "", ""},
        {"length mismatch", raw_frame(interactive, 0, 0, 10, 9),
         "frame length is 69 bytes, header declares 70",
         "LengthMismatch { expected: 70, actual: 69 }"},
        {"ack with payload", raw_frame(bulk, 0x0010, 0, 1),
         "ack-only frame cannot contain a payload", "AckHasPayload"},
        {"empty ack on any lane and stream", raw_frame(bulk, 0x0010, 9), "", ""},
        {"close without sequenced", raw_frame(control, 0x0040),
         "session-close frame must be empty control-lane stream zero without stream flags",
         "InvalidSessionClose"},
        {"close on interactive", raw_frame(interactive, 0x0041),
         "session-close frame must be empty control-lane stream zero without stream flags", ""},
        {"close on stream 7", raw_frame(control, 0x0041, 7),
         "session-close frame must be empty control-lane stream zero without stream flags", ""},
        {"close with fin", raw_frame(control, 0x0045),
         "session-close frame must be empty control-lane stream zero without stream flags", ""},
        {"close with payload", raw_frame(control, 0x0041, 0, 1),
         "session-close frame must be empty control-lane stream zero without stream flags", ""},
        {"close", raw_frame(control, 0x0041), "", ""},
        {"both heartbeat bits", raw_frame(control, 0x0180),
         "heartbeat frame must have one heartbeat flag on empty control-lane stream zero",
         "InvalidHeartbeat"},
        {"heartbeat on bulk", raw_frame(bulk, 0x0080),
         "heartbeat frame must have one heartbeat flag on empty control-lane stream zero", ""},
        {"heartbeat with close passes the close rule", raw_frame(control, 0x00C1),
         "heartbeat frame must have one heartbeat flag on empty control-lane stream zero", ""},
        {"heartbeat with payload", raw_frame(control, 0x0100, 0, 1),
         "heartbeat frame must have one heartbeat flag on empty control-lane stream zero", ""},
        {"sequenced heartbeat", raw_frame(control, 0x0081), "", ""},
        {"heartbeat reply", raw_frame(control, 0x0100), "", ""},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frame = SessionFrame::decode(c.bytes);
        if (c.text.empty()) {
            // The error is read only when the assertion fails, because a decoded frame has none. A
            // failed ASSERT leaves the whole test, so the cases after it do not run.
            ASSERT_TRUE(frame.has_value()) << to_string(frame.error());
            EXPECT_EQ(frame->payload.size(), c.bytes.size() - 60);
        } else {
            ASSERT_FALSE(frame.has_value());
            EXPECT_EQ(to_string(frame.error()), c.text);
            if (!c.debug.empty()) {
                EXPECT_EQ(debug_string(frame.error()), c.debug);
            }
        }
    }
}

// The encoder applies the payload limit and the ack, close and heartbeat rules itself, with the
// same texts as the decoder. It differs on unknown flag bits: 0x8000 is written without complaint
// here, while decoding refuses bits outside the known mask.
TEST(SessionFrameEncode, RefusesWhatTheRulesForbid) {
    struct EncodeCase {
        const char* name;
        Lane lane;
        FrameFlags flags;
        std::uint64_t stream;
        std::size_t payload;
        std::string text;
    };
    const std::string close_text =
        "session-close frame must be empty control-lane stream zero without stream flags";
    const std::string heartbeat_text =
        "heartbeat frame must have one heartbeat flag on empty control-lane stream zero";
    const std::vector<EncodeCase> cases = {
        {"too large", Lane::Bulk, {}, 0, 49153, "frame payload is 49153 bytes, maximum is 49152"},
        {"largest", Lane::Bulk, {}, 0, 49152, ""},
        {"ack with payload", Lane::Bulk, FrameFlag::AckOnly, 0, 1,
         "ack-only frame cannot contain a payload"},
        {"close off control", Lane::Bulk, FrameFlag::SessionClose | FrameFlag::Sequenced, 0, 0,
         close_text},
        {"close", Lane::Control, FrameFlag::SessionClose | FrameFlag::Sequenced, 0, 0, ""},
        {"heartbeat on tunnel", Lane::Tunnel, FrameFlag::HeartbeatReply, 0, 0, heartbeat_text},
        {"fin and reset on any lane", Lane::Tunnel, FrameFlag::Fin | FrameFlag::Reset, 5, 0, ""},
        {"unknown bits are not checked", Lane::Bulk, FrameFlags(0x8000), 0, 0, ""},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFrame frame;
        frame.lane = c.lane;
        frame.flags = c.flags;
        frame.stream = c.stream;
        // The filler value does not matter; the rules tested here depend on the payload's size.
        frame.payload.assign(c.payload, 0x5A);
        const auto bytes = frame.encode();
        if (c.text.empty()) {
            ASSERT_TRUE(bytes.has_value()) << to_string(bytes.error());
            EXPECT_EQ(bytes->size(), 60 + c.payload);
        } else {
            ASSERT_FALSE(bytes.has_value());
            EXPECT_EQ(to_string(bytes.error()), c.text);
        }
    }
}

TEST(SessionFrame, RoundTripsEveryFieldAndWritesTheGoldenHeader) {
    SessionFrame frame;
    frame.lane = Lane::Control;
    frame.flags = FrameFlag::SessionClose | FrameFlag::Sequenced;
    frame.generation = 1;
    frame.sequence = 2;
    frame.acknowledgement = 3;
    for (std::size_t i = 0; i < 16; ++i) {
        frame.session.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    const auto bytes = frame.encode();
    ASSERT_TRUE(bytes.has_value());
    // Magic, version 5, lane 1 for Control, then SessionClose (0x40) and Sequenced (0x01) together
    // as 0x0041.
    const std::vector<std::uint8_t> start = {'Z', 'R', 'N', 'R', 0x05, 0x01, 0x00, 0x41};
    EXPECT_TRUE(std::equal(start.begin(), start.end(), bytes->data()));
    // Generation, sequence and acknowledgement are 64-bit big-endian numbers ending at bytes 31,
    // 39 and 47, so a small value shows up in the last byte. In the other byte order the 1 would
    // sit at byte 24.
    EXPECT_EQ(bytes->data()[31], 1);
    EXPECT_EQ(bytes->data()[39], 2);
    EXPECT_EQ(bytes->data()[47], 3);

    // A second frame with a payload, because the close frame above must be empty and on stream
    // zero. Its generation and stream have eight different bytes, so a dropped or swapped byte
    // changes the result, and its sequence is the largest 64-bit value.
    SessionFrame data;
    data.lane = Lane::Tunnel;
    data.flags = FrameFlag::Sequenced | FrameFlag::Open;
    data.session = frame.session;
    data.generation = 0x0102030405060708;
    data.sequence = ~std::uint64_t{0};
    data.acknowledgement = 77;
    data.stream = 0xFFEEDDCCBBAA9988;
    data.payload = {1, 2, 3, 4, 5};
    const auto encoded = data.encode();
    ASSERT_TRUE(encoded.has_value());
    const auto decoded = SessionFrame::decode(*encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->lane, data.lane);
    EXPECT_EQ(decoded->flags, data.flags);
    EXPECT_EQ(decoded->session, data.session);
    EXPECT_EQ(decoded->generation, data.generation);
    EXPECT_EQ(decoded->sequence, data.sequence);
    EXPECT_EQ(decoded->acknowledgement, data.acknowledgement);
    EXPECT_EQ(decoded->stream, data.stream);
    EXPECT_EQ(decoded->payload, data.payload);
}

TEST(SharedValues, TextAndDebugForms) {
    SessionId counting;
    SessionId ab;
    for (std::size_t i = 0; i < 16; ++i) {
        counting.bytes[i] = static_cast<std::uint8_t>(i);
        ab.bytes[i] = 0xAB;
    }
    // Two lower-case digits per byte: the leading zero of 0x00 to 0x0f must be kept, or the text
    // would be shorter than 32 characters.
    EXPECT_EQ(to_string(counting), "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(to_string(ab), "abababababababababababababababab");

    EXPECT_EQ(to_string(Lane::Interactive), "interactive");
    EXPECT_EQ(to_string(Lane::Tunnel), "tunnel");
    EXPECT_EQ(debug_string(Lane::Bulk), "Bulk");
    EXPECT_EQ(lane_from_wire_name("control"), Lane::Control);
    // Wire names are matched with case, so a capital letter gives no lane rather than Control.
    EXPECT_EQ(lane_from_wire_name("Control"), std::nullopt);
    EXPECT_LT(Lane::Interactive, Lane::Control);
}

} // namespace
} // namespace korvan::transport
