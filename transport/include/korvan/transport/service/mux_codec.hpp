#pragma once

// Mux line packets ("ZRNL"): a JSON line of the mux-control service cut into parts that each
// fill at most one session frame, and the assembler that puts them back together within bounds
// on incomplete lines and their bytes.
//
// A packet is a 20-byte big-endian header (magic, line id u64, part index u32, part count u32)
// followed by the part's bytes; it always arrives whole as one stream delivery.

#include <korvan/transport/service/service.hpp>
#include <korvan/transport/wire/bytes.hpp>
#include <korvan/transport/wire/errors.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace korvan::transport {

inline constexpr std::size_t mux_packet_header_size = 20;
// 20 header bytes plus this fill exactly one 49152-byte frame payload.
inline constexpr std::size_t max_mux_part_size = max_frame_payload - mux_packet_header_size;
// The longest line this side sends, not counting its newline.
inline constexpr std::size_t max_outbound_mux_line = 16777216;
// What the mux client's assembler accepts: 32 MiB of content plus the newline.
inline constexpr std::uint64_t mux_client_max_line = 33554433;
inline constexpr std::size_t max_incomplete_mux_lines = 256;
inline constexpr std::uint32_t max_mux_line_parts = 683;
// Bytes held by all incomplete lines together: twice the client's line limit.
inline constexpr std::uint64_t max_buffered_mux_bytes = 67108866;

Bytes write_mux_line_packet(std::uint64_t line_id, std::uint32_t index, std::uint32_t count,
                            std::span<const std::uint8_t> payload);
// The packets of one line in index order; a line longer than 16 MiB without its newline is
// `LineTooLarge` with its full length.
std::expected<std::vector<Bytes>, MuxLineError> split_mux_line(std::uint64_t line_id,
                                                               std::span<const std::uint8_t> line);
// The same packets without the length check, for lines whose writer has bounded them itself.
std::vector<Bytes> split_mux_line_unchecked(std::uint64_t line_id,
                                            std::span<const std::uint8_t> line);
// The line's length without one final newline.
std::size_t mux_line_len_without_newline(std::span<const std::uint8_t> line);

struct AssembledMuxLine {
    Bytes line;
    Lane lane = Lane::Interactive;
    // Inbound budget charges still held for the line; the assembler gives each part's charge
    // back once the part is stored (its own bounds then cover the bytes), so this is empty.
    std::vector<InboundCharge> charges;
};

class MuxLineAssembler {
public:
    explicit MuxLineAssembler(std::uint64_t max_line = mux_client_max_line) : max_line_(max_line) {}

    // The completed line, none while it is incomplete, or the packet's fault. On an error the
    // packet and its charge are dropped at once and the assembler is otherwise unchanged.
    std::expected<std::optional<AssembledMuxLine>, MuxLineError> push(Lane lane, Bytes packet,
                                                                      InboundCharge charge);

    std::size_t incomplete_lines() const { return incomplete_.size(); }
    std::uint64_t buffered() const { return buffered_; }

private:
    struct IncompleteLine {
        Lane lane = Lane::Interactive;
        std::vector<std::optional<Bytes>> parts;
        std::size_t received = 0;
        std::uint64_t bytes = 0;
        std::vector<InboundCharge> charges;
    };
    std::unordered_map<std::uint64_t, IncompleteLine> incomplete_;
    std::uint64_t buffered_ = 0;
    std::uint64_t max_line_;
};

// The attach stream's assembler. It keeps no inbound charges, so its own bounds are what stop a
// peer from making this side hold more than `max_buffered_mux_bytes`: at most
// `max_incomplete_mux_lines` lines, each at most `mux_client_max_line` bytes, and all of them
// together at most `max_buffered_mux_bytes`. A part refused for size is not stored and leaves
// its line as it was.
class AttachLineAssembler {
public:
    // The completed line (a one-part line is that part's bytes, not a copy), none while it is
    // incomplete, or the packet's fault; after an error it takes further packets.
    std::expected<std::optional<Bytes>, MuxLineError> push(Lane lane, Bytes packet);

    std::size_t incomplete_lines() const { return incomplete_.size(); }
    std::uint64_t buffered() const { return buffered_; }

private:
    struct IncompleteLine {
        Lane lane = Lane::Interactive;
        std::vector<std::optional<Bytes>> parts;
        std::size_t received = 0;
        std::uint64_t bytes = 0;
    };
    std::unordered_map<std::uint64_t, IncompleteLine> incomplete_;
    std::uint64_t buffered_ = 0;
};

} // namespace korvan::transport
