#include <korvan/rt/select.hpp>
#include <korvan/transport/lanes/lanes.hpp>
#include <korvan/transport/noise/handshake.hpp>

namespace korvan::transport {

namespace asio = boost::asio;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::unexpected<HandshakeError> failure(HandshakeError::Value value) {
    return std::unexpected(HandshakeError{std::move(value)});
}

std::unexpected<HandshakeError> link_failure(LinkError error) {
    return failure(HandshakeError::LinkError{std::move(error)});
}

std::unexpected<HandshakeError> noise_failure(NoiseError error) {
    return failure(HandshakeError::Noise{std::move(error)});
}

// What the timed part of the initiator's handshake yields.
struct NoiseOutcome {
    noise::StatelessTransport transport;
    PublicKey32 remote_static{};
};

asio::awaitable<std::expected<NoiseOutcome, HandshakeError>>
initiator_steps(const SecureLinkRequest& request, std::span<const std::uint8_t> prelude,
                Link& carried) {
    if (prelude.size() > max_handshake_payload) {
        co_return failure(HandshakeError::PayloadTooLarge{prelude.size()});
    }
    if (LinkResult sent = co_await carried.send(Bytes::copy_of(prelude)); !sent) {
        co_return link_failure(std::move(sent).error());
    }

    noise::HandshakeConfig config;
    config.role = noise::Role::Initiator;
    config.prologue = prelude;
    config.local_private_key = request.keypair.private_key;
    if (request.auth.kind == ClientAuth::Invitation) {
        config.protocol = noise::Protocol::XXpsk3;
        config.psk = request.auth.invitation->secret;
    }
    auto created = noise::HandshakeState::create(std::move(config));
    if (!created) {
        co_return noise_failure(std::move(created).error());
    }
    noise::HandshakeState& state = *created;

    if (auto written = co_await write_handshake_message(state, {}, carried); !written) {
        co_return std::unexpected(std::move(written).error());
    }
    // The daemon's payload in the second message carries nothing this side uses.
    if (auto read = co_await read_handshake_message(state, carried); !read) {
        co_return std::unexpected(std::move(read).error());
    }

    const std::optional<noise::PublicKey>& remote = state.remote_static();
    if (!remote) {
        co_return failure(HandshakeError::MissingRemoteStatic{});
    }
    if (request.pinned_daemon_key && *request.pinned_daemon_key != *remote) {
        co_return failure(HandshakeError::DaemonKeyMismatch{
            key_fingerprint(*request.pinned_daemon_key), key_fingerprint(*remote)});
    }

    const std::string hello = LinkHello{request.device_name, request.resume}.serialize();
    if (auto written = co_await write_handshake_message(state, bytes_of(hello), carried);
        !written) {
        co_return std::unexpected(std::move(written).error());
    }
    auto transport = state.into_stateless_transport();
    if (!transport) {
        co_return noise_failure(std::move(transport).error());
    }
    co_return NoiseOutcome{std::move(*transport), *remote};
}

} // namespace

