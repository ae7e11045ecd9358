/*
 * Checks that an invitation link sealed to a device's public key opens only with that device's
 * secret and the same pairing id. One test compares sealing and opening with a stored vector, and
 * another reruns the script that writes it; the rest cover fresh randomness, altered bytes and
 * size limits. The helpers at the top supply secrets and load the vector. Failures to open are all
 * compared with the single error unopenable, so the reason for a refusal must not show in it.
 */
#include "printers.hpp"

#include <korvan/base/base64.hpp>
#include <korvan/base/hex.hpp>
#include <korvan/core/invite.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

namespace korvan::core {
namespace {

const std::string vectors = KORVAN_CORE_VECTORS;

// The hex must be valid, since the decoded result is used without a check.
base::SecretBytes secret_from_hex(std::string_view hex) {
    return base::SecretBytes(*base::from_hex(hex));
}

// The bytes are fixed, not random: a fill of 1 gives 1, 2, up to 32. Different fills stand for
// different devices.
base::SecretBytes fresh_secret(std::uint8_t fill) {
    base::SecretBytes secret(32);
    for (std::size_t i = 0; i < 32; ++i) {
        secret[i] = static_cast<std::uint8_t>(fill + i);
    }
    return secret;
}

nlohmann::json load_vector() {
    std::ifstream in(vectors + "/sealed_invite.json");
    return nlohmann::json::parse(in);
}

const std::string link = "zarn://enroll/eyJ2ZXJzaW9uIjoxfQ";
const CoreErr unopenable("invite_invalid", "sealed invite could not be opened");

// Sealing normally gives a new result each time. Here the ephemeral secret and nonce come from the
// vector, so the output can be compared character by character.
TEST(SealedInviteTest, MatchesTheIndependentKnownAnswer) {
    const nlohmann::json vector = load_vector();
    const base::SecretBytes device =
        secret_from_hex(vector["device_secret_hex"].get<std::string>());
    const PublicKey requester = device_public_key(device);
    EXPECT_EQ(base::to_hex(requester), vector["requester_public_hex"].get<std::string>());

    // The span below takes exactly 12 bytes from this buffer, so the vector's nonce must be at
    // least that long.
    const auto nonce = *base::from_hex(vector["nonce_hex"].get<std::string>());
    const auto sealed = seal_invite_with(
        requester, vector["pairing_id"].get<std::string>(), vector["link"].get<std::string>(),
        secret_from_hex(vector["ephemeral_secret_hex"].get<std::string>()),
        std::span<const std::uint8_t, 12>(nonce.data(), 12));
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
    EXPECT_EQ(*sealed, vector["sealed"].get<std::string>());

    // Opens the vector's text rather than the output above, so opening is tested independently of
    // sealing.
    const auto opened = open_sealed_invite(device, vector["pairing_id"].get<std::string>(),
                                           vector["sealed"].get<std::string>());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, vector["link"].get<std::string>());
}

// Guards against the script and the stored file drifting apart. It is skipped where the script's
// Python package is not installed.
TEST(SealedInviteTest, CommittedVectorIsWhatTheGeneratorWrites) {
    if (std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0) {
        GTEST_SKIP() << "/usr/bin/python3 has no cryptography package";
    }
    const std::string command = "/usr/bin/python3 " + vectors + "/make_sealed_invite_vector.py";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, got);
    }
    // The output counts only if the script ended with status 0; pclose waits for it and returns
    // that status.
    ASSERT_EQ(::pclose(pipe), 0);
    // Both sides are compared as parsed JSON, so spacing and member order make no difference.
    EXPECT_EQ(nlohmann::json::parse(output), load_vector());
}

