#pragma once

// Enrollment invitation links ("zarn://enroll/" and the invitation's JSON in URL-safe base64) and
// the sealed form in which an approving machine hands one to the requester through the web
// service: X25519 with a fresh ephemeral key, HKDF-SHA256, and ChaCha20-Poly1305 bound to the
// pairing id.
//
// Sealed layout: 0x01 | ephemeral public key (32) | nonce (12) | ciphertext (n) | tag (16).

#include <korvan/base/secret.hpp>
#include <korvan/core/device_key.hpp>
#include <korvan/core/error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvan::core {

inline constexpr std::string_view invite_prefix = "zarn://enroll/";
// The longest link that seals into at most 8,192 bytes (10,923 base64 characters).
inline constexpr std::size_t invite_link_limit = 8131;
inline constexpr std::size_t sealed_invite_limit = 8192;
inline constexpr std::size_t sealed_invite_text_limit = 10923;
// The kind-and-version tag of this sealing scheme; both machines of a pairing use the same one.
inline constexpr std::string_view invite_key_info = "rficil-hkthqs-n2";

// What the core reads of an invitation: the first relay entry and the daemon's fingerprint.
struct EnrollmentInvite {
    std::string route;
    std::string slot;
    std::string daemon_fingerprint;
    bool operator==(const EnrollmentInvite&) const = default;
};

// None when the link is not a well-formed invitation with a relay+ route and a usable slot whose
// daemon fingerprint belongs to its daemon key.
std::optional<EnrollmentInvite> parse_enrollment_invite(std::string_view link);

// The link sealed for the requester's key and the pairing id, as URL-safe base64 without padding.
CoreResult<std::string> seal_invite(const PublicKey& requester, std::string_view pairing_id,
                                    std::string_view link);

// The same with the ephemeral secret and the nonce given: for known-answer tests only.
CoreResult<std::string> seal_invite_with(const PublicKey& requester, std::string_view pairing_id,
                                         std::string_view link,
                                         const base::SecretBytes& ephemeral_secret,
                                         std::span<const std::uint8_t, 12> nonce);

// The link inside a sealed invitation; every failure is `invite_invalid` "sealed invite could not
// be opened".
CoreResult<std::string> open_sealed_invite(const base::SecretBytes& device_secret,
                                           std::string_view pairing_id, std::string_view sealed);

// HKDF-SHA256 over the X25519 secret of `own_secret` and `other`, salted with the ephemeral and
// the recipient's public keys; none for a small-order `other`.
std::optional<base::SecretBytes> derive_invite_key(const base::SecretBytes& own_secret,
                                                   const PublicKey& other,
                                                   const PublicKey& ephemeral_public,
                                                   const PublicKey& recipient_public);

} // namespace korvan::core
