#pragma once

// What the tests of the core over the fake web service share: a core with its own state folder,
// configured against a running fake service, and shortcuts for calls that must succeed or fail.

#include "printers.hpp"

#include <korvan/core/core_service.hpp>
#include <korvan/core/testing/fake_service.hpp>
#include <korvan/test/test_folder.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace korvan::core::testing {

using korvan::test::TestFolder;

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// One installation: a core and its state folder.
class Device {
public:
    explicit Device(HttpLimits limits = {}) : core_(limits) {}

    CoreService& core() noexcept { return core_; }
    std::filesystem::path state_dir() const { return folder_.path() / "core"; }

    // config.set against the service, with `extra` members added or replaced.
    void configure(const FakeService& service, const Json& extra = Json::object()) {
        Json params{{"api_base", service.base_url()},
                    {"state_dir", state_dir().string()},
                    {"app_version", "1.7.0"},
                    {"device_name", "Test PC"}};
        for (const auto& [key, value] : extra.items()) {
            params[key] = value;
        }
        const auto configured = core_.call("config.set", params);
        ASSERT_TRUE(configured.has_value()) << configured.error().message;
    }

    // Signs in and registers this machine; returns the machine id.
    std::string sign_in_and_register(const std::string& email, const std::string& password) {
        const auto login = core_.call("auth.login", Json{{"email", email}, {"password", password}});
        EXPECT_TRUE(login.has_value()) << login.error().message;
        const auto registered = core_.call("machines.register", Json{{"name", "Test PC"},
                                                                     {"platform", "windows"},
                                                                     {"os_version", "6.1"},
                                                                     {"app_version", "1.7.0"}});
        EXPECT_TRUE(registered.has_value()) << registered.error().message;
        return registered ? (*registered)["machine_id"].get<std::string>() : std::string();
    }

    Json ok(std::string_view method, Json params = Json::object()) {
        auto result = core_.call(method, std::move(params));
        EXPECT_TRUE(result.has_value()) << method << ": " << result.error().to_string();
        return result ? std::move(*result) : Json();
    }

    CoreErr error(std::string_view method, Json params = Json::object()) {
        auto result = core_.call(method, std::move(params));
        EXPECT_FALSE(result.has_value()) << method << " succeeded with " << result->dump();
        return result ? CoreErr("", "") : std::move(result).error();
    }

private:
    TestFolder folder_;
    CoreService core_;
};

// A fake service with one user, and a device configured against it.
class CoreTest : public ::testing::Test {
protected:
    static constexpr const char* email = "ada@example.com";
    static constexpr const char* password = "correct horse";

    void SetUp() override {
        // Loopback requests must not go through a proxy of the environment.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            ::unsetenv(name);
        }
        service_ = FakeService::start(options());
        user_id_ = service_->add_user(email, password);
        device_.configure(*service_);
    }

    virtual Options options() const { return {}; }

    FakeService& service() { return *service_; }
    Device& device() { return device_; }
    std::filesystem::path state_dir() const { return device_.state_dir(); }

    std::unique_ptr<FakeService> service_;
    std::string user_id_;
    Device device_;
};

} // namespace korvan::core::testing
