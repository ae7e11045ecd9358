/*
 * Runs real programs as child processes and checks what they print, how they end and what becomes
 * of them when they are killed or abandoned. The coroutines spawn, read and wait; they hand plain
 * values back through block_on, so the assertions stay on the test's thread. Both tests use a
 * single worker thread and need printf, sh, cat and sleep on the machine.
 */
#include <korvan/rt/process.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/rt/select.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace korvan::rt {
namespace {

using namespace std::chrono_literals;

struct Run {
    std::string output;
    std::expected<ExitStatus, std::error_code> status;
};

asio::awaitable<std::expected<Run, std::error_code>> run(Command command) {
    auto child = ChildProcess::spawn(co_await asio::this_coro::executor, command);
    if (!child) {
        co_return std::unexpected(child.error());
    }
    Run result;
    if (auto pipe = child->take_stdout()) {
        std::array<std::uint8_t, 64> buffer{};
        for (;;) {
            // A read error and a count of zero, the end of the stream, both finish the loop.
            // Output longer than the 64-byte buffer is gathered over several reads.
            auto count = co_await pipe->read_some(buffer);
            if (!count || *count == 0) {
                break;
            }
            result.output.append(reinterpret_cast<const char*>(buffer.data()), *count);
        }
    }
    // Waits only after draining the pipe: a child whose output fills the pipe blocks until someone
    // reads, so waiting first could hang.
    result.status = co_await child->wait();
    co_return result;
}

TEST(Process, ReadsTheOutputAndTheExitStatus) {
    auto runtime = Runtime::start({.worker_threads = 1}).value();
    struct Case {
        Command command;
        std::string output;
        std::optional<int> code;
    };
    // The first case shows that arguments arrive as given: the space and $HOME are neither split
    // nor expanded. The second expects only "out\n", so stderr must stay out of the output.
    const std::vector<Case> cases = {
        {{.program = "printf", .args = {"%s|%s", "two words", "$HOME"}}, "two words|$HOME", 0},
        {{.program = "sh", .args = {"-c", "echo out; echo err >&2; exit 3"}}, "out\n", 3},
        // stdin is the null device: cat ends at once.
        {{.program = "cat", .args = {}}, "", 0},
    };
    for (const auto& entry : cases) {
        auto result = runtime.block_on(run(entry.command), 10s).value();
        ASSERT_TRUE(result) << entry.command.program;
        EXPECT_EQ(result->output, entry.output);
        ASSERT_TRUE(result->status);
        EXPECT_EQ(result->status->code, entry.code);
    }
    auto missing = runtime.block_on(run({.program = "/nonexistent/program", .args = {}})).value();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

Command sleeper() {
    return Command{.program = "sleep", .args = {"30"}, .output = Stdio::Null};
}

asio::awaitable<std::optional<int>> kill_a_sleeper(Command command) {
    auto child = ChildProcess::spawn(co_await asio::this_coro::executor, command).value();
    auto early = co_await timeout(Clock::system(), 20ms, child.wait());
    // A wait that ends within 20 ms means the 30 s sleep did not run, and nullopt makes the test
    // fail. Otherwise the abandoned wait must leave the child fit to be waited for again.
    if (early) {
        co_return std::nullopt;
    }
    child.kill();
    auto status = co_await child.wait();
    co_return status ? status->signal : std::nullopt;
}

asio::awaitable<pid_t> start_and_drop(Command command) {
    auto child = ChildProcess::spawn(co_await asio::this_coro::executor, command).value();
    // Only the id leaves: child is destroyed with this frame, and that drop is what has to end the
    // process.
    co_return child.id();
}

TEST(Process, AKilledChildReportsItsSignalAndADroppedOneIsKilled) {
    auto runtime = Runtime::start({.worker_threads = 1}).value();
    EXPECT_EQ(runtime.block_on(kill_a_sleeper(sleeper()), 10s).value(),
              std::optional<int>(SIGKILL));

    const pid_t pid = runtime.block_on(start_and_drop(sleeper())).value();
    // Reaped, at once or by the reaper thread: the pid no longer names a process of ours.
    for (int attempt = 0; attempt < 400 && ::kill(pid, 0) == 0; ++attempt) {
        // 400 rounds of 5 ms allow about two seconds. Signal 0 delivers nothing and only asks
        // whether the pid exists.
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(::kill(pid, 0), 0);
}

} // namespace
} // namespace korvan::rt
