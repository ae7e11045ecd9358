// A terminal view over a remote pane fed by a fake session through the pane's update channel,
// and the pure helpers of the view: status records, window titles, preedit ranges, merging.

#include "term_support.hpp"

#include <korvan/base/utf8.hpp>
#include <korvan/ui/channel.hpp>

#include <QTimer>
#include <fmt/format.h>

#include <mutex>

namespace korvan::app {
namespace {

using model::TextKey;
using Update = RemotePaneUpdate;

// Stands in for the session on the other side of the pane. The view pulls its state through
// `status()`, so a test calls `set` first and then sends `Update::Status{}`, which carries no data
// itself.
class FakeSession final : public RemoteSession {
public:
    SessionStatus status() const override {
        // Held while the copy for the caller is made, so a reader gets the whole old status or the
        // whole new one, never a half-moved string.
        std::lock_guard guard(lock);
        return shared;
    }
    void set(SessionStatus status) {
        std::lock_guard guard(lock);
        shared = std::move(status);
    }

private:
    // Mutable so that the const `status()` can lock it.
    mutable std::mutex lock;
    SessionStatus shared;
};

// Records what reaches the remote terminal, so tests can compare exact writes and grid sizes.
class FakeInput final : public RemoteInput {
public:
    std::expected<void, RemoteError> send_input(std::string_view bytes) override {
        // Checked before anything is stored: `writes` holds accepted input alone. The typed
        // `InputBacklog` refusal is what a paste can tell apart from a lost attachment; its text
        // does not matter for that.
        if (backlog) {
            return std::unexpected(
                RemoteError::refused(RemoteError::Refusal::InputBacklog,
                                     RemoteError::caused_by(std::string(remote::input_backlog_text),
                                                            "16777216 bytes are still waiting")));
        }
        writes.emplace_back(bytes);
        return {};
    }
    std::expected<void, RemoteError> resize(std::uint16_t cols, std::uint16_t rows) override {
        sizes.emplace_back(cols, rows);
        return {};
    }
    // The Mac has not taken the earlier input: the attachment refuses more.
    bool backlog = false;
    std::vector<std::string> writes;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes;
};

// Opens one connected, attached remote view per test. Updates go in through `sender`; results are
// read from the pane's core, from `events` and from `input`.
class RemoteView : public testing::TermWindow {
protected:
    void SetUp() override {
        TermWindow::SetUp();
        // Attached and marked connected before the view opens, so the first frame already has an
        // input to report its grid to and no status panel covers the terminal.
        slot->attach_input(input, 80, 24);
        SessionStatus connected;
        connected.phase = RemoteConnectionState::Connected{};
        session->set(connected);
        // The receiver moves into the view. The sender stays with the fixture, in an optional
        // because the channel does not exist before this point.
        auto [tx, rx] = ui::channel<Update>();
        sender.emplace(std::move(tx));
        open([&](ui::Window& w, ui::Context<TermView>& cx) {
            return TermView::create_remote(RemoteTerminalHandle{session, slot, 1}, std::move(rx), w,
                                           cx);
        });
    }

    // The pointer is dereferenced unchecked, so this suits a view with a remote backend alone. The
    // reference points into the view and must not be kept past a change of its backend.
    RemotePane& pane() {
        return *view.update(app, [](TermView& v, auto&) { return v.backend.remote(); });
    }
    // Reads the terminal core rather than the view's `row_texts`, so output shows here once it is
    // fed, even before a frame is drawn.
    std::string pane_screen() {
        std::string text;
        const auto lines = pane().core.screen_lines();
        for (const std::string& line : lines.value()) {
            text += line + "\n";
        }
        return text;
    }
    void settle(int ms = 50) {
        // The condition is never true, so this runs the event loop for the full time and lets the
        // update task and timers work; the frame after it applies what happens at drawing time.
        ui::testing::run_until([] { return false; }, ms);
        frame();
    }

