#include "websocket.hpp"

#include "wire/live_count.hpp"

#include <korvan/base/secret.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/transport/relay/relay_config.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>

namespace korvan::transport::relay_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

// The waiting time for the relay's answer to a Close frame; the frame itself is what counts.
constexpr auto close_answer_wait = std::chrono::seconds(1);

detail::LiveCounter sockets_alive;
detail::LiveCounter operations_alive;

LinkError link_transport(std::string text) {
    return LinkError{LinkError::Transport{std::move(text)}};
}

// The io_context executor beneath a task's strand, so that the socket gets a strand of its own.
rt::Executor socket_strand(const rt::Executor& task) {
    using Strand = asio::strand<asio::io_context::executor_type>;
    if (const auto* strand = task.target<Strand>()) {
        return asio::make_strand(strand->get_inner_executor());
    }
    return asio::make_strand(task);
}

} // namespace

struct WriteJob {
    WriteJob(bool close, bool text, Bytes data, Contents contents,
             rt::OneShotSender<RelayWebSocket::WriteResult> reply)
        : close(close), text(text), data(std::move(data)), contents(contents),
          reply(std::move(reply)) {}
    WriteJob(WriteJob&& other) noexcept
        : close(other.close), text(other.text), data(std::move(other.data)),
          contents(std::exchange(other.contents, Contents::Plain)), reply(std::move(other.reply)) {}
    WriteJob& operator=(WriteJob&&) = delete;
    // A secret message is wiped once written, and also when it is dropped unwritten with the
    // socket: whoever asked for the write may have stopped waiting long before.
    ~WriteJob() {
        if (contents == Contents::Secret) {
            wipe_bytes(data);
        }
    }

    bool close = false;
    bool text = false;
    Bytes data;
    Contents contents = Contents::Plain;
    rt::OneShotSender<RelayWebSocket::WriteResult> reply;
};

struct RelayWebSocket::Impl {
    explicit Impl(rt::Executor executor) : strand(std::move(executor)) {}

    // On the strand: one write at a time, in order.
    std::deque<WriteJob> writes;
    bool writing = false;

    rt::Executor strand;
    std::unique_ptr<ssl::context> tls_context;
    std::optional<PlainStream> plain;
    std::optional<TlsStream> tls;
    // Control messages carry tickets: a grown buffer's old storage is wiped before it is freed,
    // and so is the buffer's own when the socket goes.
    beast::basic_flat_buffer<base::ZeroingAllocator<char>> buffer;
    // Set once `drop_after` has cut the connection, so that what fails then says why.
    bool dropped = false;
    // The upgrade's "Bearer ..." value, which the request decorator shares; wiped once the
    // upgrade is over, so the socket does not carry the credential for its whole life.
    std::shared_ptr<base::SecretString> authorization;
    detail::LiveToken alive{sockets_alive};
};

