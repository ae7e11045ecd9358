/*
 * Starts child programs, reads their output through pipes and waits for their exit without
 * blocking a runtime thread. `spawn` turns a Command into spawn actions, starts the program and
 * opens a pidfd, on which `wait` later suspends. A ChildProcess owns its child: destroying or
 * overwriting it kills a child not yet reaped. If that child does not exit at once, its pid goes
 * to one shared Reaper thread. Once `reaped_` is set the pid is not used again, since the system
 * may give the number to another process.
 */
#include <korvan/base/thread.hpp>
#include <korvan/rt/process.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvan::rt {

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// Reaps killed children whose exit did not come at once, so no zombie stays behind and no
// runtime thread blocks on one.
class Reaper {
public:
    static Reaper& instance() {
        // Never destroyed: its thread lives as long as the process.
        static Reaper* reaper = new Reaper();
        return *reaper;
    }

    void reap(pid_t pid) {
        std::lock_guard guard(lock_);
        pending_.push_back(pid);
        // The thread starts with the first pid, so a process that never needs it pays nothing.
        // `lock_` keeps two callers from starting it twice.
        if (!started_) {
            started_ = true;
            base::spawn_named_thread("korvan-reaper", [this] { run(); }).detach();
        }
        changed_.notify_one();
    }

private:
    void run() {
        std::unique_lock guard(lock_);
        for (;;) {
            changed_.wait(guard, [&] { return !pending_.empty(); });
            const pid_t pid = pending_.front();
            pending_.pop_front();
            // Released during the blocking wait, so `reap` can queue more pids while this child is
            // still exiting.
            guard.unlock();
            // Only an interrupted call is repeated. Any other failure, such as the child no longer
            // existing, ends the wait for this pid.
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            guard.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<pid_t> pending_;
    bool started_ = false;
};

// An exit with code 3 sets `code` to 3, and a death by SIGKILL sets `signal` to 9. The other field
// keeps its default.
ExitStatus decode_status(int status) {
    ExitStatus decoded;
    if (WIFEXITED(status)) {
        decoded.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        decoded.signal = WTERMSIG(status);
    }
    return decoded;
}

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Gives the child default signal handling and an empty signal mask. Ignored and blocked signals
// would otherwise carry over from this process into the new program.
class Attributes {
public:
    Attributes() {
        ::posix_spawnattr_init(&attributes_);
        sigset_t all;
        sigfillset(&all);
        sigset_t none;
        sigemptyset(&none);
        ::posix_spawnattr_setsigdefault(&attributes_, &all);
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~Attributes() { ::posix_spawnattr_destroy(&attributes_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// Owns both ends until they are handed on; -1 marks an end that is absent or given away. Closing
// the parent's write end matters after a successful start too: while it stays open, the reader
// never sees the end of the output.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    ~Pipe() {
        for (const int descriptor : {read_end, write_end}) {
            if (descriptor >= 0) {
                ::close(descriptor);
            }
        }
    }
};

// Connects one standard stream of the child; a pipe's write end is duplicated onto it (the dup
// clears close-on-exec for the child's copy only).
int arrange(FileActions& actions, int target, Stdio mode, Pipe& pipe) {
    switch (mode) {
    case Stdio::Inherit:
        return 0;
    case Stdio::Null:
        return ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                  target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Pipe: {
        int ends[2];
        // Close-on-exec is set in the same call as creation, so a program started from another
        // thread at that moment cannot inherit the ends.
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return errno;
        }
        // Stored before the next step can fail, so the Pipe closes both ends on that path as well.
        pipe.read_end = ends[0];
        pipe.write_end = ends[1];
        return ::posix_spawn_file_actions_adddup2(actions.get(), pipe.write_end, target);
    }
    }
    return EINVAL;
}

} // namespace

asio::awaitable<std::expected<std::size_t, std::error_code>>
PipeReader::read_some(std::span<std::uint8_t> buffer) {
    auto [error, count] = co_await descriptor_.async_read_some(
        asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
    // End of output is reported as a count of zero, not as an error.
    if (error == asio::error::eof) {
        co_return 0;
    }
    if (error) {
        co_return std::unexpected(std::error_code(error.value(), std::system_category()));
    }
    co_return count;
}

void PipeReader::close() noexcept {
    boost::system::error_code ignored;
    descriptor_.close(ignored);
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const Executor& executor,
                                                                 const Command& command) {
    // Only output can be piped; a piped input is refused before anything is created.
    if (command.input == Stdio::Pipe) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    FileActions actions;
    Attributes attributes;
    Pipe unused_input;
    Pipe output;
    Pipe error_output;
    // Spawn actions run in the order they are added. The pipe ends must be duplicated onto the
    // standard streams here, before the later action closes everything from descriptor 3 up.
    for (const auto& [target, mode, pipe] :
         {std::tuple<int, Stdio, Pipe*>{STDIN_FILENO, command.input, &unused_input},
          {STDOUT_FILENO, command.output, &output},
          {STDERR_FILENO, command.error, &error_output}}) {
        if (const int failure = arrange(actions, target, mode, *pipe); failure != 0) {
            return std::unexpected(std::error_code(failure, std::system_category()));
        }
    }

    // Descriptors of this process opened without close-on-exec (by a library, say) must not
    // reach the child: it gets its three standard ones and nothing else.
    if (const int failure = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
        failure != 0) {
        return std::unexpected(std::error_code(failure, std::system_category()));
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& argument : command.args) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    // The argument array has to end in a null pointer. Its strings still belong to `command`,
    // which outlives the call.
    argv.push_back(nullptr);

    pid_t pid = -1;
    // The spawn call returns its error number directly, so `errno` is not consulted here.
    if (const int failure = ::posix_spawnp(&pid, command.program.c_str(), actions.get(),
                                           attributes.get(), argv.data(), environ);
        failure != 0) {
        return std::unexpected(std::error_code(failure, std::system_category()));
    }
    // Opened right after the start: the child cannot have been reaped by us before.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Saved first, because the calls below may change `errno`. Without a pidfd the child could
        // not be awaited, so it is killed and left to the reaper.
        const auto failure = last_error();
        ::kill(pid, SIGKILL);
        Reaper::instance().reap(pid);
        return std::unexpected(failure);
    }
    // From here the child has an owner, so an exception while the readers are set up still kills
    // it.
    ChildProcess child(pid, asio::posix::stream_descriptor(executor, pidfd));
    // Exchanging the end for -1 moves ownership to the reader; otherwise the Pipe would close the
    // same descriptor again.
    if (output.read_end >= 0) {
        child.stdout_.emplace(PipeReader(
            asio::posix::stream_descriptor(executor, std::exchange(output.read_end, -1))));
    }
    if (error_output.read_end >= 0) {
        child.stderr_.emplace(PipeReader(
            asio::posix::stream_descriptor(executor, std::exchange(error_output.read_end, -1))));
    }
    return child;
}

ChildProcess::ChildProcess(pid_t pid, asio::posix::stream_descriptor exit_descriptor)
    : pid_(pid), exit_descriptor_(std::move(exit_descriptor)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(other.reaped_), status_(other.status_),
      exit_descriptor_(std::move(other.exit_descriptor_)), stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The old child is dealt with before its pid is overwritten, since nothing else here
        // remembers it.
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = other.reaped_;
        status_ = other.status_;
        exit_descriptor_ = std::move(other.exit_descriptor_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    kill_and_reap();
}

// Polls with WNOHANG and suspends on the pidfd while the child runs; the pidfd turns readable at
// exit, and the next round collects the status. A failed suspension returns its error and leaves
// the child unreaped, so `wait` can be called again. Later calls return the stored status.
asio::awaitable<std::expected<ExitStatus, std::error_code>> ChildProcess::wait() {
    while (!reaped_) {
        int status = 0;
        const pid_t result = ::waitpid(pid_, &status, WNOHANG);
        if (result == pid_) {
            reaped_ = true;
            status_ = decode_status(status);
            break;
        }
        if (result < 0 && errno != EINTR) {
            co_return std::unexpected(last_error());
        }
        if (result == 0) {
            auto [error] = co_await exit_descriptor_.async_wait(
                asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
            if (error) {
                co_return std::unexpected(std::error_code(error.value(), std::system_category()));
            }
        }
    }
    co_return *status_;
}

std::error_code ChildProcess::kill() noexcept {
    // Killing a child that is gone already counts as success.
    if (pid_ < 0 || reaped_) {
        return {};
    }
    if (::kill(pid_, SIGKILL) != 0) {
        return last_error();
    }
    return {};
}

void ChildProcess::kill_and_reap() noexcept {
    if (pid_ < 0 || reaped_) {
        return;
    }
    ::kill(pid_, SIGKILL);
    // The kill may not have taken effect yet, so this tries once without blocking and leaves the
    // rest to the reaper thread.
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
        Reaper::instance().reap(pid_);
    }
    reaped_ = true;
}

} // namespace korvan::rt
