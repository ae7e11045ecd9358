#pragma once

// Test helpers that look at this process from the outside: its open descriptors and the
// processes it started, as /proc shows them. Cleanup in the code under test runs on background
// threads, so checks wait for a condition with a generous bound.

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace korvan::test {

inline std::set<int> open_descriptors() {
    std::set<int> result;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return result;
    }
    int own = ::dirfd(folder);
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') {
            int fd = std::stoi(entry->d_name);
            if (fd != own) {
                result.insert(fd);
            }
        }
    }
    ::closedir(folder);
    return result;
}

struct ProcessInfo {
    pid_t pid = 0;
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
};

// The whole of a small /proc file, or nothing once the process is gone (a read then fails with
// ESRCH, which iostreams would throw for).
inline std::optional<std::string> read_proc_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    if (count < 0) {
        return std::nullopt;
    }
    return text;
}

inline std::optional<ProcessInfo> process_info(pid_t pid) {
    auto file = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!file) {
        return std::nullopt;
    }
    const std::string& text = *file;
    // The command name is in parentheses and may hold spaces; the fields after it are plain.
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream rest(text.substr(close + 1));
    ProcessInfo info;
    info.pid = pid;
    rest >> info.state >> info.parent >> info.group >> info.session;
    if (!rest) {
        return std::nullopt;
    }
    return info;
}

inline std::vector<ProcessInfo> all_processes() {
    std::vector<ProcessInfo> result;
    DIR* folder = ::opendir("/proc");
    if (folder == nullptr) {
        return result;
    }
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') {
            if (auto info = process_info(std::stoi(entry->d_name))) {
                result.push_back(*info);
            }
        }
    }
    ::closedir(folder);
    return result;
}

// This process's children, zombies included.
inline std::vector<ProcessInfo> children() {
    std::vector<ProcessInfo> result;
    for (const auto& info : all_processes()) {
        if (info.parent == ::getpid()) {
            result.push_back(info);
        }
    }
    return result;
}

// Processes still in the session that `leader` started.
inline std::vector<ProcessInfo> session_members(pid_t leader) {
    std::vector<ProcessInfo> result;
    for (const auto& info : all_processes()) {
        if (info.session == leader) {
            result.push_back(info);
        }
    }
    return result;
}

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace korvan::test
