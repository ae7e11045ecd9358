/*
 * Checks the environment lookups by setting real variables of the test process through
 * ScopedEnvironment, which restores them when each test ends. The cases cover raw against UTF-8
 * reading, the order of the home variables and the fallbacks of the device name.
 */
#include "scoped_environment.hpp"

#include <korvan/base/utf8.hpp>
#include <korvan/os/environment.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvan::os {
namespace {

TEST(Environment, ValuesAreReadAsSetAndTextOnlyWhenValidUtf8) {
    test::ScopedEnvironment environment;
    environment.set("KORVAN_OS_TEST", "  raw value ");
    EXPECT_EQ(env_var("KORVAN_OS_TEST"), "  raw value ");
    EXPECT_EQ(env_text("KORVAN_OS_TEST"), "  raw value ");
    // 0xC3 opens a two-byte UTF-8 sequence whose second byte is missing here, so the raw read
    // keeps it and the text read refuses it.
    environment.set("KORVAN_OS_TEST", "bad \xC3");
    EXPECT_EQ(env_var("KORVAN_OS_TEST"), "bad \xC3");
    EXPECT_EQ(env_text("KORVAN_OS_TEST"), std::nullopt);
    environment.set("KORVAN_OS_TEST", std::nullopt);
    EXPECT_EQ(env_var("KORVAN_OS_TEST"), std::nullopt);
}

TEST(Environment, HomeFolderPrefersUserProfileThenHome) {
    test::ScopedEnvironment environment;
    environment.set("USERPROFILE", "/profile");
    environment.set("HOME", "/home/ana");
    EXPECT_EQ(home_folder(), "/profile");
    // 0xFF occurs nowhere in UTF-8, so a set but unreadable USERPROFILE must act like an unset
    // one.
    environment.set("USERPROFILE", "\xFF");
    EXPECT_EQ(home_folder(), "/home/ana");
    environment.set("USERPROFILE", std::nullopt);
    EXPECT_EQ(home_folder(), "/home/ana");
    environment.set("HOME", std::nullopt);
    EXPECT_EQ(home_folder(), std::nullopt);
}

TEST(Environment, ComputerNameTrimsAndFallsBackToTheHostName) {
    test::ScopedEnvironment environment;
    environment.set("COMPUTERNAME", "  studio-pc \n");
    EXPECT_EQ(computer_name(), "studio-pc");

    // The expected name is worked out from this machine's own host name, so the test holds on any
    // host.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    std::string expected(base::trim_white_space(host));
    if (expected.empty()) {
        expected = "PC Windows";
    }
    for (std::optional<std::string> unusable :
         {std::optional<std::string>(std::nullopt), std::optional<std::string>(" \t "),
          std::optional<std::string>("\xFF")}) {
        environment.set("COMPUTERNAME", unusable);
        EXPECT_EQ(computer_name(), expected);
    }
}

} // namespace
} // namespace korvan::os
