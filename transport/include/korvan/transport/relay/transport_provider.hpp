#pragma once

// What opens the carried links of a connection: a transport provider (the relay, or a test's
// own), and the factory through which a connection opens one and, when it reconnects, a fresh
// one with fresh credentials.

#include <korvan/transport/wire/errors.hpp>
#include <korvan/transport/wire/frame.hpp>
#include <korvan/transport/wire/link.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvan::transport {

struct TransportCapabilities {
    // Several physical links may carry one session; without it every lane shares one link.
    bool multi_link = false;
    bool flag_1 = false;
    bool flag_2 = false;
    bool tls = false;
    friend bool operator==(const TransportCapabilities&, const TransportCapabilities&) = default;
};

struct TransportDescription {
    std::string kind;
    std::string route;
    // The endpoint's first form: the relay's host, when its URL has one.
    std::optional<std::string> endpoint_host;
    std::uint8_t detail = 2;
    friend bool operator==(const TransportDescription&, const TransportDescription&) = default;
};

// The provider's endpoint record: a kind number and a host text.
struct RelayEndpoint {
    std::uint8_t kind = 4;
    std::string host;
};

class TransportProvider {
public:
    virtual ~TransportProvider() = default;
    virtual std::string_view name() const = 0;
    virtual TransportCapabilities capabilities() const = 0;
    virtual const RelayEndpoint& config() const = 0;
    // Never fails.
    virtual boost::asio::awaitable<TransportDescription> describe() const = 0;
    // A carried link for one lane link of a connection generation, requested for its primary
    // lane. Bounded by the provider's own time limits.
    virtual boost::asio::awaitable<std::expected<std::shared_ptr<Link>, TransportError>>
    connect(std::uint64_t generation, Lane lane) = 0;
    // Closes the provider's own resources (the relay's control socket); links already handed
    // out are their owners' to close. Only the first call does anything, so a second call
    // succeeds even after a failed first: that is intended.
    virtual boost::asio::awaitable<std::expected<void, TransportError>> close() = 0;
};

// Opens providers for a connection: the first one, and a fresh one for a reconnection attempt,
// with credentials produced anew rather than any cached ones.
class ProviderFactory {
public:
    virtual ~ProviderFactory() = default;
    virtual boost::asio::awaitable<
        std::expected<std::shared_ptr<TransportProvider>, TransportError>>
    open() = 0;
    // The time limit of one `open` during a reconnection whose attempts are `attempt_timeout`
    // long.
    virtual Duration time_limit(Duration attempt_timeout) const { return attempt_timeout; }
};

} // namespace korvan::transport