namespace {

using Impl = RelayWebSocket::Impl;
using ReadBuffer = decltype(Impl::buffer);

WebSocketFailure failure_of(const Impl& impl, error_code code) {
    if (impl.dropped) {
        return WebSocketFailure{code, std::nullopt,
                                "dropped, the close did not finish within its limit"};
    }
    return WebSocketFailure{code, std::nullopt};
}

template <class Stream>
asio::awaitable<std::size_t> read_stream(Stream& ws, ReadBuffer& buffer, error_code& ec,
                                         bool& text) {
    const std::size_t size =
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    text = ws.got_text();
    co_return size;
}

template <class Stream>
asio::awaitable<void> write_stream(Stream& ws, bool text, const Bytes& data, error_code& ec) {
    ws.text(text);
    co_await ws.async_write(asio::buffer(data.data(), data.size()),
                            asio::redirect_error(asio::use_awaitable, ec));
}

template <class Stream>
asio::awaitable<void> close_stream(Stream& ws, error_code& ec) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = close_answer_wait;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    co_await ws.async_close(websocket::close_reason{},
                            asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::expected<WebSocketMessage, WebSocketFailure>>
read_on_strand(std::shared_ptr<Impl> impl, detail::LiveToken /*operation*/) {
    error_code ec;
    impl->buffer.clear();
    bool text = false;
    const std::size_t size = impl->tls ? co_await read_stream(*impl->tls, impl->buffer, ec, text)
                                       : co_await read_stream(*impl->plain, impl->buffer, ec, text);
    if (ec) {
        co_return std::unexpected(failure_of(*impl, ec));
    }
    MutableBytes bytes(size);
    asio::buffer_copy(asio::buffer(bytes.data(), size), impl->buffer.data());
    if (text) {
        // Text is relay control, and `allocated` carries a join ticket: the buffer is reused
        // for the next message, so what it held goes now. Binary messages are link frames,
        // encrypted end to end, and cost no wipe.
        const auto held = impl->buffer.data();
        base::secure_wipe(held.data(), held.size());
    }
    impl->buffer.consume(size);
    co_return WebSocketMessage{text, std::move(bytes).freeze()};
}

asio::awaitable<std::expected<void, WebSocketFailure>>
write_on_strand(std::shared_ptr<Impl> impl, bool text, const Bytes& data) {
    error_code ec;
    if (impl->tls) {
        co_await write_stream(*impl->tls, text, data, ec);
    } else {
        co_await write_stream(*impl->plain, text, data, ec);
    }
    if (ec) {
        co_return std::unexpected(failure_of(*impl, ec));
    }
    co_return std::expected<void, WebSocketFailure>();
}

asio::awaitable<std::expected<void, WebSocketFailure>> close_on_strand(std::shared_ptr<Impl> impl) {
    error_code ec;
    if (impl->tls) {
        co_await close_stream(*impl->tls, ec);
    } else {
        co_await close_stream(*impl->plain, ec);
    }
    // A relay that never answers the Close frame has still been sent it. Beast's wait for the
    // answer ends as a time-out, or, when a read was under way (which the relay's answer would
    // have ended), as that read's abort.
    const bool unanswered = ec == beast::error::timeout || ec == websocket::error::closed ||
                            ec == asio::error::operation_aborted;
    if (ec && (impl->dropped || !unanswered)) {
        co_return std::unexpected(failure_of(*impl, ec));
    }
    co_return std::expected<void, WebSocketFailure>();
}

asio::awaitable<void> write_loop(std::shared_ptr<Impl> impl, detail::LiveToken /*operation*/) {
    while (!impl->writes.empty()) {
        WriteJob job = std::move(impl->writes.front());
        impl->writes.pop_front();
        // Each await a statement of its own: g++ 12 destroys a temporary of a co_await inside a
        // conditional expression twice.
        RelayWebSocket::WriteResult result;
        if (job.close) {
            result = co_await close_on_strand(impl);
        } else {
            result = co_await write_on_strand(impl, job.text, job.data);
        }
        (void)job.reply.send(std::move(result));
    }
    impl->writing = false;
}

void enqueue_write(const std::shared_ptr<Impl>& impl, WriteJob job) {
    auto shared_job = std::make_shared<WriteJob>(std::move(job));
    asio::post(impl->strand, [impl, shared_job] {
        impl->writes.push_back(std::move(*shared_job));
        if (!impl->writing) {
            impl->writing = true;
            asio::co_spawn(impl->strand, write_loop(impl, detail::LiveToken(operations_alive)),
                           asio::detached);
        }
    });
}

// On the strand: closes the TCP connection, so that every operation on it ends.
void close_connection(Impl& impl) {
    error_code ignored;
    if (impl.tls) {
        beast::get_lowest_layer(*impl.tls).socket().close(ignored);
    } else if (impl.plain) {
        beast::get_lowest_layer(*impl.plain).socket().close(ignored);
    }
}

void drop_on_strand(std::shared_ptr<Impl> impl) {
    asio::post(impl->strand, [impl] { close_connection(*impl); });
}

template <class Stream>
void configure(Stream& ws, std::size_t size_limit,
               std::shared_ptr<const base::SecretString> authorization) {
    ws.read_message_max(size_limit);
    ws.auto_fragment(false);
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = websocket::stream_base::none();
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.set_option(websocket::stream_base::decorator(
        [authorization = std::move(authorization)](websocket::request_type& request) {
            // Only the upgrade's own headers and the credential: no user agent. The token is
            // written as the protocol's text writes it.
            request.erase(http::field::user_agent);
            request.set(http::field::connection, "Upgrade");
            if (authorization && !authorization->empty()) {
                request.set(http::field::authorization, authorization->view());
            }
        }));
}

struct OpenRequest {
    std::string host;
    std::string port;
    std::string host_header;
    std::string target;
    bool tls = false;
    std::size_t size_limit = 0;
    std::shared_ptr<base::SecretString> authorization;
};

// Counts the certificates of every file in the folder, whatever the files are called, adding each
// to `store`; without a store the count stops at the first. Files that hold none are passed over.
std::size_t folder_certificates(const std::string& dir, X509_STORE* store) {
    std::size_t found = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator() && (store != nullptr || found == 0);
         it.increment(ec)) {
        std::error_code kind;
        if (!it->is_regular_file(kind)) {
            continue;
        }
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(it->path().c_str(), "r"),
                                                      &BIO_free);
        while (bio && (store != nullptr || found == 0)) {
            std::unique_ptr<X509, decltype(&X509_free)> certificate(
                PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
            if (!certificate) {
                break;
            }
            if (store != nullptr) {
                // One the store has already (a hashed name beside its file) still counts.
                X509_STORE_add_cert(store, certificate.get());
            }
            ++found;
        }
    }
    ERR_clear_error();
    return found;
}

// Whether the folder holds a name of OpenSSL's folder lookup: a subject hash, eight hex digits,
// then "." and a number ("5ad8a5d6.0").
bool has_hashed_names(const std::string& dir) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto dot = name.find('.');
        if (dot == 8 && name.size() > 9 &&
            std::all_of(name.begin(), name.begin() + 8,
                        [](unsigned char c) { return std::isxdigit(c) != 0; }) &&
            std::all_of(name.begin() + 9, name.end(),
                        [](unsigned char c) { return std::isdigit(c) != 0; })) {
            return true;
        }
    }
    return false;
}

