/*
 * Checks how JSON replies decode into records, down to the exact wording of the errors. Two tables
 * pair a record name and a JSON text with the message expected; decode_outcome parses the text,
 * picks the decoder by that name and flattens the result to a string, so one loop can compare
 * successes and failures alike. The tables do not look at decoded values, so separate tests
 * compare those and show that the object form and the array form of a record agree. A new record
 * needs a branch in decode_outcome before a row can name it.
 */
#include <korvan/model/core_replies.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvan::model {
namespace {

// "" for a record that decodes, else the decoder's message.
template <class T>
std::string outcome(const Decoded<T>& decoded) {
    // Success and failure share one string, so a decoder's message must not be empty: an empty one
    // would count as a decoded record.
    return decoded ? std::string() : decoded.error();
}

// Runs the decoder that record names on the parsed text. Each branch returns, so value is moved
// from at most once. Rows need well-formed JSON, because the messages under test come from
// decoding a value that has already been parsed.
std::string decode_outcome(std::string_view record, std::string_view text) {
    Json value = Json::parse(text);
    if (record == "PairRequested") {
        return outcome(PairRequested::deserialize(std::move(value)));
    }
    if (record == "TicketFile") {
        return outcome(TicketFile::deserialize(std::move(value)));
    }
    if (record == "PairPoll") {
        return outcome(PairPoll::deserialize(std::move(value)));
    }
    if (record == "VersionInfo") {
        return outcome(VersionInfo::deserialize(std::move(value)));
    }
    if (record == "Resp") {
        return outcome(Resp::deserialize(std::move(value)));
    }
    if (record == "Registered") {
        return outcome(Registered::deserialize(std::move(value)));
    }
    if (record == "LoginInfo") {
        return outcome(LoginInfo::deserialize(std::move(value)));
    }
    if (record == "MachineInfo") {
        return outcome(MachineInfo::from_json(std::move(value)));
    }
    if (record == "machines") {
        return outcome(machines_from_json(std::move(value)));
    }
    // A mistyped name must fail by itself, because the empty string returned below would match a
    // row that expects success. ADD_FAILURE does not end the test, so the remaining rows still
    // run.
    ADD_FAILURE() << "no decoder named " << record;
    return {};
}

// json owns its text because some rows build it at run time with machine_with, and a view of that
// temporary would dangle. The two views point at string literals, which live for the whole
// program.
struct DecodeCase {
    std::string_view record;
    std::string json;
    std::string_view expected; // "" when the record decodes
};

// The string form, the map form and the direct name lookup must all word this error alike.
constexpr std::string_view unknown_approved =
    "unknown variant `Approved`, expected one of `pending`, `approved`, `denied`, `expired`";

// An array that is too short or too long is refused by its length: two strings for PairRequested
// give length 2, four entries give length 4. An object instead names the first missing field in
// record order, so {} reports pairing_id even though code and fingerprint are absent too.
TEST(CoreReplies, DecodeWithTheFixedMessages) {
    // For an i64, 9223372036854775807 is the largest value accepted. One more is still held as an
    // integer, so it is an invalid value, while 1.0 is an invalid type although it is whole.
    // Optional PairPoll members may be left out of an object, but an array must spell them out:
    // ["pending"] fails with length 1, and four nulls after it make it decode.
    const std::vector<DecodeCase> cases{
        // Object and array forms; unknown keys are skipped unexamined.
        {"PairRequested", R"({"pairing_id":"p","code":"c","fingerprint":"f","x":[1,{"y":null}]})",
         ""},
        {"PairRequested", R"(["p","c","f"])", ""},
        {"PairRequested", R"(["p","c"])",
         "invalid length 2, expected struct PairRequested with 3 elements"},
        {"PairRequested", R"(["p","c","f",4])",
         "invalid length 4, expected fewer elements in array"},
        {"PairRequested", R"({})", "missing field `pairing_id`"},
        {"PairRequested", R"({"pairing_id":"p"})", "missing field `code`"},
        // The bad entry is met before the missing-field check.
        {"PairRequested", R"({"code":7,"pairing_id":"p"})",
         "invalid type: integer `7`, expected a string"},
        {"PairRequested", R"({"PAIRING_ID":"p","code":"c","fingerprint":"f"})",
         "missing field `pairing_id`"},
        {"PairRequested", R"("p")", "invalid type: string \"p\", expected struct PairRequested"},

        {"TicketFile", R"(null)", "invalid type: null, expected struct TicketFile"},
        {"TicketFile", R"({"path":"t","expires_at_unix":-5,"relay_url":"u"})", ""},
        {"TicketFile", R"({"path":"t","expires_at_unix":9223372036854775807,"relay_url":"u"})", ""},
        {"TicketFile", R"({"path":"t","expires_at_unix":1.0,"relay_url":"u"})",
         "invalid type: floating point `1.0`, expected i64"},
        {"TicketFile", R"({"path":"t","expires_at_unix":9223372036854775808,"relay_url":"u"})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"TicketFile", R"({"path":"t","expires_at_unix":"17","relay_url":"u"})",
         "invalid type: string \"17\", expected i64"},
        {"TicketFile", R"({"path":"t","expires_at_unix":true,"relay_url":"u"})",
         "invalid type: boolean `true`, expected i64"},

        {"PairPoll", R"({"status":"approved"})", ""},
        {"PairPoll", R"({"status":{"approved":null}})", ""},
        {"PairPoll", R"({"status":"approved","invite_path":null})", ""},
        {"PairPoll", R"({"status":"approved","invite_path":3})",
         "invalid type: integer `3`, expected a string"},
        {"PairPoll", R"({"status":{"approved":true}})",
         "invalid type: boolean `true`, expected unit"},
        {"PairPoll", R"({"status":{}})", "invalid value: map, expected map with a single key"},
        {"PairPoll", R"({"status":{"pending":null,"denied":null}})",
         "invalid value: map, expected map with a single key"},
        {"PairPoll", R"({"status":7})", "invalid type: integer `7`, expected string or map"},
        {"PairPoll", R"({"status":"Approved"})", unknown_approved},
        // The key is resolved before its value is looked at.
        {"PairPoll", R"({"status":{"Approved":5}})", unknown_approved},
        {"PairPoll", R"({"invite_path":"i"})", "missing field `status`"},
        {"PairPoll", R"(["pending"])",
         "invalid length 1, expected struct PairPoll with 5 elements"},
        {"PairPoll", R"(["pending",null,null,null,null])", ""},

        {"VersionInfo", R"({"status":null})", "invalid type: null, expected a string"},
        {"VersionInfo", R"({"status":"ok"})", ""},
        {"VersionInfo", R"({"status":"anything","download_url":"https://x"})", ""},
        {"VersionInfo", R"(["ok",null,null])",
         "invalid length 3, expected struct VersionInfo with 4 elements"},

        {"Resp", R"({"machines":{}})", "invalid type: map, expected a sequence"},
        {"Resp", R"({"machines":[]})", ""},
        {"Resp", R"([])", "invalid length 0, expected struct Resp with 1 element"},
        {"Resp", R"({"machine":[]})", "missing field `machines`"},
        {"Resp", R"(true)", "invalid type: boolean `true`, expected struct Resp"},

        {"Registered", R"({"machine_id":"m","slot":null})",
         "invalid type: null, expected a string"},
        {"Registered", R"({"machine_id":"m","slot":"s","link_slot":"l"})", ""},
        {"Registered", R"(["m"])", "invalid length 1, expected struct Registered with 2 elements"},

        {"LoginInfo", R"({"user_id":"u","device_id":"d","device_public_key_b64":"k"})",
         "missing field `fingerprint`"},
        {"LoginInfo", R"(["u","d","k"])",
         "invalid length 3, expected struct LoginInfo with 4 elements"},
        {"LoginInfo", R"(2.5)", "invalid type: floating point `2.5`, expected struct LoginInfo"},
    };
    for (const DecodeCase& test : cases) {
        EXPECT_EQ(decode_outcome(test.record, test.json), test.expected)
            << test.record << " " << test.json;
    }
}

// The members go without braces so that machine_with can append one more. last_seen_unix and
// is_this_machine are absent, so a record built from these alone shows their defaults, 0 and
// false.
constexpr std::string_view machine_fields =
    R"("machine_id":"m","name":"n","platform":"macos","online":true,"fingerprint":"f")";

// member must be a complete key and value without a comma at either end, since the comma and the
// braces are added here. A key already in machine_fields would appear twice in the object.
std::string machine_with(std::string_view member) {
    return "{" + std::string(machine_fields) + "," + std::string(member) + "}";
}

// last_seen_unix may be null, but a number must be an integer within i64: 1e3 is refused as the
// float 1000.0. fingerprint may be null yet not absent from an object, whereas null in place of a
// whole machine in a list is an error.
TEST(MachineRecord, DecodesWithDefaultsAndTheFixedMessages) {
    // The length reported for a short array is the position, counted from 0, of the first element
    // without a default. With four elements, place 4 (last_seen_unix) can be defaulted but place 5
    // (fingerprint) cannot, so the message says 5, the same as with five elements. Six are enough
    // because is_this_machine has a default.
    const std::vector<DecodeCase> cases{
        {"MachineInfo", machine_with(R"("last_seen_unix":null)"), ""},
        {"MachineInfo", machine_with(R"("last_seen_unix":1.5)"),
         "invalid type: floating point `1.5`, expected i64"},
        {"MachineInfo", machine_with(R"("last_seen_unix":1e3)"),
         "invalid type: floating point `1000.0`, expected i64"},
        {"MachineInfo", machine_with(R"("last_seen_unix":9223372036854775808)"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        // Beyond both 64-bit ranges the number is held as a float.
        {"MachineInfo", machine_with(R"("last_seen_unix":18446744073709551616)"),
         "invalid type: floating point `1.8446744073709552e19`, expected i64"},
        {"MachineInfo", machine_with(R"("os_version":{"any":[1,2]})"), ""},
        {"MachineInfo",
         R"({"machine_id":"m","name":"n","platform":"p","online":true,"fingerprint":null})", ""},
        {"MachineInfo", R"({"machine_id":"m","name":"n","platform":"p","online":true})",
         "missing field `fingerprint`"},
        {"MachineInfo", R"({"machine_id":"m","name":"n","platform":"p","fingerprint":"f"})",
         "missing field `online`"},
        {"MachineInfo", R"({"machine_id":"m","platform":"p","online":false})",
         "missing field `name`"},
        {"MachineInfo", R"({"machine_id":"m","name":"n","platform":"p","online":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {"MachineInfo", machine_with(R"("is_this_machine":1)"),
         "invalid type: integer `1`, expected a boolean"},
        {"MachineInfo", R"(["m","n","p",true,7,"f"])", ""},
        {"MachineInfo", R"(["m","n","p"])",
         "invalid length 3, expected struct MachineInfo with 7 elements"},
        {"MachineInfo", R"(["m","n","p",true])",
         "invalid length 5, expected struct MachineInfo with 7 elements"},
        {"MachineInfo", R"(["m","n","p",true,7])",
         "invalid length 5, expected struct MachineInfo with 7 elements"},
        {"MachineInfo", R"(["m","n","p",true,7,"f",false,8])",
         "invalid length 8, expected fewer elements in array"},
        {"MachineInfo", R"("m")", "invalid type: string \"m\", expected struct MachineInfo"},
        {"machines", R"({})", "invalid type: map, expected a sequence"},
        {"machines", R"([null])", "invalid type: null, expected struct MachineInfo"},
        {"machines", R"([])", ""},
        // The first failing element fails the list.
        {"machines", "[" + machine_with(R"("x":0)") + R"(,{"machine_id":5},{"online":1}])",
         "invalid type: integer `5`, expected a string"},
    };
    for (const DecodeCase& test : cases) {
        EXPECT_EQ(decode_outcome(test.record, test.json), test.expected) << test.json;
    }
}

TEST(MachineRecord, FormsAgreeOnTheirValues) {
    // The 0 and the final false are the defaults. Comparing a result with a plain record also
    // fails when decoding failed, so these checks need no separate test for success.
    const MachineInfo expected{"m", "n", "macos", true, 0, "f", false};
    EXPECT_EQ(MachineInfo::from_json(Json::parse("{" + std::string(machine_fields) + "}")),
              expected);
    EXPECT_EQ(MachineInfo::from_json(Json::parse(R"(["m","n","macos",true,null,"f"])")), expected);
    const auto keyless = MachineInfo::from_json(Json::parse(R"(["m","n","macos",true,0,null])"));
    // The fatal form is needed here: reading through the result while it holds an error would be
    // undefined.
    ASSERT_TRUE(keyless);
    EXPECT_EQ(keyless->fingerprint, "");
    const auto array = MachineInfo::from_json(Json::parse(R"(["m","n","macos",true,-5,"f",true])"));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->last_seen_unix, -5);
    EXPECT_TRUE(array->is_this_machine);
    // One list may mix the two forms, because each element is decoded by its own shape. The second
    // machine stops after six elements, so its is_this_machine becomes false.
    const auto list = machines_from_json(Json::parse(
        "[" + machine_with(R"("is_this_machine":true)") + R"(,["b","B","windows",false,9,"g"]])"));
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<MachineInfo>{{"m", "n", "macos", true, 0, "f", true},
                                               {"b", "B", "windows", false, 9, "g", false}}));
}

TEST(CoreReplies, FormsAgreeOnTheirValues) {
    const PairRequested requested{"p", "c", "f"};
    EXPECT_EQ(PairRequested::deserialize(Json::parse(R"(["p","c","f"])")), requested);
    // Members are matched by key, so their order and the unknown x make no difference; the array
    // form above depends on position alone.
    EXPECT_EQ(PairRequested::deserialize(
                  Json::parse(R"({"fingerprint":"f","x":1,"code":"c","pairing_id":"p"})")),
              requested);
    EXPECT_EQ(TicketFile::deserialize(Json::parse(R"(["t",-5,"wss://r"])")),
              (TicketFile{"t", -5, "wss://r"}));

    const PairPoll approved{PairStatus::Approved, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt};
    EXPECT_EQ(PairPoll::deserialize(Json::parse(R"({"status":"approved"})")), approved);
    EXPECT_EQ(PairPoll::deserialize(Json::parse(R"({"status":{"approved":null}})")), approved);
    EXPECT_EQ(
        PairPoll::deserialize(Json::parse(
            R"({"status":"approved","invite_path":"i","relay_route":"r","relay_slot":"s","daemon_fingerprint":"d"})")),
        (PairPoll{PairStatus::Approved, "i", "r", "s", "d"}));
    // A null keeps its place in an array, which is how the r lands in relay_route and not in
    // invite_path.
    EXPECT_EQ(PairPoll::deserialize(Json::parse(R"(["denied",null,"r",null,null])")),
              (PairPoll{PairStatus::Denied, std::nullopt, "r", std::nullopt, std::nullopt}));

    EXPECT_EQ(VersionInfo::deserialize(Json::parse(R"({"status":"ok"})")),
              (VersionInfo{"ok", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(Registered::deserialize(Json::parse(R"({"slot":"s","machine_id":"m"})")),
              (Registered{"m", "s"}));
    EXPECT_EQ(LoginInfo::deserialize(Json::parse(R"(["u","d","k","f"])")),
              (LoginInfo{"u", "d", "k", "f"}));
    EXPECT_EQ(Resp::deserialize(Json::parse(R"({"machines":[]})")), Resp{});
}

// Names are case-sensitive. The lookup is called directly here, so a wrong name shows up apart
// from the decoding of PairPoll.
TEST(CoreReplies, PairStatusNamesAreExact) {
    EXPECT_EQ(pair_status_from_text("pending"), PairStatus::Pending);
    EXPECT_EQ(pair_status_from_text("approved"), PairStatus::Approved);
    EXPECT_EQ(pair_status_from_text("denied"), PairStatus::Denied);
    EXPECT_EQ(pair_status_from_text("expired"), PairStatus::Expired);
    // The text is named as it is, without escapes.
    EXPECT_EQ(pair_status_from_text("a\"b"),
              std::unexpected(std::string("unknown variant `a\"b`, expected one of `pending`, "
                                          "`approved`, `denied`, `expired`")));
    EXPECT_EQ(pair_status_from_text("Approved"), std::unexpected(std::string(unknown_approved)));
    EXPECT_EQ(deserialize_pair_status(Json::parse(R"({"expired":null})")), PairStatus::Expired);
}

} // namespace
} // namespace korvan::model
