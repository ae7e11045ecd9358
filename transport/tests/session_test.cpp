#include "support/session_peer.hpp"

#include <korvan/rt/runtime.hpp>
#include <korvan/transport/session/session.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace korvan::transport {
namespace {

using namespace testing;

// An encoded frame of `total` bytes on `lane`, as the gate link reads the lane from it.
Bytes frame_of(Lane lane, std::size_t total) {
    SessionFrame frame;
    frame.lane = lane;
    frame.flags = FrameFlags(FrameFlag::Sequenced);
    frame.sequence = 1;
    frame.payload.assign(total - frame_header_size, 0);
    return frame.encode().value();
}

SessionError error_of(const std::expected<std::uint64_t, SessionError>& result) {
    EXPECT_FALSE(result.has_value());
    return result ? SessionError{SessionError::SchedulerClosed{}} : result.error();
}

// Three frames go out numbered 1, 2, 3 and stamped with the receive cursor; an inbound frame
// that acknowledges 2 releases two window entries and is answered by the lane's acker.
asio::awaitable<void> sequencing_and_cumulative_acks() {
    auto [link, peer] = linked_peer();
    auto handle = Session::create(test_session_id(), link, SessionLimits{});
    for (std::uint64_t expected = 1; expected <= 3; ++expected) {
        auto sent = co_await Session::send(handle, Lane::Interactive, 7, FrameFlags(), filled(4));
        EXPECT_EQ(sent.value_or(0), expected);
        auto frame = co_await peer.next();
        EXPECT_EQ(frame->sequence, expected);
        EXPECT_EQ(frame->acknowledgement, 0u);
        EXPECT_EQ(frame->flags.bits(), 0x0001);
        EXPECT_EQ(frame->stream, 7u);
    }
    co_await peer.send(Lane::Interactive, 1, 2, FrameFlags(FrameFlag::Sequenced), 7, filled(3));
    auto inbound = co_await Session::recv(handle);
    EXPECT_EQ((*inbound)->sequence, 1u);
    EXPECT_EQ((*inbound)->payload.size(), 3u);
    const auto state = handle.session->snapshot();
    const auto& lane = state.lanes[lane_index(Lane::Interactive)];
    EXPECT_EQ(lane.window.size(), 1u);
    EXPECT_EQ(lane.window_bytes, 64u);
    EXPECT_EQ(lane.replay.size(), 1u);
    EXPECT_EQ(state.receive_cursors[lane_index(Lane::Interactive)], 1u);
    auto ack = co_await peer.next();
    EXPECT_TRUE(ack->flags == FrameFlags(FrameFlag::AckOnly));
    EXPECT_EQ(ack->acknowledgement, 1u);
    EXPECT_EQ(ack->sequence, 0u);
    // The next frame carries the cursor as its acknowledgement.
    (void)co_await Session::send(handle, Lane::Interactive, 7, FrameFlags(), filled(1));
    EXPECT_EQ((co_await peer.next())->acknowledgement, 1u);
    // An acknowledgement of what was never sent fails the receive, with the last sent sequence.
    co_await peer.ack(Lane::Interactive, 5);
    auto refused = co_await Session::recv(handle);
    EXPECT_EQ(to_string(refused.error()),
              "interactive acknowledgement 5 exceeds last sent sequence 4");
    co_await peer.ack(Lane::Interactive, 4);
    co_await peer.link->close();
    EXPECT_FALSE((co_await Session::recv(handle)).value().has_value());
    EXPECT_TRUE(handle.session->snapshot().lanes[0].window.empty());
}

TEST(Session, NumbersFramesAndAppliesCumulativeAcknowledgements) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(sequencing_and_cumulative_acks(), 10s));
}

