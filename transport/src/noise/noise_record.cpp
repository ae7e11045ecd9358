/*
 * Packs one frame into a self-contained record and opens it again: the nonce as 8 big-endian
 * bytes, then the ciphertext with its tag. Because the nonce travels with the record, the receiver
 * needs no counter of its own. An altered nonce makes decryption fail, as it is an input to the
 * cipher.
 */
#include "wire/big_endian.hpp"

#include <korvan/transport/noise/noise_record.hpp>

namespace korvan::transport {

namespace {
constexpr std::size_t nonce_size = 8;
}

std::expected<Bytes, LinkError> seal_noise_record(const noise::StatelessTransport& transport,
                                                  std::uint64_t nonce,
                                                  std::span<const std::uint8_t> frame) {
    // A 100-byte frame, for example, fills 8 + 100 + 16 = 124 bytes.
    MutableBytes record(frame.size() + noise_record_overhead);
    detail::write_be<std::uint64_t>(record.data(), nonce);
    if (auto sealed = transport.encrypt(nonce, frame, record.data() + nonce_size); !sealed) {
        return std::unexpected(
            LinkError{LinkError::Protocol{"Noise encrypt failed: " + sealed.error().message}});
    }
    return std::move(record).freeze();
}

std::expected<Bytes, LinkError> open_noise_record(const noise::StatelessTransport& transport,
                                                  std::span<const std::uint8_t> record) {
    if (record.size() > max_noise_record) {
        return std::unexpected(
            LinkError{LinkError::FrameTooLarge{record.size(), max_noise_record}});
    }
    // Must come before the nonce is read and before the subtraction below, which would wrap on a
    // shorter record.
    if (record.size() < noise_record_overhead) {
        return std::unexpected(LinkError{LinkError::Protocol{"Noise record is truncated"}});
    }
    const std::uint64_t nonce = detail::read_be<std::uint64_t>(record.data());
    MutableBytes frame(record.size() - noise_record_overhead);
    if (auto opened = transport.decrypt(nonce, record.subspan(nonce_size), frame.data()); !opened) {
        return std::unexpected(
            LinkError{LinkError::Protocol{"Noise decrypt failed: " + opened.error().message}});
    }
    return std::move(frame).freeze();
}

} // namespace korvan::transport
