#pragma once

// The reconnecting connection to one remote daemon: the logical session over the lane links of
// one generation at a time, brought back on a fresh generation when a link fails, probed by
// heartbeats while it is silent, and closed once within a bound. The service layer drives it as
// a `ServiceTransport`.

#include <korvan/rt/clock.hpp>
#include <korvan/rt/mutex.hpp>
#include <korvan/rt/oneshot.hpp>
#include <korvan/rt/watch.hpp>
#include <korvan/transport/connection/connection_config.hpp>
#include <korvan/transport/noise/handshake.hpp>
#include <korvan/transport/service/service.hpp>
#include <korvan/transport/session/session.hpp>
#include <korvan/transport/wire/keys.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvan::transport {

// One lane list per physical link, primary lane first; the first list is the primary link.
using LanePlan = std::vector<std::vector<Lane>>;

// The lane links of one generation joined into one link, as the daemon answered them.
struct OpenedLinkSet {
    std::shared_ptr<Link> link;
    PublicKey32 daemon_key{};
    ResumeCursors daemon_resume;
    // How the lanes were spread over the links.
    LanePlan lane_plan;
};

// Brings up the lane links of one generation: a carried link per physical link from the
// provider, the secure handshake and the link-ready check on each, and the lane multiplexer
// over them.
class LaneLinkOpener {
public:
    virtual ~LaneLinkOpener() = default;
    virtual boost::asio::awaitable<std::expected<OpenedLinkSet, ConnectionError>>
    open(std::shared_ptr<TransportProvider> provider, std::uint64_t generation,
         ResumeCursors resume, std::optional<PublicKey32> pinned_daemon_key) = 0;
};

// The settings of the connection beyond the links' own.
struct ConnectionSettings {
    SessionId session_id;
    ReconnectPolicy reconnect;
    SessionLimits limits;
    std::optional<PublicKey32> pinned_daemon_key;
    rt::Clock clock = rt::Clock::system();
};

enum class ConnectionState : std::uint8_t {
    Connected = 0,
    Reconnecting = 1,
    ReconnectFailed = 2,
    Closed = 3
};

// What the connection runs over now, for display.
struct ConnectionStatus {
    TransportDescription description;
    // The session id as 32 lowercase hexadecimal digits.
    std::string session_text;
    LanePlan lane_plan;
    std::uint64_t generation = 0;
    std::size_t link_count = 0;
    ConnectionState state = ConnectionState::Connected;
};

// Why `Connection::open` gave no connection: the provider did not open (`error` is then
// `Provider` with the provider's own error), or the connection did not come up over it (the
// provider has then been closed).
struct ConnectFailure {
    enum class Stage : std::uint8_t { OpenProvider, Connect };
    Stage stage = Stage::Connect;
    ConnectionError error;
};

struct ShutdownState {
    enum class Kind : std::uint8_t { NotStarted, Closing, Done, Failed };
    Kind kind = Kind::NotStarted;
    std::optional<std::string> text; // Failed: none for a time-out
};

// The session-close notice (with the wait for the daemon's acknowledgement of it and of all sent
// before it) and the close itself are bounded so.
inline constexpr Duration close_notice_limit = std::chrono::seconds(1);
inline constexpr Duration close_limit = std::chrono::seconds(2);
// What later shutdown callers are told when the task that closes the connection ended without
// reporting.
inline constexpr std::string_view shutdown_task_stopped = "connection shutdown task stopped";
// How long the provider of a connection that failed to come up is given to close.
inline constexpr Duration failed_connect_close_limit = std::chrono::seconds(2);

// The shutdown owner's hold on the shutdown state: unless it published a final state, dropping it
// publishes `Failed` with `shutdown_task_stopped`.
class ShutdownGuard {
public:
    explicit ShutdownGuard(rt::WatchSender<ShutdownState>& state) : state_(&state) {}
    ShutdownGuard(ShutdownGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    ShutdownGuard& operator=(ShutdownGuard&&) = delete;
    ~ShutdownGuard();
    void publish(ShutdownState final_state);

private:
    rt::WatchSender<ShutdownState>* state_;
};

class Connection final : public ServiceTransport, public std::enable_shared_from_this<Connection> {
public:
    // Opens the provider through the factory and connects over it; the factory also gives the
    // fresh provider of every reconnection attempt. On a failure after the provider opened, it
    // is closed (within `failed_connect_close_limit`, its outcome dropped).
    static boost::asio::awaitable<std::expected<std::shared_ptr<Connection>, ConnectFailure>>
    open(ConnectionSettings settings, std::shared_ptr<LaneLinkOpener> opener,
         std::shared_ptr<ProviderFactory> factory);
    // Connects over a provider the caller opened and still owns on failure. Without a factory,
    // reconnection keeps using the current provider.
    static boost::asio::awaitable<std::expected<std::shared_ptr<Connection>, ConnectionError>>
    connect(ConnectionSettings settings, std::shared_ptr<LaneLinkOpener> opener,
            std::shared_ptr<TransportProvider> provider,
            std::shared_ptr<ProviderFactory> factory = nullptr);

