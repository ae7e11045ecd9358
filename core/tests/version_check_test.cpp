/*
 * Sends version.check for a table of app versions, platforms and stored version documents, and
 * compares the reply as dumped text, so member order and explicit nulls count as much as the
 * values. Each case configures the device and fills the service state before the request is made,
 * because the reply depends on both.
 */
#include "core_fixture.hpp"

#include <gtest/gtest.h>

namespace korvan::core::testing {
namespace {

class VersionCheckTest : public CoreTest {};

TEST_F(VersionCheckTest, ReportsTheStatusAndThePlatformsLink) {
    const Json links{{"mac_url", "https://dl.test/mac"}, {"win_url", "https://dl.test/win"}};
    // Carries both platform links every time, so only the configured platform decides which one
    // the reply shows.
    auto latest = [&](const char* version) {
        Json agent = links;
        agent["version"] = version;
        return agent;
    };
    // A minimum of 1.8.0 gives update_required to app 1.7.0 even though the latest is only 1.7.0,
    // while an empty app version stays ok against a minimum of 9.0.0.
    const struct {
        std::string app_version;
        std::string platform;
        Json reply;
        std::string expected;
    } cases[] = {
        {"1.7.0", "windows", Json{{"min_agent", "1.8.0"}, {"latest_agent", latest("1.7.0")}},
         R"({"status":"update_required","min_version":"1.8.0","latest_version":"1.7.0",)"
         R"("download_url":"https://dl.test/win"})"},
        {"1.7.0", "macos", Json{{"min_agent", "1.7.0"}, {"latest_agent", latest("1.7.1")}},
         R"({"status":"update_available","min_version":"1.7.0","latest_version":"1.7.1",)"
         R"("download_url":"https://dl.test/mac"})"},
        {"1.7.0", "windows", Json{{"latest_agent", latest("1.7.0+build.5")}},
         R"({"status":"ok","min_version":null,"latest_version":"1.7.0+build.5",)"
         R"("download_url":"https://dl.test/win"})"},
        {"", "windows", Json{{"min_agent", "9.0.0"}},
         R"({"status":"ok","min_version":"9.0.0","latest_version":null,"download_url":null})"},
        {"1.7.0", "windows", Json::object(),
         R"({"status":"ok","min_version":null,"latest_version":null,"download_url":null})"},
        {"1.7.0", "windows", Json{{"latest_agent", {{"mac_url", "https://dl.test/mac"}}}},
         R"({"status":"ok","min_version":null,"latest_version":null,"download_url":null})"},
    };
    for (const auto& test : cases) {
        device().configure(service(),
                           Json{{"app_version", test.app_version}, {"platform", test.platform}});
        // Replaces the whole document, so a min_agent from one case cannot leak into the next.
        service().with_state([&](State& state) { state.version = test.reply; });
        EXPECT_EQ(device().ok("version.check").dump(), test.expected) << test.reply.dump();
    }
}

} // namespace
} // namespace korvan::core::testing
