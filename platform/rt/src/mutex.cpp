/*
 * Implements a mutex and a reader-writer lock whose waiters queue in order instead of blocking a
 * thread. A poll either takes a free lock or queues its node; a release hands ownership straight
 * to the front waiter, whose next poll finds `granted` set and builds the guard. The internal
 * `lock_` protects the counters and the queue and is held only briefly. A cancelled wait must give
 * back a grant it never collected.
 */
#include <korvan/rt/mutex.hpp>

namespace korvan::rt {

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
    // A self-move would otherwise release the lock and leave the guard empty.
    if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void MutexGuard::unlock() noexcept {
    if (mutex_ != nullptr) {
        // The pointer is cleared as part of the release, so a second `unlock` does nothing.
        std::exchange(mutex_, nullptr)->unlock();
    }
}

std::optional<MutexGuard> LockSource::poll(detail::WaitNode& node) {
    std::lock_guard guard(mutex_->lock_);
    // Ownership was already passed on by `unlock`, which left `locked_` true, so only the flag
    // needs clearing.
    if (node.granted) {
        node.granted = false;
        return MutexGuard(mutex_);
    }
    // A newcomer may take the mutex directly only when nobody is queued, so it cannot overtake
    // earlier waiters.
    if (!node.linked && !mutex_->locked_ && mutex_->waiters_.empty()) {
        mutex_->locked_ = true;
        return MutexGuard(mutex_);
    }
    mutex_->waiters_.push_back(node);
    return std::nullopt;
}

void LockSource::cancel(detail::WaitNode& node) noexcept {
    bool release = false;
    {
        std::lock_guard guard(mutex_->lock_);
        mutex_->waiters_.remove(node);
        release = std::exchange(node.granted, false);
    }
    // An uncollected grant is passed on here, or the mutex would stay locked with no owner.
    // `unlock` takes `lock_` itself, so this happens outside the block.
    if (release) {
        mutex_->unlock();
    }
}

std::optional<MutexGuard> AsyncMutex::try_lock() {
    std::lock_guard guard(lock_);
    if (locked_ || !waiters_.empty()) {
        return std::nullopt;
    }
    locked_ = true;
    return MutexGuard(this);
}

void AsyncMutex::unlock() noexcept {
    std::lock_guard guard(lock_);
    if (waiters_.empty()) {
        locked_ = false;
    } else {
        // The lock stays taken and changes hands.
        waiters_.grant_front();
    }
}

ReadGuard& ReadGuard::operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

void ReadGuard::unlock() noexcept {
    if (lock_ != nullptr) {
        std::exchange(lock_, nullptr)->release_read();
    }
}

WriteGuard& WriteGuard::operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

void WriteGuard::unlock() noexcept {
    if (lock_ != nullptr) {
        std::exchange(lock_, nullptr)->release_write();
    }
}

bool RwLockSource::acquire(detail::WaitNode& node) {
    std::lock_guard guard(lock_->lock_);
    if (node.granted) {
        node.granted = false;
        return true;
    }
    // A new reader queues behind a waiting writer even while other readers hold the lock, which
    // keeps a stream of readers from starving the writer.
    if (!node.linked && lock_->waiters_.empty() && !lock_->writer_ &&
        (side_ == Side::Read || lock_->readers_ == 0)) {
        if (side_ == Side::Read) {
            ++lock_->readers_;
        } else {
            lock_->writer_ = true;
        }
        return true;
    }
    // `grant_waiters` reads the side back from the node to decide who may enter.
    node.kind = static_cast<std::uint8_t>(side_);
    lock_->waiters_.push_back(node);
    return false;
}

void RwLockSource::cancel(detail::WaitNode& node) noexcept {
    bool release = false;
    {
        std::lock_guard guard(lock_->lock_);
        const bool was_first = lock_->waiters_.front() == &node;
        lock_->waiters_.remove(node);
        release = std::exchange(node.granted, false);
        // A writer that leaves the front may let the readers behind it in.
        if (was_first && !release) {
            lock_->grant_waiters();
        }
    }
    if (release) {
        if (side_ == Side::Read) {
            lock_->release_read();
        } else {
            lock_->release_write();
        }
    }
}

std::optional<ReadGuard> AsyncRwLock::try_read() {
    std::lock_guard guard(lock_);
    if (writer_ || !waiters_.empty()) {
        return std::nullopt;
    }
    ++readers_;
    return ReadGuard(this);
}

std::optional<WriteGuard> AsyncRwLock::try_write() {
    std::lock_guard guard(lock_);
    if (writer_ || readers_ != 0 || !waiters_.empty()) {
        return std::nullopt;
    }
    writer_ = true;
    return WriteGuard(this);
}

void AsyncRwLock::release_read() noexcept {
    std::lock_guard guard(lock_);
    --readers_;
    grant_waiters();
}

void AsyncRwLock::release_write() noexcept {
    std::lock_guard guard(lock_);
    writer_ = false;
    grant_waiters();
}

// Admits waiters from the front while they are compatible; the caller holds `lock_`. With no
// holder and a queue of read, read, write, read, it grants two readers and stops at the writer.
// The last reader waits until that writer has come and gone.
void AsyncRwLock::grant_waiters() noexcept {
    using Side = RwLockSource::Side;
    while (!waiters_.empty() && !writer_) {
        const auto side = static_cast<Side>(waiters_.front()->kind);
        if (side == Side::Write) {
            if (readers_ == 0) {
                // State is updated on the waiter's behalf before the grant, so no other caller can
                // slip in before it polls.
                writer_ = true;
                waiters_.grant_front();
            }
            return;
        }
        ++readers_;
        waiters_.grant_front();
    }
}

} // namespace korvan::rt