    // These three are shared with the view, so a test can change the status, detach the input or
    // read the writes while the view is using them.
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::shared_ptr<RemoteTerminalSlot> slot = std::make_shared<RemoteTerminalSlot>();
    std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>();
    std::optional<ui::Sender<Update>> sender;
};

TEST_F(RemoteView, QueuedOutputIsFedInOrderAndTheEndBecomesExited) {
    // All queued before the task wakes: one batch.
    sender->send(Update::Output{"a"});
    sender->send(Update::Output{"b\r\n"});
    sender->send(Update::Retarget{"term-2"});
    // The sequence from ESC ] 0 ; to BEL sets the title and prints nothing, so only "second" lands
    // on the second row.
    sender->send(Update::Output{"\x1b]0;far\x07second"});
    sender->send(Update::Ended{});
    ASSERT_TRUE(ui::testing::run_until([&] { return events.size() >= 2; }));
    settle();
    // "a" and "b\r\n" join on row 0 although they came as two updates: "ab\n" is 3 characters and
    // "second\n" 7, which makes the 10 compared.
    EXPECT_EQ(pane_screen().substr(0, 10), "ab\nsecond\n");
    ASSERT_EQ(events.size(), 2U);
    ASSERT_TRUE(events[0].get<TermViewEvent::Retitled>());
    EXPECT_EQ(events[0].get<TermViewEvent::Retitled>()->identifier, "term-2");
    EXPECT_TRUE(events[1].get<TermViewEvent::Exited>());
    EXPECT_EQ(pane().title, std::optional<std::string>("far"));
}

TEST_F(RemoteView, ABigBurstIsAppliedInSlicesInOrderBetweenTurnsOfTheEventLoop) {
    // Several megabytes at once, as a replay after a reconnect or a flood from the Mac brings
    // them, then a title and one more output queued behind.
    std::string burst;
    // A line is 47 bytes. After 178481 lines the burst has 8388607 bytes, one short of 8 MiB, so
    // one more is added and the last line is number 0178481.
    for (int line = 0; burst.size() < 8 * 1024 * 1024; ++line) {
        burst += fmt::format("line {:07} of a long burst of remote output\r\n", line);
    }
    sender->send(Update::Replay{burst});
    // The title marks the end of the burst: updates are applied in order, so seeing "end" means
    // that all the lines before it are in the terminal.
    sender->send(Update::Output{"\x1b]0;end\x07"});
    sender->send(Update::Output{"last"});
    // A timer that fires while the burst is still being applied shows that the task went back
    // to the event loop between slices.
    int turns_during_burst = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        // Ticks after the title has arrived do not count, since by then the burst is done.
        if (pane().title != std::optional<std::string>("end")) {
            ++turns_during_burst;
        }
    });
    probe.start(1);
    ASSERT_TRUE(ui::testing::run_until(
        [&] { return pane().title == std::optional<std::string>("end"); }, 30000));
    probe.stop();
    // "last" is queued behind the title the wait looked for, so it may still be on its way.
    settle();
    // One turn is enough to ask for: how many slices a burst takes in time depends on the machine.
    EXPECT_GE(turns_during_burst, 1);
    const std::string screen = pane_screen();
    const std::size_t last_line = burst.rfind("line ", burst.size() - 3);
    EXPECT_NE(screen.find(burst.substr(last_line, 12)), std::string::npos) << screen;
    EXPECT_NE(screen.find("last"), std::string::npos) << screen;
}

TEST_F(RemoteView, OnlyAFocusedViewWithANewTitleSetsTheWindowTitle) {
    sender->send(Update::Output{"\x1b]0;one\x07"});
    settle();
    EXPECT_EQ(window->title(), "one - Korvan");
    EXPECT_EQ(read().title, "one - Korvan");

    // The pane still takes the new title while unfocused. That is why focusing again brings "two"
    // to the window below without any further output.
    window->blur();
    sender->send(Update::Output{"\x1b]0;two\x07"});
    settle();
    EXPECT_EQ(window->title(), "one - Korvan");

    window->focus(read().focus_handle);
    settle();
    EXPECT_EQ(window->title(), "two - Korvan");
    // The comparison is with what the view stored last, not with the window's title.
    window->set_title("elsewhere");
    settle();
    EXPECT_EQ(window->title(), "elsewhere");
}

