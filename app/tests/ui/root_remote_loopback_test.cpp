// The window with a remote pane over the real remote client: a saved link with an invitation,
// the fake relay over wss and the fake Mac daemon. Open gives a remote pane that enrols, shows the
// Mac's screen and takes keys, beside a local shell that takes its own, before and after the
// relay drops its circuits; closing the window ends the remote side, a mute Mac included.

#include "../closing_clients.hpp"
#include "root_support.hpp"

#include <korvan/app/remote/links_store.hpp>
#include <korvan/app/ui/root_view.hpp>
#include <korvan/os/state_folders.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fake_daemon.hpp>
#include <fake_relay.hpp>
#include <fstream>
#include <iostream>

namespace korvan::app {
namespace {

namespace fs = std::filesystem;

// The harness's scripted core, with "tickets.mint" answered as the real core does: a fresh ticket
// file in the core's tickets folder.
class MintingCore final : public model::CoreApi {
public:
    MintingCore(std::shared_ptr<model::CoreApi> rest, fs::path ticket)
        : rest_(std::move(rest)), ticket_(std::move(ticket)) {}
    std::expected<model::Json, model::CoreErr> call(std::string_view method,
                                                    model::Json params) override {
        if (method != "tickets.mint") {
            return rest_->call(method, std::move(params));
        }
        std::ofstream(ticket_) << "connect-ticket\n";
        model::Json reply = model::Json::object();
        reply["path"] = ticket_.string();
        reply["expires_at_unix"] = 4000000000LL;
        reply["relay_url"] = "";
        return reply;
    }

private:
    std::shared_ptr<model::CoreApi> rest_;
    fs::path ticket_;
};

[[maybe_unused]] ::testing::Environment* const closing_clients_finish =
    ::testing::AddGlobalTestEnvironment(new testing::ClosingClientsFinish);

// The main window with a remote tab on the fake Mac, enrolled through a saved link with an
// invitation, showing the Mac's terminal.
struct RemoteWindow {
    testing::RootHarness harness;
    transport::testing::FakeRelay relay{{.tls = true}};
    remote::testing::FakeDaemon daemon{relay};
    std::uint64_t shell = daemon.add_terminal("mac-shell");
    fs::path invitation;
    model::PaneId remote{};

    void open() {
        harness.environment.set("SSL_CERT_FILE", relay.ca_file());
        const auto core_dir = os::state_subfolder("core");
        ASSERT_TRUE(core_dir.has_value()) << core_dir.error();
        const fs::path tickets = *core_dir / "tickets";
        fs::create_directories(tickets);
        invitation = tickets / "invite-mac-1.uri";
        std::ofstream(invitation) << daemon.invitation() << "\n";
        const LinksStore store = links_file_path();
        ASSERT_TRUE(store
                        .save(model::Links{{model::RemoteLink{
                            "mac-1", "Studio", relay.route("relay+wss"), "slot-1",
                            invitation.string(), daemon.fingerprint(), false}}})
                        .has_value());
        harness.app->set_global(
            Services{std::make_shared<MintingCore>(harness.core, tickets / "connect-mac-1.ticket"),
                     model::Language::En});
        harness.set_account(model::AccountState::LoggedIn{"pc-1"},
                            {testing::online_mac("mac-1", "Studio")});
        auto inbox = *harness.view().pairing.read(*harness.app).inbox;
        (void)inbox.send(PairingEvent{PairingEvent::LinksChanged{}});
        ASSERT_TRUE(harness.wait_for(
            [&] { return !harness.view().pairing.read(*harness.app).view.links.empty(); }));
        harness.update([](RootView& root, ui::Window& window, ui::Context<RootView>& cx) {
            root.open_machine_tab("mac-1", window, cx);
        });
        remote = harness.view().focused_pane();
        ASSERT_TRUE(harness.wait_for([&] { return shows(remote, "mac-shell"); }, 30000));
    }

    std::vector<std::string> rows_of(model::PaneId pane) {
        return harness.view().term_views.at(pane).view.read(*harness.app).row_texts;
    }
    bool shows(model::PaneId pane, std::string_view text) {
        return std::ranges::any_of(rows_of(pane), [&](const std::string& row) {
            return row.find(text) != std::string::npos;
        });
    }
    // A key as a keyboard without an input method sends it: its name and the character.
    void type_key(char c) {
        const std::string name = c == ' ' ? "space" : std::string(1, c);
        harness.window->dispatch_key(ui::KeyDownEvent{ui::Keystroke{{}, name, std::string(1, c)}});
        harness.frame();
    }