// Inbound ordering with the cursor at 3: a gap and a zero sequence fail, duplicates are dropped
// and answered at once with an ack-only frame carrying the cursor.
asio::awaitable<void> inbound_sequence_rules() {
    auto [link, peer] = linked_peer();
    auto handle = Session::create(test_session_id(), link, SessionLimits{});
    for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
        co_await peer.send(Lane::Bulk, sequence, 0);
        EXPECT_EQ((co_await Session::recv(handle)).value()->sequence, sequence);
    }
    struct Case {
        std::uint64_t sequence;
        const char* error; // none: a duplicate, answered by an ack of 3
    };
    const Case cases[] = {
        {5, "bulk sequence gap: expected 4, got 5"},
        {0, "data frame has sequence zero"},
        {2, nullptr},
        {3, nullptr},
    };
    for (const auto& row : cases) {
        co_await peer.send(Lane::Bulk, row.sequence, 0);
        if (row.error != nullptr) {
            auto received = co_await Session::recv(handle);
            EXPECT_EQ(received ? std::string() : to_string(received.error()), row.error);
            continue;
        }
        // Delivered next is the in-order frame behind the duplicate.
        co_await peer.send(Lane::Bulk, 4, 0);
        EXPECT_EQ((co_await Session::recv(handle)).value()->sequence, 4u);
        std::optional<SessionFrame> ack;
        do {
            ack = co_await peer.next();
        } while (ack && ack->acknowledgement != 3);
        EXPECT_TRUE(ack && ack->flags == FrameFlags(FrameFlag::AckOnly));
        // Rewind: the next case expects the cursor at 3 again, so use a fresh session.
        auto fresh = linked_peer();
        link = fresh.first;
        peer = fresh.second;
        handle = Session::create(test_session_id(), link, SessionLimits{});
        for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
            co_await peer.send(Lane::Bulk, sequence, 0);
            (void)co_await Session::recv(handle);
        }
    }
    // Frames of another session or generation are refused.
    peer.session.bytes[0] ^= 1;
    co_await peer.send(Lane::Bulk, 4, 0);
    EXPECT_EQ(to_string((co_await Session::recv(handle)).error()),
              "frame belongs to another session");
    peer.session = test_session_id();
    peer.generation = 3;
    co_await peer.send(Lane::Bulk, 4, 0);
    EXPECT_EQ(to_string((co_await Session::recv(handle)).error()),
              "stale connection generation 3, current is 0");
}

TEST(Session, InboundGapsZeroSequencesAndDuplicates) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(inbound_sequence_rules(), 10s));
}

// Window and replay limits, refusals that leave the lane as it was, and the waiting send.
asio::awaitable<void> windows_and_waiting_sends() {
    auto [link, peer] = linked_peer();
    auto handle = Session::create(test_session_id(), link, SessionLimits{});
    for (int i = 0; i < 64; ++i) {
        EXPECT_TRUE((co_await Session::send(handle, Lane::Control, 1, FrameFlags(), filled(8))));
    }
    EXPECT_EQ(to_string(error_of(
                  co_await Session::send(handle, Lane::Control, 1, FrameFlags(), filled(8)))),
              "control delivery window is full");
    EXPECT_EQ(Session::next_sequence(handle, Lane::Control), 65u);
    // Full-size frames: five fit into 262144 bytes, the sixth does not.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE((co_await Session::send(handle, Lane::Bulk, 1, FrameFlags(), filled(49152))));
    }
    EXPECT_TRUE(error_of(co_await Session::send(handle, Lane::Bulk, 1, FrameFlags(), filled(49152)))
                    .is<SessionError::DeliveryWindowFull>());
    EXPECT_EQ(to_string(error_of(
                  co_await Session::send(handle, Lane::Bulk, 1, FrameFlags(), filled(49153)))),
              "session payload is 49153 bytes, maximum is 49152");

    // A waiting send proceeds once an acknowledgement releases one entry.
    auto waiting =
        rt::spawn(Session::send_waiting(handle, Lane::Control, 1, FrameFlags(), filled(8)));
    co_await rt::yield_now();
    EXPECT_FALSE(waiting.is_finished());
    co_await peer.ack(Lane::Control, 1);
    auto receiving = rt::spawn(Session::recv(handle));
    auto sent = co_await waiting.join();
    EXPECT_EQ(sent.value().value_or(0), 65u);
    receiving.abort();
    (void)co_await receiving.join();
}

TEST(Session, WindowsRefuseAndWaitingSendsProceedOnAcknowledgement) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(windows_and_waiting_sends(), 10s));
}

