/*
 * Checks the bounded byte channel between a shell's output and its reader: when a send waits, what
 * each end sees when the other goes, when the wake callback runs, and how small sends are joined.
 * A send that is expected to block runs in a std::async task, so the test thread stays free to
 * drain or release the receiver. An end is closed by moving it into a scoped object that is
 * destroyed at once.
 */
#include <korvan/app/output_channel.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

namespace korvan::app {
namespace {

using namespace std::chrono_literals;

TEST(OutputChannel, ASenderWaitsWhileTheChannelIsFull) {
    auto [sender, receiver] = make_output_channel(10);
    ASSERT_TRUE(sender.send("0123456789"));
    auto blocked = std::async(std::launch::async, [&] { return sender.send("abc"); });
    // The timeout shows that the send is still waiting: 10 of 10 bytes are queued.
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    // Taking the queue makes the room that lets the blocked send finish.
    EXPECT_EQ(receiver.take_all(), "0123456789");
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(blocked.get());
    EXPECT_EQ(receiver.queued_bytes(), 3u);
    // Below the capacity any chunk is taken whole, so the channel holds at most capacity plus
    // one chunk.
    ASSERT_TRUE(sender.send(std::string(100, 'x')));
    // 3 queued bytes are below the capacity of 10, so all 100 are accepted: 3 + 100 = 103.
    EXPECT_EQ(receiver.queued_bytes(), 103u);
}

TEST(OutputChannel, ReleasingTheReceiverFailsSendsAndWakesAWaitingSender) {
    auto [sender, receiver] = make_output_channel(4);
    ASSERT_TRUE(sender.send("full"));
    auto blocked = std::async(std::launch::async, [&] { return sender.send("more"); });
    // The sender has to be waiting already when the receiver goes, or only the plain failing send
    // would be tested.
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    { OutputReceiver released = std::move(receiver); }
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
    EXPECT_FALSE(sender.send("again"));
}

// The receiver going last takes the channel's state with it; it must not touch the state's lock
// afterwards (a memory checker sees it when it does).
TEST(OutputChannel, TheReceiverGoingAfterTheSenderReleasesTheChannelCleanly) {
    for (int round = 0; round < 100; ++round) {
        auto [sender, receiver] = make_output_channel(16);
        ASSERT_TRUE(sender.send("queued"));
        { OutputSender gone = std::move(sender); }
        EXPECT_FALSE(receiver.is_closed()); // "queued" is still there
        { OutputReceiver last = std::move(receiver); }
    }
}

TEST(OutputChannel, TheReceiverTakesWhatIsQueuedBeforeItSeesTheEnd) {
    auto [sender, receiver] = make_output_channel();
    std::atomic<int> wakes = 0;
    // The count rises when a send finds the queue empty and when the sender closes: "a" makes it
    // 1, "b\n" joins the waiting batch, "c" makes it 2 and the close 3.
    receiver.set_wake([&] { ++wakes; });
    ASSERT_TRUE(sender.send("a"));
    ASSERT_TRUE(sender.send("b\n"));
    EXPECT_EQ(wakes, 1) << "one wake per batch, not per chunk";
    EXPECT_EQ(receiver.take_all(), "ab\n");
    EXPECT_EQ(receiver.take_all(), "");
    ASSERT_TRUE(sender.send("c"));
    EXPECT_EQ(wakes, 2);
    { OutputSender released = std::move(sender); }
    EXPECT_EQ(wakes, 3) << "closing wakes the receiver too";
    EXPECT_FALSE(receiver.is_closed()) << "a chunk is still queued";
    // The queued chunk outlives its sender; the channel counts as closed only once this is taken.
    EXPECT_EQ(receiver.receive(1s), "c");
    EXPECT_TRUE(receiver.is_closed());
    EXPECT_EQ(receiver.receive(10s), std::nullopt) << "a closed channel does not wait";
}

TEST(OutputChannel, HasOutputFollowsTheQueueAndTheEnd) {
    auto [sender, receiver] = make_output_channel();
    EXPECT_FALSE(receiver.has_output());
    ASSERT_TRUE(sender.send("echo"));
    EXPECT_TRUE(receiver.has_output());
    EXPECT_EQ(receiver.take_all(), "echo");
    EXPECT_FALSE(receiver.has_output()) << "taken";
    ASSERT_TRUE(sender.send("x"));
    ASSERT_TRUE(sender.send(std::string(100 * 1024, 'y')));
    // A zero wait only polls. "x" comes back alone because the 100 KiB chunk behind it is too
    // large to be joined to it.
    EXPECT_EQ(receiver.receive(0ms), "x");
    EXPECT_TRUE(receiver.has_output()) << "a second chunk waits";
    EXPECT_TRUE(receiver.receive(0ms));
    EXPECT_FALSE(receiver.has_output()) << "received";
    { OutputSender gone = std::move(sender); }
    // The queue is empty here, so true means there is an end to notice, not bytes to read.
    EXPECT_TRUE(receiver.has_output()) << "the end";
}

TEST(OutputChannel, AFloodOfSmallSendsIsTakenInFewChunksInOrder) {
    // All sends run on this thread with nobody draining, so the default capacity must exceed the
    // 211290 bytes queued before "tail", or that send would wait forever.
    auto [sender, receiver] = make_output_channel();
    std::string sent;
    for (int i = 0; i < 20000; ++i) {
        // The pieces differ, so a lost or reordered one shows in the comparison. Together they
        // make 88890 digits and 20000 semicolons, 108890 bytes.
        const std::string piece = std::to_string(i) + ";";
        sent += piece;
        ASSERT_TRUE(sender.send(piece));
    }
    // Larger than a joined chunk, then a small send behind it.
    const std::string large(100 * 1024, 'L');
    ASSERT_TRUE(sender.send(large));
    ASSERT_TRUE(sender.send("tail"));
    sent += large + "tail";
    EXPECT_EQ(receiver.queued_bytes(), sent.size());

    std::string taken;
    int chunks = 0;
    // The sender is still alive, so the loop ends on an empty queue, not on a closed channel.
    while (auto chunk = receiver.receive(0ms)) {
        taken += *chunk;
        ++chunks;
    }
    EXPECT_EQ(taken, sent);
    // The large chunk and the tail take one each, which leaves at most two for the 20000 small
    // sends.
    EXPECT_LE(chunks, 4) << "about 107 KB of small sends, the large one, the tail";
    EXPECT_EQ(receiver.queued_bytes(), 0u);
}

} // namespace
} // namespace korvan::app