    // A new generation over fresh links, resuming the session; the old one is closed after.
    boost::asio::awaitable<std::expected<void, ConnectionError>>
    establish(std::shared_ptr<TransportProvider> provider);
    // Brings the session past `failed_generation`, retrying within the reconnect policy.
    boost::asio::awaitable<std::expected<void, ConnectionError>>
    reconnect(std::uint64_t failed_generation);
    boost::asio::awaitable<std::expected<std::uint64_t, ConnectionError>>
    send_frame(std::optional<std::uint64_t> pin, Lane lane, std::uint64_t stream, Bytes payload,
               FrameFlags flags);
    // Closes once; later callers wait for the first one's outcome.
    boost::asio::awaitable<std::expected<void, ConnectionError>> close();

    // ServiceTransport.
    boost::asio::awaitable<std::expected<std::uint64_t, ServiceError>>
    send(std::optional<std::uint64_t> generation_pin, Lane lane, std::uint64_t stream,
         Bytes payload, FrameFlags flags) override;
    boost::asio::awaitable<std::expected<std::optional<InboundFrame>, ServiceError>>
    recv() override;
    rt::WatchReceiver<std::uint64_t> watch_state() override {
        return generation_watch_.subscribe();
    }
    boost::asio::awaitable<std::expected<void, ServiceError>> shutdown() override;

    void set_state(ConnectionState state);
    ConnectionState state() const;
    ConnectionStatus status() const;
    std::shared_ptr<TransportProvider> provider() const;
    std::uint64_t generation() const;
    SessionHandle current() const;
    rt::Instant last_received() const;
    bool is_closed() const { return closed_.load(); }
    // Sets the next generation number, so that a test reaches the end of the space.
    void set_next_generation(std::uint64_t generation) { next_generation_.store(generation); }

    Connection(ConnectionSettings settings, std::shared_ptr<LaneLinkOpener> opener,
               std::shared_ptr<TransportProvider> provider,
               std::shared_ptr<ProviderFactory> factory, SessionHandle handle,
               PublicKey32 daemon_key, ConnectionStatus status);

private:
    using PendingInbound = std::variant<std::monostate, InboundFrame, ConnectionError>;

    boost::asio::awaitable<std::expected<void, ConnectionError>>
    attempt_reconnect(std::uint64_t failed_generation, rt::WatchReceiver<ShutdownState>& shutdown);
    boost::asio::awaitable<bool> await_heartbeat_reply(rt::Instant round_start,
                                                       std::uint64_t round_generation);
    boost::asio::awaitable<void> answer_probe(const SessionHandle& handle);
    void spawn_heartbeats();
    static boost::asio::awaitable<void> run_heartbeats(std::weak_ptr<Connection> connection,
                                                       HeartbeatPolicy policy);
    static boost::asio::awaitable<void> run_shutdown_owner(std::shared_ptr<Connection> connection,
                                                           ShutdownGuard guard);
    boost::asio::awaitable<void> receive_while_closing(SessionHandle handle);
    boost::asio::awaitable<std::expected<void, ConnectionError>>
    wait_shutdown_state(rt::WatchReceiver<ShutdownState> receiver);
    void touch();

    ConnectionSettings settings_;
    std::shared_ptr<LaneLinkOpener> opener_;
    std::shared_ptr<ProviderFactory> provider_factory_;
    mutable std::mutex status_lock_;
    ConnectionStatus status_;
    mutable std::mutex slots_lock_;
    std::shared_ptr<TransportProvider> provider_;
    SessionHandle current_;
    rt::WatchSender<std::uint64_t> generation_watch_;
    rt::AsyncMutex reconnect_lock_;
    rt::WatchSender<ShutdownState> shutdown_state_;
    std::atomic<ConnectionState> state_{ConnectionState::Connected};
    std::mutex state_lock_;
    std::atomic<std::uint64_t> next_generation_{1};
    PublicKey32 daemon_key_;
    std::array<rt::AsyncMutex, 4> lane_send_locks_;
    rt::AsyncMutex probe_lock_;
    rt::AsyncMutex lifecycle_lock_;
    rt::AsyncMutex establish_lock_;
    std::mutex pending_lock_;
    PendingInbound pending_inbound_;
    mutable std::mutex received_lock_;
    rt::Instant last_received_;
    std::atomic<bool> closed_{false};
    rt::OneShotSender<std::expected<void, ConnectionError>> close_outcome_;
};

} // namespace korvan::transport
