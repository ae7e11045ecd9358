/*
 * Sends the core's HTTP requests through libcurl and turns failed transfers and non-2xx answers
 * into core errors. The agent holds what outlasts a single call: the limits, the certificate
 * locations and a libcurl share with one mutex per kind of shared data. Each request gets an easy
 * handle of its own, attached to that share, while its header list, reply buffer and error text
 * are locals of the call. Callers send first and then run the status check, because a completed
 * transfer counts as success whatever its status. The agent must outlive the requests that use it.
 */
#include "http.hpp"

#include "session_file.hpp"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace korvan::core::detail {

namespace {

// Static storage matters here: libcurl does not copy POST fields, so the text has to stay in place
// for the whole transfer.
constexpr std::string_view default_post_body = "{}";

// What libcurl would otherwise use in its place: the system store as OpenSSL finds it.
std::string verify_location(const char* environment, const char* fallback, bool want_folder) {
    const char* given = std::getenv(environment);
    // A variable that is set but empty counts as unset. One that names a missing path does not
    // bring the fallback back; the result is then empty.
    std::string location = given != nullptr && *given != '\0' ? given : fallback;
    // stat follows symbolic links, so a link to a certificate file is judged by its target.
    struct stat status {};
    if (::stat(location.c_str(), &status) != 0 ||
        (want_folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode))) {
        // Empty makes send_api_request pass null for this location rather than a path that is not
        // there.
        return {};
    }
    return location;
}

// Runs before the first share or easy handle exists. call_once makes agents constructed at the
// same time on different threads wait for one initialisation instead of each starting their own.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        base::invariant(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK,
                        "libcurl could not be initialised");
    });
}

// A header line; an empty value needs libcurl's "Name;" form, since "Name:" removes the header.
std::string header_line(std::string_view name, std::string_view value) {
    if (value.empty()) {
        return fmt::format("{};", name);
    }
    return fmt::format("{}: {}", name, value);
}

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
// would end before it and only CR and LF would be found.
bool is_single_line(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The header list; the texts are wiped before they are freed, since one holds the token.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    // The list has one owner; a copy would free the same nodes twice.
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() {
        for (curl_slist* node = list_; node != nullptr; node = node->next) {
            base::secure_wipe(node->data, std::char_traits<char>::length(node->data));
        }
        curl_slist_free_all(list_);
    }

    void append(const char* line) {
        // libcurl copies the line, so the caller may wipe its own text afterwards. On failure it
        // returns null and leaves the old list intact, which is why list_ is replaced only after
        // the check.
        curl_slist* grown = curl_slist_append(list_, line);
        base::invariant(grown != nullptr, "out of memory for request headers");
        list_ = grown;
    }
    curl_slist* get() const noexcept { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// The flag tells a reply stopped at the limit from other write errors, which libcurl reports with
// the same result code.
struct ReplyBuffer {
    base::SecretBytes body;
    bool too_large = false;
};

// The write callback, called once per received piece with `user` set to the request's ReplyBuffer.
// A piece is taken whole or not at all.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& reply = *static_cast<ReplyBuffer*>(user);
    const std::size_t bytes = size * count;
    // Comparing with the room left avoids a sum that could overflow, and the subtraction cannot
    // wrap because no append goes past the limit. With 1,048,000 bytes held, a piece of 576 still
    // fits and one of 577 stops the transfer.
    if (bytes > reply_body_limit - reply.body.size()) {
        reply.too_large = true;
        return 0; // libcurl stops with a write error
    }
    reply.body.append(std::span(reinterpret_cast<const std::uint8_t*>(data), bytes));
    return bytes;
}

// Deleter for the unique_ptr in send_api_request, so that each return path there releases the
// handle.
struct EasyCleanup {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};

CoreErr network_error(std::string_view path, std::string_view description) {
    return core_error(code::network, fmt::format("{}: {}", path, description));
}

} // namespace

// Lives on the heap at a fixed address, since libcurl keeps a raw pointer to it for the lock
// callbacks.
struct HttpAgent::Shared {
    HttpLimits limits;
    CURLSH* share = nullptr;
    std::string ca_file;
    std::string ca_folder;
    // Indexed by libcurl's own lock number, so work on DNS answers does not wait for work on TLS
    // sessions.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[data].unlock();
    }
};

