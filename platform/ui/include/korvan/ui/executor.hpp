#pragma once

// A small pool of named threads for work that must not block the UI thread (blocking service
// calls, file walks). `co_await executor.run(f)` runs `f` on the pool and resumes the task on the
// UI thread with its result.

#include <korvan/ui/task.hpp>

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace korvan::ui {

class BackgroundExecutor {
public:
    explicit BackgroundExecutor(std::size_t threads);
    BackgroundExecutor(const BackgroundExecutor&) = delete;
    BackgroundExecutor& operator=(const BackgroundExecutor&) = delete;
    // Jobs not yet started are dropped; running ones finish on their threads, which are let go.
    ~BackgroundExecutor();

    // Runs `job` on a pool thread.
    void submit(std::function<void()> job);

    template <class F>
    class RunAwaiter {
    public:
        using R = std::invoke_result_t<F&>;
        RunAwaiter(BackgroundExecutor& executor, F f) : executor_(executor), f_(std::move(f)) {}
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            executor_.submit([this, handle] {
                if constexpr (std::is_void_v<R>) {
                    f_();
                } else {
                    result_.emplace(f_());
                }
                detail::post_to_ui_thread([handle] { handle.resume(); });
            });
        }
        R await_resume() {
            if constexpr (!std::is_void_v<R>) {
                return std::move(*result_);
            }
        }

    private:
        BackgroundExecutor& executor_;
        F f_;
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result_{};
    };

    template <class F>
    RunAwaiter<F> run(F f) {
        return RunAwaiter<F>(*this, std::move(f));
    }

    std::size_t thread_count() const { return thread_count_; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
    };
    void start_threads_locked();

    std::shared_ptr<State> state_;
    std::size_t thread_count_;
    bool started_ = false;
};

} // namespace korvan::ui
