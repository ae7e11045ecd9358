// Remote sessions and the pane registry over the fake peers: shared sessions, refused links,
// enrolment bookkeeping and the ticket source.

#include "remote/session_messages.hpp"
#include "smoke/remote_fakes.hpp"

#include <korvan/app/remote/jobs.hpp>
#include <korvan/app/remote/links_store.hpp>
#include <korvan/app/remote/registry.hpp>
#include <korvan/test/test_folder.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace korvan::app::smoke {
namespace {

namespace fs = std::filesystem;

using Folder = korvan::test::TestFolder;

// The fingerprint "fp-1" is what a connector's Mac must show for the session to accept it. A link
// that is not enrolled names an invitation file, but the file is not created here; a test that
// needs it writes it first.
model::RemoteLink link_for(const fs::path& folder, bool enrolled) {
    return model::RemoteLink{
        "m1",
        "Mac",
        std::string(fake_relay_route),
        "slot-1",
        enrolled ? std::nullopt : std::optional<std::string>((folder / "invite-m1.uri").string()),
        "fp-1",
        enrolled};
}

// Drops the error of the wait and keeps whether it succeeded, so callers can put it straight into
// an assertion.
bool wait_for(const std::function<bool()>& condition) {
    return remote_smoke_wait("", condition).has_value();
}

// A session of the link with the test's folder as identity and tickets folder, on a clock 50
// times faster; none when its thread could not start.
std::shared_ptr<RemoteSession> session_in(const Folder& folder, model::RemoteLink link,
                                          std::shared_ptr<model::CoreApi> core,
                                          std::shared_ptr<RemoteConnector> connector) {
    // The tickets folder is the test's own folder because a ticket outside it is refused; the fake
    // cores of these tests answer with paths inside it.
    auto session = RemoteSession::start(RemoteSessionSettings{
        .link = std::move(link),
        .identity_dir = folder.path(),
        .tickets_dir = folder.path(),
        .client_name = "PC test",
        .links_path = std::nullopt,
        .core = std::move(core),
        .connector = std::move(connector),
        .time_scale = 50,
    });
    // The start error is dropped, so callers must check for null before they use the session.
    return session ? *session : nullptr;
}

// The order of the members matters: core needs the folder, and starter needs the four members
// above it. Destruction runs the other way round, so the folder goes last.
struct Fixture {
    Folder folder;
    std::shared_ptr<FakeTicketCore> core =
        std::make_shared<FakeTicketCore>(folder.path() / "connect-m1.ticket");
    std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>("fp-1", 1);
    // Counts the sessions the starter has started; this is how the tests tell a shared session
    // from a second one.
    std::shared_ptr<std::atomic<std::uint32_t>> started =
        std::make_shared<std::atomic<std::uint32_t>>(0);
    SessionStarter starter = start_fake_remote_session(started, core, connector, folder.path());
};

TEST(RemotePaneRegistry, PanesOfOneMachineShareOneSessionAndALinklessMachineGetsNoLink) {
    Fixture f;
    const model::RemoteLink link = link_for(f.folder.path(), true);
    RemotePaneRegistry registry;
    auto [sink1, updates1] = make_event_channel();
    auto [sink2, updates2] = make_event_channel();
    auto first = registry.open(model::PaneId{1}, "m1", "", &link, true, sink1, f.starter);
    auto second = registry.open(model::PaneId{2}, "m1", "", &link, true, sink2, f.starter);
    ASSERT_TRUE(first && second);
    // The same pointer means the second pane joined the running session. Panes are numbered from 1
    // within it, and the start counter stays at 1.
    EXPECT_EQ(first->session, second->session);
    EXPECT_EQ(first->pane_number, 1U);
    EXPECT_EQ(second->pane_number, 2U);
    EXPECT_EQ(f.started->load(), 1U);
    // An enrolled link without invitation never asks for the links to be read again.
    ASSERT_TRUE(wait_for([&] { return second->slot->is_connected(); }));
    EXPECT_FALSE(registry.take_links_reload(model::PaneId{1}));

    auto [sink3, updates3] = make_event_channel();
    // A null link stands for a machine that was never paired. The open fails with NoLink before a
    // session is started, and the counts below show that the failed pane leaves no entry behind.
    auto none = registry.open(model::PaneId{3}, "m2", "", nullptr, true, sink3, f.starter);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), model::RemotePaneError(model::RemotePaneError::NoLink{}));
    EXPECT_EQ(registry.pane_count(), 2U);
    EXPECT_EQ(registry.session_count(), 1U);

    registry.close_all();
    EXPECT_EQ(registry.pane_count(), 0U);
    EXPECT_EQ(registry.session_count(), 0U);
    // The registry forgets its entries at once, but the session ends on its own thread a little
    // later, so this has to wait. The pointer in first keeps the session readable after the
    // registry has let go of it.
    ASSERT_TRUE(wait_for([&] { return first->session->status().finished; }));
    // A later open starts a fresh session.
    auto again = registry.open(model::PaneId{4}, "m1", "", &link, true, sink3, f.starter);
    ASSERT_TRUE(again.has_value());
    // A sound comparison because first still holds the old session, so its address cannot have
    // been used again for the new one.
    EXPECT_NE(again->session, first->session);
    EXPECT_EQ(f.started->load(), 2U);
    registry.close_all();
}

