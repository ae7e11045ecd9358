/*
 * Checks the batch format that packs several link frames into one relay message. The layout is an
 * eight-byte header, holding the magic, a version, the frame count and two reserved bytes,
 * followed by a four-byte big-endian length and the payload for each frame. `golden` is one such
 * message, used both as the encoder's expected output and as the base that the decoder tests
 * damage one byte at a time. Changing its layout therefore shifts the offsets used in the other
 * tests.
 */
#include <korvan/transport/wire/relay_batch.hpp>

#include <gtest/gtest.h>

namespace korvan::transport {
namespace {

using Buffer = std::vector<std::uint8_t>;

// Twenty-one bytes: the count is at offset 5, the reserved bytes are at 6 and 7, `abc` starts at
// 12 and `de` at 19.
Buffer golden() {
    return {'Z', 'R', 'N', 'B', 1, 2, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 2, 'd', 'e'};
}

TEST(RelayBatch, EncodesTheGoldenBytesAndDecodesSlicesOfTheMessage) {
    const std::vector<Bytes> frames = {Bytes::copy_of("abc"), Bytes::copy_of("de")};
    const auto encoded = encode_relay_batch(frames);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, Bytes(golden()));

    Bytes message(golden());
    const std::uint8_t* storage = message.data();
    // The limit of 3 equals the longest frame, so a frame exactly at the limit is accepted; a
    // later case lowers it to 2 and is refused.
    auto decoded = decode_relay_batch(message, 3);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), 2u);
    EXPECT_EQ((*decoded)[0].text(), "abc");
    EXPECT_EQ((*decoded)[1].text(), "de");
    // No copy: the frames point into the message, whose storage outlives the message handle.
    EXPECT_EQ((*decoded)[0].data(), storage + 12);
    message = Bytes();
    EXPECT_EQ((*decoded)[1].data(), storage + 19);
    // With the message handle gone, the two decoded frames are the only owners left of the shared
    // storage.
    EXPECT_EQ((*decoded)[1].use_count(), 2);
}

TEST(RelayBatch, EncoderLimits) {
    const std::vector<Bytes> none;
    // The count is valid from 1 to 32, so both an empty batch and one of 33 give the same error.
    const std::vector<Bytes> thirty_three(33, Bytes::copy_of("x"));
    const std::vector<Bytes> thirty_two(32, Bytes::copy_of("x"));
    const std::string count_text = "link protocol failed: relay batch has an invalid frame count";
    EXPECT_EQ(to_string(encode_relay_batch(none).error()), count_text);
    EXPECT_EQ(to_string(encode_relay_batch(thirty_three).error()), count_text);
    EXPECT_TRUE(encode_relay_batch(thirty_two).has_value());

    // 8 + 4 + L == 1 MiB exactly, then one byte more.
    const std::vector<Bytes> largest = {Bytes(Buffer(max_batch_size - 12, 7))};
    const auto encoded = encode_relay_batch(largest);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->size(), max_batch_size);
    const std::vector<Bytes> over = {Bytes(Buffer(max_batch_size - 11, 7))};
    EXPECT_EQ(to_string(encode_relay_batch(over).error()),
              "link protocol failed: relay batch exceeds its carrier limit");

    // The encoder takes an empty frame, while the decoder below refuses a record of length zero.
    const std::vector<Bytes> with_empty = {Bytes(), Bytes::copy_of("a")};
    EXPECT_TRUE(encode_relay_batch(with_empty).has_value());
}

TEST(RelayBatch, DecoderRefusesEachFaultWithItsOwnError) {
    auto edit = [](std::size_t at, std::uint8_t value) {
        Buffer bytes = golden();
        bytes[at] = value;
        return bytes;
    };
    auto appended = [](Buffer bytes, Buffer tail) {
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    // Claims three frames while the bytes hold two, so `tail` plays the part of the third record
    // and can break off at any point in it.
    auto count3 = [&](Buffer tail) { return appended(edit(5, 3), tail); };
    const Buffer full = golden();
    const Buffer seven_bytes(full.begin(), full.begin() + 7);
    struct Case {
        const char* name;
        Buffer message;
        std::size_t frame_limit;
        std::string text;
    };
    // Each row is the valid message with one fault, so the error can come only from that check. A
    // message that ends before or inside a length is reported differently from one that ends
    // inside a frame: the tail `0,0,0,2,'x'` promises two bytes and has one.
    const std::vector<Case> cases = {
        {"short header", seven_bytes, 65535, "link protocol failed: relay batch header is invalid"},
        {"magic", edit(0, 'X'), 65535, "link protocol failed: relay batch header is invalid"},
        {"version 2", edit(4, 2), 65535, "link protocol failed: relay batch header is invalid"},
        {"reserved", edit(7, 1), 65535, "link protocol failed: relay batch header is invalid"},
        {"count 0", edit(5, 0), 65535,
         "link protocol failed: relay batch has an invalid frame count"},
        {"count 33", edit(5, 33), 65535,
         "link protocol failed: relay batch has an invalid frame count"},
        {"ends after the second record", count3({}), 65535,
         "link protocol failed: relay batch is truncated"},
        {"ends inside the third length", count3({0, 0}), 65535,
         "link protocol failed: relay batch is truncated"},
        {"ends inside the third frame", count3({0, 0, 0, 2, 'x'}), 65535,
         "link protocol failed: relay batch frame is truncated"},
        {"zero-length record", count3({0, 0, 0, 0}), 65535,
         "link frame is 0 bytes, maximum is 65535"},
        {"record over the frame limit", golden(), 2, "link frame is 3 bytes, maximum is 2"},
        {"trailing byte", appended(golden(), {0}), 65535,
         "link protocol failed: relay batch has trailing bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_relay_batch(Bytes(Buffer(c.message)), c.frame_limit);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(to_string(decoded.error()), c.text);
    }
    // The text alone does not show the kind of error: a zero length shares its variant with a
    // frame that is too large.
    const auto zero = decode_relay_batch(Bytes(count3({0, 0, 0, 0})), 65535);
    EXPECT_TRUE(zero.error().is<LinkError::FrameTooLarge>());
}

} // namespace
} // namespace korvan::transport
