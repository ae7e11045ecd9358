/*
 * Checks the bounded and unbounded queues, the one-shot channel and the watch channel. Most tests
 * use a runtime without workers, so spawned tasks advance only while the test thread is inside
 * run_until_idle or block_on. That makes the interleaving deterministic: a test parks a task at a
 * chosen point, acts on the other end, then drives the runtime again.
 */
#include <korvan/rt/oneshot.hpp>
#include <korvan/rt/queue.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/rt/watch.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvan::rt {
namespace {

Runtime start_without_workers() {
    auto runtime = Runtime::start({.worker_threads = 0});
    EXPECT_TRUE(runtime);
    // Dereferencing gives an lvalue, so the runtime has to be moved out explicitly.
    return std::move(*runtime);
}

asio::awaitable<std::vector<int>> receive_all(Receiver<int> receiver) {
    std::vector<int> items;
    // Ends when recv reports that no item is left and no sender remains.
    while (auto item = co_await receiver.recv()) {
        items.push_back(*item);
    }
    co_return items;
}

asio::awaitable<void> send_each(Sender<int> sender, std::vector<int> items) {
    for (const int item : items) {
        (co_await sender.send(item)).value();
    }
}

TEST(Queue, DeliversWhatWasQueuedBeforeTheSendersWent) {
    auto runtime = start_without_workers();
    auto [sender, receiver] = bounded_queue<int>(2);
    spawn(runtime.handle(), send_each(sender, {1, 2, 3, 4, 5}));
    // Taken before the spawned task first runs. One of the two slots is gone, so the task can
    // queue 1 and then waits with 2.
    auto permit = sender.try_reserve().value();
    // From here only the task's copy and the permit keep the queue open, which is what lets
    // receive_all end later.
    sender = Sender<int>();
    runtime.run_until_idle();
    // The permit counts as a sender: the queue has not ended while it is held.
    EXPECT_EQ(receiver.try_recv(), 1);
    // The slot freed by that receive went to the waiting sender of 2, which has not run yet: an
    // item enters the queue when it is sent, so 99 comes first.
    permit.send(99);
    auto items = runtime.block_on(receive_all(std::move(receiver))).value();
    EXPECT_EQ(items, (std::vector<int>{99, 2, 3, 4, 5}));
}

TEST(Queue, OffersTellFullFromClosedAndNeverOvertakeWaitingSenders) {
    auto runtime = start_without_workers();
    auto [sender, receiver] = bounded_queue<int>(1);
    EXPECT_TRUE(sender.try_send(1));
    // Full rather than Closed: the receiver is alive and the only slot holds 1.
    EXPECT_EQ(sender.try_send(2), std::unexpected(TrySendError::Full));

    auto waiting = spawn(runtime.handle(), send_each(sender, {3}));
    runtime.run_until_idle();
    EXPECT_EQ(receiver.try_recv(), 1);
    // The freed slot went to the waiting sender, not to this offer.
    EXPECT_EQ(sender.try_send(4), std::unexpected(TrySendError::Full));
    // The task now uses the slot it was given, queues 3 and ends.
    runtime.run_until_idle();
    EXPECT_TRUE(waiting.is_finished());
    EXPECT_EQ(receiver.try_recv(), 3);
    EXPECT_EQ(receiver.try_recv(), std::unexpected(TryRecvError::Empty));

    // Closing: senders fail at once, a waiting one included; what is queued stays receivable.
    sender.try_send(5).value();
    // The sender is passed as a parameter and not captured: parameters are copied into the
    // coroutine frame, whereas captures would die with the temporary lambda.
    auto blocked = spawn(runtime.handle(), [](Sender<int> sender) -> asio::awaitable<bool> {
        co_return (co_await sender.send(6)).has_value();
    }(sender));
    runtime.run_until_idle();
    receiver.close();
    // The first value() unwraps the result of block_on, the second that of join; false is the
    // task's own answer, that its send failed.
    EXPECT_EQ(runtime.block_on(blocked.join()).value().value(), false);
    EXPECT_EQ(sender.try_send(7), std::unexpected(TrySendError::Closed));
    EXPECT_TRUE(sender.is_closed());
    EXPECT_EQ(receiver.try_recv(), 5);
    // After the last queued item the answer is Closed, where an open queue gave Empty.
    EXPECT_EQ(receiver.try_recv(), std::unexpected(TryRecvError::Closed));
}

TEST(Queue, ADroppedPermitPassesItsSlotOn) {
    auto runtime = start_without_workers();
    auto [sender, receiver] = bounded_queue<int>(1);
    auto permit = sender.try_reserve().value();
    auto waiting = spawn(runtime.handle(), send_each(sender, {8}));
    runtime.run_until_idle();
    EXPECT_FALSE(waiting.is_finished());
    // Assigning an empty permit destroys the reservation without sending, and the only slot goes
    // to the waiting task.
    permit = Permit<int>();
    runtime.run_until_idle();
    EXPECT_TRUE(waiting.is_finished());
    EXPECT_EQ(receiver.try_recv(), 8);
}

TEST(Queue, UnboundedSendsFromAnyThreadAndDropsItemsWithTheReceiver) {
    auto runtime = start_without_workers();
    auto [sender, receiver] = unbounded_queue<std::shared_ptr<int>>();
    auto item = std::make_shared<int>(1);
    std::thread([sender = sender, item] { sender.send(item).value(); }).join();
    EXPECT_EQ(receiver.size(), 1u);
    // One reference is the test's and one is in the queue; those of the thread ended with it.
    EXPECT_EQ(item.use_count(), 2);
    receiver = Receiver<std::shared_ptr<int>>();
    // Queued items are destroyed with the receiver, although a sender still exists.
    EXPECT_EQ(item.use_count(), 1);
    EXPECT_EQ(sender.send(item), std::unexpected(Closed{}));
}

asio::awaitable<std::expected<int, Closed>> receive_one(OneShotReceiver<int> receiver) {
    co_return co_await receiver.recv();
}

TEST(OneShot, DeliversTheValueOrReportsTheSenderGone) {
    auto runtime = start_without_workers();
    {
        auto [sender, receiver] = oneshot<int>();
        auto waiting = spawn(runtime.handle(), receive_one(std::move(receiver)));
        runtime.run_until_idle();
        EXPECT_TRUE(sender.send(4));
        // Here the task's own result is an expected, so the comparison is against that and not a
        // third unwrapping.
        EXPECT_EQ(runtime.block_on(waiting.join()).value().value(), 4);
    }
    {
        auto [sender, receiver] = oneshot<int>();
        auto waiting = spawn(runtime.handle(), receive_one(std::move(receiver)));
        runtime.run_until_idle();
        // Dropping the sender unsent must wake the receiver that is already waiting.
        sender = OneShotSender<int>();
        EXPECT_EQ(runtime.block_on(waiting.join()).value().value(), std::unexpected(Closed{}));
    }
    {
        auto [sender, receiver] = oneshot<int>();
        // Empty while the sender can still deliver.
        EXPECT_EQ(receiver.try_recv(), std::unexpected(TryRecvError::Empty));
        receiver = OneShotReceiver<int>();
        EXPECT_TRUE(sender.is_closed());
        EXPECT_EQ(sender.send(1), std::unexpected(Closed{}));
    }
}

asio::awaitable<std::vector<std::string>> watch_changes(WatchReceiver<std::string> receiver) {
    std::vector<std::string> seen;
    while (co_await receiver.changed()) {
        seen.push_back(receiver.borrow_and_update());
    }
    co_return seen;
}

TEST(Watch, ReportsTheLatestValueAndTheEndOfItsSenders) {
    auto runtime = start_without_workers();
    auto [sender, receiver] = watch<std::string>("start");
    auto fresh = sender.subscribe();
    // A new subscription counts the current value as seen.
    EXPECT_FALSE(fresh.has_changed());

    auto watching = spawn(runtime.handle(), watch_changes(std::move(receiver)));
    // Parks the watcher in changed(). The initial "start" counts as seen, so it does not appear in
    // the result.
    runtime.run_until_idle();
    sender.send("one").value();
    runtime.run_until_idle();
    // Two sends before the watcher runs: it sees only the latest.
    sender.send("two").value();
    EXPECT_EQ(sender.send_replace("three"), "two");
    runtime.run_until_idle();
    auto second = sender;
    sender = WatchSender<std::string>();
    runtime.run_until_idle();
    // One of two senders is gone, and the watcher must go on waiting until the last one leaves.
    EXPECT_FALSE(watching.is_finished());
    second = WatchSender<std::string>();
    EXPECT_EQ(runtime.block_on(watching.join()).value().value(),
              (std::vector<std::string>{"one", "three"}));

    // A value that was never read stays marked as changed, and readable, after the senders are
    // gone.
    EXPECT_TRUE(fresh.has_changed());
    EXPECT_TRUE(fresh.is_closed());
    EXPECT_EQ(fresh.borrow(), "three");
}

TEST(Watch, SendNeedsAReceiverAndSendReplaceDoesNot) {
    auto [sender, receiver] = watch(1);
    receiver = WatchReceiver<int>();
    EXPECT_EQ(sender.receiver_count(), 0u);
    EXPECT_EQ(sender.send(2), std::unexpected(Closed{}));
    // The failed send left the old value in place.
    EXPECT_EQ(sender.borrow(), 1);
    sender.send_replace(3);
    EXPECT_EQ(sender.borrow(), 3);
}

} // namespace
} // namespace korvan::rt
