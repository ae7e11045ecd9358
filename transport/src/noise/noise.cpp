/*
 * Runs the Noise XX and XXpsk3 handshakes and derives transport keys from them.
 * HandshakeState::create seeds hash_ and chaining_key_; write_message and read_message then walk
 * the same token table, so both peers feed the same bytes into that state in the same order. Each
 * DH or psk token gives cipher_ a new key, which seals what follows it. After the third message,
 * split or into_stateless_transport expands the last chaining key into one key per direction.
 * CipherState counts its own nonces, while StatelessTransport takes them from its caller.
 */
#include "wire/crypto.hpp"

#include <korvan/transport/noise/noise.hpp>

#include <algorithm>

namespace korvan::transport::noise {

namespace {

enum class Token : std::uint8_t { E, S, EE, ES, SE, Psk };

struct MessagePattern {
    std::array<Token, 4> tokens{};
    // Bounds the token loops. Slots past count are zero, which reads as Token::E, so a loop over
    // the whole array would run the e token again.
    std::size_t count = 0;
};

// XX:      -> e / <- e, ee, s, es / -> s, se
// XXpsk3:  the same, with psk at the end of the third message.
constexpr std::array<MessagePattern, 3> xx_messages = {{
    {{Token::E}, 1},
    {{Token::E, Token::EE, Token::S, Token::ES}, 4},
    {{Token::S, Token::SE}, 2},
}};
constexpr std::array<MessagePattern, 3> xxpsk3_messages = {{
    {{Token::E}, 1},
    {{Token::E, Token::EE, Token::S, Token::ES}, 4},
    {{Token::S, Token::SE, Token::Psk}, 3},
}};

const std::array<MessagePattern, 3>& messages_of(Protocol protocol) {
    return protocol == Protocol::XXpsk3 ? xxpsk3_messages : xx_messages;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Noise's HKDF with HMAC-BLAKE2s, giving two or three outputs.
struct HkdfOutputs {
    SecretKey32 first;
    SecretKey32 second;
    SecretKey32 third;
};

// Each output is an HMAC under temp_key over the previous output followed by a counter byte, so
// the second depends on the first and the third on the second. With two outputs, third stays as
// default-constructed. The input may be empty, as in split.
HkdfOutputs hkdf(const SecretKey32& chaining_key, std::span<const std::uint8_t> input,
                 std::size_t outputs) {
    const SecretKey32 temp_key = detail::hmac_blake2s(chaining_key, input);
    HkdfOutputs out;
    const std::uint8_t one = 0x01, two = 0x02, three = 0x03;
    out.first = detail::hmac_blake2s(temp_key, {&one, 1});
    out.second = detail::hmac_blake2s(temp_key, out.first.span(), {&two, 1});
    if (outputs == 3) {
        out.third = detail::hmac_blake2s(temp_key, out.second.span(), {&three, 1});
    }
    return out;
}

// Which keys a DH token uses on this side: {local key is ephemeral, remote key is ephemeral}.
// "es" is the initiator's ephemeral with the responder's static, "se" the other way round.
std::pair<bool, bool> dh_sides(Token token, Role role) {
    const bool initiator = role == Role::Initiator;
    switch (token) {
    case Token::ES:
        return {initiator, !initiator};
    case Token::SE:
        return {!initiator, initiator};
    default:
        return {true, true};
    }
}

NoiseError out_of_order() {
    return NoiseError{"handshake message out of order"};
}

} // namespace

std::string_view protocol_name(Protocol protocol) {
    return protocol == Protocol::XXpsk3 ? "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s"
                                        : "Noise_XX_25519_ChaChaPoly_BLAKE2s";
}

// CipherState

CipherState::CipherState() = default;
// Defaulted here, where wire/crypto.hpp is included, because destroying a unique_ptr to
// detail::AeadKey needs the complete type.
CipherState::~CipherState() = default;
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;

// A new key restarts the count at 0. Installing a key that was already in use would repeat nonces
// under it.
void CipherState::initialize_key(const SecretKey32& key) {
    key_ = std::make_unique<detail::AeadKey>(key);
    nonce_ = 0;
}

// Appends to out, so that write_message can build one message over several calls. Without a key
// the plaintext is appended as it is and no nonce is spent, which is how the first XX payload
// travels.
std::expected<void, NoiseError>
CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                             std::span<const std::uint8_t> plaintext,
                             std::vector<std::uint8_t>& out) {
    if (!key_) {
        out.insert(out.end(), plaintext.begin(), plaintext.end());
        return {};
    }
    // Refused before use, so the counter stops here instead of wrapping round to nonces already
    // spent.
    if (nonce_ == reserved_nonce) {
        return std::unexpected(NoiseError{"nonce exhausted"});
    }
    const std::size_t start = out.size();
    out.resize(start + plaintext.size() + tag_size);
    if (auto encrypted = key_->encrypt(nonce_, ad, plaintext, out.data() + start); !encrypted) {
        out.resize(start);
        return encrypted;
    }
    ++nonce_;
    return {};
}

// nonce_ moves on only after a successful decryption, so a rejected ciphertext leaves the count in
// step with the sender's and out at its old length.
std::expected<void, NoiseError>
CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                             std::span<const std::uint8_t> ciphertext,
                             std::vector<std::uint8_t>& out) {
    if (!key_) {
        out.insert(out.end(), ciphertext.begin(), ciphertext.end());
        return {};
    }
    if (nonce_ == reserved_nonce) {
        return std::unexpected(NoiseError{"nonce exhausted"});
    }
    // Keeps the subtraction below from wrapping. A ciphertext of exactly tag_size bytes passes and
    // opens to an empty plaintext.
    if (ciphertext.size() < tag_size) {
        return std::unexpected(NoiseError{"ciphertext is shorter than its tag"});
    }
    const std::size_t start = out.size();
    out.resize(start + ciphertext.size() - tag_size);
    if (auto decrypted = key_->decrypt(nonce_, ad, ciphertext, out.data() + start); !decrypted) {
        out.resize(start);
        return decrypted;
    }
    ++nonce_;
    return {};
}