// Loads the roots TLS verifies the relay against: from SSL_CERT_FILE and SSL_CERT_DIR when
// either is set, else from the system's store. Gives the failure when not one root certificate
// can be loaded, so that it shows as such rather than as a later verification failure.
std::optional<std::string> load_trusted_roots(ssl::context& context) {
    const char* file_variable = std::getenv(X509_get_default_cert_file_env());
    const char* dir_variable = std::getenv(X509_get_default_cert_dir_env());
    const bool from_environment = file_variable != nullptr || dir_variable != nullptr;
    const std::string file =
        from_environment ? (file_variable ? file_variable : "") : X509_get_default_cert_file();
    const std::string dir =
        from_environment ? (dir_variable ? dir_variable : "") : X509_get_default_cert_dir();
    X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
    bool loaded = false;
    if (!file.empty() && X509_STORE_load_file(store, file.c_str()) == 1) {
        loaded = X509_STORE_get0_objects(store) != nullptr &&
                 sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) > 0;
    }
    ERR_clear_error();
    if (!dir.empty() && !has_hashed_names(dir)) {
        // A folder of plain PEM files: OpenSSL's own folder lookup goes by hashed names that
        // such files do not have, and would accept the folder now only to fail every
        // verification later. So each file's certificates are loaded here.
        loaded = folder_certificates(dir, store) > 0 || loaded;
    } else if (!dir.empty()) {
        // A hashed folder (the system's, kept so by its certificate tools, which SSL_CERT_DIR
        // often names) is searched by hashed name during verification, so that a connection
        // reads the certificate it needs, not the hundreds beside it; it counts when one of
        // its files holds a certificate.
        if (folder_certificates(dir, nullptr) > 0 &&
            X509_STORE_load_path(store, dir.c_str()) == 1) {
            loaded = true;
        }
        ERR_clear_error();
    }
    if (!loaded) {
        return "no root certificates could be loaded";
    }
    return std::nullopt;
}

