/*
 * Runs coroutine tasks on one io_context, driven by named worker threads or, with zero workers, by
 * the thread that waits on a task or calls run_until_idle. A task receives its strand when the
 * core adds it to its table, and it leaves the table as it finishes. Blocking jobs go to a
 * separate pool that gains threads on demand up to a limit. Shutdown refuses new tasks, aborts and
 * awaits the registered ones, then stops the io_context, the workers and the pool in that order
 * under one deadline. Handles refer to the core weakly, while the threads hold it strongly.
 */
#include <korvan/base/thread.hpp>
#include <korvan/rt/runtime.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <deque>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvan::rt {

std::string TaskError::to_string() const {
    switch (kind) {
    case Kind::Aborted:
        return "task was aborted";
    case Kind::Failed:
        return fmt::format("task failed: {}", message);
    case Kind::TimedOut:
        return "task timed out";
    }
    // Reached only when kind holds a value that the switch does not handle.
    return "task ended";
}

namespace detail {

namespace {

// Threads of one kind, joined with an optional deadline: those still running then are detached
// and keep what they use alive through their own references.
class ThreadGroup {
public:
    template <class Body>
    void start(std::string name, Body body) {
        std::size_t index = 0;
        {
            // The slot exists before the thread does, so a join that starts right after this call
            // already waits for the new thread.
            std::lock_guard guard(shared_->lock);
            index = shared_->exited.size();
            shared_->exited.push_back(false);
        }
        // The thread gets its own reference to the flags: once detached it may outlive the group
        // and still has to record its exit.
        auto shared = shared_;
        try {
            threads_.push_back(base::spawn_named_thread(
                std::move(name), [shared, index, body = std::move(body)]() mutable {
                    body();
                    std::lock_guard guard(shared->lock);
                    shared->exited[index] = true;
                    shared->changed.notify_all();
                }));
        } catch (...) {
            std::lock_guard guard(shared_->lock);
            // No thread will ever set this flag after a failed spawn, and a join without a
            // deadline would otherwise wait for it forever.
            shared_->exited[index] = true;
            throw;
        }
    }

    std::size_t size() const { return threads_.size(); }

    void join_until(std::optional<Instant> deadline) {
        std::vector<bool> exited;
        {
            std::unique_lock guard(shared_->lock);
            const auto all_exited = [&] {
                return std::all_of(shared_->exited.begin(), shared_->exited.end(),
                                   [](bool value) { return value; });
            };
            // Waits on the flags rather than in std::thread::join, because join itself cannot take
            // a deadline.
            if (deadline) {
                shared_->changed.wait_until(guard, *deadline, all_exited);
            } else {
                shared_->changed.wait(guard, all_exited);
            }
            exited = shared_->exited;
        }
        for (std::size_t index = 0; index < threads_.size(); ++index) {
            if (!threads_[index].joinable()) {
                continue;
            }
            if (exited[index]) {
                threads_[index].join();
            } else {
                threads_[index].detach();
            }
        }
    }

private:
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<bool> exited;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::vector<std::thread> threads_;
};

// Null on threads that drive no runtime. Blocking pool threads do not set it, so on_runtime_thread
// is false there unless a job itself drives a runtime.
thread_local RuntimeCore* current_core = nullptr;

// Marks the calling thread as one of the runtime's for as long as it drives it.
class CurrentCore {
public:
    // The earlier value is kept so that driving can nest: a handler of runtime A that drives
    // runtime B sees B meanwhile, and A again afterwards.
    explicit CurrentCore(RuntimeCore* core) : previous_(std::exchange(current_core, core)) {}
    ~CurrentCore() { current_core = previous_; }
    CurrentCore(const CurrentCore&) = delete;
    CurrentCore& operator=(const CurrentCore&) = delete;

private:
    RuntimeCore* previous_;
};

} // namespace

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
public:
    explicit RuntimeCore(RuntimeOptions options)
        : options_(std::move(options)), work_(asio::make_work_guard(io_)) {}

    asio::io_context& io() { return io_; }
    const RuntimeOptions& options() const { return options_; }
    bool closing() const { return closing_.load(std::memory_order_acquire); }

    void start_workers() {
        for (std::size_t index = 0; index < options_.worker_threads; ++index) {
            // The captured shared_ptr keeps the core, and with it the io_context, alive even if
            // shutdown has to detach this worker.
            workers_.start(options_.thread_name, [core = shared_from_this()] {
                CurrentCore current(core.get());
                core->run_worker();
            });
        }
    }

