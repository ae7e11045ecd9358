// Connecting to a Mac: the route, the trust decision (an invitation or the pinned key of an
// enrolled Mac), the relay and the secure connection under their limit, the key check and
// pinning, the terminal service and the two introductory requests.

#include <korvan/base/state_file.hpp>
#include <korvan/base/url.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/remote/client.hpp>
#include <korvan/remote/store.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/transport/connection/connection.hpp>
#include <korvan/transport/connection/lane_links.hpp>
#include <korvan/transport/mux/mux_bridge.hpp>
#include <korvan/transport/mux/mux_client.hpp>
#include <korvan/transport/relay/relay_provider.hpp>
#include <korvan/transport/wire/invitation.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace korvan::remote {

namespace asio = boost::asio;
using base::json::Value;

namespace {

// With an invitation the wait includes the Mac approving this PC, so it gets 300 s. An enrolled PC
// waits for the connection alone and gets 30 s. Either limit covers the whole of open_connection,
// the relay and the secure connection together.
constexpr std::chrono::seconds invitation_connect_limit{300};
constexpr std::chrono::seconds enrolled_connect_limit{30};

std::string error_text(const base::UrlError& error) {
    return error.to_string();
}

} // namespace

RemoteResult<std::string> parse_relay_route(std::string_view route) {
    const std::string_view trimmed = base::trim_white_space(route);
    auto parsed = base::Url::parse(trimmed);
    if (!parsed) {
        return std::unexpected(RemoteError::caused_by(fmt::format("invalid relay route {}", route),
                                                      error_text(parsed.error())));
    }
    const std::string& scheme = parsed->scheme();
    std::string canonical;
    if (scheme == "ws" || scheme == "relay+ws") {
        canonical = "relay+ws";
    } else if (scheme == "wss" || scheme == "https" || scheme == "relay+wss" ||
               scheme == "relay+https") {
        canonical = "relay+wss";
    } else {
        return std::unexpected(
            RemoteError::of(fmt::format("relay route scheme {} is not a relay", scheme)));
    }
    const std::string& href = parsed->href();
    const auto authority = href.find("://");
    if (authority == std::string::npos || authority != scheme.size()) {
        // "relay+wss:host" parses, but as a URL without a host.
        return std::unexpected(RemoteError::caused_by(fmt::format("invalid relay route {}", route),
                                                      "the route names no relay host"));
    }
    auto rebuilt = base::Url::parse(canonical + href.substr(authority));
    if (!rebuilt) {
        return std::unexpected(
            RemoteError::caused_by("invalid relay route", error_text(rebuilt.error())));
    }
    return rebuilt->href();
}

namespace {

// The longest invitation file the parser can take: its prefix, the largest payload, and a line
// end. One byte more is read, so that a larger file is told apart without reading all of it.
constexpr std::size_t invitation_file_limit =
    transport::enrollment_uri_prefix.size() + transport::max_enrollment_payload + 2;

// Checks run from cheap to specific: the read, the size, the encoding, then the parser. Expiry is
// not checked here; connect_to_mac does that before it uses the secret.
RemoteResult<transport::EnrollmentInvitation> read_invitation(const std::filesystem::path& path) {
    const auto unreadable = [&](std::string cause) {
        return std::unexpected(RemoteError::caused_by(
            fmt::format("could not read the invitation {}", path.string()), std::move(cause)));
    };
    // Only a regular file is read, so a pipe in its place cannot hold the connect; the buffer
    // holds the invitation secret and is wiped when dropped.
    auto read = base::read_file_capped(path, invitation_file_limit);
    // The read has two layers: the outer one carries a read error, while an empty inner one is
    // reported as a missing file, with the system's own text for ENOENT.
    if (!read) {
        return unreadable(read.error().reason());
    }
    if (!*read) {
        return unreadable(std::strerror(ENOENT));
    }
    // A file of exactly invitation_file_limit bytes still passes; the one extra byte is what
    // reveals a larger one.
    if ((*read)->size() > invitation_file_limit) {
        return unreadable(fmt::format("the file is larger than {} bytes", invitation_file_limit));
    }
    // This is a view into the buffer and not a copy, so the buffer must stay alive until the
    // parser has returned.
    const std::string_view text(reinterpret_cast<const char*>((*read)->data()), (*read)->size());
    if (!base::is_valid_utf8(text)) {
        return unreadable("stream did not contain valid UTF-8");
    }
    auto invitation = transport::parse_enrollment_uri(base::trim_white_space(text));
    if (!invitation) {
        return std::unexpected(RemoteError::of(
            fmt::format("invalid invitation: {}", transport::to_string(invitation.error()))));
    }
    return std::move(*invitation);
}

// Remembers the Mac key that the first generation's links presented.
class KeyObservingOpener final : public transport::LaneLinkOpener {
public:
    explicit KeyObservingOpener(std::shared_ptr<transport::LaneLinkOpener> inner)
        : inner_(std::move(inner)) {}

