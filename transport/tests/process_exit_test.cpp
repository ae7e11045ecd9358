#include "../src/wire/crypto.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace korvan::transport::detail {
namespace {

// A reconnecting relay connection or a client that is still closing can be drawing randomness on
// a transport thread while the program returns from main. Exit must not free OpenSSL's state
// under such a thread: the program would crash after it had finished its work.
TEST(ProcessExit, ThreadsStillUsingCryptoWhileTheProgramExitsDoNotCrashIt) {
    for (int round = 0; round < 20; ++round) {
        EXPECT_EXIT(
            {
                for (int i = 0; i < 4; ++i) {
                    std::thread([] {
                        std::array<std::uint8_t, 32> bytes{};
                        for (;;) {
                            (void)random_bytes(bytes);
                        }
                    }).detach();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

} // namespace
} // namespace korvan::transport::detail
