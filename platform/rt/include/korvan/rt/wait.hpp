#pragma once

// How a task waits. Every waiting facility of the kit is a "source": an object that can be asked,
// without waiting, whether its result is ready (taking it when it is), and that signals a wait
// node when asking again may succeed. A source is awaited on its own (`co_await queue.recv()`) or
// together with others in `select` (select.hpp), which asks its sources in a fixed order and takes
// the result of the first ready one only: the others give nothing up.
//
// A wait is abandoned when its task is aborted (or when a select that owns it picks another
// branch). The kit's own waits then drop the waiting coroutine stack, the way a dropped future
// stops at its await point: destructors run, no exception is thrown, nothing after the await runs.
// Asio's own operations (sockets, timers) complete with `operation_aborted` instead, and the task
// stops at its next await. Asio's `||` operator and `parallel_group` rely on a cancelled operation
// completing, so they cannot be used around the kit's sources: use `select`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvan::rt {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;

// The end of a channel: every sender (or the receiver) is gone.
struct Closed {
    friend bool operator==(Closed, Closed) = default;
};

// Why an offer that does not wait was refused, and why a take that does not wait found nothing.
enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Closed };

namespace detail {

// What a wait node signals. Implemented by the operation that waits; `wake` may be called from any
// thread, always with the lock of the facility that holds the node.
class WakeTarget {
public:
    virtual void wake() noexcept = 0;
    // The executor of the waiting task (timers are armed on it).
    virtual Executor executor() const noexcept = 0;

protected:
    ~WakeTarget() = default;
};

// One waiter in one facility's queue. Facilities that hand a resource over (locks, slots,
// permits) mark the node granted before waking it; the others only wake it.
struct WaitNode {
    WakeTarget* target = nullptr;
    WaitNode* previous = nullptr;
    WaitNode* next = nullptr;
    bool linked = false;
    bool granted = false;
    // What the node waits for, read by its facility: a permit count, a deadline, a lock kind.
    std::uint64_t amount = 0;
    std::uint8_t kind = 0;
};

// A first-in-first-out list of wait nodes, guarded by its facility's lock.
class WaitList {
public:
    bool empty() const noexcept { return head_ == nullptr; }
    WaitNode* front() const noexcept { return head_; }
    std::size_t size() const noexcept;

    // Links a node at the back; a node already linked stays where it is.
    void push_back(WaitNode& node) noexcept;
    // Unlinks a node; a node that is not linked is left alone.
    void remove(WaitNode& node) noexcept;
    // Unlinks every node and wakes it.
    void wake_all() noexcept;
    // Unlinks the front node, marks it granted and wakes it.
    void grant_front() noexcept;

    template <class Predicate>
    void wake_if(Predicate predicate) noexcept {
        for (WaitNode* node = head_; node != nullptr;) {
            WaitNode* next = node->next;
            if (predicate(*node)) {
                remove(*node);
                node->target->wake();
            }
            node = next;
        }
    }

private:
    WaitNode* head_ = nullptr;
    WaitNode* tail_ = nullptr;
};

} // namespace detail

// A source offers `poll`, which under its facility's lock either takes the ready result or leaves
// the node subscribed, and `cancel`, which unsubscribes the node and gives back whatever was
// granted to it and not yet taken.
template <class S>
concept Source = std::move_constructible<S> && requires(S& source, detail::WaitNode& node) {
    typename S::value_type;
    { source.poll(node) } -> std::same_as<std::optional<typename S::value_type>>;
    { source.cancel(node) }
    noexcept;
};

