/*
 * Drives an App without opening a window and checks in what order, and on which thread, its
 * effects and tasks run. The effect tests share one log of strings: subscribers append to it as
 * events are delivered, and the test compares the whole sequence. The task tests share an Outcome
 * that a coroutine fills while run_until waits on this thread for its done flag. The remaining
 * tests cover how handles, globals and channel ends behave once the other side is gone, and which
 * misuses stop the process.
 */
#include "support.hpp"

#include <korvan/base/thread.hpp>
#include <korvan/ui/app.hpp>
#include <korvan/ui/channel.hpp>
#include <korvan/ui/executor.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvan::ui {
namespace {

using namespace std::chrono_literals;
using testing::run_until;

using Log = std::shared_ptr<std::vector<std::string>>;

struct Counter {
    int value = 0;
};

// The event carries its own value, so a subscriber can log it apart from what it then reads out of
// the emitter.
struct CounterChanged {
    int value;
};

// Keeping the subscriptions inside the entity ties them to it: clearing the vector ends them, and
// so does releasing the watcher.
struct Watcher {
    Log log;
    std::vector<Subscription> subscriptions;
};

TEST(Effects, EventsAndNotificationsArriveAfterTheOutermostUpdate) {
    App app;
    auto log = std::make_shared<std::vector<std::string>>();
    auto counter = app.new_entity<Counter>([](Context<Counter>&) { return Counter{}; });
    auto watcher = app.new_entity<Watcher>([&](Context<Watcher>& cx) {
        Watcher w{log, {}};
        // The handler is handed the live watcher as self. It must not capture w, a local that is
        // gone by the time an event arrives.
        w.subscriptions.push_back(cx.subscribe<CounterChanged>(
            counter, [](Watcher& self, const Entity<Counter>& from, const CounterChanged& event,
                        Context<Watcher>& cx) {
                self.log->push_back("event " + std::to_string(event.value));
                // Reading the emitter is allowed: its update has ended.
                self.log->push_back("emitter holds " + std::to_string(from.read(cx).value));
            }));
        w.subscriptions.push_back(
            cx.observe(counter, [](Watcher& self, const Entity<Counter>&, Context<Watcher>&) {
                self.log->push_back("notified");
            }));
        return w;
    });

    app.update([&] {
        // This update is nested in app.update, so its end is not the outermost one: the event and
        // the notification both stay queued past the two log lines that follow.
        counter.update(app, [&](Counter& c, Context<Counter>& cx) {
            c.value = 7;
            cx.emit(CounterChanged{7});
            cx.notify();
            log->push_back("inner update returns");
        });
        log->push_back("outer update returns");
    });

    // The two "returns" lines come first because nothing is delivered until the outer update ends.
    // The event and the notification then arrive in the order they were raised.
    const std::vector<std::string> expected = {"inner update returns", "outer update returns",
                                               "event 7", "emitter holds 7", "notified"};
    EXPECT_EQ(*log, expected);
    (void)watcher;
}

// Answers an event from one counter by emitting from another, which makes an emit happen in the
// middle of a delivery.
struct Relay {
    Log log;
    Entity<Counter> downstream;
    Subscription subscription;
};

TEST(Effects, AnEventEmittedWhileDeliveringWaitsForThatDeliveryToEnd) {
    App app;
    auto log = std::make_shared<std::vector<std::string>>();
    auto source = app.new_entity<Counter>([](Context<Counter>&) { return Counter{}; });
    auto sink = app.new_entity<Counter>([](Context<Counter>&) { return Counter{}; });
    auto relay = app.new_entity<Relay>([&](Context<Relay>& cx) {
        Relay r{log, sink, {}};
        r.subscription = cx.subscribe<CounterChanged>(
            source, [](Relay& self, const Entity<Counter>&, const CounterChanged& event,
                       Context<Relay>& cx) {
                // The emit stands before the log line so that the order tells the two behaviours
                // apart: delivered at once, "sink said 2" would be logged ahead of "relay handled
                // 1".
                self.downstream.update(cx, [&](Counter&, Context<Counter>& sink_cx) {
                    sink_cx.emit(CounterChanged{event.value + 1});
                });
                self.log->push_back("relay handled " + std::to_string(event.value));
            });
        return r;
    });
    auto end = app.new_entity<Watcher>([&](Context<Watcher>& cx) {
        Watcher w{log, {}};
        w.subscriptions.push_back(
            cx.subscribe<CounterChanged>(sink, [](Watcher& self, const Entity<Counter>&,
                                                  const CounterChanged& event, Context<Watcher>&) {
                self.log->push_back("sink said " + std::to_string(event.value));
            }));
        return w;
    });

    // The source emits 1, the relay makes the sink emit 1 + 1 = 2, and the second watcher logs
    // that 2 after the relay's handler has returned.
    source.update(app, [](Counter&, Context<Counter>& cx) { cx.emit(CounterChanged{1}); });

    const std::vector<std::string> expected = {"relay handled 1", "sink said 2"};
    EXPECT_EQ(*log, expected);
    (void)relay;
    (void)end;
}

TEST(Effects, SubscriptionsEndWithTheirValueOrTheirSubscriber) {
    App app;
    auto log = std::make_shared<std::vector<std::string>>();
    auto counter = app.new_entity<Counter>([](Context<Counter>&) { return Counter{}; });
    // Every watcher writes to the same log without naming itself, so a subscription that outlived
    // its end would show up as an extra entry, such as a second "3".
    auto make_watcher = [&] {
        return app.new_entity<Watcher>([&](Context<Watcher>& cx) {
            Watcher w{log, {}};
            w.subscriptions.push_back(cx.subscribe<CounterChanged>(
                counter,
                [](Watcher& self, const Entity<Counter>&, const CounterChanged& event,
                   Context<Watcher>&) { self.log->push_back(std::to_string(event.value)); }));
            return w;
        });
    };
    auto emit = [&](int value) {
        counter.update(app,
                       [&](Counter&, Context<Counter>& cx) { cx.emit(CounterChanged{value}); });
    };

    // The kept watcher logs 1, then loses its subscription while its handle lives on, so 2 reaches
    // nobody. The released one logs 3 and goes with its only handle at the end of the block, so 4
    // reaches nobody either.
    auto kept = make_watcher();
    emit(1);
    kept.update(app, [](Watcher& w, Context<Watcher>&) { w.subscriptions.clear(); });
    emit(2);
    {
        auto released = make_watcher();
        emit(3);
    }
    emit(4);

    EXPECT_EQ(*log, (std::vector<std::string>{"1", "3"}));
}

TEST(Entities, WeakHandlesFailOnceTheEntityIsReleased) {
    App app;
    // The optional holds the only strong handle, so that reset() can release the entity at a
    // chosen point while the weak handle stays in scope.
    std::optional<Entity<Counter>> counter =
        app.new_entity<Counter>([](Context<Counter>&) { return Counter{3}; });
    const WeakEntity<Counter> weak = counter->downgrade();

    auto first = weak.update(app, [](Counter& c, Context<Counter>&) { return c.value * 2; });
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 6);

