/*
 * Runs a small HTTP or HTTPS server on the loopback interface and answers one request per
 * connection. start() opens the listening socket in the constructor and then launches
 * accept_loop(), which gives each accepted socket to a thread running serve(). That thread reads
 * the request, gets a reply from answer(), waits out a delay if one is set, and writes. answer()
 * takes a matching injection first and falls back to detail::route(). One mutex guards the
 * scripted state, the injections, the request log and the stop flag, while blocking socket calls
 * run without it.
 */
#include "routes.hpp"
#include "test_ca.hpp"

#include <korvan/base/thread.hpp>
#include <korvan/core/testing/fake_service.hpp>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace korvan::core::testing {

namespace {

// How long a connection may take in all before the server drops it.
constexpr std::chrono::seconds connection_deadline{60};
// How often a blocked read looks at the stop flag.
constexpr int poll_interval_ms = 50;
// Tested before each further read, so one more buffer may still arrive: 65536 bytes pass the test
// and can grow by 16384 to 81920.
constexpr std::size_t header_limit = 64 * 1024;

// The four-iterator form of std::equal compares the lengths too, so a mere prefix does not match.
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // std::tolower is undefined for negative values, which a byte above 127 becomes where char
        // is signed.
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Codes not listed share a placeholder phrase: an injected 503 goes out as "HTTP/1.1 503 Status".
std::string_view reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    default:
        return "Status";
    }
}

// One accepted connection, plain or TLS, with reads that wake up to look at the stop flag.
class Connection {
public:
    // Takes over the descriptor, which the destructor closes. A null `tls` means plain HTTP.
    Connection(int fd, SSL_CTX* tls) : fd_(fd) {
        // 50 ms make 50000 microseconds. Without this timeout a silent client would keep its
        // thread blocked in a receive, and the stop flag would go unseen.
        timeval interval{0, poll_interval_ms * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &interval, sizeof interval);
        if (tls != nullptr) {
            ssl_ = SSL_new(tls);
            SSL_set_fd(ssl_, fd_);
        }
    }
    ~Connection() {
        // The TLS shutdown still writes to the socket, so the descriptor must be closed after it.
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }

    // False when the handshake failed (an untrusting client hangs up) or the server stops.
    template <class Stop>
    bool handshake(const Stop& stopping) {
        if (ssl_ == nullptr) {
            return true;
        }
        // A receive timeout shows up as SSL_ERROR_WANT_READ; the next SSL_accept resumes the
        // handshake where it paused.
        while (!stopping()) {
            const int result = SSL_accept(ssl_);
            if (result == 1) {
                return true;
            }
            if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) {
                return false;
            }
        }
        return false;
    }

    // Some bytes, 0 at the end of the stream, -1 on an error; waits while nothing arrives.
    template <class Stop>
    long read(char* buffer, std::size_t size, const Stop& stopping) {
        // Leaving the loop because of a stop gives -1 as well, so callers treat it like a broken
        // connection.
        while (!stopping()) {
            if (ssl_ != nullptr) {
                const int got = SSL_read(ssl_, buffer, static_cast<int>(size));
                if (got > 0) {
                    return got;
                }
                const int error = SSL_get_error(ssl_, got);
                if (error == SSL_ERROR_WANT_READ) {
                    continue;
                }
                // Only a TLS close notice counts as the end of the stream; any other failure is an
                // error.
                return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
            }
            const ssize_t got = ::recv(fd_, buffer, size, 0);
            if (got >= 0) {
                return got;
            }
            // A timeout or an interrupting signal leads back to the stop test instead of ending
            // the read.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return -1;
            }
        }
        return -1;
    }

    // One send may take only part of the bytes, so the loop drops what was taken and goes on.
    // False on the first failed send; an empty view succeeds at once.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            long sent = 0;
            if (ssl_ != nullptr) {
                sent = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            } else {
                sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            }
            if (sent <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
};

