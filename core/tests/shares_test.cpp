/*
 * Covers the shares calls from three sides: the request sent for good params, the order and
 * wording of refusals, and how much of a service reply has to be usable. Most steps go through ok
 * or error on the device, which expect one outcome each. A share id may be typed in several
 * spellings, and the tests follow it from there to the single form used in request bodies and
 * paths.
 */
#include "core_fixture.hpp"

#include <gtest/gtest.h>

namespace korvan::core::testing {
namespace {

// 43 characters is the exact length the access check accepts. ChecksParamsInOrder tries 42 and 44.
const std::string access_token(43, 'A');

class SharesTest : public CoreTest {
protected:
    // Signs in without registering a machine here, unlike the set-up of the phones and tickets
    // tests.
    void SetUp() override {
        CoreTest::SetUp();
        device().ok("auth.login", Json{{"email", email}, {"password", password}});
    }
    // Gives valid params with the changes laid over them: a named member is replaced and a new
    // one, such as one_time, is added. The default id has capitals, an inner dash and a trailing
    // dash on purpose, so that a plain create also tests the clean-up to "k7f29qd1".
    static Json create_params(const Json& changes = Json::object()) {
        Json params{{"id", "K7F2-9QD1-"},
                    {"permission", "view"},
                    {"lifetime", "15m"},
                    {"access", access_token}};
        params.update(changes);
        return params;
    }
};

TEST_F(SharesTest, CreatesListsAndRevokes) {
    const Json created = device().ok("shares.create", create_params());
    // one_time was not given, yet it is sent as false. The id goes out in lower case without
    // dashes.
    EXPECT_EQ(
        service().requests_to("/v2/shares").back().body,
        R"({"id":"k7f29qd1","permission":"view","lifetime":"15m","one_time":false,"access":")" +
            access_token + R"("})");
    // Counted from 1700000000, the share expires after 900 seconds, the 15 minutes asked for, and
    // can be claimed for 60 seconds. The slot is copied from the reply because the service picks
    // it.
    EXPECT_EQ(created.dump(),
              R"({"id":"k7f29qd1","slot":")" + created["slot"].get<std::string>() +
                  R"(","expires_at_unix":1700000900,"claim_until_unix":1700000060})");

    device().ok(
        "shares.create",
        create_params({{"id", "abcdefgh"}, {"one_time", true}, {"lifetime", "until_quit"}}));
    EXPECT_EQ(service().requests_to("/v2/shares").back().json()["one_time"], true);
    const Json listed = device().ok("shares.list");
    ASSERT_EQ(listed["shares"].size(), 2u);
    // The list keeps the order of creation.
    EXPECT_EQ(listed["shares"][0]["id"], "k7f29qd1");

    // Capitals without a dash here, and small letters with one in the revoke below, must both lead
    // to the same path.
    const Json ticket = device().ok("shares.host_ticket", Json{{"id", "K7F29QD1"}});
    EXPECT_EQ(ticket.begin().key(), "ticket");
    EXPECT_EQ(service().requests_to("/v2/shares/k7f29qd1/host-ticket").back().body, "{}");
    EXPECT_EQ(device().ok("shares.revoke", Json{{"id", "k7f2-9qd1"}}), Json::object());
    EXPECT_EQ(service().requests_to("/v2/shares/k7f29qd1").back().method, "DELETE");
    EXPECT_EQ(device().ok("shares.list")["shares"].size(), 1u);
}

