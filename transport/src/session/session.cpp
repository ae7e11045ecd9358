/*
 * Runs a session whose link can be replaced: it numbers outgoing frames per lane, keeps them until
 * the peer acknowledges them, and checks incoming ones against a receive cursor per lane. send
 * admits a frame under the lane lock, the shared side of exclusive_ and state_lock_, in that
 * order, then queues its bytes for a writer coroutine that reports the outcome back. recv releases
 * acknowledged frames and signals the lane's acker. prepare_resume builds the next state on a copy
 * and attach_links installs it. The generation number ties a handle to one state, so work through
 * an outdated handle is refused.
 */
#include <korvan/rt/runtime.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/rt/watch.hpp>
#include <korvan/transport/session/session.hpp>

#include <algorithm>
#include <limits>

namespace korvan::transport {

namespace asio = boost::asio;

namespace {

// Also the sequence value at which send refuses a lane.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// Compares before adding, because max_u64 - b cannot wrap. With a = max_u64 - 1 and b = 3 the
// plain sum would wrap to 1 and slip under a limit; here it gives max_u64.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > max_u64 - b ? max_u64 : a + b;
}

// Stops at 0, since a byte total that wrapped below zero would look huge and make admit refuse the
// lane's frames.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a < b ? 0 : a - b;
}

SessionError link_closed() {
    return SessionError{SessionError::Link{LinkError{LinkError::Closed{}}}};
}

// Gives null for another kind of error and for the right kind on another lane alike.
template <class Variant>
const Variant* lane_error(const SessionError& error, Lane lane) {
    const auto* found = std::get_if<Variant>(&error.value);
    return found != nullptr && found->lane == lane ? found : nullptr;
}

// Gives a charge back to its lane counter unless it passed to the writer.
class Charge {
public:
    // The caller has already added the amount to the counter; this only takes over the duty to
    // subtract it.
    Charge(std::atomic<std::uint64_t>& counter, std::uint64_t amount)
        : counter_(&counter), amount_(amount) {}
    // A copy would subtract the same amount twice.
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() {
        if (counter_ != nullptr) {
            counter_->fetch_sub(amount_);
        }
    }
    void keep() { counter_ = nullptr; }

private:
    // Null once the duty to subtract has passed on.
    std::atomic<std::uint64_t>* counter_;
    std::uint64_t amount_;
};

// Takes an admitted frame back when its send is abandoned before the frame reached the lane
// queue, so that the lane's numbering has no hole the peer would see as a gap.
class AdmissionGuard {
public:
    // Keeps the address of the handle, so the handle must outlive the guard. In send the handle is
    // a coroutine parameter and is destroyed after the guard.
    AdmissionGuard(Session& session, const SessionHandle& handle, Lane lane, std::uint64_t sequence)
        : session_(&session), handle_(&handle), lane_(lane), sequence_(sequence) {}
    AdmissionGuard(const AdmissionGuard&) = delete;
    AdmissionGuard& operator=(const AdmissionGuard&) = delete;
    ~AdmissionGuard() { take_back(); }

    // Leaves the frame admitted, so it keeps its number and its place in the window.
    void keep() { session_ = nullptr; }
    void take_back();

private:
    // Null after keep or take_back, which turns the destructor into a no-op.
    Session* session_;
    const SessionHandle* handle_;
    Lane lane_;
    std::uint64_t sequence_;
};

// Answers what is queued at this moment without suspending. Each charge goes back before its
// sender is told, so a sender that reacts at once finds the room already free.
void fail_queued_frames(rt::Receiver<OutboundItem>& queue, std::atomic<std::uint64_t>& counter,
                        const std::string& text) {
    while (auto item = queue.try_recv()) {
        counter.fetch_sub(item->charged);
        (void)item->completion.send(std::unexpected(text));
    }
}

// Takes one lane's frames from its queue and writes them one at a time, so they reach the link in
// queue order. It ends when the queue yields nothing more, when another lane's writer reports
// failure, or when its own write fails.
asio::awaitable<void> run_lane_writer(std::shared_ptr<Link> link, Lane lane,
                                      rt::Receiver<OutboundItem> queue,
                                      std::shared_ptr<OutboundScheduler::LaneCounters> queued,
                                      rt::WatchSender<bool> failed_sender,
                                      rt::WatchReceiver<bool> failed, rt::Clock clock) {
    auto& counter = (*queued)[lane_index(lane)];
    for (;;) {
        // Waiting on both lets an idle writer learn of a failure on another lane.
        auto picked = co_await rt::select(failed.changed(), queue.recv());
        if (picked.index() == 0) {
            if (failed.borrow_and_update()) {
                fail_queued_frames(queue, counter, "physical link failed");
                co_return;
            }
            continue;
        }
        auto item = std::get<1>(std::move(picked));
        if (!item) {
            co_return;
        }
        // The charge covers the time in the queue only, so queued_bytes leaves out the frame now
        // being written.
        counter.fetch_sub(item->charged);
        // A peer that stops reading must not hold the write, and with it the sender that waits
        // for it (and the session lock that sender holds, which resuming on new links needs),
        // for ever: a write past its limit fails the generation as a dead link would.
        auto attempted = co_await rt::timeout(clock, link_write_limit, link->send(item->frame));
        // An empty result means that the time ran out. Turning it into a link error lets a timeout
        // and a failed send share the path below.
        LinkResult written = attempted ? std::move(*attempted)
                                       : LinkResult(std::unexpected(LinkError{
                                             LinkError::Transport{"link write timed out"}}));
        if (written) {
            (void)item->completion.send({});
            continue;
        }
        (void)item->completion.send(std::unexpected(to_string(written.error())));
        // The sender of the failed frame has its answer by now; this wakes the other lanes'
        // writers, and the next call answers those still queued on this lane.
        failed_sender.send_replace(true);
        fail_queued_frames(queue, counter, "physical link failed");
        co_return;
    }
}

