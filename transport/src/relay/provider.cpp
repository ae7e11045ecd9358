#include "circuit.hpp"
#include "websocket.hpp"
#include "wire/crypto.hpp"

#include <korvan/base/base64.hpp>
#include <korvan/rt/clock.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/transport/relay/relay_provider.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace korvan::transport {

namespace asio = boost::asio;
using namespace relay_detail;

namespace {

constexpr std::size_t control_message_limit = 16384;
constexpr std::size_t batched_message_limit = 1'048'576;
constexpr std::size_t max_durable_slot = 128;

TransportError configuration(std::string text) {
    return TransportError{TransportError::Configuration{std::move(text)}};
}

bool is_durable_slot(std::string_view slot) {
    if (slot.empty() || slot.size() > max_durable_slot) {
        return false;
    }
    return std::all_of(slot.begin(), slot.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

std::optional<std::string_view> websocket_scheme(std::string_view scheme) {
    if (scheme == "ws" || scheme == "relay+ws") {
        return "ws";
    }
    if (scheme == "wss" || scheme == "https" || scheme == "relay+wss" || scheme == "relay+https" ||
        scheme == "relay+do") {
        return "wss";
    }
    return std::nullopt;
}

// Opens a control socket with a freshly produced credential, once more after a refused upgrade.
asio::awaitable<std::expected<std::unique_ptr<RelayWebSocket>, TransportError>>
connect_relay_websocket_authenticated(const base::Url& url,
                                      std::shared_ptr<const RelayCredentialSource> source) {
    for (int attempt = 0;; ++attempt) {
        auto credential = co_await resolve_relay_credential(source);
        if (!credential) {
            co_return std::unexpected(std::move(credential.error()));
        }
        auto opened =
            co_await connect_relay_websocket(url, credential->view(), control_message_limit);
        credential->wipe();
        if (opened) {
            co_return std::move(*opened);
        }
        if (std::holds_alternative<AuthenticationRejected>(opened.error())) {
            // The source must not hand the refused credential out again, here or later.
            invalidate_relay_credential(*source);
            if (attempt == 0) {
                continue;
            }
            co_return std::unexpected(
                provider_error("relay WebSocket authentication was rejected"));
        }
        co_return std::unexpected(std::get<TransportError>(std::move(opened.error())));
    }
}

// A new control socket for a request, within the control time limit: the request holds the
// control lock meanwhile, and every other request and the close wait behind it.
asio::awaitable<std::expected<std::unique_ptr<RelayWebSocket>, TransportError>>
reopen_control(const base::Url& url, std::shared_ptr<const RelayCredentialSource> source,
               const RelayProvider::Settings& settings) {
    auto opened = co_await rt::timeout(rt::Clock::system(), settings.control_timeout,
                                       connect_relay_websocket_authenticated(url, source));
    if (!opened) {
        co_return std::unexpected(link_transport("relay control connection timed out"));
    }
    co_return std::move(*opened);
}

bool is_authentication_code(std::string_view code) {
    return code == "registration-expired" || code == "invalid-ticket" || code == "ticket-expired" ||
           code == "unauthorized";
}

TransportError classify_relay_error(std::string_view code, bool retryable, std::string fallback) {
    if (!retryable || is_authentication_code(code)) {
        return provider_error("relay rejected the authenticated operation");
    }
    return link_transport(std::move(fallback));
}

struct Allocation {
    std::string circuit;
    base::SecretString join_ticket;
};

struct AllocationFailure {
    TransportError error;
    bool replace_control = true;
    // The relay refused the ticket of the request.
    bool credential_rejected = false;
};

asio::awaitable<std::expected<Allocation, AllocationFailure>>
await_relay_allocation(RelayWebSocket& socket, const std::string& token, std::uint64_t generation) {
    for (;;) {
        auto message = co_await read_relay_control(socket);
        if (!message) {
            co_return std::unexpected(AllocationFailure{std::move(message.error()), true});
        }
        if (auto* allocated = std::get_if<RelayControl::Allocated>(&message->value)) {
            if (allocated->lane == token && allocated->generation == generation) {
                co_return Allocation{std::move(allocated->circuit),
                                     std::move(allocated->join_ticket)};
            }
            continue;
        }
        if (const auto* ping = std::get_if<RelayControl::Ping>(&message->value)) {
            const RelayControl pong{RelayControl::Pong{ping->nonce}};
            auto sent = co_await send_relay_control(socket, pong);
            if (!sent) {
                co_return std::unexpected(
                    AllocationFailure{link_transport("relay WebSocket write failed"), true});
            }
            continue;
        }
        if (const auto* error = std::get_if<RelayControl::Error>(&message->value)) {
            if (is_authentication_code(error->code)) {
                co_return std::unexpected(AllocationFailure{
                    provider_error("relay rejected the authenticated operation"), true, true});
            }
            if (error->retryable) {
                co_return std::unexpected(AllocationFailure{
                    link_transport("relay allocation is temporarily unavailable"), true});
            }
            co_return std::unexpected(AllocationFailure{
                provider_error("relay rejected the authenticated operation"), false});
        }
    }
}

asio::awaitable<std::expected<Allocation, AllocationFailure>>
request_relay_circuit(RelayWebSocket& socket, const RelayProvider::Settings& settings,
                      std::shared_ptr<const RelayCredentialSource> credential,
                      const std::string& token, std::uint64_t generation) {
    auto ticket = co_await resolve_relay_credential(credential);
    if (!ticket) {
        co_return std::unexpected(AllocationFailure{std::move(ticket.error()), true});
    }
    RelayControl request{RelayControl::Connect{relay_protocol_version, settings.slot,
                                               std::move(*ticket), token, generation}};
    auto sent = co_await send_relay_control(socket, request);
    std::get<RelayControl::Connect>(request.value).ticket.wipe();
    if (!sent) {
        co_return std::unexpected(AllocationFailure{std::move(sent.error()), true});
    }
    auto wait = await_relay_allocation(socket, token, generation);
    auto allocated =
        co_await rt::timeout(rt::Clock::system(), settings.control_timeout, std::move(wait));
    if (!allocated) {
        co_return std::unexpected(
            AllocationFailure{link_transport("relay allocation timed out"), true});
    }
    if (!*allocated && allocated->error().credential_rejected) {
        invalidate_relay_credential(*credential);
    }
    co_return std::move(*allocated);
}

asio::awaitable<std::expected<void, TransportError>> await_circuit_ready(RelayWebSocket& socket,
                                                                         const std::string& circuit,
                                                                         const std::string& token,
                                                                         std::uint64_t generation) {
    for (;;) {
        auto message = co_await read_relay_control(socket);
        if (!message) {
            co_return std::unexpected(std::move(message.error()));
        }
        if (const auto* ready = std::get_if<RelayControl::Ready>(&message->value)) {
            if (ready->circuit == circuit && ready->lane == token &&
                ready->generation == generation) {
                co_return std::expected<void, TransportError>();
            }
            continue;
        }
        if (const auto* error = std::get_if<RelayControl::Error>(&message->value)) {
            co_return std::unexpected(classify_relay_error(
                error->code, error->retryable, "relay circuit is temporarily unavailable"));
        }
        // Relay pings are not answered while joining.
    }
}

std::expected<std::string, TransportError> lane_token() {
    std::array<std::uint8_t, 24> bytes{};
    if (auto drawn = detail::random_bytes(bytes); !drawn) {
        return std::unexpected(
            provider_error("relay lane token could not be drawn: " + to_string(drawn.error())));
    }
    return base::base64_encode(bytes, base::base64_url_unpadded);
}

// Opens the circuit's data socket, joins it and waits for the relay to report it ready.
asio::awaitable<std::expected<std::shared_ptr<Link>, TransportError>>
join_circuit(const base::Url& control_url, const RelayProvider::Settings& settings, bool relay_do,
             Allocation allocation, std::string token, std::uint64_t generation) {
    auto data_url = build_circuit_url(control_url, allocation.circuit);
    if (!data_url) {
        co_return std::unexpected(std::move(data_url.error()));
    }
    auto bearer = validate_relay_credential(allocation.join_ticket);
    if (!bearer) {
        co_return std::unexpected(std::move(bearer.error()));
    }
    const std::size_t limit =
        relay_do ? batched_message_limit : std::max(settings.frame_limit, control_message_limit);
    // Bounded like every other wait of the request: the connect as a whole has no limit of its
    // own below the caller's, and a relay that takes the connection but never answers the
    // upgrade must fail the circuit with its own reason.
    auto opening = connect_relay_websocket(*data_url, bearer->view(), limit);
    auto timed =
        co_await rt::timeout(rt::Clock::system(), settings.control_timeout, std::move(opening));
    bearer->wipe();
    if (!timed) {
        co_return std::unexpected(link_transport("relay circuit connection timed out"));
    }
    auto opened = std::move(*timed);
    if (!opened) {
        if (std::holds_alternative<AuthenticationRejected>(opened.error())) {
            co_return std::unexpected(
                provider_error("relay WebSocket authentication was rejected"));
        }
        co_return std::unexpected(std::get<TransportError>(std::move(opened.error())));
    }
    std::unique_ptr<RelayWebSocket> data = std::move(*opened);
    // The join carries the ticket exactly as the relay sent it.
    RelayControl join{RelayControl::Join{relay_protocol_version, settings.slot, allocation.circuit,
                                         token, generation, std::move(allocation.join_ticket),
                                         Role::Client}};
    auto joined = co_await send_relay_control(*data, join);
    std::get<RelayControl::Join>(join.value).ticket.wipe();
    if (!joined) {
        co_return std::unexpected(std::move(joined.error()));
    }
    auto wait = await_circuit_ready(*data, allocation.circuit, token, generation);
    auto ready =
        co_await rt::timeout(rt::Clock::system(), settings.control_timeout, std::move(wait));
    if (!ready) {
        co_return std::unexpected(link_transport("relay circuit join timed out"));
    }
    if (!*ready) {
        co_return std::unexpected(std::move(ready->error()));
    }
    co_return start_relay_circuit(redacted_url_text(control_url), settings.frame_limit, relay_do,
                                  std::move(data));
}

} // namespace

std::string redacted_url_text(const base::Url& url) {
    base::Url copy = url;
    copy.set_username("");
    copy.set_password(std::nullopt);
    copy.set_path("");
    copy.set_query(std::nullopt);
    copy.set_fragment(std::nullopt);
    return copy.href();
}

std::expected<base::Url, TransportError> build_relay_url(const base::Url& route,
                                                         std::string_view slot, bool connect) {
    const bool durable = route.scheme() == "relay+do";
    if (durable && !is_durable_slot(slot)) {
        return std::unexpected(
            configuration("Durable Object relay slots must be 1-128 base64url characters"));
    }
    const auto scheme = websocket_scheme(route.scheme());
    if (!scheme) {
        return std::unexpected(TransportError{TransportError::UnsupportedScheme{route.scheme()}});
    }
    const std::string& text = route.href();
    const auto authority = text.find("://");
    if (authority == std::string::npos) {
        return std::unexpected(configuration("relay URL has no authority"));
    }
    auto parsed = base::Url::parse(std::string(*scheme) + text.substr(authority));
    if (!parsed) {
        return std::unexpected(configuration("invalid relay URL: " + parsed.error().to_string()));
    }
    base::Url url = std::move(*parsed);
    if (durable) {
        if (!url.clear_path_segments()) {
            return std::unexpected(configuration("relay URL cannot be a base URL"));
        }
        for (const std::string_view segment :
             {std::string_view("v1"), std::string_view("slots"), slot,
              connect ? std::string_view("connect") : std::string_view("control")}) {
            url.push_path_segment(segment);
        }
    } else if (url.path().empty() || url.path() == "/") {
        url.set_path("/v1/relay");
    }
    url.set_query(std::nullopt);
    url.set_fragment(std::nullopt);
    return url;
}

std::expected<base::Url, TransportError> build_circuit_url(const base::Url& control,
                                                           std::string_view circuit) {
    if (!control.path().starts_with("/v1/slots/")) {
        return control;
    }
    base::Url url = control;
    if (!url.clear_path_segments()) {
        return std::unexpected(configuration("relay URL cannot be a base URL"));
    }
    url.push_path_segment("v1");
    url.push_path_segment("circuits");
    url.push_path_segment(circuit);
    return url;
}

bool is_durable_object_route(std::string_view route) {
    auto parsed = base::Url::parse(route);
    return parsed && parsed->scheme() == "relay+do";
}

namespace {

// Until a request stops it, the idle control socket is read. Left unread, what the relay sends
// between requests waits for the next request and is taken for its answer: a stale `error` that
// is neither retryable nor about the ticket fails a healthy request and keeps the socket, so the
// request after it may meet yet another; a stale ticket error costs a good socket and a fresh
// credential; and a relay ping left unanswered for the whole idle time invites the relay to drop
// the socket. So pings are answered as they come, and errors, late `allocated` answers to
// requests that gave up, and anything else are dropped: while no request is waiting, nothing on
// this socket can be the answer to one. False once the socket is dead.
asio::awaitable<bool> watch_idle_control(std::shared_ptr<RelayWebSocket> socket) {
    for (;;) {
        auto message = co_await read_relay_control(*socket);
        if (!message) {
            // Dead, or speaking out of protocol: the next request opens a new one.
            co_return false;
        }
        if (const auto* ping = std::get_if<RelayControl::Ping>(&message->value)) {
            if (!co_await send_relay_control(*socket,
                                             RelayControl{RelayControl::Pong{ping->nonce}})) {
                co_return false;
            }
        }
        // Errors, pongs and late answers to earlier requests belong to no request now.
    }
}

} // namespace

RelayProvider::RelayProvider(std::string name, base::Url control_url, Settings settings,
                             std::shared_ptr<const RelayCredentialSource> credential,
                             std::unique_ptr<RelayWebSocket> control, bool relay_do)
    : name_(name), route_(std::move(name)), control_url_(std::move(control_url)),
      settings_(std::move(settings)), credential_(std::move(credential)), relay_do_(relay_do) {
    endpoint_.host = control_url_.host().value_or("relay");
    park_control(std::move(control));
}

RelayProvider::~RelayProvider() {
    idle_watch_.abort();
}

void RelayProvider::park_control(std::shared_ptr<RelayWebSocket> socket) {
    control_ = std::move(socket);
    idle_watched_ = false;
    if (!control_) {
        return;
    }
    if (const auto runtime = rt::Handle::current()) {
        idle_watch_ = rt::spawn(*runtime, watch_idle_control(control_));
        idle_watched_ = true;
    }
}

asio::awaitable<std::shared_ptr<RelayWebSocket>> RelayProvider::take_control() {
    auto socket = std::move(control_);
    if (idle_watched_) {
        idle_watched_ = false;
        idle_watch_.abort();
        // A read the watcher left waiting keeps its message for the request's own read.
        auto watched = co_await idle_watch_.join();
        if (watched && !*watched) {
            socket.reset();
        }
    }
    co_return socket;
}

asio::awaitable<std::expected<std::shared_ptr<RelayProvider>, TransportError>>
RelayProvider::open(const RelayRoute& route, const RelayConfig& config) {
    std::string display = redacted_url_text(route.url);
    const bool relay_do = is_durable_object_route(display);
    auto control_url = build_relay_url(route.url, config.slot, true);
    if (!control_url) {
        co_return std::unexpected(std::move(control_url.error()));
    }
    auto control = co_await connect_relay_websocket_authenticated(*control_url, config.credential);
    if (!control) {
        co_return std::unexpected(std::move(control.error()));
    }
    co_return std::make_shared<RelayProvider>(
        std::move(display), std::move(*control_url),
        Settings{config.slot, config.control_timeout, config.frame_limit}, config.credential,
        std::move(*control), relay_do);
}

TransportCapabilities RelayProvider::capabilities() const {
    return {
        .multi_link = true, .flag_1 = true, .flag_2 = false, .tls = control_url_.scheme() == "wss"};
}

asio::awaitable<TransportDescription> RelayProvider::describe() const {
    co_return TransportDescription{"websocket-relay", route_, control_url_.host(), 2};
}

asio::awaitable<std::expected<void, TransportError>> RelayProvider::close() {
    if (closed_.exchange(true)) {
        // Only the first call does anything, whatever its outcome was.
        co_return std::expected<void, TransportError>();
    }
    auto guard = co_await control_lock_.lock();
    auto socket = co_await take_control();
    // Once the socket is out of the slot nothing else can reach it, and with `closed` set no
    // request takes the lock for it again: waiting for the relay's answer to the Close frame
    // needs no lock.
    guard.unlock();
    if (!socket) {
        co_return std::expected<void, TransportError>();
    }
    auto closed = co_await socket->close();
    socket.reset();
    if (!closed) {
        co_return std::unexpected(provider_error("relay WebSocket close failed"));
    }
    co_return std::expected<void, TransportError>();
}

bool RelayProvider::control_in_use() {
    return !control_lock_.try_lock().has_value();
}

asio::awaitable<std::expected<std::shared_ptr<Link>, TransportError>>
RelayProvider::connect(std::uint64_t generation, Lane /*lane*/) {
    const TransportError group_closed = provider_error("relay connection group is closed");
    if (closed_.load()) {
        co_return std::unexpected(group_closed);
    }
    auto token = lane_token();
    if (!token) {
        co_return std::unexpected(std::move(token.error()));
    }
    Allocation allocation;
    {
        auto guard = co_await control_lock_.lock();
        if (closed_.load()) {
            co_return std::unexpected(group_closed);
        }
        std::shared_ptr<RelayWebSocket> socket = co_await take_control();
        if (!socket) {
            auto reopened = co_await reopen_control(control_url_, credential_, settings_);
            if (!reopened) {
                co_return std::unexpected(std::move(reopened.error()));
            }
            socket = std::move(*reopened);
        }
        auto first =
            co_await request_relay_circuit(*socket, settings_, credential_, *token, generation);
        if (!first && !first.error().replace_control) {
            park_control(std::move(socket));
            co_return std::unexpected(std::move(first.error().error));
        }
        if (!first) {
            // The socket has gone bad: a new one, and one more request.
            socket.reset();
            if (closed_.load()) {
                co_return std::unexpected(group_closed);
            }
            auto reopened = co_await reopen_control(control_url_, credential_, settings_);
            if (!reopened) {
                const std::string text =
                    fmt::format("relay control failed ({}); reconnect failed: {}",
                                to_string(first.error().error), to_string(reopened.error()));
                const auto* link = std::get_if<TransportError::Link>(&reopened.error().value);
                const bool transport = link != nullptr && (link->error.is<LinkError::Closed>() ||
                                                           link->error.is<LinkError::Transport>());
                co_return std::unexpected(transport ? link_transport(text) : provider_error(text));
            }
            socket = std::move(*reopened);
            auto second =
                co_await request_relay_circuit(*socket, settings_, credential_, *token, generation);
            if (!second) {
                if (!second.error().replace_control) {
                    park_control(std::move(socket));
                }
                co_return std::unexpected(std::move(second.error().error));
            }
            allocation = std::move(*second);
        } else {
            allocation = std::move(*first);
        }
        park_control(std::move(socket));
    }

    // Joins run without the control lock, so several circuits can join at once.
    co_return co_await join_circuit(control_url_, settings_, relay_do_, std::move(allocation),
                                    std::move(*token), generation);
}

asio::awaitable<std::expected<std::shared_ptr<TransportProvider>, TransportError>>
RelayProviderFactory::open() {
    // The first provider takes whatever the source gives; every later one is opened because the
    // previous one failed, so its credential may be the one the relay no longer accepts.
    if (opened_before_.exchange(true) && config_.credential) {
        invalidate_relay_credential(*config_.credential);
    }
    auto opened = co_await RelayProvider::open(route_, config_);
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    co_return std::shared_ptr<TransportProvider>(std::move(*opened));
}

} // namespace korvan::transport
