/*
 * Wraps OpenSSL 3 for key agreement, hashing, keyed hashing, randomness and authenticated
 * encryption. Failures of key, random and cipher calls come back as NoiseError, while a missing
 * algorithm or a failed digest goes to base::stop. AeadKey keeps the key and builds one cipher
 * context per direction on first use; later calls just set a new nonce on it. Each direction has
 * its own mutex, so an encryption and a decryption can overlap, but two encryptions under one
 * AeadKey take turns.
 */
#include "wire/crypto.hpp"

#include <korvan/base/result.hpp>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>

namespace korvan::transport::detail {

namespace {

// Transport threads can still be at work while the program exits: a reconnecting connection
// drawing randomness for a relay opening, a dropped client closing in the background. OpenSSL's
// own exit handler would free its locks and tables under them and crash a program that had
// finished its work, so it is never registered; the process's end returns the memory anyway.
// This runs while statics are initialised, before anything else in the program asks OpenSSL for
// anything, because only the first initialisation decides.
[[maybe_unused]] const bool openssl_stays_until_the_process_ends =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Algorithms are fetched once per process: an implicit fetch on every call costs a lookup in the
// provider store, which shows on the per-record path.
EVP_CIPHER* chacha20_poly1305() {
    // The static is initialised once even when threads race here, and the fetched reference is
    // held until the process ends.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (cipher == nullptr) {
        base::stop("OpenSSL provides ChaCha20-Poly1305");
    }
    return cipher;
}

EVP_MD* blake2s_md() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (md == nullptr) {
        base::stop("OpenSSL provides BLAKE2S-256");
    }
    return md;
}

EVP_MAC* hmac_mac() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) {
        base::stop("OpenSSL provides HMAC");
    }
    return mac;
}

// Byte i of the counter goes to iv[4 + i], lowest first, and the leading four bytes stay zero. For
// n = 0x0102, iv[4] is 0x02, iv[5] is 0x01 and the other ten bytes are zero.
std::array<std::uint8_t, 12> noise_nonce(std::uint64_t n) {
    std::array<std::uint8_t, 12> iv{};
    for (std::size_t i = 0; i < 8; ++i) {
        iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    return iv;
}

// OpenSSL's cipher and random calls take int lengths. With a 32-bit int, 2147483648 bytes would
// turn negative in the cast, so such a size goes to base::stop and not to an error return.
int to_int(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        base::stop("a cipher input fits an int");
    }
    return static_cast<int>(size);
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter>;

std::expected<Pkey, NoiseError> private_pkey(const SecretKey32& private_key) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                          private_key.size()));
    if (!key) {
        return std::unexpected(openssl_error("X25519 private key"));
    }
    return key;
}

} // namespace

// ERR_get_error takes the oldest entry of this thread's queue, and the clear drops the rest so
// that a later failure can't report them. With an empty queue the text is just what plus "
// failed". Call it straight after the failing call, before other OpenSSL work adds entries.
NoiseError openssl_error(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return NoiseError{std::string(what) + " failed"};
    }
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return NoiseError{std::string(what) + " failed: " + text};
}

std::expected<void, NoiseError> random_bytes(std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), to_int(out.size())) != 1) {
        return std::unexpected(openssl_error("random generator"));
    }
    return {};
}

std::expected<PublicKey, NoiseError> x25519_public(const SecretKey32& private_key) {
    auto key = private_pkey(private_key);
    if (!key) {
        return std::unexpected(key.error());
    }
    PublicKey public_key{};
    std::size_t length = public_key.size();
    // OpenSSL computes the public half when it imports a private key, so it just has to be read
    // out. length goes in as the buffer size and comes back as the bytes written.
    if (EVP_PKEY_get_raw_public_key(key->get(), public_key.data(), &length) != 1 ||
        length != public_key.size()) {
        return std::unexpected(openssl_error("X25519 public key"));
    }
    return public_key;
}

