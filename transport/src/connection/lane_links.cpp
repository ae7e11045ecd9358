#include <korvan/transport/lane_links.hpp>
#include <korvan/transport/lane_mux.hpp>

#include <sys/random.h>

namespace korvan::transport {

namespace asio = boost::asio;

LanePlan plan_lane_links(std::uint8_t layout, bool multi_link) {
    const LinkLayout applied = link_layout_from_byte(layout);
    if (applied == LinkLayout::SingleLink || !multi_link) {
        return {{Lane::Interactive, Lane::Control, Lane::Bulk, Lane::Tunnel}};
    }
    if (applied == LinkLayout::LinkPerLane) {
        return {{Lane::Interactive}, {Lane::Control}, {Lane::Tunnel}, {Lane::Bulk}};
    }
    return {{Lane::Interactive}, {Lane::Control}, {Lane::Tunnel, Lane::Bulk}};
}

asio::awaitable<std::expected<OpenedLinkSet, ConnectionError>>
SecureLaneLinkOpener::open(TransportProvider& provider, std::uint64_t generation,
                           ResumeCursors resume, std::optional<PublicKey32> pinned_daemon_key) {
    ConnectionAttempt attempt{};
    std::size_t filled = 0;
    while (filled < attempt.size()) {
        const auto got = getrandom(attempt.data() + filled, attempt.size() - filled, 0);
        if (got <= 0) {
            co_return std::unexpected(ConnectionError{ConnectionError::Crypto{
                HandshakeError{HandshakeError::Random{"system random generator failed"}}}});
        }
        filled += static_cast<std::size_t>(got);
    }
    const LanePlan plan = plan_lane_links(layout_, multi_link_);
    std::vector<LaneMuxLink> links;
    ResumeCursors daemon_resume;
    PublicKey32 daemon_key{};
    for (std::size_t index = 0; index < plan.size(); ++index) {
        auto established =
            co_await establish_secure_link(provider, config_, plan[index], config_.auth, generation,
                                           attempt, pinned_daemon_key, resume);
        if (!established) {
            co_return std::unexpected(std::move(established).error());
        }
        if (index == 0) {
            daemon_resume = established->daemon_resume;
            daemon_key = established->link->peer_static_key();
        } else if (established->daemon_resume != daemon_resume) {
            co_return std::unexpected(ConnectionError{ConnectionError::Protocol{
                "daemon reported inconsistent resume cursors across lane links"}});
        }
        links.push_back(LaneMuxLink{std::move(established->link), std::move(established->lanes)});
    }
    auto mux = LaneMux::create("lanes+" + std::string(provider.name()), std::move(links));
    if (!mux) {
        co_return std::unexpected(ConnectionError{ConnectionError::Link{std::move(mux).error()}});
    }
    co_return OpenedLinkSet{std::move(*mux), daemon_key, std::move(daemon_resume)};
}

} // namespace korvan::transport
