/*
 * Plays the far end of a remote session in memory, so session code can run without a network.
 * FakeConnector::connect takes a ticket, builds a FakeMac and keeps it; FakeMac::attach opens an
 * event channel, queues a resize and a snapshot on it, and files the sending end beside an input
 * recorder. Later calls on the Mac push Ended or Detached through that filed end, while typed
 * input lands in the recorder. Pane updates travel back over a separate channel, which
 * smoke_wait_until drains into a RemotePane on the caller's thread.
 */
#include "remote_fakes.hpp"

#include <korvan/base/debug_text.hpp>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace korvan::app::smoke {

namespace fs = std::filesystem;

namespace {

RemoteError closed_error() {
    return RemoteError::of("the connection to the Mac is closed");
}

// Blocks the calling thread until an event is queued or the last sender is gone. It shares the
// channel's State, so the queue outlives whichever end is destroyed first.
class FakeAttachReceiver final : public AttachEventReceiver {
public:
    explicit FakeAttachReceiver(std::shared_ptr<FakeAttachChannel::State> state)
        : state_(std::move(state)) {}
    std::optional<AttachEvent> receive() override {
        std::unique_lock guard(state_->lock);
        // The predicate covers both wake-up reasons and is rechecked under the lock, so a spurious
        // wake-up, or an event queued before the wait began, is handled correctly.
        state_->ready.wait(guard, [&] { return !state_->events.empty() || state_->senders == 0; });
        // An empty queue here means that no sender is left. Events still queued when the last
        // sender goes are delivered first, and only then does the stream report its end.
        if (state_->events.empty()) {
            return std::nullopt;
        }
        AttachEvent event = std::move(state_->events.front());
        state_->events.pop_front();
        return event;
    }

private:
    std::shared_ptr<FakeAttachChannel::State> state_;
};

// Pause between two looks in both wait helpers, so a wait can overrun its limit by about one
// pause.
constexpr auto poll_interval = std::chrono::milliseconds(5);

} // namespace

// Each Sender counts itself in the shared state, and its destructor takes that count back. Copying
// is deleted because a copied handle would be subtracted without having been added, ending the
// stream too early.
FakeAttachChannel::Sender::Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
    const std::lock_guard guard(state_->lock);
    ++state_->senders;
}

// The count drops under the lock, and the wake-up follows after it is released. Without the
// notification a receiver already waiting on an empty queue would not learn that the stream has
// ended.
FakeAttachChannel::Sender::~Sender() {
    {
        const std::lock_guard guard(state_->lock);
        --state_->senders;
    }
    state_->ready.notify_all();
}

void FakeAttachChannel::Sender::send(AttachEvent event) const {
    {
        const std::lock_guard guard(state_->lock);
        state_->events.push_back(std::move(event));
    }
    state_->ready.notify_all();
}

std::pair<std::unique_ptr<FakeAttachChannel::Sender>, std::unique_ptr<AttachEventReceiver>>
FakeAttachChannel::make() {
    // The sender is counted while it is built, so the count is 1 before a caller can reach the
    // receiver. With a count of 0 the first receive would report the end at once.
    auto state = std::make_shared<State>();
    return {std::make_unique<Sender>(state), std::make_unique<FakeAttachReceiver>(state)};
}

// Each call becomes one entry, so a test can check how the bytes were split into writes and not
// just their sum. It succeeds even after the Mac has closed.
std::expected<void, RemoteError> FakeMacInput::send_input(std::string_view bytes) {
    const std::lock_guard guard(lock_);
    writes_.emplace_back(bytes);
    return {};
}

std::expected<void, RemoteError> FakeMacInput::resize(std::uint16_t cols, std::uint16_t rows) {
    const std::lock_guard guard(lock_);
    resizes_.emplace_back(cols, rows);
    return {};
}

