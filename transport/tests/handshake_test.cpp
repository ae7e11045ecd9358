/*
 * Runs the client's establish_secure_link against a scripted daemon in the same process, over
 * in-memory links. TestProvider::connect makes a link pair, starts run_daemon on one end and hands
 * the other to the client, and the daemon records what it saw in a shared DaemonReport. Tests call
 * start, which lets both sides run until they wait, then may move the manual clock or release a
 * held answer, and take the result with finish. The checks cover the link that comes up, the error
 * text for each bad answer, the deadlines, and requests refused before anything is sent.
 */
#include "support/test_provider.hpp"

#include <korvan/rt/runtime.hpp>
#include <korvan/transport/noise/handshake.hpp>
#include <korvan/transport/wire/memory_link.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace korvan::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestProviderBase;

// What a test daemon does after the three Noise messages.
struct DaemonScript {
    ResponderConfig responder;
    // Never reads or sends anything; the link stays open.
    bool silent = false;
    // The welcome record, or none to send nothing more.
    std::optional<std::string> welcome = R"({"accepted":true})";
    // When set, the welcome waits until the test sends on this queue.
    std::shared_ptr<rt::Receiver<int>> hold_welcome;
    // The link answer record; a LinkReady for the requested session and generation unless set.
    std::optional<std::string> link_answer;
    // Sends the welcome and then nothing.
    bool withhold_link_answer = false;
    // Differs from the client's own Control cursor of 3 in Attempt, so a test can tell whose
    // cursors came back.
    ResumeCursors daemon_resume = {{Lane::Control, 4}};
};

// What the daemon saw.
struct DaemonReport {
    // Set once the Noise exchange has succeeded and before any welcome is sent, so it can be true
    // while the client is still waiting.
    bool accepted = false;
    // Filled only when accepting the link fails; tests read it to see the failure from the
    // daemon's side.
    std::optional<HandshakeError> error;
    HandshakePrelude prelude;
    LinkHello hello;
    PublicKey32 client_key{};
    // Stays empty when the client gives up before it sends anything on the secured link.
    std::optional<Bytes> first_frame;
};

std::string link_ready(const SessionId& session, std::uint64_t generation,
                       const ResumeCursors& resume) {
    return LinkHandshakeResponse{LinkReady{session, generation, resume}}.serialize();
}

// Parameters are taken by value because the coroutine is spawned and runs on after connect has
// returned; its frame then keeps its own script and its share of the link and report.
asio::awaitable<void> run_daemon(std::shared_ptr<MemoryLink> end, DaemonScript script,
                                 std::shared_ptr<DaemonReport> report) {
    if (script.silent) {
        // The sender stays in the pair beside the receiver and nothing is sent, so the wait does
        // not end. Meanwhile the suspended coroutine still holds its end of the link, which keeps
        // it open.
        auto never = rt::unbounded_queue<int>();
        co_await never.second.recv();
        co_return;
    }
    auto accepted = co_await accept_secure_link(end, script.responder);
    // Gives up this coroutine's own hold on the memory end. After success it works through the
    // link in accepted.
    end.reset();
    if (!accepted) {
        // Dropping the daemon's end is the end of the link for the client.
        report->error = accepted.error();
        co_return;
    }
    // The report is filled before the welcome so that tests which hold or withhold an answer can
    // already inspect it.
    report->accepted = true;
    report->prelude = accepted->prelude;
    report->hello = accepted->hello;
    report->client_key = accepted->client_static_key;
    SecureLink& link = *accepted->link;
    if (script.hold_welcome) {
        co_await script.hold_welcome->recv();
    }
    if (!script.welcome) {
        // Waiting here keeps the daemon's end alive; returning at once would end the link, and the
        // client would see a closed link instead of a missing welcome.
        co_await link.recv();
        co_return;
    }
    co_await link.send(Bytes::copy_of(*script.welcome));
    if (script.withhold_link_answer) {
        co_await link.recv();
        co_return;
    }
    // The default answer repeats the session and generation from the client's prelude, which is
    // what the client compares. A scripted link_answer replaces it whole, so it may be any text.
    co_await link.send(Bytes::copy_of(script.link_answer.value_or(link_ready(
        accepted->prelude.session, accepted->prelude.generation, script.daemon_resume))));
    // The first frame the client sends on the secured link, then the end.
    LinkReceive frame = co_await link.recv();
    // Two layers must both hold a value: the receive itself and the frame inside it. When the
    // client has refused the link, no frame arrives and no pong is sent.
    if (frame && frame->has_value()) {
        report->first_frame = **frame;
        co_await link.send(Bytes::copy_of("pong"));
    }
    // Holds the link open after the pong until the client sends again or the link ends.
    co_await link.recv();
}