asio::awaitable<std::expected<void, HandshakeError>>
write_handshake_message(noise::HandshakeState& state, std::span<const std::uint8_t> payload,
                        Link& carried) {
    if (payload.size() > max_handshake_payload) {
        co_return failure(HandshakeError::PayloadTooLarge{payload.size()});
    }
    std::vector<std::uint8_t> message(noise::max_message_size, 0);
    auto length = state.write_message(payload, message);
    if (!length) {
        co_return noise_failure(std::move(length).error());
    }
    // The frame is cut to the message; the 64 KiB working buffer goes.
    if (LinkResult sent = co_await carried.send(Bytes::copy_of(std::span(message).first(*length)));
        !sent) {
        co_return link_failure(std::move(sent).error());
    }
    co_return std::expected<void, HandshakeError>{};
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, HandshakeError>>
read_handshake_message(noise::HandshakeState& state, Link& carried) {
    LinkReceive received = co_await carried.recv();
    if (!received) {
        co_return link_failure(std::move(received).error());
    }
    if (!received->has_value()) {
        co_return failure(HandshakeError::UnexpectedEof{});
    }
    const Bytes& frame = **received;
    if (frame.size() > noise::max_message_size) {
        co_return failure(HandshakeError::PayloadTooLarge{frame.size()});
    }
    std::vector<std::uint8_t> payload(noise::max_message_size);
    auto length = state.read_message(frame, payload);
    if (!length) {
        co_return noise_failure(std::move(length).error());
    }
    if (*length > max_handshake_payload) {
        co_return failure(HandshakeError::PayloadTooLarge{*length});
    }
    payload.resize(*length);
    co_return payload;
}

asio::awaitable<std::expected<std::shared_ptr<SecureLink>, HandshakeError>>
secure_handshake(SecureLinkRequest request, std::shared_ptr<Link> carried) {
    base::invariant((request.auth.kind == ClientAuth::Invitation) ==
                        request.auth.invitation.has_value(),
                    "an invitation's id and secret come with invitation authentication only");
    if (auto lanes = validate_physical_link_lanes(request.lane, request.lanes); !lanes) {
        co_return std::unexpected(std::move(lanes).error());
    }
    HandshakePrelude prelude;
    prelude.auth = request.auth.kind;
    if (request.auth.invitation) {
        prelude.invitation_id = request.auth.invitation->id;
    }
    prelude.session = request.session;
    prelude.lane = request.lane;
    prelude.lanes = request.lanes;
    prelude.generation = request.generation;
    prelude.connection_attempt = request.connection_attempt;
    const std::string prelude_text = prelude.serialize();

    // The deadline saturates: a timeout too long to add to the clock's time never passes.
    const rt::Instant deadline = request.clock.deadline_after(request.handshake_timeout);
    auto outcome = co_await rt::until(request.clock, deadline,
                                      initiator_steps(request, bytes_of(prelude_text), *carried));
    if (!outcome) {
        // The endpoint took the connection but never finished the handshake: ask it to close,
        // without letting a peer that never answers hold the error back for long.
        co_await rt::timeout(request.clock, handshake_close_bound, carried->close());
        co_return failure(HandshakeError::HandshakeTimeout{request.handshake_timeout});
    }
    if (!*outcome) {
        if (outcome->error().is<HandshakeError::DaemonKeyMismatch>()) {
            // A daemon with the wrong key gets its link closed; the connect's own limit bounds
            // the wait.
            co_await carried->close();
        }
        co_return std::unexpected(std::move(*outcome).error());
    }

    auto link = SecureLink::create(std::move(carried), std::move((*outcome)->transport),
                                   (*outcome)->remote_static);
    if (!link) {
        co_return std::unexpected(std::move(link).error());
    }
    // No deadline here: the daemon may hold the welcome back while a person approves an
    // invitation on the Mac. The client's overall connect limit bounds the wait.
    LinkReceive received = co_await (*link)->recv();
    if (!received) {
        co_return link_failure(std::move(received).error());
    }
    if (!received->has_value()) {
        co_return failure(HandshakeError::UnexpectedEof{});
    }
    auto welcome = ServerWelcome::deserialize(**received);
    if (!welcome) {
        co_return failure(HandshakeError::Json{std::move(welcome).error()});
    }
    if (!welcome->accepted) {
        co_return failure(
            HandshakeError::Unauthorized{welcome->error.value_or("daemon rejected device")});
    }
    co_return std::move(*link);
}

asio::awaitable<std::expected<EstablishedLink, ConnectionError>>
establish_secure_link(TransportProvider& provider, const ConnectionConfig& config,
                      std::vector<Lane> lanes, ClientAuthentication auth, std::uint64_t generation,
                      ConnectionAttempt connection_attempt,
                      std::optional<PublicKey32> pinned_daemon_key, ResumeCursors resume) {
    auto crypto = [](HandshakeError error) {
        return std::unexpected(ConnectionError{ConnectionError::Crypto{std::move(error)}});
    };
    auto protocol = [](std::string text) {
        return std::unexpected(ConnectionError{ConnectionError::Protocol{std::move(text)}});
    };
    // The lane list is checked before a circuit is asked for: an empty list has no primary lane
    // to request one for.
    if (lanes.empty()) {
        co_return crypto(HandshakeError{
            HandshakeError::BadPrelude{"physical link lanes must include the primary lane"}});
    }
    const Lane primary = lanes.front();
    if (auto valid = validate_physical_link_lanes(primary, lanes); !valid) {
        co_return crypto(std::move(valid).error());
    }

    // The provider bounds each of its own waits, and the caller bounds the whole connect. The
    // attempt's limit is not laid over it: it is as long as one of the relay's waits, so it would
    // cut off the request retried after a relay that never answered, and a join that timed out
    // would be reported as the whole connect's.
    const Duration limit = config.reconnect.attempt_timeout;
    auto carried = co_await provider.connect(generation, primary);
    if (!carried) {
        co_return std::unexpected(
            ConnectionError{ConnectionError::Provider{std::move(carried).error()}});
    }

    SecureLinkRequest request;
    request.device_name = config.device_name;
    request.lanes = lanes;
    request.lane = primary;
    request.auth = std::move(auth);
    request.handshake_timeout = config.reconnect.attempt_timeout;
    request.keypair = config.identity;
    request.session = config.session_id;
    request.generation = generation;
    request.connection_attempt = connection_attempt;
    request.resume = std::move(resume);
    request.pinned_daemon_key = pinned_daemon_key;
    request.clock = config.clock;
    auto link = co_await secure_handshake(std::move(request), std::move(*carried));
    if (!link) {
        co_return crypto(std::move(link).error());
    }

    // From here a failure releases the secure link without an explicit close. The link answer
    // follows the welcome at once, so unlike the welcome it is waited for within the attempt's
    // limit: a daemon that never sends it must not hang the connect.
    auto answered = co_await rt::timeout(config.clock, limit, (*link)->recv());
    if (!answered) {
        co_return crypto(HandshakeError{HandshakeError::HandshakeTimeout{limit}});
    }
    LinkReceive received = std::move(*answered);
    if (!received) {
        co_return std::unexpected(
            ConnectionError{ConnectionError::Link{std::move(received).error()}});
    }
    if (!received->has_value()) {
        co_return std::unexpected(
            ConnectionError{ConnectionError::Link{LinkError{LinkError::Closed{}}}});
    }
    auto response = LinkHandshakeResponse::deserialize(**received);
    if (!response) {
        co_return protocol(response.error().to_string());
    }
    if (const auto* ready = std::get_if<LinkReady>(&response->value)) {
        if (ready->session != config.session_id || ready->generation != generation) {
            co_return protocol("daemon link-ready metadata does not match the requested session");
        }
        co_return EstablishedLink{std::move(lanes), std::move(*link), ready->daemon_resume};
    }
    co_return protocol("daemon no longer has the requested logical session");
}

namespace {

// The responder's Noise set-up for a prelude: XXpsk3 with the secret of the named invitation.
std::expected<noise::HandshakeConfig, HandshakeError>
responder_noise_config(const AcceptedLink& accepted, const ResponderConfig& config) {
    noise::HandshakeConfig noise_config;
    noise_config.role = noise::Role::Responder;
    noise_config.prologue = accepted.prelude_bytes;
    noise_config.local_private_key = config.keypair.private_key;
    if (accepted.prelude.auth == ClientAuth::Invitation) {
        std::optional<SecretKey32> secret;
        if (accepted.prelude.invitation_id && config.invitation_secret) {
            secret = config.invitation_secret(*accepted.prelude.invitation_id);
        }
        if (!secret) {
            return failure(HandshakeError::Unauthorized{"unknown invitation"});
        }
        noise_config.protocol = noise::Protocol::XXpsk3;
        noise_config.psk = std::move(secret);
    }
    return noise_config;
}

std::expected<void, HandshakeError> read_prelude(const Bytes& frame, AcceptedLink& accepted) {
    if (frame.size() > max_handshake_payload) {
        return failure(HandshakeError::PayloadTooLarge{frame.size()});
    }
    accepted.prelude_bytes.assign(frame.data(), frame.data() + frame.size());
    auto prelude = HandshakePrelude::deserialize(accepted.prelude_bytes);
    if (!prelude) {
        return failure(HandshakeError::Json{std::move(prelude).error()});
    }
    accepted.prelude = std::move(*prelude);
    return validate_physical_link_lanes(accepted.prelude.lane, accepted.prelude.lanes);
}

} // namespace

// GCC 12 pairs this coroutine frame's aligned_alloc (inside Asio's frame allocator) with the
// frame's class operator delete, which frees it correctly: a false -Wmismatched-new-delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<std::expected<AcceptedLink, HandshakeError>>
accept_secure_link(std::shared_ptr<Link> carried, const ResponderConfig& config) {
    AcceptedLink accepted;
    LinkReceive first = co_await carried->recv();
    if (!first) {
        co_return link_failure(std::move(first).error());
    }
    if (!first->has_value()) {
        co_return failure(HandshakeError::UnexpectedEof{});
    }
    if (auto read = read_prelude(**first, accepted); !read) {
        co_return std::unexpected(std::move(read).error());
    }
    auto noise_config = responder_noise_config(accepted, config);
    if (!noise_config) {
        co_return std::unexpected(std::move(noise_config).error());
    }
    auto created = noise::HandshakeState::create(std::move(*noise_config));
    if (!created) {
        co_return noise_failure(std::move(created).error());
    }
    noise::HandshakeState& state = *created;

    if (auto read = co_await read_handshake_message(state, *carried); !read) {
        co_return std::unexpected(std::move(read).error());
    }
    if (auto written = co_await write_handshake_message(state, config.message2_payload, *carried);
        !written) {
        co_return std::unexpected(std::move(written).error());
    }
    auto hello_bytes = co_await read_handshake_message(state, *carried);
    if (!hello_bytes) {
        co_return std::unexpected(std::move(hello_bytes).error());
    }
    auto hello = LinkHello::deserialize(*hello_bytes);
    if (!hello) {
        co_return failure(HandshakeError::Json{std::move(hello).error()});
    }
    accepted.hello = std::move(*hello);
    if (!state.remote_static()) {
        co_return failure(HandshakeError::MissingRemoteStatic{});
    }
    accepted.client_static_key = *state.remote_static();
    auto transport = state.into_stateless_transport();
    if (!transport) {
        co_return noise_failure(std::move(transport).error());
    }
    auto link =
        SecureLink::create(std::move(carried), std::move(*transport), accepted.client_static_key);
    if (!link) {
        co_return std::unexpected(std::move(link).error());
    }
    accepted.link = std::move(*link);
    co_return accepted;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace korvan::transport
