/*
 * Checks how the core talks HTTP: the headers and bodies it sends, how it turns replies into
 * results or error codes, its size and time limits, and its certificate checks. A test scripts a
 * reply with inject, makes a call through a Device, then compares the result with the expected
 * CoreErr or looks at the requests the service recorded. Replies are injected before the call that
 * should meet them. Signing in leaves a session.json in the state directory, and several tests
 * read, write or look for that file.
 */
#include "core_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;

// The names of the headers the core sets itself, in the order they arrived.
std::vector<std::string> own_headers(const RecordedRequest& request) {
    std::vector<std::string> names;
    for (const Header& header : request.headers) {
        // The comparison is case-sensitive, so a header sent in another spelling drops out of the
        // list and fails the test. Headers outside this set, such as Host, are ignored; any other
        // header of interest needs a check of its own.
        if (header.name.starts_with("X-Korvan-") || header.name == "User-Agent" ||
            header.name == "Authorization" || header.name == "Content-Type") {
            names.push_back(header.name);
        }
    }
    return names;
}

class RequestTest : public CoreTest {
protected:
    void sign_in() { device().ok("auth.login", Json{{"email", email}, {"password", password}}); }
};

// Makes three requests under two configurations. An empty os_version leaves its header out, while
// an empty app_version still sends its header, with no value. Content-Type appears only on the
// request with a body, and Authorization only once signed in.
TEST_F(RequestTest, SendsTheFixedHeadersInOrder) {
    device().configure(service(), Json{{"os_version", ""}, {"platform", "macos"}});
    device().ok("version.check");
    device().configure(service(), Json{{"os_version", "10.0.22631"}, {"app_version", ""}});
    sign_in();
    device().ok("shares.list");

    const auto requests = service().requests();
    ASSERT_EQ(requests.size(), 3u);
    const RecordedRequest& plain = requests[0];
    EXPECT_EQ(own_headers(plain),
              (std::vector<std::string>{"X-Korvan-Version", "X-Korvan-Platform", "User-Agent"}));
    EXPECT_EQ(plain.header("X-Korvan-Version"), "1.7.0");
    EXPECT_EQ(plain.header("X-Korvan-Platform"), "macos");
    EXPECT_EQ(plain.header("User-Agent"), "Korvan/1.7.0 (macos)");

    const RecordedRequest& login = requests[1];
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(own_headers(login),
              (std::vector<std::string>{"X-Korvan-Version", "X-Korvan-Platform", "User-Agent",
                                        "X-Korvan-OS-Version", "Content-Type"}));
    EXPECT_EQ(login.header("X-Korvan-Version"), ""); // an empty version is still sent
    EXPECT_EQ(login.header("User-Agent"), "Korvan/ (windows)");
    EXPECT_EQ(login.header("X-Korvan-OS-Version"), "10.0.22631");
    EXPECT_EQ(login.header("Content-Type"), "application/json");
    // Expect would ask the server for a go-ahead before the body is sent. own_headers does not
    // list it, so it is checked separately.
    EXPECT_FALSE(login.header("Expect").has_value());

    const RecordedRequest& listed = requests[2];
    EXPECT_EQ(own_headers(listed),
              (std::vector<std::string>{"X-Korvan-Version", "X-Korvan-Platform", "User-Agent",
                                        "X-Korvan-OS-Version", "Authorization"}));
    EXPECT_TRUE(listed.header("Authorization")->starts_with("Bearer token-"));
    EXPECT_EQ(listed.body, "");
}

// The heartbeat call is given no parameters, yet the POST must carry "{}" and a JSON content type
// rather than an empty body.
TEST_F(RequestTest, PostsAnEmptyObjectWithoutABodyOfItsOwn) {
    const std::string machine_id = device().sign_in_and_register(email, password);
    device().ok("machines.heartbeat");
    const auto heartbeats = service().requests_to("/v2/machines/" + machine_id + "/heartbeat");
    ASSERT_EQ(heartbeats.size(), 1u);
    EXPECT_EQ(heartbeats[0].body, "{}");
    EXPECT_EQ(heartbeats[0].header("Content-Type"), "application/json");
}