asio::awaitable<std::expected<std::shared_ptr<Impl>, WebSocketFailure>>
open_on_strand(std::shared_ptr<Impl> impl, OpenRequest request,
               tcp::resolver::results_type endpoints, detail::LiveToken /*operation*/) {
    error_code ec;
    beast::tcp_stream tcp_stream(impl->strand);
    tcp_stream.expires_never();
    co_await tcp_stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return std::unexpected(WebSocketFailure{ec, std::nullopt});
    }
    tcp_stream.socket().set_option(tcp::no_delay(true), ec);
    websocket::response_type response;
    if (request.tls) {
        impl->tls_context = std::make_unique<ssl::context>(ssl::context::tls_client);
        auto& context = *impl->tls_context;
        // OpenSSL keeps the last received plaintext in its record buffer unless told not to,
        // and control messages carry tickets.
        SSL_CTX_set_options(context.native_handle(), SSL_OP_CLEANSE_PLAINTEXT);
        // Read afresh for each connection.
        if (auto failed = load_trusted_roots(context)) {
            co_return std::unexpected(
                WebSocketFailure{boost::system::errc::make_error_code(
                                     boost::system::errc::no_such_file_or_directory),
                                 std::nullopt, *failed});
        }
        context.set_verify_mode(ssl::verify_peer);
        context.set_verify_callback(ssl::host_name_verification(request.host));
        impl->tls.emplace(std::move(tcp_stream), context);
        auto& tls = impl->tls->next_layer();
        if (!SSL_set_tlsext_host_name(tls.native_handle(), request.host.c_str())) {
            co_return std::unexpected(WebSocketFailure{
                error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()),
                std::nullopt});
        }
        co_await tls.async_handshake(ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return std::unexpected(WebSocketFailure{ec, std::nullopt});
        }
        configure(*impl->tls, request.size_limit, request.authorization);
        co_await impl->tls->async_handshake(response, request.host_header, request.target,
                                            asio::redirect_error(asio::use_awaitable, ec));
    } else {
        impl->plain.emplace(std::move(tcp_stream));
        configure(*impl->plain, request.size_limit, request.authorization);
        co_await impl->plain->async_handshake(response, request.host_header, request.target,
                                              asio::redirect_error(asio::use_awaitable, ec));
    }
    if (request.authorization) {
        request.authorization->wipe();
    }
    if (ec) {
        std::optional<unsigned> status;
        if (ec == websocket::error::upgrade_declined) {
            status = response.result_int();
        }
        co_return std::unexpected(WebSocketFailure{ec, status});
    }
    co_return impl;
}

WebSocketFailure abandoned() {
    return WebSocketFailure{asio::error::operation_aborted, std::nullopt};
}

std::string ssl_text(const error_code& code) {
    std::string text = code.message();
    return text.empty() ? "unknown TLS failure" : text;
}

} // namespace

RelayWebSocket::RelayWebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::size_t RelayWebSocket::credential_bytes_held() const {
    return impl_ && impl_->authorization ? impl_->authorization->size() : 0;
}

RelayWebSocket::~RelayWebSocket() {
    if (impl_) {
        drop_on_strand(std::move(impl_));
    }
}

asio::awaitable<RelayWebSocket::ReadResult> RelayWebSocket::read() {
    if (!pending_read_) {
        auto channel = rt::oneshot<ReadResult>();
        pending_read_.emplace(std::move(channel.second));
        auto reply = std::make_shared<rt::OneShotSender<ReadResult>>(std::move(channel.first));
        asio::co_spawn(impl_->strand, read_on_strand(impl_, detail::LiveToken(operations_alive)),
                       [reply](const std::exception_ptr&, ReadResult result) {
                           (void)reply->send(std::move(result));
                       });
    }
    auto result = co_await pending_read_->recv();
    pending_read_.reset();
    if (!result) {
        co_return std::unexpected(abandoned());
    }
    co_return std::move(*result);
}

asio::awaitable<RelayWebSocket::WriteResult> RelayWebSocket::write(bool text, Bytes data,
                                                                   Contents contents) {
    auto channel = rt::oneshot<WriteResult>();
    enqueue_write(impl_,
                  WriteJob(false, text, std::move(data), contents, std::move(channel.first)));
    auto result = co_await channel.second.recv();
    if (!result) {
        co_return std::unexpected(abandoned());
    }
    co_return std::move(*result);
}

