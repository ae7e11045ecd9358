/*
 * Drives auth.login and auth.logout through a real core against the fake web service, then checks
 * both sides: the requests the service recorded and the files left in the state folder. The tests
 * turn on session.json, which holds the token, and machine.json with machine-owner.json, which
 * hold the registration and whose it is. What a sign-in does depends on the files the previous
 * step left, so the order of calls within a test matters. Some tests write or remove these files
 * directly to reach states that calls alone would not give.
 */
#include "core_fixture.hpp"

#include <korvan/core/device_key.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvan::core::testing {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits and leaves the permissions. If stat fails, the zeroed struct
// makes the result 0 and the test goes on after the recorded failure.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
}

class AuthTest : public CoreTest {
protected:
    Json sign_in(Device& device, const char* as = email) {
        return device.ok("auth.login", Json{{"email", as}, {"password", password}});
    }
    // Needs at least one recorded login, because back() on an empty list is undefined.
    Json last_login_body() { return service().requests_to("/v1/auth/login").back().json(); }
};

TEST_F(AuthTest, SignsInAndKeepsTheSessionPrivate) {
    const Json reply = sign_in(device());
    ASSERT_EQ(reply.size(), 4u);
    // Checks that members keep their order of insertion: sorted by name, "device_id" would come
    // first.
    EXPECT_EQ(reply.begin().key(), "user_id");
    EXPECT_EQ(reply["user_id"], user_id_);
    const std::string key_text = reply["device_public_key_b64"];
    const auto key = decode_public_key_b64(key_text);
    ASSERT_TRUE(key.has_value());
    // The fingerprint is computed again from the returned key, so the reply's key, fingerprint and
    // device id must all belong together.
    EXPECT_EQ(reply["fingerprint"], core_key_fingerprint(*key));
    EXPECT_EQ(reply["device_id"], "device-" + core_key_fingerprint(*key));

    const auto logins = service().requests_to("/v1/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    // The body is compared as text, not as parsed JSON, which also fixes the member order and
    // shows that the service got the same key text as the caller.
    EXPECT_EQ(logins[0].body, R"({"email":"ada@example.com","password":"correct horse","device":)"
                              R"({"kind":"desktop","name":"Test PC","platform":"windows",)"
                              R"("public_key":")" +
                                  key_text + R"("}})");
    // There is no earlier session on a first sign-in, so there is no token to send.
    EXPECT_FALSE(logins[0].header("Authorization").has_value());

    const Json session = Json::parse(file_text(state_dir() / "session.json"));
    // Parsing and dumping must give the same bytes, so the file holds compact JSON with nothing
    // before or after it.
    EXPECT_EQ(file_text(state_dir() / "session.json"), session.dump());
    EXPECT_EQ(session.begin().key(), "token");
    EXPECT_EQ(session["user_id"], user_id_);
    // Folders are open to their owner alone (0700), and so are the files with the token and the
    // device key (0600).
    EXPECT_EQ(mode_of(state_dir()), 0700u);
    EXPECT_EQ(mode_of(state_dir() / "tickets"), 0700u);
    EXPECT_EQ(mode_of(state_dir() / "session.json"), 0600u);
    EXPECT_EQ(mode_of(state_dir() / "device.key"), 0600u);
}

TEST_F(AuthTest, CleansTheDeviceName) {
    const std::string long_name = "  " + std::string(150, 'n') + "  ";
    // The limit counts characters, not bytes. This text has 99 + 2 = 101 characters in 103 bytes;
    // cut to 100 characters it keeps one whole two-byte letter and is 101 bytes long. A cut at 100
    // bytes would split that letter.
    const std::string accented = std::string(99, 'a') + "\xc3\xa9\xc3\xa9"; // 101 characters
    // The configured name wins once trimmed. If nothing is left of it, COMPUTERNAME is trimmed and
    // used, and if that is blank or unset the name is "Korvan".
    const struct {
        std::string configured;
        std::optional<std::string> computer_name;
        std::string sent;
    } cases[] = {
        {"  Studio PC  ", std::nullopt, "Studio PC"},
        {"   ", std::string(" DESKTOP-7 "), "DESKTOP-7"},
        {"", std::string("\t "), "Korvan"},
        {"", std::nullopt, "Korvan"},
        {long_name, std::nullopt, std::string(100, 'n')},
        {accented, std::nullopt, std::string(99, 'a') + "\xc3\xa9"},
    };
    for (const auto& test : cases) {
        // The environment belongs to the whole process, so each case sets or clears the variable;
        // otherwise the value of the case before would leak in.
        if (test.computer_name) {
            ::setenv("COMPUTERNAME", test.computer_name->c_str(), 1);
        } else {
            ::unsetenv("COMPUTERNAME");
        }
        device().configure(service(), Json{{"device_name", test.configured}});
        sign_in(device());
        EXPECT_EQ(last_login_body()["device"]["name"], test.sent) << test.configured;
    }
}