std::vector<std::string> FakeMacInput::writes() const {
    const std::lock_guard guard(lock_);
    return writes_;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> FakeMacInput::resizes() const {
    const std::lock_guard guard(lock_);
    return resizes_;
}

std::expected<std::vector<RemoteTerminalInfo>, RemoteError> FakeMac::list_workspaces() {
    if (is_closed()) {
        return std::unexpected(closed_error());
    }
    const std::lock_guard guard(terminals_lock_);
    return terminals_;
}

std::expected<RemoteTerminalInfo, RemoteError> FakeMac::open_terminal() {
    if (is_closed()) {
        return std::unexpected(closed_error());
    }
    // Counts only terminals opened through this call. Those the connector adds while setting up
    // the Mac go straight to add_terminal and stay out of the count.
    ++opened_;
    return add_terminal();
}

std::expected<RemoteAttach, RemoteError> FakeMac::attach(std::string_view terminal_id,
                                                         std::uint16_t cols, std::uint16_t rows) {
    if (is_closed()) {
        return std::unexpected(closed_error());
    }
    // Counted before the refusal and the id lookup, so failed attempts on an open Mac show up in
    // attach_calls, though they leave no AttachRecord.
    ++attach_calls_;
    if (refuse_attaches_.load()) {
        return std::unexpected(RemoteError::of("the Mac refused the attach: not now"));
    }
    {
        const std::lock_guard guard(terminals_lock_);
        if (std::ranges::none_of(terminals_, [&](const RemoteTerminalInfo& info) {
                return info.id == terminal_id;
            })) {
            return std::unexpected(RemoteError::of(fmt::format("no terminal {}", terminal_id)));
        }
    }
    auto [sender, receiver] = FakeAttachChannel::make();
    // Both events are queued before the receiver is handed out, so the reader gets the size first
    // and the screen content second. For terminal 1 the content is "snapshot 1" and a line break.
    sender->send(AttachEvent{AttachEvent::Resized{cols, rows}});
    sender->send(AttachEvent{AttachEvent::Replay{fmt::format("snapshot {}\r\n", terminal_id)}});
    auto input = std::make_shared<FakeMacInput>();
    {
        const std::lock_guard guard(attaches_lock_);
        // The record owns the sender, which keeps the stream open for as long as this Mac lives.
        // The recorder is shared with the RemoteAttach returned below, so the test sees what the
        // session writes.
        attaches_.push_back(AttachRecord{std::move(sender), std::string(terminal_id), input});
    }
    return RemoteAttach{std::move(input), std::move(receiver)};
}

// Ids count up from 1 separately for each Mac. One set up with a single terminal has "1", titled
// "t1", and the next open_terminal yields "2"; a Mac made by a reconnect starts again at "1".
RemoteTerminalInfo FakeMac::add_terminal() {
    const std::uint64_t number = next_terminal_id_.fetch_add(1);
    RemoteTerminalInfo info{std::to_string(number), fmt::format("t{}", number), 80, 24};
    const std::lock_guard guard(terminals_lock_);
    terminals_.push_back(info);
    return info;
}

void FakeMac::drop_connection(const std::string& message) {
    // Set before the streams are told, so a session that reacts to Ended by calling this Mac again
    // already gets the closed error.
    closed_.store(true);
    // A channel's lock is taken inside this one by send. The receiver holds only the channel's
    // lock, so the two orders cannot deadlock.
    const std::lock_guard guard(attaches_lock_);
    for (const AttachRecord& record : attaches_) {
        record.events->send(AttachEvent{AttachEvent::Ended{message}});
    }
}

void FakeMac::end_terminal_two() {
    {
        const std::lock_guard guard(terminals_lock_);
        // The terminal leaves the list before Detached goes out, so a listing made in answer to
        // that event no longer shows it. The two locks are held one after the other, not nested.
        std::erase_if(terminals_, [](const RemoteTerminalInfo& info) { return info.id == "2"; });
    }
    const std::lock_guard guard(attaches_lock_);
    for (const AttachRecord& record : attaches_) {
        if (record.terminal_id == "2") {
            record.events->send(AttachEvent{AttachEvent::Detached{}});
        }
    }
}

// Counts successful attaches from 0 in the order they were recorded, and gives null when there are
// not that many yet.
std::shared_ptr<FakeMacInput> FakeMac::input_recorder(std::size_t n) const {
    const std::lock_guard guard(attaches_lock_);
    return n < attaches_.size() ? attaches_[n].input : nullptr;
}

std::vector<std::pair<std::string, std::shared_ptr<FakeMacInput>>> FakeMac::attaches() const {
    const std::lock_guard guard(attaches_lock_);
    // Built entry by entry because an AttachRecord owns its sender through a unique_ptr and cannot
    // be copied.
    std::vector<std::pair<std::string, std::shared_ptr<FakeMacInput>>> copy;
    for (const AttachRecord& record : attaches_) {
        copy.emplace_back(record.terminal_id, record.input);
    }
    return copy;
}

std::string SeenConnect::debug_string() const {
    std::string tickets_text = "[";
    for (std::size_t index = 0; index < tickets.size(); ++index) {
        tickets_text += index == 0 ? "" : ", ";
        tickets_text += base::debug_quoted(tickets[index].string());
    }
    tickets_text += "]";
    // Doubled braces print as single ones. A connect without an invitation reads "invite_path:
    // None", and one with it shows the quoted path inside Some( ).
    return fmt::format(
        "SeenConnect {{ device_name: {}, invite_path: {}, relay_route: {}, relay_slot: {}, "
        "tickets: {} }}",
        base::debug_quoted(device_name),
        invite_path ? fmt::format("Some({})", base::debug_quoted(invite_path->string())) : "None",
        base::debug_quoted(relay_route), base::debug_quoted(relay_slot), tickets_text);
}

std::string debug_seen_connects(const std::vector<SeenConnect>& connects) {
    std::string text = "[";
    for (std::size_t index = 0; index < connects.size(); ++index) {
        text += index == 0 ? "" : ", ";
        text += connects[index].debug_string();
    }
    return text + "]";
}

std::expected<std::shared_ptr<RemoteMac>, RemoteError>
FakeConnector::connect(const ConnectSettings& settings) {
    std::vector<fs::path> tickets;
    // A ticket error returns from inside this loop, before anything is recorded, so such a connect
    // leaves neither a SeenConnect nor a Mac behind.
    for (std::uint64_t read = 0; read < ticket_reads_; ++read) {
        auto ticket = settings.connect_ticket->fresh_ticket();
        if (!ticket) {
            return std::unexpected(std::move(ticket.error()));
        }
        std::error_code ignored;
        // The ticket is used up by deleting its file, so a later connect needs a newly written
        // one. The recorded path is therefore only a name, and a failed removal does not matter.
        fs::remove(*ticket, ignored);
        tickets.push_back(std::move(*ticket));
    }
    {
        const std::lock_guard guard(connects_lock_);
        connects_.push_back(SeenConnect{settings.client_name, settings.invitation,
                                        settings.relay_route, settings.relay_slot,
                                        std::move(tickets)});
    }
    auto mac = std::make_shared<FakeMac>(name_);
    // The flag is copied into the new Mac. Changing it on the connector later affects only Macs
    // made afterwards, so a test must set it before the session connects.
    mac->refuse_attaches(refuse_attaches_.load());
    for (std::uint64_t n = 0; n < initial_terminals_; ++n) {
        mac->add_terminal();
    }
    // A connect with an invitation enrolls this connector for good, and is_enrolled answers true
    // from then on.
    if (settings.invitation) {
        enrolled_.store(true);
    }
    const std::lock_guard guard(macs_lock_);
    macs_.push_back(mac);
    return mac;
}

std::shared_ptr<FakeMac> FakeConnector::mac(std::size_t n) const {
    const std::lock_guard guard(macs_lock_);
    return n < macs_.size() ? macs_[n] : nullptr;
}

std::size_t FakeConnector::mac_count() const {
    const std::lock_guard guard(macs_lock_);
    return macs_.size();
}

std::vector<SeenConnect> FakeConnector::seen_connects() const {
    const std::lock_guard guard(connects_lock_);
    return connects_;
}

std::expected<model::Json, model::CoreErr> FakeTicketCore::call(std::string_view method,
                                                                model::Json params) {
    // Checks run from method to permission to the refusal switch. A call that fails one of them is
    // neither logged nor counted as a mint.
    if (method != "tickets.mint") {
        return std::unexpected(model::CoreErr("unknown_method", std::string(method)));
    }
    const auto permission = params.find("permission");
    if (permission == params.end() || !permission->is_string() ||
        permission->get<std::string>() != "connect") {
        return std::unexpected(model::CoreErr("invalid_params", "permission"));
    }
    if (refuse_mints_.load()) {
        return std::unexpected(model::CoreErr("server", "tickets.mint: refused"));
    }
    {
        const auto write_to = params.find("write_to");
        const std::lock_guard guard(log_lock_);
        // A missing or non-string "write_to" is logged as an empty string, which keeps one log
        // entry for each accepted call.
        write_to_log_.push_back(write_to != params.end() && write_to->is_string()
                                    ? write_to->get<std::string>()
                                    : std::string());
    }
    // Counted before the file is written, so a mint that fails with "io" still uses up its number.
    const std::uint64_t n = ++mints_;
    {
        std::ofstream out(ticket_path_, std::ios::binary | std::ios::trunc);
        out << fmt::format("ticket-{}", n);
        // Closing flushes the buffer, so a write error that shows only at that point is still
        // caught by the test of the stream below.
        out.close();
        if (!out) {
            return std::unexpected(
                model::CoreErr("io", fmt::format("could not write {}", ticket_path_.string())));
        }
    }
    model::Json reply = model::Json::object();
    reply["path"] = ticket_path_.string();
    // Larger than the 32-bit signed maximum of 2147483647, so whoever reads it needs a wider
    // integer.
    reply["expires_at_unix"] = 4000000000LL;
    reply["relay_url"] = std::string(fake_relay_route);
    return reply;
}

std::vector<std::string> FakeTicketCore::write_to_log() const {
    const std::lock_guard guard(log_lock_);
    return write_to_log_;
}

PaneUpdateReceiver::~PaneUpdateReceiver() {
    // A moved-from receiver has no state and must not mark the channel dead. make_event_channel
    // moves a temporary receiver into its pair, so this case occurs on each call.
    if (state_) {
        const std::lock_guard guard(state_->lock);
        state_->receiver_alive = false;
        state_->updates.clear();
    }
}

// Empties the queue in one locked step and returns at once, possibly with nothing. Updates that
// arrive later wait for the next call.
std::vector<RemotePaneUpdate> PaneUpdateReceiver::take_all() {
    const std::lock_guard guard(state_->lock);
    std::vector<RemotePaneUpdate> taken(std::make_move_iterator(state_->updates.begin()),
                                        std::make_move_iterator(state_->updates.end()));
    state_->updates.clear();
    return taken;
}

std::pair<PaneUpdateSink, PaneUpdateReceiver> make_event_channel() {
    auto state = std::make_shared<PaneUpdateReceiver::State>();
    auto sink = std::make_shared<const std::function<bool(RemotePaneUpdate)>>(
        [state](RemotePaneUpdate update) {
            const std::lock_guard guard(state->lock);
            // Once the receiver is destroyed the sink drops the update and returns false, which
            // tells the caller that nobody listens. The shared state keeps the lock valid for such
            // late calls.
            if (!state->receiver_alive) {
                return false;
            }
            state->updates.push_back(std::move(update));
            return true;
        });
    return {std::move(sink), PaneUpdateReceiver(std::move(state))};
}

// Takes a batch, applies it, then looks at the result and the clock, so even a zero limit gets one
// full pass. An update the pane rejects ends the wait with that error.
SmokeResult smoke_wait_until(RemotePane& pane, PaneUpdateReceiver& updates, std::string_view what,
                             const std::function<bool(const RemoteSessionEvent&)>& predicate,
                             std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool found = false;
        for (const RemotePaneUpdate& update : updates.take_all()) {
            auto event = pane.apply_update(update);
            if (!event) {
                return std::unexpected(SmokeError{event.error().to_string(), {}});
            }
            // After a match the rest of the batch is still applied, so no update taken from the
            // queue is lost to the pane. Only the predicate is skipped, and a later wait will not
            // see those events again.
            found = found || predicate(*event);
        }
        if (found) {
            return {};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(
                SmokeError{fmt::format("remote tabs smoke: timed out waiting for {}", what), {}});
        }
        std::this_thread::sleep_for(poll_interval);
    }
}

