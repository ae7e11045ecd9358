#include "fake_relay.hpp"

#include "test_ca.hpp"

#include <korvan/base/utf8.hpp>
#include <korvan/rt/clock.hpp>
#include <korvan/rt/mutex.hpp>
#include <korvan/transport/wire/memory_link.hpp>
#include <korvan/transport/wire/relay_batch.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <unistd.h>

namespace korvan::transport::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

RelayAction RelayAction::send(const RelayControl& message) {
    return send_text(std::string(message.serialize().view()));
}

struct FakeRelay::State {
    FakeRelay* owner = nullptr;
    FakeRelayOptions options;
    std::unique_ptr<ssl::context> tls;
    rt::UnboundedSender<std::shared_ptr<Link>> circuits;

    mutable std::mutex lock;
    std::vector<Upgrade> upgrades;
    std::vector<std::string> texts;
    int refused = 0;
    int connects = 0;
    int joins = 0;
    int control_closes = 0;
    std::vector<std::size_t> batch_sizes;
    // Circuit id to its join ticket.
    std::map<std::string, std::string> allocated;
};

namespace {

using State = FakeRelay::State;

template <class Next>
class Session : public std::enable_shared_from_this<Session<Next>> {
public:
    Session(std::shared_ptr<State> state, Next next)
        : state_(std::move(state)), ws_(std::move(next)) {}

    asio::awaitable<void> run(beast::flat_buffer buffer, http::request<http::string_body> request) {
        error_code ec;
        ws_.read_message_max(2 * 1024 * 1024);
        co_await ws_.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return;
        }
        (void)buffer;
        for (;;) {
            beast::flat_buffer message;
            co_await ws_.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == websocket::error::closed && !relay_end_) {
                    std::lock_guard guard(state_->lock);
                    ++state_->control_closes;
                }
                break;
            }
            const std::string data = beast::buffers_to_string(message.data());
            if (!ws_.got_text()) {
                if (!relay_end_) {
                    continue;
                }
                if (!state_->options.batching) {
                    (void)co_await relay_end_->send(Bytes::copy_of(std::string_view(data)));
                    continue;
                }
                auto frames = decode_relay_batch(Bytes::copy_of(std::string_view(data)), 65535);
                if (!frames) {
                    break;
                }
                {
                    std::lock_guard guard(state_->lock);
                    state_->batch_sizes.push_back(frames->size());
                }
                for (auto& frame : *frames) {
                    (void)co_await relay_end_->send(std::move(frame));
                }
                continue;
            }
            {
                std::lock_guard guard(state_->lock);
                state_->texts.push_back(data);
            }
            if (!co_await answer(data)) {
                break;
            }
        }
        if (relay_end_) {
            (void)co_await relay_end_->close();
        }
    }