    std::optional<Executor> add_task(const std::shared_ptr<TaskControl>& task) {
        std::lock_guard guard(tasks_lock_);
        // Checked under the lock that shutdown holds when it sets the flag. A task is therefore
        // either in the table when shutdown copies it, or refused here.
        if (closing()) {
            return std::nullopt;
        }
        Executor strand = asio::make_strand(io_.get_executor());
        // Weak, because the core's table owns the task and a strong reference back would form a
        // cycle.
        task->core_ = weak_from_this();
        // Lock order is tasks_lock_ first, then the task's own lock. finish_locked releases the
        // task's lock before it calls remove_task for this reason.
        std::lock_guard task_guard(task->lock_);
        task->strand_ = strand;
        tasks_.emplace(task.get(), task);
        return strand;
    }

    void remove_task(TaskControl& task) {
        std::lock_guard guard(tasks_lock_);
        tasks_.erase(&task);
        tasks_changed_.notify_all();
    }

    void submit_blocking(std::move_only_function<void()> job) {
        std::unique_lock guard(pool_lock_);
        // Once the pool is stopping a job is discarded without running, since no thread would pick
        // it up.
        if (pool_stopping_) {
            return;
        }
        pool_jobs_.push_back(std::move(job));
        // A thread is added only when none is idle. Pool threads leave only at shutdown, so size()
        // is also the number in use, and a configured limit of 0 still permits one thread.
        if (pool_idle_ == 0 &&
            blocking_.size() < std::max<std::size_t>(options_.max_blocking_threads, 1)) {
            // Started under the lock: the new thread waits for it before it looks for work.
            try {
                blocking_.start(options_.thread_name + "-blocking",
                                [core = shared_from_this()] { core->run_blocking_thread(); });
            } catch (const std::system_error& error) {
                // The threads that exist take the job later; with none the job waits.
                base::diagnostic(
                    fmt::format("could not start a blocking thread: {}", error.what()));
            }
            // No notification is needed for a new thread: it tests the queue before it sleeps and
            // finds the job.
            return;
        }
        pool_changed_.notify_one();
    }

    bool wait_task(TaskControl& task, std::optional<Instant> deadline) {
        if (options_.worker_threads == 0) {
            // Without workers nobody else runs handlers, so the waiting thread drives the
            // io_context itself, and may run handlers of other tasks on the way.
            CurrentCore current(this);
            while (!task.finished()) {
                if (deadline) {
                    // Zero handlers run does not by itself prove a timeout, so the clock is
                    // consulted before giving up. The result is read again because the task may
                    // have finished by then.
                    if (io_.run_one_until(*deadline) == 0 &&
                        std::chrono::steady_clock::now() >= *deadline) {
                        return task.finished();
                    }
                } else {
                    io_.run_one();
                }
            }
            return true;
        }
        // finish_locked sets the finished flag under this same lock, so the change cannot slip in
        // between the test of the predicate and the sleep.
        std::unique_lock guard(task.lock_);
        const auto done = [&] { return task.finished(); };
        if (deadline) {
            return task.finished_changed_.wait_until(guard, *deadline, done);
        }
        task.finished_changed_.wait(guard, done);
        return true;
    }

    std::size_t run_until_idle() {
        base::invariant(options_.worker_threads == 0,
                        "run_until_idle needs a runtime without workers");
        CurrentCore current(this);
        std::size_t total = 0;
        // Handlers may post more handlers, so polling repeats until a pass runs none. The work
        // guard keeps the io_context from stopping itself when it runs dry between passes.
        while (const std::size_t ran = io_.poll()) {
            total += ran;
        }
        return total;
    }

