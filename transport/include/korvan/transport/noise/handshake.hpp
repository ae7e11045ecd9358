#pragma once

// The link handshake that brings up every physical link to the Mac. This program is always the
// initiator: it sends a clear JSON prelude, then runs Noise XX (XXpsk3 with an invitation's
// secret) with the prelude as prologue, checks the daemon's static key against a pinned one,
// sends its device name and resume cursors, and waits for the daemon's welcome and link answer.
// The responder side serves the test daemons.

#include <korvan/rt/clock.hpp>
#include <korvan/transport/noise/noise.hpp>
#include <korvan/transport/noise/secure_link.hpp>
#include <korvan/transport/relay/transport_provider.hpp>
#include <korvan/transport/wire/errors.hpp>
#include <korvan/transport/wire/keys.hpp>
#include <korvan/transport/wire/link.hpp>
#include <korvan/transport/wire/records.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvan::transport {

// A handshake payload, and the prelude frame, are at most this long.
inline constexpr std::size_t max_handshake_payload = 16384;
// How long a timed-out handshake waits for the carried link to close before it gives up on it.
inline constexpr Duration handshake_close_bound = std::chrono::seconds(2);

struct InvitationCredentials {
    std::string id;
    // The Noise pre-shared key of the first connect.
    SecretKey32 secret;
};

// How a link authenticates: the kind, and for `Invitation` the invitation's id and secret.
struct ClientAuthentication {
    ClientAuth kind = ClientAuth::Enrolled;
    std::optional<InvitationCredentials> invitation;

    static ClientAuthentication enrolled() { return {}; }
    static ClientAuthentication carrier() { return {ClientAuth::Carrier, std::nullopt}; }
    static ClientAuthentication by_invitation(InvitationCredentials invitation) {
        return {ClientAuth::Invitation, std::move(invitation)};
    }
};

// The settings of a connection that the link handshake reads.
struct ConnectionConfig {
    // The name by which the daemon knows this PC.
    std::string device_name;
    ClientAuthentication auth;
    struct ReconnectPolicy {
        // Bounds each handshake (the prelude and the three Noise messages).
        Duration attempt_timeout = std::chrono::seconds(15);
    } reconnect;
    StaticKeypair identity;
    SessionId session_id;
    // The daemon's static key to pin, when known.
    std::optional<PublicKey32> daemon_key;
    // The clock every time limit of the connection runs on.
    rt::Clock clock = rt::Clock::system();
};

struct SecureLinkRequest {
    std::string device_name;
    // The lanes the link carries, primary lane first, in the order of the connection's plan.
    std::vector<Lane> lanes;
    Lane lane = Lane::Interactive;
    ClientAuthentication auth;
    Duration handshake_timeout = std::chrono::seconds(15);
    StaticKeypair keypair;
    SessionId session;
    std::uint64_t generation = 0;
    ConnectionAttempt connection_attempt{};
    ResumeCursors resume;
    std::optional<PublicKey32> pinned_daemon_key;
    // The clock the handshake deadline runs on.
    rt::Clock clock = rt::Clock::system();
};

// Runs the handshake on a carried link and gives the secure link, once the daemon has welcomed
// this device. The prelude and the Noise messages run under `handshake_timeout`; the welcome is
// waited for without it, since a person may be approving an invitation on the Mac.
boost::asio::awaitable<std::expected<std::shared_ptr<SecureLink>, HandshakeError>>
secure_handshake(SecureLinkRequest request, std::shared_ptr<Link> carried);

// Writes the next handshake message with `payload` and sends it as one frame.
boost::asio::awaitable<std::expected<void, HandshakeError>>
write_handshake_message(noise::HandshakeState& state, std::span<const std::uint8_t> payload,
                        Link& carried);
// Receives one frame and reads it as the next handshake message; gives its payload.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, HandshakeError>>
read_handshake_message(noise::HandshakeState& state, Link& carried);

struct EstablishedLink {
    std::vector<Lane> lanes;
    std::shared_ptr<SecureLink> link;
    ResumeCursors daemon_resume;
};

// Brings up one lane link: a carried link from the provider, the handshake on it, and the
// daemon's link answer, which must bind the link to the configuration's session and to
// `generation`. The lane list is checked before anything is asked of the provider.
boost::asio::awaitable<std::expected<EstablishedLink, ConnectionError>>
establish_secure_link(TransportProvider& provider, const ConnectionConfig& config,
                      std::vector<Lane> lanes, ClientAuthentication auth, std::uint64_t generation,
                      ConnectionAttempt connection_attempt,
                      std::optional<PublicKey32> pinned_daemon_key, ResumeCursors resume);

// The daemon's side, for test peers.

struct ResponderConfig {
    StaticKeypair keypair;
    // The secret of an invitation id the daemon issued, or none for an unknown id.
    std::function<std::optional<SecretKey32>(std::string_view invitation_id)> invitation_secret;
    // An empty payload for the second Noise message unless given.
    std::vector<std::uint8_t> message2_payload;
};

struct AcceptedLink {
    HandshakePrelude prelude;
    // The exact prelude bytes, which were the prologue.
    std::vector<std::uint8_t> prelude_bytes;
    LinkHello hello;
    PublicKey32 client_static_key{};
    // Sends with the responder's keys; the welcome and the link answer go through it.
    std::shared_ptr<SecureLink> link;
};

// Reads the prelude and runs the responder's three Noise messages. Nothing is sent after the
// second message: the caller answers with `ServerWelcome` and `LinkHandshakeResponse` records.
boost::asio::awaitable<std::expected<AcceptedLink, HandshakeError>>
accept_secure_link(std::shared_ptr<Link> carried, const ResponderConfig& config);

} // namespace korvan::transport