TEST(RemotePaneRegistry, ATargetIsUsedOnceAndAFinishedSessionIsPrunedWithItsLastPane) {
    Fixture f;
    const model::RemoteLink link = link_for(f.folder.path(), true);
    RemotePaneRegistry registry;
    auto [sink, updates] = make_event_channel();
    // Set before the pane opens; the open takes the target out, which is why asking for it
    // afterwards finds nothing.
    registry.set_target(model::PaneId{1}, RemoteTarget{RemoteTarget::New{}});
    auto opened = registry.open(model::PaneId{1}, "m1", "1", &link, true, sink, f.starter);
    ASSERT_TRUE(opened.has_value());
    EXPECT_FALSE(registry.target(model::PaneId{1}));
    // New although a terminal id was given: the Mac gets a second terminal.
    ASSERT_TRUE(wait_for([&] { return opened->slot->is_connected(); }));
    const std::shared_ptr<FakeMac> mac = f.connector->mac(0);
    ASSERT_TRUE(mac);
    EXPECT_EQ(mac->opened_terminals(), 1U);
    // The first part of a recorded attach is the terminal id. Had the saved id "1" won over the
    // target, this would read "1" and no terminal would have been opened.
    EXPECT_EQ(mac->attaches().at(0).first, "2");

    // The last pane's removal lets the session finish; the entry goes with the next prune.
    const std::shared_ptr<RemoteSession> session = opened->session;
    registry.remove(model::PaneId{1});
    ASSERT_TRUE(wait_for([&] { return session->status().finished; }));
    // A finished session takes no new terminals, so a pane that comes later needs a new session.
    EXPECT_FALSE(session->open_terminal(RemoteTarget{}, 80, 24, sink).has_value());
    // The call prunes finished sessions as part of its work, even with an empty argument.
    registry.sync_machines({});
    EXPECT_EQ(registry.session_count(), 0U);
}

// The link expects "fp-1" while the connector shows "fp-other". Trying again cannot change a key,
// so the session must finish instead of reconnecting.
TEST(RemoteSession, AKeyFromAnotherMacEndsTheSessionForGood) {
    Folder folder;
    auto core = std::make_shared<FakeTicketCore>(folder.path() / "connect-m1.ticket");
    auto connector = std::make_shared<FakeConnector>("fp-other", 1);
    auto session = session_in(folder, link_for(folder.path(), true), core, connector);
    ASSERT_TRUE(session);
    auto [sink, updates] = make_event_channel();
    // Opening succeeds although the connect is going to fail: the session connects on its own
    // thread, and the failure shows up in its status.
    auto opened = session->open_terminal(RemoteTarget{}, 100, 30, sink);
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(wait_for([&] { return session->status().finished; }));
    const SessionStatus status = session->status();
    // The expected fingerprint comes first, the one that was found second.
    const LinkCheckError mismatch{LinkCheckError::FingerprintMismatch{"fp-1", "fp-other"}};
    EXPECT_EQ(status.error, mismatch);
    EXPECT_TRUE(status.phase.is<RemoteConnectionState::Ended>());
    EXPECT_FALSE(opened->slot->is_connected());
    auto refused = session->open_terminal(RemoteTarget{}, 80, 24, sink);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "this remote session has finished");
}

// A connector whose every connect fails with the error it was given.
class RefusingConnector final : public RemoteConnector {
public:
    explicit RefusingConnector(RemoteError error) : error_(std::move(error)) {}
    bool is_enrolled(const fs::path&, std::string_view, std::string_view) override { return true; }
    std::expected<std::shared_ptr<RemoteMac>, RemoteError>
    connect(const ConnectSettings&) override {
        // Returns a copy and keeps the member, because a session that reconnects calls this again
        // and must get the same error.
        return std::unexpected(error_);
    }

private:
    RemoteError error_;
};

