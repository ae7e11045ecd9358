#include "fd.hpp"

#include <korvan/pty/pty.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvan::pty {

using detail::UniqueFd;

namespace {

// What the child was doing when it failed; sent to the parent through the report pipe.
enum class Stage : int { setsid, controlling_terminal, standard_streams, chdir, exec };

struct Report {
    Stage stage;
    int error_number;
};

std::string stage_operation(Stage stage, const Command& command) {
    switch (stage) {
    case Stage::setsid:
        return "setsid";
    case Stage::controlling_terminal:
        return "TIOCSCTTY";
    case Stage::standard_streams:
        return "dup2";
    case Stage::chdir:
        return fmt::format("chdir {}", command.cwd.value_or(""));
    case Stage::exec:
        break;
    }
    return fmt::format("exec {}", command.program);
}

// This process's environment with the command's settings on top, as NAME=value strings.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& settings) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        if (!settings.contains(std::string(name))) {
            entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : settings) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The files execvp would try, in order: the program itself when it names a path, else each
// folder of PATH (glibc's default when PATH is unset) joined with it. Built before fork so the
// child only calls execve.
std::vector<std::string> exec_candidates(const std::string& program,
                                         const std::vector<std::string>& environment) {
    if (program.find('/') != std::string::npos || program.empty()) {
        return {program};
    }
    std::string_view path = "/bin:/usr/bin";
    for (const auto& entry : environment) {
        if (entry.starts_with("PATH=")) {
            path = std::string_view(entry).substr(5);
        }
    }
    std::vector<std::string> candidates;
    while (true) {
        std::size_t colon = path.find(':');
        std::string_view folder = path.substr(0, colon);
        candidates.push_back(folder.empty() ? program : fmt::format("{}/{}", folder, program));
        if (colon == std::string_view::npos) {
            break;
        }
        path.remove_prefix(colon + 1);
    }
    return candidates;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& text : strings) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Keeps a descriptor out of 0..2 so that placing the standard streams cannot close it.
int above_standard_streams(int fd) {
    if (fd > STDERR_FILENO) {
        return fd;
    }
    return ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

// The kernel's sigaction record (x86-64 and the other architectures with a restorer field).
struct KernelSigaction {
    void (*handler)(int) = SIG_DFL;
    unsigned long flags = 0;
    void (*restorer)() = nullptr;
    std::uint64_t mask = 0;
};
constexpr int kernel_signal_count = 64;

[[noreturn]] void fail_in_child(int report_fd, Stage stage, int error_number) {
    Report report{stage, error_number};
    [[maybe_unused]] ssize_t written = ::write(report_fd, &report, sizeof report);
    ::_exit(127);
}

// Runs between fork and exec: async-signal-safe calls only, on data prepared by the parent.
[[noreturn]] void run_child(int slave, int report_fd, const char* cwd,
                            const std::vector<std::string>& candidates, char* const* argv,
                            char* const* envp) {
    // The raw call, because glibc refuses to touch the two real-time signals it keeps for
    // itself; an ignored one inherited from this process's parent would reach the shell.
    KernelSigaction default_action{};
    for (int signal_number = 1; signal_number <= kernel_signal_count; ++signal_number) {
        // SIGKILL and SIGSTOP refuse; nothing else can fail here.
        ::syscall(SYS_rt_sigaction, signal_number, &default_action, nullptr,
                  kernel_signal_count / 8);
    }
    sigset_t nothing;
    sigemptyset(&nothing);
    ::sigprocmask(SIG_SETMASK, &nothing, nullptr);

    report_fd = above_standard_streams(report_fd);
    slave = above_standard_streams(slave);
    if (::setsid() < 0) {
        fail_in_child(report_fd, Stage::setsid, errno);
    }
    if (::ioctl(slave, TIOCSCTTY, 0) < 0) {
        fail_in_child(report_fd, Stage::controlling_terminal, errno);
    }
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::dup2(slave, stream) < 0) {
            fail_in_child(report_fd, Stage::standard_streams, errno);
        }
    }
    // Descriptors that other code of this process opened without O_CLOEXEC stay out of the
    // shell too. Kernels without close_range leave them as they are.
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    if (cwd != nullptr && ::chdir(cwd) < 0) {
        fail_in_child(report_fd, Stage::chdir, errno);
    }
    // execvp's rules: a folder where the file is missing moves on; a permission failure is
    // remembered and reported when nothing else worked.
    int error_number = ENOENT;
    bool denied = false;
    for (const auto& candidate : candidates) {
        ::execve(candidate.c_str(), argv, envp);
        error_number = errno;
        if (error_number == EACCES) {
            denied = true;
        } else if (error_number != ENOENT && error_number != ENOTDIR && error_number != ESTALE &&
                   error_number != ENODEV && error_number != ETIMEDOUT) {
            break;
        }
    }
    fail_in_child(report_fd, Stage::exec, denied ? EACCES : error_number);
}

} // namespace

std::expected<Child, PtyError> spawn(PtySlave slave_end, const Command& command) {
    PtySlave slave = std::move(slave_end); // released when this returns, either way

    std::vector<std::string> environment = child_environment(command.env);
    std::vector<std::string> candidates = exec_candidates(command.program, environment);
    std::vector<std::string> arguments{command.program};
    arguments.insert(arguments.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);
    const char* cwd = command.cwd ? command.cwd->c_str() : nullptr;

    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) < 0) {
        return std::unexpected(PtyError("pipe2", errno));
    }
    UniqueFd report_read(report_pipe[0]);
    UniqueFd report_write(report_pipe[1]);

    // Signals stay blocked across fork so that no handler of this process runs in the child
    // before it has reset the dispositions.
    sigset_t everything;
    sigset_t previous;
    sigfillset(&everything);
    ::pthread_sigmask(SIG_SETMASK, &everything, &previous);
    pid_t pid = ::fork();
    if (pid == 0) {
        run_child(slave.fd(), report_write.get(), cwd, candidates, argv.data(), envp.data());
    }
    int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        return std::unexpected(PtyError("fork", fork_error));
    }
    report_write.reset();

    // The pipe closes on a successful exec; a report arrives when the child failed.
    Report report{};
    ssize_t received;
    do {
        received = ::read(report_read.get(), &report, sizeof report);
    } while (received < 0 && errno == EINTR);
    if (received == static_cast<ssize_t>(sizeof report)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(
            PtyError(stage_operation(report.stage, command), report.error_number));
    }
    // Called directly: this glibc's <sys/pidfd.h> lacks C linkage for C++. The descriptor is
    // close-on-exec; -1 on kernels without pidfds, where the reaper polls instead.
    return Child(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

} // namespace korvan::pty
