#pragma once

// The mux client: one JSON request of the mux-control protocol at a time over a mux-control
// stream, sent as line packets on the lane its command needs, answered by the line whose "id"
// equals the request's. Everything else read while waiting is discarded.

#include <korvan/base/json.hpp>
#include <korvan/rt/mutex.hpp>
#include <korvan/transport/service/mux_codec.hpp>
#include <korvan/transport/service/service.hpp>
#include <korvan/transport/wire/errors.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace korvan::transport {

// The lane of a request line, from its first-level "cmd", "mode" and "op".
Lane mux_command_lane(std::string_view line);
// The smaller table on the command name alone.
Lane mux_command_name_lane(std::string_view name);
// The parsed line when its "id" member equals `id`.
std::optional<base::json::Value> mux_response_id(std::string_view line,
                                                 const base::json::Value& id);

class MuxClient {
public:
    // `pending` holds deliveries that arrived while the stream's lanes were being opened.
    explicit MuxClient(std::shared_ptr<ServiceStream> stream, std::deque<Delivery> pending = {});

    boost::asio::awaitable<std::expected<base::json::Value, MuxClientError>>
    request(base::json::Value request);
    // Marks the client closed and, once a line still going out is whole, finishes the stream.
    boost::asio::awaitable<std::expected<void, MuxClientError>> close();

    const std::shared_ptr<ServiceStream>& stream() const { return stream_; }
    std::uint64_t next_line_id() const { return next_line_id_.load(); }

private:
    boost::asio::awaitable<std::expected<base::json::Value, MuxClientError>>
    read_answer(const base::json::Value& id);

    std::shared_ptr<ServiceStream> stream_;
    std::atomic<std::uint64_t> next_line_id_{1};
    rt::AsyncMutex lock_;
    // Held by the task that sends a request's line until the whole line is out: a request cut
    // off half-way leaves the rest of its line to that task, and the next line waits for it.
    // Taken after `lock_`.
    std::shared_ptr<rt::AsyncMutex> line_lock_ = std::make_shared<rt::AsyncMutex>();
    // Under `lock_`.
    std::deque<Delivery> pending_;
    MuxLineAssembler assembler_{mux_client_max_line};
    bool closed_ = false;
};

} // namespace korvan::transport