// Before: the session searched the connect error's text for "request access again", so a Mac
// whose refusal used those words ended the session for good and took its invitation.
TEST(RemoteSession, OnlyTheClientsTypedRefusalAsksForPairingAgain) {
    // An ordinary error whose text happens to contain the words of a refusal; it carries no
    // refusal type, so the session has to treat it as passing trouble.
    const RemoteError mac_words = RemoteError::of("the Mac refused: request access again later");
    const RemoteError not_enrolled =
        RemoteError::refused(RemoteError::Refusal::NeedsPairing,
                             RemoteError::of("this PC is not enrolled with that Mac"));
    for (const RemoteError& error : {mac_words, not_enrolled}) {
        const bool needs_pairing = error.refusal == RemoteError::Refusal::NeedsPairing;
        Folder folder;
        const model::RemoteLink link = link_for(folder.path(), false);
        // The temporary stream is closed at the end of this statement, so the invitation is on
        // disk before the session starts and its later presence or absence means something.
        std::ofstream(*link.invite_path) << "zarn://enroll/x";
        auto session = session_in(
            folder, link, std::make_shared<FakeTicketCore>(folder.path() / "connect-m1.ticket"),
            std::make_shared<RefusingConnector>(error));
        ASSERT_TRUE(session);
        auto [sink, updates] = make_event_channel();
        ASSERT_TRUE(session->open_terminal(RemoteTarget{}, 100, 30, sink).has_value());
        // Waits for either outcome, so that a wrong one is reported by the checks below and not as
        // a wait that ran out.
        ASSERT_TRUE(wait_for([&] {
            const SessionStatus status = session->status();
            return status.finished || status.phase.is<RemoteConnectionState::Reconnecting>();
        }));
        const SessionStatus status = session->status();
        // A typed refusal finishes the session, keeps the message in the error and deletes the
        // invitation. Other errors leave the session reconnecting, with the message as its reason
        // and the invitation kept for the next attempt.
        if (needs_pairing) {
            EXPECT_TRUE(status.finished);
            EXPECT_EQ(status.error, (LinkCheckError{LinkCheckError::NeedsPairing{error.message}}));
            EXPECT_FALSE(fs::exists(*link.invite_path));
        } else {
            EXPECT_FALSE(status.finished);
            EXPECT_FALSE(status.error) << status.debug_string();
            EXPECT_EQ(status.reason, error.message);
            EXPECT_TRUE(fs::exists(*link.invite_path));
        }
        // The session that is still reconnecting has to be stopped here, and its end awaited,
        // before this round's folder is removed. For the one already finished the wait returns at
        // once.
        session->end();
        ASSERT_TRUE(wait_for([&] { return session->status().finished; }));
    }
}

// Builds by hand the context that the enrolment and ticket code takes, so both can be tested
// without a session. The core may be null where nothing is minted, and an empty links path stands
// for having no links file.
SessionJobContext context_in(const fs::path& tickets, std::optional<fs::path> links_path,
                             std::shared_ptr<model::CoreApi> core) {
    SessionJobContext context;
    context.machine_id = "m1";
    context.ticket_name = "connect-m1.ticket";
    context.tickets_dir = tickets;
    context.core = std::move(core);
    // Starts without the test's link; finish_enrollment puts the enrolled link here, and the tests
    // read it back with copy().
    context.link = std::make_shared<SharedLink>();
    context.links_path = std::make_shared<const std::optional<fs::path>>(std::move(links_path));
    return context;
}

TEST(FinishEnrollment, DeletesOnlyAnInvitationInTheTicketsFolderAndJoinsItsProblems) {
    Folder folder;
    const fs::path tickets = folder.path() / "tickets";
    fs::create_directories(tickets);
    const fs::path inside = tickets / "invite-m1.uri";
    // One level above the tickets folder, so it looks like an invitation but lies outside the
    // place where deleting is allowed.
    const fs::path outside = folder.path() / "invite-x.uri";
    std::ofstream(inside) << "x";
    std::ofstream(outside) << "x";
    const fs::path links = folder.path() / "links.json";
    auto context = context_in(tickets, links, nullptr);

    model::RemoteLink link = link_for(folder.path(), false);
    link.invite_path = inside.string();
    // An empty result means no problem. Success shows in three places: the file is gone, the
    // shared link is enrolled without an invitation, and the links file on disk says the same.
    EXPECT_EQ(finish_enrollment(context, link, true), std::nullopt);
    EXPECT_FALSE(fs::exists(inside));
    EXPECT_TRUE(context.link->copy().enrolled);
    EXPECT_FALSE(context.link->copy().invite_path);
    auto saved = LinksStore(links).load();
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->links.size(), 1U);
    EXPECT_TRUE(saved->links[0].enrolled);

    // Outside the folder: kept, and the link is still marked enrolled and saved.
    link.invite_path = outside.string();
    // Puts the link back to its state before enrolment, so the second call starts from the same
    // point as the first.
    link.enrolled = false;
    const std::string refused =
        "not deleting " + outside.string() + " (not an invitation in " + tickets.string() + ")";
    EXPECT_EQ(finish_enrollment(context, link, true), refused);
    EXPECT_TRUE(fs::exists(outside));
    // A problem with the invitation does not hold back the enrolment itself; it is reported next
    // to it.
    EXPECT_TRUE(context.link->copy().enrolled);

    // With links.json unwritable as well, both problems are reported.
    fs::remove(links);
    // Creates a folder named links.json with a folder inside it, so that no file can be written
    // there or moved into its place.
    fs::create_directories(links / "in-the-way");
    auto problems = finish_enrollment(context, link, true);
    ASSERT_TRUE(problems.has_value());
    // The invitation's problem comes first, then "; ", then the save error. The end of the text
    // depends on the system, so just the beginning is compared.
    EXPECT_TRUE(problems->starts_with(refused + "; could not save links.json: ")) << *problems;
}

