/*
 * Makes X25519 key pairs, fingerprints keys and decodes the base64url text of 32-byte keys and
 * secrets. Both ways to a key pair end in from_private, which derives the public half. The two
 * decoders share one length check but not their buffers: secrets go through the secret decoder
 * into a SecretKey32. read_owner_only_secret ignores its argument and reports that it is
 * unsupported.
 */
#include "wire/crypto.hpp"

#include <korvan/transport/wire/keys.hpp>

#include <fmt/format.h>

namespace korvan::transport {

std::expected<StaticKeypair, HandshakeError> StaticKeypair::generate() {
    SecretKey32 drawn;
    if (auto random = detail::random_bytes(drawn.span()); !random) {
        return std::unexpected(HandshakeError{HandshakeError::Random{random.error().message}});
    }
    return from_private(drawn);
}

StaticKeypair StaticKeypair::from_private(const SecretKey32& private_key) {
    StaticKeypair keypair;
    keypair.private_key = private_key;
    auto public_key = detail::x25519_public(keypair.private_key);
    // Only an allocation failure inside OpenSSL can refuse a 32-byte scalar.
    base::invariant(public_key.has_value(), "an X25519 public key derives from any scalar");
    keypair.public_key = *public_key;
    return keypair;
}

std::string key_fingerprint(std::span<const std::uint8_t, 32> key) {
    // Half of the 32-byte digest is kept: 16 bytes are 128 bits, which unpadded base64 writes as
    // 22 characters.
    const auto digest = detail::sha256(key);
    return base::base64_encode(std::span(digest).first(16), base::base64_url_unpadded);
}

namespace {

// A template because the plain and the secret decoder hand back different buffer types.
template <class Decoded>
std::expected<void, IdentityError> check_key_length(const Decoded& decoded) {
    if (decoded.size() != 32) {
        return std::unexpected(IdentityError{
            IdentityError::Invalid{fmt::format("key is {} bytes, expected 32", decoded.size())}});
    }
    return {};
}

} // namespace

std::expected<PublicKey32, IdentityError> decode_key32(std::string_view text) {
    auto decoded = base::base64_decode(text, base::base64_url_unpadded);
    if (!decoded) {
        return std::unexpected(IdentityError{IdentityError::Base64{decoded.error()}});
    }
    // Must come before the copy, which has no bound of its own and would run past the end of key
    // on longer input.
    KORVAN_TRY(check_key_length(*decoded));
    PublicKey32 key{};
    std::copy(decoded->begin(), decoded->end(), key.begin());
    return key;
}

std::expected<SecretKey32, IdentityError> decode_invitation_secret(std::string_view text) {
    auto decoded = base::base64_decode_secret(text, base::base64_url_unpadded);
    if (!decoded) {
        return std::unexpected(IdentityError{IdentityError::Base64{decoded.error()}});
    }
    KORVAN_TRY(check_key_length(*decoded));
    // The fixed-extent span takes the 32 on trust; the length check above makes it true.
    return SecretKey32(std::span<const std::uint8_t, 32>(decoded->data(), 32));
}

std::expected<base::SecretBytes, IoError> read_owner_only_secret(std::string_view) {
    return std::unexpected(IoError{"Unsupported", "owner-only secret files require Unix"});
}

} // namespace korvan::transport
