/*
 * Pins down the JSON text of relay control messages from both directions. One test builds messages
 * and compares what `serialize` writes character for character, so field order, escaping and the
 * lack of spaces are part of the contract. The others feed text through `bytes` to `deserialize`,
 * which is looser about order and unknown members but strict about types, ranges, duplicates and
 * nesting depth. Refusals are matched by a fragment of the error text, so rewording those errors
 * breaks the tests.
 */
#include <korvan/transport/wire/relay_control.hpp>

#include <gtest/gtest.h>

namespace korvan::transport {
namespace {

// Borrows the characters without copying, so the text must outlive the span. A temporary string
// passed inside the `deserialize` call lasts just until that full expression ends.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(RelayControlMessages, WrittenCompactInDeclaredOrder) {
    RelayControl connect{RelayControl::Connect{}};
    // A reference into the variant, so the assignments below change `connect` itself. `protocol`
    // is left alone, and the expected 5 comes from its default.
    auto& c = std::get<RelayControl::Connect>(connect.value);
    c.slot = "mac-1";
    c.ticket = base::SecretString("tk\"1");
    c.lane = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    // The largest 64-bit value. Passing through a double would round it to 18446744073709551616,
    // so this catches any loss of digits.
    c.generation = 18446744073709551615u;
    EXPECT_EQ(connect.serialize().view(),
              R"({"type":"connect","protocol":5,"slot":"mac-1","ticket":"tk\"1",)"
              R"("lane":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","generation":18446744073709551615})");

    // Field order belongs to each message type: here the ticket follows the generation, while in
    // `connect` it comes before the lane.
    RelayControl join{
        RelayControl::Join{5, "mac-1", "c1", "L", 2, base::SecretString("jt"), Role::Client}};
    EXPECT_EQ(join.serialize().view(),
              R"({"type":"join","protocol":5,"slot":"mac-1","circuit":"c1","lane":"L",)"
              R"("generation":2,"ticket":"jt","role":"client"})");
    const RelayControl ping{RelayControl::Ping{7}};
    const RelayControl pong{RelayControl::Pong{7}};
    const RelayControl ready{RelayControl::Ready{"c", "l", 3}};
    const RelayControl error{RelayControl::Error{"x", "y", true}};
    EXPECT_EQ(ping.serialize().view(), R"({"type":"ping","nonce":7})");
    EXPECT_EQ(pong.serialize().view(), R"({"type":"pong","nonce":7})");
    EXPECT_EQ(ready.serialize().view(),
              R"({"type":"ready","circuit":"c","lane":"l","generation":3})");
    EXPECT_EQ(error.serialize().view(),
              R"({"type":"error","code":"x","message":"y","retryable":true})");
}

