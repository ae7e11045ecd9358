#pragma once

// The Noise transport record that carries one frame on a link: the nonce as a big-endian u64,
// then the frame encrypted with ChaCha20-Poly1305 under that nonce and empty associated data,
// then the 16-byte tag. The receiver takes each record's nonce from the record itself and checks
// neither order nor repeats; the session's sequence numbers refuse duplicates.

#include <korvan/transport/noise/noise.hpp>
#include <korvan/transport/wire/bytes.hpp>
#include <korvan/transport/wire/errors.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace korvan::transport {

inline constexpr std::size_t noise_record_overhead = 24; // nonce and tag
inline constexpr std::size_t max_noise_record = 65535;

// One buffer of frame.size() + 24 bytes. A refusal of the cipher is `Protocol` "Noise encrypt
// failed: {}".
std::expected<Bytes, LinkError> seal_noise_record(const noise::StatelessTransport& transport,
                                                  std::uint64_t nonce,
                                                  std::span<const std::uint8_t> frame);

// The frame of one received record: `FrameTooLarge` for 65536 bytes or more, `Protocol` "Noise
// record is truncated" for 23 or fewer, "Noise decrypt failed: {}" for a wrong tag or the reserved
// nonce.
std::expected<Bytes, LinkError> open_noise_record(const noise::StatelessTransport& transport,
                                                  std::span<const std::uint8_t> record);

} // namespace korvan::transport