asio::awaitable<RelayWebSocket::WriteResult> RelayWebSocket::close() {
    drop_after(socket_close_limit);
    auto channel = rt::oneshot<WriteResult>();
    enqueue_write(impl_, WriteJob(true, false, Bytes(), Contents::Plain, std::move(channel.first)));
    auto result = co_await channel.second.recv();
    if (!result) {
        co_return std::unexpected(abandoned());
    }
    co_return std::move(*result);
}

void wipe_bytes(const Bytes& bytes) noexcept {
    // A shared buffer's storage is immutable only by convention; a moved-from one owns none.
    if (bytes.use_count() > 0) {
        base::secure_wipe(const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    }
}

void RelayWebSocket::drop_after(std::chrono::steady_clock::duration limit) {
    // The timer keeps itself alive until it fires, but not the socket: one that has gone by then
    // is left alone.
    auto timer = std::make_shared<asio::steady_timer>(impl_->strand, limit);
    timer->async_wait([timer, socket = std::weak_ptr<Impl>(impl_)](const error_code& ec) {
        const auto impl = socket.lock();
        if (ec || !impl) {
            return;
        }
        impl->dropped = true;
        close_connection(*impl);
    });
}

asio::awaitable<bool> RelayWebSocket::holds(std::string text) {
    auto look = [](std::shared_ptr<Impl> impl, std::string text) -> asio::awaitable<bool> {
        const auto contains = [&](const std::uint8_t* data, std::size_t size) {
            const std::string_view bytes(reinterpret_cast<const char*>(data), size);
            return bytes.find(text) != std::string_view::npos;
        };
        // The read buffer's whole storage: past what it holds now lies what it held before.
        impl->buffer.clear();
        const auto storage = impl->buffer.prepare(impl->buffer.capacity());
        bool found = contains(static_cast<const std::uint8_t*>(storage.data()), storage.size());
        for (const auto& job : impl->writes) {
            found = found || contains(job.data.data(), job.data.size());
        }
        co_return found;
    };
    co_return co_await asio::co_spawn(impl_->strand, look(impl_, std::move(text)),
                                      asio::use_awaitable);
}

std::size_t live_relay_sockets() {
    return detail::live_now(sockets_alive);
}

std::size_t live_socket_operations() {
    return detail::live_now(operations_alive);
}

TransportError describe_websocket_error(const WebSocketFailure& failure) {
    const error_code& code = failure.code;
    std::string text;
    if (failure.status) {
        const auto status = static_cast<http::status>(*failure.status);
        const auto reason = http::obsolete_reason(status);
        text = fmt::format("HTTP status {:03} {}", *failure.status,
                           reason == "<unknown-status>" ? std::string("<unknown status code>")
                                                        : std::string(reason));
    } else if (code == websocket::error::closed) {
        text = "connection closed";
    } else if (code == websocket::error::buffer_overflow ||
               code == websocket::error::message_too_big) {
        text = "capacity error: " + code.message();
    } else if (code.category() == asio::error::get_ssl_category() ||
               code.category() == asio::ssl::error::get_stream_category()) {
        text = "TLS error: " + ssl_text(code);
    } else if (code.category() == make_error_code(websocket::error::closed).category()) {
        if (code == websocket::error::bad_frame_payload) {
            text = "invalid UTF-8";
        } else if (code == websocket::error::bad_http_version ||
                   code == websocket::error::bad_method || code == websocket::error::no_host ||
                   code == websocket::error::no_connection ||
                   code == websocket::error::no_connection_upgrade ||
                   code == websocket::error::no_upgrade ||
                   code == websocket::error::no_upgrade_websocket ||
                   code == websocket::error::no_sec_key || code == websocket::error::bad_sec_key ||
                   code == websocket::error::no_sec_version ||
                   code == websocket::error::bad_sec_version ||
                   code == websocket::error::no_sec_accept ||
                   code == websocket::error::bad_sec_accept) {
            text = "invalid HTTP handshake";
        } else {
            text = "protocol error: " + code.message();
        }
    } else if (code.category() == http::make_error_code(http::error::end_of_stream).category()) {
        text = "invalid HTTP handshake";
    } else {
        text = "I/O error: " + failure.detail.value_or(code.message());
    }
    return TransportError{
        TransportError::Link{link_transport("relay WebSocket connection failed: " + text)}};
}

namespace {
bool is_loopback_host(std::string_view host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost";
}
} // namespace

asio::awaitable<std::expected<std::unique_ptr<RelayWebSocket>, RelayConnectError>>
connect_relay_websocket(const base::Url& url, std::optional<std::string_view> credential,
                        std::size_t size_limit) {
    OpenRequest request;
    request.tls = url.scheme() == "wss";
    request.host = url.hostname();
    // An IPv6 host is written in brackets in the URL and resolved without them.
    if (request.host.size() > 2 && request.host.front() == '[' && request.host.back() == ']') {
        request.host = request.host.substr(1, request.host.size() - 2);
    }
    request.port = std::to_string(url.port().value_or(request.tls ? 443 : 80));
    request.host_header = url.host_and_port();
    request.target = url.path() + url.search();
    request.size_limit = size_limit;
    if (request.host.empty()) {
        co_return std::unexpected(RelayConnectError(TransportError{
            TransportError::Transport{"relay WebSocket request could not be built"}}));
    }
    if (credential) {
        // A Bearer credential over plain ws is readable by anyone on the path: only a relay on
        // this machine (tests, a local relay) may be reached that way.
        if (!request.tls && !is_loopback_host(request.host)) {
            co_return std::unexpected(RelayConnectError(TransportError{
                TransportError::Configuration{"relay credentials travel over plain ws only to "
                                              "127.0.0.1, ::1 or localhost"}}));
        }
        auto value = bearer_header_value(*credential);
        if (!value) {
            co_return std::unexpected(RelayConnectError(std::move(value.error())));
        }
        request.authorization = std::make_shared<base::SecretString>(std::move(*value));
    }

    struct Resolved {
        error_code code;
        tcp::resolver::results_type endpoints;
    };
    const std::string host = request.host;
    const std::string port = request.port;
    auto resolve = [host, port] {
        asio::io_context context;
        tcp::resolver resolver(context);
        Resolved resolved;
        resolved.endpoints = resolver.resolve(host, port, resolved.code);
        return resolved;
    };
    Resolved resolved = co_await rt::run_blocking(std::move(resolve));
    if (resolved.code || resolved.endpoints.empty()) {
        co_return std::unexpected(RelayConnectError(TransportError{TransportError::Link{
            link_transport("relay WebSocket connection failed: I/O error: could not resolve to "
                           "any address")}}));
    }

    auto impl = std::make_shared<Impl>(socket_strand(co_await asio::this_coro::executor));
    // The opening runs on the socket's strand; abandoning the wait drops the socket with it.
    using OpenResult = std::expected<std::shared_ptr<Impl>, WebSocketFailure>;
    auto channel = rt::oneshot<OpenResult>();
    auto reply = std::make_shared<rt::OneShotSender<OpenResult>>(std::move(channel.first));
    // Wiped here too, for an opening abandoned before its upgrade finished.
    const std::shared_ptr<base::SecretString> authorization = request.authorization;
    impl->authorization = request.authorization;
    asio::co_spawn(impl->strand,
                   open_on_strand(impl, std::move(request), std::move(resolved.endpoints),
                                  detail::LiveToken(operations_alive)),
                   [reply](const std::exception_ptr&, OpenResult result) {
                       if (result && reply->is_closed()) {
                           drop_on_strand(*result);
                       }
                       (void)reply->send(std::move(result));
                   });
    struct DropUnlessTaken {
        std::shared_ptr<Impl> impl;
        ~DropUnlessTaken() {
            if (impl) {
                drop_on_strand(impl);
            }
        }
    } guard{impl};
    auto received = co_await channel.second.recv();
    OpenResult opened = received ? std::move(*received) : OpenResult(std::unexpected(abandoned()));
    if (authorization) {
        authorization->wipe();
    }
    if (!opened) {
        if (opened.error().status == 401 || opened.error().status == 403) {
            co_return std::unexpected(RelayConnectError(AuthenticationRejected{}));
        }
        co_return std::unexpected(RelayConnectError(describe_websocket_error(opened.error())));
    }
    guard.impl.reset();
    co_return std::make_unique<RelayWebSocket>(std::move(*opened));
}

} // namespace korvan::transport::relay_detail
