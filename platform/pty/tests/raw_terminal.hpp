#pragma once

// Test helpers for a terminal whose slave end the test holds itself: raw, so that a full input
// buffer holds writes back instead of discarding them, and filled to the brim.

#include <korvan/pty/pty.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <termios.h>
#include <thread>

namespace korvan::test {

inline void make_raw(int slave) {
    termios modes{};
    ASSERT_EQ(::tcgetattr(slave, &modes), 0);
    ::cfmakeraw(&modes);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &modes), 0);
}

// Fills the terminal's input buffer through `writer` until it takes nothing more, not even a
// byte after a pause, while nobody reads the slave end. Answers how many bytes went in, all 'f'.
inline std::size_t fill_input(pty::PtyWriter& writer) {
    using namespace std::chrono_literals;
    constexpr std::size_t bound = 16 << 20;
    const std::string chunk(4096, 'f');
    std::size_t filled = 0;
    for (bool took = true; took && filled < bound;) {
        // The kernel moves input on to the line discipline a moment after the write, which can
        // make room again; the terminal is full once a pause frees none.
        std::this_thread::sleep_for(20ms);
        took = false;
        // Small writes may still fit in a buffer a larger one could not get.
        for (std::size_t size : {chunk.size(), std::size_t{256}, std::size_t{1}}) {
            while (true) {
                auto count = writer.try_write(std::string_view(chunk).substr(0, size));
                EXPECT_TRUE(count) << count.error().to_string();
                if (!count || *count == 0) {
                    break;
                }
                filled += *count;
                took = true;
            }
        }
    }
    EXPECT_LT(filled, bound) << "the terminal never filled";
    return filled;
}

} // namespace korvan::test
