/*
 * Packs several link frames into one relay message and splits such a message again. A message is
 * an 8-byte header (four magic bytes, version, frame count, two zero bytes) followed by the
 * frames, each behind its length as a big-endian u32. The encoder works out the full size before
 * it allocates, and the decoder checks what is left before each read and accepts only a message it
 * uses up exactly.
 */
#include "wire/big_endian.hpp"

#include <korvan/transport/wire/relay_batch.hpp>

#include <cstring>
#include <limits>

namespace korvan::transport {

namespace {

constexpr std::size_t header_size = 8;
constexpr std::size_t length_size = 4;
constexpr std::uint8_t batch_version = 1;
constexpr std::uint8_t batch_magic[4] = {'Z', 'R', 'N', 'B'};

std::unexpected<LinkError> protocol(const char* text) {
    return std::unexpected(LinkError{LinkError::Protocol{text}});
}

} // namespace

std::expected<Bytes, LinkError> encode_relay_batch(std::span<const Bytes> frames) {
    if (frames.empty() || frames.size() > max_batch_frames) {
        return protocol("relay batch has an invalid frame count");
    }
    // Two frames of 3 and 5 bytes make 8 + (4 + 3) + (4 + 5) = 24 bytes.
    std::size_t total = header_size;
    for (const Bytes& frame : frames) {
        // A frame must also fit the u32 length field; anything that large is far over the limit.
        if (frame.size() > max_batch_size ||
            total > std::numeric_limits<std::size_t>::max() - length_size - frame.size()) {
            return protocol("relay batch exceeds its carrier limit");
        }
        total += length_size + frame.size();
    }
    // The loop refuses single frames that are too large and a sum that would wrap; frames that fit
    // one by one can still be too large together.
    if (total > max_batch_size) {
        return protocol("relay batch exceeds its carrier limit");
    }
    MutableBytes out(total);
    std::memcpy(out.data(), batch_magic, sizeof batch_magic);
    out.data()[4] = batch_version;
    // The count has one byte, so max_batch_frames must stay at or below 255.
    out.data()[5] = static_cast<std::uint8_t>(frames.size());
    out.data()[6] = 0;
    out.data()[7] = 0;
    std::size_t cursor = header_size;
    for (const Bytes& frame : frames) {
        detail::write_be<std::uint32_t>(out.data() + cursor,
                                        static_cast<std::uint32_t>(frame.size()));
        cursor += length_size;
        if (!frame.empty()) {
            std::memcpy(out.data() + cursor, frame.data(), frame.size());
        }
        cursor += frame.size();
    }
    return std::move(out).freeze();
}

std::expected<std::vector<Bytes>, LinkError> decode_relay_batch(Bytes message,
                                                                std::size_t frame_limit) {
    const std::uint8_t* bytes = message.data();
    const std::size_t size = message.size();
    // The size test comes first: it keeps the reads of bytes 0 to 7 inside the message.
    if (size < header_size || std::memcmp(bytes, batch_magic, sizeof batch_magic) != 0 ||
        bytes[4] != batch_version || bytes[6] != 0 || bytes[7] != 0) {
        return protocol("relay batch header is invalid");
    }
    const std::size_t count = bytes[5];
    if (count == 0 || count > max_batch_frames) {
        return protocol("relay batch has an invalid frame count");
    }
    std::vector<Bytes> frames;
    frames.reserve(count);
    std::size_t cursor = header_size;
    for (std::size_t i = 0; i < count; ++i) {
        // cursor never passes size, so the remaining count cannot underflow.
        if (size - cursor < length_size) {
            return protocol("relay batch is truncated");
        }
        const std::size_t length = detail::read_be<std::uint32_t>(bytes + cursor);
        cursor += length_size;
        if (length == 0 || length > frame_limit) {
            return std::unexpected(LinkError{LinkError::FrameTooLarge{length, frame_limit}});
        }
        // Compared as a remainder, because cursor + length could wrap where size_t has 32 bits. In
        // the 24-byte message of 3 and 5 bytes, the cursor goes 8, 12, 15, 19, 24.
        if (size - cursor < length) {
            return protocol("relay batch frame is truncated");
        }
        frames.push_back(message.slice(cursor, length));
        cursor += length;
    }
    // The count and the lengths must account for every byte. If that message claimed one frame,
    // the cursor would stop at 15 and the message would be refused.
    if (cursor != size) {
        return protocol("relay batch has trailing bytes");
    }
    return frames;
}

} // namespace korvan::transport