    counter.reset();
    auto second = weak.update(app, [](Counter& c, Context<Counter>&) { return c.value; });
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().reason, UpdateFailed::Reason::EntityReleased);
    EXPECT_EQ(second.error().to_string(), "the view has been released");
}

TEST(Entities, UpdatesThroughAnAsyncHandleFailOnceTheAppIsGone) {
    WeakEntity<Counter> weak;
    // Declared outside the block so that a strong handle outlives the App. The entity has then not
    // been released by its owner, and the reason reported must be AppGone, not EntityReleased.
    std::optional<Entity<Counter>> keep;
    AsyncApp async;
    {
        App app;
        keep = app.new_entity<Counter>([](Context<Counter>&) { return Counter{}; });
        weak = keep->downgrade();
        async = app.to_async();
        EXPECT_NE(async.get(), nullptr);
    }
    EXPECT_EQ(async.get(), nullptr);
    auto result = weak.update(async, [](Counter&, Context<Counter>&) {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, UpdateFailed::Reason::AppGone);
}

TEST(EntitiesDeathTest, UpdatingAnEntityInsideItsOwnUpdateStops) {
    // In this style the child process runs the test binary afresh up to the death statement,
    // instead of going on from a bare fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            App app;
            auto counter = app.new_entity<Counter>([](Context<Counter>&) { return Counter{}; });
            counter.update(app, [&](Counter&, Context<Counter>& cx) {
                // Goes through the inner context, but to the same entity whose update is still
                // running; that is what stops the process. Nesting updates of different entities
                // is fine, as the relay above does.
                counter.update(cx, [](Counter&, Context<Counter>&) {});
            });
        },
        "korvan: an entity of type .*Counter.* was used from inside its own update");
}

