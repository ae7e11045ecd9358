#pragma once

// Locks held across waits.
//
// `AsyncMutex` serves its waiters in the order they started waiting: an unlock hands the lock
// straight to the first waiter, and `try_lock` never overtakes a waiter. `AsyncRwLock` keeps one
// queue of readers and writers in arrival order; a waiting writer holds back every reader that
// comes after it, so a stream of readers cannot starve a writer. An abandoned wait leaves the
// queue, and a lock handed to a wait that was abandoned at that moment goes on to the next one.
// Neither lock guards data of its own: keep the data beside it.

#include <korvan/rt/wait.hpp>

#include <mutex>
#include <optional>
#include <utility>

namespace korvan::rt {

class AsyncMutex;
class AsyncRwLock;

class MutexGuard {
public:
    MutexGuard() = default;
    MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    MutexGuard& operator=(MutexGuard&& other) noexcept;
    ~MutexGuard() { unlock(); }

    void unlock() noexcept;
    bool owns_lock() const noexcept { return mutex_ != nullptr; }

private:
    friend class AsyncMutex;
    friend class LockSource;
    explicit MutexGuard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
};

// Waits for the mutex. A source.
class LockSource : public detail::Awaitable<LockSource> {
public:
    using value_type = MutexGuard;
    explicit LockSource(AsyncMutex* mutex) : mutex_(mutex) {}
    std::optional<MutexGuard> poll(detail::WaitNode& node);
    void cancel(detail::WaitNode& node) noexcept;

private:
    AsyncMutex* mutex_;
};

class AsyncMutex {
public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // The mutex must outlive the wait and the guard.
    LockSource lock() { return LockSource(this); }
    // The lock if it is free and nobody waits for it.
    std::optional<MutexGuard> try_lock();

private:
    friend class MutexGuard;
    friend class LockSource;
    void unlock() noexcept;

    std::mutex lock_;
    bool locked_ = false;
    detail::WaitList waiters_;
};

class ReadGuard {
public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard() { unlock(); }
    void unlock() noexcept;
    bool owns_lock() const noexcept { return lock_ != nullptr; }

private:
    friend class AsyncRwLock;
    friend class ReadSource;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_ = nullptr;
};

class WriteGuard {
public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard() { unlock(); }
    void unlock() noexcept;
    bool owns_lock() const noexcept { return lock_ != nullptr; }

private:
    friend class AsyncRwLock;
    friend class WriteSource;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_ = nullptr;
};

// Waits for the shared (`Read`) or exclusive (`Write`) side. A source each.
class RwLockSource {
public:
    enum class Side : std::uint8_t { Read, Write };
    RwLockSource(AsyncRwLock* lock, Side side) : lock_(lock), side_(side) {}
    // Under the lock's own mutex; true when the node now holds the lock.
    bool acquire(detail::WaitNode& node);
    void cancel(detail::WaitNode& node) noexcept;

protected:
    AsyncRwLock* lock_;
    Side side_;
};

class ReadSource : public RwLockSource, public detail::Awaitable<ReadSource> {
public:
    using value_type = ReadGuard;
    explicit ReadSource(AsyncRwLock* lock) : RwLockSource(lock, Side::Read) {}
    std::optional<ReadGuard> poll(detail::WaitNode& node) {
        if (!acquire(node)) {
            return std::nullopt;
        }
        return ReadGuard(lock_);
    }
    using RwLockSource::cancel;
};

class WriteSource : public RwLockSource, public detail::Awaitable<WriteSource> {
public:
    using value_type = WriteGuard;
    explicit WriteSource(AsyncRwLock* lock) : RwLockSource(lock, Side::Write) {}
    std::optional<WriteGuard> poll(detail::WaitNode& node) {
        if (!acquire(node)) {
            return std::nullopt;
        }
        return WriteGuard(lock_);
    }
    using RwLockSource::cancel;
};

class AsyncRwLock {
public:
    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    // The lock must outlive the wait and the guard.
    ReadSource read() { return ReadSource(this); }
    WriteSource write() { return WriteSource(this); }
    // Shared access if no writer holds or waits for the lock.
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();

private:
    friend class ReadGuard;
    friend class WriteGuard;
    friend class RwLockSource;
    void release_read() noexcept;
    void release_write() noexcept;
    // Under `lock_`: hands the lock to the waiters at the front that can have it now.
    void grant_waiters() noexcept;

    std::mutex lock_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    detail::WaitList waiters_;
};

} // namespace korvan::rt
