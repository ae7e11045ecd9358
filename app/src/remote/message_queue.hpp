#pragma once

// An unbounded multi-producer channel whose one receiver can wait with a time limit or take
// without waiting. Once the receiver is gone every send fails and what was queued is dropped,
// closing whatever the messages held.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace korvan::app::detail {

template <class T>
class MessageQueue {
public:
    bool send(T message) {
        {
            const std::lock_guard guard(lock_);
            if (receiver_gone_) {
                return false;
            }
            queue_.push_back(std::move(message));
        }
        ready_.notify_one();
        return true;
    }

    // None when the limit passed first; no limit waits for the next message.
    std::optional<T> receive(std::optional<std::chrono::milliseconds> limit) {
        std::unique_lock guard(lock_);
        const auto has_message = [this] { return !queue_.empty(); };
        if (limit) {
            if (!ready_.wait_for(guard, *limit, has_message)) {
                return std::nullopt;
            }
        } else {
            ready_.wait(guard, has_message);
        }
        T message = std::move(queue_.front());
        queue_.pop_front();
        return message;
    }

    std::optional<T> try_receive() {
        const std::lock_guard guard(lock_);
        if (queue_.empty()) {
            return std::nullopt;
        }
        T message = std::move(queue_.front());
        queue_.pop_front();
        return message;
    }

    void close_receiver() {
        std::deque<T> dropped;
        {
            const std::lock_guard guard(lock_);
            receiver_gone_ = true;
            dropped.swap(queue_);
        }
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    bool receiver_gone_ = false;
};

} // namespace korvan::app::detail