namespace detail {

template <class T>
struct IsAwaitable : std::false_type {};
template <class T>
struct IsAwaitable<asio::awaitable<T>> : std::true_type {
    using value_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
};

template <class B>
concept Branch = Source<B> || IsAwaitable<B>::value;

template <class B>
struct BranchValue {
    using type = typename B::value_type;
};
template <class T>
struct BranchValue<asio::awaitable<T>> {
    using type = typename IsAwaitable<asio::awaitable<T>>::value_type;
};

template <class B>
using branch_value_t = typename BranchValue<B>::type;

// The state of one branch of a wait.
template <class B>
struct BranchSlot {
    explicit BranchSlot(B&& branch) : source(std::move(branch)) {}
    B source;
    WaitNode node;
};

template <class T>
struct BranchSlot<asio::awaitable<T>> {
    using Value = branch_value_t<asio::awaitable<T>>;
    explicit BranchSlot(asio::awaitable<T>&& branch) : body(std::move(branch)) {}
    std::optional<asio::awaitable<T>> body;
    std::optional<Value> value;
    std::exception_ptr failure;
    asio::cancellation_signal signal;
    bool spawned = false;
    bool started = false;
    bool finished = false;
    bool cancel_requested = false;
};

// How a wait hands its result over: a single source gives its value as it is; a select gives a
// variant of the branch values, or the exception of an awaitable branch.
template <class Value>
struct SinglePolicy {
    using Result = Value;
    template <std::size_t I, class V>
    static Result make(V&& value) {
        return Result(std::forward<V>(value));
    }
    static Result failure(std::exception_ptr) = delete;
};

template <class... Values>
struct SelectPolicy {
    using Chosen = std::variant<Values...>;
    using Result = std::variant<Chosen, std::exception_ptr>;
    template <std::size_t I, class V>
    static Result make(V&& value) {
        return Result(std::in_place_index<0>,
                      Chosen(std::in_place_index<I>, std::forward<V>(value)));
    }
    static Result failure(std::exception_ptr failure) {
        return Result(std::in_place_index<1>, std::move(failure));
    }
};

// g++ 12 reports results that hold an error (an optional around an unexpected value) as "maybe
// uninitialized" when they are moved through here; the value is never read in that state.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// One pending wait over one or more branches, owned by itself until it completes. Everything but
// `wake` runs on the waiting task's executor, which is a strand for every task of the kit.
template <class Handler, class Policy, class... Branches>
class WaitOperation final
    : public WakeTarget,
      public std::enable_shared_from_this<WaitOperation<Handler, Policy, Branches...>> {
public:
    using Result = typename Policy::Result;

    WaitOperation(Handler handler, Branches&&... branches)
        : handler_(std::move(handler)),
          executor_(asio::prefer(asio::get_associated_executor(*handler_),
                                 asio::execution::outstanding_work.tracked)),
          slots_(std::move(branches)...) {}

    void start() {
        self_ = this->shared_from_this();
        cancellation_slot_ = asio::get_associated_cancellation_slot(*handler_);
        if (cancellation_slot_.is_connected()) {
            cancellation_slot_.assign([this](asio::cancellation_type type) {
                if (type != asio::cancellation_type::none) {
                    cancel();
                }
            });
        }
        for_each_slot([this]<std::size_t I>(auto& slot) {
            if constexpr (requires { slot.node; }) {
                slot.node.target = this;
            }
        });
        check();
        if (state_ == State::Waiting) {
            spawn_children();
        }
        finish_when_settled();
    }

    void wake() noexcept override {
        if (wake_pending_.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        // Called under some facility's lock while a node is linked, so the operation is alive:
        // completion unsubscribes every node (taking those locks) before it lets go of itself.
        auto self = this->weak_from_this().lock();
        if (!self) {
            return;
        }
        asio::post(executor_, [self = std::move(self)] { self->on_wake(); });
    }

    Executor executor() const noexcept override { return executor_; }

    // The three reports of an awaitable branch, all on the task's strand. A child counts as
    // running until its spawn completion handler has run or been dropped: only then has Asio
    // finished with the child's cancellation signal, which lives in this operation.
    template <std::size_t I>
    bool child_started() {
        auto& slot = std::get<I>(slots_);
        slot.started = true;
        return !slot.cancel_requested;
    }

    template <std::size_t I, class V>
    void child_result(std::optional<V> value, std::exception_ptr failure) {
        auto& slot = std::get<I>(slots_);
        if (value) {
            slot.value.emplace(std::move(*value));
        }
        slot.failure = std::move(failure);
    }

    template <std::size_t I>
    void child_finished() {
        // What Asio put in the signal holds an executor; let it go while the io_context lives.
        std::get<I>(slots_).signal.slot().clear();
        std::get<I>(slots_).finished = true;
        --running_children_;
        wake();
    }

private:
    enum class State { Waiting, Chosen, Cancelled, Done };

    template <class Visitor>
    void for_each_slot(Visitor&& visitor) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (visitor.template operator()<I>(std::get<I>(slots_)), ...);
        }
        (std::index_sequence_for<Branches...>{});
    }

    void on_wake() {
        wake_pending_.store(false, std::memory_order_release);
        check();
        finish_when_settled();
    }

