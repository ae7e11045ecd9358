#pragma once

// The primitives of the Noise suite 25519_ChaChaPoly_BLAKE2s and of the key helpers, on
// OpenSSL 3: X25519, ChaCha20-Poly1305, BLAKE2s-256, HMAC-BLAKE2s, SHA-256 and the system's
// random generator. Failures carry OpenSSL's own error text.

#include <korvan/transport/wire/errors.hpp>
#include <korvan/transport/wire/secret_array.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace korvan::transport::detail {

using PublicKey = std::array<std::uint8_t, 32>;
using Hash = std::array<std::uint8_t, 32>;

inline constexpr std::size_t aead_tag_size = 16;

// The text of OpenSSL's most recent error on this thread, prefixed by what was being done.
NoiseError openssl_error(std::string_view what);

std::expected<void, NoiseError> random_bytes(std::span<std::uint8_t> out);

// X25519 of a private scalar (clamped by the multiplication) with the base point.
std::expected<PublicKey, NoiseError> x25519_public(const SecretKey32& private_key);
// X25519 of a private scalar with a peer's public key. An all-zero result is refused.
std::expected<SecretKey32, NoiseError> x25519(const SecretKey32& private_key,
                                              std::span<const std::uint8_t, 32> peer_public);

Hash blake2s(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second = {});
Hash sha256(std::span<const std::uint8_t> data);
// HMAC-BLAKE2s over the concatenation of `first` and `second`.
SecretKey32 hmac_blake2s(const SecretKey32& key, std::span<const std::uint8_t> first,
                         std::span<const std::uint8_t> second = {});

// ChaCha20-Poly1305 under one key, with Noise's 96-bit nonce (four zero bytes, then the 64-bit
// counter little-endian). The key's OpenSSL contexts are set up once and reused; a mutex per
// direction lets several tasks use the key at once.
class AeadKey {
public:
    explicit AeadKey(const SecretKey32& key);
    ~AeadKey();
    AeadKey(const AeadKey&) = delete;
    AeadKey& operator=(const AeadKey&) = delete;

    // Writes plaintext.size() + 16 bytes to `out`.
    std::expected<void, NoiseError> encrypt(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> plaintext,
                                            std::uint8_t* out) const;
    // `ciphertext` holds the tag at its end; writes ciphertext.size() - 16 bytes to `out`.
    std::expected<void, NoiseError> decrypt(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> ciphertext,
                                            std::uint8_t* out) const;

private:
    struct Direction {
        std::mutex mutex;
        EVP_CIPHER_CTX* context = nullptr;
    };
    std::expected<EVP_CIPHER_CTX*, NoiseError> context_for(Direction& direction,
                                                           bool encrypting) const;

    SecretKey32 key_;
    mutable Direction encrypting_;
    mutable Direction decrypting_;
};

} // namespace korvan::transport::detail