struct Language {
    std::string code;
};

TEST(Globals, OneValuePerTypeWithObservers) {
    App app;
    EXPECT_FALSE(app.has_global<Language>());
    int installs = 0;
    // Registered before the first value is set, so the count takes in both the first install and
    // the replacement: 2. After reset() the third set_global leaves it at 2.
    auto observer = app.observe_global<Language>([&](App&) { ++installs; });
    app.set_global(Language{"en"});
    app.set_global(Language{"vi"});
    EXPECT_EQ(app.global<Language>().code, "vi");
    EXPECT_EQ(installs, 2);
    observer.reset();
    app.set_global(Language{"en"});
    EXPECT_EQ(installs, 2);
}

TEST(GlobalsDeathTest, ReadingAMissingGlobalStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            App app;
            (void)app.global<Language>();
        },
        "korvan: the global .*Language.* was read before it was installed");
}

// ---- Tasks, timers, channels and the background executor ----

struct Outcome {
    // Set last by each coroutine, because the test reads the other fields as soon as run_until
    // sees it.
    bool done = false;
    // Where the task resumed. The channel test uses it the other way round: it stores the UI
    // thread here first, and drain compares against it.
    std::thread::id thread;
    std::chrono::milliseconds waited{0};
    std::vector<int> values;
    std::string worker;
};

// The shared_ptr is taken by value, so the coroutine's frame keeps the outcome alive across the
// wait. The app is a bare pointer and must outlive the task.
Task<void> sleep_then_record(App* app, std::shared_ptr<Outcome> outcome) {
    const auto start = std::chrono::steady_clock::now();
    co_await app->timer(30ms);
    // The cast drops the fraction: 30.9 ms counts as 30 and passes the test's check, 29.9 ms
    // counts as 29 and fails it.
    outcome->waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    outcome->thread = std::this_thread::get_id();
    outcome->done = true;
}

TEST(Tasks, ATimerResumesTheTaskOnTheUiThread) {
    App app;
    auto outcome = std::make_shared<Outcome>();
    app.spawn(sleep_then_record(&app, outcome));
    EXPECT_FALSE(outcome->done) << "a spawned task starts on a later turn of the event loop";
    ASSERT_TRUE(run_until([&] { return outcome->done; }));
    EXPECT_EQ(outcome->thread, std::this_thread::get_id());
    EXPECT_GE(outcome->waited.count(), 30);
}

// Owns the receiver for as long as it runs. The loop ends when recv() yields no value, which
// happens here once the producer's sender is gone and the queue is empty.
Task<void> drain(Receiver<int> receiver, std::shared_ptr<Outcome> outcome) {
    while (auto value = co_await receiver.recv()) {
        outcome->values.push_back(*value);
        EXPECT_EQ(std::this_thread::get_id(), outcome->thread);
        // Whatever queued up meanwhile comes without waiting again.
        while (auto more = receiver.try_recv()) {
            outcome->values.push_back(*more);
        }
    }
    outcome->done = true;
}

