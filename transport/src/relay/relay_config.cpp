/*
 * Validates relay settings and obtains the credential that goes into a relay connection's bearer
 * header. A credential source is one of four kinds, a direct value, a file, a command or a
 * callback, and resolving it ends in one secret string or a transport error naming what failed.
 * What a file, command or callback yields passes through the same check, which trims it and
 * refuses anything but visible ASCII. Intermediate copies are wiped along the way, so the order of
 * viewing, copying and wiping matters throughout.
 */
#include <korvan/base/utf8.hpp>
#include <korvan/rt/process.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/transport/relay/relay_config.hpp>
#include <korvan/transport/wire/keys.hpp>

#include <boost/asio/this_coro.hpp>

namespace korvan::transport {

namespace asio = boost::asio;

namespace {

// Counted in bytes, not characters: 128 two-byte characters fill the limit exactly and a 129th is
// refused.
constexpr std::size_t max_slot_length = 256;
constexpr std::size_t max_credential_length = 4096;
// One byte more than a credential may have, to tell "too large" from "just fits".
constexpr std::size_t command_output_cap = max_credential_length + 1;

TransportError configuration(std::string text) {
    return TransportError{TransportError::Configuration{std::move(text)}};
}

TransportError source_failure(std::string_view reason) {
    return TransportError{
        TransportError::Transport{"relay credential source " + std::string(reason)}};
}

std::string_view trim(std::string_view text) {
    return base::trim_white_space(text);
}

// Swaps the validator's configuration error for a source failure, so bad data from a source is
// reported as the source's fault and not as a bad setting.
std::expected<base::SecretString, TransportError> validated_or(base::SecretString text) {
    auto valid = validate_relay_credential(std::move(text));
    if (!valid) {
        return std::unexpected(source_failure("returned invalid data"));
    }
    return valid;
}

// Reads at most one byte more than a credential may have, then waits for the exit.
asio::awaitable<std::expected<base::SecretString, TransportError>>
run_credential_command(rt::PipeReader output, rt::ChildProcess& child) {
    base::SecretBytes buffer;
    buffer.reserve(256);
    std::array<std::uint8_t, 512> chunk{};
    bool failed = false;
    // With 512-byte chunks, eight full reads give 4096 bytes; the room is then 1, and a ninth read
    // that yields a byte reaches 4097 and ends the loop. A read of zero bytes is the end of the
    // output.
    while (buffer.size() < command_output_cap) {
        const std::size_t room = std::min(chunk.size(), command_output_cap - buffer.size());
        auto read = co_await output.read_some(std::span(chunk.data(), room));
        if (!read) {
            failed = true;
            break;
        }
        if (*read == 0) {
            break;
        }
        buffer.append(std::span<const std::uint8_t>(chunk.data(), *read));
    }
    // The chunk held credential bytes too, so it is wiped before any of the returns below.
    base::secure_wipe(chunk.data(), chunk.size());
    output.close();
    if (failed) {
        co_return std::unexpected(source_failure("could not be read"));
    }
    // The size is taken before trimming: 4096 credential bytes plus a newline make 4097 and are
    // refused.
    if (buffer.size() >= command_output_cap) {
        co_return std::unexpected(source_failure("was too large"));
    }
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    if (!base::is_valid_utf8(text)) {
        co_return std::unexpected(source_failure("was not UTF-8"));
    }
    // The text is a view into the buffer, so it must be copied before the buffer is wiped.
    base::SecretString copy(text);
    buffer.wipe();
    // Valid output is not enough: the credential is given out only once the command has also
    // exited with success. A command that closes its output but keeps running is ended by the
    // caller's timeout.
    auto status = co_await child.wait();
    if (!status) {
        co_return std::unexpected(source_failure("command could not be completed"));
    }
    if (!status->success()) {
        co_return std::unexpected(source_failure("command was unsuccessful"));
    }
    co_return copy;
}

// Both results are dropped because the caller already has a failure to report.
asio::awaitable<void> kill_credential_command(rt::ChildProcess& child) {
    (void)child.kill();
    (void)co_await child.wait();
}

asio::awaitable<std::expected<base::SecretString, TransportError>>
resolve_command(RelayCredentialSource::Command command) {
    if (command.timeout <= Duration::zero()) {
        co_return std::unexpected(source_failure("command timeout is invalid"));
    }
    const auto executor = co_await asio::this_coro::executor;
    auto child = rt::ChildProcess::spawn(executor, rt::Command{
                                                       .program = command.program,
                                                       .args = command.args,
                                                       .input = rt::Stdio::Null,
                                                       .output = rt::Stdio::Pipe,
                                                       .error = rt::Stdio::Null,
                                                   });
    if (!child) {
        co_return std::unexpected(source_failure("command could not be started"));
    }
    auto output = child->take_stdout();
    if (!output) {
        co_await kill_credential_command(*child);
        co_return std::unexpected(source_failure("command stdout was unavailable"));
    }
    // The task refers to the child without owning it, so the child stays in this frame, where it
    // can still be killed after a timeout.
    auto run = run_credential_command(std::move(*output), *child);
    auto outcome = co_await rt::timeout(rt::Clock::system(), command.timeout, std::move(run));
    if (!outcome) {
        co_await kill_credential_command(*child);
        co_return std::unexpected(source_failure("command timed out"));
    }
    // The outer result tells whether the time ran out, the inner one how the command fared.
    if (!*outcome) {
        co_await kill_credential_command(*child);
        co_return std::unexpected(std::move(outcome->error()));
    }
    co_return validated_or(std::move(**outcome));
}

} // namespace

std::expected<RelayConfig, TransportError>
RelayConfig::create(std::string slot, base::SecretString discarded_secret, Duration control_timeout,
                    std::size_t frame_limit,
                    std::shared_ptr<const RelayCredentialSource> credential) {
    // Wiped ahead of the checks, so that the early returns leave nothing of it behind either.
    discarded_secret.wipe();
    if (auto valid = validate_relay_slot(slot); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    if (frame_limit == 0 || control_timeout <= Duration::zero()) {
        return std::unexpected(
            configuration("relay frame limit and control timeout must be positive"));
    }
    return RelayConfig{std::move(slot), std::move(discarded_secret), control_timeout, frame_limit,
                       std::move(credential)};
}

std::expected<void, TransportError> validate_relay_slot(std::string_view slot) {
    bool valid = !slot.empty() && slot.size() <= max_slot_length;
    for (std::size_t offset = 0; valid && offset < slot.size();) {
        const auto decoded = base::decode_utf8_at(slot, offset);
        // The slot travels in JSON and in URLs: bytes that are not UTF-8 are refused.
        valid = decoded.valid && !base::is_white_space(decoded.code_point);
        // Advancing by at least one byte keeps the loop moving even if a decode reports length
        // zero.
        offset += std::max<std::size_t>(decoded.length, 1);
    }
    if (!valid) {
        return std::unexpected(configuration("relay slot is invalid"));
    }
    return {};
}

// Surrounding white space is dropped but inner white space is refused: " abc\n" gives "abc", while
// "a bc" fails on 0x20. The length limit applies to the untrimmed text.
std::expected<base::SecretString, TransportError>
validate_relay_credential(base::SecretString credential) {
    const std::string_view trimmed = trim(credential.view());
    bool valid = credential.size() <= max_credential_length && !trimmed.empty();
    for (const char c : trimmed) {
        const auto byte = static_cast<unsigned char>(c);
        valid = valid && byte >= 0x21 && byte <= 0x7E;
    }
    // The trimmed view points into the credential, so the copy is made before the wipe, which then
    // happens for valid and invalid input alike.
    std::optional<base::SecretString> copy;
    if (valid) {
        copy.emplace(trimmed);
    }
    credential.wipe();
    if (!copy) {
        return std::unexpected(
            configuration("relay credential must be 1-4096 visible ASCII bytes"));
    }
    return std::move(*copy);
}

// Looser than the credential check: spaces, tabs and bytes from 0x80 up pass, but a carriage
// return or line feed is refused, as it could end the header early.
std::expected<base::SecretString, TransportError> bearer_header_value(std::string_view credential) {
    base::SecretString value;
    // Seven is the length of "Bearer " with its space.
    value.reserve(credential.size() + 7);
    value.append("Bearer ");
    value.append(credential);
    for (const char c : value.view()) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != 0x09) || byte == 0x7F) {
            return std::unexpected(configuration("relay credential is not header-safe"));
        }
    }
    return value;
}

