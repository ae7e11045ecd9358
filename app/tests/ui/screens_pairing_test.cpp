/*
 * Checks pairing from two sides. The PairingService tests call handle() with an event and a time
 * in milliseconds, then look at the returned commands, the view and the wake time, so they run
 * without threads or waiting. The Pairing fixture runs PairingPanel with its real tasks against
 * scripted core replies: a test scripts the replies, creates the panel, asks for access and then
 * waits with run_until for a snapshot. Both sides meet in the links file, which lies in a fresh
 * temporary folder for each test. Generation numbers in the service and epochs in the panel decide
 * which late answers still count.
 */
#include "screens_support.hpp"

#include <korvan/app/ui/screens/pairing.hpp>
#include <korvan/ui/div.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace korvan::app {
namespace {

namespace fs = std::filesystem;
using testing::core_err;
using testing::count_calls;
using testing::Json;

// Scripted answer to "pair.request". The id "p1" must come back in the parameters of the polls,
// and the code appears in the view under the machine's id.
Json requested_reply(const char* code = "ABC123") {
    return Json{{"pairing_id", "p1"}, {"code", code}, {"fingerprint", "ABCDEFGHIJ"}};
}
Json approved_reply() {
    return Json{{"status", "approved"},
                {"invite_path", "/tickets/invite-m2.uri"},
                {"relay_route", "route-1"},
                {"relay_slot", "slot-1"},
                {"daemon_fingerprint", "dfp"}};
}

// Gives a test its own directory, so links files of parallel or earlier runs cannot mix. If the
// directory cannot be made, path stays empty.
struct TempFolder {
    TempFolder() {
        // mkdtemp needs a writable buffer ending in six X characters and overwrites them in place,
        // so after the call the same string holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "korvan-pairing-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~TempFolder() { fs::remove_all(path); }
    fs::path path;
};

// Builds the event that brings a request's answer back to the service. The generation is a
// parameter so that a test can send an outdated answer, and the result may be an error instead of
// a value.
PairingEvent requested(std::uint64_t generation,
                       std::expected<model::PairRequested, model::CoreErr> result) {
    return {PairingAnswer{PairingAnswer::Requested{std::move(result), generation}}};
}
// The pairing id is fixed to "p1", so a test has to use that id in the request answer it sends
// first.
PairingEvent polled(std::uint64_t generation,
                    std::expected<model::PairPoll, model::CoreErr> result) {
    return {PairingAnswer{PairingAnswer::Polled{"p1", std::move(result), generation}}};
}
model::PairPoll approval() {
    return model::PairPoll{model::PairStatus::Approved, "/t/invite-m2.uri", "route-1", "slot-1",
                           "dfp"};
}

// Time is a plain argument here, which lets the 2000 ms poll interval be checked to the
// millisecond.
TEST(PairingService, RequestWaitPollAndSaveTheLink) {
    TempFolder folder;
    const fs::path file = folder.path / "links.json";
    PairingService service(file);
    auto commands = service.handle({PairingEvent::Start{"m2", "Studio", 1}}, 0);
    // The number in the command is the service's own generation, not the epoch given in Start.
    // Both are 1 because this is the first start; the next test has them differ.
    ASSERT_EQ(commands, (std::vector<PairingCommand>{{PairingCommand::Request{"m2", 1}}}));
    EXPECT_TRUE(service.view().phase.is<PairingPhase::Requesting>());
    EXPECT_EQ(service.view().epoch, 1u);

    // An answer of an earlier generation is dropped.
    EXPECT_TRUE(
        service.handle(requested(0, model::PairRequested{"px", "999999", "f"}), 10).empty());
    EXPECT_TRUE(service.view().phase.is<PairingPhase::Requesting>());

    EXPECT_TRUE(
        service.handle(requested(1, model::PairRequested{"p1", "ABC123", "FPFP"}), 100).empty());
    // The first poll is due 2000 ms after the answer was handled: 100 + 2000.
    EXPECT_EQ(service.wake, 2100u);
    PairingView view = service.view();
    EXPECT_EQ(view.fingerprint, "FPFP");
    EXPECT_EQ(view.codes, (model::MachineTexts{{"m2", "ABC123"}}));

    // A tick before the wake-up time does nothing; one whose timer fired early still polls.
    EXPECT_TRUE(service.handle({PairingEvent::Tick{1000}}, 1000).empty());
    // The tick names the wake-up it was set for, 2100, while the clock says 2090. The service goes
    // by the tick's own value; comparing the clock instead would lose this poll, since the timer
    // has already fired.
    commands = service.handle({PairingEvent::Tick{2100}}, 2090);
    // The poll passes a bare file name for the invitation. The full path comes back with the
    // approval and ends up in the link.
    ASSERT_EQ(commands,
              (std::vector<PairingCommand>{{PairingCommand::Poll{"p1", "invite-m2.uri", 1}}}));
    // No wake-up is set while a poll is under way, so two polls cannot overlap. The answer to this
    // one sets the next time.
    EXPECT_FALSE(service.wake.has_value());

    // Still pending: the next poll 2000 ms later.
    EXPECT_TRUE(service.handle(polled(1, model::PairPoll{}), 2200).empty());
    EXPECT_EQ(service.wake, 4200u);
    ASSERT_EQ(service.handle({PairingEvent::Tick{4200}}, 4200).size(), 1u);

    // Saving happens inside handle() and not through a returned command, so the file can be read
    // right after this call.
    EXPECT_TRUE(service.handle(polled(1, approval()), 4300).empty());
    view = service.view();
    ASSERT_TRUE(view.phase.is<PairingPhase::Approved>());
    EXPECT_TRUE(view.codes.empty());
    EXPECT_FALSE(view.save_error.has_value());
    // The id and name come from the Start event; the route, slot, invitation path and fingerprint
    // come from the approval.
    const model::RemoteLink expected{"m2",  "Studio", "route-1", "slot-1", "/t/invite-m2.uri",
                                     "dfp", false};
    EXPECT_EQ(view.links, (std::vector<model::RemoteLink>{expected}));
    const auto on_disk = model::load_links(file);
    ASSERT_TRUE(on_disk.has_value()) << on_disk.error();
    EXPECT_EQ(on_disk->links, view.links);
}

// Epochs come from the caller and generations from the service. Start 1 gives generation 1, Cancel
// 2 gives generation 2, Cancel 3 finds nothing running and leaves it at 2, and Start 4 gives
// generation 3.
TEST(PairingService, CancelAndNewStartsDropOlderAnswers) {
    TempFolder folder;
    PairingService service(folder.path / "links.json");
    (void)service.handle({PairingEvent::Start{"m2", "Studio", 1}}, 0);
    (void)service.handle({PairingEvent::Cancel{2}}, 10);
    PairingView view = service.view();
    EXPECT_TRUE(view.phase.is<PairingPhase::Idle>());
    EXPECT_FALSE(view.target.has_value());
    EXPECT_EQ(view.epoch, 2u);
    EXPECT_EQ(service.generation, 2u);
    // This answer belongs to generation 1, but the cancel has moved the service to 2. Accepting it
    // would bring a cancelled pairing back to life.
    EXPECT_TRUE(
        service.handle(requested(1, model::PairRequested{"p1", "ABC123", "F"}), 20).empty());
    EXPECT_TRUE(service.view().phase.is<PairingPhase::Idle>());

    // A cancel with nothing running changes no generation.
    (void)service.handle({PairingEvent::Cancel{3}}, 30);
    EXPECT_EQ(service.generation, 2u);

    // A failed request ends in Failed with the core's error.
    const auto commands = service.handle({PairingEvent::Start{"m3", "Air", 4}}, 40);
    ASSERT_EQ(commands, (std::vector<PairingCommand>{{PairingCommand::Request{"m3", 3}}}));
    (void)service.handle(requested(3, std::unexpected(core_err("network", "offline"))), 50);
    // get() hands out a pointer into the view's phase, so the view is kept in a named variable
    // that outlives the pointer.
    const PairingView failed_view = service.view();
    const auto* failed = failed_view.phase.get<PairingPhase::Failed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.code, "network");
}

// A damaged file is moved aside on the first read, so the approval after it is saved.
TEST(PairingService, ADamagedFileIsMovedAsideAndTheApprovalSaved) {
    TempFolder folder;
    const fs::path file = folder.path / "links.json";
    {
        // The inner block closes the stream, which puts the text on disk before the service reads
        // the file.
        std::ofstream out(file);
        out << "{ not json";
    }
    PairingService service(file);
    (void)service.handle({PairingEvent::LinksChanged{}}, 0);
    // Content that cannot be parsed counts as an empty list and does not stop the pairing that
    // follows.
    EXPECT_TRUE(service.view().links.empty());
    (void)service.handle({PairingEvent::Start{"m2", "Studio", 1}}, 0);
    (void)service.handle(requested(1, model::PairRequested{"p1", "ABC123", "F"}), 0);
    (void)service.handle({PairingEvent::Tick{2000}}, 2000);
    (void)service.handle(polled(1, approval()), 2000);
    const PairingView view = service.view();
    ASSERT_TRUE(view.phase.is<PairingPhase::Approved>());
    // The streamed message is evaluated only when the check fails, which is exactly when
    // save_error holds a value to dereference.
    EXPECT_FALSE(view.save_error.has_value()) << *view.save_error;
    ASSERT_EQ(view.links.size(), 1U);
    // One copy is expected: the later save writes a good file and must not set another one aside.
    // The old bytes have to survive unchanged, so a user can still recover them.
    std::size_t moved_aside = 0;
    for (const auto& entry : fs::directory_iterator(folder.path)) {
        // What follows the prefix is not known to the test, so it searches the folder instead of
        // opening a fixed name.
        if (entry.path().filename().string().starts_with("links.json.bad-")) {
            std::ifstream in(entry.path());
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ not json");
            ++moved_aside;
        }
    }
    EXPECT_EQ(moved_aside, 1U);
}

TEST(PairingService, InvitationFileNamesAreBareNames) {
    struct Case {
        std::string id;
        std::string name;
    };
    // The last two rows sit on both sides of the 64 character limit. "invite-" and ".uri" take 11,
    // so an id of 53 just fits: 53 + 11 = 64. With 54 it would be 65, so the id is cut to 44 and a
    // dash and 8 hash digits are added: 7 + 44 + 1 + 8 + 4 = 64.
    const Case cases[] = {
        {"m1", "invite-m1.uri"},
        // Not plain as it is (capitals), so the hashed form although it is short.
        {"MAC-1", "invite-mac-1-e5ec5e17.uri"},
        {std::string(53, 'x'), "invite-" + std::string(53, 'x') + ".uri"},
        {std::string(54, 'x'), "invite-" + std::string(44, 'x') + "-2478ac5a.uri"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(invite_file_name(c.id), c.name);
        EXPECT_LE(c.name.size(), 64U);
    }
    // Ids that could name another path, and long ids, get a name of safe characters and a hash.
    for (const std::string& id : std::vector<std::string>{"../../etc/passwd", "a/b", "",
                                                          std::string(65, 'x'), "m 2", "tiếng"}) {
        const std::string name = invite_file_name(id);
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_."),
                  std::string::npos)
            << name;
        // This holds for the empty id as well, which still has to produce a complete file name.
        EXPECT_TRUE(name.starts_with("invite-") && name.ends_with(".uri")) << name;
        EXPECT_LE(name.size(), 64U);
    }
    // One character, however many bytes, becomes one "-".
    EXPECT_TRUE(invite_file_name("tiếng").starts_with("invite-ti-ng-"));
    // Ids that differ only in an unsafe character must not share an invitation file; the hash
    // keeps them apart.
    EXPECT_NE(invite_file_name("a/b"), invite_file_name("a\\b"));
}

// The panel in a window, running the real tasks on a clock 20 times faster than real time.
struct PanelHost {
    ui::Entity<PairingPanel> panel;
    std::vector<PairingPanelEvent> events;
    // Keys that reached the host's own handler. The panel is a child of that element, so a key the
    // panel stops never shows up here.
    std::vector<std::string> propagated;
    ui::Subscription subscription;