// Reads up to the blank line, parses the header, then reads as much body as Content-Length
// announces. Empty when the stream ends early, the server stops, the header grows too long or the
// request line lacks its two spaces.
template <class Stop>
std::optional<RecordedRequest> read_request(Connection& connection, const Stop& stopping) {
    std::string data;
    char buffer[16384];
    std::size_t header_end = std::string::npos;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > header_limit) {
            return std::nullopt;
        }
        const long got = connection.read(buffer, sizeof buffer, stopping);
        if (got <= 0) {
            return std::nullopt;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }

    RecordedRequest request;
    // A view into `data`, which must therefore stay unchanged while the header is parsed. It ends
    // before the blank line, so the last header line has no line break of its own.
    std::string_view head(data.data(), header_end);
    const std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const std::size_t first_space = line.find(' ');
    // With no first space, npos + 1 wraps to 0 and this search fails as well, so the test below
    // covers both cases.
    const std::size_t second_space = line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
        return std::nullopt;
    }
    request.method = line.substr(0, first_space);
    // In "GET /v1/version?x=1 HTTP/1.1" the spaces are at 3 and 19, which gives a target of 19 - 3
    // - 1 = 15 characters.
    request.target = line.substr(first_space + 1, second_space - first_space - 1);
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n");
        const std::string_view header = rest.substr(0, end);
        const std::size_t colon = header.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = header.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            request.headers.push_back({std::string(header.substr(0, colon)), std::string(value)});
        }
        rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    }

    // A client that sends this header may hold its body back until the interim answer arrives, so
    // it has to go out before the body is read.
    if (const auto expect = request.header("Expect"); expect && iequals(*expect, "100-continue")) {
        connection.write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    // Without a Content-Length the request counts as having no body, even if bytes followed the
    // header.
    std::size_t length = 0;
    if (const auto given = request.header("Content-Length")) {
        length = std::strtoull(given->c_str(), nullptr, 10);
    }
    // The reads for the header may have fetched part of the body already; it starts after the four
    // bytes of the blank line.
    request.body = data.substr(header_end + 4);
    while (request.body.size() < length) {
        const long got = connection.read(buffer, sizeof buffer, stopping);
        if (got <= 0) {
            return std::nullopt;
        }
        request.body.append(buffer, static_cast<std::size_t>(got));
    }
    // The loop has left at least `length` bytes, so this only cuts off a surplus.
    request.body.resize(length);
    return request;
}

} // namespace

// Frees the context when the service's members go, which is after its destructor has joined the
// threads that use it. SSL_CTX_free accepts null.
struct FakeService::Tls {
    SSL_CTX* context = nullptr;
    ~Tls() { SSL_CTX_free(context); }
};

std::string RecordedRequest::path() const {
    // Without a '?' find gives npos, and substr then returns the whole target.
    return target.substr(0, target.find('?'));
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const Header& header : headers) {
        if (iequals(header.name, name)) {
            return header.value;
        }
    }
    return std::nullopt;
}

// With exceptions switched off, malformed text yields a discarded value, which is not an object;
// text_member() in the routes then reads each member as "".
Json RecordedRequest::json() const {
    return Json::parse(body, nullptr, false);
}

Reply Reply::json(int status, const Json& body) {
    return Reply{status, body.dump(), {}, {}};
}

Reply Reply::error(int status, std::string_view code) {
    return json(status,
                Json{{"error", {{"code", code}, {"message", "refused by the test service"}}}});
}

// The body is not valid JSON, although serve() labels it application/json like the others.
Reply Reply::sized(int status, std::size_t size) {
    return Reply{status, std::string(size, 'x'), {}, {}};
}

std::unique_ptr<FakeService> FakeService::start(Options options) {
    // A client that hangs up mid-reply must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // The constructor is private, so std::make_unique cannot call it. The thread starts only once
    // the object is complete, and may keep a raw pointer because the destructor joins it.
    std::unique_ptr<FakeService> service(new FakeService(std::move(options)));
    service->acceptor_ =
        base::spawn_named_thread("fake-web-accept", [raw = service.get()] { raw->accept_loop(); });
    return service;
}

FakeService::FakeService(Options options) : options_(std::move(options)) {
    if (options_.transport == Transport::Https) {
        auto certificates = detail::make_test_certificates(options_.certificate_names);
        // mkdtemp replaces the X characters in place, so the path needs a writable string, and the
        // final name is known only after the call.
        std::string folder =
            (std::filesystem::temp_directory_path() / "korvan-fake-ca-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            throw std::runtime_error("fake service: mkdtemp failed");
        }
        ca_folder_ = folder;
        ca_file_ = ca_folder_ / "ca.pem";
        detail::write_pem(*certificates.ca, ca_file_);
        tls_ = std::make_unique<Tls>();
        tls_->context = SSL_CTX_new(TLS_server_method());
        if (tls_->context == nullptr ||
            SSL_CTX_use_certificate(tls_->context, certificates.server.get()) != 1 ||
            SSL_CTX_use_PrivateKey(tls_->context, certificates.server_key.get()) != 1) {
            throw std::runtime_error("fake service: TLS set-up failed");
        }
    }

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one and getsockname reads it back. Several
    // services can thus run side by side.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("fake service: cannot listen on the loopback interface");
    }
    port_ = ntohs(address.sin_port);
}