// Hands out one end of a memory pair per connect and runs the test daemon on the other.
class TestProvider final : public TestProviderBase {
public:
    TestProvider(rt::Handle runtime, DaemonScript script, MemoryLinkOptions client_end)
        : runtime_(std::move(runtime)), script_(std::move(script)),
          client_end_(std::move(client_end)) {}

    // Records the request first, so an empty connects list proves that the client never asked for
    // a circuit. Each call starts a fresh daemon from a copy of the script, but all of them write
    // to the one report.
    asio::awaitable<std::expected<std::shared_ptr<Link>, TransportError>>
    connect(std::uint64_t generation, Lane lane) override {
        connects.emplace_back(generation, lane);
        // The options under test, such as a close that never completes, apply to the client's end;
        // the daemon's end gets just a name.
        auto [client, daemon] = memory_link_pair(client_end_, {.name = "daemon-end"});
        // A second owner of the client's end, so tests can read its close and frame counters after
        // the client has let go of it.
        client_ends.push_back(client);
        daemons.push_back(rt::spawn(runtime_, run_daemon(daemon, script_, report)));
        co_return std::shared_ptr<Link>(client);
    }

    std::vector<std::pair<std::uint64_t, Lane>> connects;
    std::vector<std::shared_ptr<MemoryLink>> client_ends;
    std::vector<rt::JoinHandle<void>> daemons;
    std::shared_ptr<DaemonReport> report = std::make_shared<DaemonReport>();

private:
    rt::Handle runtime_;
    DaemonScript script_;
    MemoryLinkOptions client_end_;
};

struct Keys {
    StaticKeypair client = *StaticKeypair::generate();
    StaticKeypair daemon = *StaticKeypair::generate();
    // Belongs to neither side. It stands in for a daemon with an unexpected key, and its private
    // half doubles as a wrong invitation secret.
    StaticKeypair stranger = *StaticKeypair::generate();
    SecretKey32 invitation_secret =
        *decode_invitation_secret("AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3");
};

class Handshake : public ::testing::Test {
protected:
    // With no worker threads, tasks make progress when the test drives the runtime through
    // run_until_idle or block_on. That makes it possible to look at a half-finished handshake
    // without a race.
    Handshake() : runtime_(std::move(*rt::Runtime::start({.worker_threads = 0}))) {
        for (std::size_t i = 0; i < 16; ++i) {
            // Gives A0 to AF, which differs from the default SessionId that the answer for another
            // session uses.
            session_.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
        }
    }

    DaemonScript daemon_script() const {
        DaemonScript script;
        script.responder.keypair = keys_.daemon;
        // Copied so that the lookup function owns its secret and does not refer back to the
        // fixture.
        const SecretKey32 secret = keys_.invitation_secret;
        script.responder.invitation_secret =
            [secret](std::string_view id) -> std::optional<SecretKey32> {
            if (id == "inv-1") {
                return secret;
            }
            return std::nullopt;
        };
        return script;
    }

    ConnectionConfig config() const {
        ConnectionConfig config;
        config.device_name = "PC test";
        config.identity = keys_.client;
        config.session_id = session_;
        // Set in every attempt, even those without a pin. The case that resets the pin still
        // succeeds with a stranger's key, so it is the separate pin argument that decides whether
        // a key is refused.
        config.daemon_key = keys_.daemon.public_key;
        // Deadlines follow this clock, so they pass when a test calls advance and not with real
        // time.
        config.clock = manual_.clock();
        return config;
    }