TEST_F(RemoteView, PressesDragsAndShiftClicksMakeTheSelection) {
    sender->send(Update::Output{"one two three\r\nfour five\r\nsix"});
    settle();
    using model::GridPoint;
    using model::GridSelection;
    // Sends the button press alone. The drag state lasts until `release`, so a sequence must
    // release before the next press to begin cleanly.
    const auto press = [&](GridPoint at, int clicks, bool shift = false,
                           ui::MouseButton button = ui::MouseButton::Left) {
        mouse(ui::MouseDownEvent{button, cell_centre(at), {.shift = shift}, clicks});
    };
    const auto drag = [&](GridPoint to) {
        mouse(ui::MouseMoveEvent{cell_centre(to), ui::MouseButton::Left, {}});
    };
    const auto release = [&](GridPoint at) {
        mouse(ui::MouseUpEvent{ui::MouseButton::Left, cell_centre(at), {}, 1});
    };
    const auto selected = [&] { return read().selection; };

    press({0, 4}, 1);
    // A single click sets the anchor and selects nothing yet.
    EXPECT_FALSE(selected());
    drag({0, 5});
    // Both ends are inclusive: columns 4 and 5 are the "tw" of "two".
    EXPECT_EQ(selected(), (GridSelection{{0, 4}, {0, 5}}));
    drag({0, 4});
    // Back on the anchor cell the selection goes away instead of shrinking to one cell.
    EXPECT_FALSE(selected());
    release({0, 4});

    // A double click on a space takes that cell alone; beyond the text, the clicked cell.
    press({0, 3}, 2);
    EXPECT_EQ(selected(), (GridSelection{{0, 3}, {0, 3}}));
    release({0, 3});
    press({2, 20}, 2);
    EXPECT_EQ(selected(), (GridSelection{{2, 20}, {2, 20}}));
    release({2, 20});

    // A triple click takes the row; dragging down grows it by rows.
    const std::uint16_t last = read().layout->cols - 1;
    press({0, 2}, 3);
    EXPECT_EQ(selected(), (GridSelection{{0, 0}, {0, last}}));
    drag({1, 1});
    // Column 1 of the drag target is ignored: after a triple click both rows are taken whole.
    EXPECT_EQ(selected(), (GridSelection{{0, 0}, {1, last}}));
    release({1, 1});
    // Once released, moving does nothing.
    drag({2, 1});
    EXPECT_EQ(selected(), (GridSelection{{0, 0}, {1, last}}));

    // A shift-click before the start reaches back to it and loses the old end.
    press({1, 5}, 2);
    // The double click lands on the "f" of "five", columns 5 to 8 of "four five".
    EXPECT_EQ(selected(), (GridSelection{{1, 5}, {1, 8}}));
    release({1, 5});
    press({0, 4}, 1, true);
    // The anchor is the start of the word, {1, 5}. The click lies before it, so the ends swap
    // order and column 8 is given up.
    EXPECT_EQ(selected(), (GridSelection{{0, 4}, {1, 5}}));
    release({0, 4});

    // Other buttons leave it alone.
    press({2, 0}, 1, false, ui::MouseButton::Right);
    EXPECT_EQ(selected(), (GridSelection{{0, 4}, {1, 5}}));

    // Copy joins the rows with CR LF.
    EXPECT_TRUE(key("c", {.control = true, .shift = true}));
    // Row 0 from column 4 gives "two three" without the blanks up to the right edge; row 1 up to
    // column 5 gives "four f".
    EXPECT_EQ(app.read_clipboard_text(), std::optional<std::string>("two three\r\nfour f"));
}

TEST_F(RemoteView, WheelDeltasRoundToWholeRowsHalvesAway) {
    std::string lines;
    // More lines than the grid shows, so there is history to scroll into.
    for (int i = 0; i < 100; ++i) {
        lines += std::to_string(i) + "\r\n";
    }
    sender->send(Update::Output{lines});
    settle();
    const auto offset = [&] { return pane().core.terminal().scrollbar()->offset; };
    // After output the view sits at the bottom, the largest offset; scrolling up makes it smaller.
    const std::uint64_t bottom = offset();
    const ui::Point over = cell_centre({0, 0});
    const float line = read().line_height;
    mouse(ui::ScrollWheelEvent{over, {ui::ScrollDelta::Kind::Lines, {0, 0.4f}}, {}});
    // 0.4 of a line rounds to 0 rows, while the 0.5 sent next rounds to 1.
    EXPECT_EQ(offset(), bottom);
    mouse(ui::ScrollWheelEvent{over, {ui::ScrollDelta::Kind::Lines, {0, 0.5f}}, {}});
    EXPECT_EQ(offset(), bottom - 1);
    mouse(ui::ScrollWheelEvent{over, {ui::ScrollDelta::Kind::Pixels, {0, 2.5f * line}}, {}});
    // Pixels are divided by the line height first: 2.5 lines round to 3 rows, and with the row
    // already scrolled that makes 4.
    EXPECT_EQ(offset(), bottom - 4);
    mouse(ui::ScrollWheelEvent{over, {ui::ScrollDelta::Kind::Lines, {0, -10}}, {}});
    // Ten rows down from four above the bottom stops at the bottom.
    EXPECT_EQ(offset(), bottom);
}

