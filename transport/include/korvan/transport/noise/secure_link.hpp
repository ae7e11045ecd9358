#pragma once

// A link that encrypts every frame into one Noise transport record on the link it carries. This
// side is always the handshake's initiator; the responder side of the same code serves test
// daemons. The transport state is used only with explicit nonces, so sends need no lock between
// them: each takes the next nonce with a compare-and-swap, and records may reach the carried link
// in another order than their nonces, which the receiver does not mind.

#include <korvan/transport/noise/noise.hpp>
#include <korvan/transport/wire/keys.hpp>
#include <korvan/transport/wire/link.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace korvan::transport {

class SecureLink final : public Link {
public:
    // Fails with `HandshakeError::Link` "link frame limit is too small for Noise" when the
    // carried link cannot hold an empty record; the carried link is released then.
    static std::expected<std::shared_ptr<SecureLink>, HandshakeError>
    create(std::shared_ptr<Link> carried, noise::StatelessTransport transport,
           const PublicKey32& peer_static_key);

    std::string_view name() const override { return name_; }
    // min(carried frame limit, 65535) - 24.
    std::size_t frame_limit() const override { return max_payload_; }
    bool is_draining() const override { return carried_->is_draining(); }
    boost::asio::awaitable<LinkResult> send(Bytes frame) override;
    boost::asio::awaitable<LinkReceive> recv() override;
    // Closes the carried link and gives its result.
    boost::asio::awaitable<LinkResult> close() override;

    // The peer's static X25519 key as the handshake learned it.
    const PublicKey32& peer_static_key() const { return peer_static_key_; }

    SecureLink(std::shared_ptr<Link> carried, noise::StatelessTransport transport,
               const PublicKey32& peer_static_key, std::size_t max_payload);

private:
    std::shared_ptr<Link> carried_;
    noise::StatelessTransport transport_;
    PublicKey32 peer_static_key_;
    std::string name_;
    std::size_t max_payload_;
    // The nonce of the next record sent; it only grows.
    std::atomic<std::uint64_t> send_nonce_{0};
};

} // namespace korvan::transport
