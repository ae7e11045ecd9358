/*
 * Wraps the OpenSSL calls for X25519, SHA-256, HKDF and ChaCha20-Poly1305 in functions that work
 * on spans of bytes. Each function creates the OpenSSL objects it needs and frees them on return,
 * so no state is shared between calls. Two outcomes depend on outside data and are reported to the
 * caller: an unusable peer key and a tag that does not match. Other failures go to base::invariant
 * through require.
 */
#include "crypto.hpp"

#include <korvan/base/result.hpp>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

namespace korvan::core::detail {

namespace {

// These deleters let std::unique_ptr free the OpenSSL objects on each way out of a function, early
// returns included.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
struct KdfFree {
    void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
};
struct KdfContextFree {
    void operator()(EVP_KDF_CTX* context) const noexcept { EVP_KDF_CTX_free(context); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL fails these calls only when it runs out of memory or is broken.
void require(bool succeeded, const char* what) {
    base::invariant(succeeded, what);
}

Pkey private_key(std::span<const std::uint8_t, 32> secret) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    require(key != nullptr, "X25519 private key could not be created");
    return key;
}

// OpenSSL takes these lengths as int. Without the check a size of 0x80000000 would turn into a
// negative length.
int aead_length(std::size_t size) {
    base::invariant(size <= 0x7fffffff, "ChaCha20-Poly1305 input is too large");
    return static_cast<int>(size);
}

} // namespace

Key32 x25519_public_key(std::span<const std::uint8_t, x25519_key_size> secret) {
    const Pkey key = private_key(secret);
    Key32 public_key{};
    // Goes in as the room in the buffer and comes back as the number of bytes written, hence the
    // second test against 32.
    std::size_t size = public_key.size();
    require(EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &size) == 1 && size == 32,
            "X25519 public key could not be derived");
    return public_key;
}

std::optional<base::SecretBytes> x25519_shared_secret(std::span<const std::uint8_t, 32> secret,
                                                      std::span<const std::uint8_t, 32> peer) {
    const Pkey own = private_key(secret);
    // This step only wraps the 32 bytes in a key object. Whether the peer key is usable shows in
    // the derivation below.
    const Pkey other(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
    require(other != nullptr, "X25519 public key could not be created");
    std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(EVP_PKEY_CTX_new(own.get(), nullptr));
    require(context != nullptr && EVP_PKEY_derive_init(context.get()) == 1 &&
                EVP_PKEY_derive_set_peer(context.get(), other.get()) == 1,
            "X25519 exchange could not be set up");
    base::SecretBytes shared(32);
    std::size_t size = shared.size();
    // OpenSSL refuses to derive an all-zero secret, which is what a small-order key yields.
    if (EVP_PKEY_derive(context.get(), shared.data(), &size) != 1 || size != 32) {
        return std::nullopt;
    }
    // Checks the result itself as well. An all-zero secret would not depend on our private key, so
    // anyone could compute the keys derived from it.
    if (std::all_of(shared.span().begin(), shared.span().end(),
                    [](std::uint8_t byte) { return byte == 0; })) {
        return std::nullopt;
    }
    return shared;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    require(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) ==
                    1 &&
                size == digest.size(),
            "SHA-256 failed");
    return digest;
}

base::SecretBytes hkdf_sha256(std::span<const std::uint8_t> salt,
                              std::span<const std::uint8_t> input_key,
                              std::span<const std::uint8_t> info) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    require(kdf != nullptr, "HKDF is not available");
    std::unique_ptr<EVP_KDF_CTX, KdfContextFree> context(EVP_KDF_CTX_new(kdf.get()));
    require(context != nullptr, "HKDF context could not be created");
    // An array and not a literal pointer, because the parameter constructor takes a char*. The
    // length 0 passed with it below makes OpenSSL measure the string.
    char digest[] = "SHA256";
    // OSSL_PARAM takes non-const pointers but only reads through them here.
    OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(input_key.data()), input_key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                          const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    // 32 bytes are exactly one SHA-256 output, so the expand step needs a single block. No mode is
    // set above, which leaves HKDF at its default of extract followed by expand.
    base::SecretBytes key(32);
    require(EVP_KDF_derive(context.get(), key.data(), key.size(), parameters) == 1,
            "HKDF-SHA256 failed");
    return key;
}

// The caller must not use a nonce twice with the same key: two texts sealed that way share a key
// stream, and the tag no longer protects them. The text keeps its length, as the tag is stored
// apart from it.
void aead_seal(std::span<const std::uint8_t, aead_key_size> key,
               std::span<const std::uint8_t, aead_nonce_size> nonce,
               std::span<const std::uint8_t> associated, std::span<std::uint8_t> text,
               std::span<std::uint8_t, aead_tag_size> tag) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    int length = 0;
    // The && chain fixes the order OpenSSL needs: key and nonce, associated data, text, final
    // step, tag. A null output pointer marks input as associated data. For a text of 100 bytes the
    // update sets length to 100, and the final step, pointed just past the text, adds nothing
    // because this is a stream cipher. The tag can be read only after that.
    require(context != nullptr &&
                EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                   nonce.data()) == 1 &&
                EVP_EncryptUpdate(context.get(), nullptr, &length, associated.data(),
                                  aead_length(associated.size())) == 1 &&
                EVP_EncryptUpdate(context.get(), text.data(), &length, text.data(),
                                  aead_length(text.size())) == 1 &&
                EVP_EncryptFinal_ex(context.get(), text.data() + length, &length) == 1 &&
                EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, aead_tag_size,
                                    tag.data()) == 1,
            "ChaCha20-Poly1305 sealing failed");
}

bool aead_open(std::span<const std::uint8_t, aead_key_size> key,
               std::span<const std::uint8_t, aead_nonce_size> nonce,
               std::span<const std::uint8_t> associated, std::span<const std::uint8_t> ciphertext,
               std::span<const std::uint8_t, aead_tag_size> tag, std::span<std::uint8_t> out) {
    base::invariant(out.size() == ciphertext.size(), "plaintext buffer has the wrong size");
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    int length = 0;
    std::array<std::uint8_t, aead_tag_size> expected_tag{};
    // The control call takes a non-const pointer, so the tag goes into a local copy.
    std::copy(tag.begin(), tag.end(), expected_tag.begin());
    // OpenSSL decrypts before its final step compares the tag (in constant time), so the
    // plaintext goes to a scratch buffer that reaches `out` only once the tag has matched.
    base::SecretBytes scratch(ciphertext.size() + aead_tag_size);
    // The expected tag is set before the final step, which compares it. A failure in this chain is
    // a library failure; a wrong tag does not show up until later.
    require(context != nullptr &&
                EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                   nonce.data()) == 1 &&
                EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, aead_tag_size,
                                    expected_tag.data()) == 1 &&
                EVP_DecryptUpdate(context.get(), nullptr, &length, associated.data(),
                                  aead_length(associated.size())) == 1 &&
                EVP_DecryptUpdate(context.get(), scratch.data(), &length, ciphertext.data(),
                                  aead_length(ciphertext.size())) == 1,
            "ChaCha20-Poly1305 opening failed");
    int final_length = 0;
    // The one place where altered data, a wrong key or a wrong nonce is noticed. `out` has not
    // been touched at this point.
    if (EVP_DecryptFinal_ex(context.get(), scratch.data() + length, &final_length) != 1) {
        return false;
    }
    std::copy_n(scratch.data(), ciphertext.size(), out.begin());
    return true;
}

} // namespace korvan::core::detail