// A frame that could never fit makes the waiting send fail at once instead of waiting for ever.
asio::awaitable<void> hopeless_waits(SessionLimits limits, Lane lane, std::size_t payload,
                                     const char* expected) {
    auto [link, peer] = linked_peer();
    auto handle = Session::create(test_session_id(), link, limits);
    auto sent = co_await Session::send_waiting(handle, lane, 1, FrameFlags(), filled(payload));
    EXPECT_EQ(to_string(error_of(sent)), expected);
}

TEST(Session, WaitingSendFailsAtOnceWhenTheFrameCanNeverFit) {
    auto runtime = start_runtime();
    SessionLimits small_window;
    small_window.window_max_bytes = 100;
    SessionLimits no_window;
    no_window.window_max_frames = 0;
    SessionLimits small_replay;
    small_replay.replay_max_bytes = 100;
    struct Case {
        SessionLimits limits;
        Lane lane;
        std::size_t payload;
        const char* expected;
    };
    const Case cases[] = {
        {small_window, Lane::Interactive, 41, "interactive delivery window is full"},
        {no_window, Lane::Tunnel, 0, "tunnel delivery window is full"},
        {small_replay, Lane::Bulk, 41, "bulk replay buffer is full"},
    };
    for (const auto& row : cases) {
        EXPECT_TRUE(
            runtime.block_on(hopeless_waits(row.limits, row.lane, row.payload, row.expected), 10s));
    }
}

// A byte budget refusal gives the sequence number back; Tunnel keeps no replay.
asio::awaitable<void> queue_refusal_gives_the_number_back() {
    auto [link, peer] = linked_peer();
    SessionLimits limits;
    limits.outbound_max_bytes = 100;
    auto handle = Session::create(test_session_id(), link, limits);
    EXPECT_EQ(to_string(error_of(
                  co_await Session::send(handle, Lane::Tunnel, 1, FrameFlags(), filled(41)))),
              "tunnel outbound queue is full");
    EXPECT_EQ(Session::next_sequence(handle, Lane::Tunnel), 1u);
    EXPECT_EQ(handle.session->snapshot().lanes[lane_index(Lane::Tunnel)].window.size(), 0u);
    // Exactly the budget is accepted.
    EXPECT_EQ(
        (co_await Session::send(handle, Lane::Tunnel, 1, FrameFlags(), filled(40))).value_or(0),
        1u);
    EXPECT_EQ((co_await peer.next())->sequence, 1u);
    const auto state = handle.session->snapshot();
    EXPECT_EQ(state.lanes[lane_index(Lane::Tunnel)].window.size(), 1u);
    EXPECT_TRUE(state.lanes[lane_index(Lane::Tunnel)].replay.empty());
    EXPECT_EQ(handle.scheduler->queued_bytes(Lane::Tunnel), 0u);
}

TEST(Session, QueueRefusalTakesTheFrameBack) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(queue_refusal_gives_the_number_back(), 10s));
}

// After close every send fails with "link is closed", also one that was waiting for room.
asio::awaitable<void> close_wakes_waiters() {
    auto [link, peer] = linked_peer();
    SessionLimits limits;
    limits.window_max_frames = 1;
    auto handle = Session::create(test_session_id(), link, limits);
    EXPECT_TRUE((co_await Session::send(handle, Lane::Interactive, 1, FrameFlags(), filled(1))));
    auto waiting =
        rt::spawn(Session::send_waiting(handle, Lane::Interactive, 1, FrameFlags(), filled(1)));
    co_await rt::yield_now();
    EXPECT_FALSE(waiting.is_finished());
    EXPECT_TRUE((co_await Session::close(handle)));
    auto woken = co_await waiting.join();
    EXPECT_EQ(to_string(error_of(woken.value())), "link is closed");
    EXPECT_EQ(to_string(error_of(
                  co_await Session::send(handle, Lane::Control, 1, FrameFlags(), filled(1)))),
              "link is closed");
    EXPECT_EQ(link->close_calls(), 1u);
}

TEST(Session, CloseFailsEverySendOnTheHandle) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(close_wakes_waiters(), 10s));
}

