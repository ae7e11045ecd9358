/*
 * Carries four lanes of frames over one or more links, with one reading and one writing task per
 * link. A sent frame is decoded to find its lane, queued for that lane's link and answered through
 * a one-shot reply once the link has taken it. An arriving frame is checked, numbered and queued
 * by lane under a byte budget until a receive takes it. The first failure is recorded once and
 * published to wake the tasks and callers; receives then drain what the recorded ordinals still
 * promise before they report it. Closing records a failure too, then stops the tasks before it
 * closes the links.
 */
#include "lane_scheduler.hpp"
#include "wire/live_count.hpp"

#include <korvan/base/result.hpp>
#include <korvan/rt/mutex.hpp>
#include <korvan/rt/oneshot.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/rt/semaphore.hpp>
#include <korvan/transport/lanes/lane_mux.hpp>
#include <korvan/transport/lanes/lanes.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>

namespace korvan::transport {

namespace asio = boost::asio;

namespace lane_mux_detail {

namespace {

// Tokens made from this counter are passed by value into the task coroutines, so each lives as
// long as its coroutine's frame.
detail::LiveCounter tasks_alive;

LinkError protocol_error(std::string text) {
    return LinkError{LinkError::Protocol{std::move(text)}};
}

LinkError closed_error() {
    return LinkError{LinkError::Closed{}};
}

} // namespace

// A received frame waiting in its lane queue. The permits travel with it, so its bytes count
// against the lane's budget until delivery. control_ordinal stays 0 for frames of the other lanes.
struct IngressRecord {
    bool is_control = false;
    std::uint64_t control_ordinal = 0;
    Bytes frame;
    rt::SemaphorePermit permits;
    std::size_t link = 0;
};

// A frame on its way to a link, with the channel that answers the waiting send. An item dropped
// unanswered closes that channel, and the send then reports the recorded failure.
struct EgressItem {
    Bytes frame;
    rt::OneShotSender<LinkResult> reply;
};

using FailureState = std::optional<LaneFailure>;
// No result yet, or the close result.
using ShutdownState = std::optional<LinkResult>;

// What the tasks share; the lock is held briefly and never across a wait.
struct Shared {
    // Set once by fail and never replaced, so later callers all see the same cause.
    std::optional<LaneFailure> failure;
    // Per link, the ordinal of the last frame queued. It starts at 0, so the first frame gets 1
    // and the value is also the number queued.
    std::vector<std::uint64_t> ingress_ordinals;
    // The same numbering for Control-lane frames alone; fail copies it as the mark up to which
    // draining must go.
    std::vector<std::uint64_t> control_ordinals;
    // Copy of the receiver's Control progress, kept here so that is_draining can read it without
    // waiting for the receive lock.
    std::vector<std::uint64_t> delivered_control;
    // Frames each link has brought in, whatever they were.
    std::vector<std::uint64_t> received;
    // Set by the shutdown when it drops the queues; from then on nothing is left to drain.
    bool receivers_closed = false;
};

// State of the receive side, guarded by receive_lock and not by the shared lock. The delivered
// counts are compared with the ordinals in a failure to decide which queued frames are still owed.
struct Receiver {
    std::vector<std::uint64_t> delivered;
    std::vector<std::uint64_t> delivered_control;
    rt::WatchReceiver<FailureState> failure;
    LaneScheduler<IngressRecord> scheduler;
    // Maps a lane's index to the index of the link that carries it.
    std::array<std::size_t, 4> lane_link{};
    bool closed = false;
};

// Owned jointly by the mux, its tasks and calls in progress, so it can outlive the LaneMux object.
// The tasks hold it while it holds their handles; close and the destructor break that loop by
// moving the handles out.
struct Core {
    std::string label;
    std::vector<std::shared_ptr<Link>> links;
    std::size_t frame_limit = 0;

    mutable std::mutex shared_lock;
    Shared shared;
    rt::WatchSender<FailureState> failure_sender;
    // The sum of `received`, moved on every frame a link brings in.
    rt::WatchSender<std::uint64_t> received_sender;

