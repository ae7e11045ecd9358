/*
 * Checks the device key on disk and the text forms of public keys. The storage tests work in a
 * temporary folder and require that a key, once written, is read back or refused but not replaced.
 * The encoding tests use fixed keys with known results, because other parties must arrive at the
 * same text.
 */
#include "printers.hpp"

#include <korvan/base/base64.hpp>
#include <korvan/base/hex.hpp>
#include <korvan/core/device_key.hpp>
#include <korvan/core/state_files.hpp>
#include <korvan/test/test_folder.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace korvan::core {
namespace {

namespace fs = std::filesystem;
using korvan::test::TestFolder;

// The hex text must be valid and stand for exactly 32 bytes, since all the decoded bytes are
// copied into the fixed-size key.
PublicKey key_from_hex(std::string_view hex) {
    const auto bytes = base::from_hex(hex);
    PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

TEST(DeviceKeyTest, CreatesOnceAndReadsTheStoredKeyBack) {
    TestFolder folder;
    ASSERT_TRUE(ensure_state_dirs(folder.path()).has_value());
    const auto first = load_or_create_device_key(folder.path());
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(fs::file_size(folder.path() / "device.key"), 32u);
    // The second call must find the first one's file; a newly made key would differ and change the
    // device's identity.
    const auto second = load_or_create_device_key(folder.path());
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(*first == *second);
}

TEST(DeviceKeyTest, RefusesAKeyOfTheWrongSizeWithoutRewritingIt) {
    TestFolder folder;
    // One byte too few and one too many. The second attempt shows that the first refusal did not
    // put a new key in the file's place.
    for (std::size_t size : {31u, 33u}) {
        std::ofstream(folder.path() / "device.key", std::ios::binary) << std::string(size, 'k');
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto key = load_or_create_device_key(folder.path());
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error(), CoreErr("io", "device.key: expected 32 bytes, found " +
                                                     std::to_string(size)));
        }
        EXPECT_EQ(fs::file_size(folder.path() / "device.key"), size);
    }
}

TEST(DeviceKeyTest, WritesKeysAndBothFingerprintForms) {
    // RFC 7748 section 6.1: Alice's key pair.
    base::SecretBytes secret(
        *base::from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const PublicKey public_key = device_public_key(secret);
    EXPECT_EQ(public_key,
              key_from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));

    const std::string text = public_key_text(public_key);
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
    // The next check rules out padding and the two characters that are not URL-safe.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);

    // SHA-256 of that key, computed with `openssl dgst -sha256`.
    EXPECT_EQ(core_key_fingerprint(public_key), "300c9c9603b92a4b");
    EXPECT_EQ(daemon_key_fingerprint(public_key), "MAyclgO5Kks57TlYv5JAEQ");
}

TEST(DeviceKeyTest, DecodesKeysInAnyOfTheFourForms) {
    // The bytes were picked to tell the alphabets apart: fb ff 00 is "+/8A" in standard base64 and
    // "-_8A" in the URL-safe one.
    const PublicKey key =
        key_from_hex("fbff00fbff00fbff00fbff00fbff00fbff00fbff00fbff00fbff00fbff00fbff");
    for (const base::Base64Form form : {base::base64_url_unpadded, base::base64_url,
                                        base::base64_standard, base::base64_standard_unpadded}) {
        const std::string text = base::base64_encode(key, form);
        EXPECT_EQ(decode_public_key_b64(text), key) << text;
    }
    const std::string unpadded = base::base64_encode(key, base::base64_url_unpadded);
    // Decoding must give exactly 32 bytes and tolerates no extra text: one byte less or more, a
    // space at either end, a second padding sign and an empty string are all refused.
    const std::array<std::uint8_t, 31> short_key{};
    const std::array<std::uint8_t, 33> long_key{};
    for (const std::string& text :
         {base::base64_encode(short_key, base::base64_url_unpadded),
          base::base64_encode(long_key, base::base64_standard), " " + unpadded, unpadded + " ",
          unpadded + "==", std::string()}) {
        EXPECT_FALSE(decode_public_key_b64(text).has_value()) << text;
    }
}

} // namespace
} // namespace korvan::core
