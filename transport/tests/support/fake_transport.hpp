/*
 * Stands in for a service transport on both sides: each send passes an optional gate, is logged,
 * and then either stalls, fails with a queued error or returns the next sequence number. Received
 * results come from a queue that the test fills and can end, and generation changes go out through
 * a watch. One mutex guards the log and the error queue; the hold switches and counters are
 * atomics, so the test can change them while sends are in progress.
 */
#pragma once

// A service transport for tests: records what is sent, delivers what the test queues, and fails
// sends with the errors the test lines up.

#include "session_peer.hpp"

#include <korvan/transport/service/service.hpp>

#include <deque>
#include <limits>
#include <mutex>

namespace korvan::transport::testing {

struct SentFrame {
    std::optional<std::uint64_t> pin;
    Lane lane = Lane::Interactive;
    std::uint64_t stream = 0;
    Bytes payload;
    FrameFlags flags;
    // Taken when the send is logged, so a send held at the gate carries the time it got through,
    // not the time it was called.
    rt::Instant at;
};

class FakeTransport final : public ServiceTransport {
public:
    explicit FakeTransport(rt::Clock clock = rt::Clock::system()) : clock_(std::move(clock)) {
        auto [sender, receiver] = rt::unbounded_queue<ReceiveResult>();
        inbound_ = std::move(sender);
        receiver_ = std::make_shared<rt::Receiver<ReceiveResult>>(std::move(receiver));
    }
    using ReceiveResult = std::expected<std::optional<InboundFrame>, ServiceError>;

    asio::awaitable<std::expected<std::uint64_t, ServiceError>>
    send(std::optional<std::uint64_t> pin, Lane lane, std::uint64_t stream, Bytes payload,
         FrameFlags flags) override {
        // Sends are numbered from 0 as they start, and waiting ones count too. The loop rereads
        // the gate after each change and gives up waiting if the watch ends.
        if (started_.fetch_add(1) >= hold_from_.load()) {
            auto gate = gate_.subscribe();
            while (!gate.borrow_and_update()) {
                if (!co_await gate.changed()) {
                    break;
                }
            }
        }
        {
            // The scope drops the lock before the wait below, so a stalled send doesn't block
            // `sent()` or other sends.
            std::lock_guard guard(lock_);
            sent_.push_back(SentFrame{pin, lane, stream, payload, flags, clock_.now()});
        }
        if (hold_sends.load()) {
            auto never = never_;
            (void)co_await never->recv();
        }
        // Errors are picked after logging, so a failed send still shows up in `sent()`.
        std::lock_guard guard(lock_);
        if (!failures_.empty()) {
            auto error = failures_.front();
            if (!keep_failing_) {
                failures_.pop_front();
            }
            co_return std::unexpected(std::move(error));
        }
        // Only successful sends take a number: success, failure, success returns 1, an error, then
        // 2.
        co_return ++sequence_;
    }
    asio::awaitable<ReceiveResult> recv() override {
        auto receiver = receiver_;
        auto next = co_await receiver->recv();
        // An ended queue reads as a successful empty optional, which is distinct from a delivered
        // error.
        co_return next ? std::move(*next) : ReceiveResult(std::optional<InboundFrame>());
    }
    rt::WatchReceiver<std::uint64_t> watch_state() override { return generation_.subscribe(); }
    asio::awaitable<std::expected<void, ServiceError>> shutdown() override {
        shutdowns_.fetch_add(1);
        co_return std::expected<void, ServiceError>{};
    }

    // What the peer sends.
    void deliver(Lane lane, std::uint64_t stream, FrameFlags flags, Bytes payload = {},
                 std::uint64_t generation = 0) {
        (void)inbound_.send(
            ReceiveResult(InboundFrame{std::move(payload), generation, stream, 1, flags, lane}));
    }
    void deliver_result(ReceiveResult result) { (void)inbound_.send(std::move(result)); }
    void end_input() { inbound_ = {}; }
    void set_generation(std::uint64_t generation) { generation_.send_replace(generation); }
    void fail_sends(ServiceError error, bool keep = false) {
        std::lock_guard guard(lock_);
        failures_.push_back(std::move(error));
        // One flag covers the whole queue and the latest call sets it; while it is true, the front
        // error repeats and those behind it are not reached.
        keep_failing_ = keep;
    }

    std::vector<SentFrame> sent() const {
        std::lock_guard guard(lock_);
        return sent_;
    }
    std::size_t shutdowns() const { return shutdowns_.load(); }
    // Sends never complete, as while the connection under them is reconnecting.
    std::atomic<bool> hold_sends{false};
    // The next `count` sends go out; those after wait, unrecorded, until `release_sends`, as
    // behind a lane window that stays full.
    void hold_sends_after(std::size_t count) {
        // The gate shuts before the threshold drops, so no send can cross the threshold and find
        // it still open. With 3 sends started and `count` 2, numbers 3 and 4 pass and 5 waits.
        gate_.send_replace(false);
        hold_from_.store(started_.load() + count);
    }
    void release_sends() {
        hold_from_.store(std::numeric_limits<std::size_t>::max());
        gate_.send_replace(true);
    }

private:
    rt::Clock clock_;
    mutable std::mutex lock_;
    std::vector<SentFrame> sent_;
    std::deque<ServiceError> failures_;
    bool keep_failing_ = false;
    std::uint64_t sequence_ = 0;
    std::atomic<std::size_t> shutdowns_{0};
    std::atomic<std::size_t> started_{0};
    std::atomic<std::size_t> hold_from_{std::numeric_limits<std::size_t>::max()};
    rt::WatchSender<bool> gate_ = rt::watch(true).first;
    rt::UnboundedSender<ReceiveResult> inbound_;
    std::shared_ptr<rt::Receiver<ReceiveResult>> receiver_;
    rt::WatchSender<std::uint64_t> generation_ = rt::watch<std::uint64_t>(0).first;
    // Keeps the sender alive with nothing sent through it, so a receive on `never_` stays pending.
    // It must be declared before `never_`, which takes its receiver.
    std::pair<rt::UnboundedSender<int>, rt::Receiver<int>> never_queue_ =
        rt::unbounded_queue<int>();
    std::shared_ptr<rt::Receiver<int>> never_ =
        std::make_shared<rt::Receiver<int>>(std::move(never_queue_.second));
};

} // namespace korvan::transport::testing