TEST(MintTicketSource, HandsOutTheMintedTicketOnceThenMintsAFreshOne) {
    Folder folder;
    auto core = std::make_shared<FakeTicketCore>(folder.path() / "connect-m1.ticket");
    // The second argument is a ticket minted earlier. The source hands it out first without asking
    // the core, which the mint count of 0 confirms.
    MintTicketSource source(context_in(folder.path(), std::nullopt, core), folder.path() / "first");
    auto first = source.fresh_ticket();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, folder.path() / "first");
    EXPECT_EQ(core->mints(), 0U);
    auto second = source.fresh_ticket();
    ASSERT_TRUE(second.has_value());
    // The fake core answers with its own fixed path whatever name it is asked for, so the
    // requested names have to be checked through its log.
    EXPECT_EQ(*second, folder.path() / "connect-m1.ticket");
    EXPECT_EQ(core->mints(), 1U);
    // Each mint names a file of its own.
    ASSERT_TRUE(source.fresh_ticket().has_value());
    const std::vector<std::string> names = core->write_to_log();
    ASSERT_EQ(names.size(), 2U);
    // The requested name is the ticket name without its extension, then the process id, then a
    // part that differs for each mint. For process 12 it begins "connect-m1-12-".
    const std::string prefix = "connect-m1-" + std::to_string(::getpid()) + "-";
    EXPECT_TRUE(names[0].starts_with(prefix) && names[0].ends_with(".ticket")) << names[0];
    EXPECT_TRUE(names[1].starts_with(prefix) && names[1].ends_with(".ticket")) << names[1];
    EXPECT_NE(names[0], names[1]);
}

// A connect that fails before it needs its ticket leaves no ticket in the tickets folder.
TEST(MintTicketSource, AMintedTicketNeverHandedOutGoesWithTheSource) {
    Folder folder;
    const fs::path unread = folder.path() / "connect-m1-1-1.ticket";
    const fs::path read = folder.path() / "connect-m1-1-2.ticket";
    std::ofstream(unread) << "ticket";
    // Both files exist before their sources do, so a file missing afterwards was deleted by the
    // source.
    std::ofstream(read) << "ticket";
    { MintTicketSource source(context_in(folder.path(), std::nullopt, nullptr), unread); }
    EXPECT_FALSE(fs::exists(unread));
    {
        MintTicketSource source(context_in(folder.path(), std::nullopt, nullptr), read);
        // Handing the ticket out passes on the duty to delete it, so the end of this source must
        // leave the file alone.
        ASSERT_TRUE(source.fresh_ticket().has_value());
    }
    // Handed out: the reader owns it now.
    EXPECT_TRUE(fs::exists(read));
}

TEST(MintTicketSource, ATicketOutsideTheTicketsFolderIsRefused) {
    Folder folder;
    fs::create_directories(folder.path() / "tickets");
    // The core answers with a path next to the tickets folder. The source checks the path in the
    // answer, not just the name it asked for.
    auto core = std::make_shared<FakeTicketCore>(folder.path() / "elsewhere.ticket");
    MintTicketSource source(context_in(folder.path() / "tickets", std::nullopt, core),
                            std::nullopt);
    auto refused = source.fresh_ticket();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "ticket_path: the connect ticket " +
                                           (folder.path() / "elsewhere.ticket").string() +
                                           " is not in " + (folder.path() / "tickets").string());
    // A ticket in a folder below the tickets folder is inside it.
    fs::create_directories(folder.path() / "tickets" / "sub");
    // The check goes by any folder above the ticket, so "tickets/sub/t.ticket" passes although its
    // direct parent is not the tickets folder.
    auto below = std::make_shared<FakeTicketCore>(folder.path() / "tickets" / "sub" / "t.ticket");
    MintTicketSource inside(context_in(folder.path() / "tickets", std::nullopt, below),
                            std::nullopt);
    EXPECT_TRUE(inside.fresh_ticket().has_value());
}

// A core that writes every ticket under the name the session asks for, as the real one does,
// holding back the answer of the first mint until released when asked to.
class NamingCore final : public model::CoreApi {
public:
    NamingCore(fs::path tickets, bool hold_first)
        : tickets_(std::move(tickets)), hold_(hold_first) {}
    std::expected<model::Json, model::CoreErr> call(std::string_view method,
                                                    model::Json params) override {
        if (method != "tickets.mint") {
            return std::unexpected(model::CoreErr("unknown_method", std::string(method)));
        }
        const fs::path file = tickets_ / params.at("write_to").get<std::string>();
        // Counted once the file is there, as the core answers once it has written it.
        const int n = mints_.load() + 1;
        // The number in the text tells later which mint a reader got. The stream is closed at the
        // end of the statement, so the content is complete before the count goes up.
        std::ofstream(file) << "ticket-" << n;
        mints_ = n;
        // The first mint has been counted and its file written by now, so a test can see mints()
        // reach 1 while the session is still waiting for the answer.
        if (n == 1 && hold_) {
            std::unique_lock lock(lock_);
            // Checking the flag as well as the signal lets a release that came before the wait go
            // straight through.
            released_.wait(lock, [&] { return released; });
        }
        model::Json reply = model::Json::object();
        reply["path"] = file.string();
        // Far in the future, so no ticket counts as expired during a test.
        reply["expires_at_unix"] = 4000000000LL;
        reply["relay_url"] = "";
        return reply;
    }
    void release() {
        // The flag changes under the lock, so the waiting mint cannot miss it between its check
        // and its sleep.
        const std::lock_guard guard(lock_);
        released = true;
        released_.notify_all();
    }
    // Read by the test's thread while the session's threads call in, hence the atomic counter.
    int mints() const { return mints_.load(); }

private:
    fs::path tickets_;
    bool hold_;
    std::atomic<int> mints_{0};
    std::mutex lock_;
    std::condition_variable released_;
    bool released = false;
};