TEST_F(AuthTest, ChecksParamsBeforeAnythingElse) {
    // The checks run from the outside in: first the shape of params, then each member's presence
    // and type.
    EXPECT_EQ(device().error("auth.login", Json::array()),
              CoreErr("invalid_params", "params must be an object"));
    EXPECT_EQ(device().error("auth.login", Json{{"email", email}}),
              CoreErr("invalid_params", "password is required and must be a string"));
    // The wrong type of email is what gets reported; the empty password is still a string and
    // passes the type check.
    EXPECT_EQ(device().error("auth.login", Json{{"email", 1}, {"password", ""}}),
              CoreErr("invalid_params", "email is required and must be a string"));
    // Refused params must leave no trace: no request went out and no device key was created.
    EXPECT_TRUE(service().requests().empty());
    EXPECT_FALSE(fs::exists(state_dir() / "device.key"));

    // Ill-formed UTF-8 is refused rather than sent as other text (U+FFFD in its place).
    EXPECT_EQ(device().error("auth.login", Json{{"email", email}, {"password", "pass\xffword"}}),
              CoreErr("invalid_params", "login body is not serializable"));
    EXPECT_EQ(
        device().error("auth.login", Json{{"email", "ada\xc3@example.com"}, {"password", ""}}),
        CoreErr("invalid_params", "login body is not serializable"));
    // The body is built before anything is sent, so text that cannot be serialized also costs no
    // request.
    EXPECT_TRUE(service().requests().empty());

    // Empty texts go to the web service as they are.
    EXPECT_EQ(device().error("auth.login", Json{{"email", ""}, {"password", ""}}).code,
              "invalid_credentials");
    EXPECT_EQ(last_login_body()["email"], "");
}

TEST_F(AuthTest, KeepsTheRegistrationOfTheSameUserOnly) {
    const std::string other = "grace@example.com";
    service().add_user(other, password);
    device().sign_in_and_register(email, password);
    // The token is kept because the next sign-in replaces session.json, and the old token is the
    // one expected in its header.
    const std::string first_token = Json::parse(file_text(state_dir() / "session.json"))["token"];

    // With a readable session in place, the sign-in carries that session's token as its bearer,
    // and the registration of the same user survives.
    sign_in(device());
    EXPECT_EQ(service().requests_to("/v1/auth/login").back().header("Authorization"),
              "Bearer " + first_token);
    EXPECT_TRUE(fs::exists(state_dir() / "machine.json"));

    // A different user must not inherit this registration, so both the machine file and its owner
    // record go.
    sign_in(device(), other.c_str());
    EXPECT_FALSE(fs::exists(state_dir() / "machine.json"));
    EXPECT_FALSE(fs::exists(state_dir() / "machine-owner.json"));

    // Without a readable previous session, and without a record of whose the registration is
    // (as an installation from before the record has it), the user cannot be told: no bearer,
    // and the registration stays.
    for (const char* broken : {"{not json", R"({"token":"","user_id":"x","device_id":"d"})",
                               static_cast<const char*>(nullptr)}) {
        // Written again in each round and without an owner record, so that neither file can tell
        // whose registration it is.
        write_text(state_dir() / "machine.json", R"({"machine_id":"m1","slot":"s1"})");
        // The rounds cover text that is not JSON, a record with an empty token and, for the null
        // pointer, no session file at all.
        if (broken != nullptr) {
            write_text(state_dir() / "session.json", broken);
        } else {
            fs::remove(state_dir() / "session.json");
        }
        sign_in(device());
        EXPECT_FALSE(service().requests_to("/v1/auth/login").back().header("Authorization"));
        EXPECT_TRUE(fs::exists(state_dir() / "machine.json")) << (broken ? broken : "no session");
    }
}

// Before: a sign-in with no readable previous session dropped the registration whoever signed
// in, so the most common way back, the same user signing in after the service refused the
// session (which removes session.json), threw away this PC's registration.
TEST_F(AuthTest, AfterARefusedSessionTheRegistrationStaysWithTheUserWhoMadeIt) {
    const std::string other = "grace@example.com";
    service().add_user(other, password);
    // Brings about the state under test: a 401 on a session-bound call removes session.json and
    // leaves the registration behind. The ASSERT returns from this lambda alone, not from the
    // test.
    const auto refuse_the_session = [&] {
        service().inject({"GET", "/v2/shares", Reply::error(401, "unauthorized")});
        EXPECT_EQ(device().error("shares.list").code, "unauthorized");
        ASSERT_FALSE(fs::exists(state_dir() / "session.json"));
    };
    const auto registered = [&] { return fs::exists(state_dir() / "machine.json"); };

    // The same user first, then another.
    device().sign_in_and_register(email, password);
    // The content is kept, not just the fact that the file exists, so a registration rewritten by
    // the next sign-in would be noticed.
    const std::string machine = file_text(state_dir() / "machine.json");
    EXPECT_EQ(file_text(state_dir() / "machine-owner.json"), "{\"user_id\":\"" + user_id_ + "\"}");
    refuse_the_session();
    sign_in(device());
    EXPECT_EQ(file_text(state_dir() / "machine.json"), machine);
    refuse_the_session();
    // The session that named the previous user is gone here, so machine-owner.json is what shows
    // that somebody else is signing in.
    sign_in(device(), other.c_str());
    EXPECT_FALSE(registered());
    EXPECT_FALSE(fs::exists(state_dir() / "machine-owner.json"));

    // Another user first, then the same one.
    device().sign_in_and_register(email, password);
    refuse_the_session();
    sign_in(device(), other.c_str());
    EXPECT_FALSE(registered());
    // The registration now belongs to the other user, so the owner record must name that user for
    // the sign-in below to keep it.
    device().sign_in_and_register(other, password);
    refuse_the_session();
    sign_in(device(), other.c_str());
    EXPECT_TRUE(registered());

    // Signing out takes the record with the registration.
    device().ok("auth.logout");
    EXPECT_FALSE(registered());
    EXPECT_FALSE(fs::exists(state_dir() / "machine-owner.json"));
}

