#pragma once

// The settings of the relay carrier of one remote connection, and where its Bearer credential
// comes from. The credential is produced afresh whenever it is needed and nothing here keeps it;
// every buffer that held one is wiped.

#include <korvan/base/secret.hpp>
#include <korvan/transport/wire/errors.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvan::transport {

struct RelayCredentialSource {
    // A stored credential, handed out exactly as stored; wiped when the source goes.
    struct Value {
        base::SecretString text;
    };
    // A file read as an owner-only secret.
    struct File {
        std::string path;
    };
    // A program whose standard output is the credential. It runs without a shell.
    struct Command {
        std::string program;
        std::vector<std::string> args;
        Duration timeout{};
    };
    // Each call starts an operation that yields the credential, or nothing when none could be
    // had.
    struct Callback {
        std::function<boost::asio::awaitable<std::optional<base::SecretString>>()> function;
        // Told that the credential last produced is no good any more (the relay refused it, or
        // a reconnection wants a fresh one), so that the next call does not hand out a cached
        // copy of it. May be empty.
        std::function<void()> invalidate = nullptr;
    };
    using Kind = std::variant<Value, File, Command, Callback>;
    Kind kind;
};

struct RelayConfig {
    std::string slot;
    // Accepted and wiped at once: every configuration holds it empty.
    base::SecretString discarded_secret;
    Duration control_timeout{};
    std::size_t frame_limit = 0;
    std::shared_ptr<const RelayCredentialSource> credential;

    // Wipes `discarded_secret` first. Fails with `Configuration` "relay slot is invalid" or
    // "relay frame limit and control timeout must be positive".
    static std::expected<RelayConfig, TransportError>
    create(std::string slot, base::SecretString discarded_secret, Duration control_timeout,
           std::size_t frame_limit, std::shared_ptr<const RelayCredentialSource> credential);
};

// 1 to 256 bytes without a White_Space character; other control characters pass.
std::expected<void, TransportError> validate_relay_slot(std::string_view slot);

// Trims White_Space at both ends and copies what is left into a buffer of exactly its length.
// The text must be at most 4096 bytes before trimming, and its trimmed bytes 1 or more of
// 0x21..0x7E. The input is wiped in every case.
std::expected<base::SecretString, TransportError>
validate_relay_credential(base::SecretString credential);

// "Bearer " and the credential, refused when a byte is a control character other than tab, or
// 0x7F. The working buffer is wiped.
std::expected<base::SecretString, TransportError> bearer_header_value(std::string_view credential);

// Produces the credential from its source, afresh on every call. Failures are `Transport`
// "relay credential source {}" with a fixed reason; no system error text is passed on.
boost::asio::awaitable<std::expected<base::SecretString, TransportError>>
resolve_relay_credential(std::shared_ptr<const RelayCredentialSource> source);

// Tells the source that its last credential must not be handed out again: a Callback source's
// `invalidate` runs; the other kinds produce afresh on every call anyway.
void invalidate_relay_credential(const RelayCredentialSource& source);

} // namespace korvan::transport
