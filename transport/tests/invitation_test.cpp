/*
 * Builds enrollment links from one valid JSON record and checks what parse_enrollment_uri makes of
 * them. A case edits the record or its text, which is then encoded as unpadded base64url behind
 * the enrollment prefix and parsed at a fixed time. The first test reads the fields back and
 * varies the shape of the JSON, the second pins which error comes out when checks compete, and the
 * third covers relay bootstrap routes, slots and tickets.
 */
#include <korvan/base/base64.hpp>
#include <korvan/transport/wire/invitation.hpp>
#include <korvan/transport/wire/keys.hpp>

#include <gtest/gtest.h>

namespace korvan::transport {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Handed to the parser as the current time, so results do not depend on the real clock. It lies
// 100 seconds before the expiry in valid_invitation; a case that sets the expiry to 1'700'000'000
// tests the exact boundary.
const auto now = std::chrono::system_clock::time_point(1'700'000'000s);

// Encodes a key made of one repeated byte. The default 32 bytes give 43 characters without
// padding; a length such as 31 gives text that decodes well but has the wrong size for a key.
std::string key_text(std::uint8_t fill, std::size_t length = 32) {
    return base::base64_encode(std::vector<std::uint8_t>(length, fill), base::base64_url_unpadded);
}

// A valid invitation; each case changes what it tests.
Json valid_invitation() {
    // The same 32 bytes that key_text(0x42) encodes below, so key and fingerprint agree. Changing
    // one of the two alone makes the fingerprint check fail.
    const std::vector<std::uint8_t> daemon_key(32, 0x42);
    // The member order matters: ordered_json keeps it, and the positional case in the first test
    // sends these values as an array in this order.
    return Json{
        {"version", 1},
        {"id", "inv-1"},
        {"secret", key_text(0x11)},
        {"daemon_public_key", key_text(0x42)},
        {"daemon_fingerprint", key_fingerprint(std::span<const std::uint8_t, 32>(daemon_key))},
        {"daemon_name", "Mac"},
        {"expires_at_unix", 1'700'000'100},
        {"route_hints", {"relay+wss://relay.example/", "wss://relay.example/"}},
        {"relay_access",
         {{{"route", "relay+wss://relay.example/"}, {"slot", "mac-slot"}, {"ticket", "t1"}}}},
        {"approval_required", true},
    };
}

std::string link_of_text(std::string_view json_text) {
    return std::string(enrollment_uri_prefix) +
           base::base64_encode(json_text, base::base64_url_unpadded);
}

std::string link_of(const Json& invitation) {
    return link_of_text(invitation.dump());
}

Json with(Json invitation, const std::string& key, Json value) {
    invitation[key] = std::move(value);
    return invitation;
}

Json with_access(std::vector<Json> entries, Json hints = {"relay+wss://relay.example/"}) {
    Json invitation = valid_invitation();
    invitation["relay_access"] = std::move(entries);
    invitation["route_hints"] = std::move(hints);
    return invitation;
}

Json access(std::string route, std::string slot = "mac-slot", std::string ticket = "t1") {
    return Json{{"route", route}, {"slot", slot}, {"ticket", ticket}};
}

TEST(EnrollmentInvitation, ValidLinkGivesTheRecordAsRead) {
    const auto invitation = parse_enrollment_uri(link_of(valid_invitation()), now);
    ASSERT_TRUE(invitation.has_value()) << to_string(invitation.error());
    EXPECT_EQ(invitation->version, 1u);
    EXPECT_EQ(invitation->id, "inv-1");
    // The secret is kept as its base64 text, not as the decoded 32 bytes.
    EXPECT_EQ(invitation->secret.view(), key_text(0x11));
    EXPECT_EQ(invitation->daemon_name, "Mac");
    EXPECT_EQ(invitation->route_hints.size(), 2u);
    ASSERT_EQ(invitation->relay_access.size(), 1u);
    EXPECT_EQ(invitation->relay_access[0].ticket.view(), "t1");
    EXPECT_TRUE(invitation->approval_required);

    // Members in any order, unknown members skipped, and the positional form.
    Json reordered = Json::object();
    // Put first, so the parser has to skip a nested unknown value before it has seen a known
    // member.
    reordered["extra"] = {{"nested", true}};
    const Json original = valid_invitation();
    for (auto it = original.rbegin(); it != original.rend(); ++it) {
        reordered[it.key()] = it.value();
    }
    reordered["relay_access"][0]["unknown"] = 1;
    EXPECT_TRUE(parse_enrollment_uri(link_of(reordered), now).has_value());
    Json positional = Json::array();
    for (const auto& [key, value] : original.items()) {
        positional.push_back(value);
    }
    EXPECT_TRUE(parse_enrollment_uri(link_of(positional), now).has_value());
}

TEST(EnrollmentInvitation, ChecksRunInOrderWithTheirOwnErrors) {
    enum Kind { Invalid, Base64, JsonFault, Expired };
    struct Case {
        const char* name;
        std::string link;
        Kind kind;
        std::string text; // the whole display text, when the case fixes it
    };
    // Two faults in one record: the expiry equals now, which already counts as expired, and the
    // fingerprint set next does not match the key. Expecting Expired proves that the expiry is
    // checked first.
    Json expired_and_mismatched = with(valid_invitation(), "expires_at_unix", 1'700'000'000);
    expired_and_mismatched["daemon_fingerprint"] = "AAAAAAAAAAAAAAAAAAAAAA";
    std::string padded = valid_invitation().dump();
    // The spaces are whitespace that JSON allows after a value, so this stays a valid invitation
    // at the largest accepted size. The row with 16385 characters is one past it.
    padded.resize(12288, ' '); // 12288 bytes are exactly 16384 base64 characters
    // A bare prefix passes the scheme check and fails as empty JSON. The oversized payload
    // consists of characters outside the alphabet yet is reported as too large, so size is checked
    // before decoding. A version of 4294967296 is one more than 32 bits hold and fails while the
    // JSON is read, whereas 2 is read and then refused. The missing `id` is noticed at the closing
    // brace, the 13th character of {"version":1}.
    const std::vector<Case> cases = {
        {"prefix only", std::string(enrollment_uri_prefix), JsonFault, ""},
        {"upper-case prefix", "ZARN://ENROLL/" + link_of(valid_invitation()).substr(14), Invalid,
         "invalid identity state: enrollment URI has the wrong scheme"},
        {"short text", "zarn://", Invalid,
         "invalid identity state: enrollment URI has the wrong scheme"},
        {"16385 characters", std::string(enrollment_uri_prefix) + std::string(16385, '!'), Invalid,
         "invalid identity state: enrollment URI is too large"},
        {"standard alphabet", link_of(valid_invitation()) + "+", Base64, ""},
        {"padding", link_of(valid_invitation()) + "=", Base64, ""},
        {"not an invitation", link_of_text(R"({"version":1})"), JsonFault,
         "identity JSON failed: missing field `id` at line 1 column 13"},
        {"trailing text", link_of_text(valid_invitation().dump() + " x"), JsonFault, ""},
        {"version 2", link_of(with(valid_invitation(), "version", 2)), Invalid,
         "invalid identity state: invitation version 2 is unsupported"},
        {"version over u32", link_of(with(valid_invitation(), "version", 4294967296)), JsonFault,
         ""},
        {"expires now", link_of(with(valid_invitation(), "expires_at_unix", 1'700'000'000)),
         Expired, "invitation inv-1 is expired"},
        {"expiry comes before the fingerprint", link_of(expired_and_mismatched), Expired, ""},
        {"daemon key encoding", link_of(with(valid_invitation(), "daemon_public_key", "AB+")),
         Base64, ""},
        {"fingerprint", link_of(with(valid_invitation(), "daemon_fingerprint", key_text(1, 16))),
         Invalid, "invalid identity state: invitation daemon key does not match its fingerprint"},
        {"short secret", link_of(with(valid_invitation(), "secret", key_text(0x11, 31))), Invalid,
         "invalid identity state: key is 31 bytes, expected 32"},
        {"null relay access", link_of(with(valid_invitation(), "relay_access", nullptr)), JsonFault,
         ""},
        {"payload of 16384 characters", link_of_text(padded), Invalid, "no error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto invitation = parse_enrollment_uri(c.link, now);
        // A marker for the row that must succeed; its kind is not looked at.
        if (c.text == "no error") {
            EXPECT_TRUE(invitation.has_value()) << to_string(invitation.error());
            continue;
        }
        // Stops the test here, because reading error() from a result that holds a value is
        // undefined.
        ASSERT_FALSE(invitation.has_value());
        const IdentityError& error = invitation.error();
        switch (c.kind) {
        case Invalid:
            EXPECT_TRUE(error.is<IdentityError::Invalid>());
            break;
        case Base64:
            EXPECT_TRUE(error.is<IdentityError::Base64>());
            break;
        case JsonFault:
            EXPECT_TRUE(error.is<IdentityError::Json>());
            break;
        case Expired:
            EXPECT_TRUE(error.is<IdentityError::InvitationExpired>());
            break;
        }
        if (!c.text.empty()) {
            EXPECT_EQ(to_string(error), c.text);
        }
    }
    // A clock before the epoch is an error of its own, even though the invitation would not have
    // expired yet. Just the start of the text is fixed here.
    const auto before_epoch = parse_enrollment_uri(link_of(valid_invitation()),
                                                   std::chrono::system_clock::time_point(-1s));
    ASSERT_FALSE(before_epoch.has_value());
    EXPECT_TRUE(to_string(before_epoch.error())
                    .starts_with("invalid identity state: system clock is before Unix epoch: "));
}

TEST(EnrollmentInvitation, BootstrapRouteRules) {
    // The longest slot and ticket that pass. Rows below add one character to reach 257 and 4097,
    // which fail.
    const std::string slot256(256, 's');
    const std::string ticket4096(4096, 't');
    // The error text leaves out the prefix "invalid identity state: ", which the loop adds back.
    struct Case {
        const char* name;
        Json invitation;
        std::string error; // empty: valid
    };
    // Absent relay access is valid, unlike the null in the test above. Three entries fail on their
    // count although "a", "b" and "c" are no URLs, so the count comes first. Scheme letter case is
    // ignored both for duplicates and for matching a hint, and an unreadable hint such as "[bad"
    // is passed over. A wss route fails even when hinted, since the scheme must be a relay one.
    // Slots refuse spaces, tabs and DEL but take non-ASCII text.
    const std::vector<Case> cases = {
        {"no relay access",
         [] {
             Json invitation = valid_invitation();
             invitation.erase("relay_access");
             return invitation;
         }(),
         ""},
        {"three entries", with_access({access("a"), access("b"), access("c")}),
         "an invitation can bootstrap at most 2 relay routes"},
        {"not a URL", with_access({access("relay+wss://[::1")}),
         "relay bootstrap route is invalid"},
        {"twice",
         with_access({access("relay+wss://relay.example/"), access("RELAY+WSS://relay.example/")}),
         "relay bootstrap routes must be unique"},
        {"hinted twice",
         with_access({access("relay+wss://relay.example/")},
                     {"relay+wss://relay.example/", "relay+wss://relay.example/"}),
         ""},
        {"hint in another letter case",
         with_access({access("relay+wss://relay.example/")},
                     {"[bad", "Relay+WSS://relay.example/"}),
         ""},
        {"not hinted", with_access({access("relay+wss://other.example/")}),
         "relay bootstrap route is not present in invitation route hints"},
        {"no hints", with_access({access("relay+wss://relay.example/")}, Json::array()),
         "relay bootstrap route is not present in invitation route hints"},
        {"wss", with_access({access("wss://relay.example/")}, {"wss://relay.example/"}),
         "relay bootstrap route does not use a relay scheme"},
        {"relay+ws",
         with_access({access("relay+ws://relay.example")}, {"relay+ws://relay.example"}), ""},
        {"slot of 256", with_access({access("relay+wss://relay.example/", slot256)}), ""},
        {"slot of 257", with_access({access("relay+wss://relay.example/", slot256 + "s")}),
         "relay bootstrap slot is invalid"},
        {"empty slot", with_access({access("relay+wss://relay.example/", "")}),
         "relay bootstrap slot is invalid"},
        {"slot with a space", with_access({access("relay+wss://relay.example/", "a b")}),
         "relay bootstrap slot is invalid"},
        {"slot with a tab", with_access({access("relay+wss://relay.example/", "a\tb")}),
         "relay bootstrap slot is invalid"},
        {"slot with DEL", with_access({access("relay+wss://relay.example/", "a\x7f")}),
         "relay bootstrap slot is invalid"},
        {"slot with é", with_access({access("relay+wss://relay.example/", "mac-é")}), ""},
        {"ticket of 4096", with_access({access("relay+wss://relay.example/", "s", ticket4096)}),
         ""},
        {"ticket of 4097",
         with_access({access("relay+wss://relay.example/", "s", ticket4096 + "t")}),
         "relay bootstrap ticket is invalid"},
        {"empty ticket", with_access({access("relay+wss://relay.example/", "s", "")}),
         "relay bootstrap ticket is invalid"},
        {"ticket with a space", with_access({access("relay+wss://relay.example/", "s", "a b")}),
         "relay bootstrap ticket is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto invitation = parse_enrollment_uri(link_of(c.invitation), now);
        if (c.error.empty()) {
            EXPECT_TRUE(invitation.has_value()) << to_string(invitation.error());
            continue;
        }
        ASSERT_FALSE(invitation.has_value());
        EXPECT_TRUE(invitation.error().is<IdentityError::Invalid>());
        EXPECT_EQ(to_string(invitation.error()), "invalid identity state: " + c.error);
    }
}

} // namespace
} // namespace korvan::transport
