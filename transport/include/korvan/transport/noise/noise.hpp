#pragma once

// The Noise protocol framework (revision 34) for the two protocols the transport speaks,
// Noise_XX_25519_ChaChaPoly_BLAKE2s and Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s: CipherState,
// SymmetricState and HandshakeState for either role, and the stateless transport state in which
// every record carries its own nonce.

#include <korvan/transport/wire/errors.hpp>
#include <korvan/transport/wire/secret_array.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace korvan::transport::detail {
class AeadKey;
}

namespace korvan::transport::noise {

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t max_message_size = 65535;
// Noise reserves the largest nonce: no message is ever sent or accepted under it.
inline constexpr std::uint64_t reserved_nonce = ~std::uint64_t{0};

using PublicKey = std::array<std::uint8_t, 32>;
using HandshakeHash = std::array<std::uint8_t, 32>;

enum class Protocol : std::uint8_t {
    XX,     // Noise_XX_25519_ChaChaPoly_BLAKE2s
    XXpsk3, // Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s
};
std::string_view protocol_name(Protocol protocol);

enum class Role : std::uint8_t { Initiator, Responder };

// A key with a counting nonce. Without a key, encryption passes the plaintext through.
class CipherState {
public:
    CipherState();
    ~CipherState();
    CipherState(CipherState&&) noexcept;
    CipherState& operator=(CipherState&&) noexcept;

    void initialize_key(const SecretKey32& key);
    bool has_key() const { return key_ != nullptr; }
    void set_nonce(std::uint64_t nonce) { nonce_ = nonce; }
    std::uint64_t nonce() const { return nonce_; }

    // Appends the ciphertext (plaintext + 16 tag bytes when keyed) to `out`.
    std::expected<void, NoiseError> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                    std::span<const std::uint8_t> plaintext,
                                                    std::vector<std::uint8_t>& out);
    // Appends the plaintext to `out`; on failure `out` is left as it was.
    std::expected<void, NoiseError> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                    std::span<const std::uint8_t> ciphertext,
                                                    std::vector<std::uint8_t>& out);

private:
    std::unique_ptr<detail::AeadKey> key_;
    std::uint64_t nonce_ = 0;
};

// The transport state after a finished handshake, used only with explicit nonces. It is never
// changed after it is made, so any number of tasks may encrypt and decrypt at once.
class StatelessTransport {
public:
    StatelessTransport(const SecretKey32& send_key, const SecretKey32& receive_key);
    ~StatelessTransport();
    StatelessTransport(StatelessTransport&&) noexcept;
    StatelessTransport& operator=(StatelessTransport&&) noexcept;

    // Writes plaintext.size() + 16 bytes to `out`.
    std::expected<void, NoiseError>
    encrypt(std::uint64_t nonce, std::span<const std::uint8_t> plaintext, std::uint8_t* out) const;
    // Writes ciphertext.size() - 16 bytes to `out`.
    std::expected<void, NoiseError>
    decrypt(std::uint64_t nonce, std::span<const std::uint8_t> ciphertext, std::uint8_t* out) const;

private:
    std::unique_ptr<detail::AeadKey> send_;
    std::unique_ptr<detail::AeadKey> receive_;
};

struct HandshakeConfig {
    Protocol protocol = Protocol::XX;
    Role role = Role::Initiator;
    std::span<const std::uint8_t> prologue;
    SecretKey32 local_private_key;
    // Required for XXpsk3, refused for XX.
    std::optional<SecretKey32> psk;
    // A fixed ephemeral key instead of a fresh random one: only for reproducing published test
    // vectors.
    std::optional<SecretKey32> fixed_ephemeral;
};

class HandshakeState {
public:
    static std::expected<HandshakeState, NoiseError> create(HandshakeConfig config);
    ~HandshakeState();
    HandshakeState(HandshakeState&&) noexcept;
    HandshakeState& operator=(HandshakeState&&) noexcept;

    // Writes the next handshake message, its payload encrypted where the pattern allows, to
    // `out` and gives its length. `out` must hold the whole message.
    std::expected<std::size_t, NoiseError> write_message(std::span<const std::uint8_t> payload,
                                                         std::span<std::uint8_t> out);
    // Reads the next handshake message and writes its payload to `payload_out`, giving the
    // payload's length.
    std::expected<std::size_t, NoiseError> read_message(std::span<const std::uint8_t> message,
                                                        std::span<std::uint8_t> payload_out);

    bool is_finished() const;
    bool is_my_turn() const;
    Role role() const { return role_; }
    const std::optional<PublicKey>& remote_static() const { return remote_static_; }
    const PublicKey& local_static_public() const { return local_static_public_; }
    const HandshakeHash& handshake_hash() const { return hash_; }

    // The two cipher states of the split, in Noise's order: the initiator sends with the first.
    std::expected<std::pair<CipherState, CipherState>, NoiseError> split();
    // The split as a stateless transport for this side: it sends with its own direction's key.
    std::expected<StatelessTransport, NoiseError> into_stateless_transport();

private:
    HandshakeState() = default;
    void mix_hash(std::span<const std::uint8_t> data);
    void mix_key(std::span<const std::uint8_t> input_key_material);
    void mix_key_and_hash(std::span<const std::uint8_t> input_key_material);
    std::expected<void, NoiseError> encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                     std::vector<std::uint8_t>& out);
    std::expected<void, NoiseError> decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                                     std::vector<std::uint8_t>& out);
    // MixKey of the DH of a local and a remote key, each the ephemeral or the static one.
    std::expected<void, NoiseError> mix_dh(bool local_ephemeral, bool remote_ephemeral);

    Protocol protocol_ = Protocol::XX;
    Role role_ = Role::Initiator;
    std::size_t message_index_ = 0;
    bool split_taken_ = false;

    // The symmetric state.
    CipherState cipher_;
    SecretKey32 chaining_key_;
    HandshakeHash hash_{};

    SecretKey32 local_static_;
    PublicKey local_static_public_{};
    std::optional<SecretKey32> local_ephemeral_;
    PublicKey local_ephemeral_public_{};
    std::optional<SecretKey32> fixed_ephemeral_;
    std::optional<PublicKey> remote_static_;
    std::optional<PublicKey> remote_ephemeral_;
    std::optional<SecretKey32> psk_;
};

} // namespace korvan::transport::noise
