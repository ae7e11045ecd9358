/*
 * Checks notify.phones from a device that is signed in and registered: which members go into the
 * request body, which params are refused before sending, and how the reply's count is read. Params
 * are checked first, then the registration in machine.json, and then the request is sent. Lengths
 * follow two rules, bytes for request_id and characters for agent and workspace_title, so the
 * tests use multi-byte text to tell them apart.
 */
#include "core_fixture.hpp"

#include <gtest/gtest.h>

namespace korvan::core::testing {
namespace {

namespace fs = std::filesystem;

class NotifyTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        device().sign_in_and_register(email, password);
    }
    // Needs at least one notification sent before, since back() on an empty list is undefined.
    std::string last_body() { return service().requests_to("/v2/notifications").back().body; }
};

TEST_F(NotifyTest, SendsTheMembersOfEachKind) {
    // For "resolved" the agent is neither sent nor checked: 500 characters would be far over the
    // limit of 64.
    EXPECT_EQ(device().ok("notify.phones", Json{{"kind", "resolved"},
                                                {"request_id", "r1"},
                                                {"agent", std::string(500, 'a')}}),
              Json({{"sent", 0}}));
    EXPECT_EQ(last_body(), R"({"kind":"resolved","request_id":"r1"})");

    // The agent keeps its outer spaces, and a title left out is sent as an empty string.
    device().ok("notify.phones",
                Json{{"kind", "needs_you"}, {"request_id", "r2"}, {"agent", "  claude  "}});
    EXPECT_EQ(
        last_body(),
        R"({"kind":"needs_you","request_id":"r2","agent":"  claude  ","workspace_title":""})");

    // 64 characters of two bytes each make 128 bytes, which passes only if the agent is measured
    // in characters. The call below puts request_id and the title at their limits too, 64 bytes
    // and 200 characters.
    const std::string two_byte_agent = [] {
        std::string text;
        for (int i = 0; i < 64; ++i) {
            text += "\xc3\xa9";
        }
        return text;
    }();
    device().ok("notify.phones", Json{{"kind", "needs_you"},
                                      {"request_id", std::string(64, 'r')},
                                      {"agent", two_byte_agent},
                                      {"workspace_title", std::string(200, 't')}});
    device().ok("notify.phones", Json{{"kind", "needs_you"},
                                      {"request_id", "r"},
                                      {"agent", "a"},
                                      {"workspace_title", nullptr}});
    EXPECT_EQ(Json::parse(last_body())["workspace_title"], "");
}

TEST_F(NotifyTest, ChecksParamsBeforeTheRegistration) {
    // Without a registration, a bad param must still be reported as invalid_params; the valid
    // params at the end are the ones that reach not_registered.
    fs::remove(state_dir() / "machine.json");
    // 22 characters of three bytes make 66 bytes, over the limit of 64 although the character
    // count is well under it.
    const std::string three_byte_id = [] {
        std::string text;
        for (int i = 0; i < 22; ++i) {
            text += "\xe2\x82\xac";
        }
        return text;
    }();
    const Json needs_you{{"kind", "needs_you"}, {"request_id", "r"}, {"agent", "a"}};
    auto with = [&](const char* key, Json value) {
        Json params = needs_you;
        params[key] = std::move(value);
        return params;
    };
    const struct {
        Json params;
        std::string message;
    } cases[] = {
        {Json::array(), "params must be an object"},
        {with("kind", "Needs_you"), R"(kind must be "needs_you" or "resolved")"},
        {with("kind", "resolved "), R"(kind must be "needs_you" or "resolved")"},
        {with("request_id", ""), "request_id must be 1 to 64 bytes"},
        {with("request_id", three_byte_id), "request_id must be 1 to 64 bytes"},
        {with("agent", "   "), "agent must be 1 to 64 characters"},
        {with("agent", std::string(65, 'a')), "agent must be 1 to 64 characters"},
        {Json{{"kind", "needs_you"}, {"request_id", "r"}}, "agent must be 1 to 64 characters"},
        {with("workspace_title", std::string(201, 't')),
         "workspace_title must be a string of at most 200 characters"},
        {with("workspace_title", 3), "workspace_title must be a string of at most 200 characters"},
    };
    // Several rows share a message, so the params are printed to show which one failed.
    for (const auto& test : cases) {
        EXPECT_EQ(device().error("notify.phones", test.params),
                  CoreErr("invalid_params", test.message))
            << test.params.dump();
    }
    EXPECT_EQ(device().error("notify.phones", needs_you),
              CoreErr("not_registered", "machines.register has not been called"));
    EXPECT_TRUE(service().requests_to("/v2/notifications").empty());
}

TEST_F(NotifyTest, ReadsTheSentCount) {
    const Json resolved{{"kind", "resolved"}, {"request_id", "r1"}};
    service().inject(
        {"POST", "/v2/notifications", Reply::json(200, Json{{"sent", 3}, {"extra", "x"}})});
    EXPECT_EQ(device().ok("notify.phones", resolved), Json({{"sent", 3}}));
    // The count must be a non-negative integer: a negative number, a fraction, a number in quotes
    // and a missing member are all refused. For {"sent":-1} the message says 11 bytes.
    for (const Json& reply :
         {Json{{"sent", -1}}, Json{{"sent", 1.5}}, Json{{"sent", "2"}}, Json::object()}) {
        service().inject({"POST", "/v2/notifications", Reply::json(200, reply)});
        EXPECT_EQ(device().error("notify.phones", resolved),
                  CoreErr("server", "/v2/notifications: unexpected response body (" +
                                        std::to_string(reply.dump().size()) + " bytes)"));
    }
}

} // namespace
} // namespace korvan::core::testing
