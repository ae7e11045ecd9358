/*
 * Follows tasks to their various ends: a returned value, an exception, an abort, an expired limit
 * and a shutdown, and checks which threads run them. Coroutines waiting on a Notify that nobody
 * signals play the stuck tasks, and a Tracked object in their frame shows through a shared counter
 * whether that frame was destroyed. Tests without workers drive each step from their own thread
 * with run_until_idle; the others start one or two workers, where real threads matter.
 */
#include <korvan/base/thread.hpp>
#include <korvan/rt/notify.hpp>
#include <korvan/rt/queue.hpp>
#include <korvan/rt/runtime.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace korvan::rt {
namespace {

using namespace std::chrono_literals;

Runtime start(std::size_t workers, std::string name = "korvan-test") {
    auto runtime = Runtime::start({.worker_threads = workers, .thread_name = std::move(name)});
    EXPECT_TRUE(runtime);
    return std::move(*runtime);
}

// Counts how many of its objects are alive; a dropped task must destroy what its frame holds.
struct Tracked {
    explicit Tracked(std::shared_ptr<std::atomic<int>> alive) : alive(std::move(alive)) {
        // The parameter hides the member and has just been moved from, so the count must go
        // through this->alive.
        ++*this->alive;
    }
    // Moving leaves the source with a null pointer, which its destructor skips. A Tracked moved
    // into a coroutine frame thus still counts as one, however many moves it took.
    Tracked(Tracked&& other) noexcept : alive(std::move(other.alive)) {}
    ~Tracked() {
        if (alive) {
            --*alive;
        }
    }
    std::shared_ptr<std::atomic<int>> alive;
};

// The unnamed parameter is taken by value, so it lives in the coroutine frame and is destroyed
// with it, even if the body never starts.
asio::awaitable<int> wait_forever(Tracked, Notify* never) {
    co_await never->wait(never->ticket());
    co_return 1;
}

asio::awaitable<int> throw_runtime_error() {
    throw std::runtime_error("broken");
    // Never reached, but it makes this function a coroutine. Without it the exception would leave
    // the call itself, before spawn had a task to record it in.
    co_return 0;
}

asio::awaitable<std::string> thread_of_task() {
    co_return base::current_thread_name().value_or("");
}

asio::awaitable<int> join_both(JoinHandle<int> first, JoinHandle<int> second) {
    auto a = co_await first.join();
    auto b = co_await second.join();
    co_return a.value() + b.value();
}

asio::awaitable<int> value_after_yield(int value) {
    co_await yield_now();
    co_return value;
}

TEST(Task, JoinReportsEveryWayATaskEnds) {
    auto runtime = start(0);
    auto alive = std::make_shared<std::atomic<int>>(0);
    Notify never;

    auto stuck = spawn(runtime.handle(), wait_forever(Tracked(alive), &never));
    runtime.run_until_idle();
    EXPECT_EQ(*alive, 1);
    EXPECT_FALSE(stuck.is_finished());
    stuck.abort();
    runtime.run_until_idle();
    // Aborting drops the coroutine at its await: the frame's objects are destroyed.
    EXPECT_TRUE(stuck.is_finished());
    EXPECT_EQ(*alive, 0);

    struct Case {
        JoinHandle<int> task;
        std::expected<int, TaskError> outcome;
    };
    // Covers a value, an abort and an exception. The aborted task finished before it is joined
    // here, so its outcome must be kept for a late join; the exception's text must arrive in the
    // error.
    Case cases[] = {
        {spawn(runtime.handle(), value_after_yield(7)), 7},
        {std::move(stuck), std::unexpected(TaskError{TaskError::Kind::Aborted, {}})},
        {spawn(runtime.handle(), throw_runtime_error()),
         std::unexpected(TaskError{TaskError::Kind::Failed, "broken"})},
    };
    for (auto& entry : cases) {
        auto joined = runtime.block_on(entry.task.join());
        ASSERT_TRUE(joined);
        EXPECT_EQ(*joined, entry.outcome);
    }
    EXPECT_EQ(runtime.block_on(join_both(spawn(runtime.handle(), value_after_yield(1)),
                                         spawn(runtime.handle(), value_after_yield(2)))),
              3);
}

TEST(Task, AbortBeforeTheTaskRanStartsNothing) {
    auto runtime = start(0);
    auto alive = std::make_shared<std::atomic<int>>(0);
    Notify never;
    auto task = spawn(runtime.handle(), wait_forever(Tracked(alive), &never));
    // Nothing has run yet, as there are no workers. The body never starts, but the frame already
    // holds the Tracked argument and must still be destroyed.
    task.abort();
    runtime.run_until_idle();
    EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(*alive, 0);
}

TEST(Task, BlockOnGivesUpAfterItsLimit) {
    auto runtime = start(2);
    auto alive = std::make_shared<std::atomic<int>>(0);
    Notify never;
    const auto started = std::chrono::steady_clock::now();
    auto outcome = runtime.block_on(wait_forever(Tracked(alive), &never), 50ms);
    // Only the lower bound is checked, since a busy machine may well take longer than 50 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, TaskError::Kind::TimedOut);
    // Read at once, so the frame must be gone when block_on returns and not some time later; it
    // also points to never on this stack.
    EXPECT_EQ(*alive, 0);
}

TEST(Task, ShutdownDropsWaitingTasksAndRefusesNewOnes) {
    auto alive = std::make_shared<std::atomic<int>>(0);
    Notify never;
    // Both handles are declared outside the block to outlive the runtime and be asked about it
    // afterwards.
    Handle handle;
    JoinHandle<int> waiting;
    {
        auto runtime = start(2);
        handle = runtime.handle();
        EXPECT_TRUE(handle.is_running());
        waiting = spawn(handle, wait_forever(Tracked(alive), &never));
        auto [sender, receiver] = bounded_queue<int>(1);
        // A second task blocked on a queue whose receiver it holds itself.
        spawn(handle, [](Receiver<int> receiver, Tracked) -> asio::awaitable<void> {
            // The sender stays alive in the outer block until after the shutdown, so the queue
            // neither closes nor gets an item, and only the shutdown can end this wait.
            co_await receiver.recv();
        }(std::move(receiver), Tracked(alive)));
        while (*alive != 2) {
            std::this_thread::yield();
        }
        runtime.shutdown(1s);
    }
    EXPECT_EQ(*alive, 0);
    EXPECT_TRUE(waiting.is_finished());
    EXPECT_FALSE(handle.is_running());
    // Spawning on a stopped runtime still gives a handle, one that is already finished.
    auto late = spawn(handle, value_after_yield(1));
    EXPECT_TRUE(late.is_finished());
}

TEST(Task, ThreadsAreNamedAndKnowTheirRuntime) {
    auto runtime = start(2, "korvan-remote");
    EXPECT_EQ(runtime.block_on(thread_of_task()), "korvan-remote");
    // The test's own thread belongs to no runtime, even while one is running; inside a task the
    // same call finds it.
    EXPECT_FALSE(Handle::current());
    auto current = runtime.block_on(
        []() -> asio::awaitable<bool> { co_return Handle::current().has_value(); }());
    EXPECT_EQ(current, true);
    auto blocking = runtime.block_on([]() -> asio::awaitable<std::string> {
        co_return co_await run_blocking([] { return base::current_thread_name().value_or(""); });
    }());
    EXPECT_EQ(blocking, "korvan-remote-blocking");
}

asio::awaitable<void> raise(std::shared_ptr<std::atomic<bool>> flag) {
    co_await yield_now();
    *flag = true;
}

asio::awaitable<bool> blocking_job_sees_a_task_run(std::shared_ptr<std::atomic<bool>> flag) {
    auto raiser = spawn(raise(flag));
    auto wait_for_flag = [flag] {
        // Gives up after 5000 rounds of 1 ms, about five seconds, so a failure shows as false and
        // not as a hang.
        for (int round = 0; round < 5000 && !*flag; ++round) {
            std::this_thread::sleep_for(1ms);
        }
        return flag->load();
    };
    const bool seen = co_await run_blocking(std::move(wait_for_flag));
    co_await raiser.join();
    co_return seen;
}

TEST(Task, BlockingWorkDoesNotHoldTheWorkers) {
    // A single worker is the point: if the blocking job occupied it, raise could not run and the
    // flag would still be false when the job gave up.
    auto runtime = start(1);
    EXPECT_EQ(runtime.block_on(blocking_job_sees_a_task_run(std::make_shared<std::atomic<bool>>())),
              true);
}

} // namespace
} // namespace korvan::rt
