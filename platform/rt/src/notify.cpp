/*
 * A broadcast built on an epoch count: `notify_all` raises it, and a wait ends once it differs
 * from the ticket's, so a notification sent between taking the ticket and polling is not lost.
 */
#include <korvan/rt/notify.hpp>

namespace korvan::rt {

NotifyTicket Notify::ticket() const {
    std::lock_guard guard(lock_);
    return NotifyTicket{epoch_};
}

void Notify::notify_all() {
    std::lock_guard guard(lock_);
    ++epoch_;
    waiters_.wake_all();
}

std::optional<std::monostate> NotifyWait::poll(detail::WaitNode& node) {
    std::lock_guard guard(notify_->lock_);
    if (notify_->epoch_ != ticket_.epoch) {
        notify_->waiters_.remove(node);
        return std::monostate{};
    }
    notify_->waiters_.push_back(node);
    return std::nullopt;
}

void NotifyWait::cancel(detail::WaitNode& node) noexcept {
    std::lock_guard guard(notify_->lock_);
    notify_->waiters_.remove(node);
}

} // namespace korvan::rt