TEST_F(SharesTest, ChecksParamsInOrder) {
    // Each row breaks one param, except the second, which breaks both id and permission: the id
    // message must win. A number as id gets the type message, while a string of the wrong form
    // gets the one about 8 characters. "k7f29qdi" and "k7f29ql1" have the right length and fail
    // because of the letters i and l. In the access rows, "+" belongs to plain base64 but not to
    // base64url.
    const struct {
        Json params;
        std::string message;
    } cases[] = {
        {Json::array(), "params must be an object"},
        {create_params({{"id", 12345678}, {"permission", "edit"}}), "id must be a string"},
        {create_params({{"id", "k7f29qdi"}}), "id must be 8 characters like k7f29qd1"},
        {create_params({{"id", "k7f29ql1"}}), "id must be 8 characters like k7f29qd1"},
        {create_params({{"id", "k7f29q1"}}), "id must be 8 characters like k7f29qd1"},
        {create_params({{"id", "k7f29qd12"}}), "id must be 8 characters like k7f29qd1"},
        {create_params({{"permission", "View"}}), R"(permission must be "view" or "type")"},
        {create_params({{"lifetime", "2h"}}), R"(lifetime must be "15m", "1h" or "until_quit")"},
        {create_params({{"one_time", "yes"}}), "one_time must be a boolean"},
        {create_params({{"access", std::string(42, 'a')}}),
         "access must be a 43-character base64url token"},
        {create_params({{"access", std::string(44, 'a')}}),
         "access must be a 43-character base64url token"},
        {create_params({{"access", std::string(42, 'a') + "+"}}),
         "access must be a 43-character base64url token"},
        {create_params({{"access", nullptr}}), "access must be a 43-character base64url token"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(device().error("shares.create", test.params),
                  CoreErr("invalid_params", test.message))
            << test.params.dump();
    }
    // Revoke has no message of its own for params that are not an object. An array simply has no
    // id, so the id check answers.
    EXPECT_EQ(device().error("shares.revoke", Json::array()),
              CoreErr("invalid_params", "id must be a string"));
    EXPECT_EQ(device().error("shares.host_ticket", Json{{"id", "short"}}),
              CoreErr("invalid_params", "id must be 8 characters like k7f29qd1"));
    // This must come before the next call, which does send a request.
    EXPECT_TRUE(service().requests_to("/v2/shares").empty());
    // A null one_time counts as absent, where "yes" was refused.
    device().ok("shares.create", create_params({{"one_time", nullptr}}));
}

TEST_F(SharesTest, ReadsOnlyWhatItNeedsFromReplies) {
    const std::string unusable = "/v2/shares: response has no id, slot or expires_at_unix";
    // Id, slot and expires_at_unix are required, and claim_until_unix is optional: "soon" or a
    // missing value becomes null. The id "x" passes, so the form asked of a caller's id is not
    // asked of the reply. An empty slot, a negative time and a fraction are unusable.
    const struct {
        Json reply;
        std::string expected; // the reply, or the error message
    } creates[] = {
        {Json{{"id", "x"},
              {"slot", "s"},
              {"expires_at_unix", 5},
              {"claim_until_unix", "soon"},
              {"more", 1}},
         R"({"id":"x","slot":"s","expires_at_unix":5,"claim_until_unix":null})"},
        {Json{{"id", "x"}, {"slot", "s"}, {"expires_at_unix", 5}},
         R"({"id":"x","slot":"s","expires_at_unix":5,"claim_until_unix":null})"},
        {Json{{"id", "x"}, {"slot", ""}, {"expires_at_unix", 5}}, unusable},
        {Json{{"id", "x"}, {"slot", "s"}, {"expires_at_unix", -1}}, unusable},
        {Json{{"id", "x"}, {"slot", "s"}, {"expires_at_unix", 1.5}}, unusable},
        {Json::array(), unusable},
    };
    for (const auto& test : creates) {
        service().inject({"POST", "/v2/shares", Reply::json(200, test.reply)});
        // Calls the core directly because the rows mix successes and failures.
        const auto result = device().core().call("shares.create", create_params());
        EXPECT_EQ(result ? result->dump() : result.error().message, test.expected);
    }

    // The outer object is cut down to the shares array, but its entries pass through unchanged,
    // even one with no known member.
    service().inject(
        {"GET", "/v2/shares",
         Reply::json(200, Json{{"other", 1}, {"shares", Json::array({Json{{"odd", nullptr}}})}})});
    EXPECT_EQ(device().ok("shares.list").dump(), R"({"shares":[{"odd":null}]})");
    service().inject({"GET", "/v2/shares", Reply::json(200, Json{{"shares", Json::object()}})});
    EXPECT_EQ(device().error("shares.list"),
              CoreErr("server", "/v2/shares: response has no shares array"));
    // This body cannot be parsed, which gives another message than the well-formed reply with a
    // wrong type above.
    service().inject({"GET", "/v2/shares", Reply{200, "{", {}, {}}});
    EXPECT_EQ(device().error("shares.list"),
              CoreErr("server", "/v2/shares: unexpected response body (1 bytes)"));

    const std::string path = "/v2/shares/k7f29qd1/host-ticket";
    // 4097 characters is one more than the longest ticket accepted. The other two members are
    // good, so the ticket alone causes the refusal.
    service().inject({"POST", path,
                      Reply::json(200, Json{{"ticket", std::string(4097, 't')},
                                            {"expires_at_unix", 1},
                                            {"relay_url", "wss://r"}})});
    EXPECT_EQ(device().error("shares.host_ticket", Json{{"id", "k7f29qd1"}}),
              CoreErr("server", path + ": response has no usable ticket or relay_url"));
}

} // namespace
} // namespace korvan::core::testing
