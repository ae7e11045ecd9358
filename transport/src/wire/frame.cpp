/*
 * Converts session frames between their in-memory form and a fixed-size big-endian header followed
 * by a payload, and turns lanes, session ids and frame errors into text. Decoding checks the raw
 * bytes in a set order and fills a frame only once all checks have passed; encoding runs the
 * payload, close and heartbeat checks before it allocates output. Both directions share the same
 * header offsets and the same two rule helpers, so a change to the layout or to a rule reaches
 * both. Failures come back as FrameError values, which the two visitors near the middle render for
 * people or for debugging.
 */
#include "wire/big_endian.hpp"

#include <korvan/base/hex.hpp>
#include <korvan/transport/wire/frame.hpp>

#include <fmt/format.h>

#include <cstring>

namespace korvan::transport {

namespace {

// Indexed by lane_index, so the order here must follow the lane numbering.
constexpr std::array<std::string_view, 4> lane_debug_names = {"Interactive", "Control", "Bulk",
                                                              "Tunnel"};
constexpr std::array<std::uint8_t, 4> frame_magic = {'Z', 'R', 'N', 'R'};

// Header offsets of the wire layout.
constexpr std::size_t offset_version = 4;
// A single byte, so lane values are written without any byte swapping.
constexpr std::size_t offset_lane = 5;
// Two bytes, filling 6 and 7 so that the session id starts at 8.
constexpr std::size_t offset_flags = 6;
// The id is copied raw and has to fit the 16 bytes before offset 24; a longer one would overlap
// the generation.
constexpr std::size_t offset_session = 8;
constexpr std::size_t offset_generation = 24;
constexpr std::size_t offset_sequence = 32;
constexpr std::size_t offset_acknowledgement = 40;
constexpr std::size_t offset_stream = 48;
// Four bytes wide, unlike the 64-bit fields before it, so it covers 56 to 59.
constexpr std::size_t offset_payload_length = 56;

// Lets callers pass a bare alternative such as BadMagic, which converts to the variant and is then
// wrapped.
FrameError error(FrameError::Value value) {
    return FrameError{std::move(value)};
}

// True means the rule is not broken, not that the frame is a close: frames without the
// SessionClose flag pass at once. A close must be sequenced, carry no stream flags, and sit on the
// control lane with stream 0 and no payload.
bool session_close_rule_holds(Lane lane, FrameFlags flags, std::uint64_t stream,
                              std::size_t payload_length) {
    if (!flags.contains(FrameFlag::SessionClose)) {
        return true;
    }
    return !flags.intersects(stream_flags) && flags.contains(FrameFlag::Sequenced) &&
           lane == Lane::Control && stream == 0 && payload_length == 0;
}

} // namespace

std::optional<Lane> lane_from_byte(std::uint8_t value) {
    // The cast below does no checking, so this bound keeps out bytes that match no lane: 3 is
    // accepted, 4 gives nullopt.
    if (value > 3) {
        return std::nullopt;
    }
    return static_cast<Lane>(value);
}

// Matches the exact, case-sensitive name by scanning the lanes; an unknown or differently cased
// name gives nullopt.
std::optional<Lane> lane_from_wire_name(std::string_view name) {
    for (const Lane lane : all_lanes) {
        if (lane_wire_names[lane_index(lane)] == name) {
            return lane;
        }
    }
    return std::nullopt;
}

std::string_view wire_name(Lane lane) {
    return lane_wire_names[lane_index(lane)];
}

std::string to_string(Lane lane) {
    return std::string(wire_name(lane));
}

std::string debug_string(Lane lane) {
    return std::string(lane_debug_names[lane_index(lane)]);
}

std::string to_string(const SessionId& id) {
    return base::to_hex(id.bytes);
}

std::string to_string(const FrameError& e) {
    // There is no catch-all overload, so a new error alternative needs its own case here and in
    // debug_string before std::visit compiles.
    struct Visitor {
        std::string operator()(const FrameError::Truncated& v) const {
            return fmt::format("frame needs at least {} bytes, got {}", v.expected, v.actual);
        }
        std::string operator()(const FrameError::BadMagic&) const {
            return "frame has invalid magic";
        }
        std::string operator()(const FrameError::UnsupportedVersion& v) const {
            return fmt::format("unsupported remote protocol version {}", v.byte);
        }
        std::string operator()(const FrameError::UnknownLane& v) const {
            return fmt::format("frame has unknown lane {}", v.byte);
        }
        std::string operator()(const FrameError::UnknownFlags& v) const {
            // Zero-padded to four hex digits, so bits of 256 print as 0x0100; debug_string prints
            // the same value in decimal.
            return fmt::format("frame has unknown flags 0x{:04x}", v.bits);
        }
        std::string operator()(const FrameError::PayloadTooLarge& v) const {
            return fmt::format("frame payload is {} bytes, maximum is {}", v.length,
                               max_frame_payload);
        }
        std::string operator()(const FrameError::LengthMismatch& v) const {
            return fmt::format("frame length is {} bytes, header declares {}", v.actual,
                               v.expected);
        }
        std::string operator()(const FrameError::AckHasPayload&) const {
            return "ack-only frame cannot contain a payload";
        }
        std::string operator()(const FrameError::InvalidSessionClose&) const {
            return "session-close frame must be empty control-lane stream zero without stream "
                   "flags";
        }
        std::string operator()(const FrameError::InvalidHeartbeat&) const {
            return "heartbeat frame must have one heartbeat flag on empty control-lane stream "
                   "zero";
        }
    };
    return std::visit(Visitor{}, e.value);
}

std::string debug_string(const FrameError& e) {
    struct Visitor {
        std::string operator()(const FrameError::Truncated& v) const {
            // Doubled braces are fmt escapes for literal ones, giving for example "Truncated {
            // expected: 100, actual: 10 }".
            return fmt::format("Truncated {{ expected: {}, actual: {} }}", v.expected, v.actual);
        }
        std::string operator()(const FrameError::BadMagic&) const { return "BadMagic"; }
        std::string operator()(const FrameError::UnsupportedVersion& v) const {
            return fmt::format("UnsupportedVersion({})", v.byte);
        }
        std::string operator()(const FrameError::UnknownLane& v) const {
            return fmt::format("UnknownLane({})", v.byte);
        }
        std::string operator()(const FrameError::UnknownFlags& v) const {
            return fmt::format("UnknownFlags({})", v.bits);
        }
        std::string operator()(const FrameError::PayloadTooLarge& v) const {
            return fmt::format("PayloadTooLarge({})", v.length);
        }
        std::string operator()(const FrameError::LengthMismatch& v) const {
            return fmt::format("LengthMismatch {{ expected: {}, actual: {} }}", v.expected,
                               v.actual);
        }
        std::string operator()(const FrameError::AckHasPayload&) const { return "AckHasPayload"; }
        std::string operator()(const FrameError::InvalidSessionClose&) const {
            return "InvalidSessionClose";
        }
        std::string operator()(const FrameError::InvalidHeartbeat&) const {
            return "InvalidHeartbeat";
        }
    };
    return std::visit(Visitor{}, e.value);
}

std::expected<void, FrameError> check_heartbeat_rule(Lane lane, FrameFlags flags,
                                                     std::uint64_t stream,
                                                     std::size_t payload_length) {
    const bool request = flags.contains(FrameFlag::HeartbeatRequest);
    const bool reply = flags.contains(FrameFlag::HeartbeatReply);
    // Frames with neither heartbeat flag are outside this rule, whatever their lane, stream or
    // payload.
    if (!request && !reply) {
        return {};
    }
    // With at least one flag known to be set, request != reply means exactly one. A request on the
    // control lane with stream 0 and no payload passes; setting the reply flag too, or adding one
    // payload byte, fails.
    const bool valid = !flags.intersects(stream_flags) && request != reply &&
                       !flags.contains(FrameFlag::SessionClose) && lane == Lane::Control &&
                       stream == 0 && payload_length == 0;
    if (!valid) {
        return std::unexpected(error(FrameError::InvalidHeartbeat{}));
    }
    return {};
}

// Expects the span to hold exactly one frame. The first failed check decides the error, so a
// buffer with several faults reports only the earliest, and no partly filled frame is ever
// returned.
std::expected<SessionFrame, FrameError> SessionFrame::decode(std::span<const std::uint8_t> bytes) {
    using detail::read_be;
    // Must come first, because every header read below uses fixed offsets without its own bounds
    // check.
    if (bytes.size() < frame_header_size) {
        return std::unexpected(error(FrameError::Truncated{frame_header_size, bytes.size()}));
    }
    const std::uint8_t* header = bytes.data();
    if (std::memcmp(header, frame_magic.data(), frame_magic.size()) != 0) {
        return std::unexpected(error(FrameError::BadMagic{}));
    }
    if (header[offset_version] != frame_version) {
        return std::unexpected(error(FrameError::UnsupportedVersion{header[offset_version]}));
    }
    const std::optional<Lane> lane = lane_from_byte(header[offset_lane]);
    if (!lane) {
        return std::unexpected(error(FrameError::UnknownLane{header[offset_lane]}));
    }
    const FrameFlags flags(read_be<std::uint16_t>(header + offset_flags));
    // Any bit outside the known mask rejects the frame, and the error carries just the offending
    // bits, not the whole flag field.
    if (const std::uint16_t unknown = flags.bits() & ~known_flag_bits; unknown != 0) {
        return std::unexpected(error(FrameError::UnknownFlags{unknown}));
    }
    const std::size_t declared = read_be<std::uint32_t>(header + offset_payload_length);
    // Tested before the length comparison, so an oversized declaration is reported as
    // PayloadTooLarge even when the buffer is short.
    if (declared > max_frame_payload) {
        return std::unexpected(error(FrameError::PayloadTooLarge{declared}));
    }
    // Equality rejects trailing bytes as well as missing ones: with 10 declared, both 9 and 11
    // bytes after the header fail.
    if (bytes.size() != frame_header_size + declared) {
        return std::unexpected(
            error(FrameError::LengthMismatch{frame_header_size + declared, bytes.size()}));
    }
    if (flags.contains(FrameFlag::AckOnly) && declared != 0) {
        return std::unexpected(error(FrameError::AckHasPayload{}));
    }
    const std::uint64_t stream = read_be<std::uint64_t>(header + offset_stream);
    if (!session_close_rule_holds(*lane, flags, stream, declared)) {
        return std::unexpected(error(FrameError::InvalidSessionClose{}));
    }
    // A frame that satisfies the close rule but also has a heartbeat flag is turned away here as
    // InvalidHeartbeat.
    if (auto heartbeat = check_heartbeat_rule(*lane, flags, stream, declared); !heartbeat) {
        return std::unexpected(heartbeat.error());
    }
    // Generation, sequence and acknowledgement are taken as they arrive; judging their values is
    // left to the caller.
    SessionFrame frame;
    frame.lane = *lane;
    frame.flags = flags;
    std::memcpy(frame.session.bytes.data(), header + offset_session, frame.session.bytes.size());
    frame.generation = read_be<std::uint64_t>(header + offset_generation);
    frame.sequence = read_be<std::uint64_t>(header + offset_sequence);
    frame.acknowledgement = read_be<std::uint64_t>(header + offset_acknowledgement);
    frame.stream = stream;
    // The length check above guarantees that everything after the header is exactly the declared
    // payload.
    frame.payload.assign(bytes.begin() + frame_header_size, bytes.end());
    return frame;
}

// Applies the same payload, close and heartbeat rules as decode, in the same order, and returns
// the error before any buffer is allocated.
std::expected<Bytes, FrameError> SessionFrame::encode() const {
    using detail::write_be;
    if (payload.size() > max_frame_payload) {
        return std::unexpected(error(FrameError::PayloadTooLarge{payload.size()}));
    }
    if (flags.contains(FrameFlag::AckOnly) && !payload.empty()) {
        return std::unexpected(error(FrameError::AckHasPayload{}));
    }
    if (!session_close_rule_holds(lane, flags, stream, payload.size())) {
        return std::unexpected(error(FrameError::InvalidSessionClose{}));
    }
    if (auto heartbeat = check_heartbeat_rule(lane, flags, stream, payload.size()); !heartbeat) {
        return std::unexpected(heartbeat.error());
    }
    MutableBytes out(frame_header_size + payload.size());
    std::uint8_t* header = out.data();
    std::memcpy(header, frame_magic.data(), frame_magic.size());
    header[offset_version] = frame_version;
    header[offset_lane] = static_cast<std::uint8_t>(lane);
    write_be<std::uint16_t>(header + offset_flags, flags.bits());
    std::memcpy(header + offset_session, session.bytes.data(), session.bytes.size());
    write_be<std::uint64_t>(header + offset_generation, generation);
    write_be<std::uint64_t>(header + offset_sequence, sequence);
    write_be<std::uint64_t>(header + offset_acknowledgement, acknowledgement);
    write_be<std::uint64_t>(header + offset_stream, stream);
    // The narrowing cast relies on the max_frame_payload check above, so that limit must stay
    // within 32 bits.
    write_be<std::uint32_t>(header + offset_payload_length,
                            static_cast<std::uint32_t>(payload.size()));
    // An empty payload may have a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!payload.empty()) {
        std::memcpy(header + frame_header_size, payload.data(), payload.size());
    }
    // Freezing consumes the buffer, so neither out nor the header pointer into it may be used
    // afterwards.
    return std::move(out).freeze();
}

} // namespace korvan::transport
