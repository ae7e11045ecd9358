#pragma once

// The fixed parts of a test's transport provider: single- or multi-link, a plain description,
// and a close that only counts its calls. Tests supply `connect`.

#include <korvan/transport/relay/transport_provider.hpp>

#include <atomic>
#include <string>

namespace korvan::transport::testing {

class TestProviderBase : public TransportProvider {
public:
    explicit TestProviderBase(std::string name = "test", bool multi_link = true)
        : name_(std::move(name)), multi_link_(multi_link) {}

    std::string_view name() const override { return name_; }
    TransportCapabilities capabilities() const override {
        return {.multi_link = multi_link_, .flag_1 = true, .flag_2 = false, .tls = false};
    }
    const RelayEndpoint& config() const override { return endpoint_; }
    boost::asio::awaitable<TransportDescription> describe() const override {
        co_return TransportDescription{"test", name_, std::nullopt, 2};
    }
    boost::asio::awaitable<std::expected<void, TransportError>> close() override {
        ++closes;
        co_return std::expected<void, TransportError>();
    }

    std::atomic<int> closes{0};

private:
    std::string name_;
    bool multi_link_;
    RelayEndpoint endpoint_{4, "test"};
};

} // namespace korvan::transport::testing
