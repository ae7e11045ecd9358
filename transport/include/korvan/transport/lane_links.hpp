#pragma once

// The lane links of one generation: which lanes share a physical link, each link brought up
// through the provider and the secure handshake and checked against the daemon's link-ready
// answer, and the finished links joined under one lane mux.

#include <korvan/transport/connection.hpp>
#include <korvan/transport/connection_config.hpp>
#include <korvan/transport/handshake.hpp>

#include <vector>

namespace korvan::transport {

// One lane list per physical link, primary lane first; the first list is the primary link.
using LanePlan = std::vector<std::vector<Lane>>;

// A provider that cannot carry several links gets one link whatever the layout.
LanePlan plan_lane_links(std::uint8_t layout, bool multi_link);

class SecureLaneLinkOpener final : public LaneLinkOpener {
public:
    SecureLaneLinkOpener(ConnectionConfig config, std::uint8_t layout, bool multi_link)
        : config_(std::move(config)), layout_(layout), multi_link_(multi_link) {}

    boost::asio::awaitable<std::expected<OpenedLinkSet, ConnectionError>>
    open(std::shared_ptr<TransportProvider> provider, std::uint64_t generation,
         ResumeCursors resume, std::optional<PublicKey32> pinned_daemon_key) override;

private:
    ConnectionConfig config_;
    std::uint8_t layout_;
    bool multi_link_;
};

} // namespace korvan::transport
