// The client end to end on this machine: the fake relay over wss with the run's certificate
// authority, and the fake daemon speaking the protocol from the Mac's side through our own
// transport.

#include <korvan/base/base64.hpp>
#include <korvan/base/thread.hpp>
#include <korvan/remote/client.hpp>
#include <korvan/remote/store.hpp>
#include <korvan/test/test_folder.hpp>
#include <korvan/transport/service/mux_codec.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <fake_daemon.hpp>
#include <fake_relay.hpp>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace korvan::remote {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using korvan::test::TestFolder;
using testing::FakeDaemon;
using transport::testing::FakeRelay;

// Leaves a fresh ticket file, as the core's mint does, and counts the calls.
class TicketFile final : public ConnectTicketSource {
public:
    // The path is fixed for the source's lifetime, so each call of fresh_ticket() writes the same
    // file again. That suits a client that deletes the file once it has read it: the next connect
    // finds a new one in the same place.
    explicit TicketFile(std::filesystem::path path) : path_(std::move(path)) {}
    base::Result<std::filesystem::path, RemoteError> fresh_ticket() override {
        // The count goes up before the file is written. Tests compare it before and after an
        // action to tell whether the client asked for a ticket at all; it is atomic because the
        // client may ask from a thread other than the one that reads it.
        ++calls;
        test::write_file(path_, "connect-ticket\n");
        return path_;
    }
    const std::filesystem::path& path() const { return path_; }
    std::atomic<int> calls{0};

private:
    std::filesystem::path path_;
};

