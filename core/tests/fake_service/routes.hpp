#pragma once

#include <korvan/core/testing/fake_service.hpp>

namespace korvan::core::testing::detail {

// The scripted web API: answers one request from the state (the caller holds the lock).
Reply route(State& state, const RecordedRequest& request);

// The core's fingerprint of a base64 key (any of the four forms); empty when it is no 32-byte key.
std::string key_fingerprint(std::string_view key_b64);

} // namespace korvan::core::testing::detail