// Sends one lane's acknowledgements apart from recv, so that handing over data does not wait for
// them to be written. It ends when the signals end, when the generation has moved on and no frame
// can be built, or when the write fails.
asio::awaitable<void> run_lane_acker(std::shared_ptr<Session> session,
                                     std::shared_ptr<OutboundScheduler> scheduler,
                                     std::uint64_t generation, Lane lane,
                                     rt::Receiver<std::monostate> signals) {
    for (;;) {
        auto signal = co_await signals.recv();
        if (!signal) {
            co_return;
        }
        // Folds waiting signals into this one. The frame is built afterwards from the current
        // cursor, so after frames 5, 6 and 7 a single acknowledgement of 7 covers all three.
        while (signals.try_recv()) {
        }
        auto frame = session->build_ack_frame(generation, lane);
        if (!frame) {
            co_return;
        }
        // Waits for the write, so signals that come in meanwhile are merged in the next round.
        if (!co_await scheduler->enqueue(lane, std::move(*frame))) {
            co_return;
        }
    }
}

// Owns its link pointer, which keeps the link alive until the close ends or the limit passes.
asio::awaitable<void> close_link_with_timeout(std::shared_ptr<Link> link, rt::Clock clock) {
    (void)co_await rt::timeout(clock, retire_close_limit, link->close());
}

} // namespace

void AdmissionGuard::take_back() {
    if (session_ == nullptr) {
        return;
    }
    // The pointer is cleared before the call, so a frame is taken back at most once.
    std::exchange(session_, nullptr)->retract_own(*handle_, lane_, sequence_);
}

// Success means that the link took the frame, not that the peer acknowledged it. An empty outcome
// means that no answer came from the writer and becomes SchedulerClosed; a failure text becomes
// LinkMessage.
asio::awaitable<std::expected<void, SessionError>> QueuedFrame::written() {
    auto outcome = co_await completion_.recv();
    if (!outcome) {
        co_return std::unexpected(SessionError{SessionError::SchedulerClosed{}});
    }
    if (!*outcome) {
        co_return std::unexpected(
            SessionError{SessionError::LinkMessage{std::move(outcome->error())}});
    }
    co_return std::expected<void, SessionError>{};
}

// Reserves bytes on the lane's counter, then queues the frame, and returns without waiting for the
// write. The byte limit refuses at once with QueueFull; the frame count is bounded by the capacity
// of the queue itself.
asio::awaitable<std::expected<QueuedFrame, SessionError>>
OutboundScheduler::push(Lane lane, Bytes frame) const {
    auto& counter = (*queued_bytes_)[lane_index(lane)];
    const std::uint64_t length = frame.size();
    std::uint64_t queued = counter.load();
    // A failed exchange reloads `queued`, so the limit is tested again on the fresh value and two
    // pushes cannot both claim the last room. With a limit of 1000 and 900 queued, a frame of 200
    // bytes is refused and one of 100 fits.
    do {
        // The first test keeps the sum in the second from wrapping.
        if (queued > max_u64 - length || queued + length > limits_.outbound_max_bytes) {
            co_return std::unexpected(SessionError{SessionError::QueueFull{lane}});
        }
    } while (!counter.compare_exchange_weak(queued, queued + length));
    // From here on the reservation is undone if the push fails or its coroutine is destroyed while
    // it waits.
    Charge charge(counter, length);
    auto [completion, outcome] = rt::oneshot<std::expected<void, std::string>>();
    OutboundItem item{std::move(frame), length, lane, std::move(completion)};
    auto sent = co_await (*senders_)[lane_index(lane)].send(std::move(item));
    if (!sent) {
        co_return std::unexpected(SessionError{SessionError::SchedulerClosed{}});
    }
    // The item is in the queue, and whoever takes it out subtracts item->charged.
    charge.keep();
    co_return QueuedFrame(std::move(outcome));
}

