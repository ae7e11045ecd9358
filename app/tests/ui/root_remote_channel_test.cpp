// The sink that carries a session's updates to a pane's view: bounded without losing output.

#include <korvan/app/ui/root_remote.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace korvan::app {
namespace {

TEST(PaneUpdateChannel, AFastMacWaitsForTheViewAndNothingIsDropped) {
    auto [sender, receiver] = ui::channel<RemotePaneUpdate>();
    // The bound of 4 counts outputs the receiver has not taken yet, so the fifth call blocks until
    // one is received.
    const PaneUpdateSink sink = pane_host_channel_hook(std::move(sender), 4);
    std::atomic<int> sent{0};
    std::thread pump([&] {
        for (int n = 0; n < 50; ++n) {
            EXPECT_TRUE((*sink)(RemotePaneUpdate::Output{std::to_string(n)}));
            // Counted only after the sink returns, so the call that is blocked is not included.
            ++sent;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The pump stopped at the bound; the session's own updates still go through.
    EXPECT_EQ(sent.load(), 4);
    // Nothing has been received yet, so a status that counted against the bound would block this
    // thread, the only one that receives.
    EXPECT_TRUE((*sink)(RemotePaneUpdate::Status{}));
    std::vector<std::string> received;
    bool status_seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The status was queued before the first receive, ahead of outputs 4 to 49, so stopping at 50
    // outputs does not miss it.
    while (received.size() < 50 && std::chrono::steady_clock::now() < deadline) {
        if (auto update = receiver.try_recv()) {
            if (const auto* output = update->get<RemotePaneUpdate::Output>()) {
                received.push_back(output->bytes);
            } else {
                status_seen = true;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    pump.join();
    ASSERT_EQ(received.size(), 50U);
    for (int n = 0; n < 50; ++n) {
        EXPECT_EQ(received[static_cast<std::size_t>(n)], std::to_string(n));
    }
    EXPECT_TRUE(status_seen);
}

TEST(PaneUpdateChannel, AGoneViewReleasesAWaitingPump) {
    auto [sender, receiver] = ui::channel<RemotePaneUpdate>();
    const PaneUpdateSink sink = pane_host_channel_hook(std::move(sender), 1);
    EXPECT_TRUE((*sink)(RemotePaneUpdate::Output{"a"}));
    // Starts true so that only a refusal from the sink can make the final check pass.
    std::atomic<bool> answer{true};
    std::thread pump([&] { answer = (*sink)(RemotePaneUpdate::Output{"b"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    { auto gone = std::move(receiver); }
    pump.join();
    EXPECT_FALSE(answer.load());
}

} // namespace
} // namespace korvan::app