    void shutdown(std::optional<Instant> deadline) {
        std::vector<std::shared_ptr<TaskControl>> tasks;
        {
            // Setting the flag and copying the table form one step under the lock, which leaves no
            // gap for a task to be added but not aborted.
            std::lock_guard guard(tasks_lock_);
            closing_.store(true, std::memory_order_release);
            for (const auto& entry : tasks_) {
                tasks.push_back(entry.second);
            }
        }
        for (const auto& task : tasks) {
            task->abort();
        }
        // Gives up the extra references before waiting, so that this list does not keep finished
        // tasks alive.
        tasks.clear();
        // The io_context must still be running here, because an abort is a handler posted to the
        // task's strand and has no effect until that handler runs.
        wait_for_tasks(deadline);
        work_.reset();
        // Dropping the work guard alone would let run() continue until pending work is gone;
        // stop() makes the workers return without waiting for it.
        io_.stop();
        workers_.join_until(deadline);
        {
            // The pool stops after the workers, so tasks that are winding down can still have
            // blocking jobs run.
            std::lock_guard guard(pool_lock_);
            pool_stopping_ = true;
            pool_changed_.notify_all();
        }
        // Jobs that never started are dropped here, outside the pool's lock.
        std::deque<std::move_only_function<void()>> dropped;
        {
            std::lock_guard guard(pool_lock_);
            dropped.swap(pool_jobs_);
        }
        dropped.clear();
        blocking_.join_until(deadline);
    }

private:
    void run_worker() {
        for (;;) {
            try {
                // An exception from a handler leaves run(), and Asio allows run() to be called
                // again without a restart. One throwing handler therefore does not cost the
                // runtime a worker. A normal return means the io_context was stopped or has no
                // work left.
                io_.run();
                return;
            } catch (const std::exception& error) {
                base::diagnostic(fmt::format("a runtime handler threw: {}", error.what()));
            }
        }
    }

    void run_blocking_thread() {
        std::unique_lock guard(pool_lock_);
        for (;;) {
            ++pool_idle_;
            // The wait releases the lock, so a non-zero pool_idle_ seen by submit_blocking means a
            // thread is parked here for it to notify.
            pool_changed_.wait(guard, [&] { return pool_stopping_ || !pool_jobs_.empty(); });
            --pool_idle_;
            // Tested before the queue is touched: jobs still queued at shutdown are left for
            // shutdown to drop.
            if (pool_stopping_) {
                return;
            }
            auto job = std::move(pool_jobs_.front());
            pool_jobs_.pop_front();
            // Jobs run without the lock, so that others can be submitted and run in parallel, and
            // a job can itself lead to a submission.
            guard.unlock();
            try {
                job();
            } catch (const std::exception& error) {
                base::stop(fmt::format("a blocking job threw: {}", error.what()));
            }
            // Destroys what the job captured while the lock is still free, since those destructors
            // are foreign code that may take time or come back to the pool.
            job = nullptr;
            guard.lock();
        }
    }

    void wait_for_tasks(std::optional<Instant> deadline) {
        if (options_.worker_threads == 0) {
            CurrentCore current(this);
            for (;;) {
                {
                    // Held only for the test: a task that finishes inside run_one calls
                    // remove_task, which takes this lock on the same thread.
                    std::lock_guard guard(tasks_lock_);
                    if (tasks_.empty()) {
                        return;
                    }
                }
                if (deadline) {
                    if (io_.run_one_until(*deadline) == 0 &&
                        std::chrono::steady_clock::now() >= *deadline) {
                        return;
                    }
                } else {
                    io_.run_one();
                }
            }
        }
        std::unique_lock guard(tasks_lock_);
        const auto done = [&] { return tasks_.empty(); };
        if (deadline) {
            tasks_changed_.wait_until(guard, *deadline, done);
        } else {
            tasks_changed_.wait(guard, done);
        }
    }

    RuntimeOptions options_;
    asio::io_context io_;
    // While this exists, run() does not return merely because no handler is pending.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::atomic<bool> closing_{false};

    std::mutex tasks_lock_;
    std::condition_variable tasks_changed_;
    // The raw pointer as key lets a task be erased by reference; the value keeps it alive while it
    // is registered.
    std::unordered_map<TaskControl*, std::shared_ptr<TaskControl>> tasks_;
    ThreadGroup workers_;

    std::mutex pool_lock_;
    std::condition_variable pool_changed_;
    std::deque<std::move_only_function<void()>> pool_jobs_;
    std::size_t pool_idle_ = 0;
    bool pool_stopping_ = false;
    ThreadGroup blocking_;
};

void TaskControl::abort() noexcept {
    // Set before anything else, so a task that has not begun yet learns of the abort from begin
    // even though no signal reaches it.
    abort_requested_.store(true, std::memory_order_release);
    // Declared before the strand copy and so destroyed after it, which keeps the io_context alive
    // for as long as the strand is used here.
    auto core = core_.lock();
    Executor strand;
    {
        // strand_ is replaced by an empty executor when the task finishes, so the test and the
        // copy must happen under one lock.
        std::lock_guard guard(lock_);
        if (!core || finished()) {
            return;
        }
        strand = strand_;
    }
    // The signal is emitted on the task's strand, and only once the task runs: before that Asio
    // has not finished setting up the coroutine the signal reaches (`begin` sees the flag).
    asio::post(strand, [self = shared_from_this()] {
        if (self->started_.load(std::memory_order_acquire) && !self->finished()) {
            self->signal_.emit(asio::cancellation_type::terminal);
        }
    });
}

