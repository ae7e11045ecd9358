#pragma once

// The relay carrier: one authenticated control WebSocket per route, on which the provider has
// the relay allocate one circuit per lane link and generation; each circuit is a link on a data
// WebSocket of its own.

#include <korvan/base/url.hpp>
#include <korvan/rt/mutex.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/transport/noise/handshake.hpp>
#include <korvan/transport/relay/relay_config.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvan::transport {

namespace relay_detail {
class RelayWebSocket;
}

// A relay route as the pairing data gives it.
struct RelayRoute {
    base::Url url;
};

// The URL with only its scheme, host and port: no user information, path, query or fragment.
std::string redacted_url_text(const base::Url& url);

// The control socket's URL: ws or wss, no query or fragment, the path "/v1/relay" in place of
// an empty one, or "/v1/slots/<slot>/connect" ("control" without `connect`) on a relay+do route.
std::expected<base::Url, TransportError> build_relay_url(const base::Url& route,
                                                         std::string_view slot, bool connect);
// A circuit's data URL: "/v1/circuits/<circuit>" beside a per-slot control URL, else the
// control URL itself.
std::expected<base::Url, TransportError> build_circuit_url(const base::Url& control,
                                                           std::string_view circuit);
bool is_durable_object_route(std::string_view route);

class RelayProvider final : public TransportProvider {
public:
    // Opens the control socket with the configuration's credential. No time limit of its own.
    static boost::asio::awaitable<std::expected<std::shared_ptr<RelayProvider>, TransportError>>
    open(const RelayRoute& route, const RelayConfig& config);

    ~RelayProvider() override;

    std::string_view name() const override { return name_; }
    TransportCapabilities capabilities() const override;
    const RelayEndpoint& config() const override { return endpoint_; }
    boost::asio::awaitable<TransportDescription> describe() const override;
    // Has the relay allocate a circuit on the control socket (replacing that socket once when
    // it has gone bad), then joins it on a new data socket. Allocations of one provider run one
    // at a time in arrival order; joins overlap. Each wait (a new control socket, the
    // allocation, the circuit's socket, the join) is bounded by the control time-out; the
    // connect as a whole only by its caller.
    boost::asio::awaitable<std::expected<std::shared_ptr<Link>, TransportError>>
    connect(std::uint64_t generation, Lane lane) override;
    // Sends the control socket a Close frame; only the first call does anything. Circuits
    // already handed out are their owners' to close.
    boost::asio::awaitable<std::expected<void, TransportError>> close() override;

    const base::Url& control_url() const { return control_url_; }
    // Whether a circuit request or the close holds the control lock now; for tests.
    bool control_in_use();

    struct Settings {
        std::string slot;
        Duration control_timeout{};
        std::size_t frame_limit = 0;
    };
    RelayProvider(std::string name, base::Url control_url, Settings settings,
                  std::shared_ptr<const RelayCredentialSource> credential,
                  std::unique_ptr<relay_detail::RelayWebSocket> control, bool relay_do);

private:
    std::string name_;
    std::string route_;
    base::Url control_url_;
    Settings settings_;
    RelayEndpoint endpoint_;
    std::shared_ptr<const RelayCredentialSource> credential_;
    // Puts the control socket back and has it watched while no request holds it.
    void park_control(std::shared_ptr<relay_detail::RelayWebSocket> socket);
    // Takes the control socket out for a request, once its watcher has stopped; none when the
    // slot is empty or the socket died while idle.
    boost::asio::awaitable<std::shared_ptr<relay_detail::RelayWebSocket>> take_control();

    // Serves waiters in arrival order; guards `control_` and `idle_watch_`.
    rt::AsyncMutex control_lock_;
    std::shared_ptr<relay_detail::RelayWebSocket> control_;
    // Reads the control socket between requests: answers the relay's pings and drops errors
    // that belong to no request. Its value says whether the socket is still usable.
    rt::JoinHandle<bool> idle_watch_;
    bool idle_watched_ = false;
    bool relay_do_ = false;
    std::atomic<bool> closed_{false};
};

// Opens relay providers over one route: each `open` tells the credential source to drop what it
// may have cached and opens a new provider whose control socket carries a fresh credential.
class RelayProviderFactory final : public ProviderFactory {
public:
    RelayProviderFactory(RelayRoute route, RelayConfig config)
        : route_(std::move(route)), config_(std::move(config)) {}

    boost::asio::awaitable<std::expected<std::shared_ptr<TransportProvider>, TransportError>>
    open() override;

private:
    RelayRoute route_;
    RelayConfig config_;
    std::atomic<bool> opened_before_{false};
};

} // namespace korvan::transport
