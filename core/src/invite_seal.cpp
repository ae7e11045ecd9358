/*
 * Seals an invite link for one device's X25519 public key and opens it again on that device. Both
 * directions reach the same symmetric key through derive_invite_key: the sealer from a one-time
 * secret and the device's public key, the opener from the device's secret and the one-time public
 * key carried in the blob. The pairing id is not stored in the blob but is authenticated with it,
 * so opening needs the same id.
 */
#include "crypto.hpp"

#include <korvan/base/base64.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/core/invite.hpp>
#include <korvan/core/state_files.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace korvan::core {

namespace {

constexpr std::uint8_t sealed_format_version = 0x01;
constexpr std::size_t ephemeral_offset = 1;
constexpr std::size_t nonce_offset = ephemeral_offset + detail::x25519_key_size;
constexpr std::size_t ciphertext_offset = nonce_offset + detail::aead_nonce_size;
// 1 version byte, 32 of key, 12 of nonce and 16 of tag. The ciphertext starts at byte 45 and the
// tag comes last. A link of 100 bytes makes a blob of 161 bytes, or 215 base64 characters.
constexpr std::size_t sealed_overhead = ciphertext_offset + detail::aead_tag_size; // 61

// One error for each way opening can fail, so the caller does not learn which check refused the
// text.
CoreErr unopenable() {
    return core_error(code::invite_invalid, "sealed invite could not be opened");
}

// A view, not a copy: the secret must outlive the span. The check is needed because the fixed
// extent of 32 is taken on trust by the span.
std::span<const std::uint8_t, 32> key_span(const base::SecretBytes& secret) {
    base::invariant(secret.size() == 32, "an X25519 secret has 32 bytes");
    return std::span<const std::uint8_t, 32>(secret.data(), 32);
}

} // namespace

std::optional<base::SecretBytes> derive_invite_key(const base::SecretBytes& own_secret,
                                                   const PublicKey& other,
                                                   const PublicKey& ephemeral_public,
                                                   const PublicKey& recipient_public) {
    auto shared = detail::x25519_shared_secret(key_span(own_secret), other);
    if (!shared) {
        return std::nullopt;
    }
    // One-time key first, recipient key second, 32 bytes each. Both sides must use this order, or
    // they derive different keys and opening fails.
    std::array<std::uint8_t, 64> salt{};
    std::copy(ephemeral_public.begin(), ephemeral_public.end(), salt.begin());
    std::copy(recipient_public.begin(), recipient_public.end(), salt.begin() + 32);
    return detail::hkdf_sha256(salt, shared->span(), text_bytes(invite_key_info));
}

CoreResult<std::string> seal_invite(const PublicKey& requester, std::string_view pairing_id,
                                    std::string_view link) {
    // A new secret and nonce for each call, so sealing the same link twice gives different texts.
    base::SecretBytes ephemeral_secret(detail::x25519_key_size);
    fill_random(ephemeral_secret.span());
    std::array<std::uint8_t, detail::aead_nonce_size> nonce{};
    fill_random(nonce);
    return seal_invite_with(requester, pairing_id, link, ephemeral_secret, nonce);
}

CoreResult<std::string> seal_invite_with(const PublicKey& requester, std::string_view pairing_id,
                                         std::string_view link,
                                         const base::SecretBytes& ephemeral_secret,
                                         std::span<const std::uint8_t, 12> nonce) {
    // These checks match what open_sealed_invite demands, so that an invite it would refuse for
    // its id or prefix is not produced. A caller supplying its own secret and nonce must not use
    // the pair for two links to one requester, as that would repeat key and nonce.
    if (pairing_id.empty()) {
        return invalid_params("pairing_id is required");
    }
    if (!link.starts_with(invite_prefix)) {
        return invalid_params(fmt::format("invite_uri must start with {}", invite_prefix));
    }
    if (link.size() > invite_link_limit) {
        return invalid_params(fmt::format("invite_uri is longer than {} bytes", invite_link_limit));
    }
    const PublicKey ephemeral_public = detail::x25519_public_key(key_span(ephemeral_secret));
    // The requester is both the other party of the key exchange and the recipient in the salt.
    const auto key = derive_invite_key(ephemeral_secret, requester, ephemeral_public, requester);
    if (!key) {
        return invalid_params("requester key is not a usable X25519 public key");
    }

    std::vector<std::uint8_t> blob(sealed_overhead + link.size());
    blob[0] = sealed_format_version;
    std::copy(ephemeral_public.begin(), ephemeral_public.end(), blob.begin() + ephemeral_offset);
    std::copy(nonce.begin(), nonce.end(), blob.begin() + nonce_offset);
    // The link is placed where its ciphertext belongs and encrypted there in place; the tag then
    // fills the last bytes.
    std::copy(link.begin(), link.end(), blob.begin() + ciphertext_offset);
    const std::span<std::uint8_t> whole(blob);
    detail::aead_seal(std::span<const std::uint8_t, 32>(key->data(), 32), nonce,
                      text_bytes(pairing_id), whole.subspan(ciphertext_offset, link.size()),
                      whole.last<detail::aead_tag_size>());
    return base::base64_encode(blob, base::base64_url_unpadded);
}

CoreResult<std::string> open_sealed_invite(const base::SecretBytes& device_secret,
                                           std::string_view pairing_id, std::string_view sealed) {
    // The length is limited before decoding, so oversized input costs no decoding work.
    if (pairing_id.empty() || sealed.size() > sealed_invite_text_limit) {
        return std::unexpected(unopenable());
    }
    const auto decoded = base::base64_decode(sealed, base::base64_url_unpadded);
    // The minimum size makes front() and the fixed offsets valid, and keeps the subtraction for
    // text_size from wrapping. Exactly 61 bytes means an empty text.
    if (!decoded || decoded->size() < sealed_overhead || decoded->size() > sealed_invite_limit ||
        decoded->front() != sealed_format_version) {
        return std::unexpected(unopenable());
    }
    const std::span<const std::uint8_t> blob(*decoded);
    PublicKey ephemeral_public{};
    std::copy_n(blob.begin() + ephemeral_offset, ephemeral_public.size(), ephemeral_public.begin());
    // Recomputed because the salt needs the recipient's public key, which the blob does not carry.
    const PublicKey own_public = device_public_key(device_secret);
    const auto key =
        derive_invite_key(device_secret, ephemeral_public, ephemeral_public, own_public);
    if (!key) {
        return std::unexpected(unopenable());
    }

    const std::size_t text_size = blob.size() - sealed_overhead;
    base::SecretBytes plaintext(text_size);
    const bool opened =
        detail::aead_open(std::span<const std::uint8_t, 32>(key->data(), 32),
                          blob.subspan(nonce_offset).first<detail::aead_nonce_size>(),
                          text_bytes(pairing_id), blob.subspan(ciphertext_offset, text_size),
                          blob.last<detail::aead_tag_size>(), plaintext.span());
    // The plaintext is looked at only after the tag has matched. A wrong device, a different
    // pairing id and a changed byte all end here.
    if (!opened) {
        return std::unexpected(unopenable());
    }
    const std::string_view link(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    // Sealing takes only public keys and the pairing id, so a matching tag does not prove that the
    // text is an invite link.
    if (!base::is_valid_utf8(link) || !link.starts_with(invite_prefix)) {
        return std::unexpected(unopenable());
    }
    return std::string(link);
}

} // namespace korvan::core
