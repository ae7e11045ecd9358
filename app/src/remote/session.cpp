/*
 * Runs a remote session on a thread of its own: it connects to a Mac, attaches each open pane to a
 * terminal there and tries again after failures. The public handle and the background jobs never
 * touch the session's state; they post messages to one queue, which the thread handles in turn.
 * Events go into a flow object whose effects say when to mint a ticket, connect, wait or close.
 * Results of connects and attaches carry generation numbers, so that late ones can be recognised
 * and dropped. The thread publishes a status under a lock for the handles to read, and that lock
 * also decides whether a new pane still gets in.
 */
#include "session_messages.hpp"

#include <korvan/app/remote/names.hpp>
#include <korvan/base/debug_text.hpp>
#include <korvan/base/overloaded.hpp>
#include <korvan/base/thread.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

namespace korvan::app {

using base::Overloaded;
using detail::AttachOutcome;
using detail::ConnectOutcome;
using detail::EndCheckResult;
using detail::PumpEnd;
using detail::SessionMessage;
using detail::SessionSender;

namespace {

template <class T, class Show>
std::string debug_optional(const std::optional<T>& value, Show show) {
    return value ? fmt::format("Some({})", show(*value)) : std::string("None");
}

std::string status_key_name(model::TextKey key) {
    switch (key) {
    case model::TextKey::Offline:
        return "Offline";
    case model::TextKey::Connecting:
        return "Connecting";
    case model::TextKey::Reconnecting:
        return "Reconnecting";
    case model::TextKey::RemoteEnded:
        return "RemoteEnded";
    default:
        return fmt::format("TextKey({})", static_cast<int>(key));
    }
}

} // namespace

std::string LinkCheckError::debug_string() const {
    return std::visit(Overloaded{
                          [](const FingerprintMismatch& m) {
                              return fmt::format("FingerprintMismatch {{ expected: {}, got: {} }}",
                                                 base::debug_quoted(m.expected),
                                                 base::debug_quoted(m.got));
                          },
                          [](const NeedsPairing& n) {
                              return fmt::format("NeedsPairing({})", base::debug_quoted(n.text));
                          },
                      },
                      value);
}

std::string SessionStatus::debug_string() const {
    const auto quoted = [](const std::string& text) { return base::debug_quoted(text); };
    return fmt::format(
        "SessionStatus {{ phase: {}, shown: {}, reason: {}, error: {}, save_error: {}, "
        "attach_error: {}, finished: {} }}",
        phase.debug_string(), debug_optional(shown, status_key_name),
        debug_optional(reason, quoted),
        debug_optional(error, [](const LinkCheckError& e) { return e.debug_string(); }),
        debug_optional(save_error, quoted), debug_optional(attach_error, quoted), finished);
}

// What the handle and the session thread have in common. `sender` and `machine_id` are set before
// the thread starts and stay as they are, so they are read without a lock; `status` needs
// `status_lock`.
struct RemoteSession::Shared {
    SessionSender sender;
    std::string machine_id;
    mutable std::mutex status_lock;
    SessionStatus status;
    std::atomic<std::uint64_t> next_pane_id{1};
};

namespace {

// The session threads still running. Never destroyed: a session thread may end while the
// process is already tearing down its static objects.
struct LiveSessions {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
};

LiveSessions& live_sessions() {
    static auto* const sessions = new LiveSessions;
    return *sessions;
}

void session_started() {
    const std::lock_guard guard(live_sessions().mutex);
    ++live_sessions().running;
}

// The thread calls this last, after its state is gone, so a count of zero means that no session
// state is left.
void session_ended() {
    LiveSessions& sessions = live_sessions();
    const std::lock_guard guard(sessions.mutex);
    --sessions.running;
    sessions.done.notify_all();
}

// Running serves panes. Idle means the last pane was closed, and a pane that arrives in time can
// still restart the session. Ending is final: panes that arrive then are refused.
enum class RunState : std::uint8_t { Running, Idle, Ending };

struct PaneEntry {
    // The token the slot gave for the live attachment. Messages from pumps and end checks carry
    // it, so those of an earlier attachment don't match.
    std::optional<std::uint64_t> attached;
    // On the session clock, like `wake_at_`; the run loop wakes for the earliest of them.
    std::optional<std::uint64_t> retry_at;
    std::optional<std::string> terminal_id;
    // The id the pane's sink last accepted. A Retarget the sink turned down leaves it alone, so
    // the next attach offers the id again.
    std::optional<std::string> announced_id;
    RemoteTarget target;
    std::shared_ptr<RemoteTerminalSlot> slot;
    PaneUpdateSink sink;
    // Failed attaches since the last one that worked; above zero in some pane, it keeps
    // `attach_error_` shown. Unlike `unsteady_attaches`, one successful attach clears it at once.
    std::uint32_t attach_failures = 0;
    bool attaching = false;
    // Attaches in a row that failed or did not stay up for `forgiveness_ms`; it paces the next
    // attach, so that a Mac that ends every attach at once is not asked again without pause.
    std::uint32_t unsteady_attaches = 0;
    // When the live attachment was made, on the session clock.
    std::optional<std::uint64_t> attached_at;
};

// A connect the flow asked for while another generation's job was still enrolling. If the flow
// closes it in the meantime, its ticket is deleted and the path emptied, which tells
// `on_connect_done` not to start it.
struct PendingConnect {
    std::uint32_t generation = 0;
    std::optional<std::string> ticket_path;
};

// All of a session's state, owned by its thread.
class SessionState {
public:
    // `sender_` copies from `shared` before `shared_` takes it over. That order comes from the
    // member declarations, not from this list, so `sender_` must stay declared first. The scale is
    // at least 1 because the run loop divides by it.
    SessionState(RemoteSessionSettings settings, std::shared_ptr<RemoteSession::Shared> shared)
        : sender_(shared->sender), shared_(std::move(shared)),
          time_scale_(std::max<std::uint64_t>(settings.time_scale, 1)) {
        // The machine id and ticket name are read here, before the link is moved into the shared
        // copy below.
        jobs_.machine_id = settings.link.machine_id;
        jobs_.ticket_name = connect_ticket_file_name(settings.link.machine_id);
        jobs_.identity_dir = std::move(settings.identity_dir);
        jobs_.tickets_dir = std::move(settings.tickets_dir);
        jobs_.client_name = std::move(settings.client_name);
        jobs_.core = std::move(settings.core);
        jobs_.connector = std::move(settings.connector);
        jobs_.link = std::make_shared<SharedLink>();
        jobs_.link->link = std::move(settings.link);
        jobs_.links_path = std::make_shared<const std::optional<std::filesystem::path>>(
            std::move(settings.links_path));
    }

