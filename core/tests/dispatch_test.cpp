/*
 * Checks what the core does around a method: the name is looked up first, then the configuration,
 * then the state folder and the session. Version checks need neither of the last two, while
 * shares.list stands for the methods that do. The tests count the requests the fake service
 * recorded to show whether a call was stopped locally or went out. Others cover the removal of a
 * rejected session, calls from many threads at once and the preparation of the state folder.
 */
#include "core_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvan::core::testing {
namespace {

namespace fs = std::filesystem;

TEST(DispatchGuardTest, UnknownNamesComeBeforeEveryOtherCheck) {
    CoreService core;
    // Names are matched exactly, including case and trailing spaces. This core has no
    // configuration, so an answer of unknown_method shows that the name is checked before it.
    for (const char* name : {"", "Config.set", "machines.list ", "machines", "auth.LOGIN"}) {
        const auto result = core.call(name, Json::object());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(),
                  CoreErr("unknown_method", std::string("unknown method: ") + name));
    }
    // Known names get past the lookup and stop at the missing configuration, even those that need
    // no session.
    for (const char* name : {"machines.list", "version.check", "auth.login", "pair.deny"}) {
        const auto result = core.call(name, Json::object());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CoreErr("not_configured", "config.set has not been called"))
            << name;
    }
}

class DispatchTest : public CoreTest {};