// StatelessTransport

StatelessTransport::StatelessTransport(const SecretKey32& send_key, const SecretKey32& receive_key)
    : send_(std::make_unique<detail::AeadKey>(send_key)),
      receive_(std::make_unique<detail::AeadKey>(receive_key)) {}
StatelessTransport::~StatelessTransport() = default;
StatelessTransport::StatelessTransport(StatelessTransport&&) noexcept = default;
StatelessTransport& StatelessTransport::operator=(StatelessTransport&&) noexcept = default;

// Keeps no counter: the caller picks the nonce and must not use one twice under the same key. out
// needs room for the plaintext plus tag_size bytes.
std::expected<void, NoiseError> StatelessTransport::encrypt(std::uint64_t nonce,
                                                            std::span<const std::uint8_t> plaintext,
                                                            std::uint8_t* out) const {
    if (nonce == reserved_nonce) {
        return std::unexpected(NoiseError{"nonce is reserved"});
    }
    return send_->encrypt(nonce, {}, plaintext, out);
}

std::expected<void, NoiseError>
StatelessTransport::decrypt(std::uint64_t nonce, std::span<const std::uint8_t> ciphertext,
                            std::uint8_t* out) const {
    if (nonce == reserved_nonce) {
        return std::unexpected(NoiseError{"nonce is reserved"});
    }
    return receive_->decrypt(nonce, {}, ciphertext, out);
}

// HandshakeState

HandshakeState::~HandshakeState() = default;
HandshakeState::HandshakeState(HandshakeState&&) noexcept = default;
HandshakeState& HandshakeState::operator=(HandshakeState&&) noexcept = default;

// A psk must be present exactly when the protocol is XXpsk3. The token loops rely on this: they
// dereference psk_ at Token::Psk, and its presence decides whether an ephemeral key is also mixed
// into the cipher key.
std::expected<HandshakeState, NoiseError> HandshakeState::create(HandshakeConfig config) {
    if (config.protocol == Protocol::XXpsk3 && !config.psk) {
        return std::unexpected(NoiseError{"XXpsk3 needs a pre-shared key"});
    }
    if (config.protocol == Protocol::XX && config.psk) {
        return std::unexpected(NoiseError{"XX takes no pre-shared key"});
    }
    HandshakeState state;
    state.protocol_ = config.protocol;
    state.role_ = config.role;
    state.local_static_ = config.local_private_key;
    auto public_key = detail::x25519_public(state.local_static_);
    if (!public_key) {
        return std::unexpected(public_key.error());
    }
    state.local_static_public_ = *public_key;
    state.psk_ = std::move(config.psk);
    state.fixed_ephemeral_ = std::move(config.fixed_ephemeral);

    // InitializeSymmetric: a name longer than the hash is hashed, a shorter one zero-padded.
    const std::string_view name = protocol_name(config.protocol);
    // The names are 33 and 37 characters long, so against a 32-byte BLAKE2s hash both are hashed.
    if (name.size() <= state.hash_.size()) {
        std::copy(name.begin(), name.end(), state.hash_.begin());
    } else {
        state.hash_ = detail::blake2s(bytes_of(name));
    }
    // Taken before the prologue is mixed in, so the prologue reaches only hash_. Peers with
    // different prologues fail at the first authenticated decryption, since hash_ is its
    // associated data.
    state.chaining_key_.assign(state.hash_);
    state.mix_hash(config.prologue);
    return state;
}

bool HandshakeState::is_finished() const {
    return message_index_ >= messages_of(protocol_).size();
}

