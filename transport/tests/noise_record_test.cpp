/*
 * Seals frames into records at one end of a link and opens them at the other, with both transports
 * built straight from a pair of fixed keys. The ends take the keys in swapped order, so what one
 * seals the other can open. The first test covers layout, reordering, repeats and an empty frame;
 * the second alters a valid record and checks which error comes back.
 */
#include <korvan/transport/noise/noise_record.hpp>

#include <gtest/gtest.h>

namespace korvan::transport {
namespace {

// Both directions of one link, keyed independently of any handshake.
struct Keys {
    SecretKey32 a_to_b, b_to_a;
    Keys() {
        // The directions must have different keys, or the "own key" check below would open the
        // record instead of refusing it.
        a_to_b.data()[0] = 1;
        b_to_a.data()[0] = 2;
    }
};

TEST(NoiseRecord, CarriesItsNonceBigEndianAndOpensOnTheOtherSide) {
    const Keys keys;
    const noise::StatelessTransport a(keys.a_to_b, keys.b_to_a);
    const noise::StatelessTransport b(keys.b_to_a, keys.a_to_b);
    const Bytes frame = Bytes::copy_of("hello");

    const auto first = seal_noise_record(a, 0, frame);
    ASSERT_TRUE(first.has_value());
    // The overhead is the 8-byte nonce in front plus the 16-byte tag behind, so "hello" becomes 29
    // bytes.
    ASSERT_EQ(first->size(), frame.size() + 24);
    EXPECT_TRUE(std::all_of(first->data(), first->data() + 8, [](auto byte) { return byte == 0; }));
    const auto later = seal_noise_record(a, 0x0102030405060708, frame);
    EXPECT_EQ(later->data()[0], 0x01);
    EXPECT_EQ(later->data()[7], 0x08);

    // Out of order and twice: each record names its own nonce.
    for (const Bytes* record : {&*later, &*first, &*later}) {
        const auto opened = open_noise_record(b, *record);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->text(), "hello");
    }
    const auto empty = seal_noise_record(b, 9, {});
    ASSERT_EQ(empty->size(), 24u);
    const auto opened_empty = open_noise_record(a, *empty);
    ASSERT_TRUE(opened_empty.has_value());
    EXPECT_TRUE(opened_empty->empty());
}

TEST(NoiseRecord, RefusesBadRecords) {
    const Keys keys;
    const noise::StatelessTransport a(keys.a_to_b, keys.b_to_a);
    const noise::StatelessTransport b(keys.b_to_a, keys.a_to_b);
    const Bytes record = *seal_noise_record(a, 3, Bytes::copy_of("frame"));

    std::vector<std::uint8_t> flipped(record.data(), record.data() + record.size());
    // Byte 10 lies past the nonce, so this damages ciphertext, while setting byte 7 turns nonce 3
    // into 4 and leaves the ciphertext intact.
    flipped[10] ^= 0x80;
    std::vector<std::uint8_t> renumbered(record.data(), record.data() + record.size());
    renumbered[7] = 4;
    std::vector<std::uint8_t> reserved(record.data(), record.data() + record.size());
    std::fill(reserved.begin(), reserved.begin() + 8, 0xFF);
    // One byte less than the record of an empty frame, the shortest there can be.
    const std::vector<std::uint8_t> truncated(23, 0);
    const std::vector<std::uint8_t> oversized(65536, 0);

    EXPECT_TRUE(to_string(open_noise_record(b, flipped).error())
                    .starts_with("link protocol failed: Noise decrypt failed: "));
    EXPECT_TRUE(open_noise_record(b, renumbered).error().is<LinkError::Protocol>());
    EXPECT_TRUE(open_noise_record(b, reserved).error().is<LinkError::Protocol>());
    EXPECT_TRUE(open_noise_record(a, record).error().is<LinkError::Protocol>()) << "own key";
    EXPECT_EQ(to_string(open_noise_record(b, truncated).error()),
              "link protocol failed: Noise record is truncated");
    EXPECT_EQ(to_string(open_noise_record(b, oversized).error()),
              "link frame is 65536 bytes, maximum is 65535");
    EXPECT_TRUE(seal_noise_record(a, noise::reserved_nonce, {}).error().is<LinkError::Protocol>());
}

} // namespace
} // namespace korvan::transport