// Returns false when an abort was requested first. An abort that comes later finds started_ set in
// its posted handler and emits the signal instead.
bool TaskControl::begin() noexcept {
    started_.store(true, std::memory_order_release);
    return !abort_requested();
}

void TaskControl::finish_locked(std::unique_lock<std::mutex>& guard) {
    finished_.store(true, std::memory_order_release);
    // A strand must not outlive its io_context, and a join handle may.
    strand_ = Executor();
    joiners_.wake_all();
    finished_changed_.notify_all();
    // Released before remove_task takes tasks_lock_: add_task takes the two locks in the opposite
    // order, and holding both here could deadlock.
    guard.unlock();
    if (auto core = core_.lock()) {
        core->remove_task(*this);
    }
}

std::optional<Executor> register_task(const std::weak_ptr<RuntimeCore>& core,
                                      const std::shared_ptr<TaskControl>& task) {
    if (auto alive = core.lock()) {
        return alive->add_task(task);
    }
    return std::nullopt;
}

TaskError task_failure(std::exception_ptr failure, bool abort_requested) {
    std::string message;
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const boost::system::system_error& error) {
        // A cancelled operation counts as an abort only if one was requested. If a task cancels
        // its own timer and lets operation_aborted escape, abort_requested is false and the result
        // is Failed.
        if (abort_requested && error.code() == asio::error::operation_aborted) {
            return TaskError{TaskError::Kind::Aborted, {}};
        }
        message = error.what();
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
        message = "an exception of unknown type";
    }
    base::diagnostic(fmt::format("a task stopped with an exception: {}", message));
    return TaskError{TaskError::Kind::Failed, std::move(message)};
}

bool on_runtime_thread() noexcept {
    return current_core != nullptr;
}

bool wait_task(RuntimeCore& core, TaskControl& task, std::optional<Instant> deadline) {
    return core.wait_task(task, deadline);
}

void submit_blocking(std::move_only_function<void()> job) {
    base::invariant(current_core != nullptr, "run_blocking needs a runtime thread");
    current_core->submit_blocking(std::move(job));
}

} // namespace detail

std::optional<Handle> Handle::current() noexcept {
    detail::RuntimeCore* core = detail::current_core;
    // A runtime that is shutting down yields no handle, since it would refuse new tasks anyway.
    if (core == nullptr || core->closing()) {
        return std::nullopt;
    }
    return Handle(core->weak_from_this());
}

bool Handle::is_running() const noexcept {
    auto core = core_.lock();
    return core && !core->closing();
}

asio::awaitable<void> yield_now() {
    // post never resumes the coroutine inline, unlike dispatch, so handlers already queued get a
    // turn first.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

std::expected<Runtime, std::error_code> Runtime::start(RuntimeOptions options) {
    auto core = std::make_shared<detail::RuntimeCore>(std::move(options));
    try {
        core->start_workers();
    } catch (const std::system_error& error) {
        // Some workers may have started and each holds the core, so dropping the pointer would
        // leave them running. With no tasks registered this only stops and joins them.
        core->shutdown(std::nullopt);
        return std::unexpected(error.code());
    }
    return Runtime(std::move(core));
}

Runtime& Runtime::operator=(Runtime&& other) noexcept {
    if (this != &other) {
        // The runtime held so far is shut down completely before the other one is taken over.
        shutdown();
        core_ = std::move(other.core_);
    }
    return *this;
}

Runtime::~Runtime() {
    shutdown();
}

Handle Runtime::handle() const {
    return Handle(core_);
}

std::size_t Runtime::run_until_idle() {
    return core_->run_until_idle();
}

void Runtime::shutdown(std::optional<Duration> limit) {
    // Moved-from and already shut down runtimes have no core, which makes a repeated call,
    // including the destructor's, harmless.
    if (!core_) {
        return;
    }
    // One absolute deadline serves all phases: with a limit of 5 s, tasks that take 3 s leave 2 s
    // for the workers and the pool together. The addition saturates so that a huge limit cannot
    // wrap into the past.
    const auto deadline =
        limit ? std::optional(saturating_add(std::chrono::steady_clock::now(), *limit))
              : std::nullopt;
    core_->shutdown(deadline);
    // Whatever is left (pending handlers, stopped coroutines) goes with the last reference, which
    // a thread still busy after the limit holds until it ends.
    core_.reset();
}

} // namespace korvan::rt
