#pragma once

// The device's long-lived X25519 key and the two fingerprint forms of a public key.

#include <korvan/base/secret.hpp>
#include <korvan/core/error.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvan::core {

using PublicKey = std::array<std::uint8_t, 32>;

// The 32-byte secret of `device.key`, created (without replacing a file another process wrote
// meanwhile) when it does not exist. The key always comes from reading the file back.
CoreResult<base::SecretBytes> load_or_create_device_key(const std::filesystem::path& state_dir);

// X25519 of the 32-byte secret with the base point.
PublicKey device_public_key(const base::SecretBytes& secret);

// The key as URL-safe base64 without padding (43 characters).
std::string public_key_text(const PublicKey& key);

// The core's form: the first 8 bytes of SHA-256 of the key, 16 lower-case hexadecimal digits.
std::string core_key_fingerprint(const PublicKey& key);

// The daemon's form, carried in invitation links: the first 16 bytes of SHA-256 of the key, as
// URL-safe base64 without padding (22 characters).
std::string daemon_key_fingerprint(const PublicKey& key);

// A key sent in any of the four base64 forms; none unless the first form that accepts the text
// yields exactly 32 bytes.
std::optional<PublicKey> decode_public_key_b64(std::string_view text);

} // namespace korvan::core
