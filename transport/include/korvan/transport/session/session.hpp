#pragma once

// The logical session of one connection: per-lane sequence numbers, cumulative acknowledgements,
// delivery windows and replay buffers that survive link loss. Links, lane tasks and the closed
// flag belong to one generation (a `SessionHandle`); numbering, windows, replay buffers and
// receive cursors belong to the `Session` and carry over a resume.
//
// Every outgoing frame leaves through the generation's `OutboundScheduler`: one bounded queue per
// lane, drained by one writer task per lane, and one acker task per lane that sends ack-only
// frames after in-order deliveries.

#include <korvan/rt/clock.hpp>
#include <korvan/rt/mutex.hpp>
#include <korvan/rt/notify.hpp>
#include <korvan/rt/oneshot.hpp>
#include <korvan/rt/queue.hpp>
#include <korvan/transport/connection/connection_config.hpp>
#include <korvan/transport/wire/bytes.hpp>
#include <korvan/transport/wire/errors.hpp>
#include <korvan/transport/wire/frame.hpp>
#include <korvan/transport/wire/link.hpp>
#include <korvan/transport/wire/records.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvan::transport {

// How long one frame's write to the link may take before the link counts as dead.
inline constexpr Duration link_write_limit = std::chrono::seconds(15);

// What a receive yields.
struct InboundFrame {
    Bytes payload;
    std::uint64_t generation = 0;
    std::uint64_t stream = 0;
    std::uint64_t sequence = 0;
    FrameFlags flags;
    Lane lane = Lane::Interactive;
};

// One entry of a lane queue; the completion carries success or the text of a failed write.
struct OutboundItem {
    Bytes frame;
    std::uint64_t charged = 0;
    Lane lane = Lane::Interactive;
    rt::OneShotSender<std::expected<void, std::string>> completion;
};

// A frame that entered its lane queue: waiting on it gives the writer's outcome.
class QueuedFrame {
public:
    explicit QueuedFrame(rt::OneShotReceiver<std::expected<void, std::string>> completion)
        : completion_(std::move(completion)) {}
    // Written, or `LinkMessage` with the write's text, or `SchedulerClosed`.
    boost::asio::awaitable<std::expected<void, SessionError>> written();

private:
    rt::OneShotReceiver<std::expected<void, std::string>> completion_;
};

class OutboundScheduler {
public:
    using LaneSenders = std::array<rt::Sender<OutboundItem>, 4>;
    using LaneCounters = std::array<std::atomic<std::uint64_t>, 4>;

    OutboundScheduler(std::shared_ptr<const LaneSenders> senders,
                      std::shared_ptr<LaneCounters> queued_bytes, SessionLimits limits)
        : senders_(std::move(senders)), queued_bytes_(std::move(queued_bytes)), limits_(limits) {}

    // Charges the lane's byte budget (refusing at once with `QueueFull` when it would pass
    // `outbound_max_bytes`), waits for room in the lane queue and then for the writer's outcome.
    boost::asio::awaitable<std::expected<void, SessionError>> enqueue(Lane lane, Bytes frame) const;

    // The first half of `enqueue`: done once the frame is in the queue. A caller that stops
    // waiting before then leaves nothing queued and its charge given back.
    boost::asio::awaitable<std::expected<QueuedFrame, SessionError>> push(Lane lane,
                                                                          Bytes frame) const;

    std::uint64_t queued_bytes(Lane lane) const;

private:
    std::shared_ptr<const LaneSenders> senders_;
    std::shared_ptr<LaneCounters> queued_bytes_;
    SessionLimits limits_;
};

class Session;

// The view of the session for one generation.
struct SessionHandle {
    std::shared_ptr<Session> session;
    std::shared_ptr<Link> link;
    std::shared_ptr<OutboundScheduler> scheduler;
    std::shared_ptr<const std::array<rt::Sender<std::monostate>, 4>> ack_signals;
    std::shared_ptr<std::atomic<bool>> closed_flag;
    std::uint64_t generation = 0;
};

struct ReplayEntry {
    SessionFrame frame;
    std::uint64_t encoded_length = 0;
};

struct LaneState {
    // (sequence, encoded length) of every sent frame not yet acknowledged.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> window;
    // The same frames, whole; always empty on Tunnel.
    std::deque<ReplayEntry> replay;
    std::uint64_t next_sequence = 1;
    std::uint64_t window_bytes = 0;
    std::uint64_t replay_bytes = 0;
};

struct SessionState {
    std::uint64_t generation = 0;
    std::array<LaneState, 4> lanes;
    // The highest sequence delivered in order, per lane.
    std::array<std::uint64_t, 4> receive_cursors{};
};

// A resume prepared under the exclusive lock: the new state and the frames to re-send, in the
// order Interactive, Control, Bulk, oldest first.
struct PreparedResume {
    SessionState pending;
    std::vector<std::pair<Lane, Bytes>> replay;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    // The session at generation 0 over `link`. Must run on a runtime thread: it starts the lane
    // tasks. The clock bounds the background close of retired links.
    static SessionHandle create(SessionId id, std::shared_ptr<Link> link, SessionLimits limits,
                                rt::Clock clock = rt::Clock::system());