// Adds the wait for the write to push. Here it carries acknowledgement frames, which take no place
// in the window, so a failure leaves nothing to retract.
asio::awaitable<std::expected<void, SessionError>> OutboundScheduler::enqueue(Lane lane,
                                                                              Bytes frame) const {
    auto queued = co_await push(lane, std::move(frame));
    if (!queued) {
        co_return std::unexpected(std::move(queued).error());
    }
    co_return co_await queued->written();
}

// A momentary value: pushes and writers may change it before the caller acts on it.
std::uint64_t OutboundScheduler::queued_bytes(Lane lane) const {
    return (*queued_bytes_)[lane_index(lane)].load();
}

Session::Session(SessionId id, SessionLimits limits, rt::Clock clock)
    : id_(id), limits_(limits), clock_(std::move(clock)) {}

// The first handle has generation 0, and prepare_resume accepts only numbers above the current one
// for later links.
SessionHandle Session::create(SessionId id, std::shared_ptr<Link> link, SessionLimits limits,
                              rt::Clock clock) {
    auto session = std::make_shared<Session>(id, limits, std::move(clock));
    return start_lane_tasks(session, std::move(link), 0);
}

// Builds what belongs to one link: queues, counters, failure flag, four writers and four ackers.
// It leaves the session state alone, so a handle for a newer generation is refused by send and
// recv until that generation is installed.
SessionHandle Session::start_lane_tasks(const std::shared_ptr<Session>& session,
                                        std::shared_ptr<Link> link, std::uint64_t generation) {
    // A queue needs room for one frame; a zero count of the limits would leave none.
    const std::size_t capacity = std::max<std::size_t>(session->limits_.outbound_max_frames, 1);
    auto senders = std::make_shared<OutboundScheduler::LaneSenders>();
    std::array<rt::Receiver<OutboundItem>, 4> receivers;
    for (const Lane lane : all_lanes) {
        auto [sender, receiver] = rt::bounded_queue<OutboundItem>(capacity);
        (*senders)[lane_index(lane)] = std::move(sender);
        receivers[lane_index(lane)] = std::move(receiver);
    }
    auto queued = std::make_shared<OutboundScheduler::LaneCounters>();
    for (auto& counter : *queued) {
        counter.store(0);
    }
    // The four writers share one link, so they share one flag, and a failed write on one lane
    // stops them all.
    auto [failed_sender, failed] = rt::watch<bool>(false);
    for (const Lane lane : all_lanes) {
        rt::spawn(run_lane_writer(link, lane, std::move(receivers[lane_index(lane)]), queued,
                                  failed_sender, failed, session->clock_));
    }
    // The scheduler owns the lane senders and is held by the handle and the ackers. Shutdown
    // follows that chain: when the last handle goes, the signals end, the ackers finish and
    // release the scheduler, and the writers then find their queues closed.
    auto scheduler = std::make_shared<OutboundScheduler>(senders, queued, session->limits_);
    auto signals = std::make_shared<std::array<rt::Sender<std::monostate>, 4>>();
    for (const Lane lane : all_lanes) {
        // One slot is enough: a signal carries no data, and a pending one already leads to an
        // acknowledgement with the newest cursor.
        auto [sender, receiver] = rt::bounded_queue<std::monostate>(1);
        (*signals)[lane_index(lane)] = std::move(sender);
        rt::spawn(run_lane_acker(session, scheduler, generation, lane, std::move(receiver)));
    }
    // Copies of the handle share the closed flag, so closing through one copy stops sends through
    // the others.
    return SessionHandle{session,
                         std::move(link),
                         std::move(scheduler),
                         std::move(signals),
                         std::make_shared<std::atomic<bool>>(false),
                         generation};
}

// Tests the limits before it changes anything, so a refusal leaves nothing to undo. The caller
// holds state_lock_ and advances next_sequence itself after success. Lengths are those of the
// encoded frame, header included.
std::expected<void, SessionError> Session::admit(LaneState& lane_state, Lane lane,
                                                 SessionFrame frame,
                                                 std::uint64_t encoded_length) const {
    if (lane_state.window.size() >= limits_.window_max_frames ||
        saturating_add(lane_state.window_bytes, encoded_length) > limits_.window_max_bytes) {
        return std::unexpected(SessionError{SessionError::DeliveryWindowFull{lane}});
    }
    // Tunnel frames count against the window but are not stored for replay; prepare_resume starts
    // that lane afresh.
    const bool replays = lane != Lane::Tunnel;
    if (replays &&
        (lane_state.replay.size() >= limits_.replay_max_frames ||
         saturating_add(lane_state.replay_bytes, encoded_length) > limits_.replay_max_bytes)) {
        return std::unexpected(SessionError{SessionError::ReplayFull{lane}});
    }
    lane_state.window_bytes += encoded_length;
    // Numbers rise towards the back, an order that acknowledge and retract depend on.
    lane_state.window.emplace_back(frame.sequence, encoded_length);
    if (replays) {
        lane_state.replay_bytes += encoded_length;
        lane_state.replay.push_back(ReplayEntry{std::move(frame), encoded_length});
    }
    return {};
}