HttpAgent::HttpAgent(HttpLimits limits) : shared_(std::make_unique<Shared>()) {
    global_init_once();
    shared_->limits = limits;
    shared_->ca_file =
        verify_location(X509_get_default_cert_file_env(), X509_get_default_cert_file(), false);
    shared_->ca_folder =
        verify_location(X509_get_default_cert_dir_env(), X509_get_default_cert_dir(), true);
    shared_->share = curl_share_init();
    base::invariant(shared_->share != nullptr, "libcurl share handle could not be created");
    // The callbacks and their user pointer are set before any request can attach to the share.
    // libcurl does no locking itself, so threads sharing the caches would race without them.
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpAgent::~HttpAgent() {
    // Runs before shared_ is destroyed, so the mutexes still exist if libcurl locks during
    // cleanup. libcurl refuses to free a share that a handle still uses, hence requests must have
    // ended by now.
    curl_share_cleanup(shared_->share);
}

CoreResult<ApiResponse> send_api_request(const HttpAgent& agent, const CoreConfig& config,
                                         const base::SecretString* token, ApiMethod method,
                                         std::string_view path, RequestBody body,
                                         std::optional<std::chrono::milliseconds> time_limit) {
    const HttpAgent::Shared& shared = agent.shared();

    // Declared before the easy handle and so destroyed after it; libcurl keeps a pointer to the
    // list, not a copy.
    HeaderList headers;
    bool headers_are_single_lines = true;
    auto add_header = [&](std::string_view name, std::string_view value) {
        // Only the value is tested, as the names are literals below. A bad value just clears the
        // flag here, and the request is given up once, after all headers are added.
        headers_are_single_lines = headers_are_single_lines && is_single_line(value);
        std::string line = header_line(name, value);
        headers.append(line.c_str());
        // The line may hold the bearer token, and libcurl has its own copy by now.
        base::secure_wipe(line.data(), line.size());
    };
    add_header("X-Korvan-Version", config.app_version);
    add_header("X-Korvan-Platform", config.platform);
    add_header("User-Agent", fmt::format("Korvan/{} ({})", config.app_version, config.platform));
    if (!config.os_version.empty()) {
        add_header("X-Korvan-OS-Version", config.os_version);
    }
    // A null token sends the request without an Authorization header.
    if (token != nullptr) {
        base::SecretString bearer("Bearer ");
        bearer.append(token->view());
        add_header("Authorization", bearer.view());
    }
    if (method == ApiMethod::Post) {
        add_header("Content-Type", "application/json");
        // No "Expect: 100-continue" round trip for larger bodies.
        headers.append("Expect:");
    }
    // A line break in a value (a token from the service, say) would smuggle in headers of its own.
    if (!headers_are_single_lines) {
        return std::unexpected(network_error(path, "a header value contains CR, LF or NUL"));
    }

    std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    base::invariant(easy != nullptr, "libcurl handle could not be created");
    CURL* handle = easy.get();
    const std::string url = config.api_base + std::string(path);
    ReplyBuffer reply;
    std::array<char, CURL_ERROR_SIZE> error_text{};
    // `time_limit` replaces only the limit for the whole request; the connect limit below stays
    // the agent's.
    const auto whole_limit = time_limit.value_or(shared.limits.request);

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_SHARE, shared.share);
    // Without this libcurl may use signals for timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as an ordinary response, so a 302 without a usable error code ends as
    // "http_302" in check_api_status.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(whole_limit.count()));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(shared.limits.connect.count()));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate matches the host name, on top of the chain check above.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_CAINFO,
                     shared.ca_file.empty() ? nullptr : shared.ca_file.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH,
                     shared.ca_folder.empty() ? nullptr : shared.ca_folder.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text.data());

    switch (method) {
    case ApiMethod::Get:
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        break;
    case ApiMethod::Post: {
        // The bytes are not copied, so a caller's body must stay valid until this function
        // returns. GET and DELETE ignore `body`.
        const std::span<const std::uint8_t> bytes =
            body.value_or(std::span(reinterpret_cast<const std::uint8_t*>(default_post_body.data()),
                                    default_post_body.size()));
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, bytes.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(bytes.size()));
        break;
    }
    case ApiMethod::Delete:
        // Only the method word changes; the request is otherwise built like a GET, without a body.
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }

    const CURLcode result = curl_easy_perform(handle);
    // Tested before the result code, because stopping in collect_body also yields a write error,
    // whose text would hide the real reason.
    if (reply.too_large) {
        return std::unexpected(network_error(
            path, fmt::format("response body is larger than {} bytes", reply_body_limit)));
    }
    if (result != CURLE_OK) {
        // The buffer starts zeroed, so a first byte other than NUL means libcurl wrote a detailed
        // message; otherwise the general text for the code is used.
        const std::string_view description = error_text[0] != '\0'
                                                 ? std::string_view(error_text.data())
                                                 : curl_easy_strerror(result);
        return std::unexpected(network_error(path, description));
    }
    // libcurl writes the status through a pointer to long, so a narrower variable would be
    // overrun.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return ApiResponse{static_cast<std::uint16_t>(status), std::move(reply.body)};
}

CoreResult<void> check_api_status(std::string_view path, const ApiResponse& response) {
    if (response.status >= 200 && response.status <= 299) {
        return {};
    }
    // Any body that does not fit, be it no JSON, no object or a code of the wrong type, drops
    // through to the "http_<status>" error. A 409 with {"error":{"code":"slot_taken"}} fails as
    // "slot_taken"; with "Slot-Taken" it fails as "http_409".
    if (auto value = base::json::parse(response.text()); value && value->is_object()) {
        const auto error = value->find("error");
        if (error != value->end() && error->is_object()) {
            const auto code = error->find("code");
            if (code != error->end() && code->is_string()) {
                const std::string& text = code->get_ref<const std::string&>();
                const bool usable =
                    !text.empty() && text.size() <= 64 &&
                    std::all_of(text.begin(), text.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_';
                    });
                if (usable) {
                    return fail(text, fmt::format("{}: server answered {} {}", path,
                                                  response.status, text));
                }
            }
        }
    }
    return fail(fmt::format("http_{}", response.status),
                fmt::format("{}: server answered {}", path, response.status));
}

CoreErr unexpected_body(std::string_view path, const ApiResponse& response) {
    return core_error(code::server, fmt::format("{}: unexpected response body ({} bytes)", path,
                                                response.body.size()));
}

CoreResult<base::SecretString> require_session(const std::filesystem::path& state_dir) {
    // Read errors and not_logged_in pass through unchanged; of a session found, just the token is
    // moved out.
    KORVAN_TRY_ASSIGN(SessionFile session, require_session_file(state_dir));
    return std::move(session.token);
}

CoreResult<SessionFile> require_session_file(const std::filesystem::path& state_dir) {
    KORVAN_TRY_ASSIGN(auto session, read_session_file(state_dir));
    // A successful read without a session is turned into an error here, so callers need not test
    // for an empty optional.
    if (!session) {
        return fail(code::not_logged_in, "auth.login has not been called");
    }
    return std::move(*session);
}

} // namespace korvan::core::detail
