/*
 * Wraps a carried link so that each frame is sealed into one Noise record on send and opened on
 * receive. create works out the largest frame that still fits the carried link once sealed, and
 * send enforces it. Senders share one atomic nonce counter; recv takes the nonce from the record.
 */
#include <korvan/transport/noise/noise_record.hpp>
#include <korvan/transport/noise/secure_link.hpp>

#include <algorithm>

namespace korvan::transport {

std::expected<std::shared_ptr<SecureLink>, HandshakeError>
SecureLink::create(std::shared_ptr<Link> carried, noise::StatelessTransport transport,
                   const PublicKey32& peer_static_key) {
    const std::size_t limit = carried->frame_limit();
    // Guards the subtraction below. A limit equal to the overhead is accepted and leaves a
    // max_payload of 0, so only empty frames pass.
    if (limit < noise_record_overhead) {
        return std::unexpected(
            HandshakeError{HandshakeError::Link{"link frame limit is too small for Noise"}});
    }
    const std::size_t max_payload = std::min(limit, max_noise_record) - noise_record_overhead;
    return std::make_shared<SecureLink>(std::move(carried), std::move(transport), peer_static_key,
                                        max_payload);
}

SecureLink::SecureLink(std::shared_ptr<Link> carried, noise::StatelessTransport transport,
                       const PublicKey32& peer_static_key, std::size_t max_payload)
    : carried_(std::move(carried)), transport_(std::move(transport)),
      peer_static_key_(peer_static_key), name_("noise+" + std::string(carried_->name())),
      max_payload_(max_payload) {}

boost::asio::awaitable<LinkResult> SecureLink::send(Bytes frame) {
    if (frame.size() > max_payload_) {
        co_return std::unexpected(LinkError{LinkError::FrameTooLarge{frame.size(), max_payload_}});
    }
    std::uint64_t nonce = send_nonce_.load();
    // Claims a nonce that no other send can get: a failed exchange reloads nonce, and the reserved
    // value is checked again before the next try. A claimed nonce is not given back if sealing or
    // sending fails.
    do {
        if (nonce == noise::reserved_nonce) {
            co_return std::unexpected(LinkError{LinkError::Protocol{"Noise send nonce exhausted"}});
        }
    } while (!send_nonce_.compare_exchange_weak(nonce, nonce + 1));
    auto record = seal_noise_record(transport_, nonce, frame);
    // The plaintext is not kept once it is sealed.
    frame = Bytes();
    if (!record) {
        co_return std::unexpected(std::move(record).error());
    }
    co_return co_await carried_->send(std::move(*record));
}

boost::asio::awaitable<LinkReceive> SecureLink::recv() {
    LinkReceive received = co_await carried_->recv();
    // An error or the end of the carried link is passed on as it is.
    if (!received || !received->has_value()) {
        co_return received;
    }
    auto frame = open_noise_record(transport_, **received);
    if (!frame) {
        co_return std::unexpected(std::move(frame).error());
    }
    co_return std::optional<Bytes>(std::move(*frame));
}

boost::asio::awaitable<LinkResult> SecureLink::close() {
    co_return co_await carried_->close();
}

} // namespace korvan::transport
