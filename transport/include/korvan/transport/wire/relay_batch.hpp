#pragma once

// Relay batches: several link frames in one binary WebSocket message of a relay circuit.
// "ZRNB", version 1, a count of 1 to 32, two reserved zero bytes, then each frame as a
// big-endian u32 length and its bytes; at most 1 MiB in all.

#include <korvan/transport/wire/bytes.hpp>
#include <korvan/transport/wire/errors.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace korvan::transport {

inline constexpr std::size_t max_batch_frames = 32;
inline constexpr std::size_t max_batch_size = 1'048'576;

// One buffer of exactly the encoded size, the frames in list order. Empty frames are written
// as they are, although the decoder refuses them.
std::expected<Bytes, LinkError> encode_relay_batch(std::span<const Bytes> frames);

// The frames in batch order (first in, first out), each a slice that shares `message`'s
// storage. Each frame must be 1 to `frame_limit` bytes long. The 1 MiB total is the socket's
// message limit to enforce, not the decoder's.
std::expected<std::vector<Bytes>, LinkError> decode_relay_batch(Bytes message,
                                                                std::size_t frame_limit);

} // namespace korvan::transport