    // The panel is a child only while it is open, so a closed panel has no elements in the window.
    ui::AnyElement render(ui::Window&, ui::Context<PanelHost>& cx) {
        return ui::div()
            .size_full()
            .relative_position()
            .bg(ui::rgb(0x100b1d))
            .on_key_down(cx.listener(
                [](PanelHost& self, const ui::KeyDownEvent& event, ui::Window&,
                   ui::Context<PanelHost>&) { self.propagated.push_back(event.keystroke.key); }))
            .when(panel.read(cx.app()).open,
                  [this](ui::Div d) { return std::move(d).child(panel); });
    }
};

// Records the pairing clock's time of every poll.
class ClockedCore final : public model::CoreApi {
public:
    // The time source is the fixture's pairing clock, which makes the recorded times comparable
    // with the 2000 ms interval.
    ClockedCore(std::shared_ptr<model::ScriptedCore> inner, std::function<std::uint64_t()> now)
        : inner_(std::move(inner)), now_(std::move(now)) {}
    std::expected<Json, model::CoreErr> call(std::string_view method, Json params) override {
        if (method == "pair.poll") {
            // The lock covers just the recording and is released before the call is forwarded. A
            // poll that blocks in the inner core therefore does not block poll_times().
            std::lock_guard lock(mutex_);
            poll_times_.push_back(now_());
        }
        return inner_->call(method, std::move(params));
    }
    // Returns a copy made under the lock, so a test can walk through it while more polls are being
    // recorded.
    std::vector<std::uint64_t> poll_times() const {
        std::lock_guard lock(mutex_);
        return poll_times_;
    }

private:
    std::shared_ptr<model::ScriptedCore> inner_;
    std::function<std::uint64_t()> now_;
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> poll_times_;
};

// Pairing milliseconds per real millisecond. The 2000 ms between polls pass in 100 ms of real
// time.
constexpr std::uint64_t speed = 20;

class Pairing : public testing::ScreensTest {
protected:
    void SetUp() override {
        const auto origin = std::chrono::steady_clock::now();
        clock.now_ms = [origin] {
            // Whole real milliseconds are counted first and then multiplied, so 150 ms after SetUp
            // the clock reads 3000.
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - origin)
                                                  .count()) *
                   speed;
        };
        // The inverse of now_ms: a wait of 2000 becomes 100 real ms. The two must use the same
        // factor, or timers would fire far from the time the service expects. Integer division
        // turns waits under 20 into zero.
        clock.real_delay = [](std::uint64_t ms) { return std::chrono::milliseconds(ms / speed); };
        // Copies now_ms, so the clock has to be set up before this line.
        clocked = std::make_shared<ClockedCore>(core, clock.now_ms);
        links_file = folder.path / "links.json";
    }

    void open_panel_window() {
        open_window({800, 500}, [&](ui::Window&, ui::App& a) {
            host = a.new_entity<PanelHost>([&](ui::Context<PanelHost>& cx) {
                PanelHost value;
                value.panel = cx.new_entity<PairingPanel>([&](ui::Context<PairingPanel>& pcx) {
                    return PairingPanel::create(pcx, clocked, links_file, clock);
                });
                // The host collects the panel's events and redraws itself after each one, because
                // its own render decides whether the panel is shown.
                value.subscription = cx.subscribe<PairingPanelEvent>(
                    value.panel, [](PanelHost& self, const ui::Entity<PairingPanel>&,
                                    const PairingPanelEvent& event, ui::Context<PanelHost>& hcx) {
                        self.events.push_back(event);
                        hcx.notify();
                    });
                return value;
            });
            return ui::AnyView(host);
        });
    }
    const ui::Entity<PairingPanel>& panel_entity() const { return host.read(app).panel; }
    const PairingPanel& panel() const { return panel_entity().read(app); }
    // Draws a frame after the update, so that a test can look for the panel's elements straight
    // away.
    void request_access(std::string id, std::string name) {
        pairing_open_update(panel_entity(), std::move(id), std::move(name), *window, app);
        frame();
    }
    std::size_t closed_events() const {
        const auto& events = host.read(app).events;
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [](const auto& e) {
                return std::holds_alternative<PairingPanelEvent::Closed>(e.value);
            }));
    }

    // Members are destroyed in reverse order, so the folder is deleted after the host handle and
    // the core wrapper below have been let go.
    TempFolder folder;
    fs::path links_file;
    PairingClock clock;
    std::shared_ptr<ClockedCore> clocked;
    ui::Entity<PanelHost> host;
};

