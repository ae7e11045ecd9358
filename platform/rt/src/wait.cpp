/*
 * Keeps waiters in an intrusive first-in, first-out list whose nodes belong to the callers, so
 * queueing allocates nothing and leaving from the middle takes constant time.
 */
#include <korvan/rt/wait.hpp>

namespace korvan::rt::detail {

std::size_t WaitList::size() const noexcept {
    std::size_t count = 0;
    for (const WaitNode* node = head_; node != nullptr; node = node->next) {
        ++count;
    }
    return count;
}

void WaitList::push_back(WaitNode& node) noexcept {
    if (node.linked) {
        return;
    }
    node.previous = tail_;
    node.next = nullptr;
    if (tail_ != nullptr) {
        tail_->next = &node;
    } else {
        head_ = &node;
    }
    tail_ = &node;
    node.linked = true;
}

void WaitList::remove(WaitNode& node) noexcept {
    if (!node.linked) {
        return;
    }
    if (node.previous != nullptr) {
        node.previous->next = node.next;
    } else {
        head_ = node.next;
    }
    if (node.next != nullptr) {
        node.next->previous = node.previous;
    } else {
        tail_ = node.previous;
    }
    node.previous = nullptr;
    node.next = nullptr;
    node.linked = false;
}

void WaitList::wake_all() noexcept {
    while (head_ != nullptr) {
        // Unlinked before it is woken, so the waiter is free to queue again.
        WaitNode& node = *head_;
        remove(node);
        node.target->wake();
    }
}

void WaitList::grant_front() noexcept {
    // Needs a non-empty list. The grant is recorded before the wake, so the waiter finds it when
    // it polls.
    WaitNode& node = *head_;
    remove(node);
    node.granted = true;
    node.target->wake();
}

} // namespace korvan::rt::detail
