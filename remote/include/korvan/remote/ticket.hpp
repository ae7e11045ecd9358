#pragma once

// The connect ticket that the relay takes as its bearer credential. The core mints a ticket and
// leaves it as a file; the cache reads the file, deletes it, and keeps the text for 30 seconds so
// that the control socket and every lane circuit of one relay opening present the same ticket
// although the file is gone after the first read. Every buffer that held ticket bytes is wiped
// before it is freed, and the text of the last failed read is kept for connection errors.

#include <korvan/base/result.hpp>
#include <korvan/base/secret.hpp>
#include <korvan/remote/error.hpp>
#include <korvan/rt/clock.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvan::remote {

// Largest ticket file accepted, in bytes.
inline constexpr std::size_t connect_ticket_limit = 4096;
// How long a read ticket is handed out again, in whole seconds.
inline constexpr std::int64_t connect_ticket_reuse_seconds = 30;

// Where fresh tickets come from: each call gives the path of a file that holds a fresh ticket.
// It may block (it may mint a ticket through the core); the cache calls it with its lock held.
class ConnectTicketSource {
public:
    virtual ~ConnectTicketSource() = default;
    virtual base::Result<std::filesystem::path, RemoteError> fresh_ticket() = 0;
};

struct TicketState {
    std::optional<base::SecretString> ticket;
    std::optional<rt::Instant> read_at; // present exactly when `ticket` is
    std::optional<std::string> last_failure;
};

// Copies share the source and the state.
class ConnectTicketCache {
public:
    explicit ConnectTicketCache(std::shared_ptr<ConnectTicketSource> source,
                                rt::Clock clock = rt::Clock::system());

    // The full text of the last failed read, if the last read failed.
    std::optional<std::string> last_error() const;
    // Drops the cached ticket so that the next load asks the source again; keeps the failure
    // text.
    void invalidate() const;

private:
    friend base::Result<base::SecretString, RemoteError>
    load_connect_ticket(const ConnectTicketCache& cache);

    struct Shared {
        explicit Shared(rt::Clock clock) : clock(std::move(clock)) {}
        std::mutex lock;
        TicketState state;
        rt::Clock clock;
    };
    std::shared_ptr<ConnectTicketSource> source_;
    std::shared_ptr<Shared> shared_;
};

// The cached ticket while it is fresh, otherwise a new one from the source; the source's file is
// deleted after every read attempt. Blocking.
base::Result<base::SecretString, RemoteError> load_connect_ticket(const ConnectTicketCache& cache);

// `load_connect_ticket` on the runtime's blocking pool: the ticket, or none when the read failed
// (its text is then in `last_error`).
boost::asio::awaitable<std::optional<base::SecretString>>
fetch_connect_ticket(ConnectTicketCache cache);

// The relay's credential callback over a copy of the cache: each call fetches the ticket anew.
using ConnectTicketCredential =
    std::function<boost::asio::awaitable<std::optional<base::SecretString>>()>;
ConnectTicketCredential connect_ticket_credential(const ConnectTicketCache& cache);

} // namespace korvan::remote