// The thread names of this process as the kernel keeps them (15 bytes).
std::vector<std::string> thread_names() {
    // Linux lists each thread of a process as a numbered directory under /proc/self/task, and the
    // "comm" file inside holds its name and a line end, which getline drops.
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    // With no list to read the result is empty, which callers see as no thread of any name.
    if (!tasks) {
        return names;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        // A thread can end between the directory read and this open. The stream then fails and the
        // name stays empty, so an extra empty entry is added; it matches none of the names the
        // tests look for.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    ::closedir(tasks);
    return names;
}

// The comparison is exact, while the kernel keeps only 15 bytes of a name. A longer name must
// therefore be passed in the form the kernel holds, which is why callers run close_thread_name
// through base::os_thread_name first.
std::size_t threads_named(std::string_view name) {
    const auto names = thread_names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// The whole fixture of a test: relay, daemon, ticket source and a folder for the client's files.
// Tests declare it before their clients, so the clients are destroyed first and the destructor
// below then finds their closing already begun, with relay and daemon still up to answer it.
struct Loopback {
    // The relay's certificate comes from the run's own authority, so the client's TLS library has
    // to be pointed at that authority before the first connect. The variable belongs to the
    // process, and each fixture sets it to its own relay's file.
    Loopback() {
        ::setenv("SSL_CERT_FILE", relay.ca_file().c_str(), 1);
        tickets = std::make_shared<TicketFile>(folder / "connect-m1.ticket");
    }

    // Every call names the same identity folder, so what one connect pins there is found by the
    // next one in the same test. Without an invitation the connect depends on such a pin; with
    // one, the link is written to a file first, since the settings carry a path and not the text.
    ConnectSettings settings(std::optional<std::string> invitation = std::nullopt) {
        ConnectSettings s;
        s.identity_dir = folder / "remote";
        s.client_name = "PC test";
        s.relay_route = relay.route("relay+wss");
        s.relay_slot = "slot-1";
        if (invitation) {
            s.invitation = folder / "invite-m1.uri";
            // The line end after the link is part of the test: the client has to accept an
            // invitation file that ends with a newline.
            test::write_file(*s.invitation, *invitation + "\n");
        }
        s.connect_ticket = tickets;
        return s;
    }

    // Connects by invitation (pinning the daemon) and drops that client.
    void enrol() {
        // The client is local, so it is dropped when this function returns, and its close may
        // still be running when the test goes on. A failed assertion here leaves only enrol(), not
        // the test that called it.
        auto client = RemoteClient::connect(settings(daemon.invitation()));
        ASSERT_TRUE(client) << client.error().full_text();
    }

    // A dropped client closes on a thread of its own; the test waits for it, so that nothing of
    // one test is still running when the next begins or the process ends.
    ~Loopback() {
        // Members are destroyed after this body, so the relay and the daemon still serve while the
        // wait runs and the client can close in order. The result is ignored: after 8 seconds the
        // teardown goes on regardless.
        const std::string close_name = base::os_thread_name(close_thread_name);
        (void)FakeDaemon::wait_until(
            [&] {
                return threads_named(close_name) == 0 && threads_named(runtime_thread_name) == 0;
            },
            8000ms);
    }

    // The order of these members matters. The daemon takes a reference to the relay and must be
    // built after it and destroyed before it, and the folder has to outlast everything that keeps
    // files in it.
    TestFolder folder;
    // Without Nagle's delay, as a relay sends: the client's lanes then race one another as they
    // do over a real network.
    FakeRelay relay{{.tls = true, .no_delay = true}};
    FakeDaemon daemon{relay};
    std::shared_ptr<TicketFile> tickets;
};

// Collects up to `count` events and stops early when recv() fails, by time or because the channel
// has ended. The limit holds for each event, not for the whole call: two events may take almost 10
// seconds with the default. The result can be short, so callers check its size before indexing.
std::vector<AttachEvent> take(AttachEventReceiver& events, std::size_t count,
                              std::chrono::milliseconds limit = 5000ms) {
    std::vector<AttachEvent> taken;
    while (taken.size() < count) {
        auto event = events.recv(limit);
        if (!event) {
            break;
        }
        taken.push_back(std::move(*event));
    }
    return taken;
}

std::string text_of(const AttachEvent& event) {
    return {event.bytes.begin(), event.bytes.end()};
}

// One pass through the normal life of a client: enrolment, a second connect on the pinned key,
// listing, opening, attaching, input, resize and detach. The steps build on each other, so the
// surface numbers, request ids and session counts expected further down depend on what ran before.
TEST(Loopback, EnrolsByInvitationThenConnectsEnrolledListsOpensAttachesAndDetaches) {
    Loopback loop;
    // The daemon gives its first terminal surface 7, which is the "7" expected in the list later;
    // the terminal opened by the client then becomes "8".
    const std::uint64_t shell = loop.daemon.add_terminal("shell");
    {
        auto first = RemoteClient::connect(loop.settings(loop.daemon.invitation()));
        ASSERT_TRUE(first) << first.error().full_text();
        EXPECT_EQ(first->fingerprint(), loop.daemon.fingerprint());
        EXPECT_FALSE(first->is_closed());
    }
    // The dropped client closed in order, and the Mac saw it: the mux-control stream (the
    // client's first) finished on its three lanes, then the session-close notice.
    EXPECT_TRUE(FakeDaemon::wait_until([&] {
        return loop.daemon.finished_streams() == std::vector<std::uint64_t>{1} &&
               loop.daemon.session_closes() == 1;
    })) << ::testing::PrintToString(loop.daemon.finished_streams())
        << ", " << loop.daemon.session_closes();
    // The invitation pinned the Mac's key under its fingerprint and recorded the slot.
    const auto dir = loop.folder / "remote";
    EXPECT_EQ(lookup_slot(dir, "slot-1").value(), loop.daemon.fingerprint());
    EXPECT_EQ(lookup_known_daemon(dir, loop.daemon.fingerprint()).value(),
              loop.daemon.public_key());
    // The ticket was read once and its file deleted.
    EXPECT_EQ(loop.tickets->calls.load(), 1);
    EXPECT_FALSE(std::filesystem::exists(loop.tickets->path()));
    const auto lines = loop.daemon.lines();
    // Guards the two index accesses below, which would otherwise read past the end if the client
    // had sent less.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"cmd\":\"identify\",\"id\":1}\n");
    EXPECT_EQ(lines[1],
              "{\"cmd\":\"set-client-info\",\"name\":\"PC test\",\"kind\":\"korvan-windows\","
              "\"id\":2}\n");

    // No invitation now: the pinned key makes this an enrolled connect.
    auto client = RemoteClient::connect(loop.settings());
    ASSERT_TRUE(client) << client.error().full_text();
    // One session from the enrolment and one from this connect: the second client starts a session
    // of its own and does not take up the first one's.
    EXPECT_EQ(loop.daemon.sessions(), 2u);
    auto listed = client->list_workspaces();
    ASSERT_TRUE(listed) << listed.error().full_text();
    EXPECT_EQ(*listed, (std::vector<RemoteTerminalInfo>{{"7", "shell", 80, 24}}));
    // Request ids start again with each client. This one has already sent identify as 1 and
    // set-client-info as 2, so its first list is 3, although the daemon has by now seen ids 1 and
    // 2 from the earlier client too.
    EXPECT_EQ(loop.daemon.lines().back(), "{\"cmd\":\"list-workspaces\",\"id\":3}\n");
    auto opened = client->open_terminal();
    ASSERT_TRUE(opened) << opened.error().full_text();
    EXPECT_EQ(*opened, (RemoteTerminalInfo{"8", "Korvan", 80, 24}));

    auto attached = client->attach(std::to_string(shell), 100, 30);
    ASSERT_TRUE(attached) << attached.error().full_text();
    // The names are references into `attached`, not copies, so the receiver and the attachment
    // live as long as that variable.
    auto& [events, attachment] = *attached;
    // The Mac takes the initial size with the attach, and answers with its screen.
    auto initial = take(events, 2);
    ASSERT_EQ(initial.size(), 2u);
    EXPECT_EQ(initial[0], AttachEvent::resized(100, 30));
    EXPECT_EQ(text_of(initial[1]), "shell\r\n");

    ASSERT_TRUE(attachment.send_input("a"));
    // Waiting here keeps "a" apart from the input that follows, so the daemon's record must be
    // exactly one send command. "YQ==" is the base64 form of the single byte "a".
    ASSERT_TRUE(FakeDaemon::wait_until([&] { return !loop.daemon.inputs(shell).empty(); }));
    EXPECT_EQ(loop.daemon.inputs(shell), std::vector<std::string>{"YQ=="});
    // Empty input is accepted but must not show up as an echo. If it gave an event of its own,
    // that event would use up one of the five places taken below, and with one echo per input the
    // "e" would be missing.
    ASSERT_TRUE(attachment.send_input(""));
    for (const char* input : {"b", "c", "d", "e"}) {
        ASSERT_TRUE(attachment.send_input(input));
    }
    std::string echoed;
    for (const auto& event : take(events, 5)) {
        EXPECT_EQ(event.kind, AttachEvent::Kind::Output) << debug_string(event);
        echoed += text_of(event);
    }
    EXPECT_EQ(echoed, "abcde");

    ASSERT_TRUE(attachment.resize(120, 40));
    // The resize brings two events, of which only the size is checked. The second must still be
    // taken, or the recv() further down would return it in place of the detached event.
    auto resized = take(events, 2);
    ASSERT_EQ(resized.size(), 2u);
    EXPECT_EQ(resized[0], AttachEvent::resized(120, 40));

    loop.daemon.send_event(shell, Value{{"event", "detached"}});
    auto last = events.recv(5000ms);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, AttachEvent::detached());
    // Once the last event has been read the channel is over, and recv() reports Disconnected as an
    // error instead of running out its 5 seconds. Readers can rely on this to end their loops.
    EXPECT_EQ(events.recv(5000ms).error(), AttachEventReceiver::RecvError::Disconnected);
    EXPECT_FALSE(attachment.is_connected());
    EXPECT_EQ(attachment.send_input("x").error().message, "the remote terminal is not connected");
    // The grid is checked before the connection: this attachment has already ended, yet a zero
    // column count gives the grid's error and not "not connected".
    EXPECT_EQ(attachment.resize(0, 1).error().message, "resize needs a non-empty grid");
    // The client stays usable after an attachment ends.
    EXPECT_TRUE(client->list_workspaces());
}

// Covers a daemon that does not list "attach-initial-size". The client then has to attach first
// and send the wanted size as a request of its own, so the view sees the terminal's old size
// before the new one.
TEST(Loopback, AMacWithoutInitialSizeGetsAResizeAfterTheAttach) {
    Loopback loop;
    loop.enrol();
    // The feature is looked up when the attach stream identifies the daemon, so the switch has to
    // be off before attach() is called.
    loop.daemon.set_attach_initial_size(false);
    const std::uint64_t shell = loop.daemon.add_terminal("shell", 80, 24);
    auto client = RemoteClient::connect(loop.settings());
    ASSERT_TRUE(client) << client.error().full_text();
    auto attached = client->attach(std::to_string(shell), 90, 20);
    ASSERT_TRUE(attached) << attached.error().full_text();
    auto events = take(attached->events, 4);
    // Each of the two sizes is followed by one more event. The sizes are therefore at 0 and 2:
    // first the terminal's own 80 by 24, then the 90 by 20 the client asked for.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], AttachEvent::resized(80, 24));
    EXPECT_EQ(events[2], AttachEvent::resized(90, 20));
    const auto lines = loop.daemon.lines();
    // lines() holds what both clients sent on all their streams, so the test searches instead of
    // using positions. Ids count per stream: identify is 1 on the attach stream, the attach is 2
    // and the resize 3. The attach carries no cols or rows here, and the exact match would fail if
    // it did.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "{\"cmd\":\"attach-surface\",\"surface\":7,\"id\":2}\n"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "{\"cmd\":\"resize-surface\",\"surface\":7,\"cols\":90,\"rows\":20,"
                        "\"id\":3}\n"),
              lines.end());
}