// Reads the ticket of each connect as the remote client does (read it, delete it). The first
// connect reads only once `first_reads` lets it, the later ones only after the first has read.
class TicketReadingConnector final : public RemoteConnector {
public:
    // The condition is called from inside connect, so it runs on a thread of the session and may
    // read only what can be shared between threads.
    explicit TicketReadingConnector(std::function<bool()> first_reads)
        : first_reads_(std::move(first_reads)) {}
    bool is_enrolled(const fs::path&, std::string_view, std::string_view) override { return true; }
    std::expected<std::shared_ptr<RemoteMac>, RemoteError>
    connect(const ConnectSettings& settings) override {
        // The increment gives each connect its own number, even when a superseded one is still
        // running beside its successor.
        const int n = ++connects_;
        (void)remote_smoke_wait("", [&] { return n == 1 ? first_reads_() : first_read_.load(); });
        // The ticket is asked for after the wait, so a superseded connect reads late, when the
        // next attempt has already minted its own.
        auto ticket = settings.connect_ticket->fresh_ticket();
        // Two markers keep the failures apart: "(no ticket)" when the source gave none,
        // "(missing)" when it gave a path whose file is gone.
        std::string text = "(no ticket)";
        if (ticket) {
            std::ifstream in(*ticket);
            text = in ? std::string(std::istreambuf_iterator<char>(in), {}) : "(missing)";
            fs::remove(*ticket);
        }
        {
            const std::lock_guard guard(lock_);
            read_.push_back(text);
        }
        // Set after the text is recorded, so a connect waiting for it adds its own text second and
        // the order in read() is fixed. Once true it stays true.
        first_read_ = first_read_ || n == 1;
        return std::make_shared<FakeMac>("fp-1");
    }
    int connects() const { return connects_.load(); }
    std::vector<std::string> read() const {
        const std::lock_guard guard(lock_);
        return read_;
    }

private:
    std::function<bool()> first_reads_;
    std::atomic<int> connects_{0};
    std::atomic<bool> first_read_{false};
    mutable std::mutex lock_;
    std::vector<std::string> read_;
};

