/*
 * Plays a series of splits, closings and a respawn on the tab model, with a real local shell
 * behind each pane, and checks that shells and panes stay matched. After a change to the model,
 * check_pane_sync starts and drops shells to fit it, waits for the dropped processes to end and
 * compares the ids. The waits poll on the calling thread and pump shell output into the terminals
 * while panes are live. Each step relies on the layout and focus left by the one before, so the
 * expected outcomes hold for this order alone.
 */
#include "shell_io.hpp"

#include <korvan/app/local_pty.hpp>
#include <korvan/model/tabs.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace korvan::app::smoke {

namespace {

using Clock = std::chrono::steady_clock;
using model::PaneCloseOutcome;
using model::PaneId;
using model::TabId;
using model::Tabs;

// One live pane shell: its terminal (holding a share of the host), its output, the test's share
// of the host and a handle on the child. Dropping it ends the shell.
using SmokePaneSession = SpawnedLocalSession;

// The test's own pane host: one shell per model pane, in ascending pane id order.
using SmokePaneHost = std::map<PaneId, SmokePaneSession>;

// Dropped sessions are handed over alive rather than destroyed, so the caller can keep their child
// handles before ending the shells.
struct SyncReport {
    std::vector<PaneId> added;
    std::vector<std::pair<PaneId, SmokePaneSession>> removed;
};

struct PaneSyncResult {
    std::vector<PaneId> added;
    std::vector<PaneId> removed;
};

std::string debug(PaneId pane) {
    return fmt::format("PaneId({})", pane.value);
}
std::string debug(TabId tab) {
    return fmt::format("TabId({})", tab.value);
}

std::string debug(const std::vector<PaneId>& panes) {
    std::string text = "[";
    for (std::size_t i = 0; i < panes.size(); ++i) {
        text += i == 0 ? "" : ", ";
        text += debug(panes[i]);
    }
    return text + "]";
}

// An outcome that matches none of the three known cases is shown as NotFound.
std::string debug(const PaneCloseOutcome& outcome) {
    if (const auto* closed = outcome.get<PaneCloseOutcome::PaneClosed>()) {
        return fmt::format("PaneClosed {{ tab: {}, focus: {} }}", debug(closed->tab),
                           debug(closed->focus));
    }
    if (const auto* closed = outcome.get<PaneCloseOutcome::TabClosed>()) {
        return fmt::format("TabClosed {{ closed: {}, active: {} }}", debug(closed->closed),
                           debug(closed->active));
    }
    if (const auto* respawned = outcome.get<PaneCloseOutcome::Respawned>()) {
        return fmt::format("Respawned {{ tab: {}, pane: {} }}", debug(respawned->tab),
                           debug(respawned->pane));
    }
    return "NotFound";
}

SmokeError failure(std::string message) {
    return SmokeError{std::move(message), {}};
}

std::vector<PaneId> host_ids(const SmokePaneHost& host) {
    std::vector<PaneId> ids;
    for (const auto& [id, session] : host) {
        ids.push_back(id);
    }
    return ids;
}

// The `PaneSpec` of each new pane is not consulted: the test's panes are all local shells.
std::expected<SyncReport, SmokeError> sync(SmokePaneHost& host, const Tabs& model) {
    // Panes gone from the model are taken out first, then the missing ones are started. Panes in
    // both keep their running shell untouched, so a second call on an unchanged model reports
    // nothing added or removed.
    const std::vector<PaneId> wanted = model::collect_pane_ids(model);
    SyncReport report;
    for (auto it = host.begin(); it != host.end();) {
        if (std::ranges::find(wanted, it->first) == wanted.end()) {
            // The session is moved out before the erase, which would otherwise destroy it and end
            // the shell at once.
            report.removed.emplace_back(it->first, std::move(it->second));
            it = host.erase(it);
        } else {
            ++it;
        }
    }
    for (const PaneId id : wanted) {
        if (host.contains(id)) {
            continue;
        }
        auto session = spawn_local_session();
        if (!session) {
            // Shells started earlier in this loop stay in the host, while the sessions already
            // taken out are destroyed along with the report.
            return std::unexpected(from_terminal_error(session.error()));
        }
        host.emplace(id, std::move(*session));
        report.added.push_back(id);
    }
    return report;
}

// Moves the output that has gathered since the last call into each terminal. Until this runs, the
// screen rows do not show what the shell printed, so loops that wait for a prompt have to call it
// on each pass.
void pump_all_sessions(SmokePaneHost& host) {
    for (auto& [id, session] : host) {
        const std::string waiting = session.output.take_all();
        if (!waiting.empty()) {
            session.core.terminal().write(waiting);
        }
    }
}

// Works on child handles kept aside, because the sessions themselves have been destroyed by the
// time this is asked. An empty result means that all the noted shells have exited.
std::vector<PaneId>
smoke_live_session_ids(const std::vector<std::pair<PaneId, std::shared_ptr<SharedChild>>>& noted) {
    std::vector<PaneId> live;
    for (const auto& [id, child] : noted) {
        if (!child_has_exited(*child)) {
            live.push_back(id);
        }
    }
    return live;
}

// Brings the shells in line with the model and then proves it, in three steps: dropped shells have
// exited, the ids match, and the remaining shells are running. `label` names the step in the
// output and in errors. The result lists what was added and removed, which the caller compares
// with what it expected.
std::expected<PaneSyncResult, SmokeError> check_pane_sync(SmokePaneHost& host, const Tabs& model,
                                                          std::string_view label,
                                                          SmokeOutput output) {
    auto report = sync(host, model);
    if (!report) {
        return std::unexpected(
            SmokeError::over(fmt::format("{}: starting a pane shell", label), report.error()));
    }
    PaneSyncResult result{report->added, {}};
    std::vector<std::pair<PaneId, std::shared_ptr<SharedChild>>> noted;
    for (const auto& [id, session] : report->removed) {
        result.removed.push_back(id);
        // A share of the child is kept past the session, since it is the means to see later
        // whether the process has ended.
        noted.emplace_back(id, session.child);
    }
    // Destroys the dropped sessions, which ends their shells. This must come after the loop that
    // notes the children and before the wait, which would otherwise run into its deadline.
    report->removed.clear();

    const auto deadline = Clock::now() + exit_wait_limit;
    while (true) {
        // The panes that stay keep producing output during the wait, so they are pumped here too.
        pump_all_sessions(host);
        const std::vector<PaneId> live = smoke_live_session_ids(noted);
        if (live.empty()) {
            break;
        }
        // Tested after the exit check, so shells that ended during the last sleep still count as
        // ended even if the deadline has passed.
        if (Clock::now() >= deadline) {
            return std::unexpected(
                failure(fmt::format("{}: shells of dropped panes {} still running after {}", label,
                                    debug(live), format_elapsed(exit_wait_limit))));
        }
        std::this_thread::sleep_for(poll_interval);
    }

    const std::vector<PaneId> live = host_ids(host);
    const std::vector<PaneId> wanted = model::collect_pane_ids(model);
    // The vectors are compared in order. The host lists its ids in ascending order, so the model
    // has to report its panes in ascending order as well for this to pass.
    if (live != wanted) {
        return std::unexpected(failure(fmt::format("{}: live shells {} != model panes {}", label,
                                                   debug(live), debug(wanted))));
    }
    // Matching ids show that a session exists for each pane, but not that its shell still runs, so
    // this is asked separately.
    for (auto& [id, session] : host) {
        if (session.host->is_closed()) {
            return std::unexpected(
                failure(fmt::format("{}: the shell of {} is not running", label, debug(id))));
        }
    }
    output.out << fmt::format("smoke: panes {}: live {}, added {}, removed {} (exited)\n", label,
                              debug(live), debug(result.added), debug(result.removed))
               << std::flush;
    return result;
}

// Returns as soon as any row on the pane's screen looks like a prompt. A pane missing from the
// host or a screen that cannot be read counts as not ready yet, and the wait ends with the timeout
// error.
SmokeResult wait_for_pane_prompt(SmokePaneHost& host, PaneId pane) {
    const auto deadline = Clock::now() + output_wait_limit;
    while (true) {
        pump_all_sessions(host);
        if (auto it = host.find(pane); it != host.end()) {
            if (auto rows = it->second.core.screen_lines()) {
                if (std::ranges::any_of(*rows, is_prompt_row)) {
                    return {};
                }
            }
        }
        if (Clock::now() > deadline) {
            return std::unexpected(
                failure(fmt::format("timed out waiting for the prompt of {}", pane.value)));
        }
        std::this_thread::sleep_for(poll_interval);
    }
}

} // namespace

