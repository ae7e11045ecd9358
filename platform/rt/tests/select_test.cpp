/*
 * Checks how select and timeout pick a winner and what happens to the branches that lose, along
 * with the manual clock and the saturating time arithmetic. The select and timeout tests start a
 * runtime without workers, so tasks advance only while the test's thread is inside run_until_idle
 * or block_on, which makes each step repeatable. The usual order is to spawn, run until the task
 * waits, then move the clock or free a lock, and run again before looking at the result. Queues
 * and mutexes stay on the test's stack and are lent to the coroutines by pointer.
 */
#include <korvan/rt/mutex.hpp>
#include <korvan/rt/queue.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/rt/watch.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace korvan::rt {
namespace {

using namespace std::chrono_literals;

Runtime start_without_workers() {
    auto runtime = Runtime::start({.worker_threads = 0});
    EXPECT_TRUE(runtime);
    return std::move(*runtime);
}

// Both sources are ready: the first one given wins and the second keeps its item.
asio::awaitable<std::size_t> pick_first_of_two_ready(WatchReceiver<int> watch_side,
                                                     Receiver<int>* queue_side) {
    // The index follows the order of the arguments: 0 is the watch, 1 the queue.
    auto picked = co_await select(watch_side.changed(), queue_side->recv());
    co_return picked.index();
}

TEST(Select, ChecksItsBranchesInOrderAndTakesOnlyTheWinner) {
    auto runtime = start_without_workers();
    auto [publisher, subscriber] = watch(0);
    auto [sender, receiver] = bounded_queue<int>(4);
    // Both sources are made ready before select starts, so only the order of its arguments can
    // decide: index 0 is expected, with the 7 still in the queue.
    publisher.send(1).value();
    sender.try_send(7).value();
    EXPECT_EQ(runtime.block_on(pick_first_of_two_ready(subscriber, &receiver)), 0u);
    EXPECT_EQ(receiver.try_recv(), 7);

    // Order reversed: the queue is asked first and wins; the watch change stays unseen.
    sender.try_send(8).value();
    // The subscriber goes in by pointer this time, so has_changed below asks the very receiver
    // that lost; the select above worked on its own copy.
    auto reversed = runtime.block_on([](WatchReceiver<int>* watch_side,
                                        Receiver<int>* queue_side) -> asio::awaitable<std::size_t> {
        auto picked = co_await select(queue_side->recv(), watch_side->changed());
        co_return picked.index();
    }(&subscriber, &receiver));
    EXPECT_EQ(reversed, 0u);
    EXPECT_TRUE(subscriber.has_changed());
}

asio::awaitable<void> sleep_on(Clock clock, Duration duration,
                               std::shared_ptr<std::atomic<bool>> done) {
    co_await clock.sleep_for(duration);
    *done = true;
}

TEST(Select, ManualClockWakesSleepersOnlyWhenAdvanced) {
    auto runtime = start_without_workers();
    ManualClock manual;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto task = spawn(runtime.handle(), sleep_on(manual.clock(), 5s, done));
    // The task has to reach its sleep before the clock moves, because the 5 s count from the
    // moment the sleep starts.
    runtime.run_until_idle();
    EXPECT_EQ(manual.sleepers(), 1u);
    // At 4999 ms the 5 s sleeper is one millisecond short and must stay asleep; the step to the
    // next deadline covers that last millisecond.
    manual.advance(4999ms);
    runtime.run_until_idle();
    EXPECT_FALSE(*done);
    const auto next = manual.advance_to_next_deadline();
    EXPECT_EQ(next, manual.now());
    runtime.run_until_idle();
    EXPECT_TRUE(*done);
    EXPECT_EQ(manual.sleepers(), 0u);
}

// The expected tells whether the limit passed; the optional inside is the queue's own answer, an
// item or nothing.
asio::awaitable<std::expected<std::optional<int>, TimedOut>>
receive_within(Clock clock, Receiver<int>* receiver, Duration limit = 1s) {
    co_return co_await timeout(clock, limit, receiver->recv());
}

TEST(Select, TimeoutGivesTheResultOrTimedOut) {
    auto runtime = start_without_workers();
    ManualClock manual;
    auto [sender, receiver] = bounded_queue<int>(1);

    auto waiting = spawn(runtime.handle(), receive_within(manual.clock(), &receiver));
    runtime.run_until_idle();
    manual.advance(1s);
    // block_on -> join -> timeout: the outcome of the limited receive is two levels down.
    auto timed_out = runtime.block_on(waiting.join()).value().value();
    EXPECT_EQ(timed_out, std::unexpected(TimedOut{}));
    // The limit's sleep must be gone from the clock once the timeout is over.
    EXPECT_EQ(manual.sleepers(), 0u);

    // Ready at the deadline too: the result wins over the elapsed limit.
    auto racing = spawn(runtime.handle(), receive_within(manual.clock(), &receiver));
    // Lets the receive start waiting first. No task runs between the send and the advance below,
    // so at its next step it finds the item and the elapsed limit together.
    runtime.run_until_idle();
    sender.try_send(3).value();
    manual.advance(1s);
    // One value() each for block_on, join and timeout; what remains is the queue's optional.
    auto received = runtime.block_on(racing.join()).value().value().value();
    EXPECT_EQ(received, std::optional<int>(3));

    // On the system clock.
    auto system = runtime.block_on(receive_within(Clock::system(), &receiver, 20ms)).value();
    EXPECT_EQ(system, std::unexpected(TimedOut{}));
}

// Held through a shared_ptr by the test and the coroutine, so the flags can still be read after
// the frame is gone.
struct Flags {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> unwound{false};
};

// The destructor runs whether the coroutine finishes or is dropped at an await. Unwound therefore
// says that the frame is gone, while finished says that it got past its sleep.
struct SetOnDestruction {
    std::atomic<bool>* flag;
    ~SetOnDestruction() { *flag = true; }
};

asio::awaitable<int> slow_branch(Clock clock, std::shared_ptr<Flags> flags) {
    SetOnDestruction unwind{&flags->unwound};
    flags->started = true;
    co_await clock.sleep_for(10s);
    flags->finished = true;
    co_return 1;
}

asio::awaitable<std::size_t> lock_or_slow(AsyncMutex* mutex, Clock clock,
                                          std::shared_ptr<Flags> flags) {
    auto picked = co_await select(slow_branch(clock, flags), mutex->lock());
    // Only the index leaves; picked is destroyed with the frame, and with it a guard that it may
    // hold.
    co_return picked.index();
}

TEST(Select, AnAwaitableBranchThatLosesIsCancelledBeforeSelectReturns) {
    auto runtime = start_without_workers();
    ManualClock manual;
    AsyncMutex mutex;
    // With the lock taken here and the manual clock standing still, neither branch can finish, so
    // held->unlock() alone settles the select, in favour of index 1.
    auto held = mutex.try_lock();
    auto flags = std::make_shared<Flags>();
    auto task = spawn(runtime.handle(), lock_or_slow(&mutex, manual.clock(), flags));
    runtime.run_until_idle();
    EXPECT_TRUE(flags->started);
    held->unlock();
    EXPECT_EQ(runtime.block_on(task.join()).value().value(), 1u);
    EXPECT_TRUE(flags->unwound);
    EXPECT_FALSE(flags->finished);
    // The lock went to the select's winner, whose guard was dropped with the result.
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(Select, AbortingAWaitingSelectCancelsItsChildrenAndLeavesTheQueues) {
    auto runtime = start_without_workers();
    ManualClock manual;
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    auto flags = std::make_shared<Flags>();
    auto task = spawn(runtime.handle(), lock_or_slow(&mutex, manual.clock(), flags));
    runtime.run_until_idle();
    task.abort();
    runtime.run_until_idle();
    EXPECT_TRUE(task.is_finished());
    EXPECT_TRUE(flags->unwound);
    // The aborted task was waiting for this lock. Releasing it must not hand it to that abandoned
    // waiter, or try_lock below would find it taken.
    held->unlock();
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(Clock, SaturatingArithmetic) {
    const Instant late = Instant::max() - 1s;
    EXPECT_EQ(checked_add(late, 2s), std::nullopt);
    EXPECT_EQ(saturating_add(late, 2s), Instant::max());
    // A negative duration counts as zero: the instant comes back unchanged instead of moving 5 s
    // into the past.
    EXPECT_EQ(checked_add(late, -5s), late);
    EXPECT_EQ(saturating_duration(1, 500), 1s + 500ns);
    EXPECT_EQ(saturating_duration(std::numeric_limits<std::uint64_t>::max(), 999'999'999),
              Duration::max());
    // Together these make 9'223'372'036'854'775'808 ns, one more than a signed 64-bit count can
    // hold, so the smallest overflow already has to give the maximum.
    EXPECT_EQ(saturating_duration(9'223'372'036, 854'775'808), Duration::max());
}

} // namespace
} // namespace korvan::rt
