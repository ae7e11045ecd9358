/*
 * Checks the order in which the async mutex, read-write lock, semaphore and notifier serve their
 * waiters. The runtime has no workers, so tasks advance only inside run_until_idle on the test
 * thread, and a shared log records the order. Tests hold the lock or permits themselves, queue
 * tasks behind them, then abort or release and compare the log.
 */
#include <korvan/rt/mutex.hpp>
#include <korvan/rt/notify.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/rt/semaphore.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvan::rt {
namespace {

Runtime start_without_workers() {
    auto runtime = Runtime::start({.worker_threads = 0});
    EXPECT_TRUE(runtime);
    return std::move(*runtime);
}

using Log = std::shared_ptr<std::vector<std::string>>;

asio::awaitable<void> lock_and_log(AsyncMutex* mutex, Log log, std::string name) {
    auto guard = co_await mutex->lock();
    log->push_back(name);
    // Yields with the guard still held, which gives the other tasks a chance to run; they must not
    // get the lock here.
    co_await yield_now();
}

TEST(Mutex, ServesWaitersInArrivalOrderAndSkipsAbandonedOnes) {
    auto runtime = start_without_workers();
    AsyncMutex mutex;
    auto log = std::make_shared<std::vector<std::string>>();
    auto held = mutex.try_lock();
    std::vector<JoinHandle<void>> tasks;
    for (const char* name : {"a", "b", "c", "d"}) {
        tasks.push_back(spawn(runtime.handle(), lock_and_log(&mutex, log, name)));
        // Running after each spawn queues the tasks on the mutex one at a time, in the order a, b,
        // c, d.
        runtime.run_until_idle();
    }
    // Aborts "b" while it waits, so the lock must pass from "a" directly to "c".
    tasks[1].abort();
    runtime.run_until_idle();
    EXPECT_FALSE(mutex.try_lock()) << "try_lock must not overtake waiters";
    held->unlock();
    runtime.run_until_idle();
    EXPECT_EQ(*log, (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_TRUE(mutex.try_lock());
}

asio::awaitable<void> read_and_log(AsyncRwLock* lock, Log log, std::string name) {
    auto guard = co_await lock->read();
    log->push_back(name);
    // The yield between the two entries makes overlap visible: readers that share log both names
    // before the first "done", while a writer's two entries stay adjacent.
    co_await yield_now();
    log->push_back(name + " done");
}

asio::awaitable<void> write_and_log(AsyncRwLock* lock, Log log, std::string name) {
    auto guard = co_await lock->write();
    log->push_back(name);
    co_await yield_now();
    log->push_back(name + " done");
}

TEST(RwLock, AWaitingWriterHoldsBackLaterReaders) {
    auto runtime = start_without_workers();
    AsyncRwLock lock;
    auto log = std::make_shared<std::vector<std::string>>();
    auto reading = lock.try_read();
    // The returned handle is dropped, which leaves the task running.
    spawn(runtime.handle(), read_and_log(&lock, log, "r1"));
    runtime.run_until_idle();
    spawn(runtime.handle(), write_and_log(&lock, log, "w"));
    runtime.run_until_idle();
    // Only readers hold the lock, yet a new one is refused because the writer is queued.
    EXPECT_FALSE(lock.try_read());
    spawn(runtime.handle(), read_and_log(&lock, log, "r2"));
    spawn(runtime.handle(), read_and_log(&lock, log, "r3"));
    runtime.run_until_idle();
    reading->unlock();
    runtime.run_until_idle();
    // r1 shared with the first reader; the writer waited for both; r2 and r3 then share.
    EXPECT_EQ(*log, (std::vector<std::string>{"r1", "r1 done", "w", "w done", "r2", "r3", "r2 done",
                                              "r3 done"}));
}

TEST(RwLock, AnAbandonedWriterLetsTheReadersBehindItIn) {
    auto runtime = start_without_workers();
    AsyncRwLock lock;
    auto log = std::make_shared<std::vector<std::string>>();
    auto reading = lock.try_read();
    auto writer = spawn(runtime.handle(), write_and_log(&lock, log, "w"));
    runtime.run_until_idle();
    spawn(runtime.handle(), read_and_log(&lock, log, "r"));
    runtime.run_until_idle();
    // "r" could share with the first reader but has to wait behind the writer.
    EXPECT_TRUE(log->empty());
    // No lock is released here; the writer's departure alone must let "r" in.
    writer.abort();
    runtime.run_until_idle();
    EXPECT_EQ(*log, (std::vector<std::string>{"r", "r done"}));
    // The test's own read guard is still held, so writing remains impossible until it is unlocked.
    EXPECT_FALSE(lock.try_write());
    reading->unlock();
    EXPECT_TRUE(lock.try_write());
}

asio::awaitable<std::size_t> acquire(const Semaphore* semaphore, std::size_t count, Log log) {
    auto permit = co_await semaphore->acquire(count);
    log->push_back(std::to_string(count));
    co_return permit.count();
}

TEST(Semaphore, TakesAllOrNothingAndServesWaitersInOrder) {
    auto runtime = start_without_workers();
    Semaphore budget(10);
    auto log = std::make_shared<std::vector<std::string>>();
    auto most = budget.try_acquire(8);
    ASSERT_TRUE(most);
    // Only 10 - 8 = 2 are free. The refusal takes none of them, as the next check shows.
    EXPECT_FALSE(budget.try_acquire(3));
    EXPECT_EQ(budget.available(), 2u);

    auto large = spawn(runtime.handle(), acquire(&budget, 5, log));
    // Queues the request for 5 before the request for 1 exists, which fixes their order.
    runtime.run_until_idle();
    auto small = spawn(runtime.handle(), acquire(&budget, 1, log));
    runtime.run_until_idle();
    // One permit is free, but the larger request came first.
    EXPECT_TRUE(log->empty());
    // Refused although enough permits are free, because try_acquire does not overtake waiters.
    EXPECT_FALSE(budget.try_acquire(1));
    // Permits come back on any thread.
    std::thread([permit = std::move(*most)]() mutable { permit.release(); }).join();
    // The release brought the free count to 2 + 8 = 10; the grants then leave 5 and 4. Both tasks
    // give their permits back as they end, hence 10 again below.
    runtime.run_until_idle();
    EXPECT_EQ(*log, (std::vector<std::string>{"5", "1"}));
    EXPECT_EQ(budget.available(), 10u);
}

asio::awaitable<void> wait_with_ticket(Notify* notify, NotifyTicket ticket, Log log) {
    co_await notify->wait(ticket);
    log->push_back("woken");
}

TEST(Notify, ATicketTakenBeforeTheNotificationIsAlreadyBehindIt) {
    auto runtime = start_without_workers();
    Notify notify;
    auto log = std::make_shared<std::vector<std::string>>();
    // A ticket marks a moment. Taking it before checking a condition means a notification sent
    // before the wait begins is not lost.
    const auto early = notify.ticket();
    notify.notify_all();
    spawn(runtime.handle(), wait_with_ticket(&notify, early, log));
    // This ticket is taken on the test thread after the first notification, so its task waits for
    // the next one.
    spawn(runtime.handle(), wait_with_ticket(&notify, notify.ticket(), log));
    runtime.run_until_idle();
    // Only the task with the early ticket got through, without a further notification.
    EXPECT_EQ(log->size(), 1u);
    notify.notify_all();
    runtime.run_until_idle();
    EXPECT_EQ(log->size(), 2u);
}

} // namespace
} // namespace korvan::rt