// Messages 0 and 2 belong to the initiator and message 1 to the responder. Once the handshake is
// finished this is false for both, so read_message has to check is_finished as well.
bool HandshakeState::is_my_turn() const {
    const bool initiator_sends = message_index_ % 2 == 0;
    return !is_finished() && initiator_sends == (role_ == Role::Initiator);
}

void HandshakeState::mix_hash(std::span<const std::uint8_t> data) {
    hash_ = detail::blake2s(hash_, data);
}

void HandshakeState::mix_key(std::span<const std::uint8_t> input_key_material) {
    HkdfOutputs out = hkdf(chaining_key_, input_key_material, 2);
    chaining_key_ = out.first;
    cipher_.initialize_key(out.second);
}

// The middle output goes into hash_, so a peer with another psk ends up with a different hash as
// well as a different key, and the payload that follows does not decrypt.
void HandshakeState::mix_key_and_hash(std::span<const std::uint8_t> input_key_material) {
    HkdfOutputs out = hkdf(chaining_key_, input_key_material, 3);
    chaining_key_ = out.first;
    mix_hash(out.second.span());
    cipher_.initialize_key(out.third);
}

// hash_ as it stands before this step is the associated data, which ties the ciphertext to the
// transcript so far; only then is the ciphertext mixed in. start skips bytes that earlier tokens
// have already hashed.
std::expected<void, NoiseError>
HandshakeState::encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                 std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    if (auto encrypted = cipher_.encrypt_with_ad(hash_, plaintext, out); !encrypted) {
        return encrypted;
    }
    mix_hash(std::span(out).subspan(start));
    return {};
}

// Mixes in the ciphertext, as the sender did, and not the opened plaintext. hash_ must not change
// before decryption, which needs its old value.
std::expected<void, NoiseError>
HandshakeState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                 std::vector<std::uint8_t>& out) {
    if (auto decrypted = cipher_.decrypt_with_ad(hash_, ciphertext, out); !decrypted) {
        return decrypted;
    }
    mix_hash(ciphertext);
    return {};
}

// The peer's keys stay empty until a message delivers them, so a DH token that comes too early
// gets an error instead of dereferencing an empty optional.
std::expected<void, NoiseError> HandshakeState::mix_dh(bool local_ephemeral,
                                                       bool remote_ephemeral) {
    const std::optional<PublicKey>& remote = remote_ephemeral ? remote_ephemeral_ : remote_static_;
    if (!remote || (local_ephemeral && !local_ephemeral_)) {
        return std::unexpected(NoiseError{"a key for a DH token is missing"});
    }
    auto shared = detail::x25519(local_ephemeral ? *local_ephemeral_ : local_static_, *remote);
    if (!shared) {
        return std::unexpected(shared.error());
    }
    mix_key(shared->span());
    return {};
}

// Builds the message in a local vector and copies it last, so out is untouched on an error. The
// second message, for example, has 32 bytes of ephemeral key, 32 + 16 of sealed static key and a
// 16-byte payload tag: 96 bytes plus the payload.
std::expected<std::size_t, NoiseError>
HandshakeState::write_message(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
    if (!is_my_turn()) {
        return std::unexpected(out_of_order());
    }
    const MessagePattern& pattern = messages_of(protocol_)[message_index_];
    std::vector<std::uint8_t> message;
    message.reserve(std::min(payload.size() + 128, max_message_size));
    for (std::size_t i = 0; i < pattern.count; ++i) {
        std::expected<void, NoiseError> step;
        switch (pattern.tokens[i]) {
        case Token::E: {
            local_ephemeral_.emplace();
            if (fixed_ephemeral_) {
                *local_ephemeral_ = *fixed_ephemeral_;
            } else if (auto random = detail::random_bytes(local_ephemeral_->span()); !random) {
                return std::unexpected(random.error());
            }
            auto public_key = detail::x25519_public(*local_ephemeral_);
            if (!public_key) {
                return std::unexpected(public_key.error());
            }
            local_ephemeral_public_ = *public_key;
            message.insert(message.end(), public_key->begin(), public_key->end());
            mix_hash(*public_key);
            // Noise's psk handshakes also key the cipher from the ephemeral public key. The first
            // XXpsk3 payload is therefore already sealed: an empty one makes a 48-byte message,
            // where XX sends 32.
            if (psk_) {
                mix_key(*public_key);
            }
            break;
        }
        case Token::S:
            step = encrypt_and_hash(local_static_public_, message);
            break;
        case Token::EE:
        case Token::ES:
        case Token::SE: {
            const auto [local_ephemeral, remote_ephemeral] = dh_sides(pattern.tokens[i], role_);
            step = mix_dh(local_ephemeral, remote_ephemeral);
            break;
        }
        case Token::Psk:
            mix_key_and_hash(psk_->span());
            break;
        }
        if (!step) {
            return std::unexpected(step.error());
        }
    }
    if (auto encrypted = encrypt_and_hash(payload, message); !encrypted) {
        return std::unexpected(encrypted.error());
    }
    if (message.size() > max_message_size || message.size() > out.size()) {
        return std::unexpected(NoiseError{"handshake message does not fit its buffer"});
    }
    std::copy(message.begin(), message.end(), out.begin());
    ++message_index_;
    return message.size();
}

