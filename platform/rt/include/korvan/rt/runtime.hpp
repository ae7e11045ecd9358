#pragma once

// The runtime: an io_context run by named worker threads, tasks with abort and join, a pool of
// named threads for blocking work, and a blocking entry for threads outside the runtime.
//
// Every task runs on a strand of its own, so one task's code never runs on two threads at once
// and its waits can be cancelled safely from any thread. Tasks take their inputs by value: a
// coroutine lambda's captures live in the lambda, not in the coroutine, so write task bodies as
// functions with parameters.

#include <korvan/base/result.hpp>
#include <korvan/rt/clock.hpp>
#include <korvan/rt/wait.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace korvan::rt {

// How a task ended other than by returning.
struct TaskError {
    enum class Kind {
        Aborted,  // aborted, or dropped when its runtime shut down
        Failed,   // an exception left the task body (a programming error; `message` is its text)
        TimedOut, // `Runtime::block_on` gave up after its time limit and aborted the task
    };
    Kind kind = Kind::Aborted;
    std::string message;

    std::string to_string() const;
    friend bool operator==(const TaskError&, const TaskError&) = default;
};

namespace detail {

class RuntimeCore;

// The shared part of one spawned task.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
public:
    virtual ~TaskControl() = default;

    // Asks the task to stop at its current or next await. Any thread; harmless once it ended.
    void abort() noexcept;
    bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
    bool abort_requested() const noexcept {
        return abort_requested_.load(std::memory_order_acquire);
    }
    // The task's first step on its strand: false when it was aborted before it ran.
    bool begin() noexcept;

    asio::cancellation_signal& signal() noexcept { return signal_; }

protected:
    // Under `lock_`: marks the task finished and wakes every joiner; then leaves the registry.
    void finish_locked(std::unique_lock<std::mutex>& guard);

    std::mutex lock_;
    WaitList joiners_;

private:
    friend class RuntimeCore;
    friend bool wait_task(RuntimeCore&, TaskControl&, std::optional<Instant>);

    std::weak_ptr<RuntimeCore> core_;
    Executor strand_;
    asio::cancellation_signal signal_;
    std::condition_variable finished_changed_;
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> abort_requested_{false};
};

template <class T>
class TaskState final : public TaskControl {
public:
    using Outcome = std::expected<T, TaskError>;

    void finish(Outcome outcome) {
        std::unique_lock guard(lock_);
        if (finished()) {
            return;
        }
        outcome_.emplace(std::move(outcome));
        finish_locked(guard);
    }

    // Under the lock of a joiner that found the task finished.
    std::optional<Outcome> take_for_join(WaitNode& node) {
        std::lock_guard guard(lock_);
        if (!finished()) {
            joiners_.push_back(node);
            return std::nullopt;
        }
        joiners_.remove(node);
        base::invariant(outcome_.has_value(), "a task is joined once");
        auto outcome = std::move(outcome_);
        outcome_.reset();
        return outcome;
    }

    void leave_joiners(WaitNode& node) noexcept {
        std::lock_guard guard(lock_);
        joiners_.remove(node);
    }

private:
    std::optional<Outcome> outcome_;
};

// Sets `core` and the task's strand and adds the task to the runtime's registry; none when the
// runtime is gone or shutting down.
std::optional<Executor> register_task(const std::weak_ptr<RuntimeCore>& core,
                                      const std::shared_ptr<TaskControl>& task);
TaskError task_failure(std::exception_ptr failure, bool abort_requested);