    // The generation, the resume cursors and the pinned key go to the inner opener unchanged; this
    // wrapper watches and decides nothing. A failed opening records no key, so the first one that
    // succeeds sets it and later generations leave it alone.
    asio::awaitable<std::expected<transport::OpenedLinkSet, transport::ConnectionError>>
    open(std::shared_ptr<transport::TransportProvider> provider, std::uint64_t generation,
         transport::ResumeCursors resume,
         std::optional<transport::PublicKey32> pinned_daemon_key) override {
        auto opened = co_await inner_->open(std::move(provider), generation, std::move(resume),
                                            pinned_daemon_key);
        if (opened) {
            // The lock is taken only after the await has finished, so it is never held while the
            // coroutine is suspended. A suspended coroutine may resume on another thread, where
            // unlocking this mutex would be undefined.
            std::lock_guard guard(lock_);
            if (!observed_) {
                observed_ = opened->daemon_key;
            }
        }
        co_return opened;
    }

    // Empty until an opening has succeeded. connect_to_mac treats that as a mismatch, not as a
    // pass.
    std::optional<transport::PublicKey32> observed() const {
        std::lock_guard guard(lock_);
        return observed_;
    }

private:
    std::shared_ptr<transport::LaneLinkOpener> inner_;
    mutable std::mutex lock_;
    std::optional<transport::PublicKey32> observed_;
};

// A relay or connection error may be rooted in the ticket, so the cache's last error, if it has
// one, is appended: "relay connect failed: X" becomes "relay connect failed: X (connect ticket:
// Y)".
std::string with_ticket_failure(std::string text, const ConnectTicketCache& cache) {
    if (auto failure = cache.last_error()) {
        text += fmt::format(" (connect ticket: {})", *failure);
    }
    return text;
}

// Shared by the handshake's own mismatch and by both checks in connect_to_mac, so that all three
// read alike. It takes texts because the handshake error already carries its two keys in that
// form.
RemoteError key_mismatch(std::string_view expected, std::string_view actual) {
    return RemoteError::caused_by("the Mac's key does not match the paired key",
                                  fmt::format("expected {}, got {}", expected, actual));
}

// Opens the relay for the connection: the first time with whatever ticket the cache holds (it
// is new, so it reads one), and for every later opening with the cached ticket dropped first and
// dropped again when the opening fails, so that a reconnection presents a fresh ticket.
class TicketRelayFactory final : public transport::ProviderFactory {
public:
    TicketRelayFactory(transport::RelayRoute route, transport::RelayConfig config,
                       ConnectTicketCache cache)
        : route_(std::move(route)), config_(std::move(config)), cache_(std::move(cache)) {}

