#include <korvan/base/state_file.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/remote/ticket.hpp>
#include <korvan/rt/runtime.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

namespace korvan::remote {
namespace {

// Reads, checks and trims the ticket file. The caller deletes the file whatever happens here.
base::Result<base::SecretString, RemoteError> read_ticket_file(const std::filesystem::path& path) {
    // One byte past the limit is enough to tell a file that is too large, without reading it all.
    auto read = base::read_file_capped(path, connect_ticket_limit);
    if (!read) {
        return std::unexpected(RemoteError::caused_by(
            fmt::format("could not read the connect ticket {}", path.string()),
            read.error().reason()));
    }
    if (!*read) {
        return std::unexpected(RemoteError::caused_by(
            fmt::format("could not read the connect ticket {}", path.string()),
            std::string(std::strerror(ENOENT))));
    }
    const base::SecretBytes& raw = **read;
    if (raw.size() > connect_ticket_limit) {
        return std::unexpected(RemoteError::of(
            fmt::format("connect ticket is larger than {} bytes", connect_ticket_limit)));
    }
    const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
    if (const std::size_t valid = base::valid_utf8_prefix(text); valid != text.size()) {
        return std::unexpected(RemoteError::caused_by(
            "connect ticket is not UTF-8", fmt::format("invalid UTF-8 at byte {}", valid)));
    }
    const std::string_view trimmed = base::trim_white_space(text);
    if (trimmed.empty()) {
        return std::unexpected(RemoteError::of("connect ticket file is empty"));
    }
    base::SecretString ticket;
    ticket.reserve(trimmed.size());
    ticket.append(trimmed);
    return ticket;
}

} // namespace

ConnectTicketCache::ConnectTicketCache(std::shared_ptr<ConnectTicketSource> source, rt::Clock clock)
    : source_(std::move(source)), shared_(std::make_shared<Shared>(std::move(clock))) {}

std::optional<std::string> ConnectTicketCache::last_error() const {
    std::lock_guard guard(shared_->lock);
    return shared_->state.last_failure;
}

void ConnectTicketCache::invalidate() const {
    std::lock_guard guard(shared_->lock);
    shared_->state.ticket.reset();
    shared_->state.read_at.reset();
}

base::Result<base::SecretString, RemoteError> load_connect_ticket(const ConnectTicketCache& cache) {
    // Held across the source's call and the file work, so that concurrent requests of one
    // connection wait for one fresh ticket instead of consuming several.
    std::lock_guard guard(cache.shared_->lock);
    TicketState& state = cache.shared_->state;
    const rt::Instant now = cache.shared_->clock.now();
    if (state.ticket && state.read_at) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *state.read_at);
        if (elapsed.count() < connect_ticket_reuse_seconds) {
            return *state.ticket;
        }
    }
    auto fail = [&](RemoteError error) -> base::Result<base::SecretString, RemoteError> {
        state.ticket.reset();
        state.read_at.reset();
        state.last_failure = error.full_text();
        return std::unexpected(std::move(error));
    };

    auto path = cache.source_->fresh_ticket();
    if (!path) {
        return fail(std::move(path).error());
    }
    auto ticket = read_ticket_file(*path);
    // The ticket is single use: it goes whether or not it could be read.
    (void)base::remove_file(*path);
    if (!ticket) {
        return fail(std::move(ticket).error());
    }
    state.ticket = *ticket;
    state.read_at = cache.shared_->clock.now();
    state.last_failure.reset();
    return std::move(*ticket);
}

boost::asio::awaitable<std::optional<base::SecretString>>
fetch_connect_ticket(ConnectTicketCache cache) {
    // A named source, not a temporary inside the co_await: g++ 12 destroys the temporary's
    // captures twice.
    auto read = rt::run_blocking([cache]() { return load_connect_ticket(cache); });
    auto loaded = co_await std::move(read);
    if (!loaded) {
        co_return std::nullopt;
    }
    base::SecretString copy(loaded->view());
    loaded->wipe();
    co_return copy;
}

ConnectTicketCredential connect_ticket_credential(const ConnectTicketCache& cache) {
    return [cache]() { return fetch_connect_ticket(cache); };
}

} // namespace korvan::remote
