#pragma once

// A stand-in for the product's web service, for tests: a loopback HTTP server (or HTTPS, with a
// certificate from a test CA made at start) that answers the web API's endpoints from a scripted
// state, logs every request, and can be told to answer chosen requests with any status, a slow,
// oversized or broken body instead. Every request is served on a thread of its own; the
// destructor stops the server and joins all of them.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvan::core::testing {

using Json = nlohmann::ordered_json;

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

struct RecordedRequest {
    std::string method;          // "GET", "POST", "DELETE", ...
    std::string target;          // the path with its query, as sent
    std::vector<Header> headers; // in the order they arrived
    std::string body;

    // The target without its query.
    std::string path() const;
    // The value of the first header of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
    // The body as JSON; null when it is none.
    Json json() const;
};

struct Reply {
    int status = 200;
    std::string body; // sent byte for byte: broken JSON and repeated keys included
    std::vector<Header> headers;
    // Waited before the status line: a slow or silent server.
    std::chrono::milliseconds delay{0};

    static Reply json(int status, const Json& body);
    // {"error":{"code":<code>,"message":"..."}}
    static Reply error(int status, std::string_view code);
    // A body of exactly `size` bytes ("x" characters).
    static Reply sized(int status, std::size_t size);
};

// Answers the requests whose method (empty: any) and path (without query) match, in place of the
// scripted state; `times` requests, or every one when negative. The newest injection wins.
struct Injection {
    std::string method;
    std::string path;
    Reply reply;
    int times = 1;
};

// The scripted state. Ids are handed out as "<prefix><n>"; every list keeps insertion order.
struct User {
    std::string user_id;
    std::string email;
    std::string password;
};

struct Machine {
    std::string machine_id;
    std::string user_id;
    std::string name;
    std::string platform;
    std::string os_version;
    std::string app_version;
    std::string noise_public_key_b64;
    std::string slot;
    std::optional<std::string> link_slot;
    bool online = true;
    std::optional<std::uint64_t> last_seen_unix;
};

struct Pairing {
    std::string pairing_id;
    std::string user_id;
    std::string from_machine_id;
    std::string to_machine_id;
    std::string requester_x25519_b64;
    // What the service states: the core fingerprint of the decoded requester key.
    std::string requester_fingerprint;
    std::string code;
    std::string status = "pending"; // "pending", "approved", "denied" or "expired"
    std::optional<std::string> sealed_invite_b64;
};

struct PhonePairing {
    std::string pairing_id;
    std::string user_id;
    std::string device_name;
    std::string platform;
    std::string client_key_b64;
    std::string proof_b64;
    std::uint64_t created_at_unix = 0;
    std::string status = "pending";
};

struct PhoneGrant {
    std::string grant_id;
    std::string user_id;
    std::string device_id;
    std::string device_name;
    std::string platform;
    std::string client_key_b64;
    std::uint64_t created_at_unix = 0;
    std::optional<std::uint64_t> last_seen_unix;
};

struct State {
    std::vector<User> users;
    std::map<std::string, std::string> tokens; // bearer token -> user id
    std::vector<Machine> machines;
    std::vector<Pairing> pairings;
    std::vector<PhonePairing> phone_pairings;
    std::vector<PhoneGrant> phone_grants;
    std::vector<Json> shares;        // as the service stores them, with their "user_id"
    std::vector<Json> notifications; // the bodies received
    std::vector<Json> tickets;       // the mint bodies received
    Json version = Json::object();   // the reply of GET /v1/version
    std::string relay_url = "wss://relay.test/v1";
    std::uint64_t now_unix = 1'700'000'000;
    int next_id = 1;

    std::string next(std::string_view prefix) {
        return std::string(prefix) + std::to_string(next_id++);
    }
    const User* user_of_token(std::string_view token) const;
    Machine* machine(std::string_view machine_id);
};

enum class Transport { Http, Https };

struct Options {
    Transport transport = Transport::Http;
    // The names the server certificate carries (HTTPS); the base URL always uses 127.0.0.1.
    std::vector<std::string> certificate_names = {"127.0.0.1", "localhost"};
};

class FakeService {
public:
    static std::unique_ptr<FakeService> start(Options options = {});
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string base_url() const;
    // The test CA's certificate in PEM, for SSL_CERT_FILE (HTTPS only).
    const std::filesystem::path& ca_file() const noexcept { return ca_file_; }

    void inject(Injection injection);
    void clear_injections();

    std::vector<RecordedRequest> requests() const;
    // The recorded requests whose path (without query) is `path`.
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    void clear_requests();

    // Runs `change` on the scripted state under the service's lock.
    template <class Change>
    auto with_state(Change&& change) {
        std::lock_guard lock(mutex_);
        return change(state_);
    }
    // A user who can sign in; returns the user id.
    std::string add_user(std::string email, std::string password);

private:
    struct Tls;
    explicit FakeService(Options options);
    void accept_loop();
    void serve(int fd);
    Reply answer(const RecordedRequest& request);

    Options options_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::filesystem::path ca_folder_;
    std::filesystem::path ca_file_;
    std::unique_ptr<Tls> tls_;

    mutable std::mutex mutex_;
    std::condition_variable stopped_signal_;
    bool stopping_ = false;
    State state_;
    std::vector<Injection> injections_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

} // namespace korvan::core::testing
