#pragma once

// Opening mux-control: one stream over Interactive, Control and Bulk, ready once the daemon has
// confirmed it on each of the three lanes with matching features.

#include <korvan/transport/mux/mux_client.hpp>
#include <korvan/transport/service/service.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

namespace korvan::transport {

boost::asio::awaitable<std::expected<std::shared_ptr<MuxClient>, MuxClientError>>
open_mux_lanes(std::shared_ptr<ServiceMux> mux);

} // namespace korvan::transport