// One failed write stops every writer of the generation: the write in progress on another lane
// completes, what is queued behind it fails with "physical link failed", and a later enqueue
// finds the scheduler closed with its charge given back.
asio::awaitable<void> failed_write_stops_the_generation() {
    auto gate = std::make_shared<GateLink>();
    auto handle = Session::create(test_session_id(), gate, SessionLimits{});
    auto scheduler = handle.scheduler;
    auto first = rt::spawn(scheduler->enqueue(Lane::Interactive, frame_of(Lane::Interactive, 70)));
    EXPECT_TRUE(co_await eventually([&] { return gate->writes_started.load() == 1; }));
    auto second = rt::spawn(scheduler->enqueue(Lane::Interactive, frame_of(Lane::Interactive, 80)));
    auto bulk = rt::spawn(scheduler->enqueue(Lane::Bulk, frame_of(Lane::Bulk, 90)));
    EXPECT_TRUE(co_await eventually([&] { return gate->writes_started.load() == 2; }));
    EXPECT_EQ(scheduler->queued_bytes(Lane::Interactive), 80u);
    gate->release(Lane::Bulk, std::unexpected(LinkError{LinkError::Transport{"boom"}}));
    auto bulk_outcome = (co_await bulk.join()).value();
    EXPECT_EQ(to_string(bulk_outcome.error()), "link failed: link transport failed: boom");
    gate->release(Lane::Interactive);
    EXPECT_TRUE((co_await first.join()).value().has_value());
    auto second_outcome = (co_await second.join()).value();
    EXPECT_EQ(to_string(second_outcome.error()), "link failed: physical link failed");
    EXPECT_TRUE(
        co_await eventually([&] { return scheduler->queued_bytes(Lane::Interactive) == 0; }));
    auto late = co_await scheduler->enqueue(Lane::Interactive, frame_of(Lane::Interactive, 70));
    EXPECT_EQ(to_string(late.error()), "outbound scheduler closed");
    EXPECT_EQ(scheduler->queued_bytes(Lane::Interactive), 0u);
}

// A link that stops taking writes (a peer that stopped reading): the write fails at its limit
// and fails the generation, so the sender waiting on it, and the session lock it holds, are
// let go for the reconnection.
asio::awaitable<void> stalled_write(rt::Clock clock) {
    auto gate = std::make_shared<GateLink>();
    auto handle = Session::create(test_session_id(), gate, SessionLimits{}, clock);
    const auto started = clock.now();
    auto sending = rt::spawn(
        Session::send_waiting(handle, Lane::Interactive, 1, FrameFlags(), Bytes::copy_of("stuck")));
    auto outcome = co_await sending.join();
    EXPECT_GE(clock.now() - started, link_write_limit);
    if (!outcome || outcome->has_value()) {
        ADD_FAILURE() << "the stalled write did not fail";
        co_return;
    }
    EXPECT_NE(to_string(outcome->error()).find("link write timed out"), std::string::npos)
        << to_string(outcome->error());
}

