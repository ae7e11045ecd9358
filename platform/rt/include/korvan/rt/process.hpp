#pragma once

// Child processes started without a shell: the program is looked up on PATH when its name has no
// slash, the arguments are passed as they are, the environment and working directory are
// inherited, and every signal disposition is reset to the default in the child. Waiting for the
// exit and reading an output pipe are asynchronous, so no runtime thread blocks on the child.
// A child that still runs when its handle is dropped is killed (SIGKILL) and reaped.

#include <korvan/rt/wait.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <system_error>
#include <vector>

namespace korvan::rt {

// Where a standard stream of the child goes.
enum class Stdio { Null, Inherit, Pipe };

struct Command {
    std::string program = {};
    std::vector<std::string> args = {};
    Stdio input = Stdio::Null; // Pipe is not offered for input
    Stdio output = Stdio::Pipe;
    Stdio error = Stdio::Null;
};

struct ExitStatus {
    std::optional<int> code;   // the exit code, when the child exited
    std::optional<int> signal; // the signal that ended it otherwise
    bool success() const noexcept { return code == 0; }
};

// The read end of a pipe from the child.
class PipeReader {
public:
    PipeReader(PipeReader&&) noexcept = default;
    PipeReader& operator=(PipeReader&&) noexcept = default;

    // Reads what is available, at most `buffer.size()` bytes; 0 means the child closed its end.
    asio::awaitable<std::expected<std::size_t, std::error_code>>
    read_some(std::span<std::uint8_t> buffer);
    void close() noexcept;

private:
    friend class ChildProcess;
    explicit PipeReader(asio::posix::stream_descriptor descriptor)
        : descriptor_(std::move(descriptor)) {}
    asio::posix::stream_descriptor descriptor_;
};

class ChildProcess {
public:
    // Starts the child; the error is the operating system's (for example a program not found).
    static std::expected<ChildProcess, std::error_code> spawn(const Executor& executor,
                                                              const Command& command);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    pid_t id() const noexcept { return pid_; }
    std::optional<PipeReader> take_stdout() { return std::exchange(stdout_, std::nullopt); }
    std::optional<PipeReader> take_stderr() { return std::exchange(stderr_, std::nullopt); }

    // Waits for the child to exit and reaps it. The child must outlive the wait.
    asio::awaitable<std::expected<ExitStatus, std::error_code>> wait();
    // Sends SIGKILL; does nothing once the child has been reaped.
    std::error_code kill() noexcept;

private:
    ChildProcess(pid_t pid, asio::posix::stream_descriptor exit_descriptor);
    void kill_and_reap() noexcept;

    pid_t pid_ = -1;
    bool reaped_ = false;
    std::optional<ExitStatus> status_;
    asio::posix::stream_descriptor exit_descriptor_; // a pidfd: readable once the child exited
    std::optional<PipeReader> stdout_;
    std::optional<PipeReader> stderr_;
};

} // namespace korvan::rt