    void run();

private:
    using Clock = std::chrono::steady_clock;

    // Session time in milliseconds since the state was made, multiplied by the scale: with a scale
    // of 100, 250 real milliseconds read as 25000. A product that would overflow gives the largest
    // value instead of wrapping back to an early time.
    std::uint64_t now() const {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
        const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
        if (ms != 0 && time_scale_ > std::numeric_limits<std::uint64_t>::max() / ms) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        return ms * time_scale_;
    }

    void step(RemoteSessionFlowEvent event);
    void on_flow(RemoteSessionFlowEvent event);
    void discard_ticket(std::optional<std::string> ticket_path);
    void drop_pending_connect();
    void start_connect(std::uint32_t generation, std::string ticket_path);
    void close_connection();
    void connection_lost(std::uint32_t generation, std::string reason);
    void publish();
    void end_pane(std::uint64_t pane);
    void spawn_attach(std::uint64_t pane);
    bool attach_ended(PaneEntry& pane);
    void retry_later(PaneEntry& pane);
    // Checks `mac_` as well as the number, since the number outlives a closed connection.
    bool mac_is(std::uint32_t generation) const { return mac_ && mac_generation_ == generation; }
    bool any_attach_failures() const {
        return std::ranges::any_of(panes_,
                                   [](const auto& p) { return p.second.attach_failures > 0; });
    }

    void handle(SessionMessage message);
    void on_open(SessionMessage::OpenPane open);
    void on_close(std::uint64_t pane);
    void on_connect_done(std::uint32_t generation, ConnectOutcome outcome);
    void on_attach_done(SessionMessage::AttachDone done);
    void on_pump_ended(SessionMessage::PumpEnded ended);
    void on_end_checked(SessionMessage::EndChecked checked);
    void restart();
    void refuse(const PaneEntry& entry);