TEST_F(DispatchTest, AFailedConfigSetKeepsTheEarlierConfiguration) {
    // The api_base and state_dir are valid and the platform is not, so storing members one at a
    // time would leave the core pointing at the other address.
    const auto refused =
        device().core().call("config.set", Json{{"api_base", "https://elsewhere.example"},
                                                {"state_dir", "/tmp/x"},
                                                {"platform", "linux"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "platform must be macos or windows");
    // Reaching the fake service proves that the earlier api_base is still in use.
    device().ok("version.check");
    EXPECT_EQ(service().requests_to("/v1/version").size(), 1u);
}

TEST_F(DispatchTest, VersionCheckSendsATokenOnlyWhenThereIsASession) {
    device().ok("version.check");
    device().ok("auth.login", Json{{"email", email}, {"password", password}});
    device().ok("version.check");
    // A broken session must not fail a version check; it is sent without a token, as if nobody
    // were signed in.
    write_text(state_dir() / "session.json", "{not json");
    device().ok("version.check");
    const auto checks = service().requests_to("/v1/version");
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_FALSE(checks[0].header("Authorization").has_value());
    // With value_or a missing header fails the check instead of throwing.
    EXPECT_TRUE(checks[1].header("Authorization").value_or("").starts_with("Bearer token-"));
    EXPECT_FALSE(checks[2].header("Authorization").has_value());
}

TEST_F(DispatchTest, VersionCheckRunsWithoutAUsableStateFolder) {
    // A file where a parent folder is needed makes it impossible to create the state folder
    // beneath it.
    write_text(state_dir().parent_path() / "blocked", "a file where a folder should be");
    device().configure(
        service(), Json{{"state_dir", (state_dir().parent_path() / "blocked" / "core").string()}});
    device().ok("version.check");
    const auto checks = service().requests_to("/v1/version");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_FALSE(checks[0].header("Authorization").has_value());
    // The same folder does stop a method that needs a session, which shows that the version check
    // really passed over a problem.
    EXPECT_EQ(device().error("shares.list").code, "io");
}

TEST_F(DispatchTest, SessionBoundMethodsNeedAReadableSession) {
    EXPECT_EQ(device().error("shares.list"),
              CoreErr("not_logged_in", "auth.login has not been called"));
    // The error came from the core itself, before any request.
    EXPECT_TRUE(service().requests().empty());

    const struct {
        std::string content;
        std::string message;
    } broken[] = {
        {"hello", "session.json: not a valid session (5 bytes)"},
        {R"({"token":"","user_id":"u","device_id":"d"})", "session.json: empty token"},
        {R"({"token":"t","user_id":"u"})", "session.json: not a valid session (27 bytes)"},
        {R"({"token":"t","token":"t","user_id":"u","device_id":"d"})",
         "session.json: not a valid session (55 bytes)"},
    };
    // The messages give the size of the content and not the content, which may hold a token. A
    // repeated member makes the record invalid even when both values agree: the last row is
    // refused at 55 bytes.
    for (const auto& test : broken) {
        write_text(state_dir() / "session.json", test.content);
        EXPECT_EQ(device().error("shares.list"), CoreErr("io", test.message));
    }
    EXPECT_TRUE(service().requests().empty());

    // Members the record does not name are skipped.
    write_text(state_dir() / "session.json",
               R"({"token":"t","user_id":"u","device_id":"d","extra":[1]})");
    // An answer of unauthorized means that the record was accepted and its token sent, since the
    // service does not know the token "t".
    EXPECT_EQ(device().error("shares.list").code, "unauthorized");
}

TEST_F(DispatchTest, ARejectedTokenRemovesOnlyTheSameSession) {
    device().ok("auth.login", Json{{"email", email}, {"password", password}});
    const std::string session = file_text(state_dir() / "session.json");

    // A refusal that is no rejection of the token leaves the session alone.
    service().inject({"GET", "/v2/shares", Reply::error(403, "forbidden")});
    EXPECT_EQ(device().error("shares.list").code, "forbidden");
    EXPECT_EQ(file_text(state_dir() / "session.json"), session);
    // The status 401 alone is enough to drop the session; here the error is http_401 because the
    // reply supplies no code of its own.
    service().inject({"GET", "/v2/shares", Reply::sized(401, 3)});
    EXPECT_EQ(device().error("shares.list").code, "http_401");
    EXPECT_FALSE(fs::exists(state_dir() / "session.json"));

    device().ok("auth.login", Json{{"email", email}, {"password", password}});
    service().inject({"GET", "/v2/shares", Reply::error(401, "unauthorized")});
    EXPECT_EQ(device().error("shares.list").code, "unauthorized");
    EXPECT_FALSE(fs::exists(state_dir() / "session.json"));

    // A sign-in that replaced the session while the call was out keeps the new one.
    device().ok("auth.login", Json{{"email", email}, {"password", password}});
    Reply slow = Reply::error(401, "unauthorized");
    // The delay keeps the rejected call open long enough for the sign-in below to finish first.
    slow.delay = std::chrono::milliseconds(1000);
    service().inject({"GET", "/v2/shares", slow});
    std::thread rejected([&] { EXPECT_EQ(device().error("shares.list").code, "unauthorized"); });
    // This is the fourth request to /v2/shares, after the 403 and the two 401 replies above.
    // Waiting for it makes sure the call left with the old token before the session is replaced.
    while (service().requests_to("/v2/shares").size() < 4) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    device().ok("auth.login", Json{{"email", email}, {"password", password}});
    const std::string replaced = file_text(state_dir() / "session.json");
    // The late 401 has to be handled before the file is read, or the comparison would prove
    // nothing.
    rejected.join();
    EXPECT_EQ(file_text(state_dir() / "session.json"), replaced);
}

TEST_F(DispatchTest, CallsFromManyThreadsShareOneAgent) {
    device().ok("auth.login", Json{{"email", email}, {"password", password}});
    // A second core that has made no request yet: the threads race to build its agent.
    Device fresh;
    // Configuring sends no request, so the agent is still not built when the threads start.
    fresh.configure(service());
    // The folder is made by hand because writing a file does not create its parents. Copying the
    // session gives this core a token without a sign-in, which would be a first request.
    fs::create_directories(fresh.state_dir());
    write_text(fresh.state_dir() / "session.json", file_text(state_dir() / "session.json"));
    std::vector<std::thread> callers;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            for (int call = 0; call < 5; ++call) {
                // Each success adds 1, and the atomic counter keeps additions from different
                // threads from being lost.
                succeeded += fresh.core().call("version.check", Json::object()).has_value();
                succeeded += fresh.core().call("shares.list", Json::object()).has_value();
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    // 8 threads with 5 rounds of 2 calls make 80.
    EXPECT_EQ(succeeded.load(), 80);
}

TEST_F(DispatchTest, EqualStateFolderPathsArePreparedOnce) {
    EXPECT_EQ(device().error("shares.list").code, "not_logged_in");
    ASSERT_TRUE(fs::is_directory(state_dir() / "tickets"));
    // Removing the prepared folder makes a second preparation visible, because it would bring the
    // folder back.
    fs::remove_all(state_dir());
    device().configure(service(),
                       Json{{"state_dir", state_dir().parent_path().string() + "//core"}});
    // The path with "//core" differs as text but names the same folder, so it counts as prepared
    // and is not created again.
    EXPECT_EQ(device().error("shares.list").code, "not_logged_in");
    EXPECT_FALSE(fs::exists(state_dir()));

    device().configure(service(),
                       Json{{"state_dir", (state_dir().parent_path() / "other").string()}});
    // A path that is really different must be prepared on its first use, including its tickets
    // folder.
    EXPECT_EQ(device().error("shares.list").code, "not_logged_in");
    EXPECT_TRUE(fs::is_directory(state_dir().parent_path() / "other" / "tickets"));
}

} // namespace
} // namespace korvan::core::testing
