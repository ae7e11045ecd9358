#pragma once

// For test programs that drop remote clients: a client closes on a thread of its own, and the
// program must not end under it. Register once per program:
//     ::testing::AddGlobalTestEnvironment(new korvan::app::testing::ClosingClientsFinish);
// And the remote side's threads, to see that none is left.

#include <korvan/remote/client.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvan::app::testing {

class ClosingClientsFinish : public ::testing::Environment {
public:
    void TearDown() override {
        EXPECT_TRUE(remote::wait_for_closing_clients(std::chrono::seconds(10)));
    }
};

// The names of this process's threads, as the kernel keeps them (their first 15 bytes).
inline std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

// The threads of the remote side: sessions ("korvan-session-<machine>"), their jobs and the
// clients' close threads ("korvan-remote-<job>", "korvan-remote-close"), and the clients'
// runtime workers and blocking pools ("korvan-remote", "korvan-remote-blocking").
inline std::vector<std::string> remote_threads() {
    std::vector<std::string> remote;
    for (std::string& name : thread_names()) {
        if (name.starts_with("korvan-remote") || name.starts_with("korvan-session")) {
            remote.push_back(std::move(name));
        }
    }
    return remote;
}

} // namespace korvan::app::testing