// The server's code is passed on only when it is a string at error.code in the JSON and has an
// accepted form; otherwise the code becomes "http_" plus the status. A capital letter, a hyphen,
// an empty code, a number or a code at the top level all lead to that fallback. The message
// repeats the path, the status and an accepted code, but no other text from the body.
TEST_F(RequestTest, MapsStatusesToErrorCodes) {
    sign_in();
    // These two sit on either side of the length limit: 64 characters are passed on, while 65 turn
    // a 409 into http_409.
    const std::string code64(64, 'a');
    const std::string code65(65, 'a');
    const struct {
        Reply reply;
        std::string code;
        std::string message;
    } cases[] = {
        {Reply::error(404, "machine_not_found"), "machine_not_found",
         "/v2/shares/k7f29qd1: server answered 404 machine_not_found"},
        {Reply::error(401, "unauthorized"), "unauthorized",
         "/v2/shares/k7f29qd1: server answered 401 unauthorized"},
        {Reply::error(401, "Unauthorized"), "http_401", "/v2/shares/k7f29qd1: server answered 401"},
        {Reply::error(409, code64), code64, "/v2/shares/k7f29qd1: server answered 409 " + code64},
        {Reply::error(409, code65), "http_409", "/v2/shares/k7f29qd1: server answered 409"},
        {Reply::error(400, ""), "http_400", "/v2/shares/k7f29qd1: server answered 400"},
        {Reply::error(400, "bad-code"), "http_400", "/v2/shares/k7f29qd1: server answered 400"},
        {Reply{502, "<html>bad gateway</html>", {}, {}}, "http_502",
         "/v2/shares/k7f29qd1: server answered 502"},
        {Reply::json(500, Json{{"error", {{"code", 7}}}}), "http_500",
         "/v2/shares/k7f29qd1: server answered 500"},
        {Reply::json(500, Json{{"code", "flat"}}), "http_500",
         "/v2/shares/k7f29qd1: server answered 500"},
        // Not followed: the password and the token never leave for another host.
        {Reply{302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}, {}}, "http_302",
         "/v2/shares/k7f29qd1: server answered 302"},
    };
    for (const auto& test : cases) {
        // Each rejection with 401 forgets the session; sign in again for the next case.
        if (!std::filesystem::exists(state_dir() / "session.json")) {
            sign_in();
        }
        service().inject({"DELETE", "/v2/shares/k7f29qd1", test.reply});
        EXPECT_EQ(device().error("shares.revoke", Json{{"id", "k7f29qd1"}}),
                  CoreErr(test.code, test.message));
    }

    // A 204 has no body. That is success for a call that returns nothing, which yields an empty
    // object, but an error for version.check, which needs a record to decode.
    service().inject({"DELETE", "/v2/shares/k7f29qd1", Reply{204, "", {}, {}}});
    EXPECT_EQ(device().ok("shares.revoke", Json{{"id", "k7f29qd1"}}), Json::object());
    service().inject({"GET", "/v1/version", Reply{204, "", {}, {}}});
    EXPECT_EQ(device().error("version.check"),
              CoreErr("server", "/v1/version: unexpected response body (0 bytes)"));
}

// The two error codes tell which check stopped the reply. At exactly 1024 * 1024 = 1048576 bytes
// the body is read in full and fails only in decoding, with "server"; one byte more breaks the
// limit and gives "network".
TEST_F(RequestTest, CapsReplyBodiesAtOneMebibyte) {
    service().inject({"GET", "/v1/version", Reply::sized(200, 1'048'576)});
    EXPECT_EQ(device().error("version.check"),
              CoreErr("server", "/v1/version: unexpected response body (1048576 bytes)"));
    service().inject({"GET", "/v1/version", Reply::sized(200, 1'048'577)});
    const CoreErr over = device().error("version.check");
    EXPECT_EQ(over.code, "network");
    EXPECT_EQ(over.message, "/v1/version: response body is larger than 1048576 bytes");
}

// Unknown members are ignored and null is accepted for the version members. A repeated member,
// even inside a nested object, a wrong type, text after the JSON, cut-off JSON and an empty body
// each reject the whole reply.
TEST_F(RequestTest, DecodesRecordsStrictly) {
    const struct {
        std::string body;
        bool decodes;
    } cases[] = {
        {R"({"min_agent":"1.0.0","extra":{"nested":[1,2]}})", true},
        {R"({"min_agent":null,"latest_agent":null})", true},
        {R"({"min_agent":"1.0.0","min_agent":"2.0.0"})", false},
        {R"({"min_agent":1})", false},
        {R"({"min_agent":"1.0.0"} trailing)", false},
        {R"({"latest_agent":{"version":"1.0.0","version":"1.0.0"}})", false},
        {"[", false},
        {"", false},
    };
    for (const auto& test : cases) {
        service().inject({"GET", "/v1/version", Reply{200, test.body, {}, {}}});
        // Uses call directly because the outcome differs from case to case, whereas ok and error
        // each expect one of them.
        const auto result = device().core().call("version.check", Json::object());
        EXPECT_EQ(result.has_value(), test.decodes) << test.body;
        // The expectation above does not end the test when it fails, so result is tested again
        // before its error is read. The message gives the size of the body: {"min_agent":1} is
        // reported as 15 bytes.
        if (!test.decodes && !result) {
            EXPECT_EQ(result.error(),
                      CoreErr("server", "/v1/version: unexpected response body (" +
                                            std::to_string(test.body.size()) + " bytes)"));
        }
    }
}

