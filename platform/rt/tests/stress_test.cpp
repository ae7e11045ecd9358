// Races under four worker threads, bounded in iterations so the whole file runs in about a
// second (sanitizer builds included).

#include <korvan/rt/mutex.hpp>
#include <korvan/rt/notify.hpp>
#include <korvan/rt/queue.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/rt/watch.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace korvan::rt {
namespace {

using namespace std::chrono_literals;

Runtime start_four() {
    auto runtime = Runtime::start({.worker_threads = 4, .thread_name = "korvan-stress"});
    EXPECT_TRUE(runtime);
    return std::move(*runtime);
}

struct LockStats {
    AsyncMutex mutex;
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> held{0};
    std::atomic<int> gave_up{0};

    void enter() {
        if (++holders != 1) {
            ++overlaps;
        }
    }
};

// Takes the lock many times; every third attempt races it against a yield, so hand-overs keep
// meeting waiters that are abandoned at that moment.
asio::awaitable<void> contend(std::shared_ptr<LockStats> stats, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        MutexGuard guard;
        if (round % 3 == 0) {
            auto picked = co_await select(stats->mutex.lock(), yield_now());
            if (picked.index() == 1) {
                ++stats->gave_up;
                continue;
            }
            guard = std::get<0>(std::move(picked));
        } else {
            guard = co_await stats->mutex.lock();
        }
        stats->enter();
        ++stats->held;
        if (round % 2 == 0) {
            co_await yield_now();
        }
        --stats->holders;
    }
}

asio::awaitable<void> lock_then_wait_forever(std::shared_ptr<LockStats> stats, Notify* never) {
    auto guard = co_await stats->mutex.lock();
    stats->enter();
    struct Leave {
        LockStats* stats;
        ~Leave() { --stats->holders; }
    } leave{stats.get()};
    co_await never->wait(never->ticket());
}

TEST(Stress, LockHandOffSurvivesCancellation) {
    auto runtime = start_four();
    auto stats = std::make_shared<LockStats>();
    Notify never;
    constexpr int tasks = 8;
    constexpr int rounds = 600;
    std::vector<JoinHandle<void>> contenders;
    for (int index = 0; index < tasks; ++index) {
        contenders.push_back(spawn(runtime.handle(), contend(stats, rounds)));
    }
    // Waiters aborted while queued, while being handed the lock, or while holding it.
    for (int index = 0; index < 200; ++index) {
        auto victim = spawn(runtime.handle(), lock_then_wait_forever(stats, &never));
        for (int spin = 0; spin < index % 4; ++spin) {
            std::this_thread::yield();
        }
        victim.abort();
        EXPECT_FALSE(runtime.block_on(victim.join()).value().has_value());
    }
    for (auto& contender : contenders) {
        EXPECT_TRUE(runtime.block_on(contender.join()).value().has_value());
    }
    EXPECT_EQ(stats->overlaps, 0);
    EXPECT_EQ(stats->held + stats->gave_up, tasks * rounds);
    EXPECT_TRUE(stats->mutex.try_lock().has_value()) << "the lock leaked to an abandoned waiter";
}

// The waiter takes its ticket before checking, as the notify's users do; the notifier bumps the
// counter then notifies. A lost wake-up leaves the waiter stuck and the test times out.
asio::awaitable<void> wait_for_count(Notify* notify, std::atomic<int>* counter, int target) {
    for (;;) {
        const auto ticket = notify->ticket();
        if (counter->load() >= target) {
            co_return;
        }
        co_await notify->wait(ticket);
    }
}

asio::awaitable<void> count_up(Notify* notify, std::atomic<int>* counter, int steps) {
    for (int step = 0; step < steps; ++step) {
        ++*counter;
        notify->notify_all();
        if (step % 8 == 0) {
            co_await yield_now();
        }
    }
}

TEST(Stress, NoNotificationIsLost) {
    auto runtime = start_four();
    for (int trial = 0; trial < 200; ++trial) {
        Notify notify;
        std::atomic<int> counter{0};
        std::vector<JoinHandle<void>> waiters;
        for (int index = 0; index < 4; ++index) {
            waiters.push_back(
                spawn(runtime.handle(), wait_for_count(&notify, &counter, 32 + index)));
        }
        auto counting = spawn(runtime.handle(), count_up(&notify, &counter, 36));
        for (auto& waiter : waiters) {
            ASSERT_TRUE(runtime.block_on(waiter.join(), 5s).has_value()) << "trial " << trial;
        }
        runtime.block_on(counting.join()).value();
    }
}

asio::awaitable<void> produce(Sender<int> sender, int producer, int count) {
    for (int index = 0; index < count; ++index) {
        (co_await sender.send(producer * 100000 + index)).value();
    }
}

// Receives until the end, racing each receive against a watch that changes often: a change
// that wins must leave the item in the queue.
asio::awaitable<std::vector<int>> consume(Receiver<int> receiver, WatchReceiver<int> noise) {
    std::vector<int> items;
    for (;;) {
        auto picked = co_await select(noise.changed(), receiver.recv());
        if (picked.index() == 0) {
            continue;
        }
        auto item = std::get<1>(std::move(picked));
        if (!item) {
            co_return items;
        }
        items.push_back(*item);
    }
}

asio::awaitable<void> make_noise(WatchSender<int> sender, std::shared_ptr<std::atomic<bool>> stop) {
    for (int value = 0; !*stop; ++value) {
        if (value % 8 == 0) {
            sender.send_replace(value);
        }
        co_await yield_now();
    }
}

TEST(Stress, ItemsQueuedBeforeTheSendersGoAreAllDelivered) {
    auto runtime = start_four();
    for (int trial = 0; trial < 5; ++trial) {
        constexpr int producers = 4;
        constexpr int count = 300;
        auto [sender, receiver] = bounded_queue<int>(8);
        auto [noise_sender, noise_receiver] = watch(0);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto noise = spawn(runtime.handle(), make_noise(noise_sender, stop));
        auto consumer = spawn(runtime.handle(), consume(std::move(receiver), noise_receiver));
        for (int producer = 0; producer < producers; ++producer) {
            spawn(runtime.handle(), produce(sender, producer, count));
        }
        sender = Sender<int>();
        auto items = runtime.block_on(consumer.join(), 10s).value().value();
        *stop = true;
        runtime.block_on(noise.join()).value();

        ASSERT_EQ(items.size(), static_cast<std::size_t>(producers * count)) << "trial " << trial;
        std::vector<int> next(producers, 0);
        for (const int item : items) {
            const int producer = item / 100000;
            // Each producer's items arrive in its own order, none twice, none missing.
            ASSERT_EQ(item % 100000, next[producer]++) << "trial " << trial;
        }
    }
}

} // namespace
} // namespace korvan::rt
