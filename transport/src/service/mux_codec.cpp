#include <korvan/transport/service/mux_codec.hpp>

#include <cstring>
#include <limits>

namespace korvan::transport {

namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint8_t magic[4] = {'Z', 'R', 'N', 'L'};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > max_u64 - b ? max_u64 : a + b;
}

std::uint64_t read_big_endian(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

void write_big_endian(std::uint8_t* out, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        out[size - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

MuxLineError invalid() {
    return MuxLineError{MuxLineError::InvalidPacket{}};
}

MuxLineError too_large(std::uint64_t length) {
    return MuxLineError{MuxLineError::LineTooLarge{static_cast<std::size_t>(length)}};
}

// The parts of a completed line, joined in order into one buffer of `bytes` bytes.
Bytes join_parts(const std::vector<std::optional<Bytes>>& parts, std::uint64_t bytes) {
    MutableBytes whole(bytes);
    std::size_t offset = 0;
    for (const auto& stored : parts) {
        if (!stored->empty()) {
            std::memcpy(whole.data() + offset, stored->data(), stored->size());
        }
        offset += stored->size();
    }
    return std::move(whole).freeze();
}

} // namespace

Bytes write_mux_line_packet(std::uint64_t line_id, std::uint32_t index, std::uint32_t count,
                            std::span<const std::uint8_t> payload) {
    MutableBytes packet(mux_packet_header_size + payload.size());
    auto* out = packet.data();
    std::memcpy(out, magic, sizeof magic);
    write_big_endian(out + 4, line_id, 8);
    write_big_endian(out + 12, index, 4);
    write_big_endian(out + 16, count, 4);
    if (!payload.empty()) {
        std::memcpy(out + mux_packet_header_size, payload.data(), payload.size());
    }
    return std::move(packet).freeze();
}

std::size_t mux_line_len_without_newline(std::span<const std::uint8_t> line) {
    return !line.empty() && line.back() == '\n' ? line.size() - 1 : line.size();
}

std::expected<std::vector<Bytes>, MuxLineError> split_mux_line(std::uint64_t line_id,
                                                               std::span<const std::uint8_t> line) {
    if (!line.empty() && mux_line_len_without_newline(line) > max_outbound_mux_line) {
        return std::unexpected(too_large(line.size()));
    }
    return split_mux_line_unchecked(line_id, line);
}

std::vector<Bytes> split_mux_line_unchecked(std::uint64_t line_id,
                                            std::span<const std::uint8_t> line) {
    const std::size_t count =
        (std::max<std::size_t>(line.size(), 1) + max_mux_part_size - 1) / max_mux_part_size;
    std::vector<Bytes> packets;
    packets.reserve(count);
    if (line.empty()) {
        packets.push_back(write_mux_line_packet(line_id, 0, 1, {}));
        return packets;
    }
    for (std::size_t index = 0, offset = 0; offset < line.size(); ++index) {
        const std::size_t length = std::min(line.size() - offset, max_mux_part_size);
        packets.push_back(write_mux_line_packet(line_id, static_cast<std::uint32_t>(index),
                                                static_cast<std::uint32_t>(count),
                                                line.subspan(offset, length)));
        offset += length;
    }
    return packets;
}

std::expected<std::optional<AssembledMuxLine>, MuxLineError>
MuxLineAssembler::push(Lane lane, Bytes packet, InboundCharge charge) {
    if (packet.size() < mux_packet_header_size ||
        std::memcmp(packet.data(), magic, sizeof magic) != 0) {
        return std::unexpected(invalid());
    }
    const std::uint64_t line_id = read_big_endian(packet.data() + 4, 8);
    const auto index = static_cast<std::uint32_t>(read_big_endian(packet.data() + 12, 4));
    const auto count = static_cast<std::uint32_t>(read_big_endian(packet.data() + 16, 4));
    const std::uint64_t most_parts = (max_line_ + max_mux_part_size - 1) / max_mux_part_size;
    if (index >= count || count > max_mux_line_parts || count > most_parts) {
        return std::unexpected(invalid());
    }
    auto found = incomplete_.find(line_id);
    if (found == incomplete_.end()) {
        if (incomplete_.size() >= max_incomplete_mux_lines) {
            return std::unexpected(MuxLineError{MuxLineError::TooManyIncomplete{}});
        }
        IncompleteLine line;
        line.lane = lane;
        line.parts.resize(count);
        line.charges.reserve(count);
        found = incomplete_.emplace(line_id, std::move(line)).first;
    }
    auto& line = found->second;
    const bool fresh = line.received == 0;
    if (line.lane != lane || line.parts.size() != count || line.parts[index].has_value()) {
        return std::unexpected(invalid());
    }
    Bytes part = packet.slice(mux_packet_header_size, packet.size() - mux_packet_header_size);
    const std::uint64_t new_bytes = saturating_add(line.bytes, part.size());
    if (new_bytes > max_line_ || saturating_add(buffered_, part.size()) > max_buffered_mux_bytes) {
        if (fresh) {
            // Nothing was stored for this id: leave no entry behind.
            incomplete_.erase(found);
        }
        return std::unexpected(too_large(new_bytes));
    }
    line.bytes = new_bytes;
    ++line.received;
    buffered_ += part.size();
    line.parts[index] = std::move(part);
    // The stored part counts against this assembler's own bound on what incomplete lines hold,
    // so the delivery's inbound budget goes back now. Keeping it until the line completed let
    // a line larger than its lane's budget never complete (the frame over the budget reset the
    // whole stream), and let a peer that never finishes its lines pin the shared budget.
    { const InboundCharge released = std::move(charge); }
    if (line.received < line.parts.size()) {
        return std::optional<AssembledMuxLine>();
    }
    IncompleteLine done = std::move(line);
    incomplete_.erase(found);
    buffered_ = buffered_ < done.bytes ? 0 : buffered_ - done.bytes;
    Bytes assembled = join_parts(done.parts, done.bytes);
    const std::uint64_t content_limit = max_line_ == 0 ? 0 : max_line_ - 1;
    if (mux_line_len_without_newline(assembled) > content_limit) {
        return std::unexpected(too_large(assembled.size()));
    }
    return std::optional<AssembledMuxLine>(
        AssembledMuxLine{std::move(assembled), done.lane, std::move(done.charges)});
}

std::expected<std::optional<Bytes>, MuxLineError> AttachLineAssembler::push(Lane lane,
                                                                            Bytes packet) {
    if (packet.size() < mux_packet_header_size ||
        std::memcmp(packet.data(), magic, sizeof magic) != 0) {
        return std::unexpected(invalid());
    }
    const std::uint64_t line_id = read_big_endian(packet.data() + 4, 8);
    const auto index = static_cast<std::uint32_t>(read_big_endian(packet.data() + 12, 4));
    const auto count = static_cast<std::uint32_t>(read_big_endian(packet.data() + 16, 4));
    if (index >= count || count > max_mux_line_parts) {
        return std::unexpected(invalid());
    }
    Bytes part = packet.slice(mux_packet_header_size, packet.size() - mux_packet_header_size);
    auto found = incomplete_.find(line_id);
    if (found == incomplete_.end()) {
        if (incomplete_.size() >= max_incomplete_mux_lines) {
            return std::unexpected(MuxLineError{MuxLineError::TooManyIncomplete{}});
        }
    } else {
        const auto& line = found->second;
        if (line.lane != lane || line.parts.size() != count || line.parts[index].has_value()) {
            return std::unexpected(invalid());
        }
    }
    const std::uint64_t held = found == incomplete_.end() ? 0 : found->second.bytes;
    const std::uint64_t new_bytes = saturating_add(held, part.size());
    // A whole line in one packet is handed out as it came, never held.
    const bool whole_packet = found == incomplete_.end() && count == 1;
    if (new_bytes > mux_client_max_line ||
        (!whole_packet && saturating_add(buffered_, part.size()) > max_buffered_mux_bytes)) {
        return std::unexpected(too_large(new_bytes));
    }
    if (whole_packet) {
        return std::optional<Bytes>(std::move(part));
    }
    if (found == incomplete_.end()) {
        IncompleteLine line;
        line.lane = lane;
        line.parts.resize(count);
        found = incomplete_.emplace(line_id, std::move(line)).first;
    }
    auto& line = found->second;
    line.bytes = new_bytes;
    ++line.received;
    buffered_ += part.size();
    line.parts[index] = std::move(part);
    if (line.received < line.parts.size()) {
        return std::optional<Bytes>();
    }
    IncompleteLine done = std::move(line);
    incomplete_.erase(found);
    buffered_ = buffered_ < done.bytes ? 0 : buffered_ - done.bytes;
    return std::optional<Bytes>(join_parts(done.parts, done.bytes));
}

} // namespace korvan::transport