// Dropping an attachment is an orderly end, not a cut. Input accepted before the drop must still
// reach the Mac, and the stream finishes after it.
TEST(Loopback, ADroppedAttachmentWritesWhatWasQueuedThenFinishes) {
    Loopback loop;
    loop.enrol();
    const std::uint64_t shell = loop.daemon.add_terminal("shell");
    auto client = RemoteClient::connect(loop.settings());
    ASSERT_TRUE(client) << client.error().full_text();
    {
        auto attached = client->attach(std::to_string(shell), 80, 24);
        ASSERT_TRUE(attached) << attached.error().full_text();
        // Nothing waits between these calls or before the scope closes, so some of the text can
        // still be in the client's queue when the attachment goes.
        for (const char* input : {"one ", "two ", "three"}) {
            ASSERT_TRUE(attached->attachment.send_input(input));
        }
    }
    // The wait is for the stream to end and not for the bytes. Input missing at that point can no
    // longer arrive, so the comparison below shows that the finish did not overtake it.
    ASSERT_TRUE(FakeDaemon::wait_until([&] { return loop.daemon.attached(shell) == 0; }));
    EXPECT_EQ(loop.daemon.input_bytes(shell), "one two three");
}

// None of these connects may succeed, and none may leave a pin. The later checks for absent files
// hold only because of that, so a case that enrols would have to go after them or use a fixture of
// its own.
TEST(Loopback, RefusedConnectsNameTheirReason) {
    Loopback loop;
    // Not enrolled, and no invitation.
    auto unenrolled = RemoteClient::connect(loop.settings());
    ASSERT_FALSE(unenrolled);
    EXPECT_EQ(unenrolled.error().message,
              "this PC is not enrolled with that Mac; request access again");
    EXPECT_EQ(unenrolled.error().refusal, RemoteError::Refusal::NeedsPairing);
    // An invitation that has expired before it is read.
    auto expired = RemoteClient::connect(loop.settings(loop.daemon.invitation(-10s)));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().message, "invalid invitation: invitation inv-1 is expired");
    EXPECT_EQ(expired.error().refusal, RemoteError::Refusal::None);
    // Both refusals so far were made from local files alone: the client had not yet asked for a
    // ticket, so none was used up on a connect that could not work.
    EXPECT_EQ(loop.tickets->calls.load(), 0);

    // An invitation naming another key than the one the Mac presents: the Part's text, with
    // both fingerprints, and nothing pinned.
    const auto other = transport::StaticKeypair::generate().value().public_key;
    auto forged = RemoteClient::connect(loop.settings(loop.daemon.invitation(300s, other)));
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().message, "the Mac's key does not match the paired key");
    ASSERT_EQ(forged.error().causes.size(), 1u);
    EXPECT_NE(forged.error().causes[0].find(transport::key_fingerprint(other)), std::string::npos);
    EXPECT_NE(forged.error().causes[0].find(loop.daemon.fingerprint()), std::string::npos);
    // The lookup itself has to succeed, and value() unwraps that; what must be false is the
    // optional inside it, meaning that no daemon is recorded for the slot.
    EXPECT_FALSE(lookup_slot(loop.folder / "remote", "slot-1").value());
    EXPECT_EQ(forged.error().refusal, RemoteError::Refusal::None);

    // The Mac presents the key its invitation names, but the link saved another: refused before
    // anything of that key is pinned, with the key it presented.
    auto stranger = loop.settings(loop.daemon.invitation());
    // Here the invitation and the daemon agree, and the only disagreement is with the fingerprint
    // in the settings. That gives the KeyMismatch refusal together with the presented fingerprint,
    // while the forged invitation above gives the same message with no refusal kind.
    stranger.daemon_fingerprint = transport::key_fingerprint(other);
    auto mismatched = RemoteClient::connect(std::move(stranger));
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().message, "the Mac's key does not match the paired key");
    EXPECT_EQ(mismatched.error().refusal, RemoteError::Refusal::KeyMismatch);
    EXPECT_EQ(mismatched.error().presented_fingerprint, loop.daemon.fingerprint());
    EXPECT_FALSE(std::filesystem::exists(loop.folder / "remote" / known_daemons_file_name));
    EXPECT_FALSE(std::filesystem::exists(loop.folder / "remote" / slots_file_name));

    // A slot that the relay refuses.
    auto settings = loop.settings();
    // A slot made only of blanks counts as empty, so it is refused by its content and not just by
    // its length.
    settings.relay_slot = "   ";
    EXPECT_EQ(RemoteClient::connect(settings).error().message, "relay slot is empty");
}

// The invitation file is read no further than the parser could take, and only a regular file
// is read at all: a pipe in its place cannot hold the connect.
TEST(Loopback, AnInvitationFileIsReadWithinItsCap) {
    Loopback loop;
    const std::filesystem::path invitation = loop.folder / "invite-m1.uri";
    // Errors from reading the file share this beginning, while errors from parsing start with
    // "invalid invitation: ". The two texts tell the cases below apart.
    const std::string unreadable = "could not read the invitation " + invitation.string() + ": ";
    auto settings = loop.settings();
    settings.invitation = invitation;

    // Past the cap, however much more follows.
    test::write_file(invitation, "zarn://enroll/" + std::string(64 * 1024, 'A'));
    auto large = RemoteClient::connect(settings);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().full_text(), unreadable + "the file is larger than 16400 bytes");

    // The longest invitation the parser takes, with a line end, is read whole.
    test::write_file(invitation, "zarn://enroll/" + std::string(16384, 'A') + "\r\n");
    // This one is 14 + 16384 + 2 = 16400 bytes with its "\r\n", exactly the cap. It must get past
    // the reader and fail in the parser, which the beginning of the message shows; one byte less
    // of cap would turn it into the error above.
    auto longest = RemoteClient::connect(settings);
    ASSERT_FALSE(longest);
    EXPECT_TRUE(longest.error().message.starts_with("invalid invitation: "))
        << longest.error().message;

    // mkfifo fails when the path already exists, so the earlier file has to go first.
    std::filesystem::remove(invitation);
    ASSERT_EQ(::mkfifo(invitation.c_str(), 0600), 0);
    // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody
    // does here. The time is taken so that a client that opens the path before checking its type
    // would show up as a hang or a late return.
    const auto started = std::chrono::steady_clock::now();
    auto pipe = RemoteClient::connect(settings);
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().full_text(), unreadable + "not a regular file");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(loop.tickets->calls.load(), 0);
}