FakeService::~FakeService() {
    {
        // Setting the flag under the lock keeps a delayed serve() from testing it just before the
        // change and then missing the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_signal_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) {
        // The mutex must be free here, because the acceptor and the connection threads take it on
        // their way out.
        acceptor_.join();
    }
    ::close(listener_);
    // No new connection thread starts once the acceptor has ended.
    for (std::thread& connection : connections_) {
        connection.join();
    }
    if (!ca_folder_.empty()) {
        // The error code overload reports a failed removal without throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(ca_folder_, ignored);
    }
}

std::string FakeService::base_url() const {
    return fmt::format("{}://127.0.0.1:{}",
                       options_.transport == Transport::Https ? "https" : "http", port_);
}

void FakeService::inject(Injection injection) {
    std::lock_guard lock(mutex_);
    injections_.push_back(std::move(injection));
}

void FakeService::clear_injections() {
    std::lock_guard lock(mutex_);
    injections_.clear();
}

// Returns a copy, so the caller can inspect it while connection threads go on logging.
std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> FakeService::requests_to(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> matching;
    for (const RecordedRequest& request : requests_) {
        if (request.path() == path) {
            matching.push_back(request);
        }
    }
    return matching;
}

void FakeService::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Takes the mutex itself, so calling it from inside with_state() would lock the same mutex twice.
std::string FakeService::add_user(std::string email, std::string password) {
    std::lock_guard lock(mutex_);
    const std::string user_id = state_.next("user-");
    state_.users.push_back({user_id, std::move(email), std::move(password)});
    return user_id;
}

void FakeService::accept_loop() {
    while (true) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Taken only after accept4 returns, so waiting for a client does not block the others. It
        // covers both the stop test and the new entry in connections_.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        if (fd < 0) {
            continue;
        }
        connections_.push_back(
            base::spawn_named_thread("fake-web-conn", [this, fd] { serve(fd); }));
    }
}

void FakeService::serve(int fd) {
    // Owns the descriptor from here on, so each early return below closes it.
    Connection connection(fd, tls_ ? tls_->context : nullptr);
    const auto deadline = std::chrono::steady_clock::now() + connection_deadline;
    // Locks the mutex on each call and so must not be used while holding it; the delay below reads
    // stopping_ directly for that reason.
    auto stopping = [&] {
        std::lock_guard lock(mutex_);
        return stopping_ || std::chrono::steady_clock::now() > deadline;
    };
    if (!connection.handshake(stopping)) {
        return;
    }
    const auto request = read_request(connection, stopping);
    if (!request) {
        return;
    }
    // A copy made under the lock, which is released before the delay, so a slow reply does not
    // hold up other requests.
    const Reply reply = answer(*request);
    if (reply.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        // True means that the server is stopping, and the connection closes unanswered; false
        // means that the delay has run out.
        if (stopped_signal_.wait_for(lock, reply.delay, [&] { return stopping_; })) {
            return;
        }
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", reply.status,
                                   reason(reply.status), reply.body.size());
    head += "Content-Type: application/json\r\nConnection: close\r\n";
    // Added after the fixed headers and not in their place, so a Content-Type given here goes out
    // as a second one.
    for (const Header& header : reply.headers) {
        head += fmt::format("{}: {}\r\n", header.name, header.value);
    }
    head += "\r\n";
    if (connection.write(head)) {
        connection.write(reply.body);
    }
}

Reply FakeService::answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    // Logged before a reply is chosen, so injected and unknown requests show up in requests() too.
    requests_.push_back(request);
    const std::string path = request.path();
    // New injections are appended, so walking backwards finds the newest first. A used-up one
    // stays in the list at 0 and is skipped: with times = 2 the third request falls through to an
    // older match or to the routes.
    for (auto injection = injections_.rbegin(); injection != injections_.rend(); ++injection) {
        if (injection->path != path ||
            (!injection->method.empty() && injection->method != request.method) ||
            injection->times == 0) {
            continue;
        }
        if (injection->times > 0) {
            --injection->times;
        }
        return injection->reply;
    }
    return detail::route(state_, request);
}

} // namespace korvan::core::testing
