#include "core_fixture.hpp"

#include <korvan/base/base64.hpp>
#include <korvan/core/device_key.hpp>

#include <gtest/gtest.h>

namespace korvan::core::testing {
namespace {

namespace fs = std::filesystem;

// High byte values make the two base64 alphabets differ: the bytes f3 f4 f5 come out as "8/T1" in
// the standard one and "8_T1" in the URL one. A key of small values could pass a decoder that
// knows just one of them. From i = 16 on the sum passes 0xff and the cast keeps the low byte.
const PublicKey sample_key = [] {
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(0xf0 + i);
    }
    return key;
}();

// The spaces around the name are deliberate: RegistersThisDevice expects "Studio PC" on the wire.
const Json register_params{{"name", "  Studio PC "},
                           {"platform", "windows"},
                           {"os_version", "6.1"},
                           {"app_version", "1.7.0"}};

class MachinesTest : public CoreTest {
protected:
    // Signs in but does not register, so tests can start from a missing machine.json. The sign-in
    // also counts as one request in the service's log.
    void SetUp() override {
        CoreTest::SetUp();
        device().ok("auth.login", Json{{"email", email}, {"password", password}});
    }
    void list_reply(const Json& machines) {
        service().inject({"GET", "/v2/machines", Reply::json(200, Json{{"machines", machines}})});
    }
};

TEST_F(MachinesTest, ARegistrationWithIllFormedTextIsRefusedUnsent) {
    Json params = register_params;
    // These two bytes begin a three-byte UTF-8 character whose last byte is absent, so the text
    // cannot be written as JSON. The failure has to come back as invalid_params, with nothing sent
    // and no record stored.
    params["name"] = "Studio \xe2\x82";
    EXPECT_EQ(device().error("machines.register", params),
              CoreErr("invalid_params", "register body is not serializable"));
    EXPECT_TRUE(service().requests_to("/v2/machines").empty());
    EXPECT_FALSE(fs::exists(state_dir() / "machine.json"));
}

TEST_F(MachinesTest, ListsMachinesWithLocallyComputedFingerprints) {
    const std::string fingerprint = core_key_fingerprint(sample_key);
    // Five entries go in and four come out. The service's own "fingerprint" and the unknown
    // "extra" are dropped, and the fingerprint is computed from the key in either base64 form. A
    // null key or one that is no usable key gives a null fingerprint but keeps the machine in the
    // list.
    list_reply(Json::array({
        Json{{"machine_id", "m1"},
             {"name", "Mac"},
             {"platform", "macos"},
             {"online", true},
             {"last_seen_unix", 1700000000},
             {"noise_public_key_b64", base::base64_encode(sample_key, base::base64_standard)},
             {"fingerprint", "ignored"},
             {"extra", {1, 2}}},
        Json{{"machine_id", "m2"},
             {"noise_public_key_b64", base::base64_encode(sample_key, base::base64_url_unpadded)},
             {"last_seen_unix", nullptr}},
        Json{{"machine_id", "m3"}, {"noise_public_key_b64", nullptr}},
        Json{{"machine_id", "m4"}, {"noise_public_key_b64", "c2hvcnQ"}},
        // An id that would leave the tickets folder as part of a file name is not handed on.
        Json{{"machine_id", "../escape"}},
    }));
    // The mark is_this_machine comes from this record, not from the service: m2 gets it because
    // the ids match.
    write_text(state_dir() / "machine.json", R"({"machine_id":"m2","slot":"s"})");
    const Json reply = device().ok("machines.list");
    ASSERT_EQ(reply["machines"].size(), 4u);
    EXPECT_EQ(reply["machines"][0].dump(),
              R"({"is_this_machine":false,"machine_id":"m1","name":"Mac","platform":"macos",)"
              R"("online":true,"last_seen_unix":1700000000,"fingerprint":")" +
                  fingerprint + R"("})");
    // Absent members get defaults, and a null last_seen_unix counts as 0. Comparing the dumped
    // text fixes the member order too.
    EXPECT_EQ(reply["machines"][1].dump(),
              R"({"is_this_machine":true,"machine_id":"m2","name":"","platform":"",)"
              R"("online":false,"last_seen_unix":0,"fingerprint":")" +
                  fingerprint + R"("})");
    EXPECT_TRUE(reply["machines"][2]["fingerprint"].is_null());
    EXPECT_TRUE(reply["machines"][3]["fingerprint"].is_null());
}

TEST_F(MachinesTest, ListFailures) {
    // Unlike a null last_seen_unix, a null "online" makes the whole list fail. The message gives
    // the size of the body, 48 bytes here, and not its content. No machine.json exists yet, so
    // listing works without a registration up to this point.
    list_reply(Json::array({Json{{"machine_id", "m1"}, {"online", nullptr}}}));
    const std::string body = R"({"machines":[{"machine_id":"m1","online":null}]})";
    EXPECT_EQ(device().error("machines.list"),
              CoreErr("server", "/v2/machines: unexpected response body (" +
                                    std::to_string(body.size()) + " bytes)"));

    // A damaged record is an error for the list as well as the heartbeat; it is not treated as an
    // unregistered device.
    write_text(state_dir() / "machine.json", R"({"machine_id":"","slot":"s"})");
    EXPECT_EQ(device().error("machines.list"),
              CoreErr("io", "machine.json: empty machine_id or slot"));
    EXPECT_EQ(device().error("machines.heartbeat"),
              CoreErr("io", "machine.json: empty machine_id or slot"));
    // Both copies of machine_id hold the same value, so the repeated member itself is what makes
    // the record invalid.
    write_text(state_dir() / "machine.json", R"({"machine_id":"m","machine_id":"m","slot":"s"})");
    EXPECT_EQ(device().error("machines.list"),
              CoreErr("io", "machine.json: not a valid machine record"));
}

