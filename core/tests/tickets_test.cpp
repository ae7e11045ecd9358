/*
 * Follows tickets.mint from its params to the ticket handed over. Params are checked first, then
 * the registration in machine.json; after that a request goes to the service, and its reply is
 * either returned or, with write_to, stored under the state folder's "tickets". The tests break
 * one stage at a time and check that the later ones did not happen: no request after a refusal, no
 * file after a bad reply.
 */
#include "core_fixture.hpp"

#include <gtest/gtest.h>

namespace korvan::core::testing {
namespace {

namespace fs = std::filesystem;

class TicketsTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // The id is kept because each mint request must carry it.
        machine_id_ = device().sign_in_and_register(email, password);
    }
    // Has to be called before the mint that is to receive the reply.
    void mint_reply(const Json& reply) {
        service().inject({"POST", "/v2/relay/tickets", Reply::json(200, reply)});
    }
    std::string machine_id_;
};

TEST_F(TicketsTest, ChecksEveryParamBeforeAnyFile) {
    // Without machine.json, a mint that read the registration first would answer not_registered to
    // each row below.
    fs::remove(state_dir() / "machine.json");
    // For connect, a null target counts as missing, while "" is present but unusable, hence the
    // two messages. For register the target is optional, yet a wrong type is still refused. Case
    // matters in both permission and lane.
    const struct {
        Json params;
        std::string message;
    } cases[] = {
        {Json::array(), "params must be an object"},
        {Json::object(), R"(permission must be "register" or "connect")"},
        {Json{{"permission", "Connect"}, {"target_machine_id", "m2"}},
         R"(permission must be "register" or "connect")"},
        {Json{{"permission", "connect"}, {"target_machine_id", nullptr}},
         "target_machine_id is required for connect"},
        {Json{{"permission", "connect"}, {"target_machine_id", ""}},
         "target_machine_id must be a non-empty string"},
        {Json{{"permission", "register"}, {"target_machine_id", 4}},
         "target_machine_id must be a non-empty string"},
        {Json{{"permission", "register"}, {"lane", "Link"}}, R"(lane must be "link" or absent)"},
        {Json{{"permission", "register"}, {"lane", "interactive"}},
         R"(lane must be "link" or absent)"},
        {Json{{"permission", "register"}, {"write_to", 1}}, "write_to must be a string"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(device().error("tickets.mint", test.params),
                  CoreErr("invalid_params", test.message))
            << test.params.dump();
    }
    // The name must be bare, so "a/b" is refused, and the last one is 65 characters, one over the
    // limit for state file names.
    for (const std::string& name : {std::string("Register.ticket"), std::string(".hidden"),
                                    std::string("a/b"), std::string(""), std::string(65, 'a')}) {
        EXPECT_EQ(
            device().error("tickets.mint", Json{{"permission", "register"}, {"write_to", name}}),
            CoreErr("invalid_params", "write_to must be a bare file name like register.ticket"));
    }
    // The same call with good params gets as far as the registration check, which shows that the
    // errors above came earlier.
    EXPECT_EQ(device().error("tickets.mint", Json{{"permission", "register"}}),
              CoreErr("not_registered", "machines.register has not been called"));
    EXPECT_TRUE(service().requests_to("/v2/relay/tickets").empty());
}

TEST_F(TicketsTest, SendsOnlyTheGivenMembers) {
    // A null lane is treated as absent and must not appear in the body.
    device().ok("tickets.mint", Json{{"permission", "register"}, {"lane", nullptr}});
    // The target may hold a slash and a space. It is passed on as given, without the character
    // rule used for pairing and grant ids.
    device().ok("tickets.mint", Json{{"permission", "register"}, {"target_machine_id", "m/2 x"}});
    device().ok(
        "tickets.mint",
        Json{{"permission", "connect"}, {"target_machine_id", machine_id_}, {"lane", "link"}});
    const auto sent = service().requests_to("/v2/relay/tickets");
    ASSERT_EQ(sent.size(), 3u);
    // Comparing the whole text shows that members not given are left out and not sent as null.
    EXPECT_EQ(sent[0].body, R"({"machine_id":")" + machine_id_ + R"(","permission":"register"})");
    EXPECT_EQ(sent[1].body, R"({"machine_id":")" + machine_id_ +
                                R"(","permission":"register","target_machine_id":"m/2 x"})");
    EXPECT_EQ(sent[2].body, R"({"machine_id":")" + machine_id_ +
                                R"(","permission":"connect","target_machine_id":")" + machine_id_ +
                                R"(","lane":"link"})");

    // Rewrites the registration without a link_slot. The link lane needs one, so the same mint
    // that could pass before is now refused and the caller is told to register again.
    write_text(state_dir() / "machine.json",
               Json{{"machine_id", machine_id_}, {"slot", "s"}}.dump());
    EXPECT_EQ(
        device().error("tickets.mint", Json{{"permission", "register"}, {"lane", "link"}}),
        CoreErr("not_registered", "machines.register must be called again to get a link_slot"));
    // Still three: the refusal came before a request was sent.
    EXPECT_EQ(service().requests_to("/v2/relay/tickets").size(), 3u);
}

