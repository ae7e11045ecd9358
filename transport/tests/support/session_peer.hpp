#pragma once

// Test helpers for the session layers: a runtime, a peer end of a memory link that speaks
// session frames, and a link whose writes wait for a verdict per lane.

#include <korvan/rt/queue.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/transport/session/session.hpp>
#include <korvan/transport/wire/link.hpp>
#include <korvan/transport/wire/memory_link.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace korvan::transport::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline rt::Runtime start_runtime(std::size_t workers = 1) {
    auto runtime = rt::Runtime::start({.worker_threads = workers, .thread_name = "session-test"});
    EXPECT_TRUE(runtime);
    return std::move(*runtime);
}

inline SessionId test_session_id() {
    SessionId id;
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
        id.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    return id;
}

inline Bytes filled(std::size_t length, std::uint8_t value = 0x5a) {
    return Bytes(std::vector<std::uint8_t>(length, value));
}

// The daemon's end of one link: reads and writes whole session frames.
struct Peer {
    std::shared_ptr<MemoryLink> link;
    SessionId session = test_session_id();
    std::uint64_t generation = 0;

    asio::awaitable<std::optional<SessionFrame>> next() {
        auto received = co_await link->recv();
        if (!received || !*received) {
            co_return std::nullopt;
        }
        auto frame = SessionFrame::decode(**received);
        EXPECT_TRUE(frame.has_value());
        co_return frame ? std::optional(std::move(*frame)) : std::nullopt;
    }
    // The next frame that is not ack-only.
    asio::awaitable<std::optional<SessionFrame>> next_data() {
        for (;;) {
            auto frame = co_await next();
            if (!frame || !frame->flags.contains(FrameFlag::AckOnly)) {
                co_return frame;
            }
        }
    }
    asio::awaitable<void> send(Lane lane, std::uint64_t sequence, std::uint64_t acknowledgement,
                               FrameFlags flags = FrameFlags(FrameFlag::Sequenced),
                               std::uint64_t stream = 0, Bytes payload = {}) {
        SessionFrame frame;
        frame.lane = lane;
        frame.flags = flags;
        frame.session = session;
        frame.generation = generation;
        frame.sequence = sequence;
        frame.acknowledgement = acknowledgement;
        frame.stream = stream;
        frame.payload.assign(payload.data(), payload.data() + payload.size());
        auto sent = co_await link->send(frame.encode().value());
        EXPECT_TRUE(sent.has_value());
    }
    asio::awaitable<void> ack(Lane lane, std::uint64_t acknowledgement) {
        co_await send(lane, 0, acknowledgement, FrameFlags(FrameFlag::AckOnly));
    }
};

inline std::pair<std::shared_ptr<MemoryLink>, Peer> linked_peer(std::uint64_t generation = 0) {
    auto [ours, theirs] = memory_link_pair({.name = "client"}, {.name = "daemon"});
    return {ours, Peer{theirs, test_session_id(), generation}};
}

// A link whose every write waits for the verdict the test gives for the frame's lane.
class GateLink final : public Link {
public:
    GateLink() {
        for (auto& lane : lanes_) {
            auto [sender, receiver] = rt::unbounded_queue<LinkResult>();
            lane.verdicts = std::move(sender);
            lane.pending = std::make_shared<rt::Receiver<LinkResult>>(std::move(receiver));
        }
    }
    std::string_view name() const override { return "gate"; }
    std::size_t frame_limit() const override { return 65535; }
    bool is_draining() const override { return false; }
    asio::awaitable<LinkResult> send(Bytes frame) override {
        const auto decoded = SessionFrame::decode(frame);
        const auto lane = decoded ? decoded->lane : Lane::Interactive;
        auto pending = lanes_[lane_index(lane)].pending;
        writes_started.fetch_add(1);
        auto verdict = co_await pending->recv();
        co_return verdict.value_or(LinkResult{});
    }
    asio::awaitable<LinkReceive> recv() override {
        auto never = never_.second.recv();
        (void)co_await std::move(never);
        co_return std::optional<Bytes>();
    }
    asio::awaitable<LinkResult> close() override { co_return LinkResult{}; }

    void release(Lane lane, LinkResult verdict = {}) {
        (void)lanes_[lane_index(lane)].verdicts.send(std::move(verdict));
    }

    std::atomic<std::size_t> writes_started{0};

private:
    struct LaneGate {
        rt::UnboundedSender<LinkResult> verdicts;
        std::shared_ptr<rt::Receiver<LinkResult>> pending;
    };
    std::array<LaneGate, 4> lanes_;
    std::pair<rt::UnboundedSender<int>, rt::Receiver<int>> never_ = rt::unbounded_queue<int>();
};

// Lets other tasks run until `done` holds or a real-time limit passes.
template <class Predicate>
asio::awaitable<bool> eventually(Predicate done, std::chrono::milliseconds limit = 2000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            co_return false;
        }
        co_await rt::yield_now();
    }
    co_return true;
}

// Moves the manual clock to its next deadline once the tasks have settled on their waits, so
// that a time limit about to be dropped is not mistaken for the wait being tested.
inline void settle_and_advance(rt::ManualClock& manual) {
    if (manual.wait_for_sleepers(1, 100ms)) {
        std::this_thread::sleep_for(20ms);
        if (manual.sleepers() > 0) {
            manual.advance_to_next_deadline();
        }
    }
}

} // namespace korvan::transport::testing