    asio::awaitable<
        std::expected<std::shared_ptr<transport::TransportProvider>, transport::TransportError>>
    open() override {
        // The exchange returns the old value, so exactly one call sees false, even if two openings
        // overlap. An opening counts as the first even when it fails, and the next one then starts
        // without the cached ticket.
        const bool later = opened_before_.exchange(true);
        if (later) {
            cache_.invalidate();
        }
        auto opened = co_await transport::RelayProvider::open(route_, config_);
        if (!opened) {
            // A failed first opening leaves the cache as it is; the drop here concerns later
            // openings only.
            if (later) {
                cache_.invalidate();
            }
            co_return std::unexpected(std::move(opened).error());
        }
        co_return std::shared_ptr<transport::TransportProvider>(std::move(*opened));
    }

private:
    transport::RelayRoute route_;
    transport::RelayConfig config_;
    ConnectTicketCache cache_;
    std::atomic<bool> opened_before_{false};
};

// The relay provider through the factory, then the connection over it; the connection closes
// the provider (within its own limit) when it cannot come up.
asio::awaitable<RemoteResult<std::shared_ptr<transport::Connection>>>
open_connection(transport::ConnectionSettings settings, std::shared_ptr<KeyObservingOpener> opener,
                std::shared_ptr<TicketRelayFactory> factory, ConnectTicketCache cache) {
    // The opener is passed in rather than made here because the caller keeps its own pointer and
    // asks it afterwards which key was presented.
    auto connection = co_await transport::Connection::open(std::move(settings), opener, factory);
    if (connection) {
        co_return std::move(*connection);
    }
    const transport::ConnectFailure& failure = connection.error();
    // The stage tells a failure to reach the relay from a failure to reach the Mac through it; the
    // user gets a different message for each.
    if (failure.stage == transport::ConnectFailure::Stage::OpenProvider) {
        co_return std::unexpected(RemoteError::of(with_ticket_failure(
            fmt::format("relay connect failed: {}", transport::to_string(failure.error)), cache)));
    }
    // The mismatch sits two variants deep: a crypto error that holds a handshake error. Each
    // get_if gives null when the variant holds something else, so any other failure ends in the
    // general message below.
    const auto* crypto = std::get_if<transport::ConnectionError::Crypto>(&failure.error.value);
    const auto* mismatch =
        crypto ? std::get_if<transport::HandshakeError::DaemonKeyMismatch>(&crypto->error.value)
               : nullptr;
    // Returned without the ticket text, since a wrong key has nothing to do with the ticket.
    if (mismatch) {
        co_return std::unexpected(key_mismatch(mismatch->expected, mismatch->actual));
    }
    co_return std::unexpected(RemoteError::of(with_ticket_failure(
        fmt::format("secure connect to the Mac failed: {}", transport::to_string(failure.error)),
        cache)));
}

// The outcome is dropped on purpose: callers already have an error to return, and a shutdown that
// fails or overruns must not replace it or delay it beyond the limit.
asio::awaitable<void> shutdown_within(std::shared_ptr<transport::Connection> connection,
                                      std::chrono::seconds limit) {
    (void)co_await rt::timeout(rt::Clock::system(), limit, connection->shutdown());
}

// Asks again for the bytes still missing, because getrandom may deliver fewer than requested. If
// 10 of 16 arrived, the next call would write 6 bytes at offset 10.
transport::SessionId random_session_id() {
    transport::SessionId id;
    std::size_t filled = 0;
    while (filled < id.bytes.size()) {
        const auto got = getrandom(id.bytes.data() + filled, id.bytes.size() - filled, 0);
        if (got > 0) {
            // EINTR means a signal came before any byte was delivered, so the loop just tries
            // again. Any other failure counts as a broken invariant; no weaker source is used
            // instead.
            filled += static_cast<std::size_t>(got);
        } else if (errno != EINTR) {
            base::invariant(false, "the system's random source failed");
        }
    }
    return id;
}

// The order matters: everything that can be refused locally comes before the relay is contacted,
// the presented key is checked before anything is stored, and the terminal service is opened last.
// The settings are taken by value so that they live in the coroutine's frame across its
// suspensions.
asio::awaitable<RemoteResult<std::shared_ptr<RemoteClientShared>>>
connect_to_mac(ConnectSettings settings) {
    auto route = parse_relay_route(settings.relay_route);
    if (!route) {
        co_return std::unexpected(std::move(route).error());
    }
    // Trimming serves this test only. The slot is used exactly as given for the lookup, the relay
    // configuration and the saving, so the three agree; trimming it in one place alone would make
    // a saved slot impossible to find.
    if (base::trim_white_space(settings.relay_slot).empty()) {
        co_return std::unexpected(RemoteError::of("relay slot is empty"));
    }
    // Reading or creating the identity is file work, so it goes through run_blocking instead of
    // holding up a thread that runs coroutines. The lambda owns its copy of the directory.
    const auto identity_dir = settings.identity_dir;
    auto load_identity = [identity_dir] { return load_or_create_identity(identity_dir); };
    auto identity = co_await rt::run_blocking(std::move(load_identity));
    if (!identity) {
        co_return std::unexpected(std::move(identity).error());
    }

    // Whether this is set also records which way the trust was established. It later selects the
    // authentication, the timeout message and whether the key is pinned.
    std::optional<transport::InvitationCredentials> invitation_credentials;
    std::string daemon_name;
    transport::PublicKey32 expected_key{};
    std::chrono::seconds connect_limit = enrolled_connect_limit;
    if (settings.invitation) {
        auto invitation = read_invitation(*settings.invitation);
        if (!invitation) {
            co_return std::unexpected(std::move(invitation).error());
        }
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // The moment of expiry already counts as expired: with an expiry of 1000, a clock at 999
        // goes on and one at 1000 is refused. The clamp handles a clock set before 1970, where -1
        // would otherwise turn into the largest unsigned value.
        if (static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)) >=
            invitation->expires_at_unix) {
            co_return std::unexpected(RemoteError::refused(
                RemoteError::Refusal::NeedsPairing,
                RemoteError::of("the invitation has expired; request access again")));
        }
        auto secret = transport::decode_invitation_secret(invitation->secret.view());
        if (!secret) {
            co_return std::unexpected(RemoteError::of(
                fmt::format("invitation: {}", transport::to_string(secret.error()))));
        }
        auto key = decode_daemon_public_key(invitation->daemon_public_key);
        if (!key) {
            co_return std::unexpected(std::move(key).error());
        }
        expected_key = *key;
        daemon_name = invitation->daemon_name;
        // The secret is moved, not copied, so the credentials are its only holder from here on.
        invitation_credentials =
            transport::InvitationCredentials{invitation->id, std::move(*secret)};
        connect_limit = invitation_connect_limit;
    } else {
        // One refusal serves both lookups below, because a slot without a fingerprint and a
        // fingerprint without a key mean the same to the user: pair again.
        const RemoteError not_enrolled = RemoteError::refused(
            RemoteError::Refusal::NeedsPairing,
            RemoteError::of("this PC is not enrolled with that Mac; request access again"));
        // The pinned key is found in two steps, from the slot to a fingerprint and from the
        // fingerprint to the key. A store that cannot be read returns its own error and is not
        // reported as a missing enrolment, which would send the user to pair again for nothing.
        auto fingerprint = lookup_slot(identity->identity_dir, settings.relay_slot);
        if (!fingerprint) {
            co_return std::unexpected(std::move(fingerprint).error());
        }
        if (!*fingerprint) {
            co_return std::unexpected(not_enrolled);
        }
        auto pinned = lookup_known_daemon(identity->known_daemon_dir, **fingerprint);
        if (!pinned) {
            co_return std::unexpected(std::move(pinned).error());
        }
        if (!*pinned) {
            co_return std::unexpected(not_enrolled);
        }
        expected_key = **pinned;
    }

    ConnectTicketCache cache(settings.connect_ticket);
    // The relay gets two callbacks, one that supplies a ticket and one that drops it. They, the
    // factory and the error text hold separate copies of the cache, so copies of
    // ConnectTicketCache must go on sharing one state, or a ticket dropped through one would still
    // be presented through another.
    auto credential = std::make_shared<transport::RelayCredentialSource>(
        transport::RelayCredentialSource{transport::RelayCredentialSource::Callback{
            connect_ticket_credential(cache), [cache] { cache.invalidate(); }}});
    auto relay = transport::RelayConfig::create(settings.relay_slot, base::SecretString(),
                                                std::chrono::seconds(15), 65535, credential);
    if (!relay) {
        co_return std::unexpected(RemoteError::of(
            fmt::format("relay configuration: {}", transport::to_string(relay.error()))));
    }
    auto route_url = base::Url::parse(*route);
    if (!route_url) {
        co_return std::unexpected(
            RemoteError::caused_by("invalid relay route", error_text(route_url.error())));
    }

    // One ID for both the secure handshake's configuration and the connection's settings; drawing
    // it twice would make the two disagree. The expected key is likewise set in both.
    const transport::SessionId session_id = random_session_id();
    transport::ConnectionConfig config;
    config.device_name = settings.client_name;
    config.auth = invitation_credentials
                      ? transport::ClientAuthentication::by_invitation(*invitation_credentials)
                      : transport::ClientAuthentication::enrolled();
    config.reconnect.attempt_timeout = std::chrono::seconds(15);
    config.identity = identity->keypair;
    config.session_id = session_id;
    config.daemon_key = expected_key;
    transport::ConnectionSettings connection_settings;
    connection_settings.session_id = session_id;
    connection_settings.pinned_daemon_key = expected_key;
    // The reconnect policy and session limits keep their defaults, which are the client's values:
    // unlimited attempts, 250 ms to 4 s with jitter, 15 s per attempt, heartbeats every 5 s with
    // a 15 s deadline, 30 s of reconnecting in all; 4096 / 16 MiB, 64 / 256 KiB, 256 / 8 MiB.
    auto opener = std::make_shared<KeyObservingOpener>(
        std::make_shared<transport::SecureLaneLinkOpener>(std::move(config), std::uint8_t{2}));

    // Made before connecting because the key checks below may need its close limit. It gets its
    // connection only once they have passed.
    auto shared = std::make_shared<RemoteClientShared>();
    shared->limits = settings.limits;
    const auto close_limit = shared->limits.close_step;
    // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
    transport::RelayRoute relay_route{std::move(*route_url)};
    auto factory =
        std::make_shared<TicketRelayFactory>(std::move(relay_route), std::move(*relay), cache);
    // An asio awaitable does not start until it is awaited, so nothing runs before the timeout
    // takes it and the limit covers all of the opening.
    auto opening = open_connection(std::move(connection_settings), opener, factory, cache);
    auto opened = co_await rt::timeout(rt::Clock::system(), connect_limit, std::move(opening));
    // The result has two layers: an empty outer one means the limit passed, and an error inside it
    // is open_connection's own.
    if (!opened) {
        co_return std::unexpected(RemoteError::of(
            invitation_credentials
                ? fmt::format("the Mac did not approve this PC within {}s", connect_limit.count())
                : fmt::format("connecting to the Mac timed out after {}s", connect_limit.count())));
    }
    if (!*opened) {
        co_return std::unexpected(std::move(*opened).error());
    }
    auto connection = std::move(**opened);
    // The key was already given to the connection as pinned; this compares it with what the links
    // really presented. No recorded key fails too, and is reported as "no key".
    const auto observed = opener->observed();
    if (!observed || *observed != expected_key) {
        co_await shutdown_within(connection, close_limit);
        co_return std::unexpected(
            key_mismatch(transport::key_fingerprint(expected_key),
                         observed ? transport::key_fingerprint(*observed) : std::string("no key")));
    }
    const std::string fingerprint = transport::key_fingerprint(*observed);
    // The link's own check, made here before the pinning: a key the link does not name never
    // reaches the trust stores.
    if (settings.daemon_fingerprint && fingerprint != *settings.daemon_fingerprint) {
        co_await shutdown_within(connection, close_limit);
        RemoteError refused =
            RemoteError::refused(RemoteError::Refusal::KeyMismatch,
                                 key_mismatch(*settings.daemon_fingerprint, fingerprint));
        // The caller gets the fingerprint as a field of its own, so it need not take it out of the
        // message.
        refused.presented_fingerprint = fingerprint;
        co_return std::unexpected(std::move(refused));
    }
    // Only an invitation writes to the trust stores; an enrolled Mac was read from them. The key
    // is stored before the slot because lookups go from slot to key: if the first write fails, no
    // slot is left pointing at a key that was never stored.
    if (invitation_credentials) {
        if (auto pinned = remember_known_daemon(identity->known_daemon_dir, daemon_name, *observed);
            !pinned) {
            co_return std::unexpected(std::move(pinned).error());
        }
        if (auto saved = save_slot(identity->identity_dir, settings.relay_slot, fingerprint);
            !saved) {
            co_return std::unexpected(std::move(saved).error());
        }
    }

    // Both are set before the services start, because start_client_services closes
    // shared->connection if the terminal service does not open.
    shared->fingerprint = fingerprint;
    shared->connection = connection;
    auto mux = transport::ServiceMux::start(connection, 0);
    co_return co_await start_client_services(std::move(shared), std::move(mux),
                                             std::move(settings.client_name));
}

} // namespace