TEST_F(TicketsTest, RepliesWithTheTicketOrWritesIt) {
    // 4096 characters is the longest ticket accepted; RefusesUnusableTickets tries one more.
    const std::string longest(4096, 't');
    mint_reply(
        Json{{"ticket", longest}, {"expires_at_unix", 1700000300}, {"relay_url", "wss://r"}});
    EXPECT_EQ(device().ok("tickets.mint", Json{{"permission", "register"}}).dump(),
              R"({"ticket":")" + longest +
                  R"(","expires_at_unix":1700000300,"relay_url":"wss://r"})");

    mint_reply(Json{{"ticket", "secret-ticket"}, {"expires_at_unix", 5}, {"relay_url", "wss://r"}});
    // With write_to, the reply gives the file's path in place of the ticket, so the ticket text
    // itself is found just in the file.
    const Json written = device().ok("tickets.mint", Json{{"permission", "connect"},
                                                          {"target_machine_id", "m2"},
                                                          {"write_to", "connect-m2.ticket"}});
    const fs::path path = state_dir() / "tickets" / "connect-m2.ticket";
    const Json expected{{"path", path.string()}, {"expires_at_unix", 5}, {"relay_url", "wss://r"}};
    EXPECT_EQ(written.dump(), expected.dump());
    EXPECT_EQ(file_text(path), "secret-ticket");
}

TEST_F(TicketsTest, RefusesUnusableTickets) {
    const std::string unusable = "/v2/relay/tickets: response has no usable ticket or relay_url";
    // The code column picks the message to expect, not the error code, which is "server" in each
    // row. An empty or too long ticket and an empty relay_url count as unusable, while a negative
    // or missing expires_at_unix makes the whole body unexpected.
    const struct {
        Json reply;
        std::string code;
    } cases[] = {
        {Json{{"ticket", std::string(4097, 't')}, {"expires_at_unix", 1}, {"relay_url", "wss://r"}},
         "server"},
        {Json{{"ticket", ""}, {"expires_at_unix", 1}, {"relay_url", "wss://r"}}, "server"},
        {Json{{"ticket", "t"}, {"expires_at_unix", 1}, {"relay_url", ""}}, "server"},
        {Json{{"ticket", "t"}, {"expires_at_unix", -1}, {"relay_url", "wss://r"}}, "body"},
        {Json{{"ticket", "t"}, {"relay_url", "wss://r"}}, "body"},
    };
    for (const auto& test : cases) {
        mint_reply(test.reply);
        // write_to is given so that a ticket stored before the reply was checked would show up as
        // a file at the end.
        const CoreErr error = device().error(
            "tickets.mint", Json{{"permission", "register"}, {"write_to", "r.ticket"}});
        EXPECT_EQ(error.code, "server");
        if (test.code == "server") {
            EXPECT_EQ(error.message, unusable);
        } else {
            EXPECT_TRUE(error.message.starts_with("/v2/relay/tickets: unexpected response body"));
        }
    }
    EXPECT_FALSE(fs::exists(state_dir() / "tickets" / "r.ticket"));
}

} // namespace
} // namespace korvan::core::testing