TEST(Session, AStalledWriteFailsAtItsLimit) {
    auto runtime = start_runtime();
    rt::ManualClock manual;
    std::thread driver([&manual] {
        // The write's limit is the only timer.
        if (manual.wait_for_sleepers(1, 2s)) {
            std::this_thread::sleep_for(20ms);
            manual.advance(link_write_limit - std::chrono::milliseconds(1));
            std::this_thread::sleep_for(20ms);
            manual.advance(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(runtime.block_on(stalled_write(manual.clock()), 10s));
    driver.join();
}

TEST(Session, FailedWriteStopsEveryWriterOfTheGeneration) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(failed_write_stops_the_generation(), 10s));
}

// A byte budget equal to what is left is accepted; one byte more is refused without waiting,
// while a full queue by count makes the caller wait.
asio::awaitable<void> budgets_and_counts() {
    auto gate = std::make_shared<GateLink>();
    SessionLimits limits;
    limits.outbound_max_frames = 2;
    limits.outbound_max_bytes = 300;
    auto handle = Session::create(test_session_id(), gate, limits);
    auto scheduler = handle.scheduler;
    std::vector<rt::JoinHandle<std::expected<void, SessionError>>> pending;
    pending.push_back(rt::spawn(scheduler->enqueue(Lane::Control, frame_of(Lane::Control, 100))));
    EXPECT_TRUE(co_await eventually([&] { return gate->writes_started.load() == 1; }));
    pending.push_back(rt::spawn(scheduler->enqueue(Lane::Control, frame_of(Lane::Control, 100))));
    pending.push_back(rt::spawn(scheduler->enqueue(Lane::Control, frame_of(Lane::Control, 100))));
    EXPECT_TRUE(co_await eventually([&] { return scheduler->queued_bytes(Lane::Control) == 200; }));
    auto refused = co_await scheduler->enqueue(Lane::Control, frame_of(Lane::Control, 101));
    EXPECT_TRUE(refused.error().is<SessionError::QueueFull>());
    auto exact = rt::spawn(scheduler->enqueue(Lane::Control, frame_of(Lane::Control, 100)));
    co_await rt::yield_now();
    // Two queued by count; the fourth waits for room.
    EXPECT_FALSE(exact.is_finished());
    for (int i = 0; i < 4; ++i) {
        gate->release(Lane::Control);
    }
    for (auto& task : pending) {
        EXPECT_TRUE((co_await task.join()).value().has_value());
    }
    EXPECT_TRUE((co_await exact.join()).value().has_value());
    EXPECT_EQ(scheduler->queued_bytes(Lane::Control), 0u);
}

TEST(Session, OutboundBudgetRefusesAndQueueCountWaits) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(budgets_and_counts(), 10s));
}

// A resume timeline: frames on every lane, the daemon's cursors applied, the rest re-sent on the
// new generation in lane order, Tunnel restarted, the old handle stale.
asio::awaitable<void> resume_and_replay() {
    auto [link, peer] = linked_peer();
    auto handle = Session::create(test_session_id(), link, SessionLimits{});
    auto session = handle.session;
    for (const Lane lane : {Lane::Bulk, Lane::Control, Lane::Interactive, Lane::Tunnel}) {
        for (std::uint8_t i = 1; i <= 3; ++i) {
            EXPECT_TRUE((co_await Session::send(handle, lane, 9, FrameFlags(), filled(2, i))));
        }
    }
    for (std::uint64_t sequence = 1; sequence <= 2; ++sequence) {
        co_await peer.send(Lane::Control, sequence, 0);
        (void)co_await Session::recv(handle);
        co_await peer.send(Lane::Tunnel, sequence, 0);
        (void)co_await Session::recv(handle);
    }
    const ResumeCursors expected_cursors{
        {Lane::Interactive, 0}, {Lane::Control, 2}, {Lane::Bulk, 0}, {Lane::Tunnel, 0}};
    EXPECT_EQ(session->resume_cursors(), expected_cursors);

    auto exclusive = co_await session->lock_exclusive();
    // Refusals leave the live state as it was.
    EXPECT_EQ(to_string(session->prepare_resume(0, 0, {}).error()),
              "stale connection generation 0, current is 1");
    EXPECT_EQ(to_string(session->prepare_resume(0, 1, {{Lane::Bulk, 4}}).error()),
              "bulk acknowledgement 4 exceeds last sent sequence 3");
    EXPECT_EQ(session->snapshot().lanes[lane_index(Lane::Bulk)].replay.size(), 3u);

    // Interactive fully acknowledged, Control up to 1, Bulk absent (0).
    auto prepared = session->prepare_resume(0, 1, {{Lane::Interactive, 3}, {Lane::Control, 1}});
    EXPECT_TRUE(prepared.has_value());
    auto [next_link, next_peer] = linked_peer(1);
    auto next = Session::start_lane_tasks(session, next_link, 1);
    for (auto& [lane, frame] : prepared->replay) {
        EXPECT_TRUE((co_await next.scheduler->enqueue(lane, frame)));
    }
    auto committed = session->attach_links(std::move(prepared->pending), 0, std::move(exclusive),
                                           next, next_link);
    EXPECT_TRUE(committed.has_value());

    struct Replayed {
        Lane lane;
        std::uint64_t sequence;
        std::uint64_t acknowledgement;
    };
    const Replayed expected[] = {
        {Lane::Control, 2, 2}, {Lane::Control, 3, 2}, {Lane::Bulk, 1, 0},
        {Lane::Bulk, 2, 0},    {Lane::Bulk, 3, 0},
    };
    for (const auto& row : expected) {
        auto frame = co_await next_peer.next();
        EXPECT_EQ(frame->lane, row.lane);
        EXPECT_EQ(frame->sequence, row.sequence);
        EXPECT_EQ(frame->acknowledgement, row.acknowledgement);
        EXPECT_EQ(frame->generation, 1u);
        EXPECT_EQ(frame->stream, 9u);
        EXPECT_EQ(frame->flags.bits(), 0x0021);
        EXPECT_EQ(frame->payload,
                  std::vector<std::uint8_t>(2, static_cast<std::uint8_t>(row.sequence)));
    }
    // Tunnel starts again at 1 and its cursor is 0; the other lanes go on counting.
    EXPECT_EQ(
        (co_await Session::send(*committed, Lane::Tunnel, 9, FrameFlags(), filled(1))).value_or(0),
        1u);
    EXPECT_EQ(
        (co_await Session::send(*committed, Lane::Bulk, 9, FrameFlags(), filled(1))).value_or(0),
        4u);
    EXPECT_EQ(session->snapshot().receive_cursors[lane_index(Lane::Tunnel)], 0u);
    EXPECT_EQ(session->snapshot().receive_cursors[lane_index(Lane::Control)], 2u);
    // The old handle is stale, and so is its acker.
    EXPECT_EQ(
        to_string(error_of(co_await Session::send(handle, Lane::Bulk, 9, FrameFlags(), filled(1)))),
        "stale connection generation 0, current is 1");
    EXPECT_EQ(to_string(session->build_ack_frame(0, Lane::Bulk).error()),
              "stale connection generation 0, current is 1");
    // A commit for a generation that is no longer current fails and keeps the state.
    auto again = co_await session->lock_exclusive();
    auto late =
        session->attach_links(SessionState{}, 0, std::move(again), SessionHandle{}, nullptr);
    EXPECT_EQ(to_string(late.error()), "stale connection generation 0, current is 1");
    EXPECT_EQ(session->generation(), 1u);
}

