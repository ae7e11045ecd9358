// Every heap block this program frees while a sign-in runs is searched for the password before it
// goes back to the heap: the parameters of the core call are the last copy of a typed password,
// and they must be wiped, not merely freed.

#include "test_folder.hpp"

#include <korvan/base/secret.hpp>
#include <korvan/core/core_service.hpp>
#include <korvan/model/core_calls.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <string>

namespace {

// The password is this piece twice, so the marker exists only where the password was put.
constexpr std::string_view piece = "horse-battery-staple-";
constexpr std::string_view marker = "battery-staple-horse";

std::atomic<bool> watching{false};
std::atomic<int> copies_freed{0};

void inspect(void* block) noexcept {
    if (block == nullptr || !watching.load(std::memory_order_relaxed)) {
        return;
    }
    const std::size_t size = malloc_usable_size(block);
    if (memmem(block, size, marker.data(), marker.size()) != nullptr) {
        copies_freed.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace

void* operator new(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void operator delete(void* block) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete[](void* block) noexcept {
    ::operator delete(block);
}
void operator delete(void* block, std::size_t) noexcept {
    ::operator delete(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    ::operator delete(block);
}

namespace korvan::core::testing {
namespace {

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
    copies_freed = 0;
    watching = true;
    {
        const base::SecretString password = typed_password();
        Json params{{"password", std::string(password.view())}};
    }
    watching = false;
    EXPECT_GE(copies_freed.load(), 1);
}

TEST_F(LoginWipe, ASignInLeavesNoUnwipedCopyOfThePassword) {
    const base::SecretString password = typed_password();
    copies_freed = 0;
    watching = true;
    const auto answer = model::auth_login(core, "ada@example.com", password);
    watching = false;
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(copies_freed.load(), 0) << answer.error().code << ": " << answer.error().message;
}

} // namespace
} // namespace korvan::core::testing