    struct Attempt {
        // The first lane is the one the circuit is requested for; the enrolled test expects
        // connect to receive Interactive.
        std::vector<Lane> lanes = {Lane::Interactive, Lane::Control, Lane::Bulk, Lane::Tunnel};
        ClientAuthentication auth;
        std::uint64_t generation = 3;
        // Empty accepts whatever key the daemon presents; pinned() fills in the expected one.
        std::optional<PublicKey32> pin;
        ResumeCursors resume = {{Lane::Control, 3}, {Lane::Interactive, 12}};
    };

    // Config and attempt are taken by value, so what is passed on from them lives in this
    // coroutine's frame until the handshake ends. The provider is a reference and must outlive the
    // task.
    static asio::awaitable<std::expected<EstablishedLink, ConnectionError>>
    establish(TransportProvider& provider, ConnectionConfig config, Attempt attempt) {
        ConnectionAttempt connection_attempt{};
        connection_attempt.fill(0x33);
        co_return co_await establish_secure_link(provider, config, attempt.lanes, attempt.auth,
                                                 attempt.generation, connection_attempt,
                                                 attempt.pin, attempt.resume);
    }

    // On return both sides have run as far as they can without the clock moving. Tests rely on
    // this when they read the report or count timers straight after it.
    rt::JoinHandle<std::expected<EstablishedLink, ConnectionError>> start(TestProvider& provider,
                                                                          Attempt attempt) {
        auto task = rt::spawn(runtime_.handle(), establish(provider, config(), std::move(attempt)));
        runtime_.run_until_idle();
        return task;
    }

    // Lets pending work run, then joins with a limit of 5 s so that a stuck handshake fails the
    // test instead of hanging it. The two value() calls unwrap the time limit and then the join;
    // what remains is the handshake's own result. The result is moved out, so call this once per
    // task.
    std::expected<EstablishedLink, ConnectionError>
    finish(rt::JoinHandle<std::expected<EstablishedLink, ConnectionError>>& task) {
        runtime_.run_until_idle();
        auto outcome = runtime_.block_on(task.join(), 5s);
        EXPECT_TRUE(outcome.has_value());
        return std::move(outcome.value().value());
    }

    Attempt pinned() const {
        Attempt attempt;
        attempt.pin = keys_.daemon.public_key;
        return attempt;
    }

    Keys keys_;
    SessionId session_;
    rt::ManualClock manual_;
    // Declared last and therefore destroyed first, while the clock and keys above still exist.
    rt::Runtime runtime_;
};

TEST_F(Handshake, EnrolledDeviceGetsASecureLinkBoundToItsSession) {
    TestProvider provider(runtime_.handle(), daemon_script(), {.name = "circuit"});
    auto task = start(provider, pinned());
    auto link = finish(task);
    ASSERT_TRUE(link.has_value()) << to_string(link.error());
    EXPECT_EQ(link->daemon_resume, (ResumeCursors{{Lane::Control, 4}}));
    EXPECT_EQ(link->lanes.size(), 4u);
    EXPECT_EQ(link->link->name(), "noise+circuit");
    EXPECT_EQ(link->link->peer_static_key(), keys_.daemon.public_key);
    // Four lanes but one request: all of them share a single physical link.
    ASSERT_EQ(provider.connects.size(), 1u);
    EXPECT_EQ(provider.connects[0], std::pair(std::uint64_t{3}, Lane::Interactive));

    const DaemonReport& daemon = *provider.report;
    ASSERT_TRUE(daemon.accepted);
    EXPECT_EQ(daemon.prelude.auth, ClientAuth::Enrolled);
    EXPECT_FALSE(daemon.prelude.invitation_id.has_value());
    EXPECT_EQ(daemon.prelude.session, session_);
    EXPECT_EQ(daemon.prelude.generation, 3u);
    EXPECT_EQ(daemon.prelude.connection_attempt[15], 0x33);
    EXPECT_EQ(daemon.hello.device_name, "PC test");
    EXPECT_EQ(daemon.hello.resume.at(Lane::Interactive), 12u);
    EXPECT_EQ(daemon.client_key, keys_.client.public_key);

    // Both directions of the secured link work.
    auto exchange = runtime_.block_on(
        [](std::shared_ptr<SecureLink> secured) -> asio::awaitable<std::string> {
            co_await secured->send(Bytes::copy_of("ping"));
            auto answer = co_await secured->recv();
            co_return answer && answer->has_value() ? std::string((*answer)->text()) : "";
        }(link->link),
        5s);
    EXPECT_EQ(exchange.value(), "pong");
    // Readable by now, because the daemon stores the frame before it answers.
    EXPECT_EQ(daemon.first_frame->text(), "ping");
}