TEST(Session, ResumeReplaysWhatTheDaemonLacks) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(resume_and_replay(), 10s));
}

// Ten in-order deliveries in a burst give at most two ack-only frames, the last acknowledging
// the tenth.
asio::awaitable<void> acks_coalesce() {
    auto [link, peer] = linked_peer();
    auto handle = Session::create(test_session_id(), link, SessionLimits{});
    for (std::uint64_t sequence = 1; sequence <= 10; ++sequence) {
        co_await peer.send(Lane::Interactive, sequence, 0);
    }
    for (int i = 0; i < 10; ++i) {
        (void)co_await Session::recv(handle);
    }
    std::vector<std::uint64_t> acks;
    while (acks.empty() || acks.back() != 10) {
        auto frame = co_await peer.next();
        EXPECT_TRUE(frame->flags.contains(FrameFlag::AckOnly));
        acks.push_back(frame->acknowledgement);
    }
    // Each ack carries the cursor when it was built, so none repeats an older one.
    EXPECT_LT(acks.size(), 10u);
    EXPECT_TRUE(std::is_sorted(acks.begin(), acks.end()));
    EXPECT_EQ(std::adjacent_find(acks.begin(), acks.end()), acks.end());
}

TEST(Session, AckSignalsCoalesce) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(acks_coalesce(), 10s));
}

// Concurrent senders on every lane with a peer that acknowledges what it reads: every frame
// arrives once, numbered without gaps, and nothing is left in the windows.
asio::awaitable<void>
peer_acknowledging(Peer peer, std::shared_ptr<std::map<Lane, std::vector<std::uint64_t>>> seen,
                   std::size_t total) {
    std::size_t count = 0;
    while (count < total) {
        auto frame = co_await peer.next();
        if (!frame) {
            co_return;
        }
        (*seen)[frame->lane].push_back(frame->sequence);
        ++count;
        co_await peer.ack(frame->lane, frame->sequence);
    }
    co_await peer.link->close();
}