    // Closes the window as the user does and ends the program as `main` does: the application
    // goes, with its window's pane registry, then the remote side gets the wait `main` gives it.
    // Answers whether it was over in time, and how long the wait took.
    std::pair<bool, std::chrono::milliseconds> quit() {
        harness.window->close();
        harness.end_app();
        const auto start = std::chrono::steady_clock::now();
        const bool over = wait_for_remote_sessions(remote_quit_limit());
        return {over, std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)};
    }
};

// A thread that has taken its last step still needs a moment to leave the kernel's list.
std::vector<std::string> remote_threads_after_exit() {
    std::vector<std::string> left;
    (void)remote::testing::FakeDaemon::wait_until(
        [&] {
            left = testing::remote_threads();
            return left.empty();
        },
        std::chrono::milliseconds(1000));
    return left;
}

TEST(RootRemoteLoopback,
     OpenGivesARemotePaneThatShowsTheMacAndTakesKeysBesideALocalShellAcrossARelayDrop) {
    RemoteWindow w;
    ASSERT_NO_FATAL_FAILURE(w.open());
    testing::RootHarness& harness = w.harness;
    const model::PaneId remote = w.remote;
    EXPECT_FALSE(fs::exists(w.invitation));
    w.type_key('l');
    w.type_key('s');
    harness.press("enter");
    ASSERT_TRUE(harness.wait_for([&] { return w.daemon.input_bytes(w.shell) == "ls\r"; }, 30000))
        << w.daemon.input_bytes(w.shell);

    // A local shell beside the remote pane, in the same tab, takes its own keys.
    model::PaneId local{};
    harness.update([&](RootView& root, ui::Window& window, ui::Context<RootView>& cx) {
        local = root.tabs.split_focused(model::SplitDirection::Right, model::PaneSpec::Local{});
        root.sync_panes(window, cx);
    });
    ASSERT_EQ(harness.view().focused_pane(), local);
    ASSERT_TRUE(harness.wait_for([&] { return harness.shows_prompt(local); }, 30000));
    for (const char c : std::string("echo local-$((6*7))")) {
        w.type_key(c);
    }
    harness.press("enter");
    ASSERT_TRUE(harness.wait_for(
        [&] {
            const auto rows = w.rows_of(local);
            // The shell's answer, not the echoed command line.
            return std::ranges::any_of(
                rows, [](const std::string& row) { return row.starts_with("local-42"); });
        },
        30000));
    EXPECT_EQ(w.daemon.input_bytes(w.shell), "ls\r");
    EXPECT_TRUE(w.shows(remote, "mac-shell"));
    harness.update([&](RootView& root, ui::Window& window, ui::Context<RootView>& cx) {
        root.tabs.focus_pane(remote);
        root.sync_panes(window, cx);
    });

    w.daemon.kill_circuits();
    w.type_key('p');
    ASSERT_TRUE(
        harness.wait_for([&] { return w.daemon.input_bytes(w.shell).ends_with("p"); }, 30000))
        << w.daemon.input_bytes(w.shell);
    // Kept in the test's own folder, to be looked at when the test is debugged.
    harness.window->render_to_image().save(
        QString::fromStdString((harness.folder / "remote_loopback.png").string()));

    // Closing the window ends the session: its client closes in order and nothing of the remote
    // side is left running when the program would return from `main`.
    const std::size_t threads_before = testing::thread_names().size();
    ASSERT_FALSE(testing::remote_threads().empty());
    const auto [over, took] = w.quit();
    EXPECT_TRUE(over) << took.count() << " ms";
    EXPECT_EQ(remote_threads_after_exit(), std::vector<std::string>{});
    // The close ran its orderly steps to the end and the Mac saw them: the mux-control stream
    // (the client's first) finished on its three lanes, the session-close notice, and the relay
    // sockets closed with a close frame.
    constexpr std::uint64_t mux_control_stream = 1;
    EXPECT_TRUE(remote::testing::FakeDaemon::wait_until([&] {
        return std::ranges::count(w.daemon.finished_streams(), mux_control_stream) == 1 &&
               w.daemon.session_closes() == 1 && w.relay.control_closes() >= 1;
    })) << "finished streams "
        << ::testing::PrintToString(w.daemon.finished_streams()) << ", close notices "
        << w.daemon.session_closes() << ", relay sockets closed in order "
        << w.relay.control_closes();
    std::cout << "[ measured ] threads with a live remote pane: " << threads_before
              << ", after quitting: " << ::testing::PrintToString(testing::thread_names())
              << "; quit took " << took.count() << " ms; streams the Mac saw finished: "
              << ::testing::PrintToString(w.daemon.finished_streams()) << "\n";
}

// A Mac that has gone mute (the relay forwards nothing either way and stops reading, so nothing
// of the close is answered) still lets the program end within the wait `main` gives it.
TEST(RootRemoteLoopback, QuittingWithAMuteMacEndsEveryRemoteThreadWithinTheQuitLimit) {
    RemoteWindow w;
    ASSERT_NO_FATAL_FAILURE(w.open());
    for (const auto& circuit : w.relay.live_circuits()) {
        w.relay.stall_circuit(circuit.circuit, true);
    }
    // Input the Mac never takes fills the connection's window, so that every step of the close
    // that sends has to wait for its limit.
    w.harness.view().term_views.at(w.remote).view.update(
        *w.harness.app, [](TermView& term, ui::Context<TermView>&) {
            RemotePane* pane = term.backend.remote();
            ASSERT_NE(pane, nullptr);
            for (int chunk = 0; chunk < 8; ++chunk) {
                EXPECT_EQ(pane->paste(std::string(std::size_t{256} * 1024, 'x')),
                          RemotePasteResult::Done);
            }
        });
    const auto [over, took] = w.quit();
    EXPECT_TRUE(over) << took.count() << " ms";
    EXPECT_LT(took, remote_quit_limit());
    EXPECT_EQ(remote_threads_after_exit(), std::vector<std::string>{});
    std::cout << "[ measured ] quit against a mute Mac took " << took.count() << " ms (limit "
              << remote_quit_limit().count() << " ms)\n";
}

} // namespace
} // namespace korvan::app