// The secure handshake succeeds but the service stream is never answered. The connect must then
// fail within its request limit, and the pin made in between must survive, so that a later connect
// can do without a new invitation.
TEST(Loopback, AMacThatNeverOpensItsServiceFailsTheConnectInBoundsAndKeepsThePin) {
    Loopback loop;
    loop.daemon.set_mute(true);
    auto settings = loop.settings(loop.daemon.invitation());
    // The limit also appears in the expected message as "1s", so the two have to be changed
    // together.
    settings.limits.request = 1s;
    const auto started = std::chrono::steady_clock::now();
    auto client = RemoteClient::connect(std::move(settings));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message,
              "could not open the Mac's terminal service: the Mac did not answer in 1s");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The key was checked before anything was pinned, and the pin stays.
    EXPECT_EQ(lookup_slot(loop.folder / "remote", "slot-1").value(), loop.daemon.fingerprint());
}

// A refusal, a silent attach and a silent request are run one after another on the same client.
// Each may fail only its own call: the list at the end needs the connection to have come through
// all three.
TEST(Loopback, AttachRefusalsAndAMuteMacKeepToTheirLimits) {
    Loopback loop;
    loop.enrol();
    const std::uint64_t shell = loop.daemon.add_terminal("shell");
    auto settings = loop.settings();
    // The attach and the plain request have limits of their own, and both are shortened. Run one
    // after the other they take about 2 seconds against the mute daemon, which leaves room under
    // the 5 second check.
    settings.limits.request = 1s;
    settings.limits.attach = 1s;
    auto client = RemoteClient::connect(std::move(settings));
    ASSERT_TRUE(client) << client.error().full_text();

    loop.daemon.set_refuse_attach("no such surface");
    auto refused = client->attach(std::to_string(shell), 80, 24);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the Mac refused the attach: no such surface");
    loop.daemon.set_refuse_attach(std::nullopt);

    loop.daemon.set_mute(true);
    const auto started = std::chrono::steady_clock::now();
    auto silent = client->attach(std::to_string(shell), 80, 24);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message, "attaching to the remote terminal timed out");
    auto unanswered = client->list_workspaces();
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error().message, "the Mac did not answer in 1s");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // Answers again: a late answer to an abandoned request is not taken for the next one.
    loop.daemon.set_mute(false);
    auto listed = client->list_workspaces();
    ASSERT_TRUE(listed) << listed.error().full_text();
    EXPECT_EQ(listed->size(), 1u);
}

