#include "../src/relay/websocket.hpp"
#include "relay_fixture.hpp"

#include <korvan/rt/runtime.hpp>
#include <korvan/transport/noise/handshake.hpp>
#include <korvan/transport/noise/secure_link.hpp>
#include <korvan/transport/relay/relay_provider.hpp>
#include <korvan/transport/wire/records.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <set>
#include <thread>
#include <unistd.h>

namespace korvan::transport {
namespace {

using namespace testing;

// The subject-name hash OpenSSL's folder lookup names a certificate's file by.
unsigned long subject_hash(const std::filesystem::path& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pem.c_str(), "r"), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    return certificate ? X509_subject_name_hash(certificate.get()) : 0;
}

TEST(RelayUrls, ControlAndCircuitUrls) {
    struct Case {
        std::string route;
        std::string slot;
        bool connect;
        std::string expected; // the URL, or "!" and the error text
    };
    const std::vector<Case> cases = {
        {"relay+wss://relay.example", "s", true, "wss://relay.example/v1/relay"},
        {"relay+ws://relay.example:8080/", "s", true, "ws://relay.example:8080/v1/relay"},
        {"https://relay.example/own/path?q=1#frag", "s", true, "wss://relay.example/own/path"},
        {"relay+wss://user:pw@relay.example", "s", true, "wss://user:pw@relay.example/v1/relay"},
        {"relay+do://relay.example/ignored", "a-B_9", true,
         "wss://relay.example/v1/slots/a-B_9/connect"},
        {"relay+do://relay.example", "a-B_9", false, "wss://relay.example/v1/slots/a-B_9/control"},
        {"relay+do://relay.example", std::string(128, 'a'), true,
         "wss://relay.example/v1/slots/" + std::string(128, 'a') + "/connect"},
        {"relay+do://relay.example", "a.b", true,
         "!invalid transport configuration: Durable Object relay slots must be 1-128 base64url "
         "characters"},
        {"relay+do://relay.example", std::string(129, 'a'), true,
         "!invalid transport configuration: Durable Object relay slots must be 1-128 base64url "
         "characters"},
        {"relay+wss://relay.example", "any slot.at-all", true, "wss://relay.example/v1/relay"},
        {"http://relay.example", "s", true, "!no transport provider handles scheme http"},
        {"gopher://relay.example", "s", true, "!no transport provider handles scheme gopher"},
    };
    for (const auto& c : cases) {
        auto built = build_relay_url(url(c.route), c.slot, c.connect);
        if (c.expected.starts_with("!")) {
            ASSERT_FALSE(built.has_value()) << c.route;
            EXPECT_EQ(text_of(built.error()), c.expected.substr(1)) << c.route;
        } else {
            ASSERT_TRUE(built.has_value()) << c.route << ": " << text_of(built.error());
            EXPECT_EQ(built->href(), c.expected);
        }
    }

    const auto durable = *build_relay_url(url("relay+do://relay.example:444"), "slot", true);
    EXPECT_EQ(build_circuit_url(durable, "c-1")->href(), "wss://relay.example:444/v1/circuits/c-1");
    EXPECT_EQ(build_circuit_url(durable, "a/b")->href(),
              "wss://relay.example:444/v1/circuits/a%2Fb");
    const auto shared = url("wss://relay.example/v1/relay");
    EXPECT_EQ(build_circuit_url(shared, "c-1")->href(), shared.href());

    EXPECT_TRUE(is_durable_object_route("RELAY+DO://relay.example"));
    EXPECT_FALSE(is_durable_object_route("relay+wss://relay.example"));
    EXPECT_FALSE(is_durable_object_route("not a url"));

    EXPECT_EQ(redacted_url_text(url("relay+wss://user:secret@relay.example:444/p/q?x=1#f")),
              "relay+wss://relay.example:444");
    EXPECT_EQ(redacted_url_text(url("wss://user@relay.example/v1/relay?t=secret")),
              "wss://relay.example/");
}

struct Daemon {
    StaticKeypair keys = *StaticKeypair::generate();
};

class RelayProviderTest : public RelayTest {
protected:
    // A full secure handshake over the circuit with the daemon's responder, then one frame each
    // way on the secured link.
    void carry_secured_frames(std::shared_ptr<Link> circuit, std::shared_ptr<Link> daemon) {
        SessionId session;
        session.bytes.fill(0x42);
        SecureLinkRequest request;
        request.device_name = "PC test";
        request.lanes = {Lane::Interactive, Lane::Control, Lane::Bulk, Lane::Tunnel};
        request.lane = Lane::Interactive;
        request.keypair = *StaticKeypair::generate();
        request.session = session;
        request.generation = 1;
        request.pinned_daemon_key = daemon_.keys.public_key;
        ResponderConfig responder;
        responder.keypair = daemon_.keys;
        responder.invitation_secret = [](std::string_view) { return std::nullopt; };

        auto daemon_side = [](std::shared_ptr<Link> end,
                              ResponderConfig responder) -> asio::awaitable<std::string> {
            auto accepted = co_await accept_secure_link(end, responder);
            if (!accepted) {
                co_return "daemon: " + to_string(accepted.error());
            }
            auto& link = *accepted->link;
            // Named first: g++ 12 mishandles temporaries inside a co_await expression.
            const Bytes welcome = Bytes::copy_of(ServerWelcome{true, {}, {}, {}, {}}.serialize());
            const ResumeCursors resume;
            const Bytes answer = Bytes::copy_of(LinkHandshakeResponse{
                LinkReady{accepted->prelude.session, accepted->prelude.generation,
                          resume}}.serialize());
            (void)co_await link.send(welcome);
            (void)co_await link.send(answer);
            auto frame = co_await link.recv();
            if (!frame || !*frame) {
                co_return "daemon: no frame";
            }
            const Bytes echo = Bytes::copy_of("echo:" + std::string((*frame)->text()));
            (void)co_await link.send(echo);
            co_return std::string((*frame)->text());
        };
        auto daemon_task = rt::spawn(runtime_.handle(), daemon_side(daemon, responder));

        auto client_side = [](SecureLinkRequest request,
                              std::shared_ptr<Link> circuit) -> asio::awaitable<std::string> {
            auto secured = co_await secure_handshake(std::move(request), circuit);
            if (!secured) {
                co_return "client: " + to_string(secured.error());
            }
            auto& link = **secured;
            auto answer = co_await link.recv(); // the link answer
            if (!answer || !*answer) {
                co_return "client: no link answer";
            }
            const Bytes hello = Bytes::copy_of(std::string_view("hello over the relay"));
            (void)co_await link.send(hello);
            auto echo = co_await link.recv();
            if (!echo || !*echo) {
                co_return "client: no echo";
            }
            co_return std::string((*echo)->text());
        };
        auto client = runtime_.block_on(client_side(std::move(request), circuit), 10s);
        ASSERT_TRUE(client.has_value());
        EXPECT_EQ(*client, "echo:hello over the relay");
        auto daemon_said = runtime_.block_on(daemon_task.join(), 5s);
        ASSERT_TRUE(daemon_said.has_value() && daemon_said->has_value());
        EXPECT_EQ(**daemon_said, "hello over the relay");
    }