// Undoes an admission, but only of the newest frame: with next_sequence at 8, only 7 can go, as
// removing an older one would leave a hole. It returns false and changes nothing when a later
// frame has been admitted or this one is already acknowledged. The caller holds state_lock_.
bool Session::retract(LaneState& lane_state, Lane lane, std::uint64_t sequence) {
    if (lane_state.next_sequence != saturating_add(sequence, 1) || lane_state.window.empty() ||
        lane_state.window.back().first != sequence) {
        return false;
    }
    // Tested before the window is touched, so that a refusal cannot leave window and replay out of
    // step.
    if (lane != Lane::Tunnel) {
        if (lane_state.replay.empty() || lane_state.replay.back().frame.sequence != sequence) {
            return false;
        }
        lane_state.replay_bytes =
            saturating_sub(lane_state.replay_bytes, lane_state.replay.back().encoded_length);
        lane_state.replay.pop_back();
    }
    lane_state.window_bytes =
        saturating_sub(lane_state.window_bytes, lane_state.window.back().second);
    lane_state.window.pop_back();
    // The number is free again, and the lane's next frame will carry it.
    lane_state.next_sequence = sequence;
    return true;
}

// Acknowledgements are cumulative: a value of 5 releases all frames up to and including 5. A
// number not yet handed out is an error, so with next_sequence at 6 the highest accepted value is
// 5. An old or repeated value releases nothing and gives false.
std::expected<bool, SessionError> Session::acknowledge(SessionState& state, Lane lane,
                                                       std::uint64_t acknowledgement) const {
    auto& lane_state = state.lanes[lane_index(lane)];
    if (acknowledgement >= lane_state.next_sequence) {
        return std::unexpected(SessionError{
            SessionError::InvalidAcknowledgement{lane, acknowledgement, lane_state.next_sequence}});
    }
    bool released = false;
    while (!lane_state.window.empty() && lane_state.window.front().first <= acknowledgement) {
        lane_state.window_bytes =
            saturating_sub(lane_state.window_bytes, lane_state.window.front().second);
        lane_state.window.pop_front();
        released = true;
    }
    // Trimmed by its own sequence numbers, because the Tunnel lane has window entries without
    // replay entries.
    while (!lane_state.replay.empty() &&
           lane_state.replay.front().frame.sequence <= acknowledgement) {
        lane_state.replay_bytes =
            saturating_sub(lane_state.replay_bytes, lane_state.replay.front().encoded_length);
        lane_state.replay.pop_front();
    }
    return released;
}

// For changes that concern the whole session, a close or a new generation. Waiters wake, look
// again and find the closed flag or the other generation.
void Session::notify_all_lanes() {
    for (auto& waiter : lane_waiters_) {
        waiter.notify_all();
    }
    acknowledged_.notify_all();
}

// Returns the frame's sequence number once the link has taken it, without waiting for the peer.
// The lane lock is held until then, so sends on one lane are numbered, queued and written one
// after another, while other lanes go on.
asio::awaitable<std::expected<std::uint64_t, SessionError>>
Session::send(SessionHandle handle, Lane lane, std::uint64_t stream, FrameFlags flags,
              Bytes payload) {
    if (handle.closed_flag->load()) {
        co_return std::unexpected(link_closed());
    }
    if (payload.size() > max_frame_payload) {
        co_return std::unexpected(SessionError{SessionError::PayloadTooLarge{payload.size()}});
    }
    Session& session = *handle.session;
    auto lane_guard = co_await session.lane_locks_[lane_index(lane)].lock();
    auto shared = co_await session.exclusive_.read();
    // Tested again because a close may have come while this send waited for the two locks.
    if (handle.closed_flag->load()) {
        co_return std::unexpected(link_closed());
    }
    Bytes encoded;
    std::uint64_t sequence = 0;
    {
        // No suspension happens inside this block, so other coroutines are not kept from the state
        // across a wait.
        std::lock_guard guard(session.state_lock_);
        auto& state = session.state_;
        if (state.generation != handle.generation) {
            co_return std::unexpected(
                SessionError{SessionError::StaleGeneration{state.generation, handle.generation}});
        }
        auto& lane_state = state.lanes[lane_index(lane)];
        // Stopping here keeps the increment below from wrapping to 0, a number that recv rejects.
        if (lane_state.next_sequence == max_u64) {
            co_return std::unexpected(SessionError{SessionError::SequenceExhausted{lane}});
        }
        SessionFrame frame;
        frame.lane = lane;
        frame.flags = flags | FrameFlag::Sequenced;
        frame.session = session.id_;
        frame.generation = handle.generation;
        frame.sequence = lane_state.next_sequence;
        // Data frames carry the receive cursor too, so traffic in one direction acknowledges the
        // other.
        frame.acknowledgement = state.receive_cursors[lane_index(lane)];
        frame.stream = stream;
        frame.payload.assign(payload.data(), payload.data() + payload.size());
        // Encoded before admission because the limits count encoded bytes. A frame that cannot be
        // encoded uses up no number.
        auto bytes = frame.encode();
        if (!bytes) {
            co_return std::unexpected(SessionError{SessionError::Frame{std::move(bytes).error()}});
        }
        encoded = std::move(*bytes);
        if (auto admitted = session.admit(lane_state, lane, std::move(frame), encoded.size());
            !admitted) {
            co_return std::unexpected(std::move(admitted).error());
        }
        // Advanced only after admission, so a refused frame leaves no gap in the numbering.
        sequence = lane_state.next_sequence++;
    }
    // Lets go of the payload before the waits below; the encoded bytes are what travels on.
    payload = Bytes();
    // Until the frame is in the lane queue, an abandoned send takes it back. Declared after the
    // lane lock so that it runs while the lock is still held.
    AdmissionGuard admission(session, handle, lane, sequence);
    auto queued = co_await handle.scheduler->push(lane, std::move(encoded));
    if (!queued) {
        // QueueFull means that the frame was turned away before the queue, so its number is taken
        // back and the lane goes on. Any other error means that the queue is gone; the frame then
        // stays admitted, and on a replaying lane prepare_resume can repeat it.
        if (queued.error().is<SessionError::QueueFull>()) {
            admission.take_back();
        } else {
            admission.keep();
        }
        co_return std::unexpected(std::move(queued).error());
    }
    admission.keep();
    // A failed write leaves the frame admitted as well. On a replaying lane a resume may still
    // deliver it, so a caller that sends the same payload again may have it arrive twice.
    if (auto written = co_await queued->written(); !written) {
        co_return std::unexpected(std::move(written).error());
    }
    co_return sequence;
}

