/*
 * Checks the Noise handshake and its transport ciphers against recorded vectors, then tests
 * refusals with keys of its own. load_vectors turns JSON entries into Vector values, and
 * run_handshake plays one between an initiator and a responder with fixed ephemerals, so the bytes
 * written must equal those in the file. The finished states yield either stateful ciphers, which
 * count nonces themselves and need messages in order, or stateless transports, which take the
 * nonce from the caller. random_transports supplies such transports without a vector.
 */
#include <korvan/transport/noise/noise.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace korvan::transport::noise {
namespace {

using Buffer = std::vector<std::uint8_t>;

Buffer from_hex(std::string_view hex) {
    Buffer out;
    // Two digits make one byte, so "0aff" gives 10 and 255. The bound i + 1 drops an odd last
    // digit, and an empty string gives an empty buffer.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

SecretKey32 key_from_hex(std::string_view hex) {
    const Buffer bytes = from_hex(hex);
    // The span takes 32 bytes from the pointer without looking at the buffer's size, so the caller
    // must pass at least 64 hex digits. Bytes after the first 32 are ignored.
    return SecretKey32(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// One test case from a vector file. psk and handshake_hash stay unset when the entry lacks them.
// In messages, indexes 0 to 2 are the handshake and those from 3 on are transport messages.
struct Vector {
    std::string source;
    Protocol protocol = Protocol::XX;
    Buffer prologue;
    SecretKey32 init_static, init_ephemeral, resp_static, resp_ephemeral;
    std::optional<SecretKey32> psk;
    std::optional<Buffer> handshake_hash;
    std::vector<std::pair<Buffer, Buffer>> messages; // payload, ciphertext
};

std::vector<Vector> load_vectors() {
    std::vector<Vector> vectors;
    for (const char* file : {"cacophony-xx.json", "snow-xx.json", "noise-c-xx.json"}) {
        std::ifstream in(std::string(KORVAN_NOISE_VECTORS) + "/" + file);
        // If the file cannot be opened, parse gets no input and throws, so a wrong directory fails
        // the test instead of quietly giving fewer vectors. The at() lookups below likewise throw
        // on a missing key.
        const auto json = nlohmann::json::parse(in);
        for (const auto& v : json.at("vectors")) {
            Vector vector;
            vector.source = file;
            // The files do not agree on the key that holds the protocol name, so either one is
            // accepted.
            const std::string name =
                v.contains("protocol_name") ? v.at("protocol_name") : v.at("name");
            // Any name other than XXpsk3 is taken as XX at first; the comparison that follows then
            // reports a third protocol instead of letting it run as XX.
            vector.protocol =
                name == protocol_name(Protocol::XXpsk3) ? Protocol::XXpsk3 : Protocol::XX;
            EXPECT_EQ(name, protocol_name(vector.protocol));
            vector.prologue = from_hex(v.at("init_prologue").get<std::string>());
            vector.init_static = key_from_hex(v.at("init_static").get<std::string>());
            vector.init_ephemeral = key_from_hex(v.at("init_ephemeral").get<std::string>());
            vector.resp_static = key_from_hex(v.at("resp_static").get<std::string>());
            vector.resp_ephemeral = key_from_hex(v.at("resp_ephemeral").get<std::string>());
            // Only the initiator's first psk is read, because run_handshake gives the same one to
            // both sides.
            if (v.contains("init_psks") && !v.at("init_psks").empty()) {
                vector.psk = key_from_hex(v.at("init_psks").at(0).get<std::string>());
            }
            if (v.contains("handshake_hash")) {
                vector.handshake_hash = from_hex(v.at("handshake_hash").get<std::string>());
            }
            for (const auto& m : v.at("messages")) {
                vector.messages.emplace_back(from_hex(m.at("payload").get<std::string>()),
                                             from_hex(m.at("ciphertext").get<std::string>()));
            }
            vectors.push_back(std::move(vector));
        }
    }
    return vectors;
}

struct Pair {
    HandshakeState initiator;
    HandshakeState responder;
};

// Runs the three handshake messages of a vector, checking every ciphertext and payload.
Pair run_handshake(const Vector& v) {
    auto make = [&](Role role) {
        HandshakeConfig config;
        config.protocol = v.protocol;
        config.role = role;
        config.prologue = v.prologue;
        config.local_private_key = role == Role::Initiator ? v.init_static : v.resp_static;
        // Fixed ephemerals make the handshake repeatable. With random ones the ciphertexts would
        // differ on each run and could not be compared with the file.
        config.fixed_ephemeral = role == Role::Initiator ? v.init_ephemeral : v.resp_ephemeral;
        config.psk = v.psk;
        auto state = HandshakeState::create(std::move(config));
        EXPECT_TRUE(state.has_value());
        return std::move(*state);
    };
    Pair pair{make(Role::Initiator), make(Role::Responder)};
    for (std::size_t i = 0; i < 3; ++i) {
        // The initiator sends messages 0 and 2 and the responder sends message 1, the
        // three-message pattern of XX.
        HandshakeState& sender = i % 2 == 0 ? pair.initiator : pair.responder;
        HandshakeState& receiver = i % 2 == 0 ? pair.responder : pair.initiator;
        const auto& [payload, ciphertext] = v.messages[i];
        Buffer message(max_message_size);
        const auto written = sender.write_message(payload, message);
        EXPECT_TRUE(written.has_value()) << "message " << i;
        // The buffer starts at the largest message size and is cut to what was written. A failed
        // write counts as 0 bytes, so the comparison below reports it without reading an absent
        // value.
        message.resize(written.value_or(0));
        EXPECT_EQ(message, ciphertext) << "message " << i;
        Buffer read(max_message_size);
        const auto length = receiver.read_message(message, read);
        EXPECT_TRUE(length.has_value()) << "message " << i;
        read.resize(length.value_or(0));
        EXPECT_EQ(read, payload) << "message " << i;
    }
    EXPECT_TRUE(pair.initiator.is_finished());
    EXPECT_TRUE(pair.responder.is_finished());
    return pair;
}

TEST(NoiseVectors, ReproduceHandshakeHashesAndEveryCiphertext) {
    const auto vectors = load_vectors();
    // Guards against entries vanishing from the files, which would otherwise shrink the coverage
    // while the loop still passed.
    ASSERT_EQ(vectors.size(), 4u);
    bool saw_psk = false;
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.source + " " + std::string(protocol_name(v.protocol)));
        saw_psk = saw_psk || v.psk.has_value();
        Pair stateful = run_handshake(v);
        // The EXPECT checks inside run_handshake do not stop the test, so this does, before
        // ciphers are taken from a handshake that went wrong.
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(stateful.initiator.handshake_hash(), stateful.responder.handshake_hash());
        if (v.handshake_hash) {
            EXPECT_TRUE(std::equal(v.handshake_hash->begin(), v.handshake_hash->end(),
                                   stateful.initiator.handshake_hash().begin()));
        }
        // XX carries both static public keys inside the handshake. Neither side was configured
        // with its peer's key, so a match shows that it was learned from the messages.
        EXPECT_EQ(stateful.initiator.remote_static(), stateful.responder.local_static_public());
        EXPECT_EQ(stateful.responder.remote_static(), stateful.initiator.local_static_public());

        // Transport messages alternate senders as the handshake did: the initiator sends the even
        // ones with the first cipher of the split.
        auto initiator_ciphers = stateful.initiator.split();
        auto responder_ciphers = stateful.responder.split();
        ASSERT_TRUE(initiator_ciphers && responder_ciphers);
        // Since the ephemerals are fixed, a second run ends with the same transport keys as the
        // first. Its states become the stateless transports, while those of the first run were
        // split.
        Pair stateless_pair = run_handshake(v);
        auto initiator_transport = stateless_pair.initiator.into_stateless_transport();
        auto responder_transport = stateless_pair.responder.into_stateless_transport();
        ASSERT_TRUE(initiator_transport && responder_transport);

        // Counts messages per direction, index 0 being the initiator's. Messages 3 and 5 come from
        // the responder with nonces 0 and 1, and message 4 from the initiator with nonce 0.
        std::array<std::uint64_t, 2> sent = {0, 0};
        for (std::size_t i = 3; i < v.messages.size(); ++i) {
            const auto& [payload, ciphertext] = v.messages[i];
            const bool from_initiator = i % 2 == 0;
            CipherState& send_cipher =
                from_initiator ? initiator_ciphers->first : responder_ciphers->second;
            // Both sides get their split in the same order, so the receiver uses the same member
            // of its pair as the sender: first towards the responder, second towards the
            // initiator.
            CipherState& receive_cipher =
                from_initiator ? responder_ciphers->first : initiator_ciphers->second;
            Buffer stateful_out;
            ASSERT_TRUE(send_cipher.encrypt_with_ad({}, payload, stateful_out));
            EXPECT_EQ(stateful_out, ciphertext) << "message " << i;
            Buffer opened;
            ASSERT_TRUE(receive_cipher.decrypt_with_ad({}, stateful_out, opened));
            EXPECT_EQ(opened, payload);

            // Explicit nonce k gives the k-th stateful message of that direction.
            const std::uint64_t k = sent[from_initiator ? 0 : 1]++;
            const StatelessTransport& sender =
                from_initiator ? *initiator_transport : *responder_transport;
            const StatelessTransport& receiver =
                from_initiator ? *responder_transport : *initiator_transport;
            // encrypt gets only a raw pointer for its output, so the buffer must already have room
            // for the payload and the tag. For decrypt the payload size is enough.
            Buffer explicit_out(payload.size() + tag_size);
            ASSERT_TRUE(sender.encrypt(k, payload, explicit_out.data()));
            EXPECT_EQ(explicit_out, ciphertext) << "message " << i;
            Buffer explicit_opened(payload.size());
            ASSERT_TRUE(receiver.decrypt(k, explicit_out, explicit_opened.data()));
            EXPECT_EQ(explicit_opened, payload);
        }
    }
    EXPECT_TRUE(saw_psk);
}

// A fresh pair with random keys, finished and turned into stateless transports.
std::pair<StatelessTransport, StatelessTransport> random_transports(Protocol protocol) {
    auto config = [&](Role role) {
        HandshakeConfig c;
        c.protocol = protocol;
        c.role = role;
        // The static keys are the same on each call, but no fixed ephemeral is set, unlike in
        // run_handshake. Callers can therefore check round trips but not compare with recorded
        // bytes.
        c.local_private_key =
            key_from_hex(role == Role::Initiator
                             ? "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1"
                             : "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893");
        if (protocol == Protocol::XXpsk3) {
            c.psk = SecretKey32();
        }
        return c;
    };
    auto initiator = HandshakeState::create(config(Role::Initiator));
    auto responder = HandshakeState::create(config(Role::Responder));
    EXPECT_TRUE(initiator && responder);
    Buffer message(max_message_size), payload(max_message_size);
    for (int i = 0; i < 3; ++i) {
        HandshakeState& sender = i % 2 == 0 ? *initiator : *responder;
        HandshakeState& receiver = i % 2 == 0 ? *responder : *initiator;
        const auto written = sender.write_message({}, message);
        EXPECT_TRUE(written.has_value());
        // The buffer keeps its full size between messages, so only the part just written is passed
        // on. Leftover bytes behind it would be taken as ciphertext and fail the tag.
        EXPECT_TRUE(receiver.read_message(std::span(message).first(*written), payload));
    }
    return {std::move(*initiator->into_stateless_transport()),
            std::move(*responder->into_stateless_transport())};
}

TEST(StatelessTransport, DecryptsOutOfOrderAndTwiceButRefusesAFlippedBit) {
    auto [initiator, responder] = random_transports(Protocol::XX);
    const Buffer frame = {'f', 'r', 'a', 'm', 'e'};
    std::map<std::uint64_t, Buffer> records;
    for (std::uint64_t n : {3, 4, 5}) {
        Buffer record(frame.size() + tag_size);
        ASSERT_TRUE(initiator.encrypt(n, frame, record.data()));
        records[n] = record;
    }
    // Nonce 4 opens twice because the transport does not remember which nonces it has seen. A
    // caller that must reject repeats has to track them itself.
    for (std::uint64_t n : {5, 3, 4, 4}) {
        Buffer out(frame.size());
        ASSERT_TRUE(responder.decrypt(n, records[n], out.data())) << n;
        EXPECT_EQ(out, frame);
    }
    Buffer out(frame.size());
    EXPECT_FALSE(responder.decrypt(4, records[3], out.data())) << "wrong nonce";
    // Works on a copy, as the own-direction check below needs records[3] intact to show that the
    // key alone causes the refusal.
    Buffer flipped = records[3];
    flipped[1] ^= 0x01;
    EXPECT_FALSE(responder.decrypt(3, flipped, out.data()));
    EXPECT_FALSE(initiator.decrypt(3, records[3], out.data())) << "own direction";

    // The largest nonce is reserved in both directions.
    Buffer record(frame.size() + tag_size);
    EXPECT_FALSE(initiator.encrypt(reserved_nonce, frame, record.data()));
    EXPECT_FALSE(responder.decrypt(reserved_nonce, record, out.data()));

    // An empty frame is a bare tag.
    Buffer tag_only(tag_size);
    ASSERT_TRUE(responder.encrypt(0, {}, tag_only.data()));
    // An empty frame has no plaintext to write, so a null output pointer is accepted here.
    EXPECT_TRUE(initiator.decrypt(0, tag_only, nullptr));
}

TEST(NoiseHandshake, RefusesAWrongPskAndMessagesOutOfTurn) {
    auto config = [](Role role, std::uint8_t psk_byte) {
        HandshakeConfig c;
        c.protocol = Protocol::XXpsk3;
        c.role = role;
        c.local_private_key = SecretKey32();
        c.local_private_key.data()[0] = role == Role::Initiator ? 1 : 2;
        c.psk = SecretKey32();
        c.psk->data()[0] = psk_byte;
        return c;
    };
    // The psks differ in their first byte. XXpsk3 mixes the psk in only during the third message,
    // so the first two pass on both sides and the mismatch shows at the last read.
    auto initiator = HandshakeState::create(config(Role::Initiator, 1));
    auto responder = HandshakeState::create(config(Role::Responder, 2));
    ASSERT_TRUE(initiator && responder);
    Buffer message(max_message_size), payload(max_message_size);
    // The refused write must leave the responder usable, since the same object goes on to read the
    // first message below.
    EXPECT_FALSE(responder->write_message({}, message)) << "the initiator speaks first";
    auto written = initiator->write_message({}, message);
    ASSERT_TRUE(written);
    // psk handshakes also key the cipher with e, so even the empty first payload carries a tag.
    EXPECT_EQ(*written, 48u);
    ASSERT_TRUE(responder->read_message(std::span(message).first(*written), payload));
    written = responder->write_message({}, message);
    ASSERT_TRUE(initiator->read_message(std::span(message).first(*written), payload));
    written = initiator->write_message({}, message);
    // The initiator cannot notice the mismatch, so its write succeeds; the responder finds it when
    // the payload's tag does not verify.
    ASSERT_TRUE(written);
    EXPECT_FALSE(responder->read_message(std::span(message).first(*written), payload));

    // XXpsk3 without a psk is refused at creation, before any message is exchanged.
    HandshakeConfig missing;
    missing.protocol = Protocol::XXpsk3;
    EXPECT_FALSE(HandshakeState::create(std::move(missing)));
}

} // namespace
} // namespace korvan::transport::noise