// The source must not be null. Holding it by shared pointer keeps it alive while this coroutine is
// suspended.
asio::awaitable<std::expected<base::SecretString, TransportError>>
resolve_relay_credential(std::shared_ptr<const RelayCredentialSource> source) {
    if (const auto* value = std::get_if<RelayCredentialSource::Value>(&source->kind)) {
        co_return value->text;
    }
    if (const auto* file = std::get_if<RelayCredentialSource::File>(&source->kind)) {
        const std::string path = file->path;
        // The closure owns its copy of the path, so the blocking read does not depend on this
        // coroutine's frame.
        auto read_file = [path] { return read_owner_only_secret(path); };
        auto content = co_await rt::run_blocking(std::move(read_file));
        if (!content) {
            co_return std::unexpected(source_failure("file could not be read"));
        }
        const auto& bytes = *content;
        co_return validated_or(base::SecretString(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    if (const auto* command = std::get_if<RelayCredentialSource::Command>(&source->kind)) {
        co_return co_await resolve_command(*command);
    }
    const auto& callback = std::get<RelayCredentialSource::Callback>(source->kind);
    auto yielded = co_await callback.function();
    if (!yielded) {
        co_return std::unexpected(source_failure("callback failed"));
    }
    co_return validated_or(std::move(*yielded));
}

// Only a callback can have something to invalidate, and its hook is optional; files and commands
// are read or run again on each resolve.
void invalidate_relay_credential(const RelayCredentialSource& source) {
    if (const auto* callback = std::get_if<RelayCredentialSource::Callback>(&source.kind)) {
        if (callback->invalidate) {
            callback->invalidate();
        }
    }
}

} // namespace korvan::transport