TEST(Tasks, AChannelWakesTheUiThreadWhenAnotherThreadSends) {
    App app;
    auto outcome = std::make_shared<Outcome>();
    outcome->thread = std::this_thread::get_id();
    auto [sender, receiver] = channel<int>();
    app.spawn(drain(std::move(receiver), outcome));
    // The sender has to be moved, not copied: a second live sender left in this scope would keep
    // the channel open, and drain would never set done.
    std::thread producer([sender = std::move(sender)]() mutable {
        for (int i = 1; i <= 50; ++i) {
            sender.send(i);
            // Pausing after every tenth value sends the 50 in bursts, giving drain a chance both
            // to wait in recv() and to pick up queued values with try_recv().
            if (i % 10 == 0) {
                std::this_thread::sleep_for(2ms);
            }
        }
    });
    ASSERT_TRUE(run_until([&] { return outcome->done; }));
    producer.join();
    ASSERT_EQ(outcome->values.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(outcome->values[static_cast<std::size_t>(i)], i + 1);
    }
}

TEST(Tasks, SendingToADroppedReceiverFails) {
    auto [sender, receiver] = channel<int>();
    // Succeeds although nobody is receiving yet: a send only needs the receiver to exist.
    EXPECT_TRUE(sender.send(1));
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(2));
}

// The last sender, going after the receiver, takes the channel's state with it; it must not touch
// the state's mutex afterwards (a memory checker sees it when it does).
TEST(Tasks, TheLastSenderGoingAfterTheReceiverReleasesTheChannelCleanly) {
    for (int round = 0; round < 100; ++round) {
        auto [sender, receiver] = channel<std::string>();
        // The receiver and the first sender are each moved into a block and destroyed there, so
        // this copy is the last end left when the round finishes. The "queued" text is never
        // received.
        Sender<std::string> second = sender;
        EXPECT_TRUE(second.send("queued"));
        { auto gone = std::move(receiver); }
        { auto first = std::move(sender); }
        EXPECT_FALSE(second.send("late"));
    }
}

// Only the lambda runs on the worker. Everything after the co_await is back on the UI thread,
// which the recorded thread id proves.
Task<void> ask_worker(App* app, std::shared_ptr<Outcome> outcome) {
    outcome->worker = co_await app->background_executor().run(
        [] { return base::current_thread_name().value_or(""); });
    outcome->thread = std::this_thread::get_id();
    outcome->done = true;
}

TEST(Tasks, BackgroundWorkRunsOnANamedThreadAndResumesOnTheUiThread) {
    App app;
    auto outcome = std::make_shared<Outcome>();
    app.spawn(ask_worker(&app, outcome));
    ASSERT_TRUE(run_until([&] { return outcome->done; }));
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix. A thread without a name gives an empty string and fails here.
    EXPECT_EQ(outcome->worker.rfind("korvan-ui-background-", 0), 0u) << outcome->worker;
    EXPECT_EQ(outcome->thread, std::this_thread::get_id());
}

struct Ticker {
    int ticks = 0;
};

// Holds the ticker only weakly, so the loop does not keep it alive. The first update that fails,
// whether the entity or the app is gone, ends the task.
Task<void> tick(WeakEntity<Ticker> ticker, AsyncApp cx, std::shared_ptr<Outcome> outcome) {
    for (;;) {
        co_await cx.timer(5ms);
        auto result = ticker.update(cx, [](Ticker& t, Context<Ticker>&) { ++t.ticks; });
        if (!result) {
            outcome->done = true;
            co_return;
        }
    }
}

TEST(Tasks, AViewTaskEndsTheFirstTimeItFindsTheViewGone) {
    App app;
    auto outcome = std::make_shared<Outcome>();
    std::optional<Entity<Ticker>> ticker = app.new_entity<Ticker>([&](Context<Ticker>& cx) {
        // The lambda is no coroutine itself; it passes its arguments on to tick, whose frame then
        // owns them.
        cx.spawn(
            [](WeakEntity<Ticker> self, AsyncApp async, std::shared_ptr<Outcome> o) {
                return tick(std::move(self), std::move(async), std::move(o));
            },
            outcome);
        return Ticker{};
    });
    // Waiting for three ticks shows that the task reaches a live entity over and over, so that its
    // end below can only come from the release.
    ASSERT_TRUE(run_until([&] { return ticker->read(app).ticks >= 3; }));
    ticker.reset();
    ASSERT_TRUE(run_until([&] { return outcome->done; }));
}

} // namespace
} // namespace korvan::ui