TEST_F(Pairing, ApprovedRequestSavesTheLinkAndOpensTheMachine) {
    // A link saved before shows in the first snapshot.
    const model::RemoteLink old_link{"m9", "Old", "r", "s", std::nullopt, "f", true};
    ASSERT_TRUE(model::update_links(links_file, [&](model::Links& links) {
                    model::Links::upsert(links, old_link);
                }).has_value());
    core->reply("pair.request", requested_reply());
    core->replies("pair.poll",
                  {Json{{"status", "pending"}}, Json{{"status", "pending"}}, approved_reply()});
    open_panel_window();
    ASSERT_TRUE(run_until([&] { return panel().view.links.size() == 1; }));
    // Epoch 0 stands for the time before any request; the first request takes epoch 1.
    EXPECT_EQ(panel().view.epoch, 0u);

    picker_toggle_update(panel_entity(), app);
    ASSERT_TRUE(panel().picker_open);
    request_access("m2", "Studio");
    // Shown at once, before any snapshot; the picker closes.
    EXPECT_TRUE(panel().open);
    EXPECT_FALSE(panel().picker_open);
    // The panel sets this phase itself, without waiting for the service, so the user sees a
    // reaction in the same frame.
    EXPECT_TRUE(panel().view.phase.is<PairingPhase::Requesting>());
    EXPECT_TRUE(panel_entity().read(app).focus_handle.is_focused(*window));
    EXPECT_TRUE(drawn("pairing-status"));

    ASSERT_TRUE(run_until([&] { return panel().view.phase.is<PairingPhase::Waiting>(); }));
    EXPECT_EQ(panel().view.codes, (model::MachineTexts{{"m2", "ABC123"}}));
    frame();
    save_png("screens_pairing_waiting.png");

    // Two pending answers and the approval make three polls, which take about 300 ms of real time
    // on the fast clock.
    ASSERT_TRUE(run_until([&] { return panel().view.phase.is<PairingPhase::Approved>(); }, 5000));
    const auto polls = clocked->poll_times();
    ASSERT_EQ(polls.size(), 3u);
    for (std::size_t i = 1; i < polls.size(); ++i) {
        // The lower bound proves that polls are not sent too early. The upper one leaves 2000
        // pairing ms, or 100 real ms, for slow scheduling.
        EXPECT_GE(polls[i] - polls[i - 1], 2000u);
        EXPECT_LT(polls[i] - polls[i - 1], 4000u);
    }
    const auto poll_calls = core->calls();
    EXPECT_EQ(poll_calls.back().params,
              (Json{{"pairing_id", "p1"}, {"write_invite_to", "invite-m2.uri"}}));
    const auto saved = model::load_links(links_file);
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->links.size(), 2u);
    // The new link comes after the old one, so pairing with m2 keeps the entry for m9.
    EXPECT_EQ(saved->links[1].machine_id, "m2");
    EXPECT_EQ(saved->links[1].relay_route, "route-1");
    frame();
    save_png("screens_pairing_approved.png");

    ASSERT_TRUE(click("pairing-open"));
    EXPECT_FALSE(panel().open);
    const auto& events = host.read(app).events;
    // Opening the machine closes the panel but reports just this one event, with no Closed event
    // beside it.
    ASSERT_EQ(events.size(), 1u);
    const auto* open = std::get_if<PairingPanelEvent::OpenMachine>(&events[0].value);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->machine_id, "m2");
}

