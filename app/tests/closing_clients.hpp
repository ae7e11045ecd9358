#pragma once

// For test programs that drop remote clients: a client closes on a thread of its own, and the
// program must not end under it. Register once per program:
//     ::testing::AddGlobalTestEnvironment(new korvan::app::testing::ClosingClientsFinish);

#include <korvan/remote/client.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace korvan::app::testing {

class ClosingClientsFinish : public ::testing::Environment {
public:
    void TearDown() override {
        EXPECT_TRUE(remote::wait_for_closing_clients(std::chrono::seconds(10)));
    }
};

} // namespace korvan::app::testing