// Every attach ends with exactly one last event, whatever ends it.
TEST(Loopback, EveryWayAnAttachEndsGivesOneLastEvent) {
    Loopback loop;
    loop.enrol();
    auto client = RemoteClient::connect(loop.settings());
    ASSERT_TRUE(client) << client.error().full_text();

    using transport::Lane;
    // Builds one packet of a mux line by hand, so that a case can choose the line number, the
    // part's index and the number of parts freely, including combinations a correct sender would
    // not produce.
    auto packet = [](std::uint64_t line, std::uint32_t index, std::uint32_t count,
                     std::string_view payload) {
        return transport::write_mux_line_packet(
            line, index, count,
            std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    };
    struct Case {
        std::string name;
        std::function<void(FakeDaemon&, std::uint64_t)> act;
        AttachEvent last;
        bool prefix = false; // `last.message` is a prefix of the text
    };
    // Each case acts on the daemon's end of a stream that is already attached, and names the one
    // last event the client must report for it. Faults in the data give an Ended event with a
    // text; an orderly finish and a "detached" event both give Detached.
    const std::vector<Case> cases = {
        {"detached event",
         [](FakeDaemon& d, std::uint64_t s) {
             d.send_event(s, Value{{"event", "detached"}});
         },
         AttachEvent::detached()},
        {"unknown event, then detached",
         [](FakeDaemon& d, std::uint64_t s) {
             // Neither an event of unknown name nor an answer to a request that was not made may
             // end the stream. If one did, the last event would not be the Detached that follows.
             d.send_event(s, Value{{"event", "later"}});
             d.send_line(s, "{\"id\":99,\"ok\":true}\n");
             d.send_event(s, Value{{"event", "detached"}});
         },
         AttachEvent::detached()},
        {"finish", [](FakeDaemon& d, std::uint64_t s) { d.finish_attach(s); },
         AttachEvent::detached()},
        {"overflow",
         [](FakeDaemon& d, std::uint64_t s) {
             d.send_event(s, Value{{"event", "overflow"}});
         },
         AttachEvent::ended("attach stream overflowed")},
        {"reset", [](FakeDaemon& d, std::uint64_t s) { d.reset_attach(s); },
         AttachEvent::ended("service stream was reset: remote peer reset the stream")},
        {"non-JSON line", [](FakeDaemon& d, std::uint64_t s) { d.send_line(s, "nope\n"); },
         AttachEvent::ended("daemon sent a non-JSON mux line: "), true},
        {"size out of range",
         [](FakeDaemon& d, std::uint64_t s) {
             // 70000 does not fit the 16 bits a terminal size has; cut down to them it would
             // become 4464 and pass for a valid width.
             d.send_event(s, Value{{"event", "resized"}, {"cols", 70000}, {"rows", 24}});
         },
         AttachEvent::ended("attach event has no valid cols")},
        {"data not a string",
         [](FakeDaemon& d, std::uint64_t s) {
             d.send_event(s, Value{{"event", "output"}, {"data", 5}});
         },
         AttachEvent::ended("attach event field data is not a string")},
        {"data not padded",
         [](FakeDaemon& d, std::uint64_t s) {
             // "YQ" would decode to "a" if missing padding were tolerated. The client wants the
             // full "YQ==" and ends the stream otherwise.
             d.send_event(s, Value{{"event", "output"}, {"data", "YQ"}});
         },
         AttachEvent::ended("attach event field data is not base64: "), true},
        {"short packet",
         [](FakeDaemon& d, std::uint64_t s) {
             d.send_packet(s, Lane::Interactive, transport::Bytes::copy_of("ZRNL"));
         },
         AttachEvent::ended("invalid mux line packet")},
        {"wrong magic",
         [&](FakeDaemon& d, std::uint64_t s) {
             // A valid packet is built first and then only its first byte is changed, so nothing
             // but the magic can be the reason for the refusal. The text is copied into a string
             // because the change is made in place.
             auto bytes = packet(90, 0, 1, "{}\n");
             std::string text(bytes.text());
             text[0] = 'X';
             d.send_packet(s, Lane::Interactive, transport::Bytes::copy_of(text));
         },
         AttachEvent::ended("invalid mux line packet")},
        {"index not below count",
         [&](FakeDaemon& d, std::uint64_t s) {
             // Indexes count from 0, so a line of one part has only index 0.
             d.send_packet(s, Lane::Interactive, packet(90, 1, 1, "{}\n"));
         },
         AttachEvent::ended("invalid mux line packet")},
        {"count 684",
         [&](FakeDaemon& d, std::uint64_t s) {
             // Index and payload are acceptable here, and just this one part is sent. The error
             // must therefore come from the count itself, on the first packet, without waiting for
             // more parts.
             d.send_packet(s, Lane::Interactive, packet(90, 0, 684, "{"));
         },
         AttachEvent::ended("invalid mux line packet")},
        {"lane switch mid-line",
         [&](FakeDaemon& d, std::uint64_t s) {
             // Joined together, the two halves are a complete "detached" event. A reader that did
             // not tie a line to its lane would end with Detached here instead of the error.
             d.send_packet(s, Lane::Interactive, packet(90, 0, 2, "{\"event\":"));
             d.send_packet(s, Lane::Bulk, packet(90, 1, 2, "\"detached\"}\n"));
         },
         AttachEvent::ended("invalid mux line packet")},
        {"repeated part",
         [&](FakeDaemon& d, std::uint64_t s) {
             // After part 0 the line needs part 1; the same part again is refused, not skipped as
             // a duplicate.
             d.send_packet(s, Lane::Interactive, packet(90, 0, 2, "{\"event\":"));
             d.send_packet(s, Lane::Interactive, packet(90, 0, 2, "{\"event\":"));
         },
         AttachEvent::ended("invalid mux line packet")},
        {"interleaved lines, then detached",
         [&](FakeDaemon& d, std::uint64_t s) {
             d.send_packet(s, Lane::Interactive, packet(90, 0, 2, "{\"event\":\"output\","));
             d.send_packet(s, Lane::Interactive, packet(91, 0, 2, "{\"event\":"));
             d.send_packet(s, Lane::Interactive, packet(90, 1, 2, "\"data\":\"YQ==\"}\n"));
             d.send_packet(s, Lane::Interactive, packet(91, 1, 2, "\"detached\"}\n"));
         },
         AttachEvent::detached()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A terminal of its own for each case keeps them apart, as the daemon sends to every
        // stream attached to a surface.
        const std::uint64_t surface = loop.daemon.add_terminal(c.name);
        auto attached = client->attach(std::to_string(surface), 80, 24);
        ASSERT_TRUE(attached) << attached.error().full_text();
        // The attach itself gives a size and a screen. They are taken first, so that `seen` holds
        // just what the case caused.
        ASSERT_EQ(take(attached->events, 2).size(), 2u);
        c.act(loop.daemon, surface);
        std::vector<AttachEvent> seen;
        // Reads until the channel reports its end. A recv() that merely ran out of time also
        // leaves the loop, but fails the check on the error, so a stream that never ends is not
        // mistaken for one that did.
        for (;;) {
            auto event = attached->events.recv(5000ms);
            if (!event) {
                EXPECT_EQ(event.error(), AttachEventReceiver::RecvError::Disconnected);
                break;
            }
            seen.push_back(std::move(*event));
        }
        ASSERT_FALSE(seen.empty());
        const AttachEvent& last = seen.back();
        if (c.prefix) {
            EXPECT_EQ(last.kind, c.last.kind) << debug_string(last);
            EXPECT_EQ(last.message.rfind(c.last.message, 0), 0u) << debug_string(last);
        } else {
            EXPECT_EQ(last, c.last) << debug_string(last);
        }
        // Written as i + 1 < size() so that it stays right for a single event; the last one is
        // left out, and none before it may claim to be last.
        for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
            EXPECT_FALSE(seen[i].is_last()) << debug_string(seen[i]);
        }
        EXPECT_FALSE(attached->attachment.is_connected());
        // A fault on one attach stream must stay there: the same client serves all the cases in
        // turn.
        EXPECT_FALSE(client->is_closed());
    }
}

// Input is typed steadily while the circuits are cut twice. The session has to carry on over new
// circuits with each byte delivered once and in order, both ways, and neither the client nor the
// attachment may report an end.
TEST(Loopback, CircuitsKilledMidStreamReconnectWithAFreshTicketAndLoseNothing) {
    Loopback loop;
    loop.enrol();
    const std::uint64_t shell = loop.daemon.add_terminal("shell");
    auto client = RemoteClient::connect(loop.settings());
    ASSERT_TRUE(client) << client.error().full_text();
    auto attached = client->attach(std::to_string(shell), 80, 24);
    ASSERT_TRUE(attached) << attached.error().full_text();
    ASSERT_EQ(take(attached->events, 2).size(), 2u);
    // Enrolling and connecting have already used tickets and circuits, so the checks at the end
    // compare with these starting values and not with zero.
    const int tickets_before = loop.tickets->calls.load();
    const std::size_t circuits_before = loop.daemon.circuits();
    // The first allocations after the kill find the relay's control socket closing, so the
    // reconnection opens the relay afresh, which must read a new ticket.
    auto refusals = std::make_shared<std::atomic<int>>(0);
    // The handler holds the counter by shared pointer because the relay may still call it while
    // the fixture is torn down, after this test's other locals are gone.
    loop.relay.on_connect = [refusals](const transport::RelayControl::Connect& connect, int index) {
        if (refusals->load() > 0) {
            refusals->fetch_sub(1);
            return std::vector{transport::testing::RelayAction::close()};
        }
        // Once the refusals are used up the handler grants the circuit itself, repeating the lane
        // and generation of the request and taking the relay's index for a distinct circuit name.
        return std::vector{transport::testing::RelayAction::send(transport::RelayControl{
            transport::RelayControl::Allocated{"circuit-" + std::to_string(index), connect.lane,
                                               connect.generation,
                                               base::SecretString("join-ticket")}})};
    };

    std::string sent;
    std::string echoed;
    for (int i = 0; i < 60; ++i) {
        // Each input has its own number and an end mark, as in "k0;k1;k2;", so a piece lost,
        // repeated or out of order changes the joined text.
        const std::string input = "k" + std::to_string(i) + ";";
        ASSERT_TRUE(attached->attachment.send_input(input)) << i;
        sent += input;
        if (i == 15) {
            // The refusals must be set before the kill. The other way round, a quick reconnection
            // could get its circuits on the old relay connection and never need a new ticket.
            refusals->store(2);
            loop.daemon.kill_circuits();
        }
        if (i == 40) {
            // Once the first reconnection has brought new circuits up, kill those too.
            EXPECT_TRUE(FakeDaemon::wait_until(
                [&] { return loop.daemon.circuits() >= circuits_before + 3; }, 10000ms));
            loop.daemon.kill_circuits();
        }
        // The pause spreads the typing out, so that input falls before, during and after the
        // outages instead of all being queued at once.
        std::this_thread::sleep_for(2ms);
        if (i % 5 == 0) {
            while (auto event = attached->events.try_recv()) {
                echoed += text_of(*event);
            }
        }
    }
    // The wait ends at "at least as many" bytes, not at equality, so input delivered twice still
    // ends it and then fails the exact comparison.
    EXPECT_TRUE(FakeDaemon::wait_until(
        [&] { return loop.daemon.input_bytes(shell).size() >= sent.size(); }, 20000ms));
    EXPECT_EQ(loop.daemon.input_bytes(shell), sent);
    while (echoed.size() < sent.size()) {
        auto event = attached->events.recv(10000ms);
        if (!event) {
            break;
        }
        EXPECT_EQ(event->kind, AttachEvent::Kind::Output) << debug_string(*event);
        echoed += text_of(*event);
    }
    EXPECT_EQ(echoed, sent);
    // New circuits, and a ticket read afresh for the relay opened again.
    EXPECT_GT(loop.daemon.circuits(), circuits_before);
    EXPECT_GT(loop.tickets->calls.load(), tickets_before);
    EXPECT_FALSE(client->is_closed());
    EXPECT_TRUE(attached->attachment.is_connected());
    EXPECT_TRUE(client->list_workspaces());
}

// A view that stops reading holds the pump back: the client's queue stays at its budget (plus
// the line that filled it) while the Mac floods, and once reading resumes every byte arrives in
// order, once, followed by the one last event. A view that goes while the pump waits releases it.
TEST(Loopback, ASlowViewHoldsThePumpAtItsBudgetAndLosesNothing) {
    Loopback loop;
    loop.enrol();
    const std::uint64_t shell = loop.daemon.add_terminal("shell");
    auto client = RemoteClient::connect(loop.settings());
    ASSERT_TRUE(client) << client.error().full_text();

    constexpr std::size_t chunk = 64 * 1024;
    // Well over the budget, and within what the transport itself buffers for a stalled stream.
    constexpr std::size_t total = 16 * 1024 * 1024;
    std::string flood(total, '\0');
    for (std::size_t i = 0; i < total; ++i) {
        // Gives printable characters from '!' to 'z'. Byte j of chunk n has the offset (7j + 23n)
        // % 90, so chunk 0 begins with '!' and chunk 1 with '8'. Only chunks 90 apart are alike,
        // and a swapped, lost or repeated neighbour shows in the comparison.
        flood[i] = static_cast<char>('!' + (i * 7 + i / chunk) % 90);
    }
    auto send_flood = [&](std::uint64_t surface, std::size_t size) {
        // Each event carries one whole chunk, encoded as the daemon's output is on the wire.
        // `size` has to be a multiple of the chunk and at most `total`, or the last span would go
        // past what was asked for or past the end of the buffer.
        for (std::size_t at = 0; at < size; at += chunk) {
            Value event = Value::object();
            event["event"] = "output";
            event["data"] = base::base64_encode(
                std::span(reinterpret_cast<const std::uint8_t*>(flood.data()) + at, chunk),
                base::base64_standard);
            loop.daemon.send_event(surface, std::move(event));
        }
    };
    // The pump may add an event while the queue is still under the budget, so the queue can exceed
    // it by one event but no more. The overshoot is measured with the queue's own cost function,
    // not with the bare chunk size.
    const std::size_t bound =
        attach_event_budget +
        detail::event_cost(AttachEvent::output(std::vector<std::uint8_t>(chunk)));

    {
        auto attached = client->attach(std::to_string(shell), 80, 24);
        ASSERT_TRUE(attached) << attached.error().full_text();
        ASSERT_EQ(take(attached->events, 2).size(), 2u);
        send_flood(shell, total);
        ASSERT_TRUE(FakeDaemon::wait_until(
            [&] { return attached->events.queued_bytes() >= attach_event_budget; }));
        // Reaching the budget does not show that the queue stops there, so its size is sampled for
        // another quarter of a second, with nothing reading and most of the flood possibly still
        // to come.
        std::size_t most = 0;
        for (int i = 0; i < 25; ++i) {
            most = std::max(most, attached->events.queued_bytes());
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_LE(most, bound);
        // The daemon finishes while the view is still not reading. The end must wait its turn
        // behind the output and may not overtake or cut it.
        loop.daemon.finish_attach(shell);

        std::string received;
        received.reserve(total);
        std::vector<AttachEvent> lasts;
        for (;;) {
            auto event = attached->events.recv(5000ms);
            if (!event) {
                EXPECT_EQ(event.error(), AttachEventReceiver::RecvError::Disconnected);
                break;
            }
            if (event->is_last()) {
                lasts.push_back(std::move(*event));
            } else {
                ASSERT_EQ(event->kind, AttachEvent::Kind::Output) << debug_string(*event);
                ASSERT_TRUE(lasts.empty()) << "output after the last event";
                received.append(text_of(*event));
            }
        }
        EXPECT_EQ(received.size(), total);
        // Compared inside EXPECT_TRUE so that a failure prints this short text and not two strings
        // of 16 MiB.
        EXPECT_TRUE(received == flood) << "the output arrived changed, reordered or repeated";
        ASSERT_EQ(lasts.size(), 1u);
        EXPECT_EQ(lasts[0], AttachEvent::detached()) << debug_string(lasts[0]);
    }

    // The view goes while the pump waits for room: the attach ends and the client stays usable.
    auto attached = client->attach(std::to_string(shell), 80, 24);
    ASSERT_TRUE(attached) << attached.error().full_text();
    ASSERT_EQ(take(attached->events, 2).size(), 2u);
    send_flood(shell, 2 * attach_event_budget);
    ASSERT_TRUE(FakeDaemon::wait_until(
        [&] { return attached->events.queued_bytes() >= attach_event_budget; }));
    // Shows that the attachment is still up while the pump waits, so the end seen next comes from
    // dropping the receiver alone; the attachment object itself stays alive.
    EXPECT_TRUE(attached->attachment.is_connected());
    { AttachEventReceiver gone = std::move(attached->events); }
    EXPECT_TRUE(FakeDaemon::wait_until([&] { return !attached->attachment.is_connected(); }));
    EXPECT_FALSE(client->is_closed());
    EXPECT_TRUE(client->list_workspaces());

    // The connection ends while the pump waits: it ends at once, and its last event comes after
    // the output it had queued.
    auto waiting = client->attach(std::to_string(shell), 80, 24);
    ASSERT_TRUE(waiting) << waiting.error().full_text();
    ASSERT_EQ(take(waiting->events, 2).size(), 2u);
    send_flood(shell, 2 * attach_event_budget);
    ASSERT_TRUE(FakeDaemon::wait_until(
        [&] { return waiting->events.queued_bytes() >= attach_event_budget; }));
    // The session must be forgotten before the circuits go, or the client could resume it and the
    // attachment would not end.
    loop.daemon.set_forget_sessions(true);
    loop.daemon.kill_circuits();
    // Nothing is read during this wait. The attachment has to end although its queue is full, so
    // the waiting pump must be woken by the end of the connection and not only by room in the
    // queue.
    ASSERT_TRUE(
        FakeDaemon::wait_until([&] { return !waiting->attachment.is_connected(); }, 10000ms));
    std::string kept;
    std::vector<AttachEvent> lasts;
    while (auto event = waiting->events.recv(5000ms)) {
        if (event->is_last()) {
            lasts.push_back(std::move(*event));
        } else {
            ASSERT_TRUE(lasts.empty()) << "output after the last event";
            kept.append(text_of(*event));
        }
    }
    // How much of the flood was queued at the cut is not fixed, so only a lower bound is asked
    // for. What did arrive must be the beginning of the flood without a gap, which the next line
    // checks.
    EXPECT_GE(kept.size(), attach_event_budget / 2);
    EXPECT_TRUE(kept == std::string_view(flood).substr(0, kept.size()));
    ASSERT_EQ(lasts.size(), 1u);
    EXPECT_EQ(lasts[0].kind, AttachEvent::Kind::Ended) << debug_string(lasts[0]);
}

// Input the Mac does not take waits in the attachment's queue only up to the input budget: past
// it, input is refused at once with its own text, and taken again once the writer has sent what
// was waiting. Nothing accepted is lost.
TEST(Loopback, AWriterThatCannotSendHoldsInputAtItsBudgetThenRefusesUntilItCatchesUp) {
    Loopback loop;
    loop.enrol();
    const std::uint64_t shell = loop.daemon.add_terminal("shell");
    auto settings = loop.settings();
    settings.limits.input_budget = 1024 * 1024;
    auto client = RemoteClient::connect(std::move(settings));
    ASSERT_TRUE(client) << client.error().full_text();
    auto attached = client->attach(std::to_string(shell), 80, 24);
    ASSERT_TRUE(attached) << attached.error().full_text();
    // The Mac echoes input as output; read it, so that only the input side is held.
    std::atomic<bool> reading{true};
    // The short limit lets the reader notice the flag soon after it is cleared, even when no event
    // comes.
    std::thread reader([&] {
        while (reading.load()) {
            (void)attached->events.recv(20ms);
        }
    });

    // Stalling keeps the circuits open but lets nothing through, so the client sees no loss and
    // starts no reconnection; its output simply backs up.
    for (const auto& circuit : loop.relay.live_circuits()) {
        loop.relay.stall_circuit(circuit.circuit, true);
    }
    constexpr std::size_t chunk = 64 * 1024;
    std::string sent;
    std::optional<RemoteError> refusal;
    // Far more than the transport holds for a stalled path plus the budget.
    for (int piece = 0; piece < 1024 && !refusal; ++piece) {
        // Pieces differ by letter from 'a' to 'z' and start over after 26. The loop stops at the
        // first refusal, or after 1024 pieces of 64 KiB, 64 MiB in all, if none comes.
        const std::string input(chunk, static_cast<char>('a' + piece % 26));
        if (auto queued = attached->attachment.send_input(input); queued) {
            // Only accepted pieces are added, so `sent` is exactly what the daemon must receive.
            // Adding the refused one would make the final comparison fail.
            sent += input;
        } else {
            refusal = queued.error();
        }
    }
    ASSERT_TRUE(refusal) << sent.size() << " bytes queued without a refusal";
    EXPECT_EQ(refusal->refusal, RemoteError::Refusal::InputBacklog);
    EXPECT_EQ(refusal->message, input_backlog_text);
    ASSERT_EQ(refusal->causes.size(), 1u);
    EXPECT_TRUE(refusal->causes[0].ends_with("bytes are still waiting to be sent"))
        << refusal->causes[0];
    // The refusal takes nothing: the attachment is still up, and the refused piece never goes.
    EXPECT_TRUE(attached->attachment.is_connected());

    for (const auto& circuit : loop.relay.live_circuits()) {
        loop.relay.stall_circuit(circuit.circuit, false);
    }
    ASSERT_TRUE(FakeDaemon::wait_until(
        [&] { return loop.daemon.input_bytes(shell).size() >= sent.size(); }, 20000ms))
        << loop.daemon.input_bytes(shell).size() << " of " << sent.size();
    EXPECT_TRUE(loop.daemon.input_bytes(shell) == sent) << "accepted input was changed or lost";
    // With the backlog gone, new input is taken again: a refusal is a state of the queue and does
    // not end the attachment.
    ASSERT_TRUE(attached->attachment.send_input("after"));
    EXPECT_TRUE(FakeDaemon::wait_until(
        [&] { return loop.daemon.input_bytes(shell).ends_with("after"); }, 10000ms));
    // The reader uses the receiver inside `attached`, so it has to be stopped and joined before
    // that variable is destroyed.
    reading.store(false);
    reader.join();
}

// A client stopped by one holder ends the calls other threads have under way at once, instead of
// leaving them to their own limits against a Mac that does not answer.
TEST(Loopback, StoppingAClientEndsTheCallsUnderWayAtOnce) {
    Loopback loop;
    loop.enrol();
    const std::uint64_t shell = loop.daemon.add_terminal("shell");
    auto client = RemoteClient::connect(loop.settings());
    ASSERT_TRUE(client) << client.error().full_text();
    // Muted only after the connect, which needs its answers. Both calls below then wait for
    // replies that do not come.
    loop.daemon.set_mute(true);
    // The optionals give the threads a place to put results that do not exist yet. They are read
    // only after both joins, which makes the writes visible to this thread.
    std::optional<RemoteResult<std::vector<RemoteTerminalInfo>>> listed;
    std::optional<RemoteResult<Attached>> attached;
    std::thread lister([&] { listed = client->list_workspaces(); });
    std::thread attacher([&] { attached = client->attach(std::to_string(shell), 80, 24); });
    // Gives both threads time to get into their calls. Stopping sooner could test calls made on a
    // client that is already closed, which is the separate check at the end.
    std::this_thread::sleep_for(300ms);
    const auto stopped = std::chrono::steady_clock::now();
    client->stop();
    lister.join();
    attacher.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
    ASSERT_TRUE(listed && attached);
    ASSERT_FALSE(*listed);
    EXPECT_EQ(listed->error().message, "the connection to the Mac is closed");
    ASSERT_FALSE(*attached);
    EXPECT_EQ(attached->error().message, "the connection to the Mac is closed");
    EXPECT_TRUE(client->is_closed());
    EXPECT_EQ(client->list_workspaces().error().message, "the connection to the Mac is closed");
}

// Two sides of opening an attach stream: output that arrives before the stream is declared open
// has to be kept, and an answer that does not open it has to give an error that names the cause,
// without harm to the client.
TEST(Loopback, EarlyOutputIsKeptAndOpenRefusalsNameTheirReason) {
    Loopback loop;
    loop.enrol();
    const std::uint64_t shell = loop.daemon.add_terminal("shell");
    auto settings = loop.settings();
    settings.limits.attach = 1s;
    auto client = RemoteClient::connect(std::move(settings));
    ASSERT_TRUE(client) << client.error().full_text();

    // Output sent before the open markers reaches the app first, in order.
    loop.daemon.set_early_output("early");
    auto attached = client->attach(std::to_string(shell), 80, 24);
    ASSERT_TRUE(attached) << attached.error().full_text();
    // The early output comes before the two events of a normal attach, so three are taken and the
    // size moves from place 0 to place 1.
    auto events = take(attached->events, 3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], AttachEvent::output({'e', 'a', 'r', 'l', 'y'}));
    EXPECT_EQ(events[1], AttachEvent::resized(80, 24));
    loop.daemon.set_early_output(std::nullopt);

    struct Case {
        transport::Lane lane;
        std::string answer;
        std::string message;
    };
    const Case cases[] = {
        {transport::Lane::Control, R"({"type":"rejected","code":"busy","message":"too many"})",
         "daemon rejected the mux control stream: too many"},
        {transport::Lane::Control, R"({"type":"opened","service":"tcp-tunnel"})",
         "invalid mux service-open response"},
        {transport::Lane::Control, R"({"type":"opened"})", "invalid mux service-open response"},
        // One lane ready and the others silent: the handshake waits until its limit.
        {transport::Lane::Control, R"({"type":"opened","service":"mux-control"})",
         "attaching to the remote terminal timed out"},
    };
    // The answer applies only to streams after a session's first, so the client's own request
    // stream is left alone. Each round opens a new stream on the same client, and the last one
    // costs the whole 1 second attach limit.
    for (const auto& c : cases) {
        loop.daemon.set_attach_open_answer(std::pair(c.lane, c.answer));
        auto refused = client->attach(std::to_string(shell), 80, 24);
        ASSERT_FALSE(refused) << c.answer;
        EXPECT_EQ(refused.error().message, c.message) << c.answer;
    }
    // Back to the normal markers: the attach that follows must work on the same connection after
    // four failed ones.
    loop.daemon.set_attach_open_answer(std::nullopt);
    EXPECT_TRUE(client->attach(std::to_string(shell), 80, 24));
}

// Losing the session is final, unlike losing circuits. The client must close by itself, and each
// attachment must get an Ended event with a reason, not the Detached of an orderly end.
TEST(Loopback, AMacThatForgetsTheSessionEndsTheClientAndItsAttachments) {
    Loopback loop;
    loop.enrol();
    const std::uint64_t shell = loop.daemon.add_terminal("shell");
    auto client = RemoteClient::connect(loop.settings());
    ASSERT_TRUE(client) << client.error().full_text();
    auto attached = client->attach(std::to_string(shell), 80, 24);
    ASSERT_TRUE(attached) << attached.error().full_text();
    ASSERT_EQ(take(attached->events, 2).size(), 2u);

    // Set before the kill, so that the first reconnection already meets the refusal.
    loop.daemon.set_forget_sessions(true);
    loop.daemon.kill_circuits();
    ASSERT_TRUE(FakeDaemon::wait_until([&] { return client->is_closed(); }, 10000ms));
    auto last = attached->events.recv(5000ms);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind, AttachEvent::Kind::Ended) << debug_string(*last);
    EXPECT_FALSE(last->message.empty());
    // A single last event, then the end of the channel: the lost session must not be reported a
    // second time.
    EXPECT_EQ(attached->events.recv(5000ms).error(), AttachEventReceiver::RecvError::Disconnected);
    EXPECT_EQ(attached->attachment.send_input("x").error().message,
              "the remote terminal is not connected");
    EXPECT_EQ(client->list_workspaces().error().message, "the connection to the Mac is closed");
    EXPECT_EQ(client->attach("7", 80, 24).error().message, "the connection to the Mac is closed");
}

