// A remote session end to end on this machine: the app's connector over the remote client, the
// fake relay over wss and the fake Mac daemon. The first connect enrols with the invitation; the
// pane gets the Mac's screen and its input reaches the Mac, before and after the relay's circuits
// are killed.

#include "closing_clients.hpp"

#include <korvan/app/remote/links_store.hpp>
#include <korvan/app/remote/registry.hpp>
#include <korvan/app/remote/session.hpp>
#include <korvan/remote/store.hpp>
#include <korvan/test/test_folder.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fake_daemon.hpp>
#include <fake_relay.hpp>
#include <fstream>
#include <mutex>
#include <thread>

namespace korvan::app {
namespace {

namespace fs = std::filesystem;
using remote::testing::FakeDaemon;
using transport::testing::FakeRelay;

// Mints as the core does: a fresh ticket file in the tickets folder, and its path.
class MintingCore final : public model::CoreApi {
public:
    explicit MintingCore(fs::path ticket) : ticket_(std::move(ticket)) {}
    std::expected<model::Json, model::CoreErr> call(std::string_view method, model::Json) override {
        if (method != "tickets.mint") {
            return std::unexpected(model::CoreErr("unknown_method", std::string(method)));
        }
        ++mints;
        std::ofstream(ticket_) << "connect-ticket\n";
        model::Json reply = model::Json::object();
        reply["path"] = ticket_.string();
        reply["expires_at_unix"] = 4000000000LL;
        reply["relay_url"] = "";
        return reply;
    }
    std::atomic<int> mints{0};

private:
    fs::path ticket_;
};

struct Updates {
    std::mutex lock;
    std::vector<RemotePaneUpdate> seen;
    bool has_replay() {
        const std::lock_guard guard(lock);
        return std::ranges::any_of(seen, [](const RemotePaneUpdate& update) {
            return update.get<RemotePaneUpdate::Replay>() != nullptr;
        });
    }
};

bool wait_for(const std::function<bool()>& done) {
    return FakeDaemon::wait_until(done, std::chrono::seconds(30));
}

[[maybe_unused]] ::testing::Environment* const closing_clients_finish =
    ::testing::AddGlobalTestEnvironment(new testing::ClosingClientsFinish);

// One Mac behind the fake relay, and the sessions a test starts for its links.
struct Pairing {
    Pairing() {
        ::setenv("SSL_CERT_FILE", relay.ca_file().c_str(), 1);
        fs::create_directories(tickets);
    }

    // A link as the pairing service saves it: a fresh invitation of the Mac beside it.
    model::RemoteLink approved(std::string slot, std::string fingerprint) {
        std::ofstream(invitation) << daemon.invitation() << "\n";
        return model::RemoteLink{"m1",
                                 "Mac",
                                 relay.route("relay+wss"),
                                 std::move(slot),
                                 invitation.string(),
                                 std::move(fingerprint),
                                 false};
    }

    // Starts a session for the saved link, opens one pane and waits until the session is
    // connected or has given up for good.
    SessionStatus run(const model::RemoteLink& link) {
        EXPECT_TRUE(LinksStore(links_file).save(model::Links{{link}}).has_value());
        auto session = RemoteSession::start(RemoteSessionSettings{
            .link = link,
            .identity_dir = identity,
            .tickets_dir = tickets,
            .client_name = "PC test",
            .links_path = links_file,
            .core = std::make_shared<MintingCore>(tickets / "connect-m1.ticket"),
            .connector = make_app_remote_connector(),
            .time_scale = 1,
        });
        EXPECT_TRUE(session.has_value());
        if (!session) {
            return {};
        }
        auto sink = std::make_shared<const std::function<bool(RemotePaneUpdate)>>(
            [](RemotePaneUpdate) { return true; });
        auto opened = (*session)->open_terminal(RemoteTarget{}, 100, 30, sink);
        EXPECT_TRUE(opened.has_value());
        EXPECT_TRUE(wait_for([&] {
            const SessionStatus status = (*session)->status();
            return opened->slot->is_connected() || status.finished;
        })) << (*session)->status().debug_string();
        const SessionStatus status = (*session)->status();
        (*session)->end();
        EXPECT_TRUE(wait_for([&] { return (*session)->status().finished; }));
        return status;
    }