    // Asks the branches in their order; the first ready one is chosen.
    void check() {
        if (state_ != State::Waiting) {
            return;
        }
        const bool chosen = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (check_one<I>() || ...);
        }
        (std::index_sequence_for<Branches...>{});
        if (chosen) {
            state_ = State::Chosen;
            stop_branches();
        }
    }

    template <std::size_t I>
    bool check_one() {
        auto& slot = std::get<I>(slots_);
        if constexpr (requires { slot.node; }) {
            if (auto value = slot.source.poll(slot.node)) {
                result_.emplace(Policy::template make<I>(std::move(*value)));
                return true;
            }
            return false;
        } else {
            if (!slot.finished) {
                return false;
            }
            if (slot.value) {
                result_.emplace(Policy::template make<I>(std::move(*slot.value)));
                return true;
            }
            if (slot.failure) {
                if constexpr (requires { Policy::failure(slot.failure); }) {
                    result_.emplace(Policy::failure(slot.failure));
                    return true;
                }
            }
            // A child dropped before it finished never becomes the result.
            return false;
        }
    }

    void cancel() {
        if (state_ != State::Waiting) {
            return;
        }
        state_ = State::Cancelled;
        stop_branches();
        finish_when_settled();
    }

    void stop_branches() {
        for_each_slot([]<std::size_t I>(auto& slot) {
            if constexpr (requires { slot.node; }) {
                slot.source.cancel(slot.node);
            } else if (slot.spawned && !slot.finished) {
                // A child that has not run yet ends at its start; emitting before then would
                // reach a coroutine that has not reached its own body.
                slot.cancel_requested = true;
                if (slot.started) {
                    slot.signal.emit(asio::cancellation_type::terminal);
                }
            }
        });
    }

    void spawn_children();

    void finish_when_settled() {
        if ((state_ != State::Chosen && state_ != State::Cancelled) || running_children_ != 0) {
            return;
        }
        const bool cancelled = state_ == State::Cancelled;
        state_ = State::Done;
        if (cancellation_slot_.is_connected()) {
            cancellation_slot_.clear();
        }
        Handler handler = std::move(*handler_);
        handler_.reset();
        auto executor = std::move(executor_);
        auto self = std::move(self_);
        if (cancelled) {
            // Dropping the handler drops the waiting coroutine stack (Asio unwinds it on its
            // executor), which is how an abandoned wait ends.
            return;
        }
        asio::post(executor,
                   [handler = std::move(handler), result = std::move(*result_)]() mutable {
                       std::move(handler)(std::move(result));
                   });
    }

    std::optional<Handler> handler_;
    Executor executor_;
    std::tuple<BranchSlot<Branches>...> slots_;
    std::optional<Result> result_;
    asio::cancellation_slot cancellation_slot_;
    std::shared_ptr<WaitOperation> self_;
    std::atomic<bool> wake_pending_{false};
    State state_ = State::Waiting;
    std::size_t running_children_ = 0;
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The spawn completion handler of an awaitable branch; it keeps the operation alive and reports
// the child's end, also when the child is dropped before it finished.
template <class Operation, std::size_t I>
class ChildCompletion {
public:
    explicit ChildCompletion(std::shared_ptr<Operation> operation)
        : operation_(std::move(operation)) {}
    ChildCompletion(ChildCompletion&& other) noexcept : operation_(std::move(other.operation_)) {}
    ChildCompletion& operator=(ChildCompletion&&) = delete;
    ~ChildCompletion() {
        if (operation_) {
            operation_->template child_finished<I>();
        }
    }

    void operator()(std::exception_ptr) {
        std::exchange(operation_, nullptr)->template child_finished<I>();
    }

private:
    std::shared_ptr<Operation> operation_;
};

// The body of an awaitable branch. `operation` outlives it (its completion handler holds it).
template <std::size_t I, class Operation, class T>
asio::awaitable<void> run_child(Operation* operation, asio::awaitable<T> body) {
    using Value = branch_value_t<asio::awaitable<T>>;
    if (!operation->template child_started<I>()) {
        co_return;
    }
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            operation->template child_result<I, Value>(std::monostate{}, nullptr);
        } else {
            operation->template child_result<I, Value>(co_await std::move(body), nullptr);
        }
    } catch (...) {
        operation->template child_result<I, Value>(std::nullopt, std::current_exception());
    }
}

template <class Handler, class Policy, class... Branches>
void WaitOperation<Handler, Policy, Branches...>::spawn_children() {
    for_each_slot([this]<std::size_t I>(auto& slot) {
        if constexpr (!requires { slot.node; }) {
            slot.spawned = true;
            ++running_children_;
            asio::co_spawn(executor_, run_child<I>(this, std::move(*slot.body)),
                           asio::bind_cancellation_slot(
                               slot.signal.slot(),
                               ChildCompletion<WaitOperation, I>(this->shared_from_this())));
            slot.body.reset();
        }
    });
}

template <class Policy, class... Branches>
struct StartWait {
    template <class Handler>
    void operator()(Handler&& handler, Branches&&... branches) const {
        using Operation = WaitOperation<std::decay_t<Handler>, Policy, Branches...>;
        auto operation =
            std::make_shared<Operation>(std::forward<Handler>(handler), std::move(branches)...);
        operation->start();
    }
};

// Makes a source awaitable: `co_await source` waits for it alone and gives its value.
template <class Derived>
class Awaitable {
public:
    // Constrained so that Asio's awaitable, which probes its operand with other arguments, sees a
    // plain asynchronous operation.
    template <class Token>
    requires asio::completion_token_for<Token, void(typename Derived::value_type)>
    auto operator()(Token&& token) {
        using Value = typename Derived::value_type;
        return asio::async_initiate<Token, void(Value)>(StartWait<SinglePolicy<Value>, Derived>{},
                                                        token,
                                                        std::move(static_cast<Derived&>(*this)));
    }
};

// The asynchronous operation behind `select`.
template <class... Branches>
class SelectWait {
public:
    using Policy = SelectPolicy<branch_value_t<Branches>...>;

    explicit SelectWait(Branches&&... branches) : branches_(std::move(branches)...) {}

    template <class Token>
    requires asio::completion_token_for<Token, void(typename Policy::Result)>
    auto operator()(Token&& token) {
        return std::apply(
            [&](Branches&... branches) {
                return asio::async_initiate<Token, void(typename Policy::Result)>(
                    StartWait<Policy, Branches...>{}, token, std::move(branches)...);
            },
            branches_);
    }

private:
    std::tuple<Branches...> branches_;
};

} // namespace detail

} // namespace korvan::rt