TEST_F(RemoteView, TheUpdateTaskEndsOnceTheViewIsGone) {
    // A second view on its own channel, held only here.
    auto [tx, rx] = ui::channel<Update>();
    auto other = app.new_entity<TermView>([&](ui::Context<TermView>& cx) {
        return TermView::create_remote(RemoteTerminalHandle{session, slot, 2}, std::move(rx),
                                       *window, cx);
    });
    // Delivered while the view lives, so the task is known to be running and waiting before the
    // view goes.
    ASSERT_TRUE(tx.send(Update::Output{"x"}));
    settle();
    const auto weak = other.downgrade();
    // `other` was the last strong handle, so the view is released here at once, while its task
    // still waits on the channel.
    other = {};
    EXPECT_TRUE(weak.is_released());
    // The task wakes for this one, finds the view gone and drops its receiver.
    EXPECT_TRUE(tx.send(Update::Output{"y"}));
    settle();
    // With the receiver dropped the channel is closed and sending reports failure, which tells the
    // sender to stop.
    EXPECT_FALSE(tx.send(Update::Output{"z"}));
}

TEST_F(RemoteView, AResetRebuildsTheTerminalAndDropsTheSelection) {
    sender->send(Update::Output{"hello world"});
    settle();
    const auto at = find_on_screen("world");
    ASSERT_TRUE(at);
    // A double click gives a selection for the reset to drop; its coordinates would otherwise
    // point into a grid that no longer exists.
    mouse(ui::MouseDownEvent{ui::MouseButton::Left, cell_centre(*at), {}, 2});
    ASSERT_TRUE(read().selection);
    sender->send(Update::Reset{30, 5});
    settle();
    EXPECT_FALSE(read().selection);
    EXPECT_EQ(pane_screen().find("hello"), std::string::npos);
}

TEST_F(RemoteView, KeysAndFramesReachTheAttachedTerminalAndADetachedOnePausesInput) {
    // The first frame told the remote terminal the grid.
    ASSERT_FALSE(input->sizes.empty());
    EXPECT_EQ(input->sizes.back().first, read().layout->cols);
    EXPECT_EQ(input->sizes.back().second, read().layout->rows);

    EXPECT_TRUE(key("enter"));
    type("ls");
    // Enter is sent as a carriage return, and typed characters go out one write at a time.
    EXPECT_EQ(input->writes, (std::vector<std::string>{"\r", "l", "s"}));
    EXPECT_FALSE(read().message);

    slot->detach_input();
    // Still reported as handled while detached: the key is consumed, nothing is written, and the
    // message tells the user why.
    EXPECT_TRUE(key("enter"));
    type("x");
    EXPECT_EQ(input->writes.size(), 3U);
    EXPECT_EQ(read().message, std::optional<std::string>("Disconnected, input paused"));
}

TEST_F(RemoteView, APasteOverEightMegabytesIsRefusedWhole) {
    // Exactly 8 MiB is still allowed; the limit is inclusive. It arrives as one write of the same
    // size, with nothing added or split off.
    app.write_clipboard_text(std::string(8 * 1024 * 1024, 'x'));
    EXPECT_TRUE(key("v", {.control = true, .shift = true}));
    ASSERT_EQ(input->writes.size(), 1U);
    EXPECT_EQ(input->writes[0].size(), 8U * 1024 * 1024);
    EXPECT_FALSE(read().message);

    app.write_clipboard_text(std::string(10 * 1024 * 1024, 'x'));
    EXPECT_TRUE(key("v", {.control = true, .shift = true}));
    // Still the one write from before: a text over the limit is not cut down to fit.
    EXPECT_EQ(input->writes.size(), 1U);
    EXPECT_EQ(read().message, std::optional<std::string>("Paste too large (8 MB max)"));
}

