#pragma once

// Session frames: a 60-byte big-endian header ("ZRNR", version 5) and at most 49152 payload
// bytes, one frame per Noise transport record. Also the small value types the whole transport
// shares: lanes, session ids and frame flags.

#include <korvan/transport/wire/bytes.hpp>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvan::transport {

// The four lanes of a session, one byte on the wire. Lanes order by value.
enum class Lane : std::uint8_t {
    Interactive = 0,
    Control = 1,
    Bulk = 2,
    Tunnel = 3,
};

inline constexpr std::array<Lane, 4> all_lanes = {Lane::Interactive, Lane::Control, Lane::Bulk,
                                                  Lane::Tunnel};

// The wire names, by lane value.
inline constexpr std::array<std::string_view, 4> lane_wire_names = {"interactive", "control",
                                                                    "bulk", "tunnel"};

constexpr std::size_t lane_index(Lane lane) {
    return static_cast<std::size_t>(lane);
}
std::optional<Lane> lane_from_byte(std::uint8_t value);
// The wire name, compared byte for byte: "interactive", "control", "bulk", "tunnel".
std::optional<Lane> lane_from_wire_name(std::string_view name);
std::string_view wire_name(Lane lane);
// The text form is the wire name; the debug form the variant name ("Interactive").
std::string to_string(Lane lane);
std::string debug_string(Lane lane);

// The 16 random bytes that name one logical session; compared byte for byte.
struct SessionId {
    std::array<std::uint8_t, 16> bytes{};
    friend auto operator<=>(const SessionId&, const SessionId&) = default;
};
// 32 lowercase hexadecimal digits.
std::string to_string(const SessionId& id);

enum class FrameFlag : std::uint16_t {
    Sequenced = 0x0001,
    Open = 0x0002,
    Fin = 0x0004,
    Reset = 0x0008,
    AckOnly = 0x0010,
    Replay = 0x0020,
    SessionClose = 0x0040,
    HeartbeatRequest = 0x0080,
    HeartbeatReply = 0x0100,
};

class FrameFlags {
public:
    constexpr FrameFlags() = default;
    constexpr explicit FrameFlags(std::uint16_t bits) : bits_(bits) {}
    constexpr FrameFlags(FrameFlag flag) : bits_(static_cast<std::uint16_t>(flag)) {}

    constexpr std::uint16_t bits() const { return bits_; }
    constexpr bool contains(FrameFlag flag) const {
        return (bits_ & static_cast<std::uint16_t>(flag)) != 0;
    }
    constexpr bool intersects(FrameFlags other) const { return (bits_ & other.bits_) != 0; }
    constexpr FrameFlags with(FrameFlags other) const { return FrameFlags(bits_ | other.bits_); }
    friend constexpr FrameFlags operator|(FrameFlags a, FrameFlags b) { return a.with(b); }
    friend constexpr bool operator==(FrameFlags, FrameFlags) = default;

private:
    std::uint16_t bits_ = 0;
};

constexpr FrameFlags operator|(FrameFlag a, FrameFlag b) {
    return FrameFlags(a) | FrameFlags(b);
}

// Open, Fin, Reset and AckOnly.
inline constexpr FrameFlags stream_flags{0x001E};
inline constexpr std::uint16_t known_flag_bits = 0x01FF;

inline constexpr std::size_t frame_header_size = 60;
inline constexpr std::size_t max_frame_payload = 49152;
inline constexpr std::uint8_t frame_version = 5;

// A refused frame.
struct FrameError {
    struct Truncated {
        std::size_t expected = 0;
        std::size_t actual = 0;
    };
    struct BadMagic {};
    struct UnsupportedVersion {
        std::uint8_t byte = 0;
    };
    struct UnknownLane {
        std::uint8_t byte = 0;
    };
    struct UnknownFlags {
        std::uint16_t bits = 0; // only the unknown bits
    };
    struct PayloadTooLarge {
        std::size_t length = 0;
    };
    struct LengthMismatch {
        std::size_t expected = 0;
        std::size_t actual = 0;
    };
    struct AckHasPayload {};
    struct InvalidSessionClose {};
    struct InvalidHeartbeat {};

    using Value = std::variant<Truncated, BadMagic, UnsupportedVersion, UnknownLane, UnknownFlags,
                               PayloadTooLarge, LengthMismatch, AckHasPayload, InvalidSessionClose,
                               InvalidHeartbeat>;
    Value value;

    template <class Variant>
    bool is() const {
        return std::holds_alternative<Variant>(value);
    }
};

std::string to_string(const FrameError& error);
std::string debug_string(const FrameError& error);

struct SessionFrame {
    Lane lane = Lane::Interactive;
    FrameFlags flags;
    SessionId session;
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    std::uint64_t acknowledgement = 0;
    std::uint64_t stream = 0;
    std::vector<std::uint8_t> payload;

    // Never reads past `bytes`; the payload is copied, so the input may go afterwards.
    static std::expected<SessionFrame, FrameError> decode(std::span<const std::uint8_t> bytes);
    // A new buffer of exactly 60 + payload bytes. Unknown flag bits are not checked.
    std::expected<Bytes, FrameError> encode() const;
};

// The heartbeat rule, shared by both codec directions.
std::expected<void, FrameError>
check_heartbeat_rule(Lane lane, FrameFlags flags, std::uint64_t stream, std::size_t payload_length);

} // namespace korvan::transport