    // Held across the whole of a receive; the shutdown takes it too.
    rt::AsyncMutex receive_lock;
    // Filled at the end of create; recv and the shutdown, which use it, can run only after that.
    std::optional<Receiver> receiver;

    std::optional<rt::WatchSender<ShutdownState>> shutdown_sender;
    // Queue senders by lane index. create fills all four before the mux is handed out, which lets
    // send read them without a lock.
    std::array<std::optional<rt::Sender<EgressItem>>, 4> routes;

    std::mutex tasks_lock;
    std::vector<rt::JoinHandle<void>> tasks;
    // Decides which close call starts the shutdown; the others wait for its result.
    std::atomic<bool> closed{false};

    Core(rt::WatchSender<FailureState> sender, rt::WatchSender<std::uint64_t> received)
        : failure_sender(std::move(sender)), received_sender(std::move(received)) {}

    // Adds up all links again after the increment: counts of 2 and 5 with a new frame on link 0
    // become 3 and 5, and 8 is published.
    void count_received(std::size_t link) {
        std::uint64_t total = 0;
        {
            std::lock_guard guard(shared_lock);
            ++shared.received[link];
            for (const auto count : shared.received) {
                total += count;
            }
        }
        received_sender.send_replace(total);
    }

    // The first failure wins; later ones give back the recorded one.
    LaneFailure fail(LinkError error, std::optional<std::size_t> link) {
        // One lock covers the check, the ordinals and the snapshot. queue_ingress checks for a
        // failure under the same lock before it numbers a frame, so no ordinal can move after the
        // snapshot is taken.
        std::lock_guard guard(shared_lock);
        if (shared.failure) {
            return *shared.failure;
        }
        LaneFailure failure;
        if (link) {
            // The failed link's ordinal at this moment tells the receiver how many of its frames
            // were queued before the failure.
            failure.failed_link = LaneFailure::FailedLink{*link, shared.ingress_ordinals[*link]};
        }
        failure.error = std::move(error);
        failure.control_snapshot = shared.control_ordinals;
        shared.failure = failure;
        // Published after the failure is stored, so whoever wakes on the change and asks for the
        // recorded failure finds it.
        failure_sender.send_replace(failure);
        return failure;
    }

    std::optional<LaneFailure> recorded_failure() const {
        std::lock_guard guard(shared_lock);
        return shared.failure;
    }