// Finishes the task when the task body ends or is dropped.
template <class T>
class TaskFinisher {
public:
    explicit TaskFinisher(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
    TaskFinisher(TaskFinisher&& other) noexcept : state_(std::move(other.state_)) {}
    TaskFinisher& operator=(TaskFinisher&&) = delete;
    ~TaskFinisher() {
        if (state_) {
            state_->finish(std::unexpected(TaskError{TaskError::Kind::Aborted, {}}));
        }
    }

    bool begin() { return state_->begin(); }
    template <class... V>
    void value(V&&... value) {
        std::exchange(state_, nullptr)
            ->finish(typename TaskState<T>::Outcome(std::forward<V>(value)...));
    }
    void failure(std::exception_ptr failure) {
        auto state = std::exchange(state_, nullptr);
        state->finish(std::unexpected(task_failure(std::move(failure), state->abort_requested())));
    }

private:
    std::shared_ptr<TaskState<T>> state_;
};

// The spawn completion handler of a task. It keeps the task state alive until Asio is done with the
// coroutine (whose cancellation state lives in the task's signal), then clears the signal: what
// Asio put there holds an executor, which must not outlive the io_context while a join handle may.
class TaskCompletion {
public:
    explicit TaskCompletion(std::shared_ptr<TaskControl> task) : task_(std::move(task)) {}
    TaskCompletion(TaskCompletion&& other) noexcept : task_(std::move(other.task_)) {}
    TaskCompletion& operator=(TaskCompletion&&) = delete;
    ~TaskCompletion() {
        if (task_) {
            task_->signal().slot().clear();
        }
    }
    void operator()(const std::exception_ptr&) {
        std::exchange(task_, nullptr)->signal().slot().clear();
    }

private:
    std::shared_ptr<TaskControl> task_;
};

template <class T>
asio::awaitable<void> run_task(TaskFinisher<T> finisher, asio::awaitable<T> body) {
    if (!finisher.begin()) {
        co_return;
    }
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            finisher.value();
        } else {
            finisher.value(co_await std::move(body));
        }
    } catch (...) {
        finisher.failure(std::current_exception());
    }
}

template <class T>
class JoinSource;

bool on_runtime_thread() noexcept;
bool wait_task(RuntimeCore& core, TaskControl& task, std::optional<Instant> deadline);
void submit_blocking(std::move_only_function<void()> job);

} // namespace detail

class Handle;
template <class T>
class JoinHandle;
template <class T>
JoinHandle<T> spawn(const Handle& handle, asio::awaitable<T> body);

// A weak reference to a runtime: what objects keep to spawn tasks later. Spawning through a
// handle whose runtime is gone or shutting down starts nothing.
class Handle {
public:
    Handle() = default;

    // The runtime whose thread is calling, unless it is shutting down. This is the test for "is a
    // runtime current" that destructors use before they spawn cleanup work.
    static std::optional<Handle> current() noexcept;
    bool is_running() const noexcept;

private:
    friend class Runtime;
    template <class T>
    friend JoinHandle<T> spawn(const Handle&, asio::awaitable<T>);
    explicit Handle(std::weak_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
    std::weak_ptr<detail::RuntimeCore> core_;
};

// The handle of a spawned task. Dropping it detaches the task, which runs on.
template <class T>
class JoinHandle {
public:
    JoinHandle() = default;

    bool is_finished() const noexcept { return !state_ || state_->finished(); }
    // Stops the task at its current or next await. From any thread.
    void abort() const noexcept {
        if (state_) {
            state_->abort();
        }
    }
    // Waits for the task's end: its value, or how it ended otherwise. A task is joined once.
    detail::JoinSource<T> join();

private:
    friend class Runtime;
    template <class U>
    friend JoinHandle<U> spawn(const Handle&, asio::awaitable<U>);
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

template <class T>
class JoinSource : public Awaitable<JoinSource<T>> {
public:
    using value_type = std::expected<T, TaskError>;

    explicit JoinSource(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}

    std::optional<value_type> poll(WaitNode& node) { return state_->take_for_join(node); }
    void cancel(WaitNode& node) noexcept { state_->leave_joiners(node); }

private:
    std::shared_ptr<TaskState<T>> state_;
};

} // namespace detail

template <class T>
detail::JoinSource<T> JoinHandle<T>::join() {
    base::invariant(state_ != nullptr, "a task is joined once");
    return detail::JoinSource<T>(state_);
}

// Starts `body` as a task of the handle's runtime. When the runtime is gone or shutting down the
// body is dropped unstarted and the handle reports `Aborted`.
template <class T>
JoinHandle<T> spawn(const Handle& handle, asio::awaitable<T> body) {
    auto state = std::make_shared<detail::TaskState<T>>();
    const auto strand = detail::register_task(handle.core_, state);
    if (!strand) {
        state->finish(std::unexpected(TaskError{TaskError::Kind::Aborted, {}}));
        return JoinHandle<T>(std::move(state));
    }
    asio::co_spawn(
        *strand, detail::run_task<T>(detail::TaskFinisher<T>(state), std::move(body)),
        asio::bind_cancellation_slot(state->signal().slot(), detail::TaskCompletion(state)));
    return JoinHandle<T>(std::move(state));
}

// Starts `body` on the calling thread's runtime. A thread outside every runtime stops the program;
// a runtime that is shutting down drops the body (the handle reports `Aborted`).
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> body) {
    base::invariant(detail::on_runtime_thread(), "spawn needs a runtime thread");
    return spawn(Handle::current().value_or(Handle()), std::move(body));
}