TEST_F(RemoteView, APasteTheMacHasNoRoomForIsRefusedWithItsOwnMessage) {
    // The input is attached but refuses, so the message differs from the one for a detached
    // terminal.
    input->backlog = true;
    app.write_clipboard_text("echo hi");
    EXPECT_TRUE(key("v", {.control = true, .shift = true}));
    EXPECT_TRUE(input->writes.empty());
    EXPECT_EQ(read().message, std::optional<std::string>(
                                  "Paste not sent: the Mac has not taken the earlier input yet"));
}

TEST_F(RemoteView, StatusUpdatesReplaceTheStatusAndANewSaveErrorShowsOnce) {
    SessionStatus status;
    status.phase = RemoteConnectionState::Reconnecting{};
    status.reason = "network down";
    status.save_error = "disk full";
    session->set(status);
    // The update is only a signal; the view fetches the status set above from the session.
    sender->send(Update::Status{});
    settle();
    EXPECT_EQ(read().message, std::optional<std::string>("Could not save the access: disk full"));
    const auto generation = read().message_generation;
    EXPECT_TRUE(window->element_bounds("term-status"));

    sender->send(Update::Status{});
    settle();
    // The same save error again does not show a new message, or a repeated status would keep it on
    // screen. The event is still emitted, which is why two are counted below.
    EXPECT_EQ(read().message_generation, generation);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_TRUE(events[1].get<TermViewEvent::StatusChanged>());

    status = SessionStatus{};
    status.phase = RemoteConnectionState::Connected{};
    session->set(status);
    sender->send(Update::Status{});
    settle();
    // Connected and attached with no error leaves nothing to report, so the panel is removed.
    EXPECT_FALSE(window->element_bounds("term-status"));
}

TEST_F(RemoteView, OnlyTheLatestMessageIsClearedByItsOwnTimer) {
    // Times from here: "two" replaces "one" after about 1000 ms. At the check "one" is about 2700
    // ms old and "two" 1700 ms, so a timer of "one" that has run out must have left "two" alone.
    // "two" then has to go within another 1500 ms.
    view.update(app, [](TermView& v, ui::Context<TermView>& cx) { v.show_message("one", cx); });
    ui::testing::run_until([] { return false; }, 1000);
    view.update(app, [](TermView& v, ui::Context<TermView>& cx) { v.show_message("two", cx); });
    frame();
    EXPECT_TRUE(window->element_bounds("term-message"));
    ui::testing::run_until([] { return false; }, 1700);
    EXPECT_EQ(read().message, std::optional<std::string>("two"));
    EXPECT_TRUE(ui::testing::run_until([&] { return !read().message; }, 1500));
}

// Has no set-up of its own, so no view is opened before the cases open theirs with an error.
class UnopenedPane : public testing::TermWindow {};

TEST_F(UnopenedPane, ShowsWhyWithoutATerminal) {
    struct Case {
        model::RemotePaneError error;
        TerminalStatus status;
    };
    const std::string long_reason(250, 'r');
    // Without a link there is no detail line. A failure's text is trimmed, and one over 200
    // characters is cut to 200 plus an ellipsis, so the 250 here become 201.
    const std::vector<Case> cases{
        {model::RemotePaneError::NoLink{}, {{}, 2, TextKey::NeedsPairing}},
        {model::RemotePaneError::Failed{"  refused  "}, {{"refused"}, 2, TextKey::Error}},
        {model::RemotePaneError::Failed{long_reason},
         {{std::string(200, 'r') + "…"}, 2, TextKey::Error}},
    };
    for (const Case& c : cases) {
        open([&](ui::Window& w, ui::Context<TermView>& cx) {
            // The sender dies when this lambda returns, so the view gets a channel on which
            // nothing will ever arrive.
            auto [tx, rx] = ui::channel<Update>();
            return TermView::create_remote(std::unexpected(c.error), std::move(rx), w, cx);
        });
        EXPECT_EQ(read().status, std::optional<TerminalStatus>(c.status));
        EXPECT_TRUE(read().backend.is_none());
        EXPECT_TRUE(window->element_bounds("term-status"));
        // Keys reach nothing and propagate.
        EXPECT_FALSE(key("enter"));
    }
}