TEST(RelayControlMessages, ReadingTakesAnyOrderAndRefusesWhatTheRulesForbid) {
    struct Case {
        std::string text;
        std::optional<std::string> error; // none: reads; else a part of the reader's message
    };
    // Integer limits are tested in pairs: 4294967295 and 255 read, while 4294967296 and 256 are
    // refused. `-0`, `5.0` and `5e0` are refused although their values are whole. A member
    // belonging to another type, such as `circuit` in a ping, is skipped like an unknown one, but
    // a repeated known field is refused even with equal values.
    const std::vector<Case> cases = {
        {R"({"nonce":9,"type":"pong"})", std::nullopt},
        {R"({"type":"ping","nonce":1,"extra":{"a":[1,2]}})", std::nullopt},
        {R"({"type":"ping","circuit":"c","nonce":1})", std::nullopt},
        {R"(["pong",3])", std::nullopt},
        {"{\"type\":\"ping\",\"nonce\":1} \n", std::nullopt},
        {R"({"type":"registered","lease_seconds":4294967295})", std::nullopt},
        {R"({"type":"join","protocol":255,"slot":"s","circuit":"c","lane":"l","generation":1,)"
         R"("ticket":"t","role":"daemon"})",
         std::nullopt},
        {R"({"type":"join","protocol":5,"slot":"s","circuit":"c","lane":"l","generation":1,)"
         R"("ticket":"t","role":{"client":null}})",
         std::nullopt},
        {R"({"type":"join","protocol":5,"slot":"s","circuit":"c","lane":"l","generation":1,)"
         R"("ticket":"t","role":{"daemon":{}}})",
         std::nullopt},
        {R"({"type":"ping"})", "missing field `nonce`"},
        {R"({"type":"ping","nonce":1,"nonce":1})", "duplicate field `nonce`"},
        {R"({"type":"ping","type":"ping","nonce":1})", "duplicate field `type`"},
        {R"({"nonce":1})", "missing field `type`"},
        {R"([])", "missing field `type`"},
        {R"({"type":"Ping","nonce":1})", "unknown variant `Ping`"},
        {R"({"type":"registered","lease_seconds":4294967296})", "u32"},
        {R"({"type":"join","protocol":256,"slot":"s","circuit":"c","lane":"l","generation":1,)"
         R"("ticket":"t","role":"client"})",
         "u8"},
        {R"({"type":"ping","nonce":-0})", "u64"},
        {R"({"type":"ping","nonce":5.0})", "u64"},
        {R"({"type":"ping","nonce":5e0})", "u64"},
        {R"({"type":"error","code":"x","message":"y","retryable":0})", "a boolean"},
        {R"({"type":"error","code":null,"message":"y","retryable":true})", "a string"},
        {R"({"type":"allocated","circuit":"c","lane":"l","generation":1})",
         "missing field `join_ticket`"},
        {R"({"type":"ready"})", "missing field `circuit`"},
        {R"({"type":"ping","nonce":1}{})", "trailing characters"},
        {R"({"type":"join","protocol":5,"slot":"s","circuit":"c","lane":"l","generation":1,)"
         R"("ticket":"t","role":"Client"})",
         "unknown variant `Client`, expected `daemon` or `client`"},
        {R"(["pong",3,4])", ""},
        {R"("ping")", "internally tagged enum RelayControl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto message = RelayControl::deserialize(bytes(c.text));
        if (!c.error) {
            // A failed assertion leaves the whole test, so later cases do not run.
            ASSERT_TRUE(message.has_value()) << message.error().to_string();
            continue;
        }
        ASSERT_FALSE(message.has_value());
        // An empty expected fragment is found in any message, so the three-element `pong` array
        // checks just that reading fails.
        EXPECT_NE(message.error().to_string().find(*c.error), std::string::npos)
            << message.error().to_string();
    }
    // This text is also the first case above, so a failure to read it would already have ended the
    // test before this unchecked access.
    const auto pong = RelayControl::deserialize(bytes(R"({"nonce":9,"type":"pong"})"));
    EXPECT_EQ(std::get<RelayControl::Pong>(pong->value).nonce, 9u);
    const auto allocated = RelayControl::deserialize(bytes(
        R"({"type":"allocated","circuit":"c\u0041","lane":"l","generation":3,"join_ticket":"j\\t"})"));
    ASSERT_TRUE(allocated.has_value());
    const auto& a = std::get<RelayControl::Allocated>(allocated->value);
    EXPECT_EQ(a.circuit, "cA");
    EXPECT_EQ(a.join_ticket.view(), "j\\t");
    EXPECT_EQ(a.generation, 3u);
}

TEST(RelayControlMessages, DeepNestingIsRefusedEvenInSkippedMembers) {
    // The brackets balance, so the text is well-formed JSON and depth is the reason left to refuse
    // it. `x` is no field of a ping, which shows that skipped values count towards the limit too.
    const std::string deep = std::string(130, '[') + std::string(130, ']');
    const auto message =
        RelayControl::deserialize(bytes(R"({"type":"ping","nonce":1,"x":)" + deep + "}"));
    ASSERT_FALSE(message.has_value());
    EXPECT_NE(message.error().to_string().find("recursion limit exceeded"), std::string::npos)
        << message.error().to_string();
}

} // namespace
} // namespace korvan::transport