// Lets the other tasks of the thread run before the caller goes on.
asio::awaitable<void> yield_now();

// Runs `function` on the runtime's blocking pool and waits for its result. A source. An aborted
// waiter stops waiting at once; the function still runs to its end and its result is dropped.
// `function` must not throw.
template <class F>
class Blocking : public detail::Awaitable<Blocking<F>> {
public:
    using Result = std::invoke_result_t<F&>;
    using value_type = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;

    explicit Blocking(F function) : function_(std::move(function)) {}
    Blocking(Blocking&&) noexcept = default;

    std::optional<value_type> poll(detail::WaitNode& node) {
        if (!job_) {
            job_ = std::make_shared<Job>();
            detail::submit_blocking([job = job_, function = std::move(*function_)]() mutable {
                std::optional<value_type> value;
                if constexpr (std::is_void_v<Result>) {
                    function();
                    value.emplace();
                } else {
                    value.emplace(function());
                }
                std::lock_guard guard(job->lock);
                job->value = std::move(value);
                job->waiters.wake_all();
            });
            function_.reset();
        }
        std::lock_guard guard(job_->lock);
        if (job_->value) {
            return std::exchange(job_->value, std::nullopt);
        }
        job_->waiters.push_back(node);
        return std::nullopt;
    }

    void cancel(detail::WaitNode& node) noexcept {
        if (job_) {
            std::lock_guard guard(job_->lock);
            job_->waiters.remove(node);
        }
    }

private:
    struct Job {
        std::mutex lock;
        std::optional<value_type> value;
        detail::WaitList waiters;
    };
    std::optional<F> function_;
    std::shared_ptr<Job> job_;
};

template <class F>
Blocking<std::decay_t<F>> run_blocking(F&& function) {
    return Blocking<std::decay_t<F>>(std::forward<F>(function));
}

struct RuntimeOptions {
    // Threads that run tasks. With none, tasks run only while some thread is inside `block_on`,
    // `run_until_idle` or `shutdown`: the deterministic set-up for tests.
    std::size_t worker_threads = 1;
    // The workers' name; blocking threads are named this with "-blocking" added.
    std::string thread_name = "korvan-rt";
    std::size_t max_blocking_threads = 8;
};

// Owns the runtime. Moving it moves the ownership; dropping it shuts the runtime down.
class Runtime {
public:
    // Fails with the operating system's error when a worker thread cannot be started.
    static std::expected<Runtime, std::error_code> start(RuntimeOptions options);

    Runtime(Runtime&&) noexcept = default;
    Runtime& operator=(Runtime&& other) noexcept;
    ~Runtime();

    Handle handle() const;

    // Runs `body` as a task and blocks the calling thread until it ends. With `limit` (real time),
    // a task still running when it passes is aborted and `TimedOut` is reported once it has
    // stopped. Never call it from a runtime thread: that stops the program.
    template <class T>
    std::expected<T, TaskError> block_on(asio::awaitable<T> body,
                                         std::optional<Duration> limit = std::nullopt) {
        base::invariant(!detail::on_runtime_thread(), "block_on called from a runtime thread");
        const auto task = spawn(handle(), std::move(body));
        const auto deadline =
            limit ? std::optional(saturating_add(std::chrono::steady_clock::now(), *limit))
                  : std::nullopt;
        if (!detail::wait_task(*core_, *task.state_, deadline)) {
            task.abort();
            detail::wait_task(*core_, *task.state_, std::nullopt);
            return std::unexpected(TaskError{TaskError::Kind::TimedOut, {}});
        }
        detail::WaitNode node;
        return std::move(*task.state_->take_for_join(node));
    }

    template <Source S>
    std::expected<typename S::value_type, TaskError>
    block_on(S source, std::optional<Duration> limit = std::nullopt) {
        return block_on(await_source(std::move(source)), limit);
    }

    // For a runtime without worker threads: runs every ready handler on the calling thread until
    // none is left, and reports how many ran.
    std::size_t run_until_idle();

    // Aborts every task, waits for them to end, stops the workers and the blocking pool. With a
    // limit, threads still busy when it passes are left to finish on their own (they keep what
    // they use alive). Idempotent; the destructor calls it without a limit.
    void shutdown(std::optional<Duration> limit = std::nullopt);

private:
    template <Source S>
    static asio::awaitable<typename S::value_type> await_source(S source) {
        co_return co_await std::move(source);
    }

    explicit Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::RuntimeCore> core_;
};

} // namespace korvan::rt