TEST_F(Pairing, ApprovalThatCannotBeSavedShowsWhyAndOffersNoOpen) {
    // A folder where the file should be cannot be read (a damaged file would be moved aside).
    fs::create_directories(links_file);
    core->reply("pair.request", requested_reply());
    core->reply("pair.poll", approved_reply());
    open_panel_window();
    request_access("m2", "Studio");
    ASSERT_TRUE(run_until([&] { return panel().view.phase.is<PairingPhase::Approved>(); }));
    // The phase tells what the core answered and save_error what happened on disk, so an approval
    // and a save error can stand side by side.
    ASSERT_TRUE(panel().view.save_error.has_value());
    EXPECT_TRUE(drawn("pairing-save-error"));
    save_png("screens_pairing_save_error.png");
    // The click finds the button, yet nothing may happen: the panel stays open and no event is
    // sent, since there is no saved link to open.
    ASSERT_TRUE(click("pairing-open"));
    EXPECT_TRUE(panel().open);
    EXPECT_TRUE(host.read(app).events.empty());
    // Close sends no cancel after a finished request and keeps the result.
    ASSERT_TRUE(click("pairing-close"));
    EXPECT_FALSE(panel().open);
    // A cancel would have raised the epoch to 2, as it does when a waiting panel is closed.
    EXPECT_EQ(panel().epoch, 1u);
    EXPECT_TRUE(panel().view.phase.is<PairingPhase::Approved>());
}

