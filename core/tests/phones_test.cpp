/*
 * Drives the phones calls through a signed-in, registered device and checks both ends: what the
 * caller gets back and which request reached the test service. A reply comes either from state
 * seeded into the service, which it then changes as calls arrive, or from a ready-made reply
 * injected before the call that is to receive it. Pending pairings become grants when approved,
 * and grants end when revoked.
 */
#include "core_fixture.hpp"

#include <gtest/gtest.h>

namespace korvan::core::testing {
namespace {

namespace fs = std::filesystem;

class PhonesTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        device().sign_in_and_register(email, password);
    }
    // Builds a complete pairing in the member order the reply is expected to have, so that a test
    // can break or drop one member at a time.
    Json pending_item(const std::string& pairing_id) {
        return Json{{"pairing_id", pairing_id}, {"device_name", "Pixel"}, {"platform", "android"},
                    {"client_key_b64", "ck"},   {"proof_b64", "pf"},      {"created_at_unix", 10}};
    }
};

TEST_F(PhonesTest, ListsPendingPhonesWithUsableIds) {
    Json second = pending_item("a/b");
    Json third = pending_item(std::string(128, 'p'));
    third.erase("device_name");
    third["added"] = true;
    // Two of these six survive: "p1" and the 128-character id. The others are dropped for a slash,
    // a length of 129, an empty id and a non-ASCII letter. None of them makes the call fail.
    const Json items =
        Json::array({pending_item("p1"), second, third, pending_item(std::string(129, 'p')),
                     pending_item(""), pending_item("\xc3\xa9")});
    service().inject({"GET", "/v2/phone-pairings", Reply::json(200, Json{{"pairings", items}})});
    const Json reply = device().ok("phones.pending");
    // requests_to is asked for the bare path, while target also holds the query, so the role
    // filter has to be checked here.
    EXPECT_EQ(service().requests_to("/v2/phone-pairings").back().target,
              "/v2/phone-pairings?role=target");
    ASSERT_EQ(reply["pairings"].size(), 2u);
    EXPECT_EQ(reply["pairings"][0], pending_item("p1"));
    // Comparing the dumped text pins the member order too. The missing device_name comes back as
    // "", and the unknown member "added" is gone.
    EXPECT_EQ(reply["pairings"][1].dump(),
              R"({"pairing_id":")" + std::string(128, 'p') +
                  R"(","device_name":"","platform":"android","client_key_b64":"ck",)"
                  R"("proof_b64":"pf","created_at_unix":10})");

    // A bad id loses one item, but a wrong type or number in another member fails the whole list.
    // A missing device_name is accepted above, yet a null one is not.
    for (const Json& broken : {Json{{"device_name", nullptr}}, Json{{"created_at_unix", -5}},
                               Json{{"created_at_unix", 1.5}}}) {
        Json item = pending_item("p1");
        item.update(broken);
        // The body is kept as text because the expected error reports its length in bytes and not
        // its content.
        const std::string body = Json{{"pairings", {item}}}.dump();
        service().inject({"GET", "/v2/phone-pairings", Reply{200, body, {}, {}}});
        EXPECT_EQ(device().error("phones.pending"),
                  CoreErr("server", "/v2/phone-pairings: unexpected response body (" +
                                        std::to_string(body.size()) + " bytes)"));
    }
    service().inject({"GET", "/v2/phone-pairings", Reply::json(200, Json::object())});
    EXPECT_EQ(device().error("phones.pending").code, "server");
}

TEST_F(PhonesTest, ApprovesDeniesAndRevokes) {
    // Both pairings belong to the signed-in user and start as pending, so each can be decided
    // once: pp1 is approved and pp2 denied.
    service().with_state([&](State& state) {
        state.phone_pairings.push_back(
            {"pp1", user_id_, "Pixel", "android", "ck", "pf", 10, "pending"});
        state.phone_pairings.push_back(
            {"pp2", user_id_, "iPhone", "ios", "ck2", "pf2", 11, "pending"});
    });
    EXPECT_EQ(device().ok("phones.approve", Json{{"pairing_id", "pp1"}}), Json::object());
    EXPECT_EQ(device().ok("phones.deny", Json{{"pairing_id", "pp2"}}), Json::object());
    EXPECT_EQ(service().requests_to("/v2/phone-pairings/pp2/deny").back().body, "{}");
    // Approving and denying both take a pairing out of the pending list.
    EXPECT_EQ(device().ok("phones.pending")["pairings"], Json::array());

    const Json grants = device().ok("phones.grants");
    ASSERT_EQ(grants["grants"].size(), 1u);
    // The service picks the grant and device ids, so they are read from the reply before the
    // expected text is built from them.
    const std::string grant_id = grants["grants"][0]["grant_id"];
    // created_at_unix is the time of the grant, not the pairing's 10. A phone not yet seen keeps
    // last_seen_unix as null; the member is not left out.
    EXPECT_EQ(grants["grants"][0].dump(),
              R"({"grant_id":")" + grant_id + R"(","device_id":")" +
                  grants["grants"][0]["device_id"].get<std::string>() +
                  R"(","device_name":"Pixel","platform":"android","client_key_b64":"ck",)"
                  R"("created_at_unix":1700000000,"last_seen_unix":null})");
    EXPECT_EQ(device().ok("phones.revoke", Json{{"grant_id", grant_id}}), Json::object());
    EXPECT_EQ(service().requests_to("/v2/phone-grants/" + grant_id).back().method, "DELETE");
    // Revoking is not repeatable: the first call removed the grant, so the second gets an error.
    EXPECT_EQ(device().error("phones.revoke", Json{{"grant_id", grant_id}}).code,
              "grant_not_found");
    // The body is not JSON and the status is 201, yet the call succeeds with an empty object. The
    // approve reply is therefore judged without reading its body.
    service().inject({"POST", "/v2/phone-pairings/pp9/approve", Reply{201, "anything", {}, {}}});
    EXPECT_EQ(device().ok("phones.approve", Json{{"pairing_id", "pp9"}}), Json::object());
}

TEST_F(PhonesTest, ChecksParamsThenRegistrationThenSession) {
    // With the registration gone, a call that looked for it first would answer not_registered.
    // Getting invalid_params from the next three calls proves that params are checked earlier.
    fs::remove(state_dir() / "machine.json");
    // SetUp has already sent requests. They are cleared so that the last check counts just the
    // calls made here.
    service().clear_requests();
    EXPECT_EQ(device().error("phones.approve", Json::array()),
              CoreErr("invalid_params", "params must be an object"));
    EXPECT_EQ(
        device().error("phones.deny", Json{{"pairing_id", "a b"}}),
        CoreErr("invalid_params", "pairing_id is required and must match [A-Za-z0-9_-]{1,128}"));
    EXPECT_EQ(
        device().error("phones.revoke", Json::object()),
        CoreErr("invalid_params", "grant_id is required and must match [A-Za-z0-9_-]{1,128}"));
    const CoreErr unregistered("not_registered", "machines.register has not been called");
    EXPECT_EQ(device().error("phones.pending"), unregistered);
    EXPECT_EQ(device().error("phones.grants"), unregistered);
    EXPECT_EQ(device().error("phones.approve", Json{{"pairing_id", "p1"}}), unregistered);
    // Neither the bad params nor the missing registration let a request out.
    EXPECT_TRUE(service().requests().empty());
}

} // namespace
} // namespace korvan::core::testing
