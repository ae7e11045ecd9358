/*
 * Runs pairing attempts away from the UI. PairingService is a state machine: handle takes one
 * event and the time, advances the flow and returns commands instead of making core calls itself.
 * pairing_service_task feeds it from the inbox, spawns a task for each command and a timer for
 * each wake-up, and sends a snapshot after every event. Answers and ticks come back through the
 * same inbox, so the state changes one event at a time. The generation number ties an answer to
 * its attempt, while epoch is only stored and echoed to the panel.
 */
#include <korvan/app/ui/screens/pairing.hpp>
#include <korvan/model/core_calls.hpp>
#include <korvan/os/state_folders.hpp>
#include <korvan/ui/executor.hpp>
#include <korvan/ui/task.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <limits>
#include <utility>

namespace korvan::app {
namespace {

using model::PairingFlow;
using model::PairingFlowEffect;
using model::PairingFlowEvent;

// Translates the flow's state into the phase the panel draws. The last branch reads state.error,
// so a new state without that member fails to compile here until it gets a branch of its own.
PairingPhase phase_of(const PairingFlow& flow) {
    return std::visit(
        [](const auto& state) -> PairingPhase {
            using S = std::decay_t<decltype(state)>;
            if constexpr (std::is_same_v<S, PairingFlow::Idle>) {
                return {PairingPhase::Idle{}};
            } else if constexpr (std::is_same_v<S, PairingFlow::Requesting>) {
                return {PairingPhase::Requesting{}};
            } else if constexpr (std::is_same_v<S, PairingFlow::Waiting>) {
                return {PairingPhase::Waiting{state.pairing_id, state.code, state.requested_at_ms}};
            } else if constexpr (std::is_same_v<S, PairingFlow::Approved>) {
                return {PairingPhase::Approved{state.invite_path, state.relay_route,
                                               state.relay_slot, state.daemon_fingerprint}};
            } else if constexpr (std::is_same_v<S, PairingFlow::Denied>) {
                return {PairingPhase::Denied{}};
            } else if constexpr (std::is_same_v<S, PairingFlow::Expired>) {
                return {PairingPhase::Expired{}};
            } else {
                return {PairingPhase::Failed{state.error}};
            }
        },
        flow.value);
}

} // namespace

PairingService::PairingService(std::expected<std::filesystem::path, std::string> links_location)
    : links_location_(std::move(links_location)) {}

// When the links location is an error, the store is built as unavailable with that error, so
// callers get a store either way.
LinksStore PairingService::links_store() const {
    return links_location_ ? LinksStore(*links_location_)
                           : LinksStore::unavailable(links_location_.error());
}

// Advances the state by one event and returns the core calls to make. It can read or write the
// links file, so it may block. An answer whose generation differs from the current one is ignored,
// which is how results of a cancelled or replaced attempt are dropped.
std::vector<PairingCommand> PairingService::handle(PairingEvent event, std::uint64_t now_ms) {
    std::vector<PairingCommand> commands;
    if (std::holds_alternative<PairingEvent::LinksChanged>(event.value)) {
        // A damaged file is moved aside by the store, so a later approval can save again.
        auto loaded = load_links_locked(links_store());
        if (loaded) {
            links = std::move(*loaded);
        } else {
            // The links already in memory stay as they were when the file can't be read.
            std::fprintf(stderr, "korvan: could not read the remote links: %s\n",
                         loaded.error().message.c_str());
        }
    } else if (auto* start = std::get_if<PairingEvent::Start>(&event.value)) {
        // Taken over even if the flow then refuses the request; otherwise the next snapshot would
        // carry the old epoch and the panel would drop it.
        epoch = start->epoch;
        cancel(commands);
        const PairingFlow before = flow;
        auto effects = flow.update(PairingFlowEvent::Request{start->machine_id}, now_ms);
        // This must precede apply: commands are stamped with the current generation, and a Poll
        // takes its file name from target. Example: an attempt waiting at generation 4 is
        // cancelled, giving 5, and the new request gives 6, so a poll answer still marked 4 no
        // longer matches.
        if (flow != before) {
            ++generation;
            target = PairingTarget{std::move(start->machine_id), std::move(start->machine_name)};
            fingerprint.reset();
            save_error.reset();
            wake.reset();
        }
        apply(std::move(effects), commands);
    } else if (auto* cancel_event = std::get_if<PairingEvent::Cancel>(&event.value)) {
        epoch = cancel_event->epoch;
        cancel(commands);
    } else if (auto* tick = std::get_if<PairingEvent::Tick>(&event.value)) {
        // A timer may fire slightly before its time on this clock. With wake at 5000 and a tick
        // for 5000 handled at 4998, the larger value, 5000, counts as due. An old tick for 3000
        // handled at 3001 is below 5000 and does nothing.
        const std::uint64_t at = std::max(now_ms, tick->at_ms);
        if (wake && at >= *wake) {
            // Cleared before apply, because the flow's effects may set the next wake-up time.
            wake.reset();
            apply(flow.update(PairingFlowEvent::Tick{}, at), commands);
        }
    } else {
        auto& answer = std::get<PairingAnswer>(event.value);
        if (auto* requested = std::get_if<PairingAnswer::Requested>(&answer.value)) {
            if (requested->generation != generation) {
                return commands;
            }
            // Read before the result is moved into the flow event below, and only while the
            // request is still open, so an answer that no longer counts can't change the
            // fingerprint.
            if (requested->result && flow.is<PairingFlow::Requesting>()) {
                fingerprint = requested->result->fingerprint;
            }
            apply(flow.update(PairingFlowEvent::Requested{std::move(requested->result)}, now_ms),
                  commands);
        } else {
            auto& polled = std::get<PairingAnswer::Polled>(answer.value);
            if (polled.generation != generation) {
                return commands;
            }
            apply(flow.update(PairingFlowEvent::Polled{std::move(polled.pairing_id),
                                                       std::move(polled.result)},
                              now_ms),
                  commands);
        }
        // Runs after each current answer and does nothing unless the flow has reached Approved.
        save_approved_link();
    }
    return commands;
}

// Raises the generation only if the flow really changed, so cancelling when nothing is running
// leaves the counters and the target alone.
void PairingService::cancel(std::vector<PairingCommand>& commands) {
    const PairingFlow before = flow;
    auto effects = flow.update(PairingFlowEvent::Cancel{}, 0);
    if (flow != before) {
        ++generation;
        target.reset();
        fingerprint.reset();
        wake.reset();
    }
    apply(std::move(effects), commands);
}

// Turns the flow's effects into commands for the caller or into a change of wake. Effects are
// handled in order, so with several wake effects the last one decides. Any effect other than the
// three named ones clears the wake-up.
void PairingService::apply(std::vector<PairingFlowEffect> effects,
                           std::vector<PairingCommand>& commands) {
    for (PairingFlowEffect& effect : effects) {
        std::visit(
            [&](auto& value) {
                using E = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<E, PairingFlowEffect::SendRequest>) {
                    commands.push_back(
                        {PairingCommand::Request{std::move(value.machine_id), generation}});
                } else if constexpr (std::is_same_v<E, PairingFlowEffect::Poll>) {
                    const std::string machine_id = target ? target->machine_id : std::string();
                    commands.push_back({PairingCommand::Poll{
                        std::move(value.pairing_id), invite_file_name(machine_id), generation}});
                } else if constexpr (std::is_same_v<E, PairingFlowEffect::WakeAt>) {
                    wake = value.at_ms;
                } else {
                    wake.reset();
                }
            },
            effect.value);
    }
}