// Repeats each hash and key step of write_message in the same order, so a change to one has to be
// matched in the other.
std::expected<std::size_t, NoiseError>
HandshakeState::read_message(std::span<const std::uint8_t> message,
                             std::span<std::uint8_t> payload_out) {
    if (is_finished() || is_my_turn()) {
        return std::unexpected(out_of_order());
    }
    if (message.size() > max_message_size) {
        return std::unexpected(NoiseError{"handshake message is too long"});
    }
    const MessagePattern& pattern = messages_of(protocol_)[message_index_];
    std::size_t position = 0;
    auto take = [&](std::size_t length) -> std::optional<std::span<const std::uint8_t>> {
        // position never passes message.size(), so this subtraction cannot wrap.
        if (message.size() - position < length) {
            return std::nullopt;
        }
        auto part = message.subspan(position, length);
        position += length;
        return part;
    };
    for (std::size_t i = 0; i < pattern.count; ++i) {
        std::expected<void, NoiseError> step;
        switch (pattern.tokens[i]) {
        case Token::E: {
            const auto key = take(32);
            if (!key) {
                return std::unexpected(NoiseError{"handshake message is truncated"});
            }
            PublicKey remote{};
            std::copy(key->begin(), key->end(), remote.begin());
            remote_ephemeral_ = remote;
            mix_hash(remote);
            if (psk_) {
                mix_key(remote);
            }
            break;
        }
        case Token::S: {
            // In both patterns ee has run by now, so a key is set and this takes 32 + 16 = 48
            // bytes.
            const auto sealed = take(32 + (cipher_.has_key() ? tag_size : 0));
            if (!sealed) {
                return std::unexpected(NoiseError{"handshake message is truncated"});
            }
            std::vector<std::uint8_t> opened;
            step = decrypt_and_hash(*sealed, opened);
            // remote_static_ is set only from bytes that passed decryption, so no later DH runs on
            // a rejected key.
            if (step) {
                PublicKey remote{};
                std::copy(opened.begin(), opened.end(), remote.begin());
                remote_static_ = remote;
            }
            break;
        }
        case Token::EE:
        case Token::ES:
        case Token::SE: {
            const auto [local_ephemeral, remote_ephemeral] = dh_sides(pattern.tokens[i], role_);
            step = mix_dh(local_ephemeral, remote_ephemeral);
            break;
        }
        case Token::Psk:
            mix_key_and_hash(psk_->span());
            break;
        }
        if (!step) {
            return std::unexpected(step.error());
        }
    }
    // Whatever the tokens did not take is the payload, together with its tag once a key is set.
    std::vector<std::uint8_t> payload;
    if (auto decrypted = decrypt_and_hash(message.subspan(position), payload); !decrypted) {
        return std::unexpected(decrypted.error());
    }
    if (payload.size() > payload_out.size()) {
        return std::unexpected(NoiseError{"handshake payload does not fit its buffer"});
    }
    std::copy(payload.begin(), payload.end(), payload_out.begin());
    ++message_index_;
    return payload.size();
}

// Both sides get the pair in the same order, whatever their role: first is for initiator to
// responder, second for the way back. split_taken_ is shared with into_stateless_transport, so
// whichever succeeds first is the only one to hand out keys.
std::expected<std::pair<CipherState, CipherState>, NoiseError> HandshakeState::split() {
    if (!is_finished() || split_taken_) {
        return std::unexpected(NoiseError{"handshake is not finished"});
    }
    split_taken_ = true;
    HkdfOutputs keys = hkdf(chaining_key_, {}, 2);
    std::pair<CipherState, CipherState> states;
    states.first.initialize_key(keys.first);
    states.second.initialize_key(keys.second);
    chaining_key_.wipe();
    return states;
}

std::expected<StatelessTransport, NoiseError> HandshakeState::into_stateless_transport() {
    if (!is_finished() || split_taken_) {
        return std::unexpected(NoiseError{"handshake is not finished"});
    }
    split_taken_ = true;
    HkdfOutputs keys = hkdf(chaining_key_, {}, 2);
    chaining_key_.wipe();
    // The initiator sends with the first key and the responder receives with it, so the swap makes
    // each side's send key the other's receive key.
    if (role_ == Role::Initiator) {
        return StatelessTransport(keys.first, keys.second);
    }
    return StatelessTransport(keys.second, keys.first);
}

} // namespace korvan::transport::noise