TEST_F(Pairing, ClosingWhileWaitingCancels) {
    core->reply("pair.request", requested_reply());
    core->reply("pair.poll", Json{{"status", "pending"}});
    open_panel_window();
    request_access("m2", "Studio");
    ASSERT_TRUE(run_until([&] { return panel().view.phase.is<PairingPhase::Waiting>(); }));
    // Escape closes and goes no further.
    press("escape");
    EXPECT_TRUE(host.read(app).propagated.empty());
    EXPECT_FALSE(panel().open);
    // Checked without run_until: closing resets the panel's own view at once, before the service
    // has handled the cancel.
    EXPECT_TRUE(panel().view.phase.is<PairingPhase::Idle>());
    EXPECT_TRUE(panel().view.codes.empty());
    EXPECT_EQ(panel().epoch, 2u);
    EXPECT_EQ(closed_events(), 1u);
    // The service sees the cancel: its snapshots carry the new epoch and stay idle.
    ASSERT_TRUE(run_until([&] { return panel().view.epoch == 2; }));
    // Counted after the cancel's snapshot has arrived, so a poll sent before the cancel is already
    // included and any increase would come from a timer left running.
    const std::size_t polls = count_calls(*core, "pair.poll");
    settle(300);
    EXPECT_EQ(count_calls(*core, "pair.poll"), polls);
    EXPECT_TRUE(panel().view.phase.is<PairingPhase::Idle>());

    // Closing a closed panel does nothing.
    panel_entity().update(
        app, [](PairingPanel& self, ui::Context<PairingPanel>& cx) { self.close(cx); });
    EXPECT_EQ(closed_events(), 1u);
}

