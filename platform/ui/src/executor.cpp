/*
 * Runs submitted jobs in order of arrival on a fixed number of detached threads, which start at
 * the first submit. The executor and its threads share one state holding the mutex, the wake-up
 * condition, the queue and the stopping flag. Destroying the executor drops the queued jobs and
 * wakes every thread so that it can leave.
 */
#include <korvan/base/thread.hpp>
#include <korvan/ui/executor.hpp>

#include <fmt/format.h>

namespace korvan::ui {

BackgroundExecutor::BackgroundExecutor(std::size_t threads)
    : state_(std::make_shared<State>()), thread_count_(threads == 0 ? 1 : threads) {}

BackgroundExecutor::~BackgroundExecutor() {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->jobs.clear();
    state_->wake.notify_all();
}

void BackgroundExecutor::submit(std::function<void()> job) {
    std::lock_guard lock(state_->mutex);
    if (!started_) {
        start_threads_locked();
    }
    state_->jobs.push_back(std::move(job));
    state_->wake.notify_one();
}

void BackgroundExecutor::start_threads_locked() {
    started_ = true;
    for (std::size_t i = 0; i < thread_count_; ++i) {
        // The threads hold the state, not the executor, so a job still running at shutdown ends
        // on its own thread without waiting for the UI.
        base::spawn_named_thread(fmt::format("korvan-ui-background-{}", i + 1), [state = state_] {
            std::unique_lock lock(state->mutex);
            for (;;) {
                state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
                // Tested before the queue, so no further job starts once the executor is going
                // away.
                if (state->stopping) {
                    return;
                }
                auto job = std::move(state->jobs.front());
                state->jobs.pop_front();
                // Run unlocked, so other threads can take jobs and a job may itself submit.
                lock.unlock();
                job();
                lock.lock();
            }
        }).detach();
    }
}

} // namespace korvan::ui