private:
    // False once the socket is closed.
    asio::awaitable<bool> answer(const std::string& text) {
        auto parsed = RelayControl::deserialize(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (!parsed) {
            co_return true;
        }
        std::vector<RelayAction> actions;
        bool joined = false;
        if (const auto* connect = std::get_if<RelayControl::Connect>(&parsed->value)) {
            int index = 0;
            std::string circuit;
            {
                std::lock_guard guard(state_->lock);
                index = state_->connects++;
                circuit = fmt::format("circuit-{}", index);
                state_->allocated[circuit] = state_->options.join_ticket;
            }
            if (state_->owner->on_connect) {
                actions = state_->owner->on_connect(*connect, index);
            } else {
                actions.push_back(RelayAction::send(RelayControl{
                    RelayControl::Allocated{circuit, connect->lane, connect->generation,
                                            base::SecretString(state_->options.join_ticket)}}));
            }
        } else if (const auto* join = std::get_if<RelayControl::Join>(&parsed->value)) {
            int index = 0;
            {
                std::lock_guard guard(state_->lock);
                index = state_->joins++;
            }
            if (state_->owner->on_join) {
                actions = state_->owner->on_join(*join, index);
            } else {
                actions.push_back(RelayAction::send(RelayControl{
                    RelayControl::Ready{join->circuit, join->lane, join->generation}}));
            }
            joined = true;
        }
        for (const auto& action : actions) {
            if (!co_await perform(action)) {
                co_return false;
            }
        }
        if (joined && !relay_end_) {
            auto [relay_end, daemon_end] =
                memory_link_pair({.name = "relay-end"}, {.name = "daemon-end"});
            relay_end_ = relay_end;
            rt::spawn(pump(this->shared_from_this(), relay_end));
            (void)state_->circuits.send(daemon_end);
        }
        co_return true;
    }

    asio::awaitable<bool> perform(const RelayAction& action) {
        error_code ec;
        switch (action.kind) {
        case RelayAction::Kind::Sleep:
            co_await rt::Clock::system().sleep_for(action.delay);
            co_return true;
        case RelayAction::Kind::Close: {
            auto guard = co_await write_lock_.lock();
            co_await ws_.async_close(websocket::close_reason{},
                                     asio::redirect_error(asio::use_awaitable, ec));
            co_return false;
        }
        case RelayAction::Kind::Text:
        case RelayAction::Kind::Binary: {
            auto guard = co_await write_lock_.lock();
            ws_.text(action.kind == RelayAction::Kind::Text);
            co_await ws_.async_write(asio::buffer(action.text),
                                     asio::redirect_error(asio::use_awaitable, ec));
            co_return !ec;
        }
        }
        co_return true;
    }

    // What the daemon end sends goes to the client.
    static asio::awaitable<void> pump(std::shared_ptr<Session> session,
                                      std::shared_ptr<MemoryLink> relay_end) {
        for (;;) {
            auto frame = co_await relay_end->recv();
            error_code ec;
            auto guard = co_await session->write_lock_.lock();
            if (!frame || !*frame) {
                co_await session->ws_.async_close(websocket::close_reason{},
                                                  asio::redirect_error(asio::use_awaitable, ec));
                co_return;
            }
            Bytes message = **frame;
            if (session->state_->options.batching) {
                const std::array<Bytes, 1> batch{message};
                message = *encode_relay_batch(batch);
            }
            session->ws_.binary(true);
            co_await session->ws_.async_write(asio::buffer(message.data(), message.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                co_return;
            }
        }
    }

    std::shared_ptr<State> state_;
    websocket::stream<Next> ws_;
    rt::AsyncMutex write_lock_;
    std::shared_ptr<MemoryLink> relay_end_;
};

template <class Next>
asio::awaitable<void> serve_upgrade(std::shared_ptr<State> state, Next next) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    error_code ec;
    co_await http::async_read(next, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return;
    }
    FakeRelay::Upgrade upgrade{std::string(request.target()), {}};
    for (const auto& field : request) {
        upgrade.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const std::string authorization(request[http::field::authorization]);
    std::optional<unsigned> refusal;
    {
        std::lock_guard guard(state->lock);
        state->upgrades.push_back(std::move(upgrade));
        const bool control = authorization == "Bearer " + state->options.connect_ticket;
        bool data = false;
        for (const auto& [circuit, ticket] : state->allocated) {
            data = data || authorization == "Bearer " + std::string(base::trim_white_space(ticket));
        }
        if (control && state->refused < state->options.refuse_upgrades) {
            ++state->refused;
            refusal = state->options.refusal_status;
        } else if (!control && !data) {
            refusal = 401;
        }
    }
    if (refusal) {
        http::response<http::string_body> response{static_cast<http::status>(*refusal),
                                                   request.version()};
        response.set(http::field::connection, "close");
        response.body() = "refused";
        response.prepare_payload();
        co_await http::async_write(next, response, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    auto session = std::make_shared<Session<Next>>(state, std::move(next));
    co_await session->run(std::move(buffer), std::move(request));
}

asio::awaitable<void> serve(std::shared_ptr<State> state, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    if (!state->tls) {
        co_await serve_upgrade(state, std::move(stream));
        co_return;
    }
    ssl::stream<beast::tcp_stream> tls(std::move(stream), *state->tls);
    error_code ec;
    co_await tls.async_handshake(ssl::stream_base::server,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return;
    }
    co_await serve_upgrade(state, std::move(tls));
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state, tcp::acceptor acceptor) {
    for (;;) {
        error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return;
        }
        rt::spawn(serve(state, std::move(socket)));
    }
}

asio::awaitable<std::uint16_t> listen(std::shared_ptr<State> state) {
    tcp::acceptor acceptor(co_await asio::this_coro::executor,
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    rt::spawn(accept_loop(std::move(state), std::move(acceptor)));
    co_return port;
}

} // namespace

FakeRelay::FakeRelay(FakeRelayOptions options) : options_(std::move(options)) {
    state_ = std::make_shared<State>();
    state_->owner = this;
    state_->options = options_;
    auto [sender, receiver] = rt::unbounded_queue<std::shared_ptr<Link>>();
    state_->circuits = std::move(sender);
    circuits_ = std::move(receiver);
    if (options_.tls) {
        auto certificates =
            core::testing::detail::make_test_certificates(options_.certificate_names);
        state_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        SSL_CTX_use_certificate(state_->tls->native_handle(), certificates.server.get());
        SSL_CTX_use_PrivateKey(state_->tls->native_handle(), certificates.server_key.get());
        ca_file_ = std::filesystem::temp_directory_path() /
                   fmt::format("korvan-fake-relay-ca-{}-{}.pem", ::getpid(),
                               reinterpret_cast<std::uintptr_t>(this));
        core::testing::detail::write_pem(*certificates.ca, ca_file_);
    }
    // One thread: the relay's sessions share their sockets between tasks.
    runtime_.emplace(
        std::move(*rt::Runtime::start({.worker_threads = 1, .thread_name = "fake-relay"})));
    port_ = runtime_->block_on(listen(state_), 5s).value();
}

FakeRelay::~FakeRelay() {
    runtime_->shutdown(5s);
    runtime_.reset();
    if (!ca_file_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(ca_file_, ignored);
    }
}

std::vector<std::size_t> FakeRelay::batch_sizes() const {
    std::lock_guard guard(state_->lock);
    return state_->batch_sizes;
}

std::string FakeRelay::route(std::string_view scheme) const {
    return fmt::format("{}://127.0.0.1:{}", scheme, port_);
}

std::vector<FakeRelay::Upgrade> FakeRelay::upgrades() const {
    std::lock_guard guard(state_->lock);
    return state_->upgrades;
}

std::vector<std::string> FakeRelay::texts() const {
    std::lock_guard guard(state_->lock);
    return state_->texts;
}

int FakeRelay::control_closes() const {
    std::lock_guard guard(state_->lock);
    return state_->control_closes;
}

} // namespace korvan::transport::testing
