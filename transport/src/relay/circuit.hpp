#pragma once

// Relay control messages on a relay WebSocket, and the relay circuit: a joined data socket as a
// link.

#include "websocket.hpp"

#include <korvan/transport/wire/link.hpp>
#include <korvan/transport/wire/relay_control.hpp>

#include <memory>
#include <string>

namespace korvan::transport::relay_detail {

LinkError link_transport_error(std::string text);
LinkError link_protocol_error(std::string text);
TransportError link_transport(std::string text);
TransportError link_protocol(std::string text);
TransportError provider_error(std::string text);

// The WebSocket client's own description of a failure, as circuits carry it.
std::string websocket_error_text(const WebSocketFailure& failure);

// One compact JSON Text message, flushed. The socket wipes its copy once it is done with it, even
// when the caller stops waiting first.
boost::asio::awaitable<std::expected<void, TransportError>>
send_relay_control(RelayWebSocket& socket, const RelayControl& message);
// The next relay control message; WebSocket pings are answered on the way.
boost::asio::awaitable<std::expected<RelayControl, TransportError>>
read_relay_control(RelayWebSocket& socket);
// A message read from a socket, as relay control. The message's bytes are wiped: an `allocated`
// carries a join ticket, which from here on lives only in the returned message's wiped buffers.
std::expected<RelayControl, TransportError> relay_control_of(WebSocketMessage& message);

// Wraps a joined data socket. With `batching`, frames go through a writer task that packs them
// into relay batches; otherwise each frame is one binary message.
std::shared_ptr<Link> start_relay_circuit(std::string label, std::size_t frame_limit, bool batching,
                                          std::unique_ptr<RelayWebSocket> socket);

// What the relay carrier holds alive now, over every provider: each peer that went away must
// have taken its share along.
struct RelayLiveCounts {
    std::size_t circuits = 0;
    std::size_t sockets = 0;
    // Circuit writers, and the operations under way on the sockets' strands.
    std::size_t tasks = 0;
    friend bool operator==(const RelayLiveCounts&, const RelayLiveCounts&) = default;
};
RelayLiveCounts relay_live_counts();

} // namespace korvan::transport::relay_detail