TEST_F(MachinesTest, RegistersThisDevice) {
    const Json reply = device().ok("machines.register", register_params);
    const std::string machine_id = reply["machine_id"];
    EXPECT_EQ(reply.dump(), R"({"machine_id":")" + machine_id + R"(","slot":"slot-)" + machine_id +
                                R"(","link_slot":"link-)" + machine_id + R"("})");
    EXPECT_EQ(file_text(state_dir() / "machine.json"), reply.dump());

    // The key registered must be the one the sign-in sent as device.public_key; otherwise the
    // service would know this device by two keys.
    const auto sent = service().requests_to("/v2/machines").back();
    const Json login = Json::parse(service().requests_to("/v1/auth/login").back().body);
    EXPECT_EQ(sent.body, R"({"name":"Studio PC","platform":"windows","os_version":"6.1",)"
                         R"("app_version":"1.7.0","noise_public_key_b64":")" +
                             login["device"]["public_key"].get<std::string>() + R"("})");

    // A key given by the caller goes unchanged, a leading space included.
    Json own_key = register_params;
    own_key["noise_public_key_b64"] = " key";
    device().ok("machines.register", own_key);
    EXPECT_EQ(service().requests_to("/v2/machines").back().json()["noise_public_key_b64"], " key");
}

TEST_F(MachinesTest, RegistrationParams) {
    // Changes one member of otherwise valid params, so a row fails for that member alone.
    auto with = [](const char* key, Json value) {
        Json params = register_params;
        params[key] = std::move(value);
        return params;
    };
    // A name of three spaces counts as empty. The key is optional, hence its different message:
    // leaving it out is fine, but an empty or non-string value is refused and not replaced by the
    // device's own key.
    const struct {
        Json params;
        std::string message;
    } cases[] = {
        {Json::array(), "params must be an object"},
        {Json{{"platform", "windows"}}, "name is required and must be a non-empty string"},
        {with("name", "   "), "name is required and must be a non-empty string"},
        {with("platform", 5), "platform is required and must be a non-empty string"},
        {with("app_version", nullptr), "app_version is required and must be a non-empty string"},
        {with("noise_public_key_b64", ""), "noise_public_key_b64 must be a non-empty string"},
        {with("noise_public_key_b64", 12), "noise_public_key_b64 must be a non-empty string"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(device().error("machines.register", test.params),
                  CoreErr("invalid_params", test.message));
    }
    EXPECT_TRUE(service().requests_to("/v2/machines").empty());
}

TEST_F(MachinesTest, KeepsTheRecordOnlyFromAUsableReply) {
    // An empty link_slot is null in the answer and left out of the stored record.
    service().inject(
        {"POST", "/v2/machines",
         Reply::json(200, Json{{"machine_id", "m9"}, {"slot", "s9"}, {"link_slot", ""}})});
    EXPECT_TRUE(device().ok("machines.register", register_params)["link_slot"].is_null());
    const std::string stored = R"({"machine_id":"m9","slot":"s9"})";
    EXPECT_EQ(file_text(state_dir() / "machine.json"), stored);

    // An empty slot and an absent one fail differently: the first body has the right shape but no
    // usable value, the second, 19 bytes long, fails as a body.
    const struct {
        Json reply;
        CoreErr error;
    } cases[] = {
        {Json{{"machine_id", "m1"}, {"slot", ""}},
         CoreErr("server", "/v2/machines: response is missing machine_id or slot")},
        {Json{{"machine_id", "m1"}},
         CoreErr("server", "/v2/machines: unexpected response body (19 bytes)")},
        // The id goes into web API paths and file names later.
        {Json{{"machine_id", "../m1"}, {"slot", "s"}},
         CoreErr("server", "/v2/machines: response machine_id is not path-safe")},
    };
    for (const auto& test : cases) {
        service().inject({"POST", "/v2/machines", Reply::json(200, test.reply)});
        EXPECT_EQ(device().error("machines.register", register_params), test.error);
        // The m9 record from the first registration must survive each refused reply.
        EXPECT_EQ(file_text(state_dir() / "machine.json"), stored);
    }
}

TEST_F(MachinesTest, SendsHeartbeatsForPathSafeIdsOnly) {
    EXPECT_EQ(device().error("machines.heartbeat"),
              CoreErr("not_registered", "machines.register has not been called"));

    // 128 characters is the longest id accepted, and 129 is refused below. The reply body is not
    // JSON, yet the heartbeat succeeds, so a 200 status is enough.
    const std::string longest(128, 'A');
    write_text(state_dir() / "machine.json", R"({"machine_id":")" + longest + R"(","slot":"s"})");
    service().inject(
        {"POST", "/v2/machines/" + longest + "/heartbeat", Reply{200, "not json", {}, {}}});
    EXPECT_EQ(device().ok("machines.heartbeat"), Json::object());

    for (const std::string& id :
         {std::string(129, 'A'), std::string("a/b"), std::string("a.b"), std::string("a b")}) {
        write_text(state_dir() / "machine.json", Json{{"machine_id", id}, {"slot", "s"}}.dump());
        EXPECT_EQ(device().error("machines.heartbeat"),
                  CoreErr("io", "machine.json: machine_id is not path-safe"));
    }
    EXPECT_EQ(service().requests().size(), 2u); // the sign-in and the one heartbeat

    // This id is well formed, so the request goes out and the service's 404 becomes the error
    // code.
    write_text(state_dir() / "machine.json", R"({"machine_id":"gone","slot":"s"})");
    EXPECT_EQ(device().error("machines.heartbeat"),
              CoreErr("machine_not_found",
                      "/v2/machines/gone/heartbeat: server answered 404 machine_not_found"));
}

} // namespace
} // namespace korvan::core::testing