    // For callers that know the mux has stopped but need an error to return; closed stands in when
    // no failure is recorded.
    LinkError recorded_error_or_closed() const {
        auto failure = recorded_failure();
        return failure ? failure->error : closed_error();
    }
};

namespace {

struct IngressLane {
    rt::Sender<IngressRecord> sender;
    std::shared_ptr<rt::Semaphore> budget;
};

// Queues one frame on its lane unless the mux fails meanwhile. The ordinal is taken and the
// record queued under the shared lock, so ordinal order and queue order agree.
asio::awaitable<std::optional<LinkError>> queue_ingress(Core& core, std::size_t link,
                                                        rt::WatchReceiver<FailureState>& failure,
                                                        IngressLane& lane, bool is_control,
                                                        Bytes frame) {
    // A frame above the whole budget could never get enough permits and would wait forever, so it
    // is refused here.
    if (frame.size() > lane_ingress_budget) {
        co_return LinkError{LinkError::FrameTooLarge{frame.size(), lane_ingress_budget}};
    }
    // Small frames are charged a minimum, so that a flood of tiny ones is bounded too. Waiting on
    // the failure as well frees a task stuck on a full budget.
    auto permits = co_await rt::select(
        failure.changed(), lane.budget->acquire(std::max(frame.size(), lane_ingress_min_charge)));
    if (permits.index() == 0) {
        // No error here means that the mux has failed already; the caller's loop sees the failure
        // on its next turn and ends.
        co_return std::nullopt;
    }
    // The queue slot is reserved before the lock is taken, because the lock must not be held
    // across a wait.
    auto slot = co_await rt::select(failure.changed(), lane.sender.reserve());
    if (slot.index() == 0) {
        co_return std::nullopt;
    }
    auto permit = std::get<1>(std::move(slot));
    if (!permit) {
        // The receive side is shut: the mux has failed already.
        co_return core.recorded_error_or_closed();
    }
    std::lock_guard guard(core.shared_lock);
    // A failure may have come in between the reservation and the lock. Queuing now would number a
    // frame beyond the recorded snapshot, which draining would not count.
    if (core.shared.failure) {
        co_return core.shared.failure->error;
    }
    auto& ordinal = core.shared.ingress_ordinals[link];
    base::invariant(ordinal != std::numeric_limits<std::uint64_t>::max(),
                    "physical ingress ordinal overflowed");
    ++ordinal;
    std::uint64_t control_ordinal = 0;
    if (is_control) {
        auto& control = core.shared.control_ordinals[link];
        base::invariant(control != std::numeric_limits<std::uint64_t>::max(),
                        "physical Control ingress ordinal overflowed");
        // Incremented before use, so the first Control frame gets 1 and 0 is free to mean no
        // Control ordinal.
        control_ordinal = ++control;
    }
    permit->send(IngressRecord{is_control, control_ordinal, std::move(frame),
                               std::get<1>(std::move(permits)), link});
    co_return std::nullopt;
}

// Reads one link until the mux fails. A bad frame, a receive error or the end of the link fails
// the whole mux under this link's index, which lets the receiver deliver the frames this link had
// queued earlier.
asio::awaitable<void> run_link_ingress(std::shared_ptr<Core> core, std::size_t index,
                                       std::shared_ptr<Link> link, LaneSet lanes,
                                       std::array<std::optional<IngressLane>, 4> queues,
                                       detail::LiveToken /*task*/) {
    auto failure = core->failure_sender.subscribe();
    for (;;) {
        // Looks at the value itself, so a failure recorded before the subscription is noticed
        // without waiting for another change.
        if (failure.borrow()) {
            co_return;
        }
        auto received = co_await rt::select(failure.changed(), link->recv());
        if (received.index() == 0) {
            co_return;
        }
        auto frame = std::get<1>(std::move(received));
        if (!frame) {
            core->fail(std::move(frame.error()), index);
            co_return;
        }
        // An empty result is the orderly end of the link. The mux cannot go on without the link's
        // lanes, so this counts as a failure too.
        if (!*frame) {
            core->fail(closed_error(), index);
            co_return;
        }
        // Counted before decoding, so a malformed frame or one on a wrong lane is included.
        core->count_received(index);
        auto decoded = SessionFrame::decode(**frame);
        if (!decoded) {
            core->fail(protocol_error(to_string(decoded.error())), index);
            co_return;
        }
        const Lane lane = decoded->lane;
        // Each lane belongs to exactly one link, and this task has queues for its own lanes alone;
        // a frame of another lane would have nowhere to go.
        if (!lanes.contains(lane)) {
            core->fail(protocol_error(fmt::format("lane {} arrived on the wrong physical link",
                                                  wire_name(lane))),
                       index);
            co_return;
        }
        auto& queue = queues[lane_index(lane)];
        base::invariant(queue.has_value(), "allowed lanes have ingress queues");
        // Waited for before the next read: when one lane's budget or queue is full, the link is
        // not read further, and its other lanes wait as well.
        auto queued = co_await queue_ingress(*core, index, failure, *queue, lane == Lane::Control,
                                             std::move(**frame));
        if (queued) {
            // If the error is the one already recorded, fail changes nothing and the first cause
            // stays.
            core->fail(std::move(*queued), index);
            co_return;
        }
    }
}

// Writes one link's queued frames one at a time, in the scheduler's order, and answers each sender
// after the link's send has finished.
asio::awaitable<void> run_link_egress(std::shared_ptr<Core> core, std::shared_ptr<Link> link,
                                      LaneScheduler<EgressItem> scheduler,
                                      detail::LiveToken /*task*/) {
    auto failure = core->failure_sender.subscribe();
    for (;;) {
        if (failure.borrow()) {
            co_return;
        }
        auto picked = co_await scheduler.pick(all_lanes_enabled, failure);
        if (picked.kind != Picked<EgressItem>::Kind::Item) {
            // A failure, or every queue closed. Queued items go, and their senders see their
            // reply channel closed.
            co_return;
        }
        EgressItem item = std::move(*picked.item);
        auto sent = co_await rt::select(failure.changed(), link->send(std::move(item.frame)));
        // The mux failed while the link was still sending. The item is out of its queue already,
        // so its sender is answered here with the recorded failure.
        if (sent.index() == 0) {
            (void)item.reply.send(std::unexpected(core->recorded_error_or_closed()));
            co_return;
        }
        auto result = std::get<1>(std::move(sent));
        if (result) {
            (void)item.reply.send(LinkResult{});
            continue;
        }
        // Such a failure names no link: the receive side then drains Control-lane frames only.
        auto recorded = core->fail(std::move(result.error()), std::nullopt);
        (void)item.reply.send(std::unexpected(recorded.error));
        co_return;
    }
}

// Makes the link's four egress queues and starts its writing task. Returns senders for the link's
// own lanes together with the task's handle.
std::pair<std::map<Lane, rt::Sender<EgressItem>>, rt::JoinHandle<void>>
spawn_link_egress(const std::shared_ptr<Core>& core, const rt::Handle& runtime,
                  std::shared_ptr<Link> link, LaneSet lanes) {
    std::array<rt::Sender<EgressItem>, 4> senders;
    std::array<std::optional<rt::Receiver<EgressItem>>, 4> receivers;
    // All four queues are made because the scheduler takes one entry per lane; it lets go of the
    // unused ones when it finds them closed.
    for (std::size_t lane = 0; lane < 4; ++lane) {
        auto [sender, receiver] = rt::bounded_queue<EgressItem>(lane_egress_capacity);
        senders[lane] = std::move(sender);
        receivers[lane].emplace(std::move(receiver));
    }
    std::map<Lane, rt::Sender<EgressItem>> routes;
    for (auto& [lane, sender] : lane_egress_senders(lanes, senders)) {
        routes.emplace(lane, std::move(sender));
    }
    // Only the routes keep senders now: the queues of the other lanes are closed.
    senders = {};
    auto task = rt::spawn(runtime, run_link_egress(core, std::move(link),
                                                   LaneScheduler<EgressItem>(std::move(receivers)),
                                                   detail::LiveToken(tasks_alive)));
    return {std::move(routes), std::move(task)};
}

// Publishes "lane mux shutdown task stopped" unless the task published its result.
class ShutdownGuard {
public:
    explicit ShutdownGuard(rt::WatchSender<ShutdownState> sender) : sender_(std::move(sender)) {}
    ShutdownGuard(const ShutdownGuard&) = delete;
    ShutdownGuard& operator=(const ShutdownGuard&) = delete;
    // If the shutdown coroutine is destroyed before it finishes, callers waiting in close still
    // get a result instead of waiting on.
    ~ShutdownGuard() {
        if (sender_) {
            sender_->send_replace(
                LinkResult(std::unexpected(protocol_error("lane mux shutdown task stopped"))));
        }
    }
    void publish(LinkResult result) {
        sender_->send_replace(std::move(result));
        // Disarms the destructor, which would otherwise replace the real result.
        sender_.reset();
    }

private:
    std::optional<rt::WatchSender<ShutdownState>> sender_;
};

// The link is taken by value, so the separately spawned coroutine keeps it alive until its close
// returns.
asio::awaitable<LinkResult> close_one(std::shared_ptr<Link> link, detail::LiveToken /*task*/) {
    co_return co_await link->close();
}

// Waits for every link's close: a link's close must be bounded, or this task, the mux and its
// links outlive the peer they were for (a relay circuit drops its socket rather than wait on a
// peer that stopped reading).
asio::awaitable<void> run_lane_mux_shutdown(std::shared_ptr<Core> core,
                                            std::vector<rt::JoinHandle<void>> tasks,
                                            std::vector<std::shared_ptr<Link>> links,
                                            rt::WatchSender<ShutdownState> sender,
                                            detail::LiveToken /*task*/) {
    ShutdownGuard guard(std::move(sender));
    // All tasks are told to stop before the first is awaited, so they wind down side by side.
    for (const auto& task : tasks) {
        task.abort();
    }
    // The links are closed only after these joins, so no reading or writing task is still using a
    // link by then.
    for (auto& task : tasks) {
        (void)co_await task.join();
    }
    {
        // Waits for a receive in progress. close records a failure before it starts this task,
        // which wakes a receive that is waiting for a frame and lets it release the lock.
        auto receive = co_await core->receive_lock.lock();
        core->receiver->closed = true;
        {
            std::lock_guard shared(core->shared_lock);
            core->shared.receivers_closed = true;
        }
        // Frames not yet received are discarded here; with the closed flag set, later receives
        // return the recorded error without touching the queues.
        core->receiver->scheduler.drop_all();
    }
    std::vector<rt::JoinHandle<LinkResult>> closes;
    closes.reserve(links.size());
    for (const auto& link : links) {
        // Each link closes in a task of its own, so a slow one does not delay the start of the
        // others.
        closes.push_back(rt::spawn(close_one(link, detail::LiveToken(tasks_alive))));
    }
    LinkResult result;
    for (auto& close : closes) {
        auto closed = co_await close.join();
        LinkResult outcome =
            closed ? std::move(*closed)
                   : LinkResult(std::unexpected(protocol_error("lane mux shutdown task stopped")));
        // Keeps the first error in link order: success, error A, error B gives A. The loop still
        // waits for the remaining closes.
        if (result && !outcome) {
            result = std::move(outcome);
        }
    }
    guard.publish(std::move(result));
}

} // namespace

std::size_t live_tasks() {
    return detail::live_now(tasks_alive);
}

} // namespace lane_mux_detail

using namespace lane_mux_detail;

// Checks that the pairs assign each lane to exactly one link before anything is started, so a
// refused set leaves no tasks behind. Then it builds the queues, starts two tasks per link and
// sets up the receive side. It must be called on the runtime.
std::expected<std::shared_ptr<LaneMux>, LinkError> LaneMux::create(std::string label,
                                                                   std::vector<LaneMuxLink> pairs) {
    if (pairs.empty()) {
        return std::unexpected(protocol_error("lane mux requires at least one link"));
    }
    std::vector<LaneSet> sets;
    LaneSet claimed;
    for (const auto& pair : pairs) {
        if (pair.lanes.empty()) {
            return std::unexpected(protocol_error("physical link has no assigned lanes"));
        }
        const LaneSet set = sorted_lanes(pair.lanes);
        for (const Lane lane : set.lanes()) {
            if (claimed.contains(lane)) {
                return std::unexpected(
                    protocol_error(fmt::format("lane {} is assigned twice", wire_name(lane))));
            }
            claimed.insert(lane);
        }
        sets.push_back(set);
    }
    for (const Lane lane : all_lanes) {
        if (!claimed.contains(lane)) {
            return std::unexpected(
                protocol_error(fmt::format("lane {} has no physical link", wire_name(lane))));
        }
    }
    const auto runtime = rt::Handle::current();
    base::invariant(runtime.has_value(), "a lane mux is built on the runtime");

    auto [failure_sender, failure_receiver] = rt::watch<FailureState>(std::nullopt);
    auto [received_sender, received_receiver] = rt::watch<std::uint64_t>(0);
    auto core = std::make_shared<Core>(std::move(failure_sender), std::move(received_sender));
    (void)received_receiver;
    core->label = std::move(label);
    const std::size_t count = pairs.size();
    // Starts at the largest value and shrinks to the smallest limit among the links: limits of
    // 4096 and 1024 give 1024. A frame within it fits whichever link its lane uses.
    core->frame_limit = std::numeric_limits<std::size_t>::max();
    for (const auto& pair : pairs) {
        core->links.push_back(pair.link);
        core->frame_limit = std::min(core->frame_limit, pair.link->frame_limit());
    }

    std::array<rt::Sender<IngressRecord>, 4> ingress_senders;
    std::array<std::optional<rt::Receiver<IngressRecord>>, 4> ingress_receivers;
    std::array<std::shared_ptr<rt::Semaphore>, 4> budgets;
    for (std::size_t lane = 0; lane < 4; ++lane) {
        auto [sender, receiver] = rt::bounded_queue<IngressRecord>(lane_ingress_capacity);
        ingress_senders[lane] = std::move(sender);
        ingress_receivers[lane].emplace(std::move(receiver));
        // The budget belongs to the lane, so a full lane does not use up permits of another.
        budgets[lane] = std::make_shared<rt::Semaphore>(lane_ingress_budget);
    }

    // Sized before any task is spawned, because the ingress tasks index these by link as soon as
    // they run.
    core->shared.ingress_ordinals.assign(count, 0);
    core->shared.control_ordinals.assign(count, 0);
    core->shared.delivered_control.assign(count, 0);
    core->shared.received.assign(count, 0);

    std::array<std::size_t, 4> lane_link{};
    {
        std::lock_guard guard(core->tasks_lock);
        for (std::size_t index = 0; index < count; ++index) {
            for (const Lane lane : sets[index].lanes()) {
                lane_link[lane_index(lane)] = index;
            }
            auto [routes, egress] =
                spawn_link_egress(core, *runtime, pairs[index].link, sets[index]);
            for (auto& [lane, sender] : routes) {
                core->routes[lane_index(lane)].emplace(std::move(sender));
            }
            core->tasks.push_back(std::move(egress));
            std::array<std::optional<IngressLane>, 4> queues;
            for (const Lane lane : sets[index].lanes()) {
                // Copies of the sender and the shared budget go to the task of the one link that
                // carries the lane.
                queues[lane_index(lane)].emplace(
                    IngressLane{ingress_senders[lane_index(lane)], budgets[lane_index(lane)]});
            }
            core->tasks.push_back(rt::spawn(
                *runtime, run_link_ingress(core, index, pairs[index].link, sets[index],
                                           std::move(queues), detail::LiveToken(tasks_alive))));
        }
    }
    // Only the ingress tasks hold senders now, so a lane queue ends with its link's task.
    ingress_senders = {};

    core->shutdown_sender.emplace(rt::watch<ShutdownState>(std::nullopt).first);
    core->receiver.emplace(Receiver{
        .delivered = std::vector<std::uint64_t>(count, 0),
        .delivered_control = std::vector<std::uint64_t>(count, 0),
        .failure = std::move(failure_receiver),
        .scheduler = LaneScheduler<IngressRecord>(std::move(ingress_receivers)),
        .lane_link = lane_link,
        .closed = false,
    });
    return std::make_shared<LaneMux>(std::move(core));
}

LaneMux::LaneMux(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Stops the tasks without waiting for them and without closing the links; close does both. After a
// close the handle list is empty, and the shutdown task runs on with its own hold on the core.
LaneMux::~LaneMux() {
    core_->fail(closed_error(), std::nullopt);
    std::vector<rt::JoinHandle<void>> tasks;
    {
        std::lock_guard guard(core_->tasks_lock);
        tasks.swap(core_->tasks);
    }
    for (const auto& task : tasks) {
        task.abort();
    }
}

std::string_view LaneMux::name() const {
    return core_->label;
}

std::size_t LaneMux::frame_limit() const {
    return core_->frame_limit;
}

// True while Control frames queued before the failure are still undelivered. With a snapshot of 5
// and 0 and deliveries of 3 and 0 it is true until Control frame 5 is delivered. Frames of other
// lanes do not count, even those of the failed link.
bool LaneMux::is_draining() const {
    std::lock_guard guard(core_->shared_lock);
    const auto& shared = core_->shared;
    if (!shared.failure || shared.receivers_closed) {
        return false;
    }
    const auto& snapshot = shared.failure->control_snapshot;
    const std::size_t links = std::min(snapshot.size(), shared.delivered_control.size());
    for (std::size_t i = 0; i < links; ++i) {
        if (shared.delivered_control[i] < snapshot[i]) {
            return true;
        }
    }
    return false;
}

std::optional<LaneFailure> LaneMux::failure() const {
    return core_->recorded_failure();
}

std::vector<std::uint64_t> LaneMux::received_counts() const {
    std::lock_guard guard(core_->shared_lock);
    return core_->shared.received;
}

rt::WatchReceiver<std::uint64_t> LaneMux::watch_received() const {
    return core_->received_sender.subscribe();
}

asio::awaitable<LinkResult> LaneMux::send(Bytes frame) {
    // The coroutine keeps its own hold on the core, so the mux object may go away while it waits.
    const std::shared_ptr<Core> core = core_;
    if (auto failure = core->recorded_failure()) {
        co_return std::unexpected(failure->error);
    }
    // close sets this flag just before it records its failure; the check covers the moment in
    // between.
    if (core->closed.load()) {
        co_return std::unexpected(closed_error());
    }
    if (frame.size() > core->frame_limit) {
        co_return std::unexpected(
            LinkError{LinkError::FrameTooLarge{frame.size(), core->frame_limit}});
    }
    // Decoded to find the lane and to refuse malformed frames early; the original bytes are what
    // is queued.
    auto decoded = SessionFrame::decode(frame);
    if (!decoded) {
        co_return std::unexpected(protocol_error(to_string(decoded.error())));
    }
    auto& route = core->routes[lane_index(decoded->lane)];
    base::invariant(route.has_value(), "all lanes checked at construction");
    auto failure = core->failure_sender.subscribe();
    auto channel = rt::oneshot<LinkResult>();
    rt::OneShotReceiver<LinkResult> replied = std::move(channel.second);
    // Named first: a temporary inside a co_await expression is destroyed twice by g++ 12.
    auto queue_item = route->send(EgressItem{std::move(frame), std::move(channel.first)});
    // Waits here while the lane's queue is full. A failure ends the wait.
    auto queued = co_await rt::select(failure.changed(), std::move(queue_item));
    if (queued.index() == 0) {
        co_return std::unexpected(core->recorded_error_or_closed());
    }
    if (!std::get<1>(queued)) {
        co_return std::unexpected(core->recorded_error_or_closed());
    }
    // Success means that the link's own send succeeded, not merely that the frame was queued. If
    // the failure wins this wait, the error leaves open whether the link had already sent the
    // frame.
    auto answer = co_await rt::select(failure.changed(), replied.recv());
    if (answer.index() == 0) {
        co_return std::unexpected(core->recorded_error_or_closed());
    }
    auto result = std::get<1>(std::move(answer));
    // The item was dropped without an answer, as happens to frames still queued when the writing
    // task ends.
    if (!result) {
        co_return std::unexpected(core->recorded_error_or_closed());
    }
    co_return std::move(*result);
}

namespace {

// Books a record as delivered and gives out its frame. The caller must hold the receive lock,
// which guards the receiver's counts.
LinkReceive deliver(Core& core, Receiver& receiver, IngressRecord record) {
    ++receiver.delivered[record.link];
    if (record.is_control) {
        // Control frames are queued in ordinal order, so the latest ordinal stands for all earlier
        // ones of that link.
        receiver.delivered_control[record.link] = record.control_ordinal;
        std::lock_guard guard(core.shared_lock);
        core.shared.delivered_control[record.link] = record.control_ordinal;
    }
    // Returns the frame's charge to the lane, which may let a waiting ingress task go on reading.
    record.permits.release();
    return std::optional<Bytes>(std::move(record.frame));
}

} // namespace

asio::awaitable<LinkReceive> LaneMux::recv() {
    const std::shared_ptr<Core> core = core_;
    // Held until this call returns, even while it waits for a frame, so concurrent receives are
    // served one after another.
    auto guard = co_await core->receive_lock.lock();
    Receiver& receiver = *core->receiver;
    for (;;) {
        if (receiver.closed) {
            co_return std::unexpected(core->recorded_error_or_closed());
        }
        // Marks the current value as seen, so the waits below react only to a later change.
        const FailureState failure = receiver.failure.borrow_and_update();
        if (!failure) {
            auto picked = co_await receiver.scheduler.pick(all_lanes_enabled, receiver.failure);
            if (picked.kind == Picked<IngressRecord>::Kind::WatchChanged) {
                // A failure arrived during the wait; the next turn reads it and starts draining.
                continue;
            }
            if (picked.kind == Picked<IngressRecord>::Kind::Nothing) {
                // All lane queues are closed and empty with no failure seen, which is reported as
                // an orderly end.
                co_return std::optional<Bytes>();
            }
            co_return deliver(*core, receiver, std::move(*picked.item));
        }
        // Drain what arrived before the failure: Control-lane frames first, then the frames
        // the failed link had queued.
        LaneMask lanes{};
        const auto& snapshot = failure->control_snapshot;
        bool control_pending = false;
        for (std::size_t i = 0; i < std::min(snapshot.size(), receiver.delivered_control.size());
             ++i) {
            control_pending = control_pending || receiver.delivered_control[i] < snapshot[i];
        }
        if (control_pending) {
            // The other lanes stay masked until the snapshot is reached, even if they have frames
            // ready.
            lanes[lane_index(Lane::Control)] = true;
        } else if (failure->failed_link && receiver.delivered[failure->failed_link->index] <
                                               failure->failed_link->ingress_ordinal) {
            // With link 1 failed at ordinal 7 and 5 of its frames delivered, two more receives are
            // served from its lanes. Failures that name no link, such as a send error or a close,
            // skip this step.
            for (std::size_t lane = 0; lane < 4; ++lane) {
                lanes[lane] = receiver.lane_link[lane] == failure->failed_link->index;
            }
        } else {
            // Nothing is owed any more, so this and later receives return the failure. Frames
            // other than Control still queued from the healthy links are not delivered.
            co_return std::unexpected(failure->error);
        }
        auto picked = co_await receiver.scheduler.pick(lanes, receiver.failure);
        if (picked.kind != Picked<IngressRecord>::Kind::Item) {
            // An owed frame that can no longer be had ends the drain with the failure instead of
            // waiting for it.
            co_return std::unexpected(failure->error);
        }
        co_return deliver(*core, receiver, std::move(*picked.item));
    }
}

// May be called repeatedly and concurrently: the first call starts the shutdown, and each call
// returns its one result. If the mux had failed earlier, that failure stays the recorded one.
asio::awaitable<LinkResult> LaneMux::close() {
    const std::shared_ptr<Core> core = core_;
    if (!core->closed.exchange(true)) {
        // Must come before the shutdown starts, since it wakes the receive whose lock the shutdown
        // needs.
        core->fail(closed_error(), std::nullopt);
        std::vector<rt::JoinHandle<void>> tasks;
        {
            std::lock_guard guard(core->tasks_lock);
            // Taking the handles out leaves the destructor none to abort and lets the shutdown
            // join them.
            tasks.swap(core->tasks);
        }
        // Nobody waits for the shutdown task itself: every close waits for its result.
        rt::spawn(run_lane_mux_shutdown(core, std::move(tasks), core->links, *core->shutdown_sender,
                                        detail::LiveToken(tasks_alive)));
    }
    auto state = core->shutdown_sender->subscribe();
    for (;;) {
        // Read before waiting, so a close that comes after the shutdown has finished returns its
        // result at once.
        const ShutdownState current = state.borrow_and_update();
        if (current) {
            co_return *current;
        }
        if (!co_await state.changed()) {
            // The sender is gone; a result published just before that is still picked up here.
            if (auto last = state.borrow()) {
                co_return *last;
            }
            co_return std::unexpected(protocol_error("lane mux shutdown state stopped"));
        }
    }
}

} // namespace korvan::transport
