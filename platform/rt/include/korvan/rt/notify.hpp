#pragma once

// Wakes every waiter. A waiter takes a ticket BEFORE it tries whatever it waits for and then
// waits with that ticket: a `notify_all` that happens between the failed try and the wait is not
// lost, because the ticket is already behind it.
//
//     for (;;) {
//         const auto ticket = notify.ticket();
//         if (try_the_thing()) break;
//         co_await notify.wait(ticket);
//     }

#include <korvan/rt/wait.hpp>

#include <cstdint>
#include <mutex>
#include <optional>

namespace korvan::rt {

class Notify;

struct NotifyTicket {
    std::uint64_t epoch = 0;
};

// Waits until a `notify_all` after the ticket. A source.
class NotifyWait : public detail::Awaitable<NotifyWait> {
public:
    using value_type = std::monostate;
    NotifyWait(Notify* notify, NotifyTicket ticket) : notify_(notify), ticket_(ticket) {}
    std::optional<std::monostate> poll(detail::WaitNode& node);
    void cancel(detail::WaitNode& node) noexcept;

private:
    Notify* notify_;
    NotifyTicket ticket_;
};

class Notify {
public:
    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    NotifyTicket ticket() const;
    // The notify must outlive the wait.
    NotifyWait wait(NotifyTicket ticket) { return NotifyWait(this, ticket); }
    void notify_all();

private:
    friend class NotifyWait;
    mutable std::mutex lock_;
    std::uint64_t epoch_ = 0;
    detail::WaitList waiters_;
};

} // namespace korvan::rt
