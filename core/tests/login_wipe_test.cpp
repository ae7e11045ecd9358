// Every heap block this program frees while a sign-in runs is searched for the password before it
// goes back to the heap: the parameters of the core call are the last copy of a typed password,
// and they must be wiped, not merely freed.

#include <korvan/base/secret.hpp>
#include <korvan/core/core_service.hpp>
#include <korvan/model/core_calls.hpp>
#include <korvan/test/freed_block_scan.hpp>
#include <korvan/test/test_folder.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

// The password is this piece twice, so the marker exists only where the password was put.
constexpr std::string_view piece = "horse-battery-staple-";
constexpr std::string_view marker = "battery-staple-horse";

} // namespace

namespace korvan::core::testing {
namespace {

using korvan::test::TestFolder;

base::SecretString typed_password() {
    base::SecretString password;
    password.append(piece);
    password.append(piece);
    return password;
}

class LoginWipe : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing listens on the discard port here: the sign-in fails before any byte is sent,
        // so only this process's own copies are looked at.
        const auto configured = core.call("config.set", Json{{"api_base", "http://127.0.0.1:9"},
                                                             {"state_dir", folder.path().string()},
                                                             {"app_version", "1.7.0"},
                                                             {"device_name", "Test PC"}});
        ASSERT_TRUE(configured.has_value()) << configured.error().message;
    }

    TestFolder folder;
    CoreService core;
};

TEST_F(LoginWipe, TheWatchSeesAPasswordLeftInPlainParameters) {
    korvan::test::FreedBlockScan scan(marker);
    {
        const base::SecretString password = typed_password();
        Json params{{"password", std::string(password.view())}};
    }
    scan.stop();
    EXPECT_GE(scan.copies(), 1);
}

TEST_F(LoginWipe, ASignInLeavesNoUnwipedCopyOfThePassword) {
    const base::SecretString password = typed_password();
    korvan::test::FreedBlockScan scan(marker);
    const auto answer = model::auth_login(core, "ada@example.com", password);
    scan.stop();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(scan.copies(), 0) << answer.error().code << ": " << answer.error().message;
}

} // namespace
} // namespace korvan::core::testing