// The order follows the directory listing and is not fixed, so callers should look at the number
// of names or at whether there are any.
std::vector<std::string> tickets_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".ticket") {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

// A session over the two whose first attempt is given up (offline and back) once `started`
// holds; it ends when the test does.
struct GivenUpAttempt {
    // Returns only when the second attempt is connected or a check has failed. Fatal assertions
    // cannot be used in a constructor, so each failed step is recorded and followed by a plain
    // return. Both callbacks get the object itself, since the core and connector they ask about
    // are made in here.
    GivenUpAttempt(bool hold_first_mint, std::function<bool(GivenUpAttempt&)> first_reads,
                   std::function<bool(GivenUpAttempt&)> started) {
        core = std::make_shared<NamingCore>(folder.path(), hold_first_mint);
        // Captures this, so the object must stay where it was built; a copy or a move would leave
        // the connector asking the old address.
        connector = std::make_shared<TicketReadingConnector>(
            [this, first_reads] { return first_reads(*this); });
        session = session_in(folder, link_for(folder.path(), true), core, connector);
        EXPECT_TRUE(session);
        if (!session) {
            return;
        }
        auto opened = session->open_terminal(RemoteTarget{}, 80, 24, sink);
        EXPECT_TRUE(opened.has_value());
        if (!opened) {
            return;
        }
        slot = opened->slot;
        EXPECT_TRUE(wait_for([&] { return started(*this); }));
        // Going offline gives up the attempt in progress, and coming back online starts a new one
        // while the old connect or mint may still be running.
        session->set_online(false);
        session->set_online(true);
        EXPECT_TRUE(wait_for([&] { return slot->is_connected(); }))
            << session->status().debug_string();
    }
    // The session may be null when the constructor returned early.
    ~GivenUpAttempt() {
        if (session) {
            session->end();
        }
    }

    Folder folder;
    std::shared_ptr<NamingCore> core;
    std::shared_ptr<TicketReadingConnector> connector;
    // Held as a pair because a structured binding cannot be a class member. It has to stand above
    // sink, which refers to its first half.
    std::pair<PaneUpdateSink, PaneUpdateReceiver> channel = make_event_channel();
    PaneUpdateSink& sink = channel.first;
    // Declared below the folder, core and connector, so this pointer is released before they are.
    std::shared_ptr<RemoteSession> session;
    std::shared_ptr<RemoteTerminalSlot> slot;
};

// Before: every mint of a Mac wrote the same file, so a connect left running after going
// offline superseded it read (and deleted) the ticket of the attempt that followed, which then
// failed to read its own.
TEST(RemoteSession, ASupersededConnectReadsItsOwnTicket) {
    // The session is interrupted once the first connect is running. That connect then reads only
    // after the second mint, the moment at which a shared file would already hold "ticket-2". With
    // a file for each mint, the first connect still finds "ticket-1".
    GivenUpAttempt run(
        false, [](GivenUpAttempt& run) { return run.core->mints() >= 2; },
        [](GivenUpAttempt& run) { return run.connector->connects() == 1; });
    // Complete by now: the slot is connected through the second connect, and that one waited for
    // the first to read.
    EXPECT_EQ(run.connector->read(), (std::vector<std::string>{"ticket-1", "ticket-2"}));
    EXPECT_TRUE(tickets_in(run.folder.path()).empty());
}

TEST(RemoteSession, ATicketMintedForAnAttemptGivenUpIsDeleted) {
    // Here the first mint is held back after its file is written, so the first attempt never gets
    // as far as a connect. The second attempt mints "ticket-2" and makes the only connect, which
    // may read at once.
    GivenUpAttempt run(
        true, [](GivenUpAttempt&) { return true; },
        [](GivenUpAttempt& run) { return run.core->mints() == 1; });
    EXPECT_EQ(run.connector->read(), std::vector<std::string>{"ticket-2"});
    // The first mint answers late, for a generation the flow has left behind.
    run.core->release();
    // The file of the first mint has no reader, so its late answer must lead to its deletion. That
    // happens on another thread, hence the wait.
    EXPECT_TRUE(wait_for([&] { return tickets_in(run.folder.path()).empty(); }))
        << tickets_in(run.folder.path()).size();
}

// A Mac whose attaches fail a given number of times and whose streams the test detaches.
class ScriptedMac final : public RemoteMac {
public:
    explicit ScriptedMac(int failures) : failures_(failures) {}
    std::string fingerprint() const override { return "fp-1"; }
    // Answers with terminal "1" or with nothing, depending on the last detach; this listing tells
    // the session whether to attach again or to end the pane.
    std::expected<std::vector<RemoteTerminalInfo>, RemoteError> list_workspaces() override {
        const std::lock_guard guard(lock_);
        if (listed_) {
            return std::vector<RemoteTerminalInfo>{{"1", "t1", 80, 24}};
        }
        return std::vector<RemoteTerminalInfo>{};
    }
    // Opening always fails, so a pane in these tests can only get the listed terminal.
    std::expected<RemoteTerminalInfo, RemoteError> open_terminal() override {
        return std::unexpected(RemoteError::of("no new terminals"));
    }
    std::expected<RemoteAttach, RemoteError> attach(std::string_view, std::uint16_t cols,
                                                    std::uint16_t rows) override {
        const std::lock_guard guard(lock_);
        // Noted before the failure check, so failed attaches count too and the gaps between them
        // can be measured.
        attach_times_.push_back(std::chrono::steady_clock::now());
        if (failures_ > 0) {
            --failures_;
            return std::unexpected(RemoteError::caused_by("attach failed", "busy"));
        }
        auto [sender, receiver] = FakeAttachChannel::make();
        // Size first, then the screen, the same order in which FakeMac delivers them.
        sender->send(AttachEvent{AttachEvent::Resized{cols, rows}});
        sender->send(AttachEvent{AttachEvent::Replay{"screen\r\n"}});
        if (detach_after_replay_) {
            sender->send(AttachEvent{AttachEvent::Detached{}});
        }
        // Kept so that detach() can later send on the newest stream.
        streams_.push_back(std::move(sender));
        return RemoteAttach{std::make_shared<FakeMacInput>(), std::move(receiver)};
    }
    bool is_closed() const override { return false; }

    // The Mac detaches the newest stream; `listed` tells whether the terminal stays.
    void detach(bool listed) {
        const std::lock_guard guard(lock_);
        // Changed under the same lock and before the event goes out, so a listing made in response
        // to the detach already sees the new state.
        listed_ = listed;
        // Needs at least one attach that succeeded, otherwise there is no stream to send on. The
        // tests wait for a connected slot first.
        streams_.back()->send(AttachEvent{AttachEvent::Detached{}});
    }
    std::vector<std::chrono::steady_clock::time_point> attach_times() const {
        const std::lock_guard guard(lock_);
        return attach_times_;
    }
    // Every later attach is detached right after its screen was replayed.
    void detach_after_replay(bool on) {
        const std::lock_guard guard(lock_);
        detach_after_replay_ = on;
    }

private:
    mutable std::mutex lock_;
    bool detach_after_replay_ = false;
    int failures_;
    bool listed_ = true;
    std::vector<std::chrono::steady_clock::time_point> attach_times_;
    std::vector<std::unique_ptr<FakeAttachChannel::Sender>> streams_;
};

class ScriptedConnector final : public RemoteConnector {
public:
    explicit ScriptedConnector(std::shared_ptr<ScriptedMac> mac) : mac_(std::move(mac)) {}
    bool is_enrolled(const fs::path&, std::string_view, std::string_view) override { return true; }
    std::expected<std::shared_ptr<RemoteMac>, RemoteError>
    connect(const ConnectSettings& settings) override {
        // Takes its ticket as a real connect would, so a failing mint shows up as a failed
        // connect.
        if (auto ticket = settings.connect_ticket->fresh_ticket(); !ticket) {
            return std::unexpected(ticket.error());
        }
        // The same Mac for each connect, so its attach times run on across reconnects.
        return mac_;
    }

private:
    std::shared_ptr<ScriptedMac> mac_;
};

// Can return null like session_in; the callers assert on it before they open a terminal.
std::shared_ptr<RemoteSession> scripted_session(const Folder& folder,
                                                std::shared_ptr<ScriptedMac> mac) {
    return session_in(folder, link_for(folder.path(), true),
                      std::make_shared<FakeTicketCore>(folder.path() / "connect-m1.ticket"),
                      std::make_shared<ScriptedConnector>(std::move(mac)));
}

// Session time runs 50 times faster: 1, 2 and 4 s of back-off are 20, 40 and 80 ms.
TEST(RemoteSession, FailedAttachesBackOffPerPaneAndASuccessClearsTheError) {
    Folder folder;
    // Three failures and then a success make four attaches with three gaps between them.
    auto mac = std::make_shared<ScriptedMac>(3);
    auto session = scripted_session(folder, mac);
    ASSERT_TRUE(session);
    auto [sink, updates] = make_event_channel();
    auto opened = session->open_terminal(RemoteTarget{}, 80, 24, sink);
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(wait_for([&] { return session->status().attach_error.has_value(); }));
    EXPECT_EQ(session->status().attach_error, "attach failed: busy");
    ASSERT_TRUE(wait_for([&] { return opened->slot->is_connected(); }));
    // The slot takes the input before the status is published.
    EXPECT_TRUE(wait_for([&] { return !session->status().attach_error; }));
    const auto times = mac->attach_times();
    ASSERT_EQ(times.size(), 4U);
    const int expected_ms[] = {20, 40, 80};
    for (std::size_t gap = 0; gap < 3; ++gap) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(times[gap + 1] - times[gap]);
        // Only a lower bound is checked, since a busy machine can stretch a gap. The 2 ms of slack
        // covers rounding: a wait of 19.9 ms is cut to 19, which still passes against 20 - 2.
        EXPECT_GE(waited.count(), expected_ms[gap] - 2) << gap;
    }
    session->end();
}