TEST(TermViewHelpers, NeighbouringOutputsMergeAndEverythingElseKeepsItsPlace) {
    // Only outputs directly next to each other join: "a" and "b" become "ab", but the replay
    // between "b" and "d" keeps the two runs apart.
    const std::vector<Update> mixed{Update::Output{"a"}, Update::Output{"b"}, Update::Replay{"c"},
                                    Update::Output{"d"}, Update::Output{"e"}};
    EXPECT_EQ(
        coalesce_output_events(mixed),
        (std::vector<Update>{Update::Output{"ab"}, Update::Replay{"c"}, Update::Output{"de"}}));
    // "z" stays out of "xy" because the status update stands between them; joining them would move
    // output ahead of a status that came first.
    const std::vector<Update> batch{Update::Reset{80, 24}, Update::Output{"x"}, Update::Output{"y"},
                                    Update::Status{},      Update::Output{"z"}, Update::Ended{}};
    EXPECT_EQ(coalesce_output_events(batch),
              (std::vector<Update>{Update::Reset{80, 24}, Update::Output{"xy"}, Update::Status{},
                                   Update::Output{"z"}, Update::Ended{}}));
    EXPECT_TRUE(coalesce_output_events({}).empty());
}

TEST(TermViewHelpers, StatusRecords) {
    // Sets the phase and leaves all other fields at their defaults, so a case differs by the
    // fields it names.
    const auto make = [](RemoteConnectionState phase) {
        SessionStatus status;
        status.phase = phase;
        return status;
    };
    struct Case {
        const char* what;
        SessionStatus status;
        bool attached;
        std::optional<TerminalStatus> expected;
    };
    // A save error alone brings up no panel while the terminal is attached.
    SessionStatus connected_saving = make(RemoteConnectionState::Connected{});
    connected_saving.save_error = "disk";
    SessionStatus attach_failed = make(RemoteConnectionState::Connected{});
    attach_failed.attach_error = "no terminal";
    // `shown` decides the headline instead of the phase. The blank attach error is dropped, while
    // the reason and the prefixed save error become two detail lines.
    SessionStatus shown = make(RemoteConnectionState::Connecting{});
    shown.shown = TextKey::Reconnecting;
    shown.reason = "lost";
    shown.attach_error = "   ";
    shown.save_error = "disk";
    // A link error wins even when connected and attached, and the two fingerprints are not put in
    // the details.
    SessionStatus mismatch = make(RemoteConnectionState::Connected{});
    mismatch.error = LinkCheckError{LinkCheckError::FingerprintMismatch{"a", "b"}};
    SessionStatus pairing = make(RemoteConnectionState::Disconnected{});
    pairing.error = LinkCheckError{LinkCheckError::NeedsPairing{"ask again"}};
    SessionStatus offline_reason = make(RemoteConnectionState::Offline{});
    offline_reason.reason = "ignored unless reconnecting";
    // Connected but detached without an attach error counts as no failure, so nothing is shown. A
    // plain disconnect without an error reads as connecting.
    const std::vector<Case> cases{
        {"connected and attached", connected_saving, true, std::nullopt},
        {"connected, detached, no attach error", make(RemoteConnectionState::Connected{}), false,
         std::nullopt},
        {"attach failed", attach_failed, false,
         TerminalStatus{{"no terminal"}, 0, TextKey::RemoteAttachFailed}},
        {"shown key over the phase", shown, false,
         TerminalStatus{{"lost", "Could not save the access: disk"}, 0, TextKey::Reconnecting}},
        {"fingerprint", mismatch, true, TerminalStatus{{}, 2, TextKey::FingerprintMismatch}},
        {"needs pairing", pairing, false, TerminalStatus{{"ask again"}, 2, TextKey::NeedsPairing}},
        {"offline", offline_reason, false, TerminalStatus{{}, 1, TextKey::Offline}},
        {"ended", make(RemoteConnectionState::Ended{}), false,
         TerminalStatus{{}, 1, TextKey::RemoteEnded}},
        {"disconnected", make(RemoteConnectionState::Disconnected{}), false,
         TerminalStatus{{}, 0, TextKey::Connecting}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(terminal_status_message(c.status, c.attached, model::Language::En), c.expected)
            << c.what;
    }
}

TEST(TermViewHelpers, WindowTitles) {
    const std::string hundred(100, 't');
    struct Case {
        std::optional<std::string> title;
        std::string row;
        bool accessibility;
        std::string expected;
    };
    // The row text replaces the title only with the flag on and only if it is not blank. Control
    // characters, U+0085 among them, are removed before trimming, which can leave just the
    // application name. A title is cut to 80 characters before the suffix is added, so the suffix
    // is never lost.
    const std::vector<Case> cases{
        {std::nullopt, "", false, "Korvan"},
        {"  vim  ", "", false, "vim - Korvan"},
        {" \x01\x1b \xC2\x85 ", "", false, "Korvan"},
        {"top", "  $ ls  ", true, "$ ls - Korvan"},
        {"top", "   ", true, "top - Korvan"},
        {"top", "ignored", false, "top - Korvan"},
        {hundred, "", false, std::string(80, 't') + " - Korvan"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(window_title(c.title, c.row, c.accessibility), c.expected) << c.expected;
    }
}

TEST(TermViewHelpers, PreeditSubstringsCoverWholeCharacters) {
    TermView view;
    EXPECT_EQ(utf16_substring(view, 0, 4), std::make_tuple(std::string(), 0UL, 0UL));
    // The literal is split because "a" and "b" are hex digits and would otherwise be read as part
    // of the \x80 escape.
    view.preedit = "\xF0\x9F\x98\x80"
                   "ab"; // U+1F600, then two letters: 4 UTF-16 units
    struct Case {
        std::size_t start, end;
        std::string text;
        std::size_t actual_start, actual_end;
    };
    // Units 0 and 1 are the emoji's surrogate pair, 2 is "a" and 3 is "b". A bound inside the pair
    // moves up to 2: a start of 1 skips the emoji, an end of 1 takes it whole. An end of 99 is
    // lowered to 4, and an end before the start gives an empty range at the start.
    const std::vector<Case> cases{
        {1, 4, "ab", 2, 4},
        {0, 1, "\xF0\x9F\x98\x80", 0, 2},
        {3, 99, "b", 3, 4},
        {4, 2, "", 4, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf16_substring(view, c.start, c.end),
                  std::make_tuple(c.text, c.actual_start, c.actual_end))
            << c.start << ".." << c.end;
    }
}

TEST(TermViewHelpers, RemoteTitlesAreTrimmedAndCut) {
    EXPECT_EQ(remote_tab_title("  shell  "), "shell");
    // Exactly 200 characters pass uncut; one more and the tail is replaced by an ellipsis.
    EXPECT_EQ(remote_tab_title(std::string(200, 'x')), std::string(200, 'x'));
    EXPECT_EQ(remote_tab_title(std::string(201, 'x')), std::string(200, 'x') + "…");
    // Characters, not bytes.
    std::string wide;
    for (int i = 0; i < 201; ++i) {
        wide += "é";
    }
    // Each letter takes two bytes. 200 letters and the ellipsis make 201, whereas a cut at 200
    // bytes would keep 100 letters and make 101.
    EXPECT_EQ(base::count_characters(remote_tab_title(wide)), 201U);
}

TEST(TermViewHelpers, TheRemoteHostDeliversOnlyToAnAttachedTerminal) {
    auto slot = std::make_shared<RemoteTerminalSlot>();
    auto input = std::make_shared<FakeInput>();
    RemoteTerminalHost host(slot);
    // Written before an input is attached, so it is dropped and not kept for later: it is missing
    // from the writes compared below.
    host.write("lost");
    slot->attach_input(input, 80, 24);
    // An empty write is not passed on either, so it leaves no empty entry.
    host.write("");
    host.write("kept");
    EXPECT_EQ(input->writes, (std::vector<std::string>{"kept"}));
    // Sizes are raised to 2 x 1 and passed on only when they change.
    EXPECT_TRUE(host.resize(1, 0, 8, 18).has_value());
    // The grid is still 2 x 1 and only the cell's pixel size differs, so the remote side is not
    // told: three calls leave two entries.
    EXPECT_TRUE(host.resize(2, 1, 9, 19).has_value());
    EXPECT_TRUE(host.resize(80, 24, 9, 19).has_value());
    EXPECT_EQ(input->sizes,
              (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{2, 1}, {80, 24}}));
    // Closing the slot cuts off the input attached earlier, and the host reports it through
    // `is_closed`.
    slot->close();
    host.write("after close");
    EXPECT_EQ(input->writes.size(), 1U);
    EXPECT_TRUE(host.is_closed());
}

} // namespace
} // namespace korvan::app
