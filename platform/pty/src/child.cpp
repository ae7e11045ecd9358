#include "fd.hpp"

#include <korvan/base/thread.hpp>
#include <korvan/pty/pty.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>

namespace korvan::pty {

using detail::UniqueFd;

namespace {

// How long a hung-up program gets before SIGTERM, and again before SIGKILL. A shell saves its
// history and exits within milliseconds of SIGHUP; one second leaves room on a loaded machine.
constexpr std::chrono::milliseconds hangup_grace{1000};

// Polls a child without a pidfd.
constexpr std::chrono::milliseconds poll_interval{10};

bool reap_now(pid_t pid) {
    while (true) {
        pid_t result = ::waitpid(pid, nullptr, WNOHANG);
        if (result == pid || (result < 0 && errno == ECHILD)) {
            return true;
        }
        if (result < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

void reap_blocking(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Waits until the child has ended (it is then a zombie) or the grace period is over.
bool wait_for_end(pid_t pid, int pidfd, std::chrono::milliseconds grace) {
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
            return errno == ECHILD;
        }
        if (info.si_pid != 0) {
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            return false;
        }
        if (pidfd >= 0) {
            pollfd ended{pidfd, POLLIN, 0};
            ::poll(&ended, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, poll_interval));
        }
    }
}

// Children still being hung up. At exit every one left is killed and reaped at once, so no
// program outlives this process because its grace period had not run out.
class Reaper {
public:
    static Reaper& instance() {
        // Never destroyed: reaper threads may still look here while the process exits.
        static Reaper* reaper = [] {
            auto* created = new Reaper;
            std::atexit([] { instance().finish_all(); });
            return created;
        }();
        return *reaper;
    }

    void adopt(pid_t pid, UniqueFd pidfd) {
        {
            std::lock_guard lock(mutex_);
            if (exiting_) {
                ::kill(-pid, SIGKILL);
                reap_blocking(pid);
                return;
            }
            pending_.insert(pid);
        }
        try {
            base::spawn_named_thread("pty-reaper", [this, pid, pidfd = std::move(pidfd)] {
                escalate(pid, pidfd.get());
            }).detach();
        } catch (const std::system_error&) {
            // Without a thread to wait out the grace period, end the program now.
            std::lock_guard lock(mutex_);
            pending_.erase(pid);
            ::kill(-pid, SIGKILL);
            reap_blocking(pid);
        }
    }

private:
    void escalate(pid_t pid, int pidfd) {
        for (int signal_number : {SIGTERM, SIGKILL}) {
            if (wait_for_end(pid, pidfd, hangup_grace)) {
                break;
            }
            std::lock_guard lock(mutex_);
            if (!pending_.contains(pid)) {
                return;
            }
            ::kill(-pid, signal_number);
        }
        std::lock_guard lock(mutex_);
        if (pending_.erase(pid) != 0) {
            reap_blocking(pid);
        }
    }

    void finish_all() {
        std::lock_guard lock(mutex_);
        exiting_ = true;
        for (pid_t pid : pending_) {
            ::kill(-pid, SIGKILL);
            reap_blocking(pid);
        }
        pending_.clear();
    }

    std::mutex mutex_;
    bool exiting_ = false;
    std::set<pid_t> pending_;
};

} // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)),
      gone_(other.gone_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        gone_ = other.gone_;
    }
    return *this;
}

Child::~Child() {
    release();
}

std::expected<std::optional<ExitStatus>, PtyError> Child::try_wait() {
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place until release.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == ECHILD) {
            gone_ = true;
        }
        return std::unexpected(PtyError("waitid", errno));
    }
    if (info.si_pid == 0) {
        return std::nullopt;
    }
    if (info.si_code == CLD_EXITED) {
        return ExitStatus{info.si_status, 0};
    }
    return ExitStatus{0, info.si_status};
}

void Child::release() noexcept {
    if (pid_ <= 0) {
        return;
    }
    pid_t pid = std::exchange(pid_, -1);
    UniqueFd pidfd(std::exchange(pidfd_, -1));
    if (gone_) {
        return;
    }
    // The child leads its own session and process group, so -pid reaches it and the jobs it
    // left in that group; SIGCONT wakes the stopped ones so they see the hang-up.
    ::kill(-pid, SIGHUP);
    ::kill(-pid, SIGCONT);
    if (reap_now(pid)) {
        return;
    }
    Reaper::instance().adopt(pid, std::move(pidfd));
}

} // namespace korvan::pty