    Daemon daemon_;
};

TEST_F(RelayProviderTest, CarriesASecureLinkOverAPlainRelay) {
    FakeRelay relay;
    auto provider = open(relay.route("relay+ws"), config());
    ASSERT_TRUE(provider.has_value()) << text_of(provider.error());
    EXPECT_EQ((*provider)->name(), relay.route("relay+ws"));
    EXPECT_EQ((*provider)->capabilities(), (TransportCapabilities{true, true, false, false}));
    EXPECT_EQ((*provider)->config().host, "127.0.0.1");
    auto description = runtime_.block_on((*provider)->describe(), 5s).value();
    EXPECT_EQ(description.kind, "websocket-relay");
    EXPECT_EQ(description.endpoint_host, "127.0.0.1");

    auto circuit = connect(**provider);
    ASSERT_TRUE(circuit.has_value()) << text_of(circuit.error());
    EXPECT_EQ((*circuit)->name(), "ws://127.0.0.1:" + std::to_string(relay.port()) + "/");
    EXPECT_EQ((*circuit)->frame_limit(), 65535u);
    carry_secured_frames(*circuit, daemon_end(relay));

    // The upgrades carry only the handshake's headers and the credential.
    const auto upgrades = relay.upgrades();
    ASSERT_EQ(upgrades.size(), 2u);
    EXPECT_EQ(upgrades[0].target, "/v1/relay");
    std::vector<std::string> names;
    for (const auto& [name, value] : upgrades[0].headers) {
        names.push_back(name);
        if (name == "Authorization") {
            EXPECT_EQ(value, "Bearer connect-ticket");
        }
        if (name == "Host") {
            EXPECT_EQ(value, "127.0.0.1:" + std::to_string(relay.port()));
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"Authorization", "Connection", "Host", "Sec-WebSocket-Key",
                                        "Sec-WebSocket-Version", "Upgrade"}));
    for (const auto& [name, value] : upgrades[1].headers) {
        if (name == "Authorization") {
            EXPECT_EQ(value, "Bearer join-ticket");
        }
    }
    const auto texts = relay.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[0].starts_with(R"({"type":"connect","protocol":5,"slot":"slot-1",)"
                                     R"("ticket":"connect-ticket","lane":")"))
        << texts[0];
    EXPECT_TRUE(texts[1].starts_with(R"({"type":"join","protocol":5,"slot":"slot-1",)"
                                     R"("circuit":"circuit-0","lane":")"))
        << texts[1];
    EXPECT_TRUE(texts[1].ends_with(R"("generation":1,"ticket":"join-ticket","role":"client"})"));

    EXPECT_TRUE(runtime_.block_on((*circuit)->close(), 5s).value().has_value());
    EXPECT_TRUE(runtime_.block_on((*provider)->close(), 5s).value().has_value());
    for (int i = 0; i < 100 && relay.control_closes() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(relay.control_closes(), 1);
    // A second close does nothing.
    EXPECT_TRUE(runtime_.block_on((*provider)->close(), 5s).value().has_value());
    auto after = connect(**provider);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(text_of(after.error()),
              "transport provider failed: relay connection group is closed");
}

TEST_F(RelayProviderTest, CarriesASecureLinkOverTls) {
    FakeRelay relay({.tls = true});
    ::setenv("SSL_CERT_FILE", relay.ca_file().c_str(), 1);
    auto provider = open(relay.route("relay+wss"), config());
    ASSERT_TRUE(provider.has_value()) << text_of(provider.error());
    EXPECT_TRUE((*provider)->capabilities().tls);
    auto circuit = connect(**provider);
    ASSERT_TRUE(circuit.has_value()) << text_of(circuit.error());
    carry_secured_frames(*circuit, daemon_end(relay));
}

TEST_F(RelayProviderTest, RefusesRelaysItCannotVerify) {
    FakeRelay trusted({.tls = true});
    FakeRelay stranger({.tls = true});
    FakeRelay misnamed({.tls = true, .certificate_names = {"relay.example"}});
    ::setenv("SSL_CERT_FILE", trusted.ca_file().c_str(), 1);
    // The same CA signed `misnamed`'s certificate? No: each relay has its own CA, so trust the
    // misnamed relay's CA to check the name alone.
    struct Case {
        std::string route;
        std::filesystem::path ca;
    };
    const std::vector<Case> cases = {
        {stranger.route("relay+wss"), trusted.ca_file()},
        {misnamed.route("relay+wss"), misnamed.ca_file()},
    };
    for (const auto& c : cases) {
        ::setenv("SSL_CERT_FILE", c.ca.c_str(), 1);
        auto provider = open(c.route, config());
        ASSERT_FALSE(provider.has_value()) << c.route;
        EXPECT_TRUE(text_of(provider.error())
                        .starts_with("link transport failed: relay WebSocket connection failed: "
                                     "TLS error: "))
            << text_of(provider.error());
    }
    EXPECT_TRUE(stranger.upgrades().empty());
    EXPECT_TRUE(misnamed.upgrades().empty());

    // Roots that cannot be loaded fail the connection as such, before any TLS is tried.
    const auto folder =
        std::filesystem::temp_directory_path() / ("korvan-roots-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "empty");
    std::filesystem::create_directories(folder / "no-certificates");
    { std::ofstream(folder / "not-a-certificate.pem") << "no certificate here\n"; }
    { std::ofstream(folder / "no-certificates" / "readme.pem") << "no certificate here\n"; }
    struct Roots {
        std::optional<std::filesystem::path> file;
        std::optional<std::filesystem::path> dir;
    };
    const Roots unusable[] = {
        {folder / "missing.pem", std::nullopt},
        {folder / "not-a-certificate.pem", std::nullopt},
        {std::nullopt, folder / "empty"},
        {std::nullopt, folder / "no-certificates"},
        {folder / "not-a-certificate.pem", folder / "empty"},
    };
    for (const auto& roots : unusable) {
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
        if (roots.file) {
            ::setenv("SSL_CERT_FILE", roots.file->c_str(), 1);
        }
        if (roots.dir) {
            ::setenv("SSL_CERT_DIR", roots.dir->c_str(), 1);
        }
        auto provider = open(trusted.route("relay+wss"), config());
        ASSERT_FALSE(provider.has_value());
        EXPECT_EQ(text_of(provider.error()),
                  "link transport failed: relay WebSocket connection failed: I/O error: no root "
                  "certificates could be loaded");
    }
    // A folder of plain PEM files, without the hashed names OpenSSL's own folder lookup goes by,
    // is roots on its own: the relay it names is verified, and another relay is still refused.
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::copy_file(trusted.ca_file(), folder / "empty" / "relay-ca.pem");
    { std::ofstream(folder / "empty" / "notes.txt") << "not a certificate\n"; }
    ::setenv("SSL_CERT_DIR", (folder / "empty").c_str(), 1);
    auto through_folder = open(trusted.route("relay+wss"), config());
    EXPECT_TRUE(through_folder.has_value()) << text_of(through_folder.error());
    auto stranger_through_folder = open(stranger.route("relay+wss"), config());
    ASSERT_FALSE(stranger_through_folder.has_value());
    EXPECT_TRUE(text_of(stranger_through_folder.error())
                    .starts_with("link transport failed: relay WebSocket connection failed: "
                                 "TLS error: "))
        << text_of(stranger_through_folder.error());

    // A hashed folder, as the system's (which SSL_CERT_DIR often names), goes by its hashed
    // names alone: the certificate under its subject's hash verifies the relay, and a plain file
    // beside it is not read on every connection.
    std::filesystem::create_directories(folder / "hashed");
    std::filesystem::copy_file(trusted.ca_file(),
                               folder / "hashed" /
                                   fmt::format("{:08x}.0", subject_hash(trusted.ca_file())));
    std::filesystem::copy_file(stranger.ca_file(), folder / "hashed" / "stranger-ca.pem");
    ::setenv("SSL_CERT_DIR", (folder / "hashed").c_str(), 1);
    auto through_hashed = open(trusted.route("relay+wss"), config());
    EXPECT_TRUE(through_hashed.has_value()) << text_of(through_hashed.error());
    EXPECT_FALSE(open(stranger.route("relay+wss"), config()).has_value());
    std::filesystem::remove_all(folder);
}

// The upgrade's Bearer value is not kept by an open socket, and a refused credential is reported
// to its source so that the next one is fresh.
TEST_F(RelayProviderTest, CredentialsAreNotKeptOnceUsed) {
    FakeRelay relay;
    auto opening = [](base::Url url) -> asio::awaitable<std::size_t> {
        auto socket = co_await relay_detail::connect_relay_websocket(url, "connect-ticket", 16384);
        if (!socket) {
            ADD_FAILURE() << (std::holds_alternative<TransportError>(socket.error())
                                  ? to_string(std::get<TransportError>(socket.error()))
                                  : "refused");
            co_return 999;
        }
        co_return (*socket)->credential_bytes_held();
    };
    EXPECT_EQ(runtime_.block_on(opening(url(relay.route("ws") + "/v1/relay")), 10s).value(), 0u);
    const auto headers = relay.upgrades().at(0).headers;
    EXPECT_TRUE(std::ranges::any_of(
        headers, [](const auto& header) { return header.second == "Bearer connect-ticket"; }));
}

TEST_F(RelayProviderTest, RefusedUpgrades) {
    struct Case {
        int refusals;
        unsigned status;
        std::optional<std::string> failure;
        int credentials;
    };
    const std::vector<Case> cases = {
        {1, 401, std::nullopt, 2},
        {2, 403, "transport provider failed: relay WebSocket authentication was rejected", 2},
        {1, 404,
         "link transport failed: relay WebSocket connection failed: HTTP status 404 Not Found", 1},
    };
    for (const auto& c : cases) {
        FakeRelay relay({.refuse_upgrades = c.refusals, .refusal_status = c.status});
        credentials_->store(0);
        invalidations_->store(0);
        auto provider = open(relay.route("relay+ws"), config());
        EXPECT_EQ(credentials_->load(), c.credentials) << c.status;
        // Each refusal tells the source, so a cached ticket is not sent again.
        EXPECT_EQ(invalidations_->load(), c.status == 404 ? 0 : c.refusals) << c.status;
        if (!c.failure) {
            EXPECT_TRUE(provider.has_value());
            continue;
        }
        ASSERT_FALSE(provider.has_value());
        EXPECT_EQ(text_of(provider.error()), *c.failure);
    }

    // No address at all.
    auto nowhere = open("relay+wss://no-such-host.invalid", config());
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(text_of(nowhere.error()),
              "link transport failed: relay WebSocket connection failed: I/O error: could not "
              "resolve to any address");

    // The credential never travels in clear to another machine.
    for (const auto* route : {"relay+ws://relay.example", "ws://10.0.0.7:8080"}) {
        auto plain = open(route, config());
        ASSERT_FALSE(plain.has_value()) << route;
        EXPECT_EQ(text_of(plain.error()),
                  "invalid transport configuration: relay credentials travel over plain ws only "
                  "to 127.0.0.1, ::1 or localhost")
            << route;
    }
}

// Between requests the relay pings the idle control socket and reports errors that belong to no
// request: the ping is answered while idle, and the stale errors do not fail the next request.
TEST_F(RelayProviderTest, TheIdleControlSocketIsRead) {
    FakeRelay relay;
    relay.on_connect = [](const RelayControl::Connect& c, int i) {
        std::vector<RelayAction> actions{allocated(c, fmt::format("circuit-{}", i))};
        if (i == 0) {
            actions.push_back(RelayAction::sleep(20ms));
            actions.push_back(relay_error("slot-busy", false));
            actions.push_back(relay_error("ticket-expired", false));
            actions.push_back(RelayAction::send(RelayControl{RelayControl::Ping{41}}));
        }
        return actions;
    };
    auto provider = open(relay.route("relay+ws"), config(2s));
    ASSERT_TRUE(provider.has_value());
    ASSERT_TRUE(connect(**provider).has_value());
    auto pong_seen = [&] {
        for (const auto& text : relay.texts()) {
            if (text.find("\"pong\"") != std::string::npos &&
                text.find("41") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (!pong_seen() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(pong_seen()) << "the ping on the idle socket was not answered";
    auto second = connect(**provider);
    EXPECT_TRUE(second.has_value()) << text_of(second.error());
    EXPECT_EQ(control_upgrades(relay), 1u);
}

// The provider's close issued while a circuit request holds the control socket: it waits for
// the request (which gets its circuit), then sends one Close frame; a second close touches
// nothing, and later requests find the provider closed.
TEST_F(RelayProviderTest, CloseDuringAnAllocation) {
    FakeRelay relay;
    relay.on_connect = [](const RelayControl::Connect& c, int i) {
        return std::vector{RelayAction::sleep(200ms), allocated(c, fmt::format("circuit-{}", i))};
    };
    auto provider = open(relay.route("relay+ws"), config(2s));
    ASSERT_TRUE(provider.has_value());
    auto requesting = rt::spawn(runtime_.handle(), (*provider)->connect(1, Lane::Interactive));
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (relay.texts().empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(2ms);
    }
    auto closing = rt::spawn(runtime_.handle(), (*provider)->close());
    auto circuit = runtime_.block_on(requesting.join(), 5s).value().value();
    EXPECT_TRUE(circuit.has_value()) << text_of(circuit.error());
    EXPECT_TRUE(runtime_.block_on(closing.join(), 5s).value().value().has_value());
    for (int i = 0; i < 100 && relay.control_closes() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(relay.control_closes(), 1);
    EXPECT_TRUE(runtime_.block_on((*provider)->close(), 5s).value().has_value());
    auto later = connect(**provider);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(text_of(later.error()),
              "transport provider failed: relay connection group is closed");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(relay.control_closes(), 1);
}

TEST_F(RelayProviderTest, AllocationAnswers) {
    using Script = std::function<std::vector<RelayAction>(const RelayControl::Connect&, int)>;
    struct Case {
        std::string name;
        Script script;
        std::optional<std::string> failure;
        // Control upgrades: the open's, and one more for each replaced control socket.
        std::size_t upgrades;
    };
    const std::vector<Case> cases = {
        {"stale answers are skipped",
         [](const RelayControl::Connect& c, int i) {
             return std::vector{allocated(c, "old", c.generation + 1), allocated(c, "old", {}, "x"),
                                allocated(c, fmt::format("circuit-{}", i))};
         },
         std::nullopt, 1},
        {"ping is answered",
         [](const RelayControl::Connect& c, int i) {
             return std::vector{RelayAction::send(RelayControl{RelayControl::Ping{7}}),
                                RelayAction::sleep(50ms),
                                allocated(c, fmt::format("circuit-{}", i))};
         },
         std::nullopt, 1},
        {"authentication error twice",
         [](const RelayControl::Connect&, int) {
             return std::vector{relay_error("ticket-expired", false)};
         },
         "transport provider failed: relay rejected the authenticated operation", 2},
        {"refusal keeps the socket",
         [](const RelayControl::Connect&, int) {
             return std::vector{relay_error("slot-busy", false)};
         },
         "transport provider failed: relay rejected the authenticated operation", 1},
        {"temporary twice",
         [](const RelayControl::Connect&, int) { return std::vector{relay_error("busy", true)}; },
         "link transport failed: relay allocation is temporarily unavailable", 2},
        {"closed control socket is replaced",
         [](const RelayControl::Connect& c, int i) {
             if (i == 0) {
                 return std::vector{RelayAction::close()};
             }
             return std::vector{allocated(c, fmt::format("circuit-{}", i))};
         },
         std::nullopt, 2},
        {"binary on the control socket",
         [](const RelayControl::Connect& c, int i) {
             if (i == 0) {
                 return std::vector{RelayAction::binary("x")};
             }
             return std::vector{allocated(c, fmt::format("circuit-{}", i))};
         },
         std::nullopt, 2},
        {"no answer", [](const RelayControl::Connect&, int) { return std::vector<RelayAction>{}; },
         "link transport failed: relay allocation timed out", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRelay relay;
        relay.on_connect = c.script;
        auto provider = open(relay.route("relay+ws"), config(300ms));
        ASSERT_TRUE(provider.has_value());
        auto circuit = connect(**provider);
        if (c.failure) {
            ASSERT_FALSE(circuit.has_value());
            EXPECT_EQ(text_of(circuit.error()), *c.failure);
        } else {
            ASSERT_TRUE(circuit.has_value()) << text_of(circuit.error());
        }
        EXPECT_EQ(control_upgrades(relay), c.upgrades);
        if (c.name == "ping is answered") {
            const auto texts = relay.texts();
            EXPECT_NE(std::find(texts.begin(), texts.end(), R"({"type":"pong","nonce":7})"),
                      texts.end());
        }
    }
}

TEST_F(RelayProviderTest, ConnectsQueueForTheControlSocketAndJoinTogether) {
    FakeRelay relay;
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> seen;
    relay.on_connect = [&](const RelayControl::Connect& c, int i) {
        {
            std::lock_guard guard(lock);
            seen.push_back(std::chrono::steady_clock::now());
        }
        return std::vector{RelayAction::sleep(200ms), allocated(c, fmt::format("circuit-{}", i))};
    };
    auto provider = open(relay.route("relay+ws"), config());
    ASSERT_TRUE(provider.has_value());
    auto both =
        [](std::shared_ptr<RelayProvider> provider) -> asio::awaitable<std::pair<bool, bool>> {
        auto first = rt::spawn(provider->connect(1, Lane::Interactive));
        auto second = rt::spawn(provider->connect(1, Lane::Control));
        auto a = co_await first.join();
        auto b = co_await second.join();
        co_return std::pair(a && a->has_value(), b && b->has_value());
    };
    auto outcome = runtime_.block_on(both(*provider), 10s).value();
    EXPECT_TRUE(outcome.first);
    EXPECT_TRUE(outcome.second);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[1] - seen[0], 190ms);
    std::set<std::string> tokens;
    for (const auto& text : relay.texts()) {
        auto message = RelayControl::deserialize(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (message && message->is<RelayControl::Connect>()) {
            tokens.insert(std::get<RelayControl::Connect>(message->value).lane);
        }
    }
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens.begin()->size(), 32u);
}

TEST_F(RelayProviderTest, JoinAnswers) {
    using Script = std::function<std::vector<RelayAction>(const RelayControl::Join&, int)>;
    struct Case {
        std::string name;
        Script script;
        std::string join_ticket;
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {"mismatched ready is skipped",
         [](const RelayControl::Join& j, int) {
             auto other = j;
             other.circuit = "other";
             return std::vector{RelayAction::send(RelayControl{RelayControl::Ping{3}}),
                                ready(other), ready(j)};
         },
         "join-ticket", std::nullopt},
        {"authentication error",
         [](const RelayControl::Join&, int) {
             return std::vector{relay_error("unauthorized", true)};
         },
         "join-ticket", "transport provider failed: relay rejected the authenticated operation"},
        {"temporary error",
         [](const RelayControl::Join&, int) { return std::vector{relay_error("busy", true)}; },
         "join-ticket", "link transport failed: relay circuit is temporarily unavailable"},
        {"no ready", [](const RelayControl::Join&, int) { return std::vector<RelayAction>{}; },
         "join-ticket", "link transport failed: relay circuit join timed out"},
        {"padded ticket", [](const RelayControl::Join& j, int) { return std::vector{ready(j)}; },
         "  join-ticket ", std::nullopt},
        {"oversized ticket", [](const RelayControl::Join& j, int) { return std::vector{ready(j)}; },
         std::string(4097, 't'),
         "invalid transport configuration: relay credential must be 1-4096 visible ASCII bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRelay relay({.join_ticket = c.join_ticket});
        relay.on_join = c.script;
        auto provider = open(relay.route("relay+ws"), config(300ms));
        ASSERT_TRUE(provider.has_value());
        auto circuit = connect(**provider);
        if (c.failure) {
            ASSERT_FALSE(circuit.has_value());
            EXPECT_EQ(text_of(circuit.error()), *c.failure);
        } else {
            ASSERT_TRUE(circuit.has_value()) << text_of(circuit.error());
        }
        const auto texts = relay.texts();
        // A relay ping is not answered while joining.
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                                [](const std::string& t) { return t.find("pong") != t.npos; }),
                  0);
        if (c.name == "padded ticket") {
            ASSERT_EQ(texts.size(), 2u);
            EXPECT_NE(texts[1].find(R"("ticket":"  join-ticket ")"), std::string::npos);
        }
        if (c.name == "oversized ticket") {
            EXPECT_EQ(relay.upgrades().size(), 1u);
        }
        // A failed join leaves the control socket for the next request.
        if (c.failure && c.name != "oversized ticket") {
            relay.on_join = [](const RelayControl::Join& j, int) { return std::vector{ready(j)}; };
            EXPECT_TRUE(connect(**provider).has_value());
            // The control socket was kept: only the new data socket was opened.
            EXPECT_EQ(relay.upgrades().size(), 3u);
        }
    }
}

TEST_F(RelayProviderTest, EstablishedCircuitControl) {
    FakeRelay relay;
    auto provider = open(relay.route("relay+ws"), config());
    ASSERT_TRUE(provider.has_value());
    auto circuit = *connect(**provider);
    auto daemon = daemon_end(relay);

    auto too_large =
        runtime_.block_on(circuit->send(Bytes(std::vector<std::uint8_t>(65536, 1))), 5s).value();
    ASSERT_FALSE(too_large.has_value());
    EXPECT_TRUE(too_large.error().is<LinkError::FrameTooLarge>());
    EXPECT_TRUE(runtime_.block_on(circuit->send(Bytes(std::vector<std::uint8_t>(65535, 1))), 5s)
                    .value()
                    .has_value());
    auto arrived = runtime_.block_on(daemon->recv(), 5s).value();
    ASSERT_TRUE(arrived && *arrived);
    EXPECT_EQ((*arrived)->size(), 65535u);

    // The relay closing the circuit is the end of the link; sends then fail.
    EXPECT_TRUE(runtime_.block_on(daemon->close(), 5s).value().has_value());
    auto ended = runtime_.block_on(circuit->recv(), 5s).value();
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(ended->has_value());
    auto sent = runtime_.block_on(circuit->send(Bytes::copy_of(std::string_view("x"))), 5s).value();
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().is<LinkError::Closed>());
}

TEST_F(RelayProviderTest, PerSlotRoutesBatchTheirFrames) {
    FakeRelay relay({.tls = true, .batching = true});
    ::setenv("SSL_CERT_FILE", relay.ca_file().c_str(), 1);
    auto provider = open(relay.route("relay+do"), config());
    ASSERT_TRUE(provider.has_value()) << text_of(provider.error());
    auto circuit = connect(**provider);
    ASSERT_TRUE(circuit.has_value()) << text_of(circuit.error());
    auto daemon = daemon_end(relay);
    const auto upgrades = relay.upgrades();
    ASSERT_EQ(upgrades.size(), 2u);
    EXPECT_EQ(upgrades[0].target, "/v1/slots/slot-1/connect");
    EXPECT_EQ(upgrades[1].target, "/v1/circuits/circuit-0");

    // Queued sends return at once; the writer gathers for a moment and packs up to 32.
    auto send_all = [](std::shared_ptr<Link> circuit, int count) -> asio::awaitable<bool> {
        for (int i = 0; i < count; ++i) {
            const Bytes frame = Bytes::copy_of(fmt::format("frame-{}", i));
            if (!co_await circuit->send(frame)) {
                co_return false;
            }
        }
        co_return true;
    };
    EXPECT_TRUE(runtime_.block_on(send_all(*circuit, 40), 5s).value());
    for (int i = 0; i < 40; ++i) {
        auto frame = runtime_.block_on(daemon->recv(), 5s).value();
        ASSERT_TRUE(frame && *frame);
        EXPECT_EQ((*frame)->text(), fmt::format("frame-{}", i));
    }
    EXPECT_TRUE(runtime_.block_on(send_all(*circuit, 1), 5s).value());
    (void)runtime_.block_on(daemon->recv(), 5s);
    // Frames queued within the 1 ms gather share a batch of at most 32 (32 then 8 when all 40
    // are queued in time; a slow machine may split them elsewhere); a lone frame goes alone.
    auto sizes = relay.batch_sizes();
    ASSERT_GE(sizes.size(), 3u);
    EXPECT_EQ(sizes.back(), 1u);
    sizes.pop_back();
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}), 40u);
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 32u);
    EXPECT_GT(*std::max_element(sizes.begin(), sizes.end()), 1u);

    (void)runtime_.block_on(daemon->send(Bytes::copy_of(std::string_view("back"))), 5s);
    auto back = runtime_.block_on((*circuit)->recv(), 5s).value();
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->text(), "back");

    EXPECT_TRUE(runtime_.block_on((*circuit)->close(), 5s).value().has_value());
    auto closed =
        runtime_.block_on((*circuit)->send(Bytes::copy_of(std::string_view("x"))), 5s).value();
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().is<LinkError::Closed>());
    EXPECT_TRUE(runtime_.block_on((*circuit)->close(), 5s).value().has_value());
}