// Tries send again whenever the window or the replay store was full. Other errors, QueueFull among
// them, go back at once. The handle keeps its generation, so a resume ends the wait with
// StaleGeneration and a close ends it with the closed-link error.
asio::awaitable<std::expected<std::uint64_t, SessionError>>
Session::send_waiting(SessionHandle handle, Lane lane, std::uint64_t stream, FrameFlags flags,
                      Bytes payload) {
    Session& session = *handle.session;
    const std::uint64_t encoded_length = saturating_add(frame_header_size, payload.size());
    for (;;) {
        // Taken before the attempt, so that room freed between the refusal and the wait still
        // wakes this sender.
        const auto ticket = session.lane_waiters_[lane_index(lane)].ticket();
        // Passes a copy of the payload, as another round may need it.
        auto sent = co_await send(handle, lane, stream, flags, payload);
        if (sent) {
            co_return sent;
        }
        const auto& limits = session.limits_;
        if (lane_error<SessionError::DeliveryWindowFull>(sent.error(), lane) != nullptr) {
            // No acknowledgement can help here: a frame of 1200 bytes does not fit a limit of 1000
            // even when the window is empty. Waiting would not end.
            if (limits.window_max_frames == 0 || encoded_length > limits.window_max_bytes) {
                co_return sent;
            }
        } else if (lane_error<SessionError::ReplayFull>(sent.error(), lane) != nullptr) {
            // The same reasoning for the replay store, which has limits of its own.
            if (limits.replay_max_frames == 0 || encoded_length > limits.replay_max_bytes) {
                co_return sent;
            }
        } else {
            co_return sent;
        }
        co_await session.lane_waiters_[lane_index(lane)].wait(ticket);
    }
}

