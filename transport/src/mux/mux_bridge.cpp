/*
 * Opens the mux control service and yields a client only once open markers have arrived on three
 * lanes. open_mux_lanes opens the stream and wait_for_markers reads it; deliveries that come in
 * between are kept and handed to MuxClient together with the stream. The wait sets no time limit
 * of its own.
 */
#include <korvan/transport/mux/mux_bridge.hpp>

namespace korvan::transport {

namespace asio = boost::asio;

namespace {

MuxClientError rejected(std::string text) {
    return MuxClientError{MuxClientError::ServiceRejected{std::move(text)}};
}

// An open marker is a JSON object whose "type" is "opened" or "rejected".
bool is_open_marker(const Bytes& payload) {
    auto value = base::json::parse(payload.text());
    if (!value || !value->is_object()) {
        return false;
    }
    const auto type = value->find("type");
    return type != value->end() && type->is_string() && (*type == "opened" || *type == "rejected");
}

asio::awaitable<std::expected<std::deque<Delivery>, MuxClientError>>
wait_for_markers(ServiceStream& stream) {
    std::deque<Delivery> pending;
    std::uint8_t observed = 0;
    std::optional<bool> mux_input;
    // 7 is the three low bits (1 | 2 | 4), one for each lane awaited. A second marker on the same
    // lane sets the same bit again, so it cannot stand in for a missing lane.
    while (observed != 7) {
        auto received = co_await stream.recv();
        if (!received) {
            co_return std::unexpected(MuxClientError{MuxClientError::Service{received.error()}});
        }
        if (!*received) {
            co_return std::unexpected(rejected("stream closed before every mux lane was ready"));
        }
        Delivery delivery = std::move(**received);
        if (!is_open_marker(delivery.payload)) {
            // Lanes become ready at different times, so other data may overtake a marker. It stays
            // in arrival order, and MuxClient reads it before the stream.
            pending.push_back(std::move(delivery));
            continue;
        }
        auto flag = parse_service_open_response(delivery.payload.span(), stream.service());
        if (!flag) {
            co_return std::unexpected(std::move(flag).error());
        }
        // The first marker sets the flag and later ones must agree with it; it is not passed on.
        if (mux_input && *mux_input != *flag) {
            co_return std::unexpected(rejected("mux lanes advertised inconsistent open features"));
        }
        mux_input = *flag;
        if (delivery.lane == Lane::Tunnel) {
            co_return std::unexpected(rejected("mux open marker arrived on the tunnel lane"));
        }
        observed = static_cast<std::uint8_t>(observed | lane_bit(delivery.lane));
    }
    co_return pending;
}

} // namespace

asio::awaitable<std::expected<std::shared_ptr<MuxClient>, MuxClientError>>
open_mux_lanes(std::shared_ptr<ServiceMux> mux) {
    auto stream = co_await mux->open(ServiceProtocol::MuxControl, {});
    if (!stream) {
        co_return std::unexpected(
            MuxClientError{MuxClientError::Service{std::move(stream).error()}});
    }
    auto pending = co_await wait_for_markers(**stream);
    // The stream is finished before returning, and that result is dropped so the caller sees why
    // the wait failed.
    if (!pending) {
        (void)co_await (*stream)->finish();
        co_return std::unexpected(std::move(pending).error());
    }
    co_return std::make_shared<MuxClient>(std::move(*stream), std::move(*pending));
}

} // namespace korvan::transport