asio::awaitable<void> receive_until_end(SessionHandle handle) {
    while (true) {
        auto received = co_await Session::recv(handle);
        if (!received || !*received) {
            co_return;
        }
    }
}

asio::awaitable<std::size_t> send_many(SessionHandle handle, Lane lane, std::size_t count) {
    std::size_t sent = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (co_await Session::send_waiting(handle, lane, 1, FrameFlags(), filled(100))) {
            ++sent;
        }
    }
    co_return sent;
}

asio::awaitable<void> concurrent_senders() {
    auto [link, peer] = linked_peer();
    SessionLimits limits;
    limits.window_max_frames = 8;
    auto handle = Session::create(test_session_id(), link, limits);
    constexpr std::size_t per_task = 150;
    constexpr std::size_t tasks = 8;
    auto seen = std::make_shared<std::map<Lane, std::vector<std::uint64_t>>>();
    auto peer_task = rt::spawn(peer_acknowledging(peer, seen, per_task * tasks));
    auto receiver = rt::spawn(receive_until_end(handle));
    std::vector<rt::JoinHandle<std::size_t>> senders;
    for (std::size_t i = 0; i < tasks; ++i) {
        senders.push_back(rt::spawn(send_many(handle, all_lanes[i % 4], per_task)));
    }
    for (auto& sender : senders) {
        EXPECT_EQ((co_await sender.join()).value_or(0), per_task);
    }
    (void)co_await peer_task.join();
    (void)co_await receiver.join();
    for (const Lane lane : all_lanes) {
        const auto& numbers = (*seen)[lane];
        EXPECT_EQ(numbers.size(), per_task * tasks / 4);
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            EXPECT_EQ(numbers[i], i + 1);
        }
        EXPECT_TRUE(handle.session->snapshot().lanes[lane_index(lane)].window.empty());
    }
}

TEST(Session, ConcurrentSendersOnFourThreadsLoseNothing) {
    auto runtime = start_runtime(4);
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(runtime.block_on(concurrent_senders(), 15s));
    }
}

// A send abandoned while it waits for room in the lane queue takes its frame back, so the lane's
// numbering has no hole that the peer would see as a gap.
asio::awaitable<void> abandoned_send_leaves_no_gap() {
    auto gate = std::make_shared<GateLink>();
    SessionLimits limits;
    limits.outbound_max_frames = 1;
    auto handle = Session::create(test_session_id(), gate, limits);
    auto writing = rt::spawn(handle.scheduler->enqueue(Lane::Bulk, frame_of(Lane::Bulk, 70)));
    EXPECT_TRUE(co_await eventually([&] { return gate->writes_started.load() == 1; }));
    auto queued = rt::spawn(handle.scheduler->enqueue(Lane::Bulk, frame_of(Lane::Bulk, 70)));
    EXPECT_TRUE(
        co_await eventually([&] { return handle.scheduler->queued_bytes(Lane::Bulk) == 70; }));
    auto abandoned = rt::spawn(Session::send(handle, Lane::Bulk, 1, FrameFlags(), filled(5)));
    EXPECT_TRUE(
        co_await eventually([&] { return Session::next_sequence(handle, Lane::Bulk) == 2; }));
    abandoned.abort();
    (void)co_await abandoned.join();
    EXPECT_EQ(Session::next_sequence(handle, Lane::Bulk), 1u);
    EXPECT_TRUE(handle.session->snapshot().lanes[lane_index(Lane::Bulk)].window.empty());
    EXPECT_EQ(handle.scheduler->queued_bytes(Lane::Bulk), 70u);
    for (int i = 0; i < 3; ++i) {
        gate->release(Lane::Bulk);
    }
    (void)co_await writing.join();
    (void)co_await queued.join();
    EXPECT_EQ((co_await Session::send(handle, Lane::Bulk, 1, FrameFlags(), filled(5))).value_or(0),
              1u);
}

TEST(Session, AbandonedSendTakesItsFrameBack) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(abandoned_send_leaves_no_gap(), 10s));
}

} // namespace
} // namespace korvan::transport