    RemoteSessionFlow flow_;
    std::optional<std::uint64_t> wake_at_;
    SessionSender sender_;
    SessionJobContext jobs_;
    std::optional<std::string> save_error_;
    std::optional<std::string> attach_error_;
    std::optional<PendingConnect> pending_connect_;
    std::optional<LinkCheckError> error_;
    // The generation whose connect outcome is still of use; an outcome for another one is dropped
    // unless a held-back connect takes it over.
    std::optional<std::uint32_t> wanted_connect_;
    // The generation of the running connect that was given the invitation. It stays set when the
    // flow closes that attempt and is cleared when the job reports back, so that no second connect
    // runs beside it.
    std::optional<std::uint32_t> enrolling_;
    Clock::time_point started_ = Clock::now();
    std::shared_ptr<RemoteSession::Shared> shared_;
    std::map<std::uint64_t, PaneEntry> panes_;
    std::uint32_t mac_generation_ = 0;
    std::shared_ptr<RemoteMac> mac_;
    std::uint64_t time_scale_;
    RunState run_state_ = RunState::Running;
    std::optional<model::TextKey> shown_;
    // Set when a step hands a minted ticket to a connect, now or held back.
    bool ticket_taken_ = false;
};

// Feeds one event to the flow, carries out its effects in order and publishes the result. Handlers
// set fields such as `error_` before calling this, so that the new phase and its cause appear
// together.
void SessionState::step(RemoteSessionFlowEvent event) {
    using Effect = RemoteSessionFlowEffect;
    for (Effect& effect : flow_.update(std::move(event), now())) {
        std::visit(
            Overloaded{
                [&](Effect::Mint& mint) {
                    detail::start_mint_job(jobs_, mint.generation, sender_);
                },
                [&](Effect::Connect& connect) {
                    ticket_taken_ = true;
                    wanted_connect_ = connect.generation;
                    // Another generation that is still enrolling holds this connect back, ticket
                    // and all, until its job reports in `on_connect_done`.
                    if (!enrolling_ || *enrolling_ == connect.generation) {
                        start_connect(connect.generation, std::move(connect.ticket_path));
                    } else {
                        pending_connect_ =
                            PendingConnect{connect.generation, std::move(connect.ticket_path)};
                    }
                },
                [&](Effect::WakeAt& wake) { wake_at_ = wake.at_ms; },
                [&](Effect::ShowStatus& show) { shown_ = show.key; },
                [&](Effect::Close& close) {
                    // A close with a generation withdraws that attempt alone and leaves a newer
                    // one running. Without one, everything goes: the wanted connect, the held-back
                    // one and the live connection.
                    if (close.generation) {
                        if (wanted_connect_ == close.generation) {
                            wanted_connect_.reset();
                        }
                        if (pending_connect_ && pending_connect_->generation == *close.generation) {
                            discard_ticket(std::move(pending_connect_->ticket_path));
                            pending_connect_->ticket_path.reset();
                        }
                        if (mac_is(*close.generation)) {
                            close_connection();
                        }
                        return;
                    }
                    wanted_connect_.reset();
                    drop_pending_connect();
                    close_connection();
                    // Only a running session turns to Ending here. One that is already Idle must
                    // remain so, or a pane opened a moment later would be refused instead of
                    // restarting it.
                    if (flow_.phase.is<RemoteConnectionState::Ended>() &&
                        run_state_ == RunState::Running) {
                        run_state_ = RunState::Ending;
                    }
                },
            },
            effect.value);
    }
    if (flow_.phase.is<RemoteConnectionState::Connected>()) {
        shown_.reset();
    }
    publish();
}

// Every minted ticket is its attempt's own file: one that no connect will read is deleted here,
// not left in the tickets folder.
void SessionState::on_flow(RemoteSessionFlowEvent event) {
    // The path is copied out first because the event is moved into `step`. The flag is cleared
    // just before, so it speaks for this event alone.
    std::optional<std::string> minted;
    if (const auto* done = std::get_if<RemoteSessionFlowEvent::Minted>(&event.value);
        done != nullptr && done->result) {
        minted = done->result->path;
    }
    ticket_taken_ = false;
    step(std::move(event));
    if (!ticket_taken_) {
        discard_ticket(std::move(minted));
    }
}

void SessionState::discard_ticket(std::optional<std::string> ticket_path) {
    // A failed removal is ignored: the file may be gone already, and the session can go on without
    // the deletion.
    if (ticket_path) {
        std::error_code ignored;
        std::filesystem::remove(*ticket_path, ignored);
    }
}

void SessionState::drop_pending_connect() {
    if (pending_connect_) {
        discard_ticket(std::move(pending_connect_->ticket_path));
        pending_connect_.reset();
    }
}

// The invitation is passed along when the link has one and neither the link nor the connector's
// stored identity shows an enrolment. Asking the connector too covers an enrolment that the link
// doesn't record. The generation is then noted as enrolling before the job starts.
void SessionState::start_connect(std::uint32_t generation, std::string ticket_path) {
    const model::RemoteLink link = jobs_.link->copy();
    const bool pass_invitation =
        link.invite_path && !link.enrolled &&
        !jobs_.connector->is_enrolled(jobs_.identity_dir, link.relay_slot, link.daemon_fingerprint);
    if (pass_invitation) {
        enrolling_ = generation;
    }
    detail::start_connect_job(jobs_, generation, std::move(ticket_path), pass_invitation, sender_);
}

void SessionState::close_connection() {
    if (mac_) {
        // A job still talking to the Mac lets go of it now, so that it closes without waiting
        // for the job's calls to time out.
        mac_->stop();
    }
    mac_.reset();
    // The panes stay in the map, ready for the next connection. Clearing `attached` makes late
    // pump messages miss, and clearing `attaching` lets `spawn_attach` work again, since the
    // answer of a running attach will be dropped for its old generation.
    for (auto& [number, pane] : panes_) {
        pane.slot->detach_input();
        if (pane.attached) {
            (void)attach_ended(pane);
        }
        pane.attached.reset();
        pane.retry_at.reset();
        pane.attaching = false;
    }
}

// Closes the books on an attachment and tells whether it stayed up for at least `forgiveness_ms`.
// If so the back-off count starts again from zero, otherwise it grows by one. A missing
// `attached_at` counts as not steady.
bool SessionState::attach_ended(PaneEntry& pane) {
    const std::uint64_t current = now();
    const bool steady = pane.attached_at && current >= *pane.attached_at &&
                        current - *pane.attached_at >= forgiveness_ms;
    pane.attached_at.reset();
    // The count stops at its largest value, as wrapping to zero would end the back-off.
    if (steady) {
        pane.unsteady_attaches = 0;
    } else if (pane.unsteady_attaches != std::numeric_limits<std::uint32_t>::max()) {
        ++pane.unsteady_attaches;
    }
    return steady;
}

// Callers raise or reset `unsteady_attaches` first, because the delay is taken from it. The run
// loop does the actual attach once `retry_at` has passed; a sum that would overflow stays at the
// largest time.
void SessionState::retry_later(PaneEntry& pane) {
    const std::uint64_t delay = backoff_delay_ms(pane.unsteady_attaches);
    const std::uint64_t at = now();
    pane.retry_at = at > std::numeric_limits<std::uint64_t>::max() - delay
                        ? std::numeric_limits<std::uint64_t>::max()
                        : at + delay;
}

// The connection is closed first, so that the panes are detached by the time the flow reacts to
// the loss and the new status goes out. A generation that isn't the current one leaves the live
// connection alone.
void SessionState::connection_lost(std::uint32_t generation, std::string reason) {
    if (mac_is(generation)) {
        close_connection();
    }
    step(RemoteSessionFlowEvent::Lost{std::move(reason), generation});
}

void SessionState::publish() {
    SessionStatus status;
    status.phase = flow_.phase;
    status.shown = shown_;
    status.reason = flow_.last_error;
    status.error = error_;
    status.save_error = save_error_;
    status.attach_error = attach_error_;
    // An idle session whose enrolling connect is still running doesn't count as finished, so
    // `open_terminal` still lets panes in.
    status.finished =
        run_state_ == RunState::Ending || (run_state_ == RunState::Idle && !enrolling_);
    {
        const std::lock_guard guard(shared_->status_lock);
        // Panes are told just of real changes; without this check each step would wake all of
        // them.
        if (shared_->status == status) {
            return;
        }
        shared_->status = std::move(status);
    }
    // The sinks are called after the status lock is released: one that read `status()` in its call
    // would otherwise block on the lock this thread holds.
    for (auto& [number, pane] : panes_) {
        (void)(*pane.sink)(RemotePaneUpdate::Status{});
    }
}

// Used when the terminal itself is gone from the Mac, unlike `on_close`, where the pane goes away.
// The entry is moved out before it is erased, because its slot and sink are still needed to tell
// the pane. With no pane left the flow hears that the remote side ended.
void SessionState::end_pane(std::uint64_t pane) {
    const auto it = panes_.find(pane);
    if (it != panes_.end()) {
        PaneEntry entry = std::move(it->second);
        panes_.erase(it);
        entry.slot->close();
        entry.slot->detach_input();
        (void)(*entry.sink)(RemotePaneUpdate::Ended{});
    }
    if (panes_.empty()) {
        step(RemoteSessionFlowEvent::RemoteEnded{});
    }
}

// Does nothing without a connection, for a pane that has gone or while an attach is already under
// way, so callers needn't check. The answer comes back as AttachDone and ends in `on_attach_done`.
void SessionState::spawn_attach(std::uint64_t pane) {
    const auto it = panes_.find(pane);
    if (!mac_ || it == panes_.end() || it->second.attaching) {
        return;
    }
    PaneEntry& entry = it->second;
    entry.attaching = true;
    entry.retry_at.reset();
    // The terminals held by the session's other panes: with pane 1 on "a" and pane 2 on "b", an
    // attach for pane 2 passes "a".
    std::vector<std::string> in_use;
    for (const auto& [number, other] : panes_) {
        if (number != pane && other.terminal_id) {
            in_use.push_back(*other.terminal_id);
        }
    }
    // Read at each attach rather than remembered from the opening, so the job gets the size the
    // slot has now.
    const RemoteTerminalSlot::Size size = entry.slot->size();
    detail::start_attach_job(mac_, mac_generation_, pane, entry.target, std::move(in_use),
                             size.cols, size.rows, sender_);
}

void SessionState::on_open(SessionMessage::OpenPane open) {
    PaneEntry entry;
    entry.target = open.target;
    entry.slot = std::move(open.slot);
    entry.sink = open.sink;
    // A pane that names its terminal knows the id already, so attaching to that same one sends no
    // Retarget.
    if (const auto* terminal = std::get_if<RemoteTarget::Terminal>(&open.target.value)) {
        entry.terminal_id = terminal->id;
        entry.announced_id = terminal->id;
    }
    panes_.insert_or_assign(open.pane, std::move(entry));
    // The first pane starts the flow, and with a live connection the pane attaches right away. In
    // between nothing is started here: `on_connect_done` attaches all the panes once the
    // connection is up. The sink is called at the end in each case, since `publish` stays silent
    // when the status hasn't changed.
    if (flow_.phase.is<RemoteConnectionState::Disconnected>()) {
        step(RemoteSessionFlowEvent::Start{});
    } else if (mac_) {
        spawn_attach(open.pane);
    }
    (void)(*open.sink)(RemotePaneUpdate::Status{});
}

void SessionState::on_close(std::uint64_t pane) {
    const auto it = panes_.find(pane);
    if (it != panes_.end()) {
        it->second.slot->detach_input();
        panes_.erase(it);
    }
    if (!panes_.empty()) {
        // The closed pane may have been the last one with failures, in which case the error shown
        // for the session no longer belongs to a pane.
        if (attach_error_ && !any_attach_failures()) {
            attach_error_.reset();
            publish();
        }
        return;
    }
    // Set before the Stop event, because `step` turns a session that is still Running into Ending
    // when the flow ends, and an ending session can't be restarted.
    if (run_state_ == RunState::Running) {
        run_state_ = RunState::Idle;
    }
    step(RemoteSessionFlowEvent::Stop{});
}

// Handles the end of a connect job, including one whose attempt was superseded while it enrolled.
// Say generation 1 is enrolling and the flow has moved on to 2, which is held back. If 1 fails, 2
// starts with its own ticket. If 1 connects, its connection is used as that of generation 2 and
// the ticket of 2 is deleted unread.
void SessionState::on_connect_done(std::uint32_t generation, ConnectOutcome outcome) {
    if (enrolling_ == generation) {
        enrolling_.reset();
        if (wanted_connect_ != generation) {
            // The outcome of a superseded attempt: a connect held back behind it may use it.
            std::optional<PendingConnect> pending = std::move(pending_connect_);
            pending_connect_.reset();
            if (!pending) {
                return;
            }
            if (std::holds_alternative<ConnectOutcome::Failed>(outcome.value)) {
                // No ticket means the flow closed the held-back attempt too, so there is nothing
                // to start.
                if (pending->ticket_path) {
                    start_connect(pending->generation, std::move(*pending->ticket_path));
                }
                return;
            }
            // The held-back connect takes this outcome instead; its own ticket goes unread.
            discard_ticket(std::move(pending->ticket_path));
            generation = pending->generation;
        }
    }
    // Nobody waits for this outcome any more; a connection it carries is let go of with it.
    if (wanted_connect_ != generation || run_state_ != RunState::Running) {
        return;
    }
    wanted_connect_.reset();
    std::visit(Overloaded{
                   [&](ConnectOutcome::Connected& connected) {
                       if (connected.save_error) {
                           save_error_ = std::move(connected.save_error);
                       }
                       // The flow hears of the connection before it is kept. If it doesn't move to
                       // Connected, `mac_` stays empty and the new connection is dropped with the
                       // outcome.
                       step(RemoteSessionFlowEvent::Opened{generation});
                       if (!flow_.phase.is<RemoteConnectionState::Connected>()) {
                           return;
                       }
                       mac_ = std::move(connected.mac);
                       mac_generation_ = generation;
                       std::vector<std::uint64_t> numbers;
                       for (const auto& [number, pane] : panes_) {
                           numbers.push_back(number);
                       }
                       for (const std::uint64_t number : numbers) {
                           spawn_attach(number);
                       }
                   },
                   [&](ConnectOutcome::Check& check) {
                       // Stored before the step, so that the status published by it carries the
                       // error. `refuse` looks at it as well.
                       error_ = std::move(check.error);
                       step(RemoteSessionFlowEvent::Stop{});
                   },
                   [&](ConnectOutcome::Failed& failed) {
                       step(RemoteSessionFlowEvent::Lost{std::move(failed.text), generation});
                   },
               },
               outcome.value);
}

void SessionState::on_attach_done(SessionMessage::AttachDone done) {
    const auto it = panes_.find(done.pane);
    // An answer for an earlier connection, or for a pane closed in the meantime, is dropped here.
    // The pane's `attaching` flag must not be touched then, as it may belong to a newer attach.
    if (!mac_is(done.generation) || it == panes_.end()) {
        return;
    }
    PaneEntry& entry = it->second;
    entry.attaching = false;
    if (auto* failed = std::get_if<AttachOutcome::Failed>(&done.outcome.value)) {
        // When the whole connection is gone the failure isn't the pane's own, so it goes to the
        // flow and doesn't add to the pane's count of failures.
        if (mac_->is_closed()) {
            connection_lost(done.generation, std::move(failed->message));
            return;
        }
        // The terminal was opened although the attach failed. Aiming the pane at it makes the
        // retry use that terminal rather than open another.
        if (failed->opened) {
            entry.target = RemoteTarget{RemoteTarget::Terminal{*failed->opened}};
            entry.terminal_id = failed->opened;
        }
        if (entry.attach_failures != std::numeric_limits<std::uint32_t>::max()) {
            ++entry.attach_failures;
        }
        if (entry.unsteady_attaches != std::numeric_limits<std::uint32_t>::max()) {
            ++entry.unsteady_attaches;
        }
        retry_later(entry);
        attach_error_ = std::move(failed->message);
        publish();
        return;
    }
    auto& attached = std::get<AttachOutcome::Attached>(done.outcome.value);
    entry.attach_failures = 0;
    // The id is announced just when it differs from the one the sink knows, and it is noted only
    // if the sink accepted it.
    if (entry.announced_id != attached.terminal_id &&
        (*entry.sink)(RemotePaneUpdate::Retarget{attached.terminal_id})) {
        entry.announced_id = attached.terminal_id;
    }
    entry.terminal_id = attached.terminal_id;
    // The token has to exist before the pump starts, because the pump's end message is matched
    // against it.
    entry.attached =
        entry.slot->attach_input(std::move(attached.input), attached.cols, attached.rows);
    // The attach counts as a success only once it has stayed up (`attach_ended`).
    entry.attached_at = now();
    // Another pane may still be failing, and then the error stays.
    if (!any_attach_failures()) {
        attach_error_.reset();
    }
    detail::start_pump_job(std::move(attached.events), entry.slot, entry.sink, done.pane,
                           *entry.attached, done.generation, sender_);
    publish();
}

void SessionState::on_pump_ended(SessionMessage::PumpEnded ended) {
    const auto it = panes_.find(ended.pane);
    // Beyond the generation, the attachment token must match: the pane may have been attached anew
    // on the same connection since this pump started.
    if (!mac_is(ended.generation) || it == panes_.end() ||
        it->second.attached != ended.attach_generation) {
        return;
    }
    std::visit(Overloaded{
                   [&](PumpEnd::Failed& failed) {
                       connection_lost(ended.generation, std::move(failed.text));
                   },
                   [&](PumpEnd::Closed&) {
                       if (mac_->is_closed()) {
                           connection_lost(ended.generation, "the connection to the Mac closed");
                       } else {
                           on_close(ended.pane);
                       }
                   },
                   [&](PumpEnd::Superseded&) {},
                   [&](PumpEnd::Detached& detached) {
                       if (mac_->is_closed()) {
                           connection_lost(ended.generation, "the Mac closed the connection");
                           return;
                       }
                       // A detach alone doesn't tell whether the terminal ended, so a job asks the
                       // Mac. `attached` stays set until the answer comes, since `on_end_checked`
                       // compares the token again.
                       detail::start_end_check_job(mac_, ended.pane, ended.attach_generation,
                                                   ended.generation, it->second.terminal_id,
                                                   detached.replayed, sender_);
                   },
               },
               ended.end.value);
}

void SessionState::on_end_checked(SessionMessage::EndChecked checked) {
    const auto it = panes_.find(checked.pane);
    if (!mac_is(checked.generation) || it == panes_.end() ||
        it->second.attached != checked.attach_generation) {
        return;
    }
    std::visit(Overloaded{
                   [&](EndCheckResult::Exists&) {
                       it->second.slot->detach_input();
                       it->second.attached.reset();
                       // A Mac that detached soon after the attach is asked again after the
                       // pane's back-off, not at once.
                       if (attach_ended(it->second)) {
                           spawn_attach(checked.pane);
                       } else {
                           retry_later(it->second);
                       }
                   },
                   [&](EndCheckResult::Gone&) { end_pane(checked.pane); },
                   [&](EndCheckResult::Failed& failed) {
                       connection_lost(checked.generation, std::move(failed.text));
                   },
               },
               checked.result.value);
}

void SessionState::handle(SessionMessage message) {
    std::visit(Overloaded{
                   [&](SessionMessage::OpenPane& open) { on_open(std::move(open)); },
                   [&](SessionMessage::ClosePane& close) { on_close(close.pane); },
                   [&](SessionMessage::SetOnline& online) {
                       if (online.online) {
                           step(RemoteSessionFlowEvent::WentOnline{});
                       } else {
                           step(RemoteSessionFlowEvent::WentOffline{});
                       }
                   },
                   [&](SessionMessage::End&) {
                       run_state_ = RunState::Ending;
                       step(RemoteSessionFlowEvent::Stop{});
                   },
                   [&](SessionMessage::Flow& flow) { on_flow(std::move(flow.event)); },
                   [&](SessionMessage::ConnectDone& done) {
                       on_connect_done(done.generation, std::move(done.outcome));
                   },
                   [&](SessionMessage::AttachDone& done) { on_attach_done(std::move(done)); },
                   [&](SessionMessage::PumpEnded& ended) { on_pump_ended(std::move(ended)); },
                   [&](SessionMessage::EndChecked& checked) { on_end_checked(std::move(checked)); },
               },
               message.value);
}

// Makes an idle session serve panes again on the same thread, with a fresh flow. `enrolling_` is
// left as it is: a job with the invitation may still be running, and the new flow's connect has to
// wait behind it. Publishing here takes back a `finished` that was already shown.
void SessionState::restart() {
    flow_.reset();
    run_state_ = RunState::Running;
    shown_.reset();
    attach_error_.reset();
    wake_at_.reset();
    publish();
}

// Without an error the pane is simply told that it ended. With one it gets a status update instead
// and is left open, so that it can read the reason from the session's status.
void SessionState::refuse(const PaneEntry& entry) {
    if (!error_) {
        entry.slot->close();
        entry.slot->detach_input();
        (void)(*entry.sink)(RemotePaneUpdate::Ended{});
    } else {
        (void)(*entry.sink)(RemotePaneUpdate::Status{});
    }
}

// The thread's whole life. The inner loop serves messages and timers while Running; after it the
// connection is torn down, and the session either restarts for a pane that came in late or drains
// its queue and returns.
void SessionState::run() {
    for (;;) {
        while (run_state_ == RunState::Running) {
            std::optional<std::uint64_t> deadline = wake_at_;
            for (const auto& [number, pane] : panes_) {
                if (pane.retry_at && (!deadline || *pane.retry_at < *deadline)) {
                    deadline = pane.retry_at;
                }
            }
            // The wait is capped even without a deadline, because a connection that closed by
            // itself is noticed by the check at the end of each pass.
            const auto longest = static_cast<std::uint64_t>(session_max_wait.count());
            std::uint64_t wait_ms = longest;
            if (deadline) {
                const std::uint64_t current = now();
                // Session time is turned back into real time: with a scale of 100, a deadline of
                // 25000 seen at 20000 leaves 5000, a wait of 50 ms. A deadline already past gives
                // a wait of zero instead of wrapping.
                const std::uint64_t left = *deadline > current ? *deadline - current : 0;
                wait_ms = std::min<std::uint64_t>(left / time_scale_, longest);
            }
            if (auto message = sender_->receive(std::chrono::milliseconds(wait_ms))) {
                handle(std::move(*message));
            }
            // The message may have stopped the session, and then no timer may start new work.
            if (run_state_ != RunState::Running) {
                break;
            }
            if (wake_at_ && now() >= *wake_at_) {
                // Cleared before the step, as the flow may set the next wake time during it.
                wake_at_.reset();
                step(RemoteSessionFlowEvent::Tick{});
            }
            std::vector<std::uint64_t> due;
            const std::uint64_t current = now();
            for (auto& [number, pane] : panes_) {
                if (pane.retry_at && current >= *pane.retry_at) {
                    // Cleared when picked, so a pane that `spawn_attach` turns away isn't due
                    // again on each pass.
                    pane.retry_at.reset();
                    due.push_back(number);
                }
            }
            for (const std::uint64_t number : due) {
                spawn_attach(number);
            }
            if (mac_ && mac_->is_closed()) {
                connection_lost(mac_generation_, "the connection to the Mac closed");
            }
        }
        // `enrolling_` is kept on purpose: the job with the invitation goes on, and the code below
        // waits for it. With the wanted generation cleared, its outcome will be dropped unless a
        // restart asks for a connect.
        wanted_connect_.reset();
        drop_pending_connect();
        close_connection();
        bool restarted = false;
        // The session stays unfinished while the invitation is in use, so a pane opened now joins
        // it instead of starting a second session. The wait has no limit and ends when the job
        // reports, a pane arrives or the session is told to end. A receive without a limit returns
        // with a message, so `message` needs no check.
        if (run_state_ == RunState::Idle && enrolling_) {
            publish();
            while (run_state_ == RunState::Idle && enrolling_ && !restarted) {
                auto message = sender_->receive(std::nullopt);
                if (auto* open = std::get_if<SessionMessage::OpenPane>(&message->value)) {
                    restart();
                    on_open(std::move(*open));
                    restarted = true;
                } else {
                    handle(std::move(*message));
                }
            }
            if (restarted) {
                continue;
            }
        }
        // From here the status says finished. `open_terminal` checks that and sends under the same
        // lock, so panes still to be served or refused are already in the queue when it is drained
        // below.
        publish();
        std::vector<PaneEntry> refused;
        while (auto message = sender_->try_receive()) {
            auto* open = std::get_if<SessionMessage::OpenPane>(&message->value);
            // The first pane found restarts an idle session; panes after it go through `handle`
            // like on a running one. An ending session collects them and refuses them once the
            // queue is empty.
            if (open != nullptr && !restarted && run_state_ == RunState::Idle) {
                restart();
                restarted = true;
                on_open(std::move(*open));
            } else if (open != nullptr && !restarted && run_state_ == RunState::Ending) {
                PaneEntry entry;
                entry.slot = open->slot;
                entry.sink = open->sink;
                refused.push_back(std::move(entry));
            } else {
                handle(std::move(*message));
            }
        }
        for (const PaneEntry& entry : refused) {
            refuse(entry);
        }
        if (!restarted) {
            // Later sends fail from here on; a pane opened while the queue drained was refused.
            sender_->close_receiver();
            return;
        }
    }
}

} // namespace

RemoteSession::RemoteSession() = default;
RemoteSession::RemoteSession(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
// Posts End and returns without waiting. The thread owns its state and shares `shared_`, so it can
// finish after the handle is gone.
RemoteSession::~RemoteSession() {
    end();
}

// Waits first for the session threads and then for the clients, within one limit: if the threads
// take 1200 of 3000 ms, the clients get 1800. It doesn't end the sessions itself, so they have to
// be told beforehand.
bool wait_for_remote_sessions(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    {
        LiveSessions& sessions = live_sessions();
        std::unique_lock guard(sessions.mutex);
        if (!sessions.done.wait_until(guard, deadline, [&] { return sessions.running == 0; })) {
            return false;
        }
    }
    // A session's last pass let go of its client; a job that still held it lets go once its
    // call has given up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left can be below zero by now; the clients are then asked with no wait at all.
    return remote::wait_for_remote_clients(std::max(left, std::chrono::milliseconds(0)));
}

// Adds up the longest single wait of a session's loop, the time a client may take to close and a
// second for the threads to be scheduled.
std::chrono::milliseconds remote_quit_limit() {
    constexpr std::chrono::milliseconds scheduling_margin{1000};
    return session_max_wait + remote::close_thread_limit(remote::ClientLimits{}) +
           scheduling_margin;
}

std::expected<std::shared_ptr<RemoteSession>, std::string>
RemoteSession::start(RemoteSessionSettings settings) {
    auto shared = std::make_shared<Shared>();
    shared->sender = std::make_shared<detail::MessageQueue<SessionMessage>>();
    shared->machine_id = settings.link.machine_id;
    auto state = std::make_shared<SessionState>(std::move(settings), shared);
    // Counted before the thread exists, so that `wait_for_remote_sessions` can't see zero while
    // one is starting. A failed spawn takes the count back.
    session_started();
    try {
        auto body = [state = std::move(state)]() mutable {
            state->run();
            // The state goes first: it holds the connection, whose client then closes.
            state.reset();
            session_ended();
        };
        std::thread thread = base::spawn_named_thread(
            fmt::format("korvan-session-{}", shared->machine_id), std::move(body));
        thread.detach();
    } catch (const std::system_error& error) {
        session_ended();
        return std::unexpected(std::string(error.what()));
    }
    return std::shared_ptr<RemoteSession>(new RemoteSession(std::move(shared)));
}

// A handle without shared state reads as finished, in line with `open_terminal`, which refuses it.
SessionStatus RemoteSession::status() const {
    if (!shared_) {
        SessionStatus none;
        none.finished = true;
        return none;
    }
    const std::lock_guard guard(shared_->status_lock);
    return shared_->status;
}

// Returns as soon as the request is queued; the attach itself happens later, and its outcome
// reaches the pane through the sink and the status. A size of 0 by 0 is raised to 2 by 1.
std::expected<OpenedTerminal, std::string> RemoteSession::open_terminal(RemoteTarget target,
                                                                        std::uint16_t cols,
                                                                        std::uint16_t rows,
                                                                        PaneUpdateSink sink) {
    constexpr std::string_view finished = "this remote session has finished";
    if (!shared_) {
        return std::unexpected(std::string(finished));
    }
    const std::lock_guard guard(shared_->status_lock);
    if (shared_->status.finished) {
        return std::unexpected(std::string(finished));
    }
    const std::uint64_t pane = shared_->next_pane_id.fetch_add(1);
    auto slot = std::make_shared<RemoteTerminalSlot>(std::max<std::uint16_t>(cols, 2),
                                                     std::max<std::uint16_t>(rows, 1));
    // Sent under the status lock, so a session that is finishing cannot take the pane after it
    // published `finished`.
    if (!shared_->sender->send(SessionMessage{
            SessionMessage::OpenPane{std::move(target), pane, slot, std::move(sink)}})) {
        return std::unexpected(std::string(finished));
    }
    return OpenedTerminal{std::move(slot), pane};
}

void RemoteSession::close_pane(std::uint64_t pane_number) {
    if (shared_) {
        shared_->sender->send(SessionMessage{SessionMessage::ClosePane{pane_number}});
    }
}

void RemoteSession::set_online(bool online) {
    if (shared_) {
        shared_->sender->send(SessionMessage{SessionMessage::SetOnline{online}});
    }
}

void RemoteSession::end() {
    if (shared_) {
        shared_->sender->send(SessionMessage{SessionMessage::End{}});
    }
}

const std::string& RemoteSession::machine_id() const {
    // The static string gives the returned reference something that lasts when there is no shared
    // state.
    static const std::string none;
    return shared_ ? shared_->machine_id : none;
}

} // namespace korvan::app