std::expected<SecretKey32, NoiseError> x25519(const SecretKey32& private_key,
                                              std::span<const std::uint8_t, 32> peer_public) {
    auto key = private_pkey(private_key);
    if (!key) {
        return std::unexpected(key.error());
    }
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                          peer_public.size()));
    if (!peer) {
        return std::unexpected(openssl_error("X25519 peer key"));
    }
    PkeyContext context(EVP_PKEY_CTX_new(key->get(), nullptr));
    SecretKey32 shared;
    std::size_t length = shared.size();
    // OpenSSL refuses a low-order peer key, whose shared secret would be all zeros.
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(context.get(), shared.data(), &length) != 1 || length != shared.size()) {
        return std::unexpected(openssl_error("X25519"));
    }
    return shared;
}

// Hashes the two spans as one stream with no mark between them: "ab" then "c" gives the same hash
// as "a" then "bc". A caller to whom the boundary matters must fix or encode the lengths.
Hash blake2s(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
    Hash out{};
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned int length = 0;
    const bool ok = context != nullptr && EVP_DigestInit_ex(context, blake2s_md(), nullptr) == 1 &&
                    EVP_DigestUpdate(context, first.data(), first.size()) == 1 &&
                    EVP_DigestUpdate(context, second.data(), second.size()) == 1 &&
                    EVP_DigestFinal_ex(context, out.data(), &length) == 1 && length == out.size();
    EVP_MD_CTX_free(context);
    if (!ok) {
        base::stop("BLAKE2s digests its input");
    }
    return out;
}

Hash sha256(std::span<const std::uint8_t> data) {
    Hash out{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != out.size()) {
        base::stop("SHA-256 digests its input");
    }
    return out;
}

SecretKey32 hmac_blake2s(const SecretKey32& key, std::span<const std::uint8_t> first,
                         std::span<const std::uint8_t> second) {
    SecretKey32 out;
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(hmac_mac());
    // The parameter constructor takes a non-const char pointer, hence the local array. Size 0
    // makes OpenSSL measure the string itself, and params merely points at it, so digest has to
    // live through EVP_MAC_init.
    char digest[] = "BLAKE2S-256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    std::size_t length = 0;
    const bool ok =
        context != nullptr && EVP_MAC_init(context, key.data(), key.size(), params) == 1 &&
        EVP_MAC_update(context, first.data(), first.size()) == 1 &&
        EVP_MAC_update(context, second.data(), second.size()) == 1 &&
        EVP_MAC_final(context, out.data(), &length, out.size()) == 1 && length == out.size();
    EVP_MAC_CTX_free(context);
    if (!ok) {
        base::stop("HMAC-BLAKE2s authenticates its input");
    }
    return out;
}

AeadKey::AeadKey(const SecretKey32& key) : key_(key) {}

// Takes neither mutex, so the owner must make sure that no encrypt or decrypt is still running on
// this key.
AeadKey::~AeadKey() {
    // Freeing a context cleanses the key schedule it holds.
    EVP_CIPHER_CTX_free(encrypting_.context);
    EVP_CIPHER_CTX_free(decrypting_.context);
}

// Call with the direction's mutex held, since this reads and sets direction.context. The context
// is stored after the key is accepted; a failed setup frees it and leaves null, so the next call
// tries again. The returned pointer still belongs to the AeadKey.
std::expected<EVP_CIPHER_CTX*, NoiseError> AeadKey::context_for(Direction& direction,
                                                                bool encrypting) const {
    if (direction.context != nullptr) {
        return direction.context;
    }
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr) {
        return std::unexpected(openssl_error("cipher context"));
    }
    const int ok =
        encrypting
            ? EVP_EncryptInit_ex(context, chacha20_poly1305(), nullptr, key_.data(), nullptr)
            : EVP_DecryptInit_ex(context, chacha20_poly1305(), nullptr, key_.data(), nullptr);
    if (ok != 1) {
        EVP_CIPHER_CTX_free(context);
        return std::unexpected(openssl_error("ChaCha20-Poly1305 key"));
    }
    direction.context = context;
    return context;
}