TEST_F(Handshake, OutcomesOfTheDaemonsAnswers) {
    struct Case {
        const char* name;
        // Changes a working script and a pinned attempt in place, so a case states just what
        // differs from success.
        std::function<void(DaemonScript&, Attempt&)> arrange;
        std::string error; // empty: the link comes up
    };
    // Any 32-byte secret other than the invitation's would do.
    const SecretKey32 wrong_secret = keys_.stranger.private_key;
    const PublicKey32 stranger = keys_.stranger.public_key;
    const SessionId other_session{};
    // The error's prefix tells how far the client got: a refused welcome is an authorization
    // failure, a bad link answer is a connection protocol failure. With a wrong psk it is the
    // daemon that detects the fault and drops its end, so the client sees merely a closed link.
    // The JSON error's column 17 is the closing quote of "yes" in {"accepted":"yes"}, counted from
    // 1.
    const std::vector<Case> cases = {
        {"invitation",
         [&](DaemonScript&, Attempt& attempt) {
             attempt.auth = ClientAuthentication::by_invitation({"inv-1", keys_.invitation_secret});
         },
         ""},
        {"without a pin any daemon key passes",
         [&](DaemonScript& script, Attempt& attempt) {
             script.responder.keypair = keys_.stranger;
             attempt.pin.reset();
         },
         ""},
        {"wrong psk",
         [&](DaemonScript& script, Attempt& attempt) {
             attempt.auth = ClientAuthentication::by_invitation({"inv-1", keys_.invitation_secret});
             script.responder.invitation_secret = [wrong_secret](std::string_view) {
                 return std::optional(wrong_secret);
             };
         },
         "link closed during handshake"},
        {"welcome refused without a reason",
         [](DaemonScript& script, Attempt&) { script.welcome = R"({"accepted":false})"; },
         "authorization failed: daemon rejected device"},
        {"welcome refused with a reason",
         [](DaemonScript& script, Attempt&) {
             script.welcome = R"({"accepted":false,"error":"device revoked"})";
         },
         "authorization failed: device revoked"},
        {"welcome that is not a welcome",
         [](DaemonScript& script, Attempt&) { script.welcome = R"({"accepted":"yes"})"; },
         "handshake JSON failed: invalid type: string \"yes\", expected a boolean at line 1 "
         "column 17"},
        {"link answer for another generation",
         [&](DaemonScript& script, Attempt&) { script.link_answer = link_ready(session_, 4, {}); },
         "connection protocol failed: daemon link-ready metadata does not match the requested "
         "session"},
        {"link answer for another session",
         [&](DaemonScript& script, Attempt&) {
             script.link_answer = link_ready(other_session, 3, {});
         },
         "connection protocol failed: daemon link-ready metadata does not match the requested "
         "session"},
        {"rejected link",
         [](DaemonScript& script, Attempt&) {
             script.link_answer = R"({"rejected":"session-unavailable"})";
         },
         "connection protocol failed: daemon no longer has the requested logical session"},
        {"link answer that matches neither record",
         [](DaemonScript& script, Attempt&) { script.link_answer = R"({"rejected":"gone"})"; },
         "connection protocol failed: data did not match any variant of untagged enum "
         "LinkHandshakeResponse"},
        {"pin mismatch",
         [&](DaemonScript& script, Attempt&) { script.responder.keypair = keys_.stranger; },
         "daemon key mismatch: expected " + key_fingerprint(keys_.daemon.public_key) + ", got " +
             key_fingerprint(stranger)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so one case's changes cannot leak into the next.
        DaemonScript script = daemon_script();
        Attempt attempt = pinned();
        c.arrange(script, attempt);
        // Read now because the attempt is moved away when the task starts.
        const bool by_invitation = attempt.auth.kind == ClientAuth::Invitation;
        TestProvider provider(runtime_.handle(), std::move(script), {});
        auto task = start(provider, std::move(attempt));
        const auto link = finish(task);
        if (c.error.empty()) {
            ASSERT_TRUE(link.has_value()) << to_string(link.error());
            EXPECT_TRUE(provider.report->accepted);
            if (by_invitation) {
                EXPECT_EQ(provider.report->prelude.auth, ClientAuth::Invitation);
                EXPECT_EQ(provider.report->prelude.invitation_id, "inv-1");
            }
            continue;
        }
        ASSERT_FALSE(link.has_value());
        EXPECT_EQ(to_string(link.error()), c.error);
        // The extra checks are tied to the case by its name, so renaming the case means changing
        // this text too. The std::string makes it a comparison of characters; two const char
        // pointers would compare addresses.
        if (std::string(c.name) == "pin mismatch") {
            // The daemon with the wrong key gets its link closed.
            EXPECT_EQ(provider.client_ends[0]->close_calls(), 1u);
            EXPECT_TRUE(provider.report->error->is<HandshakeError::UnexpectedEof>());
        }
        if (std::string(c.name) == "wrong psk") {
            EXPECT_TRUE(provider.report->error->is<HandshakeError::Noise>());
        }
    }
}

// A daemon that welcomes the device and then never answers for the link: the wait for the link
// answer has the attempt's limit, so the first connect cannot hang on it.
TEST_F(Handshake, AWithheldLinkAnswerTimesOut) {
    DaemonScript script = daemon_script();
    script.withhold_link_answer = true;
    TestProvider provider(runtime_.handle(), script, {.name = "circuit"});
    auto task = start(provider, pinned());
    // Proves that the Noise exchange is over, so the wait measured below is the later one for the
    // link answer.
    EXPECT_TRUE(provider.report->accepted);
    // One millisecond short of the limit must not end the wait, and the next one must: 14999 + 1 =
    // 15000.
    manual_.advance(14999ms);
    runtime_.run_until_idle();
    EXPECT_FALSE(task.is_finished());
    manual_.advance(1ms);
    const auto link = finish(task);
    ASSERT_FALSE(link.has_value());
    EXPECT_TRUE(std::get<ConnectionError::Crypto>(link.error().value)
                    .error.is<HandshakeError::HandshakeTimeout>());
}

TEST_F(Handshake, SilentPeerTimesOutAfterTheDeadlineAndIsAskedToClose) {
    DaemonScript script = daemon_script();
    script.silent = true;
    // Both rounds share the manual clock, which is not reset. The second attempt starts where the
    // first left off, and its limit counts from there.
    for (const bool close_hangs : {false, true}) {
        SCOPED_TRACE(close_hangs ? "close never completes" : "close completes");
        TestProvider provider(runtime_.handle(), script, {.close_never_completes = close_hangs});
        auto task = start(provider, pinned());
        manual_.advance(14999ms);
        runtime_.run_until_idle();
        EXPECT_FALSE(task.is_finished());
        manual_.advance(1ms);
        runtime_.run_until_idle();
        // The close is requested as soon as the deadline passes, before the error is handed back.
        EXPECT_EQ(provider.client_ends[0]->close_calls(), 1u);
        if (close_hangs) {
            // A peer that never finishes the close holds the error back by at most 2 s.
            EXPECT_FALSE(task.is_finished());
            // Ends the wait for the close, so this error arrives 17 s after the start: 15 s for
            // the handshake and 2 s for closing.
            manual_.advance(2s);
        }
        const auto link = finish(task);
        ASSERT_FALSE(link.has_value());
        EXPECT_EQ(to_string(link.error()),
                  "secure link handshake timed out after 15000ms: the endpoint accepted the "
                  "connection but never completed the zarn remote handshake");
        EXPECT_TRUE(std::get<ConnectionError::Crypto>(link.error().value)
                        .error.is<HandshakeError::HandshakeTimeout>());
    }
}

TEST_F(Handshake, WelcomeIsAwaitedWithoutTheDeadline) {
    DaemonScript script = daemon_script();
    auto [release, held] = rt::unbounded_queue<int>();
    // The script is copied for each connect, so the receiver sits behind a shared pointer that the
    // copies can share.
    script.hold_welcome = std::make_shared<rt::Receiver<int>>(std::move(held));
    TestProvider provider(runtime_.handle(), std::move(script), {});
    auto task = start(provider, pinned());
    EXPECT_TRUE(provider.report->accepted);
    EXPECT_EQ(manual_.sleepers(), 0u) << "no timer runs while the welcome is awaited";
    // Far beyond the 15 s that limits the other waits, to show that none of them applies to the
    // welcome.
    manual_.advance(10min);
    runtime_.run_until_idle();
    EXPECT_FALSE(task.is_finished());
    ASSERT_TRUE(release.send(1));
    const auto link = finish(task);
    EXPECT_TRUE(link.has_value());
}

TEST_F(Handshake, LaneListIsCheckedBeforeAnyCircuitIsRequested) {
    // An empty list has no lane to be the primary one, so it is reported with this text.
    const std::string missing =
        "invalid handshake prelude: physical link lanes must include the primary lane";
    for (const auto& [lanes, error] : std::vector<std::pair<std::vector<Lane>, std::string>>{
             {{}, missing},
             {{Lane::Control, Lane::Control},
              "invalid handshake prelude: physical link lanes contain duplicates"}}) {
        TestProvider provider(runtime_.handle(), daemon_script(), {});
        Attempt attempt = pinned();
        attempt.lanes = lanes;
        auto task = start(provider, attempt);
        const auto link = finish(task);
        ASSERT_FALSE(link.has_value());
        EXPECT_EQ(to_string(link.error()), error);
        // The refusal must come before connect, or a bad list would cost a circuit.
        EXPECT_TRUE(provider.connects.empty());
    }
}

TEST_F(Handshake, PreludeOver16KiBSendsNothing) {
    // Measures the prelude with an empty invitation id. Every other field must equal what the
    // client will send, from the session to the 0x33 bytes, or the id lengths computed below miss
    // the limit.
    HandshakePrelude probe;
    probe.auth = ClientAuth::Invitation;
    probe.invitation_id = "";
    probe.session = session_;
    probe.lane = Lane::Interactive;
    probe.lanes = Attempt{}.lanes;
    probe.generation = 3;
    probe.connection_attempt.fill(0x33);
    const std::size_t without_id = probe.serialize().size();

    // The largest size allowed, 16384 bytes, and one byte more.
    for (const std::size_t size : {max_handshake_payload, max_handshake_payload + 1}) {
        SCOPED_TRACE(size);
        // Each letter adds one byte to the serialized prelude, so this length brings the total to
        // exactly size.
        const std::string id(size - without_id, 'i');
        DaemonScript script = daemon_script();
        const SecretKey32 secret = keys_.invitation_secret;
        // Accepts every id, because the long one is not the inv-1 that the default lookup knows.
        script.responder.invitation_secret = [secret](std::string_view) {
            return std::optional(secret);
        };
        TestProvider provider(runtime_.handle(), std::move(script), {});
        Attempt attempt = pinned();
        attempt.auth = ClientAuthentication::by_invitation({id, keys_.invitation_secret});
        auto task = start(provider, std::move(attempt));
        const auto link = finish(task);
        if (size == max_handshake_payload) {
            EXPECT_TRUE(link.has_value()) << to_string(link.error());
            EXPECT_EQ(provider.report->prelude.invitation_id, id);
            continue;
        }
        ASSERT_FALSE(link.has_value());
        EXPECT_EQ(to_string(link.error()), "handshake payload is too large: 16385");
        // Unlike a bad lane list, this is found after the circuit has been opened: the client's
        // end exists, but nothing was sent on it.
        EXPECT_EQ(provider.client_ends[0]->frames_sent(), 0u);
    }
}

} // namespace
} // namespace korvan::transport