// Session time runs 50 times faster: 1 s of back-off is 20 ms, the 10 s an attach must stay up to
// count as a success are 200 ms.
TEST(RemoteSession, AMacThatDetachesRightAfterEveryReplayIsAskedAgainOnlyAfterTheBackOff) {
    Folder folder;
    auto mac = std::make_shared<ScriptedMac>(0);
    // Set before the session exists, so the very first attach is already detached after its
    // replay.
    mac->detach_after_replay(true);
    auto session = scripted_session(folder, mac);
    ASSERT_TRUE(session);
    auto [sink, updates] = make_event_channel();
    auto opened = session->open_terminal(RemoteTarget{}, 80, 24, sink);
    ASSERT_TRUE(opened.has_value());
    // 75 s of session time: attaches at 0, 1, 3, 7, 15, 31 and 61 s, not one per round trip.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto times = mac->attach_times();
    // The schedule gives seven attaches; one more is allowed for timing. At least five are needed
    // for the four gaps measured below, which a slow machine should still reach.
    EXPECT_LE(times.size(), 8U);
    ASSERT_GE(times.size(), 5U);
    const int expected_ms[] = {20, 40, 80, 160};
    for (std::size_t gap = 0; gap < 4; ++gap) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(times[gap + 1] - times[gap]);
        EXPECT_GE(waited.count(), expected_ms[gap] - 2) << gap;
    }

    // An attach that stays up forgives the ones before it: its end is followed by an attach at
    // once, not after the 30 s the back-off has reached.
    mac->detach_after_replay(false);
    // The size check is needed as well, because the slot could still look connected from an
    // earlier attach.
    ASSERT_TRUE(wait_for(
        [&] { return mac->attach_times().size() > times.size() && opened->slot->is_connected(); }));
    // 300 ms are 15 s of session time, more than the 10 s after which an attach counts as a
    // success.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t steady = mac->attach_times().size();
    const auto detached = std::chrono::steady_clock::now();
    mac->detach(true);
    ASSERT_TRUE(wait_for([&] { return mac->attach_times().size() > steady; }));
    // The reached back-off of 30 s would take 600 ms here, so a limit of 300 ms tells an immediate
    // attach from a delayed one.
    EXPECT_LT(mac->attach_times().back() - detached, std::chrono::milliseconds(300));
    session->end();
}