// Passes over bare acknowledgements and duplicates until there is new data, the link ends (an
// empty optional) or something fails. Data is handed over strictly in sequence order within a
// lane.
asio::awaitable<std::expected<std::optional<InboundFrame>, SessionError>>
Session::recv(SessionHandle handle) {
    Session& session = *handle.session;
    for (;;) {
        auto received = co_await handle.link->recv();
        if (!received) {
            co_return std::unexpected(
                SessionError{SessionError::Link{std::move(received).error()}});
        }
        if (!*received) {
            co_return std::optional<InboundFrame>();
        }
        auto decoded = SessionFrame::decode(**received);
        if (!decoded) {
            co_return std::unexpected(
                SessionError{SessionError::Frame{std::move(decoded).error()}});
        }
        SessionFrame& frame = *decoded;
        // Session and generation are compared before the acknowledgement is used, so a frame from
        // elsewhere cannot release entries of the window.
        if (frame.session != session.id_) {
            co_return std::unexpected(SessionError{SessionError::WrongSession{}});
        }
        if (frame.generation != handle.generation) {
            co_return std::unexpected(
                SessionError{SessionError::StaleGeneration{handle.generation, frame.generation}});
        }
        // Keeps attach_links from swapping the state while this frame is handled. A swap may have
        // come before the lock was granted, hence the generation test below.
        auto shared = co_await session.exclusive_.read();
        const Lane lane = frame.lane;
        bool duplicate = false;
        {
            std::lock_guard guard(session.state_lock_);
            auto& state = session.state_;
            if (state.generation != handle.generation) {
                co_return std::unexpected(SessionError{
                    SessionError::StaleGeneration{state.generation, handle.generation}});
            }
            // Applied before the frame is sorted, so bare acknowledgements and duplicates release
            // frames too.
            auto released = session.acknowledge(state, lane, frame.acknowledgement);
            if (!released) {
                co_return std::unexpected(std::move(released).error());
            }
            if (*released) {
                session.notify_lane(lane);
            }
            // These frames carry no sequence number to check and get no acknowledgement in return,
            // or two peers would answer each other without end.
            if (frame.flags.contains(FrameFlag::AckOnly)) {
                continue;
            }
            auto& cursor = state.receive_cursors[lane_index(lane)];
            // The cursor is the last number received in order. At 4, frame 5 is new and moves the
            // cursor to 5, frame 6 is a gap and an error, and frames 1 to 4 are duplicates.
            const std::uint64_t expected = saturating_add(cursor, 1);
            if (frame.sequence == 0) {
                co_return std::unexpected(SessionError{SessionError::ZeroSequence{}});
            }
            if (frame.sequence > expected) {
                co_return std::unexpected(
                    SessionError{SessionError::SequenceGap{lane, expected, frame.sequence}});
            }
            if (frame.sequence < expected) {
                duplicate = true;
            } else {
                cursor = expected;
            }
        }
        // The result of the signal is ignored: if the slot is full, the pending acknowledgement
        // has yet to be built and will include this frame.
        if (!duplicate) {
            (void)(*handle.ack_signals)[lane_index(lane)].try_send(std::monostate{});
            co_return InboundFrame{Bytes(std::move(frame.payload)),
                                   frame.generation,
                                   frame.stream,
                                   frame.sequence,
                                   frame.flags,
                                   lane};
        }
        // Tell the peer the current cursor at once, so that it stops repeating itself.
        std::expected<void, SessionError> answered;
        // Written from here and not by the acker, because the outcome decides below whether
        // receiving goes on.
        auto ack = session.build_ack_frame(handle.generation, lane);
        if (ack) {
            answered = co_await handle.scheduler->enqueue(lane, std::move(*ack));
        } else {
            answered = std::unexpected(std::move(ack).error());
        }
        if (answered) {
            continue;
        }
        const auto& error = answered.error();
        const bool link_failure = error.is<SessionError::Link>() ||
                                  error.is<SessionError::LinkMessage>() ||
                                  error.is<SessionError::SchedulerClosed>();
        // On a draining link the answer to a replayed control frame may fail to go out without
        // ending recv, so frames still to come can be read. Other errors, such as a stale
        // generation, are returned even then.
        if (lane == Lane::Control && frame.flags.contains(FrameFlag::Replay) && link_failure &&
            handle.link->is_draining()) {
            continue;
        }
        co_return std::unexpected(error);
    }
}

// Holds the lock just long enough to read a matching generation and cursor, and encodes outside
// it. The frame takes no sequence number and no place in the window, so it is not replayed; a
// later one with a higher cursor replaces it.
std::expected<Bytes, SessionError> Session::build_ack_frame(std::uint64_t generation,
                                                            Lane lane) const {
    SessionFrame frame;
    {
        std::lock_guard guard(state_lock_);
        if (state_.generation != generation) {
            return std::unexpected(
                SessionError{SessionError::StaleGeneration{state_.generation, generation}});
        }
        frame.acknowledgement = state_.receive_cursors[lane_index(lane)];
    }
    frame.session = id_;
    frame.generation = generation;
    frame.flags = FrameFlags(FrameFlag::AckOnly);
    frame.lane = lane;
    auto encoded = frame.encode();
    if (!encoded) {
        return std::unexpected(SessionError{SessionError::Frame{std::move(encoded).error()}});
    }
    return std::move(*encoded);
}

// The number may be taken by another send as soon as the lock is released.
std::uint64_t Session::next_sequence(const SessionHandle& handle, Lane lane) {
    std::lock_guard guard(handle.session->state_lock_);
    return handle.session->state_.lanes[lane_index(lane)].next_sequence;
}

