#pragma once

// The pieces every daemon-role test end shares: the link sets the client brings up, filed by
// generation until they cover every lane, and the connection in the daemon's role that takes
// them. The daemon end of the transport tests and remote's fake daemon both build on these.

#include <korvan/rt/queue.hpp>
#include <korvan/transport/connection/connection.hpp>
#include <korvan/transport/lanes/lane_mux.hpp>
#include <korvan/transport/relay/transport_provider.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace korvan::transport::testing {

// One generation's links, joined under a lane mux, for the daemon's connection.
struct DaemonLinkSet {
    std::uint64_t generation = 0;
    OpenedLinkSet links;
};

struct AcceptedLane {
    std::vector<Lane> lanes;
    std::shared_ptr<Link> link;
    ResumeCursors client_resume;
};

struct PendingGeneration {
    std::vector<AcceptedLane> links;
    std::uint8_t covered = 0;
    std::optional<ResumeCursors> daemon_resume;
};

// What filing one accepted link did: once its generation's links cover every lane the generation
// is complete, and its links are joined under a lane mux unless the mux refused them.
struct FiledLane {
    bool complete = false;
    std::optional<OpenedLinkSet> joined;
};

inline FiledLane file_lane(PendingGeneration& pending, AcceptedLane lane,
                           const PublicKey32& client_key) {
    for (const Lane carried : lane.lanes) {
        pending.covered = static_cast<std::uint8_t>(pending.covered | (1u << lane_index(carried)));
    }
    pending.links.push_back(std::move(lane));
    if (pending.covered != 0xf) {
        return {};
    }
    std::vector<LaneMuxLink> links;
    ResumeCursors client_resume;
    for (auto& link : pending.links) {
        if (link.lanes.front() == Lane::Interactive || links.empty()) {
            client_resume = link.client_resume;
        }
        links.push_back(LaneMuxLink{link.link, link.lanes});
    }
    FiledLane filed{true, std::nullopt};
    if (auto mux = LaneMux::create("daemon", std::move(links))) {
        filed.joined = OpenedLinkSet{std::move(*mux), client_key, std::move(client_resume), {}};
    }
    return filed;
}

// The daemon's connection never asks for links of its own: the client brings them up.
class NullProvider final : public TransportProvider {
public:
    std::string_view name() const override { return "daemon-end"; }
    TransportCapabilities capabilities() const override { return {}; }
    const RelayEndpoint& config() const override { return endpoint_; }
    boost::asio::awaitable<TransportDescription> describe() const override {
        co_return TransportDescription{};
    }
    boost::asio::awaitable<std::expected<void, TransportError>> close() override {
        co_return std::expected<void, TransportError>{};
    }
    boost::asio::awaitable<std::expected<std::shared_ptr<Link>, TransportError>>
    connect(std::uint64_t, Lane) override {
        co_return std::unexpected(TransportError{TransportError::Configuration{"unused"}});
    }

private:
    RelayEndpoint endpoint_;
};

inline ConnectionError daemon_link_closed() {
    return ConnectionError{ConnectionError::Link{LinkError{LinkError::Closed{}}}};
}

// The daemon's connection waits at the client's pace: the next generation is the client's to
// bring up, and it sends no heartbeats of its own.
inline ConnectionSettings daemon_connection_settings(SessionId session,
                                                     const PublicKey32& client_key) {
    using namespace std::chrono_literals;
    ConnectionSettings settings;
    settings.session_id = session;
    settings.reconnect.initial_delay = 1ms;
    settings.reconnect.max_delay = 1ms;
    settings.reconnect.attempt_timeout = 60s;
    settings.reconnect.heartbeat.reset();
    settings.reconnect.max_duration.reset();
    settings.reconnect.jitter = false;
    settings.pinned_daemon_key = client_key;
    return settings;
}

// Hands the daemon's connection the link sets the client brings up, generation by generation.
// The client picks the generation numbers; a set newer than the one asked for moves the
// connection's counter on and is kept for the next attempt. `Session` holds the receiver of its
// link sets (`set_receiver`) and a weak `connection`.
template <class Session>
class DaemonOpener final : public LaneLinkOpener {
public:
    explicit DaemonOpener(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    boost::asio::awaitable<std::expected<OpenedLinkSet, ConnectionError>>
    open(std::shared_ptr<TransportProvider>, std::uint64_t generation, ResumeCursors,
         std::optional<PublicKey32>) override {
        for (;;) {
            DaemonLinkSet set;
            if (stashed_) {
                set = std::move(*stashed_);
                stashed_.reset();
            } else {
                auto receiver = session_->set_receiver;
                auto next = co_await receiver->recv();
                if (!next) {
                    co_return std::unexpected(daemon_link_closed());
                }
                set = std::move(*next);
            }
            if (set.generation < generation) {
                continue;
            }
            if (set.generation > generation) {
                const std::uint64_t wanted = set.generation;
                stashed_ = std::move(set);
                if (auto connection = session_->connection.lock()) {
                    connection->set_next_generation(wanted);
                }
                co_return std::unexpected(daemon_link_closed());
            }
            co_return std::move(set.links);
        }
    }

private:
    std::shared_ptr<Session> session_;
    std::optional<DaemonLinkSet> stashed_;
};

} // namespace korvan::transport::testing