// The caller must not use a nonce for two messages under one key, as ChaCha20-Poly1305 loses its
// protection then. out needs 16 bytes beyond the plaintext: 5 bytes of plaintext fill out[0] to
// out[4] and the tag out[5] to out[20].
std::expected<void, NoiseError> AeadKey::encrypt(std::uint64_t nonce,
                                                 std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::uint8_t* out) const {
    const std::lock_guard lock(encrypting_.mutex);
    auto context = context_for(encrypting_, true);
    if (!context) {
        return std::unexpected(context.error());
    }
    const auto iv = noise_nonce(nonce);
    int length = 0;
    // Passing just the nonce keeps the cipher and key from context_for and starts a new message. A
    // null output marks the associated data, which must go in before the plaintext. The tag exists
    // once Final has run, so it is read last.
    if (EVP_EncryptInit_ex(*context, nullptr, nullptr, nullptr, iv.data()) != 1 ||
        (!ad.empty() &&
         EVP_EncryptUpdate(*context, nullptr, &length, ad.data(), to_int(ad.size())) != 1) ||
        (!plaintext.empty() && EVP_EncryptUpdate(*context, out, &length, plaintext.data(),
                                                 to_int(plaintext.size())) != 1) ||
        EVP_EncryptFinal_ex(*context, out + plaintext.size(), &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(*context, EVP_CTRL_AEAD_GET_TAG, aead_tag_size,
                            out + plaintext.size()) != 1) {
        return std::unexpected(openssl_error("ChaCha20-Poly1305 encryption"));
    }
    return {};
}

std::expected<void, NoiseError> AeadKey::decrypt(std::uint64_t nonce,
                                                 std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> ciphertext,
                                                 std::uint8_t* out) const {
    // This test comes first because the subtraction below would wrap. Exactly 16 bytes is
    // accepted: body is 0 and there is no plaintext to write. With 21 bytes, body is 5.
    if (ciphertext.size() < aead_tag_size) {
        return std::unexpected(NoiseError{"ciphertext is shorter than its tag"});
    }
    const std::size_t body = ciphertext.size() - aead_tag_size;
    const std::lock_guard lock(decrypting_.mutex);
    auto context = context_for(decrypting_, false);
    if (!context) {
        return std::unexpected(context.error());
    }
    const auto iv = noise_nonce(nonce);
    // OpenSSL's control call takes a non-const tag buffer.
    std::array<std::uint8_t, aead_tag_size> tag{};
    std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end(),
              tag.begin());
    int length = 0;
    // The plaintext reaches out before the tag is checked, so callers must not read out until this
    // function has succeeded.
    if (EVP_DecryptInit_ex(*context, nullptr, nullptr, nullptr, iv.data()) != 1 ||
        (!ad.empty() &&
         EVP_DecryptUpdate(*context, nullptr, &length, ad.data(), to_int(ad.size())) != 1) ||
        (body != 0 &&
         EVP_DecryptUpdate(*context, out, &length, ciphertext.data(), to_int(body)) != 1) ||
        EVP_CIPHER_CTX_ctrl(*context, EVP_CTRL_AEAD_SET_TAG, aead_tag_size, tag.data()) != 1) {
        return std::unexpected(openssl_error("ChaCha20-Poly1305 decryption"));
    }
    // An empty plaintext may come with no output buffer at all; Final writes nothing here.
    std::uint8_t scratch = 0;
    if (EVP_DecryptFinal_ex(*context, body == 0 ? &scratch : out + body, &length) != 1) {
        // A mismatch gets its own text, so the queue is emptied here to keep its entries out of a
        // later openssl_error.
        ERR_clear_error();
        // Nothing unauthenticated leaves this function.
        base::secure_wipe(out, body);
        return std::unexpected(NoiseError{"authentication tag mismatch"});
    }
    return {};
}

} // namespace korvan::transport::detail