// Holds for a Retargeted event naming terminal "1", the first id a FakeMac hands out; other event
// kinds give a null pointer and false.
bool smoke_text_is_one(const RemoteSessionEvent& event) {
    const auto* retargeted = event.get<RemoteSessionEvent::Retargeted>();
    return retargeted != nullptr && retargeted->identifier == "1";
}

bool smoke_text_is_two(const RemoteSessionEvent& event) {
    const auto* retargeted = event.get<RemoteSessionEvent::Retargeted>();
    return retargeted != nullptr && retargeted->identifier == "2";
}

bool smoke_event_is_ended(const RemoteSessionEvent& event) {
    return event.get<RemoteSessionEvent::Ended>() != nullptr;
}

SessionStarter start_fake_remote_session(std::shared_ptr<std::atomic<std::uint32_t>> counter,
                                         std::shared_ptr<model::CoreApi> core,
                                         std::shared_ptr<FakeConnector> connector,
                                         fs::path folder) {
    return [counter = std::move(counter), core = std::move(core), connector = std::move(connector),
            folder = std::move(folder)](model::RemoteLink link) {
        // Counted before the start, so an attempt that fails counts as well. The starter may run
        // many times, which is why core and connector are copied into the settings and not moved.
        ++*counter;
        return RemoteSession::start(RemoteSessionSettings{
            .link = std::move(link),
            .identity_dir = folder,
            .tickets_dir = folder,
            .client_name = "PC test",
            .links_path = folder / "links.json",
            .core = core,
            .connector = connector,
            .time_scale = 50,
        });
    };
}

// The condition is tested before the clock, so one that already holds passes even with a zero
// limit. With a 12 ms limit and exact sleeps it is tested at about 0, 5, 10 and 15 ms, and success
// at the last still counts.
SmokeResult remote_smoke_wait(std::string_view label, const std::function<bool()>& condition,
                              std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(
                SmokeError{fmt::format("remote smoke: timed out waiting for {}", label), {}});
        }
        std::this_thread::sleep_for(poll_interval);
    }
    return {};
}

std::expected<RemotePane, SmokeError> make_smoke_pane(std::shared_ptr<RemoteTerminalSlot> slot,
                                                      std::shared_ptr<RemoteSession> session) {
    // The slot is passed as a copy here because the same pointer is moved into the pane below.
    auto core = RemotePane::create_core(slot);
    if (!core) {
        return std::unexpected(
            SmokeError{"could not create the remote pane's terminal", {core.error().to_string()}});
    }
    return RemotePane{std::move(*core), std::move(slot), SessionStatus{}, std::nullopt,
                      std::move(session)};
}

} // namespace korvan::app::smoke
