/*
 * Checks parse_core_config, which turns the params of config.set into a configuration or an
 * invalid_params error, without a core or a service. Tables of inputs cover the rules for api_base
 * and the exact message of each refusal, and a last test covers the defaults. Error messages are
 * compared in full, so a change of wording has to be made here too.
 */
#include "printers.hpp"

#include <korvan/core/config.hpp>

#include <gtest/gtest.h>

#include <string>

namespace korvan::core {
namespace {

// One field serves both outcomes, and accepted tells which of them expected holds.
struct ApiBaseCase {
    std::string api_base;
    std::string expected; // the stored api_base, or the error message
    bool accepted;
};

constexpr const char* missing_host = "api_base: missing host";
constexpr const char* bad_scheme = "api_base: must start with https://";
constexpr const char* bad_authority = "api_base: invalid authority";
constexpr const char* plain_refused =
    "api_base: plain http is allowed only for 127.0.0.1 or localhost";
constexpr const char* query_refused = "api_base: must not carry a query or fragment";
constexpr const char* space_refused =
    "api_base: must not contain white space or control characters";

TEST(CoreConfigTest, ValidatesAndStoresApiBase) {
    const ApiBaseCase cases[] = {
        {"https://api.example.com", "https://api.example.com", true},
        {"https://api.example.com/base///", "https://api.example.com/base", true},
        {"https://[::1]:8443/v", "https://[::1]:8443/v", true},
        {"http://127.0.0.1:8080/api/", "http://127.0.0.1:8080/api", true},
        {"http://localhost", "http://localhost", true},
        {"https://", missing_host, false},
        {"https://:443", missing_host, false},
        {"https://[]", missing_host, false},
        {"http://", missing_host, false},
        {"HTTPS://api.example.com", bad_scheme, false},
        {"ftp://api.example.com", bad_scheme, false},
        {"https:/", bad_scheme, false},
        {"https://user@api.example.com", bad_authority, false},
        {"https://api example.com", bad_authority, false},
        {"https://api\\example.com", bad_authority, false},
        {"http://10.0.0.2", plain_refused, false},
        {"http://[::1]:80", plain_refused, false},
        {"http://LOCALHOST", plain_refused, false},
        // A query or fragment would swallow the request path that follows api_base.
        {"https://api.example.com?x=1", query_refused, false},
        {"https://api.example.com/base#frag", query_refused, false},
        // Outside the authority too: the URL would be malformed.
        {"https://api.example.com/ base", space_refused, false},
        {"https://api.example.com/\x01", space_refused, false},
        {"https://api.example.com/\xc2\x85", space_refused, false}};
    for (const ApiBaseCase& test : cases) {
        // The state_dir is a valid one, so a failure can come from api_base alone.
        const auto config = parse_core_config(
            Json{{"api_base", test.api_base}, {"state_dir", "/var/lib/korvan/core"}});
        if (test.accepted) {
            // An ASSERT, because reading the value of a failed result in the next line would be
            // undefined.
            ASSERT_TRUE(config.has_value()) << test.api_base << ": " << config.error().message;
            EXPECT_EQ(config->api_base, test.expected);
        } else {
            ASSERT_FALSE(config.has_value()) << test.api_base;
            EXPECT_EQ(config.error(), CoreErr("invalid_params", test.expected)) << test.api_base;
        }
    }
}

// The label identifies the row when a check fails, since params may be too long or too alike to
// tell rows apart.
struct ParamsCase {
    const char* label;
    Json params;
    std::string message;
};

TEST(CoreConfigTest, ReportsTheFirstFailureInOrder) {
    // Valid as it stands, so each row built from it has a single fault and a single possible
    // message.
    const Json base{{"api_base", "https://api.example.com"}, {"state_dir", "/srv/korvan"}};
    // Works on a copy, so one row's change does not reach the next. An existing key is replaced
    // and a new one is added.
    auto with = [&](const char* key, Json value) {
        Json params = base;
        params[key] = std::move(value);
        return params;
    };
    // The row without state_dir also has a bad platform, "Linux", and must report state_dir: the
    // required members are checked before the optional ones. The rows for app_version and
    // os_version refuse line breaks, which could otherwise start a new header line if the value
    // were sent in one. Platform names are matched with their case, so "Windows" fails.
    const ParamsCase cases[] = {
        {"array params", Json::array(), "params must be an object"},
        {"null api_base", with("api_base", nullptr), "api_base is required"},
        {"number api_base", with("api_base", 5), "api_base must be a string"},
        {"missing state_dir", Json{{"api_base", "https://h"}, {"platform", "Linux"}},
         "state_dir is required"},
        {"relative state_dir", with("state_dir", "srv/korvan"),
         "state_dir must be an absolute path"},
        {"trailing backslash", with("state_dir", "/srv/korvan\\"),
         "state_dir must name a directory without a trailing slash, '.' or '..'"},
        {"trailing slash", with("state_dir", "/srv/korvan/"),
         "state_dir must name a directory without a trailing slash, '.' or '..'"},
        {"dot dot", with("state_dir", "/srv/.."),
         "state_dir must name a directory without a trailing slash, '.' or '..'"},
        {"root", with("state_dir", "/"),
         "state_dir must name a directory without a trailing slash, '.' or '..'"},
        {"capital platform", with("platform", "Windows"), "platform must be macos or windows"},
        {"number platform", with("platform", 1), "platform must be a string"},
        {"number app_version", with("app_version", 1), "app_version must be a string"},
        {"line feed in app_version", with("app_version", "1.7.0\nX-Evil: 1"),
         "app_version must not contain CR, LF or NUL"},
        {"carriage return in os_version", with("os_version", "10.0\r"),
         "os_version must not contain CR, LF or NUL"},
        {"number device_name", with("device_name", 7), "device_name must be a string"},
    };
    for (const ParamsCase& test : cases) {
        const auto config = parse_core_config(test.params);
        ASSERT_FALSE(config.has_value()) << test.label;
        EXPECT_EQ(config.error(), CoreErr("invalid_params", test.message)) << test.label;
    }
}

TEST(CoreConfigTest, FillsDefaultsAndIgnoresUnknownKeys) {
    // A null platform counts as absent and gets the default, while a null api_base is refused
    // because it has no default. An unknown key is no error.
    const auto defaults = parse_core_config(Json{{"api_base", "https://api.example.com/"},
                                                 {"state_dir", "/srv/korvan"},
                                                 {"platform", nullptr},
                                                 {"unknown", true}});
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->api_base, "https://api.example.com");
    EXPECT_EQ(defaults->state_dir, "/srv/korvan");
    EXPECT_EQ(defaults->platform, "windows");
    EXPECT_EQ(defaults->app_version, "2.0.0");
    EXPECT_EQ(defaults->os_version, "");
    EXPECT_EQ(defaults->device_name, "");

    const auto given = parse_core_config(Json{{"api_base", "https://h"},
                                              {"state_dir", "/srv/korvan"},
                                              {"platform", "macos"},
                                              {"app_version", ""},
                                              {"os_version", "14.2"},
                                              {"device_name", " Studio "}});
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(given->platform, "macos");
    // An empty string is a given value and stays empty; the default "2.0.0" is for a missing
    // member.
    EXPECT_EQ(given->app_version, "");
    EXPECT_EQ(given->os_version, "14.2");
    // The name is stored with its spaces. Trimming it is left to the sign-in.
    EXPECT_EQ(given->device_name, " Studio ");
}

} // namespace
} // namespace korvan::core
