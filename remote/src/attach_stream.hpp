#pragma once

// The attach handshake and the two tasks of an attach stream.

#include <korvan/remote/client.hpp>
#include <korvan/transport/service/service.hpp>

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace korvan::remote {

struct PendingReplies {
    std::mutex lock;
    std::unordered_map<std::uint64_t, rt::OneShotSender<AttachReply>> slots;
};

// The whole handshake under the attach limit.
boost::asio::awaitable<RemoteResult<Attached>>
attach_surface_with_timeout(std::shared_ptr<RemoteClientShared> shared, std::uint64_t surface,
                            std::uint16_t cols, std::uint16_t rows);

// Each command's share of the input budget goes back once it is written or dropped.
boost::asio::awaitable<void> run_mux_command_writer(
    std::shared_ptr<transport::ServiceStream> stream, rt::Receiver<AttachCommand> commands,
    std::shared_ptr<PendingReplies> pending, rt::Clock clock, std::chrono::seconds fin_limit);

boost::asio::awaitable<void>
run_attach_stream(AttachEventSender events, std::deque<transport::Delivery> early,
                  std::shared_ptr<transport::ServiceStream> stream,
                  rt::UnboundedSender<AttachCommand> writer,
                  std::shared_ptr<PendingReplies> pending,
                  rt::WatchReceiver<std::optional<std::string>> end_reason,
                  std::shared_ptr<std::atomic<bool>> connected);

} // namespace korvan::remote