    // A new handle for `generation` with its own queues, writers and ackers.
    static SessionHandle start_lane_tasks(const std::shared_ptr<Session>& session,
                                          std::shared_ptr<Link> link, std::uint64_t generation);

    // Numbers, admits and queues one frame; the sequence it carried once it was written.
    static boost::asio::awaitable<std::expected<std::uint64_t, SessionError>>
    send(SessionHandle handle, Lane lane, std::uint64_t stream, FrameFlags flags, Bytes payload);
    // `send`, waiting while the lane's window or replay buffer is full and the frame could fit.
    static boost::asio::awaitable<std::expected<std::uint64_t, SessionError>>
    send_waiting(SessionHandle handle, Lane lane, std::uint64_t stream, FrameFlags flags,
                 Bytes payload);
    // The next in-order data frame; none when the link ends.
    static boost::asio::awaitable<std::expected<std::optional<InboundFrame>, SessionError>>
    recv(SessionHandle handle);
    static boost::asio::awaitable<std::expected<void, SessionError>> close(SessionHandle handle);
    // Waits until the peer has acknowledged every frame this generation sent; false once the
    // handle is closed or its generation is no longer current. Acknowledgements arrive only
    // while something receives on the link, and the wait has no time limit of its own.
    static boost::asio::awaitable<bool> wait_acknowledged(SessionHandle handle);

    static std::uint64_t next_sequence(const SessionHandle& handle, Lane lane);
    // Makes the peer show that the lane's link still carries frames: queues the lane's last
    // acknowledged frame again as an empty duplicate, which the peer drops and acknowledges at
    // once on the same lane. True when the duplicate was queued; false, queueing nothing, on a
    // lane that has no acknowledged frame yet.
    static boost::asio::awaitable<std::expected<bool, SessionError>>
    probe_lane(SessionHandle handle, Lane lane);
    // Takes back the lane's last admitted frame `sequence` without waiting; true when it did.
    static bool try_retract(const SessionHandle& handle, Lane lane, std::uint64_t sequence);

    // `try_retract` for a sender that itself holds the lane lock and the shared exclusive lock.
    bool retract_own(const SessionHandle& handle, Lane lane, std::uint64_t sequence);

    // The ack-only frame of a lane at `generation`.
    std::expected<Bytes, SessionError> build_ack_frame(std::uint64_t generation, Lane lane) const;

    // Resume: cursors for the link hello, the exclusive lock, preparation and commit.
    ResumeCursors resume_cursors() const;
    rt::WriteSource lock_exclusive() { return exclusive_.write(); }
    std::expected<PreparedResume, SessionError>
    prepare_resume(std::uint64_t old_generation, std::uint64_t new_generation,
                   const ResumeCursors& daemon_resume) const;
    std::expected<SessionHandle, SessionError>
    attach_links(SessionState pending, std::uint64_t replaced, rt::WriteGuard exclusive,
                 SessionHandle prepared, std::shared_ptr<Link> new_link);

    const SessionId& id() const { return id_; }
    const SessionLimits& limits() const { return limits_; }
    const rt::Clock& clock() const { return clock_; }
    std::uint64_t generation() const;
    // A copy of the live state, for inspection.
    SessionState snapshot() const;

    Session(SessionId id, SessionLimits limits, rt::Clock clock);

private:
    std::expected<bool, SessionError> acknowledge(SessionState& state, Lane lane,
                                                  std::uint64_t acknowledgement) const;
    std::expected<void, SessionError> admit(LaneState& lane_state, Lane lane, SessionFrame frame,
                                            std::uint64_t encoded_length) const;
    static bool retract(LaneState& lane_state, Lane lane, std::uint64_t sequence);
    // A lane's window gave up frames, acknowledged or retracted: its writers and whoever waits
    // for every window to empty may go on.
    void notify_lane(Lane lane) {
        lane_waiters_[lane_index(lane)].notify_all();
        acknowledged_.notify_all();
    }
    void notify_all_lanes();
    // True once every frame sent is acknowledged, false once the generation is gone, none
    // while neither.
    std::optional<bool> acknowledged(std::uint64_t generation) const;

    rt::AsyncRwLock exclusive_;
    SessionId id_;
    SessionLimits limits_;
    std::array<rt::AsyncMutex, 4> lane_locks_;
    std::array<rt::Notify, 4> lane_waiters_;
    // Woken whenever a window, on any lane, gives up frames, and with the lane waiters.
    rt::Notify acknowledged_;
    mutable std::mutex state_lock_;
    SessionState state_;
    rt::Clock clock_;
};

// Bounds the background close of a retired link.
inline constexpr Duration retire_close_limit = std::chrono::seconds(2);

// Empties the holder and closes the link in a background task that waits at most 2 seconds;
// without a running runtime the link is just dropped.
void retire_link(std::optional<std::shared_ptr<Link>>& holder, rt::Clock clock);

} // namespace korvan::transport