TEST_F(AuthTest, AFailedSignInLeavesTheFilesAsTheyWere) {
    device().sign_in_and_register(email, password);
    // Both files are compared byte for byte after each failure, so a login must have its answer
    // checked before it touches either of them.
    const std::string session = file_text(state_dir() / "session.json");
    const std::string machine = file_text(state_dir() / "machine.json");

    // One refusal by the service and two answers with status 200 that are still failures: an empty
    // token counts as missing, and a body without the token member is unexpected. That message
    // gives the body's size, 31 bytes, and not its text.
    const struct {
        Reply reply;
        CoreErr error;
    } cases[] = {
        {Reply::error(401, "invalid_credentials"),
         CoreErr("invalid_credentials", "/v1/auth/login: server answered 401 invalid_credentials")},
        {Reply::json(200, Json{{"token", ""}, {"user_id", "u"}, {"device_id", "d"}}),
         CoreErr("server", "/v1/auth/login: response is missing token, user_id or device_id")},
        {Reply{200, R"({"user_id":"u","device_id":"d"})", {}, {}},
         CoreErr("server", "/v1/auth/login: unexpected response body (31 bytes)")},
    };
    for (const auto& test : cases) {
        service().inject({"POST", "/v1/auth/login", test.reply});
        EXPECT_EQ(device().error("auth.login", Json{{"email", email}, {"password", password}}),
                  test.error);
        EXPECT_EQ(file_text(state_dir() / "session.json"), session);
        EXPECT_EQ(file_text(state_dir() / "machine.json"), machine);
    }
}

TEST_F(AuthTest, AnotherUserIsNotSignedInBesideTheOldRegistration) {
    service().add_user("grace@example.com", password);
    sign_in(device());
    const std::string session = file_text(state_dir() / "session.json");
    // A machine.json that cannot be removed: a folder with something in it.
    fs::create_directories(state_dir() / "machine.json" / "stuck");

    // Removing the old registration comes before storing the new session. When the removal fails
    // the sign-in stops there, so the new user never appears beside the old user's machine.
    const CoreErr error =
        device().error("auth.login", Json{{"email", "grace@example.com"}, {"password", password}});
    EXPECT_EQ(error.code, "io");
    // Just the start is compared, because the rest of the message is not fixed here.
    EXPECT_TRUE(error.message.starts_with("remove " + (state_dir() / "machine.json").string()))
        << error.message;
    // The failure is honest: the previous session is still the one in place.
    EXPECT_EQ(file_text(state_dir() / "session.json"), session);
}

TEST_F(AuthTest, SignsOutLocallyWhateverTheService) {
    device().sign_in_and_register(email, password);
    service().inject({"POST", "/v1/auth/logout", Reply::error(500, "boom")});
    // The service's 500 is not passed on: the caller gets an empty object and the local files go
    // regardless.
    EXPECT_EQ(device().ok("auth.logout"), Json::object());
    const auto logouts = service().requests_to("/v1/auth/logout");
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].body, "{}");
    EXPECT_TRUE(logouts[0].header("Authorization")->starts_with("Bearer "));
    EXPECT_FALSE(fs::exists(state_dir() / "session.json"));
    EXPECT_FALSE(fs::exists(state_dir() / "machine.json"));

    // Without a session nothing is sent, and the registration still goes.
    write_text(state_dir() / "machine.json", R"({"machine_id":"m1","slot":"s1"})");
    EXPECT_EQ(device().ok("auth.logout"), Json::object());
    // The count is still the one from the first sign-out, which shows that this call sent no
    // request.
    EXPECT_EQ(service().requests_to("/v1/auth/logout").size(), 1u);
    EXPECT_FALSE(fs::exists(state_dir() / "machine.json"));

    // A broken session is removed without a request.
    write_text(state_dir() / "session.json", "{");
    // A session that cannot be read has no token to send, yet signing out must still clear it
    // away.
    EXPECT_EQ(device().ok("auth.logout"), Json::object());
    EXPECT_EQ(service().requests_to("/v1/auth/logout").size(), 1u);
    EXPECT_FALSE(fs::exists(state_dir() / "session.json"));
}

} // namespace
} // namespace korvan::core::testing
