/*
 * Keeps the device's X25519 secret in a file of the state folder and turns public keys into the
 * texts that represent them. The secret is drawn at random when no file exists and is read back
 * from the disk before it is used. The public key is computed from the secret on request and not
 * stored here.
 */
#include "crypto.hpp"

#include <korvan/base/base64.hpp>
#include <korvan/core/device_key.hpp>
#include <korvan/core/state_files.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace korvan::core {

namespace {

constexpr std::string_view device_key_file = "device.key";

} // namespace

CoreResult<base::SecretBytes> load_or_create_device_key(const std::filesystem::path& state_dir) {
    // A read error returns here, so an unreadable file is not taken for a missing one and no new
    // key is drawn.
    KORVAN_TRY_ASSIGN(auto existing, read_state_file(state_dir, device_key_file));
    if (!existing) {
        base::SecretBytes drawn(detail::x25519_key_size);
        fill_random(drawn.span());
        KORVAN_TRY(write_state_file_atomic(state_dir, device_key_file, drawn.span(),
                                           WriteMode::NoClobber));
    }
    // Frees the first copy of the secret before the file is read again.
    existing.reset();

    // Whoever created the file, the key on the disk is the device's key.
    KORVAN_TRY_ASSIGN(auto stored, read_state_file(state_dir, device_key_file));
    if (!stored) {
        return fail(code::io, "device.key: missing right after creation");
    }
    // A file of another length, say 31 bytes, is reported and left as it is, not replaced by a new
    // key.
    if (stored->size() != detail::x25519_key_size) {
        return fail(code::io,
                    fmt::format("device.key: expected 32 bytes, found {}", stored->size()));
    }
    return std::move(*stored);
}

PublicKey device_public_key(const base::SecretBytes& secret) {
    // Must come first, as the span below has a fixed extent of 32.
    base::invariant(secret.size() == detail::x25519_key_size, "a device secret has 32 bytes");
    return detail::x25519_public_key(std::span<const std::uint8_t, 32>(secret.data(), 32));
}

std::string public_key_text(const PublicKey& key) {
    // 32 bytes give 43 characters without padding.
    return base::base64_encode(key, base::base64_url_unpadded);
}

std::string core_key_fingerprint(const PublicKey& key) {
    const auto digest = detail::sha256(key);
    // Uses 8 of the 32 digest bytes, while daemon_key_fingerprint encodes 16 in base64, so the two
    // texts for one key cannot be compared with each other.
    return random_hex(std::span(digest).first(8));
}

std::string daemon_key_fingerprint(const PublicKey& key) {
    const auto digest = detail::sha256(key);
    // 16 bytes give 22 characters.
    return base::base64_encode(std::span(digest).first(16), base::base64_url_unpadded);
}

std::optional<PublicKey> decode_public_key_b64(std::string_view text) {
    const auto bytes = base::base64_decode_any_form(text);
    // Checks the form and the length only; a small-order key passes here and is refused in
    // x25519_shared_secret.
    if (!bytes || bytes->size() != 32) {
        return std::nullopt;
    }
    PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

} // namespace korvan::core
