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

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (const auto candidate : names) {
        if (name == candidate) {
            return true;
        }
    }
    return false;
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
    for (auto& packet : *packets) {
        if (auto sent = co_await stream_->send(lane, std::move(packet)); !sent) {
            co_return std::unexpected(
                MuxClientError{MuxClientError::Service{std::move(sent).error()}});
        }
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
    }
    if (auto finished = co_await stream_->finish(); !finished) {
        co_return std::unexpected(
            MuxClientError{MuxClientError::Service{std::move(finished).error()}});
    }
    co_return std::expected<void, MuxClientError>{};
}

} // namespace korvan::transport