// Built without the Loopback fixture because the daemon has to be destroyed in the middle of the
// test while the relay lives on, which the pointers allow.
TEST(Loopback, DroppingTheClientReturnsAtOnceAndTheCloseThreadEndsInBoundsAgainstAMuteMac) {
    TestFolder folder;
    auto relay = std::make_unique<FakeRelay>(transport::testing::FakeRelayOptions{.tls = true});
    ::setenv("SSL_CERT_FILE", relay->ca_file().c_str(), 1);
    auto tickets = std::make_shared<TicketFile>(folder / "connect-m1.ticket");
    auto daemon = std::make_unique<FakeDaemon>(*relay);
    ConnectSettings settings;
    settings.identity_dir = folder / "remote";
    settings.client_name = "PC test";
    settings.relay_route = relay->route("relay+wss");
    settings.relay_slot = "slot-1";
    settings.invitation = folder / "invite-m1.uri";
    test::write_file(*settings.invitation, daemon->invitation());
    settings.connect_ticket = tickets;
    auto client = RemoteClient::connect(settings);
    ASSERT_TRUE(client) << client.error().full_text();
    // An exact count for the whole process, so it holds only if no client of an earlier test is
    // still closing. The wait in the Loopback destructor provides for that.
    EXPECT_EQ(threads_named(runtime_thread_name), 2u);
    const std::uint64_t shell = daemon->add_terminal("shell");
    auto attached = client->attach(std::to_string(shell), 80, 24);
    ASSERT_TRUE(attached);

    // The Mac goes silent: its ends of the circuits are gone and nothing answers a new one.
    daemon.reset();
    const auto dropped = std::chrono::steady_clock::now();
    // Assigning an error destroys the client held in the variable, so the drop happens in this
    // statement and can be timed. The attachment is still alive at that moment.
    client = std::unexpected(RemoteError::of("dropped"));
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 200ms);
    const std::string close_name = base::os_thread_name(close_thread_name);
    // The close thread names itself as it starts, so look for it until the close is done.
    bool close_thread_seen = false;
    EXPECT_TRUE(FakeDaemon::wait_until(
        [&] {
            // The flag remembers a thread that was seen even if it is gone by the next poll. The
            // wait also ends once the runtime threads are gone, since the close is then over and
            // its thread will not appear any more.
            close_thread_seen = close_thread_seen || threads_named(close_name) >= 1;
            return close_thread_seen || threads_named(runtime_thread_name) == 0;
        },
        7000ms));
    EXPECT_TRUE(close_thread_seen);
    EXPECT_TRUE(FakeDaemon::wait_until(
        [&] { return threads_named(close_name) == 0 && threads_named(runtime_thread_name) == 0; },
        7000ms));
    // Measured from the drop, so it covers both waits together; either of them alone could take up
    // to 7 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 7s);
}

} // namespace
} // namespace korvan::remote
