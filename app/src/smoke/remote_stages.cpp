/*
 * Drives two end-to-end checks of remote terminals over the fakes and reports the first broken
 * expectation as a SmokeError. The session scenario takes one session through enrollment,
 * snapshot, input, a lost connection, reconnect and end. The tabs scenario opens a pane, splits it
 * onto the same session, ends the split's terminal and signs out. Steps depend on the state left
 * by earlier ones, so their order matters. Each run makes its own folder and keeps the scenario's
 * objects in a struct that is destroyed before that folder is removed.
 */
#include "offline_stages.hpp"
#include "remote_fakes.hpp"
#include "stages.hpp"

#include <korvan/app/remote/links_store.hpp>
#include <korvan/app/remote/names.hpp>
#include <korvan/base/debug_text.hpp>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace korvan::app::smoke {

namespace fs = std::filesystem;

namespace {

// What an input method commits at once: 14 bytes of UTF-8.
constexpr std::string_view committed = "ti\xe1\xba\xbfng Vi\xe1\xbb\x87t";
// The 20-byte enrolment link of the invitation file; no fake reads its payload.
constexpr std::string_view invitation_text = "zarn://enroll/abcdef";

// Keeps the caller's description as the message and puts the system's own text in the detail list.
SmokeError io_error(const std::string& what, const std::error_code& code) {
    return SmokeError{what, {code.message()}};
}

SmokeError links_error(const LinksError& error) {
    return SmokeError{error.message, {}};
}

// Used only in failure messages. Whatever matches none of the tests is printed as "Ended", so a
// new kind of event needs its own branch above the last return.
std::string debug_event(const RemoteSessionEvent& event) {
    if (event.get<RemoteSessionEvent::Reset>()) {
        return "Reset";
    }
    if (const auto* fed = event.get<RemoteSessionEvent::Fed>()) {
        return fmt::format("Fed {{ newline: {} }}", fed->newline);
    }
    if (event.get<RemoteSessionEvent::Status>()) {
        return "Status";
    }
    if (const auto* retargeted = event.get<RemoteSessionEvent::Retargeted>()) {
        return fmt::format("Retargeted({})", base::debug_quoted(retargeted->identifier));
    }
    return "Ended";
}

// Joins the events in arrival order, for example "[Reset, Fed { newline: true }]", so a failed
// order check shows what came first.
std::string debug_events(const std::vector<RemoteSessionEvent>& events) {
    std::string text = "[";
    for (std::size_t index = 0; index < events.size(); ++index) {
        text += index == 0 ? "" : ", ";
        text += debug_event(events[index]);
    }
    return text + "]";
}

// The stage's own folder, emptied of anything left behind and removed on the way out.
struct StageFolder {
    fs::path path;
    // Not copyable, because the copy's destructor would remove the folder while the original still
    // uses it.
    StageFolder(const StageFolder&) = delete;
    StageFolder& operator=(const StageFolder&) = delete;
    explicit StageFolder(fs::path folder) : path(std::move(folder)) {}
    ~StageFolder() {
        // The error code overload keeps a failed removal from throwing out of a destructor, which
        // would terminate the program.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// A link that still has its invitation. "m1" is the id both scenarios look up, and "fp-1" equals
// the name they give FakeConnector, which its Macs return as their fingerprint.
model::RemoteLink fixture_link(const fs::path& invitation) {
    return model::RemoteLink{
        "m1", "Mac", std::string(fake_relay_route), "slot-1", invitation.string(), "fp-1", false};
}

SmokeResult write_invitation(const fs::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << invitation_text;
    // Closed before the test so that an error while flushing is noticed too.
    out.close();
    if (!out) {
        return std::unexpected(SmokeError{fmt::format("could not write {}", path.string()), {}});
    }
    return {};
}

// A status error counts as gone. The short circuit matters, since the exists overload used here
// throws on errors and is reached only when status reported none.
bool gone(const fs::path& path) {
    std::error_code error;
    (void)fs::status(path, error);
    return static_cast<bool>(error) || !fs::exists(path);
}

// Everything the session scenario owns; the members go in reverse order, the folder last.
struct RemoteScenario {
    std::shared_ptr<FakeTicketCore> core;
    std::shared_ptr<FakeConnector> connector;
    std::shared_ptr<RemoteSession> session;
    // Optional because the receiver comes out of make_event_channel only after the session has
    // started.
    std::optional<PaneUpdateReceiver> updates;
    // Declared after the session and the channel, so it is destroyed before both.
    std::optional<RemotePane> pane;
    // Events gathered while waiting for the snapshot; they serve the order check after it and the
    // text of failures.
    std::vector<RemoteSessionEvent> events;
};

// Returns the text of the summary line, or the first failure. The objects live in the caller's
// struct, so an early return leaves their teardown to that struct's member order.
std::expected<std::string, SmokeError> remote_scenario(const fs::path& folder, RemoteScenario& s,
                                                       const RemoteFaults& faults,
                                                       std::chrono::milliseconds wait) {
    const fs::path invitation = folder / "invite-m1.uri";
    if (auto written = write_invitation(invitation); !written) {
        return std::unexpected(written.error());
    }
    const fs::path tickets = folder / "tickets";
    // create_directory also returns false when the folder already exists, without setting an
    // error, so only a false result with an error is a failure.
    if (std::error_code error; !fs::create_directory(tickets, error) && error) {
        return std::unexpected(io_error("could not create the tickets folder", error));
    }
    const LinksStore store(folder / "links.json");
    const model::RemoteLink link = fixture_link(invitation);
    // The link has to be on disk before the session starts, because the session is given the same
    // links.json and the check after the first attach reads the entry back.
    if (auto saved = save_links_locked(store, model::Links{{link}}); !saved) {
        return std::unexpected(links_error(saved.error()));
    }
    s.core = std::make_shared<FakeTicketCore>(tickets / connect_ticket_file_name("m1"));
    s.connector = std::make_shared<FakeConnector>("fp-1", 1);
    // Both faults are set before the session starts. The connector copies its refusal flag into a
    // Mac at connect time, so setting it later would miss the first one.
    s.core->refuse_mints(faults.mint_fails);
    s.connector->refuse_attaches(faults.mac_refuses);
    auto started = RemoteSession::start(RemoteSessionSettings{
        .link = link,
        .identity_dir = folder,
        .tickets_dir = folder,
        .client_name = "PC test",
        .links_path = folder / "links.json",
        .core = s.core,
        .connector = s.connector,
        .time_scale = 50,
    });
    if (!started) {
        return std::unexpected(SmokeError{"could not start the remote session", {started.error()}});
    }
    s.session = std::move(*started);
    auto [sink, receiver] = make_event_channel();
    s.updates.emplace(std::move(receiver));
    // The Mac starts with one terminal, so asking for the first one leads to "1", whose snapshot
    // is awaited below.
    auto opened = s.session->open_terminal(RemoteTarget{RemoteTarget::First{}}, 100, 30, sink);
    if (!opened) {
        return std::unexpected(SmokeError{opened.error(), {}});
    }
    std::shared_ptr<RemoteTerminalSlot> slot = opened->slot;
    auto pane = make_smoke_pane(slot, s.session);
    if (!pane) {
        return std::unexpected(pane.error());
    }
    s.pane.emplace(std::move(*pane));

    // The connection is made on the session's threads, so this polls. Pane updates are not taken
    // here; they stay queued for the snapshot loop.
    if (auto waited = remote_smoke_wait(
            "the first attach", [&] { return slot->is_connected(); }, wait);
        !waited) {
        return std::unexpected(waited.error());
    }
    const std::vector<SeenConnect> first = s.connector->seen_connects();
    // Exactly one connect must have happened, and it must have carried the invitation. A second
    // attempt by this point is a failure too.
    if (first.size() != 1 || !first[0].invite_path || *first[0].invite_path != invitation) {
        return std::unexpected(
            SmokeError{fmt::format("first connect did not enroll with the invitation: {}",
                                   debug_seen_connects(first)),
                       {}});
    }
    // FakeConnector deletes only ticket files, so the invitation's absence is the session side's
    // work. There is no polling here or in the links check, so both must be done before the slot
    // reports a connection.
    if (!gone(invitation)) {
        return std::unexpected(
            SmokeError{"the invitation file was not deleted after enrollment", {}});
    }
    auto loaded = load_links_locked(store);
    if (!loaded) {
        return std::unexpected(links_error(loaded.error()));
    }
    const model::RemoteLink* saved = model::Links::find(*loaded, "m1");
    // All three must hold in the saved file: the entry still exists, it is marked enrolled, and
    // the path to the used invitation is cleared.
    if (saved == nullptr || !saved->enrolled || saved->invite_path) {
        return std::unexpected(SmokeError{
            fmt::format("links.json not saved enrolled: {}", loaded->debug_string()), {}});
    }

    // The mirror: the pane's screen must come to show the snapshot.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Looks at the screen first, then at the clock, then applies waiting updates, so what a round
    // applies is judged in the next one. The events must pass through here, since the order check
    // below reads them.
    for (;;) {
        auto rows = s.pane->core.screen_lines();
        if (!rows) {
            return std::unexpected(SmokeError{rows.error().to_string(), {}});
        }
        // The fake sends "snapshot 1" and a line break. Only the first 10 characters of a row are
        // compared, so padding after them does not matter.
        if (std::ranges::any_of(*rows, [](const std::string& row) {
                return row.size() >= 10 && row.starts_with("snapshot 1");
            })) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(SmokeError{
                fmt::format("the snapshot did not reach the mirror: {}", debug_events(s.events)),
                {}});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (const RemotePaneUpdate& update : s.updates->take_all()) {
            auto event = s.pane->apply_update(update);
            if (!event) {
                return std::unexpected(SmokeError{event.error().to_string(), {}});
            }
            s.events.push_back(std::move(*event));
        }
    }
    const auto first_of = [&](auto predicate) { return std::ranges::find_if(s.events, predicate); };
    const auto reset = first_of(
        [](const RemoteSessionEvent& e) { return e.get<RemoteSessionEvent::Reset>() != nullptr; });
    const auto fed = first_of(
        [](const RemoteSessionEvent& e) { return e.get<RemoteSessionEvent::Fed>() != nullptr; });
    // Compares the positions of the first Reset and the first Fed. Status, Reset, Fed gives 1 and
    // 2 and passes; Fed, Reset gives 1 and 0 and fails, as does a list missing either.
    if (reset == s.events.end() || fed == s.events.end() || fed < reset) {
        return std::unexpected(SmokeError{
            fmt::format("the snapshot came without a reset first: {}", debug_events(s.events)),
            {}});
    }

    // The connector keeps its Macs in connect order and does not drop them, so index 0 stays the
    // first connection even after the reconnect.
    const std::shared_ptr<FakeMac> mac0 = s.connector->mac(0);
    if (!mac0) {
        return std::unexpected(SmokeError{"no host", {}});
    }
    if (!s.pane->send_input(committed)) {
        return std::unexpected(SmokeError{"input refused while connected", {}});
    }
    const std::shared_ptr<FakeMacInput> view0 = mac0->input_recorder(0);
    if (!view0) {
        return std::unexpected(SmokeError{"no view", {}});
    }
    // Read without waiting, so the bytes must have reached the recorder by the time send_input
    // returns. The same 14 bytes split over two writes would fail, since the check is for one
    // whole commit.
    if (const auto writes = view0->writes(); writes.size() != 1 || writes[0] != committed) {
        return std::unexpected(SmokeError{
            fmt::format("IME commit was not one UTF-8 write: {}", debug_writes(writes)), {}});
    }

    // Marks the Mac closed and then ends its streams, which forces the session to make a new
    // connection rather than attach again on this one.
    mac0->drop_connection("relay restarted");
    if (auto waited = remote_smoke_wait(
            "Reconnecting", [&] { return !slot->is_connected(); }, wait);
        !waited) {
        return std::unexpected(waited.error());
    }
    // The text must be refused, not held back. The comparison of both recorders after the
    // reconnect shows whether it slipped through anyway.
    if (s.pane->send_input("lost")) {
        return std::unexpected(SmokeError{"input accepted while reconnecting", {}});
    }
    const std::uint64_t mints_before = s.core->mints();
    // Both parts are needed. The connector has its second Mac before that Mac is attached to, and
    // the slot alone does not tell which connection it uses.
    if (auto waited = remote_smoke_wait(
            "the reconnect", [&] { return s.connector->mac_count() == 2 && slot->is_connected(); },
            wait);
        !waited) {
        return std::unexpected(waited.error());
    }
    // The fake deletes a ticket file when it connects with it, so the second connect depends on
    // another mint, and the count must have risen.
    if (s.core->mints() <= mints_before) {
        return std::unexpected(SmokeError{"the reconnect did not mint a fresh ticket", {}});
    }
    // The invitation was used up and deleted by the first connect, so the second must rely on the
    // enrollment alone.
    if (const auto connects = s.connector->seen_connects();
        connects.size() < 2 || connects[1].invite_path) {
        return std::unexpected(SmokeError{"an enrolled reconnect used the invitation", {}});
    }
    if (!s.pane->send_input("ok")) {
        return std::unexpected(SmokeError{"input refused after the reconnect", {}});
    }
    const std::shared_ptr<FakeMac> mac1 = s.connector->mac(1);
    // A missing second Mac and a missing attach both end as a null recorder, so one test covers
    // the two.
    const std::shared_ptr<FakeMacInput> view1 = mac1 ? mac1->input_recorder(0) : nullptr;
    if (!view1) {
        return std::unexpected(SmokeError{"no view after reconnect", {}});
    }
    const auto after = view1->writes();
    const auto before = view0->writes();
    // Exact comparison of both connections. "lost" ahead of "ok" in the new recorder would mean it
    // was queued, and an extra entry in the old one would mean it was written to the dropped
    // connection.
    if (after != std::vector<std::string>{"ok"} ||
        before != std::vector<std::string>{std::string(committed)}) {
        return std::unexpected(
            SmokeError{"input while reconnecting was queued or lost after the reconnect", {}});
    }
    // Being connected is not enough: the error left by the drop must have been cleared as well.
    if (const SessionStatus status = s.session->status();
        !status.phase.is<RemoteConnectionState::Connected>() || status.error) {
        return std::unexpected(SmokeError{
            fmt::format("unexpected status after the reconnect: {}", status.debug_string()), {}});
    }
    // The session winds down on its own threads, so the finished flag is polled after the request.
    s.session->end();
    if (auto waited = remote_smoke_wait(
            "the session to finish", [&] { return s.session->status().finished; }, wait);
        !waited) {
        return std::unexpected(waited.error());
    }
    return fmt::format("enrolled (invite deleted), \"{}\" = 1 write, input refused while "
                       "reconnecting, reconnected with a fresh ticket ({} mints)",
                       committed, s.core->mints());
}

// Destroyed from the bottom up: each pane before its update channel, then the registry, the tabs
// and last the fakes that the sessions call.
struct TabsScenario {
    std::shared_ptr<FakeTicketCore> core;
    std::shared_ptr<FakeConnector> connector;
    std::optional<model::Tabs> tabs;
    RemotePaneRegistry registry;
    std::optional<PaneUpdateReceiver> first_updates;
    std::optional<RemotePane> first;
    std::optional<PaneUpdateReceiver> second_updates;
    std::optional<RemotePane> second;
};

// Plays the part of the window by hand: it creates panes in the tab model, opens them through the
// registry and copies terminal ids back as pane titles. Tabs and registry do not update each other
// here, so each change is made to both.
SmokeResult tabs_scenario(const fs::path& folder, TabsScenario& s, const RemoteFaults& faults,
                          std::chrono::milliseconds wait) {
    const fs::path invitation = folder / "invite-m1.uri";
    if (auto written = write_invitation(invitation); !written) {
        return written;
    }
    const model::RemoteLink link = fixture_link(invitation);
    // Stays as it was before enrollment. Both opens below look the link up here, so the second
    // passes a link that still names the invitation and must join the running session all the
    // same.
    const model::Links saved{{link}};
    {
        // The lock covers only this save and is released at the end of the block, before a session
        // starts working on the same links.json.
        const std::lock_guard guard(links_lock());
        if (auto stored = LinksStore(folder / "links.json").save(saved); !stored) {
            return std::unexpected(links_error(stored.error()));
        }
    }
    s.core = std::make_shared<FakeTicketCore>(folder / connect_ticket_file_name("m1"));
    s.connector = std::make_shared<FakeConnector>("fp-1", 1);
    s.core->refuse_mints(faults.mint_fails);
    s.connector->refuse_attaches(faults.mac_refuses);
    // Shared with the starter, which raises it on each start; the last check reads it.
    auto counter = std::make_shared<std::atomic<std::uint32_t>>(0);
    const SessionStarter starter = start_fake_remote_session(counter, s.core, s.connector, folder);
    auto [tabs, local] = model::Tabs::create();
    s.tabs.emplace(std::move(tabs));

    // Nothing remote is open yet, so the model must list no panes for this machine.
    if (!s.tabs->panes_for_machine("m1").empty()) {
        return std::unexpected(SmokeError{"first Open wants New", {}});
    }
    const model::PaneId p1 = s.tabs->new_tab(model::PaneSpec::Remote{"m1", ""}).second;
    // The target is stored under the pane's id before the open, because the open call itself does
    // not carry it.
    s.registry.set_target(p1, RemoteTarget{RemoteTarget::First{}});
    auto [sink1, receiver1] = make_event_channel();
    s.first_updates.emplace(std::move(receiver1));
    auto opened1 =
        s.registry.open(p1, "m1", "", model::Links::find(saved, "m1"), true, sink1, starter);
    if (!opened1) {
        return std::unexpected(
            SmokeError{fmt::format("open: {}", opened1.error().debug_string()), {}});
    }
    auto pane1 = make_smoke_pane(opened1->slot, opened1->session);
    if (!pane1) {
        return std::unexpected(pane1.error());
    }
    s.first.emplace(std::move(*pane1));
    // The pane is opened without a terminal id. It learns the id from the Retargeted event, which
    // must name "1", the one terminal the Mac starts with.
    if (auto waited = smoke_wait_until(*s.first, *s.first_updates, "the first pane's terminal",
                                       smoke_text_is_one, wait);
        !waited) {
        return waited;
    }
    if (!s.tabs->set_pane_title(p1, "1")) {
        return std::unexpected(SmokeError{"retarget p1", {}});
    }
    // The first call must find the request and the second must find it already taken. A request
    // that stayed set would make the caller reload links.json again and again.
    if (!s.registry.take_links_reload(p1) || s.registry.take_links_reload(p1)) {
        return std::unexpected(
            SmokeError{"links.json reload must be asked once after the enrollment", {}});
    }
    if (!gone(invitation)) {
        return std::unexpected(SmokeError{"the invitation was not deleted", {}});
    }
    // Yields two parts for a split of p1: the pane's spec, which goes to the tabs, and its target,
    // which goes to the registry.
    auto plan = new_terminal_spec(*s.tabs, p1);
    if (!plan) {
        return std::unexpected(SmokeError{"no plan for a remote split", {}});
    }
    const model::PaneId p2 = s.tabs->split_focused(model::SplitDirection::Right, plan->first);
    s.registry.set_target(p2, plan->second);
    auto [sink2, receiver2] = make_event_channel();
    s.second_updates.emplace(std::move(receiver2));
    auto opened2 =
        s.registry.open(p2, "m1", "", model::Links::find(saved, "m1"), true, sink2, starter);
    if (!opened2) {
        return std::unexpected(
            SmokeError{fmt::format("split: {}", opened2.error().debug_string()), {}});
    }
    // Compares the pointers themselves, so a second session with equal settings would still fail.
    if (opened2->session != opened1->session) {
        return std::unexpected(SmokeError{"the split started a second session", {}});
    }
    auto pane2 = make_smoke_pane(opened2->slot, opened2->session);
    if (!pane2) {
        return std::unexpected(pane2.error());
    }
    s.second.emplace(std::move(*pane2));
    // The Mac already has "1", so the terminal opened for the split must be numbered "2".
    if (auto waited = smoke_wait_until(*s.second, *s.second_updates, "the split's new terminal",
                                       smoke_text_is_two, wait);
        !waited) {
        return waited;
    }
    if (!s.tabs->set_pane_title(p2, "2")) {
        return std::unexpected(SmokeError{"retarget p2", {}});
    }
    const std::shared_ptr<FakeMac> mac = s.connector->mac(0);
    if (!mac) {
        return std::unexpected(SmokeError{"no host", {}});
    }
    // The terminal present from the start is not in this count, so 1 means that only the split
    // asked for a new one.
    if (mac->opened_terminals() != 1) {
        return std::unexpected(
            SmokeError{"the split must create exactly one terminal on the Mac", {}});
    }
    if (!s.second->send_input(committed)) {
        return std::unexpected(SmokeError{"input refused", {}});
    }
    std::shared_ptr<FakeMacInput> recorder;
    // Searched by terminal id because the list also holds the first pane's attach.
    for (const auto& [terminal, input] : mac->attaches()) {
        if (terminal == "2") {
            recorder = input;
            break;
        }
    }
    if (!recorder) {
        return std::unexpected(SmokeError{"no view of terminal 2", {}});
    }
    if (const auto writes = recorder->writes(); writes.size() != 1 || writes[0] != committed) {
        return std::unexpected(SmokeError{
            fmt::format("the commit was not one UTF-8 write: {}", debug_writes(writes)), {}});
    }
    // Removes "2" from the Mac and sends Detached only to streams attached to it, so the first
    // pane's stream hears nothing.
    mac->end_terminal_two();
    if (auto waited = smoke_wait_until(*s.second, *s.second_updates, "the split's end",
                                       smoke_event_is_ended, wait);
        !waited) {
        return waited;
    }
    // The tab still holds the first pane, so closing p2 must give PaneClosed; another outcome
    // means that the close reached further than the split.
    if (!s.tabs->close_pane(p2).get<model::PaneCloseOutcome::PaneClosed>()) {
        return std::unexpected(SmokeError{"the end did not close only that pane", {}});
    }
    // Closing the pane in the tabs does not touch the registry in this test, so it is removed
    // there too. The one entry left is the first pane.
    s.registry.remove(p2);
    if (s.registry.pane_count() != 1) {
        return std::unexpected(SmokeError{"pane map out of step", {}});
    }
    // Both panes share one session, so the end of one terminal must neither finish that session
    // nor disconnect the other slot.
    if (opened1->session->status().finished || !opened1->slot->is_connected()) {
        return std::unexpected(SmokeError{"the sibling pane lost its session", {}});
    }
    // Sign-out: the registry lets go of its sessions first, then the remote panes are closed in
    // the tab model.
    s.registry.close_all();
    for (const model::PaneId pane : s.tabs->remote_panes()) {
        (void)s.tabs->close_pane(pane);
    }
    if (!s.tabs->remote_panes().empty()) {
        return std::unexpected(SmokeError{"remote panes left", {}});
    }
    // Only the pane made by Tabs::create may remain, and its tab must be the active one again.
    if (s.tabs->active_tab().pane_ids() != std::vector<model::PaneId>{local}) {
        return std::unexpected(SmokeError{"the local tab did not stay", {}});
    }
    // opened1 still shares ownership of the session, so its status can be read after the registry
    // has closed it. The label is empty because the error is replaced below.
    if (auto waited = remote_smoke_wait(
            "", [&] { return opened1->session->status().finished; }, wait);
        !waited) {
        return std::unexpected(SmokeError{"the session did not finish after sign-out", {}});
    }
    // Failed starts are counted as well, so 1 proves that the split did not even try to start
    // another session.
    if (const std::uint32_t started = counter->load(); started != 1) {
        return std::unexpected(
            SmokeError{fmt::format("{} sessions started for one Mac", started), {}});
    }
    return {};
}

} // namespace

std::expected<std::string, SmokeError> run_remote_smoke(const RemoteFaults& faults,
                                                        std::chrono::milliseconds wait) {
    auto folder = make_stage_folder("korvan-smoke-remote");
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // Declared before the scenario and so destroyed after it: the session and the fakes are gone
    // before their folder is deleted.
    const StageFolder remove_folder(std::move(*folder));
    RemoteScenario scenario;
    return remote_scenario(remove_folder.path, scenario, faults, wait);
}

// Prints the summary only when the whole scenario passed; a failure goes back to the caller
// without output.
SmokeResult run_remote_session_stage(SmokeOutput output, const RemoteFaults& faults,
                                     std::chrono::milliseconds wait) {
    auto summary = run_remote_smoke(faults, wait);
    if (!summary) {
        return std::unexpected(summary.error());
    }
    output.out << fmt::format("smoke-remote: {}\n", *summary) << std::flush;
    return {};
}

SmokeResult run_remote_tabs_smoke(SmokeOutput output, const RemoteFaults& faults,
                                  std::chrono::milliseconds wait) {
    auto folder = make_stage_folder("korvan-smoke-tabs");
    if (!folder) {
        return std::unexpected(folder.error());
    }
    const StageFolder remove_folder(std::move(*folder));
    {
        // The inner block destroys the scenario before the success line is written, so that line
        // appears only once teardown has completed.
        TabsScenario scenario;
        if (auto passed = tabs_scenario(remove_folder.path, scenario, faults, wait); !passed) {
            return passed;
        }
    }
    output.out << "smoke-remote-tabs: open -> terminal 1, links reloaded once; split -> terminal 2 "
                  "on the same session, 1 write; its end closed only that pane; sign-out closed "
                  "the session\n"
               << std::flush;
    return {};
}

} // namespace korvan::app::smoke
