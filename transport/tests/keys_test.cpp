/*
 * Pins the output and error texts of the static key helpers: key derivation against a published
 * vector, fingerprints, strict decoding of 32-byte keys, and the refusal to read secret files. The
 * decoding test runs the public key decoder and the invitation secret decoder over the same
 * inputs, because both must accept, refuse and word their errors alike.
 */
#include <korvan/base/hex.hpp>
#include <korvan/transport/wire/keys.hpp>

#include <gtest/gtest.h>

#include <numeric>

namespace korvan::transport {
namespace {

TEST(StaticKeys, PublicKeyFollowsFromThePrivateKey) {
    auto generated = StaticKeypair::generate();
    ASSERT_TRUE(generated.has_value());
    const StaticKeypair rebuilt = StaticKeypair::from_private(generated->private_key);
    EXPECT_EQ(rebuilt.public_key, generated->public_key);
    EXPECT_EQ(generated->private_key.debug_string(), "SecretArray([REDACTED])");

    // RFC 7748 section 6.1: Alice's scalar is stored as drawn, and the multiplication clamps it.
    const std::uint8_t alice[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d,
                                    0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
                                    0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a,
                                    0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
    const StaticKeypair known = StaticKeypair::from_private(SecretKey32(std::span(alice)));
    // Clamping clears the low three bits, which would turn 0x77 into 0x70. Finding 0x77 shows that
    // the stored key was left unclamped.
    EXPECT_EQ(known.private_key.data()[0], 0x77);
    EXPECT_EQ(base::to_hex(known.public_key),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(StaticKeys, FingerprintIsTheFirstHalfOfTheDigestInBase64url) {
    PublicKey32 counting{};
    std::iota(counting.begin(), counting.end(), 0);
    // The first 16 of the 32 digest bytes make 128 bits, so 22 characters of 6 bits hold them
    // without padding.
    EXPECT_EQ(key_fingerprint(counting), "Yw3NKWbEM2aRElRIu7JbTw");
    // Random keys give about 1400 characters in total, enough to make - and _ all but certain to
    // turn up; the standard alphabet would show + or / there.
    for (int i = 0; i < 64; ++i) {
        auto keypair = StaticKeypair::generate();
        const std::string fingerprint = key_fingerprint(keypair->public_key);
        ASSERT_EQ(fingerprint.size(), 22u);
        EXPECT_EQ(
            fingerprint.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789-_"),
            std::string::npos);
    }
}

TEST(StaticKeys, DecodeKey32IsStrict) {
    // The bytes 0 to 31 in 43 characters. The last character carries four data bits and two spare
    // bits that must be zero, which the row ending in B breaks.
    const std::string valid = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
    struct Case {
        std::string text;
        std::string error; // empty: decodes
        bool base64;       // the error is a codec error, not a length error
    };
    const std::vector<Case> cases = {
        {valid, "", false},
        {valid.substr(0, 42) + "B", "", true},
        {valid + "=", "", true},
        {"+" + valid.substr(1), "", true},
        {valid.substr(0, 20) + " " + valid.substr(21), "", true},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg",
         "invalid identity state: key is 31 bytes, expected 32", false},
        {"", "invalid identity state: key is 0 bytes, expected 32", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto key = decode_key32(c.text);
        const auto secret = decode_invitation_secret(c.text);
        // An empty error text alone does not mean success: rows with a codec error leave it empty
        // as well, so the flag has to be tested too.
        if (c.error.empty() && !c.base64) {
            ASSERT_TRUE(key.has_value());
            EXPECT_EQ((*key)[31], 31);
            ASSERT_TRUE(secret.has_value());
            EXPECT_TRUE(std::equal(key->begin(), key->end(), secret->data()));
            continue;
        }
        ASSERT_FALSE(key.has_value());
        ASSERT_FALSE(secret.has_value());
        if (c.base64) {
            EXPECT_TRUE(key.error().is<IdentityError::Base64>());
            EXPECT_TRUE(to_string(key.error()).starts_with("identity key encoding failed: "));
        } else {
            EXPECT_TRUE(key.error().is<IdentityError::Invalid>());
            EXPECT_EQ(to_string(key.error()), c.error);
        }
        EXPECT_EQ(to_string(secret.error()), to_string(key.error()));
    }
}

TEST(StaticKeys, OwnerOnlySecretFilesAreNotOffered) {
    const auto secret = read_owner_only_secret("/etc/hostname");
    ASSERT_FALSE(secret.has_value());
    EXPECT_EQ(secret.error().kind, "Unsupported");
    EXPECT_EQ(to_string(secret.error()), "owner-only secret files require Unix");
}

} // namespace
} // namespace korvan::transport
