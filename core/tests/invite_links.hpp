/*
 * Builds invitation links in steps: daemon_key gives a key, invitation wraps it in JSON, and
 * invite_link encodes that through invite_link_text. Tests can alter the JSON between steps.
 */
#pragma once

// Invitation links as a Mac's daemon writes them, for tests.

#include <korvan/base/base64.hpp>
#include <korvan/core/device_key.hpp>
#include <korvan/core/invite.hpp>

#include <nlohmann/json.hpp>

#include <string>

namespace korvan::core::testing {

// Repeatable bytes counting up from seed * 7, wrapping at 256: seed 1 gives 7, 8, 9 and so on.
// Different seeds give different keys.
inline PublicKey daemon_key(std::uint8_t seed) {
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(seed * 7 + i);
    }
    return key;
}

// A well-formed invitation for the key, with one relay entry.
inline nlohmann::ordered_json invitation(const PublicKey& key,
                                         const std::string& route = "relay+wss://relay.test/r",
                                         const std::string& slot = "slot-1") {
    return {{"version", 1},
            {"daemon_public_key", base::base64_encode(key, base::base64_url_unpadded)},
            {"daemon_fingerprint", daemon_key_fingerprint(key)},
            {"relay_access", {{{"route", route}, {"slot", slot}}}},
            {"name", "Studio Mac"}};
}

// Takes raw text so that tests can encode JSON that a parsed object cannot hold, such as a
// repeated member.
inline std::string invite_link_text(const std::string& json_text) {
    return std::string(invite_prefix) + base::base64_encode(json_text, base::base64_url_unpadded);
}

inline std::string invite_link(const nlohmann::ordered_json& invitation) {
    return invite_link_text(invitation.dump());
}

} // namespace korvan::core::testing
