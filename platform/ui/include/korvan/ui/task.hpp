#pragma once

// Coroutine tasks on the UI thread. A Task is lazy: it starts when awaited by another task or when
// handed to App::spawn, and then runs to its end; timers, channels and background work resume it on
// the UI thread. Dropping a started task's handle detaches it.

#include <chrono>
#include <coroutine>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace korvan::ui {

namespace detail {

// Posts `f` to the UI thread's event loop; thread-safe. Set by the App for its lifetime; posting
// without an App drops `f`.
void post_to_ui_thread(std::function<void()> f);
// Resumes `handle` on the UI thread after `delay`.
void resume_after(std::coroutine_handle<> handle, std::chrono::milliseconds delay);

template <class T>
struct TaskPromise;

struct TaskPromiseBase {
    std::coroutine_handle<> continuation;
    bool detached = false;

    std::suspend_always initial_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { std::abort(); }

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> handle) noexcept {
            TaskPromiseBase& promise = handle.promise();
            if (promise.continuation) {
                return promise.continuation;
            }
            if (promise.detached) {
                handle.destroy();
            }
            return std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
};

} // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle handle) : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { release(); }

    bool is_done() const { return !handle_ || handle_.done(); }

    // Starts the task now, on the calling (UI) thread, and lets it run to its end on its own.
    void start_detached() {
        if (!handle_) {
            return;
        }
        Handle handle = std::exchange(handle_, {});
        handle.promise().detached = true;
        handle.resume();
    }

    bool await_ready() const noexcept { return !handle_ || handle_.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle_.promise().continuation = awaiting;
        return handle_;
    }
    T await_resume() {
        if constexpr (!std::is_void_v<T>) {
            return std::move(*handle_.promise().result);
        }
    }

private:
    void release() {
        if (!handle_) {
            return;
        }
        // A task that never started, or has finished, goes with its handle.
        handle_.destroy();
        handle_ = {};
    }

    Handle handle_;
};

namespace detail {

template <class T>
struct TaskPromise : TaskPromiseBase {
    std::optional<T> result;
    Task<T> get_return_object() {
        return Task<T>(std::coroutine_handle<TaskPromise>::from_promise(*this));
    }
    template <class U>
    void return_value(U&& value) {
        result.emplace(std::forward<U>(value));
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    Task<void> get_return_object() {
        return Task<void>(std::coroutine_handle<TaskPromise>::from_promise(*this));
    }
    void return_void() {}
};

} // namespace detail

// `co_await app.timer(500ms)`: the task sleeps without blocking the UI thread.
class TimerAwaiter {
public:
    explicit TimerAwaiter(std::chrono::milliseconds delay) : delay_(delay) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const {
        detail::resume_after(handle, delay_);
    }
    void await_resume() const noexcept {}

private:
    std::chrono::milliseconds delay_;
};

} // namespace korvan::ui
