#pragma once

// The lane links of one generation: which lanes share a physical link, each link brought up
// through the provider and the secure handshake and checked against the daemon's link-ready
// answer, and the finished links joined under one lane mux.

#include <korvan/transport/connection/connection.hpp>
#include <korvan/transport/connection/connection_config.hpp>
#include <korvan/transport/noise/handshake.hpp>

#include <vector>

namespace korvan::transport {

// A provider that cannot carry several links gets one link whatever the layout.
LanePlan plan_lane_links(std::uint8_t layout, bool multi_link);

class SecureLaneLinkOpener final : public LaneLinkOpener {
public:
    // The provider's capabilities say, at each open, whether the layout may use several links.
    SecureLaneLinkOpener(ConnectionConfig config, std::uint8_t layout)
        : config_(std::move(config)), layout_(layout) {}

    boost::asio::awaitable<std::expected<OpenedLinkSet, ConnectionError>>
    open(std::shared_ptr<TransportProvider> provider, std::uint64_t generation,
         ResumeCursors resume, std::optional<PublicKey32> pinned_daemon_key) override;

private:
    ConnectionConfig config_;
    std::uint8_t layout_;
};

} // namespace korvan::transport