TEST_F(Pairing, AnApprovalArrivingAfterThePanelIsGoneIsStillSaved) {
    auto gated = std::make_shared<testing::GatedCore>(core);
    core->reply("pair.request", requested_reply());
    core->reply("pair.poll", approved_reply());
    gated->hold("pair.poll");
    // The window shows this empty view instead of the panel, so the window does not keep the panel
    // alive.
    struct Blank {
        ui::AnyElement render(ui::Window&, ui::Context<Blank>&) { return ui::div().size_full(); }
    };
    ui::Entity<Blank> blank;
    open_window({400, 300}, [&](ui::Window&, ui::App& a) {
        blank = a.new_entity<Blank>([](ui::Context<Blank>&) { return Blank{}; });
        return ui::AnyView(blank);
    });
    auto panel = app.new_entity<PairingPanel>([&](ui::Context<PairingPanel>& cx) {
        return PairingPanel::create(cx, gated, links_file, clock);
    });
    pairing_open_update(panel, "m2", "Studio", *window, app);
    ASSERT_TRUE(run_until([&] { return panel.read(app).view.phase.is<PairingPhase::Waiting>(); }));
    // Let the poll start and block in the core, then drop the panel.
    settle(200);
    // Gives up the test's handle to the panel while the poll is still held. The approval is
    // released only afterwards and so finds no panel to report to.
    panel = {};
    gated->release();
    // With the panel gone there is no view to watch, so the file itself shows that the save took
    // place.
    ASSERT_TRUE(run_until([&] {
        const auto saved = model::load_links(links_file);
        return saved && saved->links.size() == 1;
    }));
}

// Calls receive() directly, so the outcome does not depend on when a task delivers its snapshot.
// Epoch 0 is older than the request's epoch 1 and is ignored; the same snapshot with epoch 1 is
// taken.
TEST_F(Pairing, StaleSnapshotsAreDropped) {
    open_panel_window();
    request_access("m2", "Studio");
    PairingView stale;
    stale.phase = PairingPhase{PairingPhase::Denied{}};
    stale.epoch = 0;
    panel_entity().update(
        app, [&](PairingPanel& self, ui::Context<PairingPanel>& cx) { self.receive(stale, cx); });
    EXPECT_TRUE(panel().view.phase.is<PairingPhase::Requesting>());
    stale.epoch = 1;
    panel_entity().update(
        app, [&](PairingPanel& self, ui::Context<PairingPanel>& cx) { self.receive(stale, cx); });
    EXPECT_TRUE(panel().view.phase.is<PairingPhase::Denied>());
}

TEST_F(Pairing, FailureShowsTheErrorAndRetryStartsOver) {
    // The replies are used in order: the first request fails and the retry gets a code.
    core->replies("pair.request", {std::unexpected(core_err("network", "  ")), requested_reply()});
    open_panel_window();
    request_access("m2", "Studio");
    ASSERT_TRUE(run_until([&] { return panel().view.phase.is<PairingPhase::Failed>(); }));
    EXPECT_TRUE(drawn("pairing-retry"));
    save_png("screens_pairing_failed.png");
    ASSERT_TRUE(click("pairing-retry"));
    // A retry takes a new epoch like any other request, so a late snapshot of the failed attempt
    // is older and gets dropped. The target is kept, so the user need not choose the machine
    // again.
    EXPECT_EQ(panel().epoch, 2u);
    EXPECT_EQ(panel().view.target, (PairingTarget{"m2", "Studio"}));
    ASSERT_TRUE(run_until([&] { return panel().view.phase.is<PairingPhase::Waiting>(); }));
}

} // namespace
} // namespace korvan::app
