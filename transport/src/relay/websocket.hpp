#pragma once

// A client WebSocket to the relay, over TCP or TLS. Every operation runs on the socket's own
// strand, so the tasks that read and write it (a circuit's reader and its writer) may live on
// different threads. Pings from the relay are answered inside reads.

#include <korvan/base/url.hpp>
#include <korvan/rt/oneshot.hpp>
#include <korvan/transport/wire/bytes.hpp>
#include <korvan/transport/wire/errors.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvan::transport::relay_detail {

struct WebSocketMessage {
    bool text = false;
    Bytes data;
};

// A failure of the WebSocket client; `status` is the HTTP status of a refused upgrade.
struct WebSocketFailure {
    boost::system::error_code code;
    std::optional<unsigned> status;
    // This side's own account of an I/O failure, in place of the code's message.
    std::optional<std::string> detail = std::nullopt;
};

// How long closing a relay socket may take, the Close frame's wait behind what is still being
// written included. A peer that acknowledges TCP but stops reading holds a write for ever, and
// everything queued behind it; past this limit the connection is dropped, which ends them all.
inline constexpr std::chrono::seconds socket_close_limit{2};

// Tickets pass through these sockets: the connect ticket in the upgrade's Bearer header and in
// `connect`, the join ticket in `allocated`, in the data socket's Bearer header and in `join`.
// Every copy this side owns is wiped: the Bearer value once the upgrade is over, a written
// `Secret` message once its write is over or dropped, the read buffer (whose storage also wipes
// itself when it grows or goes) and the received message once a Text message is parsed. Copies
// the libraries keep are out of reach and are not wiped: Beast's own frame buffers (its read
// buffer holds each received frame before the payload is copied out; its write buffer holds the
// last few KiB of each sent frame, masked with a key that travels beside them), the upgrade
// request's header fields and its serialized form, and the kernel's socket buffers. Over TLS
// those hold ciphertext only, as do Asio's TLS engine buffers, and OpenSSL is told to cleanse the
// plaintext it decrypts into its record buffer.
//
// Whether a written message's bytes are overwritten once the socket is done with them.
enum class Contents : bool {
    Plain,
    // It may carry a ticket: wiped after the write, and when the write is dropped unsent.
    Secret,
};

class RelayWebSocket {
public:
    struct Impl;
    explicit RelayWebSocket(std::shared_ptr<Impl> impl);
    // Drops the connection without a close handshake.
    ~RelayWebSocket();
    RelayWebSocket(const RelayWebSocket&) = delete;
    RelayWebSocket& operator=(const RelayWebSocket&) = delete;

    using ReadResult = std::expected<WebSocketMessage, WebSocketFailure>;
    using WriteResult = std::expected<void, WebSocketFailure>;

    // The next Text or Binary message; a Close from the relay is `websocket::error::closed`.
    // A read abandoned while it waits keeps going, and the next read gives its message: nothing
    // is lost.
    boost::asio::awaitable<ReadResult> read();
    // One message, flushed. Writes leave in the order they were asked for; an abandoned write
    // may still be sent. A `Secret` message is wiped by the socket itself once the write is over,
    // so a caller that stops waiting leaves no copy behind.
    boost::asio::awaitable<WriteResult> write(bool text, Bytes data,
                                              Contents contents = Contents::Plain);
    // Sends a Close frame without code or reason after the writes before it; waits a moment for
    // the relay's answer but does not need it. Within `socket_close_limit`: past it the
    // connection is dropped, and the close fails.
    boost::asio::awaitable<WriteResult> close();
    // Drops the connection once `limit` has passed, unless the socket is gone by then: a write
    // or read still under way then fails at once.
    void drop_after(std::chrono::steady_clock::duration limit);

    // Bytes of the upgrade's Bearer value the socket still holds: none once it is open.
    std::size_t credential_bytes_held() const;
    // Whether a buffer this socket owns (its read buffer, the writes queued on it) still holds
    // `text`; for tests of the wiping, with no read under way.
    boost::asio::awaitable<bool> holds(std::string text);

private:
    std::shared_ptr<Impl> impl_;
    std::optional<rt::OneShotReceiver<ReadResult>> pending_read_;
};

// The relay's answer to the upgrade was 401 or 403.
struct AuthenticationRejected {};
using RelayConnectError = std::variant<TransportError, AuthenticationRejected>;

// Opens a WebSocket to `url` (ws or wss) with "Authorization: Bearer <credential>" when a
// credential is given, and messages and frames limited to `size_limit`. TLS verifies the chain
// against the system's roots (or `SSL_CERT_FILE` / `SSL_CERT_DIR`) and the host name. No time
// limit: the caller bounds it.
boost::asio::awaitable<std::expected<std::unique_ptr<RelayWebSocket>, RelayConnectError>>
connect_relay_websocket(const base::Url& url, std::optional<std::string_view> credential,
                        std::size_t size_limit);

// "relay WebSocket connection failed: {}" as a link-transport error.
TransportError describe_websocket_error(const WebSocketFailure& failure);

// Overwrites the bytes of a buffer that nobody reads any more.
void wipe_bytes(const Bytes& bytes) noexcept;

// Relay sockets alive now (each holds its TCP connection and buffers), and the operations under
// way on their strands (opens, reads, write loops).
std::size_t live_relay_sockets();
std::size_t live_socket_operations();

} // namespace korvan::transport::relay_detail