// Writes the approved machine to the links file at most once per attempt. A failure ends up in
// save_error for the panel and leaves the approval itself in place.
void PairingService::save_approved_link() {
    const auto* approved = flow.get<PairingFlow::Approved>();
    if (approved == nullptr || !target || saved_generation_ == generation) {
        return;
    }
    // Marked before the attempt to save, so a failed save isn't repeated by later answers of the
    // same generation.
    saved_generation_ = generation;
    model::RemoteLink link{target->machine_id,
                           target->machine_name,
                           approved->relay_route,
                           approved->relay_slot,
                           approved->invite_path,
                           approved->daemon_fingerprint,
                           false};
    if (!links_location_) {
        save_error = links_location_.error();
        return;
    }
    const LinksStore store = links_store();
    // Held from load to save. Otherwise another user of this lock could write between the two
    // steps and its change would be lost.
    const std::lock_guard guard(links_lock());
    auto current = store.load();
    if (!current) {
        save_error = std::move(current.error().message);
        return;
    }
    model::Links::upsert(*current, std::move(link));
    if (auto saved = store.save(*current); !saved) {
        save_error = std::move(saved.error().message);
        return;
    }
    // Updated only after the save succeeded, so the panel never offers a new link that isn't in
    // the file.
    links = std::move(*current);
}

// Copies the full state, so the panel can replace one snapshot with the next without merging.
// codes has an entry only while an attempt is waiting.
PairingView PairingService::view() const {
    PairingView snapshot;
    snapshot.links = links.links;
    snapshot.target = target;
    snapshot.fingerprint = fingerprint;
    snapshot.save_error = save_error;
    snapshot.phase = phase_of(flow);
    if (const auto* waiting = flow.get<PairingFlow::Waiting>(); waiting && target) {
        snapshot.codes.emplace(target->machine_id, waiting->code);
    }
    snapshot.epoch = epoch;
    return snapshot;
}