TEST_F(RelayProviderTest, RelayControlOnAnEstablishedCircuit) {
    struct Case {
        RelayAction after_ready;
        // The receive's error, or none when a frame from the daemon comes through.
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {RelayAction::send(RelayControl{RelayControl::Ping{7}}), std::nullopt},
        {RelayAction::send(RelayControl{RelayControl::Pong{7}}), std::nullopt},
        {relay_error("gone", true), "link transport failed: relay circuit became unavailable"},
        {relay_error("gone", false),
         "link protocol failed: relay circuit was rejected after establishment"},
        {RelayAction::send(RelayControl{RelayControl::Ready{"c", "l", 1}}),
         "link protocol failed: relay sent unexpected circuit control"},
        {RelayAction::send_text("{"), "link protocol failed: relay sent invalid circuit control"},
        {RelayAction::send_text(std::string(16385, ' ')),
         "link protocol failed: relay circuit control message exceeded its limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after_ready.text.substr(0, 40));
        FakeRelay relay;
        relay.on_join = [c](const RelayControl::Join& j, int) {
            return std::vector{ready(j), c.after_ready};
        };
        auto provider = open(relay.route("relay+ws"), config());
        ASSERT_TRUE(provider.has_value());
        auto circuit = *connect(**provider);
        auto daemon = daemon_end(relay);
        (void)runtime_.block_on(daemon->send(Bytes::copy_of(std::string_view("frame"))), 5s);
        auto received = runtime_.block_on(circuit->recv(), 5s).value();
        if (c.failure) {
            ASSERT_FALSE(received.has_value());
            EXPECT_EQ(to_string(received.error()), *c.failure);
            // The content of a message does not end the circuit: the frame behind it comes.
            received = runtime_.block_on(circuit->recv(), 5s).value();
        }
        ASSERT_TRUE(received.has_value() && received->has_value());
        EXPECT_EQ((*received)->text(), "frame");
        if (c.after_ready.text.find("ping") != std::string::npos) {
            // The answer reaches the relay a moment after the receive went on.
            bool answered = false;
            for (int i = 0; i < 100 && !answered; ++i) {
                answered = relay.texts().back() == R"({"type":"pong","nonce":7})";
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_TRUE(answered);
        }
    }
}

} // namespace
} // namespace korvan::transport
