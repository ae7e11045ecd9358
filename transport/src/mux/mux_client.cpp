#include <korvan/rt/runtime.hpp>
#include <korvan/transport/mux/mux_client.hpp>
#include <korvan/transport/wire/records.hpp>

#include <array>
#include <limits>

namespace korvan::transport {

namespace asio = boost::asio;

namespace {

MuxClientError rejected(std::string text) {
    return MuxClientError{MuxClientError::ServiceRejected{std::move(text)}};
}

ServiceError closed_error() {
    return ServiceError{ServiceError::Closed{}};
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (const auto candidate : names) {
        if (name == candidate) {
            return true;
        }
    }
    return false;
}

// One line's turn on the stream: the line lock, held until the whole line is out.
struct LineTurn {
    std::shared_ptr<rt::AsyncMutex> mutex;
    rt::MutexGuard guard;
};

// Sends every packet of one line in a task of its own, so that a request cut off by its caller's
// limit still finishes its line: a daemon reads a lane's packets one line after another, and half
// a line would make it read the next request as the rest of this one. The sends end by
// themselves: the connection bounds a stalled link by its heartbeats and its reconnection. A
// line of several packets that stops part-way cannot be finished, so the stream is ended and no
// later line follows the broken one.
asio::awaitable<std::expected<void, ServiceError>> send_line(std::shared_ptr<ServiceStream> stream,
                                                             [[maybe_unused]] LineTurn turn,
                                                             Lane lane,
                                                             std::vector<Bytes> packets) {
    const bool several = packets.size() > 1;
    for (auto& packet : packets) {
        if (auto sent = co_await stream->send(lane, std::move(packet)); !sent) {
            if (several) {
                stream->reset("mux control request line could not be finished");
            }
            co_return std::unexpected(std::move(sent).error());
        }
    }
    co_return std::expected<void, ServiceError>{};
}

} // namespace

Lane mux_command_lane(std::string_view line) {
    auto envelope = MuxEnvelope::deserialize(line);
    if (!envelope || !envelope->cmd) {
        return Lane::Control;
    }
    const std::string_view cmd = envelope->cmd->view();
    if (one_of(cmd, {"identify", "ping", "ids", "wait-for", "subscribe", "list-agents",
                     "list-clients", "process-info", "export-layout", "pane-neighbor",
                     "list-workspaces", "resolve-terminal"})) {
        return Lane::Control;
    }
    if (one_of(cmd, {"vt-state", "read-screen", "attach-surface", "read-scrollback"})) {
        return Lane::Bulk;
    }
    if (cmd == "copy") {
        return envelope->mode && envelope->mode->view() == "scrollback" ? Lane::Bulk
                                                                        : Lane::Interactive;
    }
    if (cmd == "paste-image") {
        return envelope->op && envelope->op->view() == "commit" ? Lane::Interactive : Lane::Bulk;
    }
    return Lane::Interactive;
}

Lane mux_command_name_lane(std::string_view name) {
    if (one_of(name, {"identify", "ping", "subscribe", "list-clients", "list-workspaces"})) {
        return Lane::Control;
    }
    if (one_of(name, {"vt-state", "attach-surface", "read-scrollback", "read-screen"})) {
        return Lane::Bulk;
    }
    return Lane::Interactive;
}

std::optional<base::json::Value> mux_response_id(std::string_view line,
                                                 const base::json::Value& id) {
    auto parsed = base::json::parse(line);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const auto member = parsed->find("id");
    if (member == parsed->end() || *member != id) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

MuxClient::MuxClient(std::shared_ptr<ServiceStream> stream, std::deque<Delivery> pending)
    : stream_(std::move(stream)), pending_(std::move(pending)) {}

asio::awaitable<std::expected<base::json::Value, MuxClientError>>
MuxClient::request(base::json::Value request) {
    if (!request.is_object() || !request.contains("id")) {
        co_return std::unexpected(rejected("mux request has no id"));
    }
    const base::json::Value id = request["id"];
    std::string line;
    line.reserve(128);
    line = base::json::to_string(request);
    line.push_back('\n');
    if (line.size() - 1 > max_outbound_mux_line) {
        co_return std::unexpected(MuxClientError{MuxClientError::ControlLineTooLarge{line.size()}});
    }
    auto guard = co_await lock_.lock();
    if (closed_) {
        co_return std::unexpected(rejected("mux control stream is closed"));
    }
    const std::uint64_t line_id = next_line_id_.fetch_add(1);
    if (line_id == std::numeric_limits<std::uint64_t>::max()) {
        co_return std::unexpected(MuxClientError{MuxClientError::IdentifiersExhausted{}});
    }
    const Lane lane = mux_command_lane(line);
    auto packets = split_mux_line(line_id, Bytes::copy_of(line).span());
    if (!packets) {
        co_return std::unexpected(MuxClientError{MuxClientError::Line{std::move(packets).error()}});
    }
    // Named first: g++ 12 destroys the result of a co_await inside a braced initializer twice.
    auto line_guard = co_await line_lock_->lock();
    LineTurn turn{line_lock_, std::move(line_guard)};
    auto sending = rt::spawn(send_line(stream_, std::move(turn), lane, std::move(*packets)));
    auto sent = co_await sending.join();
    if (!sent) {
        co_return std::unexpected(MuxClientError{MuxClientError::Service{closed_error()}});
    }
    if (!*sent) {
        co_return std::unexpected(
            MuxClientError{MuxClientError::Service{std::move(*sent).error()}});
    }
    co_return co_await read_answer(id);
}

asio::awaitable<std::expected<base::json::Value, MuxClientError>>
MuxClient::read_answer(const base::json::Value& id) {
    for (;;) {
        Delivery delivery;
        if (!pending_.empty()) {
            delivery = std::move(pending_.front());
            pending_.pop_front();
        } else {
            auto received = co_await stream_->recv();
            if (!received) {
                co_return std::unexpected(
                    MuxClientError{MuxClientError::Service{std::move(received).error()}});
            }
            if (!*received) {
                closed_ = true;
                co_return std::unexpected(rejected("mux control stream closed"));
            }
            delivery = std::move(**received);
        }
        if (!delivery.payload.empty()) {
            auto pushed = assembler_.push(delivery.lane, std::move(delivery.payload),
                                          std::move(delivery.charge));
            if (!pushed) {
                co_return std::unexpected(
                    MuxClientError{MuxClientError::Line{std::move(pushed).error()}});
            }
            if (*pushed) {
                if (auto answer = mux_response_id((*pushed)->line.text(), id)) {
                    co_return std::move(*answer);
                }
            }
        }
        if (delivery.fin || delivery.reset) {
            closed_ = true;
            co_return std::unexpected(rejected("mux control stream closed"));
        }
    }
}

asio::awaitable<std::expected<void, MuxClientError>> MuxClient::close() {
    {
        auto guard = co_await lock_.lock();
        closed_ = true;
        // A line still going out for a request that was cut off comes before the FINs.
        auto line = co_await line_lock_->lock();
    }
    if (auto finished = co_await stream_->finish(); !finished) {
        co_return std::unexpected(
            MuxClientError{MuxClientError::Service{std::move(finished).error()}});
    }
    co_return std::expected<void, MuxClientError>{};
}

} // namespace korvan::transport