TEST(SealedInviteTest, RoundTripsWithFreshRandomness) {
    const base::SecretBytes device = fresh_secret(1);
    const PublicKey requester = device_public_key(device);
    const auto first = seal_invite(requester, "pairing-1", link);
    const auto second = seal_invite(requester, "pairing-1", link);
    ASSERT_TRUE(first.has_value() && second.has_value());
    // Same key, pairing id and link, yet the results must differ, because each seal draws its own
    // randomness.
    EXPECT_NE(*first, *second);
    EXPECT_EQ(open_sealed_invite(device, "pairing-1", *first), link);
    EXPECT_EQ(open_sealed_invite(device, "pairing-1", *second), link);

    // The pairing id is bound into the seal: another id or an empty one fails just as the wrong
    // secret does.
    EXPECT_EQ(open_sealed_invite(device, "pairing-2", *first).error(), unopenable);
    EXPECT_EQ(open_sealed_invite(fresh_secret(2), "pairing-1", *first).error(), unopenable);
    EXPECT_EQ(open_sealed_invite(device, "", *first).error(), unopenable);
}

TEST(SealedInviteTest, RefusesEveryTamperedByte) {
    const base::SecretBytes device = fresh_secret(3);
    const auto sealed = seal_invite(device_public_key(device), "p", link);
    ASSERT_TRUE(sealed.has_value());
    // Decoded first so that the flips hit raw bytes. Each altered blob is encoded again and stays
    // valid base64, so the refusal comes from its content and not from the text form.
    const auto blob = *base::base64_decode(*sealed, base::base64_url_unpadded);
    for (std::size_t index = 0; index < blob.size(); ++index) {
        // Tries the lowest and the highest bit. X25519 ignores the top bit of a public key's last
        // byte, so such a change has to be caught by something other than the key agreement.
        for (std::uint8_t flip : {0x01, 0x80}) {
            auto tampered = blob;
            tampered[index] ^= flip;
            const auto opened = open_sealed_invite(
                device, "p", base::base64_encode(tampered, base::base64_url_unpadded));
            ASSERT_FALSE(opened.has_value()) << "byte " << index;
            EXPECT_EQ(opened.error(), unopenable);
        }
    }
    EXPECT_EQ(open_sealed_invite(device, "p", *sealed + "=").error(), unopenable);
    EXPECT_EQ(open_sealed_invite(device, "p", "not base64!").error(), unopenable);
}

TEST(SealedInviteTest, KeepsToTheSizeLimits) {
    const base::SecretBytes device = fresh_secret(4);
    const PublicKey requester = device_public_key(device);
    // The 14-character prefix and 8117 letters make 8131 bytes, the longest link that can be
    // sealed.
    const std::string longest = std::string(invite_prefix) + std::string(8131 - 14, 'A');
    const auto sealed = seal_invite(requester, "p", longest);
    ASSERT_TRUE(sealed.has_value());
    // 10,923 characters of unpadded base64 are 8192 bytes (2730 groups of three, and two more), so
    // sealing adds 61 bytes to the link. A blob of 60 bytes could not hold even an empty one.
    EXPECT_EQ(sealed->size(), 10923u);
    EXPECT_EQ(open_sealed_invite(device, "p", *sealed), longest);

    // One byte over the limit. The link is refused before sealing, with an error that names the
    // parameter at fault.
    EXPECT_EQ(seal_invite(requester, "p", longest + "A").error(),
              CoreErr("invalid_params", "invite_uri is longer than 8131 bytes"));
    EXPECT_EQ(seal_invite(requester, "p", "zarn://enrol").error(),
              CoreErr("invalid_params", "invite_uri must start with zarn://enroll/"));
    EXPECT_EQ(seal_invite(requester, "", link).error(),
              CoreErr("invalid_params", "pairing_id is required"));
    EXPECT_EQ(seal_invite(PublicKey{}, "p", link).error(),
              CoreErr("invalid_params", "requester key is not a usable X25519 public key"));

    // 10,924 characters are refused before decoding; a decoded blob of 60 bytes is too short.
    EXPECT_EQ(open_sealed_invite(device, "p", std::string(10924, 'A')).error(), unopenable);
    std::vector<std::uint8_t> short_blob(60, 0);
    short_blob[0] = 0x01;
    EXPECT_EQ(
        open_sealed_invite(device, "p", base::base64_encode(short_blob, base::base64_url_unpadded))
            .error(),
        unopenable);
}

} // namespace
} // namespace korvan::core
