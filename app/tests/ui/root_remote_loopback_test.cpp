// The window with a remote pane over the real remote client: a saved link with an invitation,
// the fake relay over wss and the fake Mac daemon. Open gives a remote pane that enrols, shows the
// Mac's screen and takes keys, beside a local shell that takes its own, before and after the
// relay drops its circuits.

#include "../closing_clients.hpp"
#include "root_support.hpp"

#include <korvan/app/remote/links_store.hpp>
#include <korvan/app/ui/root_view.hpp>
#include <korvan/os/state_folders.hpp>

#include <gtest/gtest.h>

#include <fake_daemon.hpp>
#include <fake_relay.hpp>
#include <fstream>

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

TEST(RootRemoteLoopback,
     OpenGivesARemotePaneThatShowsTheMacAndTakesKeysBesideALocalShellAcrossARelayDrop) {
    testing::RootHarness harness;
    transport::testing::FakeRelay relay{{.tls = true}};
    harness.environment.set("SSL_CERT_FILE", relay.ca_file());
    remote::testing::FakeDaemon daemon{relay};
    const std::uint64_t shell = daemon.add_terminal("mac-shell");
    const auto core_dir = os::state_subfolder("core");
    ASSERT_TRUE(core_dir.has_value()) << core_dir.error();
    const fs::path tickets = *core_dir / "tickets";
    fs::create_directories(tickets);
    const fs::path invitation = tickets / "invite-mac-1.uri";
    std::ofstream(invitation) << daemon.invitation() << "\n";
    const LinksStore store = links_file_path();
    ASSERT_TRUE(store
                    .save(model::Links{
                        {model::RemoteLink{"mac-1", "Studio", relay.route("relay+wss"), "slot-1",
                                           invitation.string(), daemon.fingerprint(), false}}})
                    .has_value());
    harness.app->set_global(
        Services{std::make_shared<MintingCore>(harness.core, tickets / "connect-mac-1.ticket"),
                 model::Language::En});
    model::MachineInfo mac;
    mac.machine_id = "mac-1";
    mac.name = "Studio";
    mac.platform = "macos";
    mac.online = true;
    harness.set_account(model::AccountState::LoggedIn{"pc-1"}, {mac});
    auto inbox = *harness.view().pairing.read(*harness.app).inbox;
    (void)inbox.send(PairingEvent{PairingEvent::LinksChanged{}});
    ASSERT_TRUE(harness.wait_for(
        [&] { return !harness.view().pairing.read(*harness.app).view.links.empty(); }));

    harness.update([](RootView& root, ui::Window& window, ui::Context<RootView>& cx) {
        root.open_machine_tab("mac-1", window, cx);
    });
    const model::PaneId remote = harness.view().focused_pane();
    const auto rows_of = [&](model::PaneId pane) {
        return harness.view().term_views.at(pane).view.read(*harness.app).row_texts;
    };
    const auto shows = [&](model::PaneId pane, std::string_view text) {
        return std::ranges::any_of(rows_of(pane), [&](const std::string& row) {
            return row.find(text) != std::string::npos;
        });
    };
    ASSERT_TRUE(harness.wait_for([&] { return shows(remote, "mac-shell"); }, 30000));
    // A key as a keyboard without an input method sends it: its name and the character.
    const auto type_key = [&](char c) {
        const std::string name = c == ' ' ? "space" : std::string(1, c);
        harness.window->dispatch_key(ui::KeyDownEvent{ui::Keystroke{{}, name, std::string(1, c)}});
        harness.frame();
    };
    EXPECT_FALSE(fs::exists(invitation));
    type_key('l');
    type_key('s');
    harness.press("enter");
    ASSERT_TRUE(harness.wait_for([&] { return daemon.input_bytes(shell) == "ls\r"; }, 30000))
        << daemon.input_bytes(shell);

    // A local shell beside the remote pane, in the same tab, takes its own keys.
    model::PaneId local{};
    harness.update([&](RootView& root, ui::Window& window, ui::Context<RootView>& cx) {
        local = root.tabs.split_focused(model::SplitDirection::Right, model::PaneSpec::Local{});
        root.sync_panes(window, cx);
    });
    ASSERT_EQ(harness.view().focused_pane(), local);
    ASSERT_TRUE(harness.wait_for([&] { return harness.shows_prompt(local); }, 30000));
    for (const char c : std::string("echo local-$((6*7))")) {
        type_key(c);
    }
    harness.press("enter");
    ASSERT_TRUE(harness.wait_for(
        [&] {
            const auto rows = rows_of(local);
            // The shell's answer, not the echoed command line.
            return std::ranges::any_of(
                rows, [](const std::string& row) { return row.starts_with("local-42"); });
        },
        30000));
    EXPECT_EQ(daemon.input_bytes(shell), "ls\r");
    EXPECT_TRUE(shows(remote, "mac-shell"));
    harness.update([&](RootView& root, ui::Window& window, ui::Context<RootView>& cx) {
        root.tabs.focus_pane(remote);
        root.sync_panes(window, cx);
    });

    daemon.kill_circuits();
    type_key('p');
    ASSERT_TRUE(harness.wait_for([&] { return daemon.input_bytes(shell).ends_with("p"); }, 30000))
        << daemon.input_bytes(shell);
    // Kept in the test's own folder, to be looked at when the test is debugged.
    harness.window->render_to_image().save(
        QString::fromStdString((harness.folder / "remote_loopback.png").string()));
}

} // namespace
} // namespace korvan::app