// Makes the core call on the calling thread, so it belongs on the background executor. The
// generation is copied from the command into the answer for handle to compare.
PairingEvent run_pairing_command(model::CoreApi& core, PairingCommand command) {
    if (auto* request = std::get_if<PairingCommand::Request>(&command.value)) {
        return {PairingAnswer{PairingAnswer::Requested{
            model::pair_request(core, request->machine_id), request->generation}}};
    }
    auto& poll = std::get<PairingCommand::Poll>(command.value);
    // The call comes first as its own statement, because the answer below moves pairing_id away.
    auto result = model::pair_poll(core, poll.pairing_id, poll.write_invite_to);
    return {PairingAnswer{
        PairingAnswer::Polled{std::move(poll.pairing_id), std::move(result), poll.generation}}};
}

// Counts milliseconds from the moment this is called, using the steady clock, so changes to the
// system time don't shift polling or expiry.
PairingClock PairingClock::monotonic() {
    const auto origin = std::chrono::steady_clock::now();
    return PairingClock{[origin] {
                            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - origin)
                                                .count();
                            return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
                        },
                        [](std::uint64_t ms) {
                            // A delay above the largest signed count would turn negative when
                            // converted. It is capped at that maximum instead.
                            constexpr auto most = static_cast<std::uint64_t>(
                                std::numeric_limits<std::chrono::milliseconds::rep>::max());
                            return std::chrono::milliseconds(std::min(ms, most));
                        }};
}

namespace {

// Runs one command in the background and posts its answer. The coroutine holds its own share of
// core, so the core outlives the call even if the service task ends meanwhile.
ui::Task<void> pairing_command_task(ui::AsyncApp app, PairingCommand command,
                                    std::shared_ptr<model::CoreApi> core,
                                    ui::Sender<PairingEvent> inbox) {
    ui::App* live = app.get();
    if (live == nullptr) {
        co_return;
    }
    PairingEvent answer = co_await live->background_executor().run(
        [&core, &command] { return run_pairing_command(*core, std::move(command)); });
    // The service task may have ended; the answer then has no one to go to.
    (void)inbox.send(std::move(answer));
}

// Sends the planned time along with the tick, so handle can treat the wake-up as due even if the
// timer fires early.
ui::Task<void> pairing_wake_task(ui::AsyncApp app, std::chrono::milliseconds delay,
                                 std::uint64_t at_ms, ui::Sender<PairingEvent> inbox) {
    co_await app.timer(delay);
    (void)inbox.send(PairingEvent{PairingEvent::Tick{at_ms}});
}

} // namespace

ui::Task<void> pairing_service_task(ui::AsyncApp app, ui::Receiver<PairingEvent> inbox,
                                    ui::Sender<PairingEvent> inbox_sender,
                                    ui::Sender<PairingView> snapshots,
                                    std::shared_ptr<model::CoreApi> core, PairingClock clock,
                                    std::expected<std::filesystem::path, std::string> links_file) {
    PairingService service(std::move(links_file));
    std::optional<std::uint64_t> last_wake;
    while (true) {
        std::optional<PairingEvent> event = co_await inbox.recv();
        ui::App* live = app.get();
        if (!event || live == nullptr) {
            co_return;
        }
        const std::uint64_t now = clock.now_ms();
        // Reading and saving `links.json` happens inside, so the step runs off the UI thread;
        // the service is only ever touched by this task, one step at a time.
        std::vector<PairingCommand> commands = co_await live->background_executor().run(
            [&service, &event, now] { return service.handle(std::move(*event), now); });
        // Fetched again because the app may have gone away while the step ran in the background.
        live = app.get();
        if (live == nullptr) {
            co_return;
        }
        for (PairingCommand& command : commands) {
            live->spawn(pairing_command_task(app, std::move(command), core, inbox_sender));
        }
        // One wake task per distinct wake-up time; earlier ones find nothing due.
        if (service.wake && last_wake != service.wake) {
            last_wake = service.wake;
            // The clock is read again since handling may have spent time on the file. For a
            // wake-up at 5000, a reading of 4200 gives a delay of 800; a reading of 5300 gives 0,
            // which also keeps the unsigned subtraction from wrapping.
            const std::uint64_t current = clock.now_ms();
            const std::uint64_t delay = *service.wake > current ? *service.wake - current : 0;
            live->spawn(
                pairing_wake_task(app, clock.real_delay(delay), *service.wake, inbox_sender));
        }
        if (!snapshots.send(service.view())) {
            co_return;
        }
    }
}

} // namespace korvan::app