SmokeResult run_panes_smoke(SmokeOutput output) {
    const auto start = Clock::now();
    SmokePaneHost host;
    // The layout used throughout: tab 1 holds p1, p2 and p3, and tab 2 holds p4. No shell exists
    // until the first check_pane_sync.
    auto [model, p1] = Tabs::create();
    const TabId tab1 = model.tabs().front().id;
    const PaneId p2 = model.split_focused(model::SplitDirection::Right, model::PaneSpec::Local{});
    const PaneId p3 = model.split_focused(model::SplitDirection::Down, model::PaneSpec::Local{});
    const auto [tab2, p4] = model.new_tab(model::PaneSpec::Local{});

    auto opened = check_pane_sync(host, model, "open", output);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    if (opened->added != std::vector<PaneId>{p1, p2, p3, p4}) {
        return std::unexpected(failure(fmt::format("open: added {}", debug(opened->added))));
    }
    // The shell must be at its prompt before "exit" is typed into it below.
    if (auto prompt = wait_for_pane_prompt(host, p2); !prompt) {
        return prompt;
    }

    // The shell of p2 exits by itself.
    {
        vt::TerminalCore& terminal = host.at(p2).core;
        write_text(terminal, "exit");
        // The terminal supplies the bytes for the enter key, so the line is sent as a key press
        // would send it and not with a fixed line ending.
        const std::optional<std::string> enter = terminal.encode_key("enter");
        if (!enter) {
            return std::unexpected(failure("enter not sent"));
        }
        write_text(terminal, *enter);
    }
    const auto exit_deadline = Clock::now() + output_wait_limit;
    while (true) {
        pump_all_sessions(host);
        // The model still lists p2 at this point, so its session stays in the host after the shell
        // has ended; the exit shows on the host's closed flag.
        if (auto it = host.find(p2); it != host.end() && it->second.host->is_closed()) {
            break;
        }
        if (Clock::now() > exit_deadline) {
            return std::unexpected(failure("timed out waiting for p2's shell to exit"));
        }
        std::this_thread::sleep_for(poll_interval);
    }
    // The exit alone does not change the model, so the test closes the pane itself. Tab 1 keeps p1
    // and p3, and the focus is expected on p3.
    if (const PaneCloseOutcome outcome = model.close_pane(p2);
        !(outcome == PaneCloseOutcome{PaneCloseOutcome::PaneClosed{tab1, p3}})) {
        return std::unexpected(failure(fmt::format("exit p2: {}", debug(outcome))));
    }
    auto exited = check_pane_sync(host, model, "shell exit -> PaneClosed", output);
    if (!exited) {
        return std::unexpected(exited.error());
    }
    // The shell had already ended by itself, yet p2 must still be reported as removed, because the
    // report follows the model and not the processes.
    if (exited->removed != std::vector<PaneId>{p2}) {
        return std::unexpected(failure(fmt::format("exit p2 removed {}", debug(exited->removed))));
    }

    // The user closes the focused pane of tab 1.
    if (!model.activate_tab(tab1)) {
        return std::unexpected(failure("select tab 1"));
    }
    // Activating the tab must bring back the focus that closing p2 left there. The next step
    // closes p3 as the focused pane, so it would test something else if the focus had moved.
    if (model.active_tab().focused != p3) {
        return std::unexpected(failure(
            fmt::format("tab 1 focus is {}, expected p3", debug(model.active_tab().focused))));
    }
    if (const PaneCloseOutcome outcome = model.close_pane(p3);
        !(outcome == PaneCloseOutcome{PaneCloseOutcome::PaneClosed{tab1, p1}})) {
        return std::unexpected(failure(fmt::format("close p3: {}", debug(outcome))));
    }
    if (auto closed = check_pane_sync(host, model, "Ctrl+Shift+W -> PaneClosed", output); !closed) {
        return std::unexpected(closed.error());
    }

    // p1 is the last pane of tab 1, so the whole tab goes and tab 2 becomes the active one.
    if (const PaneCloseOutcome outcome = model.close_pane(p1);
        !(outcome == PaneCloseOutcome{PaneCloseOutcome::TabClosed{tab1, tab2}})) {
        return std::unexpected(failure(fmt::format("close p1: {}", debug(outcome))));
    }
    if (auto closed = check_pane_sync(host, model, "last pane of a tab -> TabClosed", output);
        !closed) {
        return std::unexpected(closed.error());
    }

    // p4 is the last pane of the last tab. The model must not end up empty, so it answers with a
    // new pane in place of the closed one. The outcome is kept in a named variable because
    // `respawned` points into it.
    const PaneCloseOutcome last = model.close_pane(p4);
    const auto* respawned = last.get<PaneCloseOutcome::Respawned>();
    if (respawned == nullptr) {
        return std::unexpected(failure("closing the last pane did not respawn"));
    }
    const PaneId p5 = respawned->pane;
    auto renewed = check_pane_sync(host, model, "last pane of last tab -> Respawned", output);
    if (!renewed) {
        return std::unexpected(renewed.error());
    }
    // Both lists are checked: the replacement must have a new id and a new shell, and the shell of
    // p4 must be gone. Reusing the old session would leave both lists empty.
    if (renewed->added != std::vector<PaneId>{p5} || renewed->removed != std::vector<PaneId>{p4}) {
        return std::unexpected(failure(fmt::format(
            "respawn: added {}, removed {}", debug(renewed->added), debug(renewed->removed))));
    }
    if (auto prompt = wait_for_pane_prompt(host, p5); !prompt) {
        return prompt;
    }
    output.out << fmt::format("smoke: panes respawned shell {} shows a prompt\n", debug(p5))
               << std::flush;

    // The handles are gathered before the host is cleared, for clearing destroys the sessions
    // through which they are reached.
    std::vector<std::shared_ptr<SharedChild>> children;
    for (const auto& [id, session] : host) {
        children.push_back(session.child);
    }
    host.clear();
    const auto drop_deadline = Clock::now() + exit_wait_limit;
    // Nothing is pumped in this wait, as no terminal is left. If one shell outlives the limit, the
    // stage fails rather than leaving a process running unnoticed.
    while (!std::ranges::all_of(children,
                                [](const auto& child) { return child_has_exited(*child); })) {
        if (Clock::now() >= drop_deadline) {
            return std::unexpected(failure("shells still running after the host was dropped"));
        }
        std::this_thread::sleep_for(poll_interval);
    }
    output.out << fmt::format("smoke: panes ok in {}\n", format_elapsed(Clock::now() - start))
               << std::flush;
    return {};
}

} // namespace korvan::app::smoke
