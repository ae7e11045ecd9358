#pragma once

// What the relay carrier's tests share: a runtime of their own, a relay configuration whose
// credential source counts what is asked of it, providers opened on a fake relay's routes, and
// the relay's answers the tests script.

#include "fake_relay.hpp"

#include <korvan/rt/runtime.hpp>
#include <korvan/transport/relay/relay_provider.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace korvan::transport::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline base::Url url(std::string_view text) {
    auto parsed = base::Url::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return *parsed;
}

// The error's text as users see it.
inline std::string text_of(const TransportError& error) {
    return to_string(error);
}

class RelayTest : public ::testing::Test {
protected:
    RelayTest() : runtime_(std::move(*rt::Runtime::start({.worker_threads = 2}))) {}
    ~RelayTest() override {
        runtime_.shutdown(5s);
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
    }

    RelayConfig config(Duration control_timeout = 5s) {
        auto counter = credentials_;
        auto ticket = ticket_;
        auto invalidated = invalidations_;
        auto source = std::make_shared<RelayCredentialSource>(
            RelayCredentialSource{RelayCredentialSource::Callback{
                [counter, ticket]() -> asio::awaitable<std::optional<base::SecretString>> {
                    ++*counter;
                    co_return base::SecretString(*ticket);
                },
                [invalidated] { ++*invalidated; }}});
        return *RelayConfig::create("slot-1", base::SecretString(), control_timeout, 65535,
                                    std::move(source));
    }

    std::expected<std::shared_ptr<RelayProvider>, TransportError> open(const std::string& route,
                                                                       RelayConfig config) {
        auto opening = [](RelayRoute route, RelayConfig config)
            -> asio::awaitable<std::expected<std::shared_ptr<RelayProvider>, TransportError>> {
            co_return co_await RelayProvider::open(route, config);
        };
        return runtime_.block_on(opening(RelayRoute{url(route)}, std::move(config)), 10s).value();
    }

    std::expected<std::shared_ptr<Link>, TransportError> connect(RelayProvider& provider,
                                                                 std::uint64_t generation = 1) {
        return runtime_.block_on(provider.connect(generation, Lane::Interactive), 10s).value();
    }

    std::shared_ptr<Link> daemon_end(FakeRelay& relay) {
        auto end = runtime_.block_on(relay.circuits().recv(), 5s);
        EXPECT_TRUE(end.has_value() && end->has_value());
        return end && *end ? **end : nullptr;
    }

    // Control upgrades the relay saw: the open's, and one for each control socket opened since.
    static std::size_t control_upgrades(const FakeRelay& relay) {
        std::size_t count = 0;
        for (const auto& upgrade : relay.upgrades()) {
            for (const auto& [name, value] : upgrade.headers) {
                count += name == "Authorization" && value == "Bearer connect-ticket";
            }
        }
        return count;
    }

    rt::Runtime runtime_;
    std::shared_ptr<std::atomic<int>> credentials_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> invalidations_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::string> ticket_ = std::make_shared<std::string>("connect-ticket");
};

inline RelayAction allocated(const RelayControl::Connect& request, std::string circuit,
                             std::optional<std::uint64_t> generation = std::nullopt,
                             std::optional<std::string> lane = std::nullopt,
                             std::string ticket = "join-ticket") {
    return RelayAction::send(RelayControl{RelayControl::Allocated{
        std::move(circuit), lane.value_or(request.lane), generation.value_or(request.generation),
        base::SecretString(ticket)}});
}

inline RelayAction ready(const RelayControl::Join& join) {
    return RelayAction::send(
        RelayControl{RelayControl::Ready{join.circuit, join.lane, join.generation}});
}

inline RelayAction relay_error(std::string code, bool retryable) {
    return RelayAction::send(
        RelayControl{RelayControl::Error{std::move(code), "relay's own words", retryable}});
}

} // namespace korvan::transport::testing