TEST(RemoteSession, ADetachedTerminalIsReattachedWhileListedAndEndsThePaneWhenGone) {
    Folder folder;
    auto mac = std::make_shared<ScriptedMac>(0);
    auto session = scripted_session(folder, mac);
    ASSERT_TRUE(session);
    auto [sink, updates] = make_event_channel();
    auto opened = session->open_terminal(RemoteTarget{}, 80, 24, sink);
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(
        wait_for([&] { return mac->attach_times().size() == 1 && opened->slot->is_connected(); }));
    // Wait for the replay to pass the pump, so the detach counts as one after a shown screen.
    ASSERT_TRUE(wait_for([&] {
        // take_all() empties the queue, so updates that arrive before the replay are used up here
        // and cannot be looked at again.
        return std::ranges::any_of(updates.take_all(), [](const RemotePaneUpdate& update) {
            return update.get<RemotePaneUpdate::Replay>() != nullptr;
        });
    }));
    mac->detach(true);
    ASSERT_TRUE(
        wait_for([&] { return mac->attach_times().size() == 2 && opened->slot->is_connected(); }));
    // This time the terminal is no longer listed, so the session must end the pane instead of
    // attaching a third time.
    mac->detach(false);
    // Lives outside the condition because each round drains the queue: the end may be seen in one
    // round and the finished status in a later one.
    bool ended = false;
    ASSERT_TRUE(wait_for([&] {
        for (const RemotePaneUpdate& update : updates.take_all()) {
            ended = ended || update.get<RemotePaneUpdate::Ended>() != nullptr;
        }
        return ended && session->status().finished;
    }));
    EXPECT_TRUE(opened->slot->is_closed());
    // The pane was the session's last one, so its end finishes the session too, and the status
    // shows the text for an ended terminal.
    EXPECT_EQ(session->status().shown, model::TextKey::RemoteEnded);
    EXPECT_TRUE(session->status().phase.is<RemoteConnectionState::Ended>());
}

TEST(AttachTargets, TheTerminalEachTargetResolvesTo) {
    const std::vector<RemoteTerminalInfo> listed = {{"1", "t1", 80, 24}, {"2", "t2", 80, 24}};
    struct Row {
        RemoteTarget target;
        std::vector<RemoteTerminalInfo> listed;
        std::vector<std::string> in_use;
        std::optional<std::string> chosen;
    };
    // Terminal "1" is chosen for First even though another pane uses it, and a named terminal that
    // is still listed is kept in the same way. Use by other panes matters only when the named
    // terminal is gone: with "1" taken the choice is "2", with both taken there is none. New
    // matches no listed terminal, even when all are free.
    const Row rows[] = {
        {RemoteTarget{RemoteTarget::First{}}, listed, {"1"}, "1"},
        {RemoteTarget{RemoteTarget::First{}}, {}, {}, std::nullopt},
        {RemoteTarget{RemoteTarget::Terminal{"2"}}, listed, {"2"}, "2"},
        // Gone: the first listed terminal no other pane shows.
        {RemoteTarget{RemoteTarget::Terminal{"9"}}, listed, {"1"}, "2"},
        {RemoteTarget{RemoteTarget::Terminal{"9"}}, listed, {"1", "2"}, std::nullopt},
        {RemoteTarget{RemoteTarget::New{}}, listed, {}, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(detail::choose_terminal(row.target, row.listed, row.in_use), row.chosen)
            << row.target.debug_string();
    }
}

// Checks the fake itself, because the session tests rely on this order of events and on how a
// dropped connection looks.
TEST(FakePeers, AttachDeliversTheSizeAndSnapshotFirstAndADroppedRelayEndsEveryStream) {
    FakeMac mac("fp-1");
    mac.add_terminal();
    auto attached = mac.attach("1", 100, 30);
    ASSERT_TRUE(attached.has_value());
    auto resized = attached->events->receive();
    ASSERT_TRUE(resized.has_value());
    // Points into the received event, so resized has to live as long as size is used.
    const auto* size = std::get_if<AttachEvent::Resized>(&resized->value);
    ASSERT_TRUE(size != nullptr);
    EXPECT_EQ(size->cols, 100U);
    EXPECT_EQ(size->rows, 30U);
    auto replay = attached->events->receive();
    ASSERT_TRUE(replay.has_value());
    // A different kind of event here makes std::get throw, which fails the test.
    EXPECT_EQ(std::get<AttachEvent::Replay>(replay->value).bytes, "snapshot 1\r\n");
    auto missing = mac.attach("9", 80, 24);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "no terminal 9");
    mac.end_terminal_two(); // no terminal "2": nothing changes
    EXPECT_EQ(mac.list_workspaces()->size(), 1U);
    mac.drop_connection("relay restarted");
    auto ended = attached->events->receive();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(std::get<AttachEvent::Ended>(ended->value).message, "relay restarted");
    // After the drop the fake refuses new requests as well, so a session cannot go on using the
    // old connection.
    EXPECT_FALSE(mac.list_workspaces().has_value());
    EXPECT_FALSE(mac.open_terminal().has_value());
}

} // namespace
} // namespace korvan::app::smoke
