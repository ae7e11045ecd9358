#pragma once

// The X25519 static keypair that identifies this PC to the Mac's daemon, the short fingerprint by
// which both sides name a static public key, and the strict decoder of stored key texts.

#include <korvan/base/secret.hpp>
#include <korvan/transport/wire/errors.hpp>
#include <korvan/transport/wire/secret_array.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace korvan::transport {

using PublicKey32 = std::array<std::uint8_t, 32>;

struct StaticKeypair {
    // The X25519 scalar exactly as drawn, not clamped (the multiplication clamps it). Wiped when
    // the keypair goes.
    SecretKey32 private_key;
    PublicKey32 public_key{};

    // A fresh keypair from the operating system's random generator; a generator failure is
    // `HandshakeError::Random`.
    static std::expected<StaticKeypair, HandshakeError> generate();
    static StaticKeypair from_private(const SecretKey32& private_key);
};

// 22 characters: base64url without padding of the first 16 bytes of the key's SHA-256 digest.
std::string key_fingerprint(std::span<const std::uint8_t, 32> key);

// Strict base64url without padding of exactly 32 bytes. A text that is not strict base64url is
// `IdentityError::Base64`; one that decodes to another length is `Invalid` "key is {} bytes,
// expected 32".
std::expected<PublicKey32, IdentityError> decode_key32(std::string_view text);

// decode_key32 of an invitation's `secret`, into a buffer that is wiped when dropped.
std::expected<SecretKey32, IdentityError> decode_invitation_secret(std::string_view text);

// Owner-only secret files are not offered on the product's platform: this always fails with an
// "unsupported" I/O error, "owner-only secret files require Unix", and opens nothing.
std::expected<base::SecretBytes, IoError> read_owner_only_secret(std::string_view path);

} // namespace korvan::transport