    model::Links saved() const {
        auto links = LinksStore(links_file).load();
        EXPECT_TRUE(links.has_value());
        return links ? *links : model::Links{};
    }

    const korvan::test::TestFolder folder;
    const fs::path tickets = folder.path() / "tickets";
    const fs::path identity = folder.path() / "remote";
    const fs::path invitation = tickets / "invite-m1.uri";
    const fs::path links_file = folder.path() / "links.json";
    FakeRelay relay{{.tls = true}};
    FakeDaemon daemon{relay};
};

// Ending a session while one of its jobs still waits on a Mac that stopped answering: the job's
// call gives up, the client closes and every thread of the session is gone well within the wait
// the program gives them at its end (the job's own limit would be 15 s).
TEST(LoopbackSession, EndingTheSessionLetsAJobWaitingOnAMuteMacGoAtOnce) {
    Pairing mac;
    (void)mac.daemon.add_terminal("shell");
    const model::RemoteLink link = mac.approved("slot-1", mac.daemon.fingerprint());
    auto session = RemoteSession::start(RemoteSessionSettings{
        .link = link,
        .identity_dir = mac.identity,
        .tickets_dir = mac.tickets,
        .client_name = "PC test",
        .links_path = std::nullopt,
        .core = std::make_shared<MintingCore>(mac.tickets / "connect-m1.ticket"),
        .connector = make_app_remote_connector(),
        .time_scale = 1,
    });
    ASSERT_TRUE(session.has_value()) << session.error();
    auto sink = std::make_shared<const std::function<bool(RemotePaneUpdate)>>(
        [](RemotePaneUpdate) { return true; });
    auto first = (*session)->open_terminal(RemoteTarget{}, 100, 30, sink);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(wait_for([&] { return first->slot->is_connected(); }))
        << (*session)->status().debug_string();

    // A second pane's attach job lists the Mac's terminals, which it no longer answers.
    mac.daemon.set_mute(true);
    auto second = (*session)->open_terminal(RemoteTarget{}, 100, 30, sink);
    ASSERT_TRUE(second.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto ended = std::chrono::steady_clock::now();
    (*session)->end();
    EXPECT_TRUE(wait_for_remote_sessions(remote_quit_limit()));
    const auto took = std::chrono::steady_clock::now() - ended;
    EXPECT_LT(took, remote::close_thread_limit(remote::ClientLimits{}))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::vector<std::string> left;
    EXPECT_TRUE(FakeDaemon::wait_until([&] {
        left = testing::remote_threads();
        return left.empty();
    })) << ::testing::PrintToString(left);
}

TEST(LoopbackSession, EnrolsAttachesTypesAndKeepsTypingAfterTheRelayDropsItsCircuits) {
    Pairing mac;
    FakeDaemon& daemon = mac.daemon;
    const std::uint64_t shell = daemon.add_terminal("shell");
    const model::RemoteLink link = mac.approved("slot-1", daemon.fingerprint());
    const LinksStore store(mac.links_file);
    ASSERT_TRUE(store.save(model::Links{{link}}).has_value());
    auto core = std::make_shared<MintingCore>(mac.tickets / "connect-m1.ticket");
    {
        auto session = RemoteSession::start(RemoteSessionSettings{
            .link = link,
            .identity_dir = mac.identity,
            .tickets_dir = mac.tickets,
            .client_name = "PC test",
            .links_path = mac.links_file,
            .core = core,
            .connector = make_app_remote_connector(),
            .time_scale = 1,
        });
        ASSERT_TRUE(session.has_value()) << session.error();
        auto updates = std::make_shared<Updates>();
        auto sink = std::make_shared<const std::function<bool(RemotePaneUpdate)>>(
            [updates](RemotePaneUpdate update) {
                const std::lock_guard guard(updates->lock);
                updates->seen.push_back(std::move(update));
                return true;
            });
        auto opened = (*session)->open_terminal(RemoteTarget{}, 100, 30, sink);
        ASSERT_TRUE(opened.has_value());
        ASSERT_TRUE(wait_for([&] { return opened->slot->is_connected(); }))
            << (*session)->status().debug_string();
        EXPECT_TRUE((*session)->status().phase.is<RemoteConnectionState::Connected>());
        EXPECT_FALSE(fs::exists(mac.invitation));
        auto saved = store.load();
        ASSERT_TRUE(saved.has_value());
        EXPECT_TRUE(saved->links.at(0).enrolled);
        EXPECT_EQ(daemon.device_name(), "PC test");
        ASSERT_TRUE(wait_for([&] { return updates->has_replay(); }));

        RemoteTerminalHost host(opened->slot);
        host.write("ls\r");
        ASSERT_TRUE(wait_for([&] { return daemon.input_bytes(shell) == "ls\r"; }))
            << daemon.input_bytes(shell);
        daemon.kill_circuits();
        host.write("pwd\r");
        ASSERT_TRUE(wait_for([&] {
            const std::string typed = daemon.input_bytes(shell);
            return typed.ends_with("pwd\r");
        })) << daemon.input_bytes(shell)
            << " " << (*session)->status().debug_string();
        (*session)->end();
        ASSERT_TRUE(wait_for([&] { return (*session)->status().finished; }));
    }
}

// Before: the session asked whether the Mac's key was enrolled on any slot, skipped the fresh
// invitation, and the enrolled connect on the new slot found nothing: "request access again",
// the invitation deleted, and the same on every later pairing.
TEST(LoopbackSession, AMacThatKeptItsKeyButMovedSlotPairsAgain) {
    Pairing pairing;
    const SessionStatus first =
        pairing.run(pairing.approved("slot-a", pairing.daemon.fingerprint()));
    ASSERT_TRUE(first.phase.is<RemoteConnectionState::Connected>()) << first.debug_string();

    const SessionStatus again =
        pairing.run(pairing.approved("slot-b", pairing.daemon.fingerprint()));
    ASSERT_TRUE(again.phase.is<RemoteConnectionState::Connected>()) << again.debug_string();
    EXPECT_FALSE(again.error);
    EXPECT_FALSE(fs::exists(pairing.invitation));
    const model::Links saved = pairing.saved();
    ASSERT_EQ(saved.links.size(), 1U);
    EXPECT_EQ(saved.links[0].relay_slot, "slot-b");
    EXPECT_TRUE(saved.links[0].enrolled);
    EXPECT_FALSE(saved.links[0].invite_path);
    EXPECT_EQ(remote::lookup_slot(pairing.identity, "slot-b").value(),
              pairing.daemon.fingerprint());
}

// Before: the connect pinned the Mac's key and recorded its slot, and only then did the session
// compare the key with the link's; the refused key stayed trusted for the next connect.
TEST(LoopbackSession, AKeyTheLinkDoesNotNameIsRefusedAndNeverPinned) {
    Pairing pairing;
    const auto other = transport::StaticKeypair::generate().value().public_key;
    const std::string expected = transport::key_fingerprint(other);
    const SessionStatus refused = pairing.run(pairing.approved("slot-1", expected));
    ASSERT_TRUE(refused.finished) << refused.debug_string();
    EXPECT_EQ(refused.error, (LinkCheckError{LinkCheckError::FingerprintMismatch{
                                 expected, pairing.daemon.fingerprint()}}));
    EXPECT_FALSE(fs::exists(pairing.identity / remote::known_daemons_file_name));
    EXPECT_FALSE(fs::exists(pairing.identity / remote::slots_file_name));
    EXPECT_FALSE(pairing.saved().links.at(0).enrolled);
}

} // namespace
} // namespace korvan::app
