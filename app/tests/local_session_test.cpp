/*
 * Runs a live shell in a spawned session and drives it as a user would: keys go in through the
 * session's core, output is written to its terminal, and the checks read the screen back. Nothing
 * else here moves output to the terminal, so a wait on the screen or the reported folder has to go
 * through pump_until. Child processes and descriptors are compared once the session has gone out
 * of scope, so anything it leaves behind fails the test.
 */
#include "process_check.hpp"
#include "scoped_environment.hpp"

#include <korvan/app/cwd.hpp>
#include <korvan/app/local_pty.hpp>
#include <korvan/test/test_folder.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace korvan::app {
namespace {

using namespace std::chrono_literals;

// Feeds the shell's output to the terminal, as the view's output task does, until `done` holds
// or the bound runs out.
bool pump_until(SpawnedLocalSession& session, const std::function<bool()>& done,
                std::chrono::milliseconds bound = 20s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the clock, so one that already holds succeeds without reading
    // any output.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // The short wait lets the condition and the deadline be looked at again while the shell is
        // silent. Whatever queued up behind the chunk goes into the same write, in order.
        if (auto chunk = session.output.receive(50ms)) {
            session.core.terminal().write(*chunk + session.output.take_all());
        }
    }
    return true;
}

// Compares whole lines: "hi" is not found in the echoed "PS ~> echo hi", only in the command's own
// output.
bool screen_has_line(SpawnedLocalSession& session, std::string_view text) {
    auto lines = session.core.screen_lines();
    return lines && std::any_of(lines->begin(), lines->end(),
                                [&](const std::string& line) { return line == text; });
}

TEST(LocalSession, DrivesALiveBashThroughTheTerminalObject) {
    // Taken before the session exists, as the baseline for the last check.
    auto descriptors = test::open_descriptors();
    test::TestFolder home;
    test::ScopedEnvironment environment;
    environment.set("USERPROFILE", std::nullopt);
    environment.set("HOME", home.text());
    environment.set("KORVAN_SHELL", std::nullopt);
    {
        auto session = spawn_local_session();
        ASSERT_TRUE(session) << session.error().debug_string();
        EXPECT_EQ(session->core.grid_size(), (vt::GridSize{80, 24}));

        // The prompt hook reports the home folder before the first prompt.
        ASSERT_TRUE(pump_until(*session, [&] {
            auto url = session->core.terminal().pwd();
            return url && cwd_from_osc7(*url) == home.text();
        })) << "no working directory was reported";
        // Typed before readline has the terminal, the keys would be echoed by the kernel.
        ASSERT_TRUE(pump_until(*session, [&] { return screen_has_line(*session, "PS ~>"); }));

        for (const char* key : {"e", "c", "h", "o", "space", "h", "i", "enter"}) {
            ASSERT_TRUE(session->core.send_key(key)) << key;
        }
        EXPECT_TRUE(pump_until(*session, [&] { return screen_has_line(*session, "hi"); }));
        EXPECT_TRUE(screen_has_line(*session, "PS ~> echo hi"));

        for (const char* key : {"e", "x", "i", "t", "enter"}) {
            ASSERT_TRUE(session->core.send_key(key)) << key;
        }
        // Nothing is pumped during this wait, so the host has to report the end without its
        // remaining output being read here.
        EXPECT_TRUE(test::wait_until([&] { return session->host->is_closed(); }, 1s))
            << "the shell did not end within a second";
    }
    EXPECT_TRUE(test::wait_until([] { return test::children().empty(); }));
    EXPECT_TRUE(test::wait_until([&] { return test::open_descriptors() == descriptors; }));
}

} // namespace
} // namespace korvan::app
