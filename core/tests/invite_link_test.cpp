/*
 * Checks which invitation links parse_enrollment_invite accepts and what it reads from them. The
 * tests build an invitation as JSON with the helpers from invite_links.hpp, encode it as a link
 * and parse that. One link comes from a vector file instead, so the parser is not tested against
 * these helpers alone.
 */
#include "invite_links.hpp"
#include "printers.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace korvan::core::testing {
namespace {

TEST(InviteLinkTest, ReadsTheFirstRelayEntryAndTheFingerprint) {
    const PublicKey key = daemon_key(1);
    auto invite = invitation(key);
    // Only the first entry's route and slot are judged by content. This second one has an
    // unsupported route and an empty slot, and passes because both members are there.
    invite["relay_access"].push_back({{"route", "ftp://later"}, {"slot", ""}});
    EXPECT_EQ(
        parse_enrollment_invite(invite_link(invite)),
        (EnrollmentInvite{"relay+wss://relay.test/r", "slot-1", daemon_key_fingerprint(key)}));

    // Bytes above 0x7f are allowed in a slot, unlike the space and 0x7f refused in the next test.
    const std::string high_bytes = "sl\xc3\xb6t";
    for (const char* route : {"relay+ws://a", "relay+https://a", "relay+do://a"}) {
        EXPECT_TRUE(parse_enrollment_invite(invite_link(invitation(key, route, high_bytes))))
            << route;
    }
    // 256 bytes is the longest slot accepted; 257 is refused below.
    EXPECT_TRUE(parse_enrollment_invite(
        invite_link(invitation(key, "relay+ws://a", std::string(256, 's')))));

    // The vector written by an independent implementation.
    std::ifstream in(std::string(KORVAN_CORE_VECTORS) + "/sealed_invite.json");
    const auto vector = nlohmann::json::parse(in);
    EXPECT_EQ(parse_enrollment_invite(vector["link"].get<std::string>()),
              (EnrollmentInvite{vector["route"], vector["slot"], vector["daemon_fingerprint"]}));
}

TEST(InviteLinkTest, RefusesMalformedInvitations) {
    const PublicKey key = daemon_key(2);
    // Both lambdas start from a fresh valid invitation and change one member, so a refusal can be
    // traced to that change.
    auto with = [&](const char* member, nlohmann::ordered_json value) {
        auto invite = invitation(key);
        invite[member] = std::move(value);
        return invite_link(invite);
    };
    auto without = [&](const char* member) {
        auto invite = invitation(key);
        invite.erase(member);
        return invite_link(invite);
    };
    const std::string valid = invite_link(invitation(key));
    const std::string refused[] = {
        "",
        "zarn://enroll/",
        "zarn://Enroll/" + valid.substr(14),
        valid + "=",
        valid + "!",
        with("version", 2),
        with("version", -1),
        with("daemon_fingerprint", daemon_key_fingerprint(daemon_key(3))),
        with("daemon_public_key", base::base64_encode(key, base::base64_standard)),
        with("relay_access", nlohmann::ordered_json::array()),
        with("relay_access", nullptr),
        without("relay_access"),
        without("daemon_fingerprint"),
        invite_link(invitation(key, "wss://relay.test/r")),
        invite_link(invitation(key, "relay+wss:relay.test")),
        invite_link(invitation(key, "relay+wss://a", "")),
        invite_link(invitation(key, "relay+wss://a", std::string(257, 's'))),
        invite_link(invitation(key, "relay+wss://a", "slot 1")),
        invite_link(invitation(key, "relay+wss://a", "slot\x7f")),
        // A later entry must still be a well-formed relay entry.
        [&] {
            // The added entry has no slot member at all, which makes the whole invitation invalid
            // although the first entry is good.
            auto invite = invitation(key);
            invite["relay_access"].push_back({{"route", "relay+ws://b"}});
            return invite_link(invite);
        }(),
        invite_link_text(R"({"version":1,"version":1})"),
    };
    for (const std::string& link : refused) {
        EXPECT_FALSE(parse_enrollment_invite(link).has_value()) << link;
    }
}

} // namespace
} // namespace korvan::core::testing