// Needs only a started mux. The connection in shared may be null, in which case there is simply
// nothing to close on failure. The opening and the two requests are each bounded by
// limits.request, so with a limit of 10 s the three steps together take at most about 30 s.
asio::awaitable<RemoteResult<std::shared_ptr<RemoteClientShared>>>
start_client_services(std::shared_ptr<RemoteClientShared> shared,
                      std::shared_ptr<transport::ServiceMux> mux, std::string client_name) {
    shared->service_mux = mux;
    // The failure watch is taken before the first await, so it is in place while the lanes are
    // still being opened.
    shared->end_reason = mux->watch_failure();
    // Bounded: a Mac that keeps the link alive but never opens its terminal service must not
    // hold the connect for ever.
    auto lanes =
        co_await rt::timeout(shared->clock, shared->limits.request, transport::open_mux_lanes(mux));
    // Both a timeout and an error from the mux end here; lanes tells them apart, so that the
    // message names the real cause.
    if (!lanes || !*lanes) {
        const std::string cause =
            lanes ? transport::to_string(lanes->error())
                  : fmt::format("the Mac did not answer in {}s", shared->limits.request.count());
        if (shared->connection) {
            co_await shutdown_within(shared->connection, shared->limits.close_step);
        }
        co_return std::unexpected(
            RemoteError::of(fmt::format("could not open the Mac's terminal service: {}", cause)));
    }
    // Must be set before the first mux_control_request, which sends through it.
    shared->mux_client = std::move(**lanes);
    Value identify = Value::object();
    identify["cmd"] = "identify";
    // Only success matters here; the data in the answer is not used. A refusal ends the connect
    // with the Mac's own reason.
    if (auto answered = co_await mux_control_request(shared, std::move(identify)); !answered) {
        co_return std::unexpected(std::move(answered).error());
    }
    Value info = Value::object();
    info["cmd"] = "set-client-info";
    info["name"] = std::move(client_name);
    info["kind"] = "korvan-windows";
    if (auto answered = co_await mux_control_request(shared, std::move(info)); !answered) {
        co_return std::unexpected(std::move(answered).error());
    }
    co_return std::move(shared);
}

// Blocks the calling thread until the attempt has succeeded or failed. It drives the whole
// coroutine on a runtime of its own.
RemoteResult<RemoteClient> RemoteClient::connect(ConnectSettings settings) {
    auto runtime = start_runtime();
    if (!runtime) {
        return std::unexpected(std::move(runtime).error());
    }
    auto shared = runtime->block_on(connect_to_mac(std::move(settings)));
    // This layer is a failure of the task itself, and the next one is the ordinary error of
    // connect_to_mac, which is passed on unchanged.
    if (!shared) {
        return std::unexpected(
            RemoteError::caused_by("the remote client task failed", shared.error().to_string()));
    }
    if (!*shared) {
        // Dropping the runtime stops its workers and every task of the attempt.
        return std::unexpected(std::move(*shared).error());
    }
    // The runtime moves into the client along with the shared state. Left behind as a local it
    // would end with this function, and the connection's tasks with it.
    return RemoteClient(std::move(*runtime), std::move(**shared));
}

} // namespace korvan::remote