// Asks for a sign of life by repeating a number that the peer has already acknowledged, with an
// empty payload. A peer that follows the rules of recv sees a duplicate and answers at once. True
// means that the probe was queued; window and numbering stay as they are.
asio::awaitable<std::expected<bool, SessionError>> Session::probe_lane(SessionHandle handle,
                                                                       Lane lane) {
    Session& session = *handle.session;
    Bytes encoded;
    {
        std::lock_guard guard(session.state_lock_);
        const auto& state = session.state_;
        if (state.generation != handle.generation) {
            co_return std::unexpected(
                SessionError{SessionError::StaleGeneration{state.generation, handle.generation}});
        }
        const auto& lane_state = state.lanes[lane_index(lane)];
        // The highest acknowledged number lies just below the oldest frame in flight, or just
        // below next_sequence when none is. With 7 and 8 in the window it is 6; with an empty
        // window and next_sequence at 9 it is 8.
        const std::uint64_t acknowledged = lane_state.window.empty()
                                               ? lane_state.next_sequence - 1
                                               : lane_state.window.front().first - 1;
        if (acknowledged == 0) {
            // Nothing to repeat, and the acknowledgement of what is in flight may already be
            // here unread: no answer can be counted on.
            co_return false;
        }
        SessionFrame frame;
        frame.lane = lane;
        frame.flags = FrameFlags(FrameFlag::Sequenced);
        frame.session = session.id_;
        frame.generation = handle.generation;
        frame.sequence = acknowledged;
        frame.acknowledgement = state.receive_cursors[lane_index(lane)];
        auto bytes = frame.encode();
        if (!bytes) {
            co_return std::unexpected(SessionError{SessionError::Frame{std::move(bytes).error()}});
        }
        encoded = std::move(*bytes);
    }
    // Only queued: a link that takes no writes shows by the missing answer.
    auto queued = co_await handle.scheduler->push(lane, std::move(encoded));
    if (!queued) {
        co_return std::unexpected(std::move(queued).error());
    }
    co_return true;
}

// Takes the same locks as send in the same order, but gives up when one is busy. False can
// therefore mean a running send or resume as well as a frame that can no longer be withdrawn.
bool Session::try_retract(const SessionHandle& handle, Lane lane, std::uint64_t sequence) {
    Session& session = *handle.session;
    auto lane_guard = session.lane_locks_[lane_index(lane)].try_lock();
    if (!lane_guard) {
        return false;
    }
    auto shared = session.exclusive_.try_read();
    if (!shared) {
        return false;
    }
    return session.retract_own(handle, lane, sequence);
}

// The caller holds the lane lock, so no other send takes a number meanwhile. The generation is
// compared because a resume may have carried this frame over for replay, and it must then stay.
bool Session::retract_own(const SessionHandle& handle, Lane lane, std::uint64_t sequence) {
    Session& session = *this;
    bool taken = false;
    {
        std::lock_guard guard(session.state_lock_);
        if (session.state_.generation == handle.generation) {
            taken = retract(session.state_.lanes[lane_index(lane)], lane, sequence);
        }
    }
    // The lane has room again, so a waiting sender may try; it is woken after state_lock_ is
    // released.
    if (taken) {
        session.notify_lane(lane);
    }
    return taken;
}

// The flag is set before the waiters wake; in the other order one could look, see an open handle
// and go back to waiting. Window and replay are left in place, so a later resume can still use
// them.
asio::awaitable<std::expected<void, SessionError>> Session::close(SessionHandle handle) {
    handle.closed_flag->store(true);
    handle.session->notify_all_lanes();
    auto closed = co_await handle.link->close();
    if (!closed) {
        co_return std::unexpected(SessionError{SessionError::Link{std::move(closed).error()}});
    }
    co_return std::expected<void, SessionError>{};
}

// True when no lane has a frame in flight, false when the generation was replaced, and empty while
// the answer is still open.
std::optional<bool> Session::acknowledged(std::uint64_t generation) const {
    std::lock_guard guard(state_lock_);
    if (state_.generation != generation) {
        return false;
    }
    if (std::ranges::all_of(state_.lanes,
                            [](const LaneState& lane) { return lane.window.empty(); })) {
        return true;
    }
    return std::nullopt;
}

// False means that the handle was closed or its generation replaced before the frames were
// acknowledged. The ticket comes before both tests, so a change right after them still ends the
// wait.
asio::awaitable<bool> Session::wait_acknowledged(SessionHandle handle) {
    Session& session = *handle.session;
    for (;;) {
        const auto ticket = session.acknowledged_.ticket();
        if (handle.closed_flag->load()) {
            co_return false;
        }
        if (const auto done = session.acknowledged(handle.generation)) {
            co_return *done;
        }
        co_await session.acknowledged_.wait(ticket);
    }
}

// Tells the peer up to where each lane was received, so that it repeats only later frames. Tunnel
// reports 0 because it is not resumed.
ResumeCursors Session::resume_cursors() const {
    std::lock_guard guard(state_lock_);
    return ResumeCursors{
        {Lane::Interactive, state_.receive_cursors[lane_index(Lane::Interactive)]},
        {Lane::Control, state_.receive_cursors[lane_index(Lane::Control)]},
        {Lane::Bulk, state_.receive_cursors[lane_index(Lane::Bulk)]},
        {Lane::Tunnel, 0},
    };
}

