#pragma once

// The primitives of the device key and the sealed invitations, on OpenSSL 3.

#include <korvan/base/secret.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvan::core::detail {

inline constexpr std::size_t x25519_key_size = 32;
inline constexpr std::size_t aead_key_size = 32;
inline constexpr std::size_t aead_nonce_size = 12;
inline constexpr std::size_t aead_tag_size = 16;

using Key32 = std::array<std::uint8_t, 32>;

// X25519 of the secret with the base point (RFC 7748, clamping included).
Key32 x25519_public_key(std::span<const std::uint8_t, x25519_key_size> secret);

// X25519 of the secret with the peer's public key; none when the result is all zero (a small-order
// peer key).
std::optional<base::SecretBytes> x25519_shared_secret(std::span<const std::uint8_t, 32> secret,
                                                      std::span<const std::uint8_t, 32> peer);

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

// HKDF-SHA256 (RFC 5869), 32 bytes of output.
base::SecretBytes hkdf_sha256(std::span<const std::uint8_t> salt,
                              std::span<const std::uint8_t> input_key,
                              std::span<const std::uint8_t> info);

// ChaCha20-Poly1305 (RFC 8439) in place: encrypts `text` and writes the tag.
void aead_seal(std::span<const std::uint8_t, aead_key_size> key,
               std::span<const std::uint8_t, aead_nonce_size> nonce,
               std::span<const std::uint8_t> associated, std::span<std::uint8_t> text,
               std::span<std::uint8_t, aead_tag_size> tag);

// Checks the tag over the associated data and the ciphertext; only when it matches is the
// plaintext written to `out` (of the ciphertext's size). False on a mismatch.
bool aead_open(std::span<const std::uint8_t, aead_key_size> key,
               std::span<const std::uint8_t, aead_nonce_size> nonce,
               std::span<const std::uint8_t> associated, std::span<const std::uint8_t> ciphertext,
               std::span<const std::uint8_t, aead_tag_size> tag, std::span<std::uint8_t> out);

} // namespace korvan::core::detail