TEST_F(RequestTest, GivesUpOnASilentServer) {
    // A separate device, since the limits are given when it is constructed.
    Device quick(HttpLimits{300ms, 300ms});
    quick.configure(service());
    Reply silent = Reply::json(200, Json::object());
    silent.delay = 5s;
    service().inject({"GET", "/v1/version", silent, -1});
    const auto started = std::chrono::steady_clock::now();
    const CoreErr error = quick.error("version.check");
    EXPECT_EQ(error.code, "network");
    EXPECT_TRUE(error.message.starts_with("/v1/version: ")) << error.message;
    // The reply is held back for 5 seconds, so returning within 2 shows that the client gave up
    // and did not wait for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// Signing out succeeds for the user even when the server stays silent: the call returns an empty
// object and the session file is gone.
TEST_F(RequestTest, SignOutGivesUpAfterTwoSeconds) {
    sign_in();
    Reply silent = Reply::json(200, Json::object());
    silent.delay = 10s;
    service().inject({"POST", "/v1/auth/logout", silent});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(device().ok("auth.logout"), Json::object());
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the core really waited for the server and did not skip the
    // request; the upper one, far below the 10-second delay, shows that it stopped waiting. Both
    // leave some room around two seconds for timer and scheduling error.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3500ms);
    EXPECT_FALSE(std::filesystem::exists(state_dir() / "session.json"));
}

TEST_F(RequestTest, RefusesHeaderValuesWithLineBreaks) {
    std::filesystem::create_directories(state_dir());
    // In the raw string \r\n stays as JSON escapes, so the file is valid JSON and the line break
    // appears only once the token is parsed.
    write_text(state_dir() / "session.json",
               R"({"token":"t\r\nX-Injected: 1","user_id":"u","device_id":"d"})");
    EXPECT_EQ(device().error("shares.list"),
              CoreErr("network", "/v2/shares: a header value contains CR, LF or NUL"));
    // No request arrived, so the value was refused before anything was sent.
    EXPECT_TRUE(service().requests().empty());
}

// Runs the service over TLS. Subclasses override certificate_names to change whom the server
// certificate is made out to, and keep the rest of the setup.
class HttpsTest : public CoreTest {
protected:
    Options options() const override { return {Transport::Https, certificate_names()}; }
    virtual std::vector<std::string> certificate_names() const { return {"127.0.0.1"}; }
};

TEST_F(HttpsTest, TrustsTheCertificateStoreItIsGiven) {
    ::setenv("SSL_CERT_FILE", service().ca_file().c_str(), 1);
    // Built only after SSL_CERT_FILE, which OpenSSL reads for its default authorities, points to
    // the test CA.
    Device trusting;
    trusting.configure(service());
    EXPECT_EQ(trusting.ok("version.check")["status"], "ok");
}

TEST_F(HttpsTest, RefusesAnUntrustedCertificate) {
    const CoreErr error = device().error("version.check");
    EXPECT_EQ(error.code, "network");
    EXPECT_TRUE(error.message.starts_with("/v1/version: ")) << error.message;
    // The connection fails during the TLS handshake, before a request could reach the service.
    EXPECT_TRUE(service().requests().empty());
}

class WrongNameTest : public HttpsTest {
protected:
    std::vector<std::string> certificate_names() const override { return {"api.example.com"}; }
};

TEST_F(WrongNameTest, RefusesACertificateForAnotherHost) {
    ::setenv("SSL_CERT_FILE", service().ca_file().c_str(), 1);
    Device trusting;
    trusting.configure(service());
    const CoreErr error = trusting.error("version.check");
    EXPECT_EQ(error.code, "network");
    EXPECT_TRUE(service().requests().empty());
}

} // namespace
} // namespace korvan::core::testing
