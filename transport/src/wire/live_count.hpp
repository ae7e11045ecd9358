#pragma once

// Counts the objects of one kind that are alive: sockets, circuits, the tasks that serve them. A
// peer that goes away must take everything that was kept for it along, and these counts are how
// tests show that it does. One relaxed atomic add and subtract per object.

#include <atomic>
#include <cstddef>
#include <utility>

namespace korvan::transport::detail {

using LiveCounter = std::atomic<std::size_t>;

// Counts itself in its counter for as long as it lives; a moved-from token counts nothing.
class LiveToken {
public:
    explicit LiveToken(LiveCounter& counter) noexcept : counter_(&counter) {
        counter_->fetch_add(1, std::memory_order_relaxed);
    }
    LiveToken(LiveToken&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
    LiveToken(const LiveToken&) = delete;
    LiveToken& operator=(const LiveToken&) = delete;
    LiveToken& operator=(LiveToken&&) = delete;
    ~LiveToken() {
        if (counter_ != nullptr) {
            counter_->fetch_sub(1, std::memory_order_relaxed);
        }
    }

private:
    LiveCounter* counter_;
};

inline std::size_t live_now(const LiveCounter& counter) noexcept {
    return counter.load(std::memory_order_relaxed);
}

} // namespace korvan::transport::detail