// Works on a copy, so an error leaves the session as it was. Frames sent or received after the
// copy would be lost when attach_links installs it, so the write side of exclusive_ has to be held
// from before this call until then.
std::expected<PreparedResume, SessionError>
Session::prepare_resume(std::uint64_t old_generation, std::uint64_t new_generation,
                        const ResumeCursors& daemon_resume) const {
    std::lock_guard guard(state_lock_);
    if (state_.generation != old_generation) {
        return std::unexpected(
            SessionError{SessionError::StaleGeneration{state_.generation, old_generation}});
    }
    // Generations only grow. The error names the lowest number that would have been accepted: with
    // 3 current, that is 4.
    if (new_generation <= state_.generation) {
        return std::unexpected(SessionError{
            SessionError::StaleGeneration{saturating_add(state_.generation, 1), new_generation}});
    }
    PreparedResume prepared;
    prepared.pending = state_;
    prepared.pending.generation = new_generation;
    auto& pending = prepared.pending;
    for (const Lane lane : {Lane::Interactive, Lane::Control, Lane::Tunnel, Lane::Bulk}) {
        auto& lane_state = pending.lanes[lane_index(lane)];
        if (lane == Lane::Tunnel) {
            // Window, numbering and cursor all start over, as there are no stored frames to
            // repeat.
            lane_state = LaneState{};
            pending.receive_cursors[lane_index(lane)] = 0;
            continue;
        }
        const auto cursor = daemon_resume.find(lane);
        // A lane missing from the cursors counts as 0, nothing received, so its stored frames are
        // all repeated. A cursor beyond what was sent fails the whole resume.
        if (auto applied =
                acknowledge(pending, lane, cursor == daemon_resume.end() ? 0 : cursor->second);
            !applied) {
            return std::unexpected(std::move(applied).error());
        }
        std::uint64_t replay_bytes = 0;
        for (auto& entry : lane_state.replay) {
            // The sequence number stays, so the receiver can drop what it already has. The
            // generation must change, because recv refuses frames of another one.
            entry.frame.generation = new_generation;
            entry.frame.acknowledgement = pending.receive_cursors[lane_index(lane)];
            entry.frame.flags = entry.frame.flags | FrameFlag::Replay;
            auto encoded = entry.frame.encode();
            if (!encoded) {
                return std::unexpected(
                    SessionError{SessionError::Frame{std::move(encoded).error()}});
            }
            // The header fields changed, so the length is taken anew and the total rebuilt from
            // it; later trims subtract these lengths.
            entry.encoded_length = encoded->size();
            replay_bytes = saturating_add(replay_bytes, entry.encoded_length);
            // Frames of a lane are added in sequence order and must be sent that way, or the
            // receiver would report a gap.
            prepared.replay.emplace_back(lane, std::move(*encoded));
        }
        lane_state.replay_bytes = replay_bytes;
    }
    return prepared;
}

// Installs the prepared state if `replaced` is still the current generation. The caller passes in
// the write guard of exclusive_, and both outcomes release it here. The frames in
// PreparedResume::replay are not sent by this call.
std::expected<SessionHandle, SessionError>
Session::attach_links(SessionState pending, std::uint64_t replaced, rt::WriteGuard exclusive,
                      SessionHandle prepared, std::shared_ptr<Link> new_link) {
    {
        std::unique_lock guard(state_lock_);
        if (state_.generation != replaced) {
            const auto current = state_.generation;
            // Released first, so that destroying the handle and retiring the link do not run under
            // the state lock.
            guard.unlock();
            // Drops the new handle's hold on its link and lane tasks before the link is closed.
            prepared = SessionHandle{};
            std::optional<std::shared_ptr<Link>> holder(std::move(new_link));
            retire_link(holder, clock_);
            exclusive.unlock();
            return std::unexpected(SessionError{SessionError::StaleGeneration{current, replaced}});
        }
        state_ = std::move(pending);
    }
    // Senders waiting with the old handle wake here, and their next attempt fails with
    // StaleGeneration.
    notify_all_lanes();
    exclusive.unlock();
    return prepared;
}

std::uint64_t Session::generation() const {
    std::lock_guard guard(state_lock_);
    return state_.generation;
}

// Copies the stored replay frames too, so the cost grows with the unacknowledged data.
SessionState Session::snapshot() const {
    std::lock_guard guard(state_lock_);
    return state_;
}

// Empties the caller's holder at once and closes the link in a task of its own, so the caller need
// not wait. An empty holder or a null link does nothing.
void retire_link(std::optional<std::shared_ptr<Link>>& holder, rt::Clock clock) {
    auto link = std::exchange(holder, std::nullopt);
    if (!link || !*link) {
        return;
    }
    const auto runtime = rt::Handle::current();
    // Without a runtime no task can be started, so the pointer is merely dropped.
    if (!runtime) {
        return;
    }
    rt::spawn(*runtime, close_link_with_timeout(std::move(*link), std::move(clock)));
}

} // namespace korvan::transport
