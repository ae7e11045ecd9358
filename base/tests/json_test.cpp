// The strict reader's messages and positions are those of serde_json; the records below mirror
// the shapes the program's messages use (replies, links, transport records, relay messages).

#include <korvan/base/json.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korvan::base::json {
namespace {

// Three required strings; the simplest record, used to show the order in which failures are
// reported.
struct PairRequested {
    std::string pairing_id, code, fingerprint;
};

struct TicketFile {
    std::string path;
    // Signed 64-bit, so times before 1970 such as -5 are accepted.
    std::int64_t expires_at_unix = 0;
    std::string relay_url;
};

enum class PairStatus { Pending, Approved, Denied, Expired };

// The optional members may be absent or null in an object. They have no flag in the description
// below, so the optional type itself allows this.
struct PairPoll {
    PairStatus status = PairStatus::Pending;
    std::optional<std::string> invite_path, relay_route, relay_slot, daemon_fingerprint;
};

struct MachineInfo {
    std::string machine_id, name, platform;
    bool online = false;
    std::int64_t last_seen_unix = 0;
    std::string fingerprint;
    bool is_this_machine = false;
};

// The members stand in the same order as in the description below. The round-trip test fills this
// struct by position, so a reordering here would move its values to other members.
struct RemoteLink {
    std::string machine_id, machine_name, relay_route, relay_slot;
    std::optional<std::string> invite_path;
    std::string daemon_fingerprint;
    bool enrolled = false;
    // Lets the round-trip test compare whole lists of links after reading them back.
    friend bool operator==(const RemoteLink&, const RemoteLink&) = default;
};

struct Links {
    std::vector<RemoteLink> links;
};

struct MachineFile {
    std::string machine_id, slot;
    std::optional<std::string> link_slot;
};

// The token is a `SecretString` and the other two are plain strings, so one record shows both
// kinds side by side.
struct SessionFile {
    SecretString token;
    std::string user_id, device_id;
};

enum class ServiceProtocol { MuxControl, TcpTunnel };

struct ServiceOpen {
    ServiceProtocol service = ServiceProtocol::MuxControl;
    // A sorted map: its keys are written in alphabetical order whatever their order in the input,
    // and a repeated key keeps the last value.
    std::map<std::string, std::string> metadata;
};
struct ServiceOpened {
    ServiceProtocol service = ServiceProtocol::MuxControl;
};
struct ServiceRejected {
    std::string code, message;
};
using ServiceControl = std::variant<ServiceOpen, ServiceOpened, ServiceRejected>;

enum class Lane { Interactive, Control, Bulk, Tunnel };
enum class LinkRejectReason { SessionUnavailable };

struct LinkReady {
    // The fixed size is part of the format: a list of 15 numbers does not read as a session.
    std::array<std::uint8_t, 16> session{};
    std::uint64_t generation = 0;
    // Keyed by the enumeration, so a JSON key has to be one of the names listed for `Lane`, in
    // exactly that spelling.
    std::map<Lane, std::uint64_t> daemon_resume;
};
struct LinkRejected {
    LinkRejectReason rejected = LinkRejectReason::SessionUnavailable;
};
using LinkHandshakeResponse = std::variant<LinkReady, LinkRejected>;

// `BorrowedText` can point into the text that was read, so that text must outlive the envelope.
struct MuxEnvelope {
    std::optional<std::uint64_t> id;
    std::optional<BorrowedText> cmd, event;
};

// The three relay messages use 64, 32 and 8 bits for their numbers, so that the range check of
// each width is exercised.
struct RelayPing {
    std::uint64_t nonce = 0;
};
struct RelayRegistered {
    std::uint32_t lease_seconds = 0;
};
struct RelayJoin {
    std::uint8_t protocol = 0;
    std::string slot;
};
using RelayControl = std::variant<RelayPing, RelayRegistered, RelayJoin>;

struct Invitation {
    std::uint32_t version = 0;
    std::vector<std::string> relay_access;
};

} // namespace

// The descriptions stand outside the unnamed namespace because a template can be specialized only
// in a namespace that encloses it. The order of `fields` decides three things: which missing
// member is reported first, which array element belongs to which member, and the order of the
// written output. `name` goes into the messages, as in "expected struct PairRequested".
template <>
struct Record<PairRequested> {
    static constexpr std::string_view name = "PairRequested";
    static constexpr auto fields = std::tuple{field("pairing_id", &PairRequested::pairing_id),
                                              field("code", &PairRequested::code),
                                              field("fingerprint", &PairRequested::fingerprint)};
};
template <>
struct Record<TicketFile> {
    static constexpr std::string_view name = "TicketFile";
    static constexpr auto fields = std::tuple{
        field("path", &TicketFile::path), field("expires_at_unix", &TicketFile::expires_at_unix),
        field("relay_url", &TicketFile::relay_url)};
};
// The pairs are listed in the messages in this order: "expected one of `pending`, `approved`,
// `denied`, `expired`".
template <>
struct Enum<PairStatus> {
    static constexpr std::array variants = {
        std::pair{PairStatus::Pending, std::string_view("pending")},
        std::pair{PairStatus::Approved, std::string_view("approved")},
        std::pair{PairStatus::Denied, std::string_view("denied")},
        std::pair{PairStatus::Expired, std::string_view("expired")}};
};
// In the array form the optional members still need their place: all five elements must be there,
// with null for those that are not set.
template <>
struct Record<PairPoll> {
    static constexpr std::string_view name = "PairPoll";
    static constexpr auto fields = std::tuple{
        field("status", &PairPoll::status), field("invite_path", &PairPoll::invite_path),
        field("relay_route", &PairPoll::relay_route), field("relay_slot", &PairPoll::relay_slot),
        field("daemon_fingerprint", &PairPoll::daemon_fingerprint)};
};
// The two flags differ: `defaulted` accepts a missing member, and `null_as_default` accepts null
// as well. So `last_seen_unix` may be absent or null and becomes 0, while `is_this_machine` may
// only be absent. In the array form a defaulted member at the end can be left out.
template <>
struct Record<MachineInfo> {
    static constexpr std::string_view name = "MachineInfo";
    static constexpr auto fields = std::tuple{
        field("machine_id", &MachineInfo::machine_id),
        field("name", &MachineInfo::name),
        field("platform", &MachineInfo::platform),
        field("online", &MachineInfo::online),
        field("last_seen_unix", &MachineInfo::last_seen_unix, defaulted | null_as_default),
        field("fingerprint", &MachineInfo::fingerprint),
        field("is_this_machine", &MachineInfo::is_this_machine, defaulted)};
};
// `invite_path` is written as null when not set, since it lacks `skip_if_none`. Because it is
// defaulted, an array that stops after four elements passes over it and fails only at
// `daemon_fingerprint`, which makes the reported length 5 and not 4.
template <>
struct Record<RemoteLink> {
    static constexpr std::string_view name = "RemoteLink";
    static constexpr auto fields =
        std::tuple{field("machine_id", &RemoteLink::machine_id),
                   field("machine_name", &RemoteLink::machine_name),
                   field("relay_route", &RemoteLink::relay_route),
                   field("relay_slot", &RemoteLink::relay_slot),
                   field("invite_path", &RemoteLink::invite_path, defaulted),
                   field("daemon_fingerprint", &RemoteLink::daemon_fingerprint),
                   field("enrolled", &RemoteLink::enrolled, defaulted)};
};
// With its only member defaulted, both `{}` and `[]` read as an empty list of links.
template <>
struct Record<Links> {
    static constexpr std::string_view name = "Links";
    static constexpr auto fields = std::tuple{field("links", &Links::links, defaulted)};
};
// `skip_if_none` leaves the member out of the output altogether, where a plain optional would be
// written as null.
template <>
struct Record<MachineFile> {
    static constexpr std::string_view name = "MachineFile";
    static constexpr auto fields =
        std::tuple{field("machine_id", &MachineFile::machine_id), field("slot", &MachineFile::slot),
                   field("link_slot", &MachineFile::link_slot, skip_if_none)};
};
template <>
struct Record<SessionFile> {
    static constexpr std::string_view name = "SessionFile";
    static constexpr auto fields =
        std::tuple{field("token", &SessionFile::token), field("user_id", &SessionFile::user_id),
                   field("device_id", &SessionFile::device_id)};
};
// With only two names the message reads "expected `mux-control` or `tcp-tunnel`", without "one
// of".
template <>
struct Enum<ServiceProtocol> {
    static constexpr std::array variants = {
        std::pair{ServiceProtocol::MuxControl, std::string_view("mux-control")},
        std::pair{ServiceProtocol::TcpTunnel, std::string_view("tcp-tunnel")}};
};
// `kind` replaces the word "struct" in messages, which gives "expected struct variant
// ServiceControl::Open with 2 elements". The record has no member for the tag, as that belongs to
// the union's description below.
template <>
struct Record<ServiceOpen> {
    static constexpr std::string_view kind = "struct variant";
    static constexpr std::string_view name = "ServiceControl::Open";
    static constexpr auto fields = std::tuple{field("service", &ServiceOpen::service),
                                              field("metadata", &ServiceOpen::metadata)};
};
template <>
struct Record<ServiceOpened> {
    static constexpr std::string_view kind = "struct variant";
    static constexpr std::string_view name = "ServiceControl::Opened";
    static constexpr auto fields = std::tuple{field("service", &ServiceOpened::service)};
};
template <>
struct Record<ServiceRejected> {
    static constexpr std::string_view kind = "struct variant";
    static constexpr std::string_view name = "ServiceControl::Rejected";
    static constexpr auto fields = std::tuple{field("code", &ServiceRejected::code),
                                              field("message", &ServiceRejected::message)};
};
// The names go by position: the first belongs to the first alternative of the variant, and so on.
// Reordering the variant without this list would read and write messages under the wrong tag.
template <>
struct Tagged<ServiceControl> {
    static constexpr std::string_view name = "ServiceControl";
    static constexpr std::string_view tag = "type";
    static constexpr std::array<std::string_view, 3> names = {"open", "opened", "rejected"};
};
// These names serve as the keys of `daemon_resume`.
template <>
struct Enum<Lane> {
    static constexpr std::array variants = {
        std::pair{Lane::Interactive, std::string_view("interactive")},
        std::pair{Lane::Control, std::string_view("control")},
        std::pair{Lane::Bulk, std::string_view("bulk")},
        std::pair{Lane::Tunnel, std::string_view("tunnel")}};
};
template <>
struct Enum<LinkRejectReason> {
    static constexpr std::array variants = {
        std::pair{LinkRejectReason::SessionUnavailable, std::string_view("session-unavailable")}};
};
template <>
struct Record<LinkReady> {
    static constexpr std::string_view name = "LinkReady";
    static constexpr auto fields = std::tuple{field("session", &LinkReady::session),
                                              field("generation", &LinkReady::generation),
                                              field("daemon_resume", &LinkReady::daemon_resume)};
};
template <>
struct Record<LinkRejected> {
    static constexpr std::string_view name = "LinkRejected";
    static constexpr auto fields = std::tuple{field("rejected", &LinkRejected::rejected)};
};
// No tag and no names: the alternatives are tried in the order of the variant, `LinkReady` first.
// The name appears in the one message given when none of them fits.
template <>
struct Untagged<LinkHandshakeResponse> {
    static constexpr std::string_view name = "LinkHandshakeResponse";
};
// The three members are optional, so an object with none of them would still read; members of a
// line that are not listed here are passed over.
template <>
struct Record<MuxEnvelope> {
    static constexpr std::string_view name = "MuxEnvelope";
    static constexpr auto fields =
        std::tuple{field("id", &MuxEnvelope::id), field("cmd", &MuxEnvelope::cmd),
                   field("event", &MuxEnvelope::event)};
};
template <>
struct Record<RelayPing> {
    static constexpr std::string_view kind = "struct variant";
    static constexpr std::string_view name = "RelayControl::Ping";
    static constexpr auto fields = std::tuple{field("nonce", &RelayPing::nonce)};
};
template <>
struct Record<RelayRegistered> {
    static constexpr std::string_view kind = "struct variant";
    static constexpr std::string_view name = "RelayControl::Registered";
    static constexpr auto fields =
        std::tuple{field("lease_seconds", &RelayRegistered::lease_seconds)};
};
template <>
struct Record<RelayJoin> {
    static constexpr std::string_view kind = "struct variant";
    static constexpr std::string_view name = "RelayControl::Join";
    static constexpr auto fields =
        std::tuple{field("protocol", &RelayJoin::protocol), field("slot", &RelayJoin::slot)};
};
// Names and alternatives are again matched by position: `ping`, `registered` and `join` for
// `RelayPing`, `RelayRegistered` and `RelayJoin`.
template <>
struct Tagged<RelayControl> {
    static constexpr std::string_view name = "RelayControl";
    static constexpr std::string_view tag = "type";
    static constexpr std::array<std::string_view, 3> names = {"ping", "registered", "join"};
};
// `relay_access` may be absent but not null, because `defaulted` stands alone here.
template <>
struct Record<Invitation> {
    static constexpr std::string_view name = "Invitation";
    static constexpr auto fields =
        std::tuple{field("version", &Invitation::version),
                   field("relay_access", &Invitation::relay_access, defaulted)};
};

namespace {

// "" when the text reads, else the error's display text.
template <class T>
std::string text_outcome(std::string_view text) {
    const Expected<T> read = from_text<T>(text);
    return read ? std::string() : read.error().to_string();
}

// Takes the longer way, from text to a `Value` and from there to T. On this way repeated keys have
// already collapsed and errors from the second step have no position, which is why its expected
// messages differ from those of `text_outcome`.
template <class T>
std::string value_outcome(std::string_view text) {
    Expected<Value> parsed = parse(text);
    if (!parsed) {
        // The prefix marks a mistake in the test's own input, so it cannot be taken for a message
        // of the reader under test.
        return "unparsable test value: " + parsed.error().to_string();
    }
    const Expected<T> read = from_value<T>(std::move(*parsed));
    return read ? std::string() : read.error().to_string();
}

// Only views are held. Rows built with `+` point into temporary strings, which live until the end
// of the `check_table` call, so a row must not be kept beyond it.
struct Case {
    std::string_view input;
    std::string_view outcome; // empty: accepted
};

template <class T, class Outcome>
void check_table(std::initializer_list<Case> cases, Outcome outcome) {
    for (const Case& row : cases) {
        // EXPECT lets the remaining rows run after a failure, and the input is printed to show
        // which row it was.
        EXPECT_EQ(outcome(row.input), row.outcome) << row.input;
    }
}

// ---- Replies decoded from an already parsed value: no positions.

TEST(JsonValue, ReplyRecordsReportTheFirstFailureWithoutPosition) {
    // Unknown members are ignored, and names are matched with their case, so "Code" is just
    // another unknown member. A wrong type is reported as soon as it is met, before any look for
    // missing members: with `code` as 7 the message is about the integer. In the array form both
    // too few and too many elements are refused, with different messages.
    check_table<PairRequested>(
        {
            {R"({"pairing_id":"p","code":"c","fingerprint":"f","extra":[1,{"x":null}]})", ""},
            {R"(["p","c","f"])", ""},
            {R"(["p","c"])", "invalid length 2, expected struct PairRequested with 3 elements"},
            {R"(["p","c","f",4])", "invalid length 4, expected fewer elements in array"},
            {R"({})", "missing field `pairing_id`"},
            {R"({"pairing_id":"p"})", "missing field `code`"},
            {R"({"code":7,"pairing_id":"p"})", "invalid type: integer `7`, expected a string"},
            {R"("text")", "invalid type: string \"text\", expected struct PairRequested"},
            {R"({"Code":"c","pairing_id":"p","code":"c","fingerprint":""})", ""},
        },
        value_outcome<PairRequested>);
    // The wording separates two failures: "invalid value" for an integer outside the range, such
    // as 9223372036854775808, one above the largest i64, and "invalid type" for anything that is
    // no integer. `-0` counts as the floating point number -0.0, because an integer cannot hold a
    // negative zero, and is therefore refused.
    check_table<TicketFile>(
        {
            {R"(null)", "invalid type: null, expected struct TicketFile"},
            {R"({"path":"p","expires_at_unix":-5,"relay_url":"u"})", ""},
            {R"({"path":"p","expires_at_unix":1.0,"relay_url":"u"})",
             "invalid type: floating point `1.0`, expected i64"},
            {R"({"path":"p","expires_at_unix":9223372036854775808,"relay_url":"u"})",
             "invalid value: integer `9223372036854775808`, expected i64"},
            {R"({"path":"p","expires_at_unix":"12","relay_url":"u"})",
             "invalid type: string \"12\", expected i64"},
            {R"({"path":"p","expires_at_unix":-0,"relay_url":"u"})",
             "invalid type: floating point `-0.0`, expected i64"},
        },
        value_outcome<TicketFile>);
}

TEST(JsonValue, StatusEnumerationTakesANameOrASingleKeyObject) {
    // The object form needs exactly one key with null as its value. The key is checked before its
    // value, so `{"Approved":5}` is reported as an unknown variant and not as a wrong type.
    check_table<PairPoll>(
        {
            {R"({"status":"approved"})", ""},
            {R"({"status":{"approved":null}})", ""},
            {R"({"status":"approved","invite_path":null})", ""},
            {R"({"status":"approved","invite_path":3})",
             "invalid type: integer `3`, expected a string"},
            {R"({"status":{"approved":true}})", "invalid type: boolean `true`, expected unit"},
            {R"({"status":{"approved":{}}})", "invalid type: map, expected unit"},
            {R"({"status":{}})", "invalid value: map, expected map with a single key"},
            {R"({"status":{"pending":null,"denied":null}})",
             "invalid value: map, expected map with a single key"},
            {R"({"status":7})", "invalid type: integer `7`, expected string or map"},
            {R"({"status":"Approved"})", "unknown variant `Approved`, expected one of `pending`, "
                                         "`approved`, `denied`, `expired`"},
            {R"({"status":{"Approved":5}})", "unknown variant `Approved`, expected one of "
                                             "`pending`, `approved`, `denied`, `expired`"},
            {R"({"invite_path":"i"})", "missing field `status`"},
            {R"(["pending"])", "invalid length 1, expected struct PairPoll with 5 elements"},
            {R"(["pending",null,null,null,null])", ""},
        },
        value_outcome<PairPoll>);
    // The table shows only that the object form is accepted; this shows that it yields the right
    // value and leaves the optional members empty.
    const Expected<PairPoll> poll =
        from_value<PairPoll>(parse(R"({"status":{"approved":null}})").value());
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->status, PairStatus::Approved);
    EXPECT_FALSE(poll->invite_path);
    // Looking a name up directly gives the same message as reading it from JSON.
    EXPECT_EQ(
        variant_from_name<PairStatus>("Approved").error().to_string(),
        "unknown variant `Approved`, expected one of `pending`, `approved`, `denied`, `expired`");
}

TEST(JsonValue, MachineRecordDefaultsAndArrayLengths) {
    // The lengths in the array rows follow from the defaults. With four elements the fifth,
    // `last_seen_unix`, is defaulted and passed over, and the sixth, `fingerprint`, is missing, so
    // the message says 5. With two elements the third is required and the message says 2. Six
    // elements are enough, as only `is_this_machine` is left out. `1e3` is refused although it is
    // a whole number: a number with an exponent is floating point.
    check_table<MachineInfo>(
        {
            {R"({"machine_id":"m","name":"n","platform":"macos","online":true,"fingerprint":"f"})",
             ""},
            {R"({"machine_id":"m","name":"n","platform":"p","online":true,"fingerprint":"f","last_seen_unix":null})",
             ""},
            {R"({"machine_id":"m","name":"n","platform":"p","online":true,"fingerprint":"f","last_seen_unix":1.5})",
             "invalid type: floating point `1.5`, expected i64"},
            {R"({"machine_id":"m","name":"n","platform":"p","online":true,"fingerprint":"f","last_seen_unix":1e3})",
             "invalid type: floating point `1000.0`, expected i64"},
            {R"({"machine_id":"m","name":"n","platform":"p","fingerprint":"f"})",
             "missing field `online`"},
            {R"({"machine_id":"m","platform":"p","online":false})", "missing field `name`"},
            {R"({"machine_id":"m","name":"n","platform":"p","online":"true","fingerprint":"f"})",
             "invalid type: string \"true\", expected a boolean"},
            {R"(["m","n","p",true,7,"f"])", ""},
            {R"(["m","n","p",true])",
             "invalid length 5, expected struct MachineInfo with 7 elements"},
            {R"(["m","n"])", "invalid length 2, expected struct MachineInfo with 7 elements"},
            {R"(["m","n","p",true,7,"f",false,8])",
             "invalid length 8, expected fewer elements in array"},
        },
        value_outcome<MachineInfo>);
    // An error inside an element is reported in the element's own words, without its index.
    check_table<std::vector<MachineInfo>>(
        {{R"({})", "invalid type: map, expected a sequence"},
         {R"([null])", "invalid type: null, expected struct MachineInfo"},
         {R"([])", ""}},
        value_outcome<std::vector<MachineInfo>>);
    // The unknown `os_version` holds an array and is ignored. The -5 shows that a given value is
    // kept rather than replaced by the default.
    const auto machine = from_value<MachineInfo>(
        parse(
            R"({"machine_id":"m","name":"n","platform":"p","online":true,"fingerprint":"f","last_seen_unix":-5,"os_version":[1]})")
            .value());
    ASSERT_TRUE(machine);
    EXPECT_EQ(machine->last_seen_unix, -5);
    EXPECT_FALSE(machine->is_this_machine);
}

// ---- Files and records read from text: serde_json's positions.

TEST(JsonText, LinksFileMessagesCarryTheirPositions) {
    // A complete link with only the required members, 97 bytes long. The trailing comma row below
    // counts on it: 10 bytes before it, then the comma at 108 and the bracket at 109.
    const std::string link =
        R"({"machine_id":"m","machine_name":"n","relay_route":"r","relay_slot":"s","daemon_fingerprint":"f"})";
    // Lines count from 1, and the column is the number of bytes read on the line, so empty text
    // fails at column 0. In `{"links":null}` the null ends at column 13, where the wrong type is
    // reported. A repeated member is reported at the end of its second name (19), a missing one at
    // the closing brace (28). Skipped members are still checked for syntax, so `tru` fails
    // although `other` is unknown. A byte-order mark is not passed over. One element too many is
    // "trailing characters" here, not the length message of the value reader.
    check_table<Links>(
        {
            {"", "EOF while parsing a value at line 1 column 0"},
            {" \n ", "EOF while parsing a value at line 2 column 1"},
            {"{}", ""},
            {"[]", ""},
            {"{\"links\":null}", "invalid type: null, expected a sequence at line 1 column 13"},
            {"{\"links\":[],\"links\":[]}", "duplicate field `links` at line 1 column 19"},
            {"[[],[]]", "trailing characters at line 1 column 5"},
            {"7", "invalid type: integer `7`, expected struct Links at line 1 column 1"},
            {"{} x", "trailing characters at line 1 column 4"},
            {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
            {"{\"other\":{\"deep\":[1,2,{\"x\":tru}]}}", "expected ident at line 1 column 31"},
            {"{\"links\":[{\"machine_id\":\"m\"}]}",
             "missing field `machine_name` at line 1 column 28"},
            {"{\"links\":[5]}",
             "invalid type: integer `5`, expected struct RemoteLink at line 1 column 11"},
            {"{\"links\":[[\"m\",\"n\",\"r\"]]}",
             "invalid length 3, expected struct RemoteLink with 7 elements at line 1 column 23"},
            {"{\"links\":[[\"m\",\"n\",\"r\",\"s\"]]}",
             "invalid length 5, expected struct RemoteLink with 7 elements at line 1 column 27"},
            {"{\"links\":[[\"m\",\"n\",\"r\",\"s\",null,\"f\"]]}", ""},
            {"{\"links\":[[\"m\",\"n\",\"r\",\"s\",null,\"f\",true,1]]}",
             "trailing characters at line 1 column 42"},
            {"{\"links\" 5}", "expected `:` at line 1 column 10"},
            {"{\"links\":[],}", "trailing comma at line 1 column 13"},
            {"{\"links\":[] \"x\":1}", "expected `,` or `}` at line 1 column 13"},
            {"{\"links\":[", "EOF while parsing a list at line 1 column 10"},
            {"{\"links\"", "EOF while parsing an object at line 1 column 8"},
            {"{5:1}", "key must be a string at line 1 column 2"},
            {"{\"a\":\"\\q\"}", "invalid escape at line 1 column 8"},
            {"{\"links\":[" + link + ",]}", "trailing comma at line 1 column 109"},
            {"{\r\n  \"links\": [\r\n    {\"machine_id\": 1}\r\n  ]\r\n}",
             "invalid type: integer `1`, expected a string at line 3 column 20"},
        },
        text_outcome<Links>);
}

TEST(JsonText, LinksRoundTripThroughTheWriterLayout) {
    // An empty list stays on one line as `[]`, even in the indented layout.
    EXPECT_EQ(json::to_string_pretty(Links{}), "{\n  \"links\": []\n}");
    EXPECT_EQ(json::to_string_pretty(Links{}).size(), 17U);

    // The name mixes what needs an escape (quotes, backslash, tab) with what does not (apostrophe,
    // é). The missing `invite_path` has to appear as null in the text.
    RemoteLink link{
        "mac-1", "Ann's \"Mac\"\\\t\xC3\xA9", "relay+wss://r", "slot", std::nullopt, "fp", true};
    // The same link twice, so that the text also shows the comma and line break between two
    // elements.
    const std::string text = json::to_string_pretty(Links{{link, link}});
    EXPECT_EQ(text, "{\n"
                    "  \"links\": [\n"
                    "    {\n"
                    "      \"machine_id\": \"mac-1\",\n"
                    "      \"machine_name\": \"Ann's \\\"Mac\\\"\\\\\\t\xC3\xA9\",\n"
                    "      \"relay_route\": \"relay+wss://r\",\n"
                    "      \"relay_slot\": \"slot\",\n"
                    "      \"invite_path\": null,\n"
                    "      \"daemon_fingerprint\": \"fp\",\n"
                    "      \"enrolled\": true\n"
                    "    },\n"
                    "    {\n"
                    "      \"machine_id\": \"mac-1\",\n"
                    "      \"machine_name\": \"Ann's \\\"Mac\\\"\\\\\\t\xC3\xA9\",\n"
                    "      \"relay_route\": \"relay+wss://r\",\n"
                    "      \"relay_slot\": \"slot\",\n"
                    "      \"invite_path\": null,\n"
                    "      \"daemon_fingerprint\": \"fp\",\n"
                    "      \"enrolled\": true\n"
                    "    }\n"
                    "  ]\n"
                    "}");
    const Expected<Links> read = from_text<Links>(text);
    ASSERT_TRUE(read) << read.error().to_string();
    // Reading the text back must give equal links, which shows that each escape written above is
    // undone by the reader.
    EXPECT_EQ(read->links, (std::vector{link, link}));
}

TEST(JsonText, TransportRecordsAreStrictAboutTypesAndWidths) {
    // The tag may come after other members, so the members are held back until the variant is
    // known. Errors about the tag itself still carry a position, while errors from the held
    // members do not. In the array form the first element is the tag and only the rest is counted:
    // `["ping"]` has length 0 and `["ping",1,2]` length 2. The ranges are tested at their edges:
    // 4294967295 fits a u32 and 4294967296 does not, and 256 is one too many for a u8.
    check_table<RelayControl>(
        {
            {R"({"nonce":9,"type":"ping"})", ""},
            {R"({"type":"ping","nonce":1,"extra":{"a":[1,2]}})", ""},
            {R"(["ping",3])", ""},
            {R"({"type":"ping"})", "missing field `nonce`"},
            {R"({"type":"ping","nonce":1,"nonce":1})", "duplicate field `nonce`"},
            {R"({"type":"ping","type":"ping","nonce":1})",
             "duplicate field `type` at line 1 column 21"},
            {R"({"nonce":1})", "missing field `type` at line 1 column 11"},
            {R"([])", "missing field `type` at line 1 column 2"},
            {R"({"type":"Ping","nonce":1})", "unknown variant `Ping`, expected one of `ping`, "
                                             "`registered`, `join` at line 1 column 14"},
            {R"({"type":5})",
             "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
            {R"({"type":"registered","lease_seconds":4294967295})", ""},
            {R"({"type":"registered","lease_seconds":4294967296})",
             "invalid value: integer `4294967296`, expected u32"},
            {R"({"type":"join","protocol":256,"slot":"s"})",
             "invalid value: integer `256`, expected u8"},
            {R"({"type":"join","protocol":-0,"slot":"s"})",
             "invalid type: floating point `-0.0`, expected u8"},
            {R"({"type":"join","protocol":5.0,"slot":"s"})",
             "invalid type: floating point `5.0`, expected u8"},
            {R"({"type":"join","protocol":5e0,"slot":"s"})",
             "invalid type: floating point `5.0`, expected u8"},
            {R"({"type":"join","protocol":5,"slot":null})",
             "invalid type: null, expected a string"},
            {R"(["ping"])",
             "invalid length 0, expected struct variant RelayControl::Ping with 1 element"},
            {R"(["ping",1,2])", "invalid length 2, expected 1 element in sequence"},
            {R"({"type":"ping","nonce":1}{})", "trailing characters at line 1 column 26"},
            {"{\"type\":\"ping\",\"nonce\":1}\n \t", ""},
            {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum "
                          "RelayControl at line 1 column 6"},
        },
        text_outcome<RelayControl>);
    // A repeated record member is refused, and names are compared without trimming, so
    // "mux-control " with a blank is unknown. Inside a union `{"mux-control":{}}` is accepted as
    // the object form of an enumeration, whereas `PairStatus` read from a parsed value refuses an
    // empty object there.
    check_table<ServiceControl>(
        {
            {R"({"service":"tcp-tunnel","metadata":{},"type":"open"})", ""},
            {R"({"type":"opened","service":"mux-control","features":["mux-input-v1"]})", ""},
            {R"({"type":"opened","service":{"mux-control":null}})", ""},
            {R"({"type":"opened","service":{"mux-control":{}}})", ""},
            {R"({"type":"open","service":"mux-control"})", "missing field `metadata`"},
            {R"({"type":"rejected","code":"x"})", "missing field `message`"},
            {R"({"type":"opened","service":"tcp-tunnel","service":"mux-control"})",
             "duplicate field `service`"},
            {R"({"type":"opened","service":"mux-control "})",
             "unknown variant `mux-control `, expected `mux-control` or `tcp-tunnel`"},
            {R"(["open","mux-control",{}])", ""},
            {R"(["open","mux-control"])",
             "invalid length 1, expected struct variant ServiceControl::Open with 2 elements"},
            {R"({"type":"open","service":"mux-control","metadata":{"a":1}})",
             "invalid type: integer `1`, expected a string"},
        },
        text_outcome<ServiceControl>);
    // Through an already parsed value a repeated member has collapsed to its last value.
    const auto opened = from_value<ServiceControl>(
        parse(R"({"type":"opened","service":"tcp-tunnel","service":"mux-control"})").value());
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::get<ServiceOpened>(*opened).service, ServiceProtocol::MuxControl);
    // The same refusal as for text, but without a position, as a parsed value no longer knows
    // where it stood.
    EXPECT_EQ(value_outcome<ServiceControl>("null"),
              "invalid type: null, expected internally tagged enum ServiceControl");

    // In a map a repeated key is no error, unlike a repeated record member: the last value, "3",
    // wins. The written text has the tag first, then the fields in their declared order, with the
    // map's keys sorted.
    const auto metadata = from_text<ServiceControl>(
        R"({"type":"open","service":"mux-control","metadata":{"b":"1","a":"2","a":"3"}})");
    ASSERT_TRUE(metadata);
    EXPECT_EQ(json::to_string(*metadata),
              R"({"type":"open","service":"mux-control","metadata":{"a":"3","b":"1"}})");
}

TEST(JsonText, UntaggedResponseTriesEachShapeInOrder) {
    // Exactly 16 numbers, as many as `LinkReady::session` holds; one row below uses 15 to make
    // that shape fail.
    const std::string session = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";
    const std::string ready =
        R"({"session":)" + session + R"(,"generation":4,"daemon_resume":{"interactive":7}})";
    // When no shape fits, the reasons of the single attempts are dropped and one message without a
    // position is left, whatever was wrong. Broken JSON is different: the text is read before any
    // shape is tried, so those errors keep their own message and position. 18446744073709551616 is
    // 2 to the power of 64, one more than `generation` can hold.
    check_table<LinkHandshakeResponse>(
        {
            {ready, ""},
            {R"({"rejected":"session-unavailable","extra":1})", ""},
            {R"({"rejected":"gone"})",
             "data did not match any variant of untagged enum LinkHandshakeResponse"},
            {R"({"session":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"generation":4,"daemon_resume":{}})",
             "data did not match any variant of untagged enum LinkHandshakeResponse"},
            {R"({"session":)" + session + R"(,"generation":4,"generation":4,"daemon_resume":{}})",
             "data did not match any variant of untagged enum LinkHandshakeResponse"},
            {R"({"session":)" + session + R"(,"generation":4,"daemon_resume":{"Control":1}})",
             "data did not match any variant of untagged enum LinkHandshakeResponse"},
            {R"({"session":)" + session + R"(,"generation":1.0,"daemon_resume":{}})",
             "data did not match any variant of untagged enum LinkHandshakeResponse"},
            {R"({"session":)" + session +
                 R"(,"generation":18446744073709551616,"daemon_resume":{}})",
             "data did not match any variant of untagged enum LinkHandshakeResponse"},
            {R"({"rejected":"session-unavailable"} x)", "trailing characters at line 1 column 36"},
            {R"({"rejected":)", "EOF while parsing a value at line 1 column 12"},
        },
        text_outcome<LinkHandshakeResponse>);
    // The largest 64-bit number must come through exactly; a detour through `double` would round
    // it up. The repeated `control` key shows again that the last value counts in a map.
    const auto response = from_text<LinkHandshakeResponse>(
        R"({"session":)" + session +
        R"(,"generation":18446744073709551615,"daemon_resume":{"control":1,"control":2}})");
    ASSERT_TRUE(response);
    const auto& link = std::get<LinkReady>(*response);
    EXPECT_EQ(link.generation, 18446744073709551615U);
    EXPECT_EQ(link.daemon_resume.at(Lane::Control), 2U);
    // The last of the 16 elements, so the whole array was filled and in order.
    EXPECT_EQ(link.session[15], 16);
}

TEST(JsonText, EnvelopeBorrowsStringsWithoutEscapes) {
    // A raw literal, so the JSON holds a backslash and an "n", which the reader has to turn into a
    // line break. The string has to stay alive and unchanged while `envelope` is used.
    const std::string line = R"({"id":7,"cmd":"read-screen","event":"a\nb","surface":3})";
    const auto envelope = from_text<MuxEnvelope>(line);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->id, 7U);
    ASSERT_TRUE(envelope->cmd);
    EXPECT_TRUE(envelope->cmd->borrows());
    // Compares addresses, not text: the view has to start at the very place in `line` where the
    // command stands.
    EXPECT_EQ(envelope->cmd->view().data(), line.data() + line.find("read-screen"));
    // A decoded escape makes the text differ from the input, so there is nothing to point to and
    // the envelope needs its own copy.
    EXPECT_FALSE(envelope->event->borrows());
    EXPECT_EQ(envelope->event->view(), "a\nb");
    // These errors carry positions, since a plain record is read straight from the text. -1 is an
    // integer and therefore an invalid value, while "7" in quotes is an invalid type. The 200
    // nested arrays stand in a member that is skipped, where the nesting limit does not apply.
    check_table<MuxEnvelope>(
        {
            {R"({"id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
            {R"({"id":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 9"},
            {R"({"cmd":null})", ""},
            {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
            {R"({"cmd":"x","surface":)" + std::string(200, '[') + std::string(200, ']') + "}", ""},
        },
        text_outcome<MuxEnvelope>);
}

TEST(JsonText, OptionalListIsEmptyWhenAbsentButNullIsRefused) {
    // `defaulted` covers only absence. Accepting null as well would need `null_as_default`, as on
    // `last_seen_unix`.
    check_table<Invitation>(
        {{R"({"version":1})", ""},
         {R"({"version":1,"relay_access":null})",
          "invalid type: null, expected a sequence at line 1 column 32"},
         {R"({"version":4294967296})",
          "invalid value: integer `4294967296`, expected u32 at line 1 column 21"}},
        text_outcome<Invitation>);
}

TEST(JsonText, NestingIsLimitedTo127LevelsExceptInSkippedMembers) {
    // Builds `depth` arrays inside one another; for 2 it gives "[[]]".
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(127)));
    // Refused at the opening bracket of level 128, before the rest of the text is read.
    EXPECT_EQ(parse(nested(128)).error().to_string(),
              "recursion limit exceeded at line 1 column 128");
    // The member is unknown to `Links`, so it is passed over without building a value, and even
    // 5000 levels are accepted.
    EXPECT_EQ(text_outcome<Links>("{\"skipped\":" + nested(5000) + "}"), "");
    // The union's own object is already one level, so 127 arrays inside it are one too many. The
    // 45 bytes before them put the last opening bracket at column 172.
    EXPECT_EQ(text_outcome<ServiceControl>(R"({"type":"opened","service":"mux-control","x":)" +
                                           nested(127) + "}"),
              "recursion limit exceeded at line 1 column 172")
        << "members of a union are buffered, so the limit holds there";
}

TEST(JsonText, ExponentsOfAnyLengthAreBoundedWhenReadAndWhenSkipped) {
    // Twenty exponent digits overflow a 64-bit count; the sanitizer build catches a reader
    // that keeps multiplying.
    check_table<Links>(
        {
            {"{\"x\":5e22222222222222222222}", ""},
            {"{\"x\":-5e-22222222222222222222}", ""},
            {"{\"x\":0.0e+22222222222222222222}", ""},
            {"{\"\":5e22222222222222222222", "EOF while parsing an object at line 1 column 26"},
        },
        text_outcome<Links>);
    // The same numbers, now converted. The error comes at column 12, the tenth digit of the
    // exponent, where 2222222222 passes 2147483647, the largest signed 32-bit number. A huge
    // negative exponent is accepted, and so is a huge exponent on zero, since zero stays zero.
    check_table<Value>(
        {
            {"5e22222222222222222222", "number out of range at line 1 column 12"},
            {"5e-22222222222222222222", ""},
            {"0e22222222222222222222", ""},
        },
        [](std::string_view text) {
            const Expected<Value> value = parse(text);
            return value ? std::string() : value.error().to_string();
        });
}

TEST(JsonText, SyntaxAndStringErrors) {
    const auto parse_outcome = [](std::string_view text) {
        const Expected<Value> value = parse(text);
        return value ? std::string() : value.error().to_string();
    };
    // Text that ends too early is an EOF error at its last byte; a wrong byte is reported at its
    // own column. The range of a number is judged after all its digits, so 1e400 fails at column
    // 5, whereas 1e-400 is merely too small and accepted. A high surrogate must be followed by a
    // second escape that completes the pair. A repeated key is no error for a plain value.
    check_table<Value>(
        {
            {"nul", "EOF while parsing a value at line 1 column 3"},
            {"nulx", "expected ident at line 1 column 4"},
            {"-", "EOF while parsing a value at line 1 column 1"},
            {"-a", "invalid number at line 1 column 2"},
            {"01", "invalid number at line 1 column 2"},
            {"1.", "EOF while parsing a value at line 1 column 2"},
            {"1.e5", "invalid number at line 1 column 3"},
            {"1e", "EOF while parsing a value at line 1 column 2"},
            {"1e+x", "invalid number at line 1 column 4"},
            {"1e400", "number out of range at line 1 column 5"},
            {"-1e400", "number out of range at line 1 column 6"},
            {"1e-400", ""},
            {"[1 2]", "expected `,` or `]` at line 1 column 4"},
            {"[1,]", "trailing comma at line 1 column 4"},
            {"\"abc", "EOF while parsing a string at line 1 column 4"},
            {"\"a\tb\"",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
            {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
            {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
            {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
            {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
            {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
            {"\"\\ud83d\\ude00\"", ""},
            {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
            {"{\"a\":1,\"a\":2}", ""},
        },
        parse_outcome);
    // The repeated key takes the last value, 3, but stays in the place where it first appeared.
    EXPECT_EQ(parse("{\"a\":1,\"b\":2,\"a\":3}").value().dump(), R"({"a":3,"b":2})");
    // The two halves join to U+1F600: 0x10000 plus 0x3D times 0x400 plus 0x200, written as four
    // UTF-8 bytes.
    EXPECT_EQ(parse("\"\\ud83d\\ude00\"").value().get<std::string>(), "\xF0\x9F\x98\x80");
    const Error error = parse("[1,]").error();
    // The message on its own leaves out the position, which `to_string` appends and the debug form
    // shows as separate parts.
    EXPECT_EQ(error.message(), "trailing comma");
    EXPECT_EQ(error.debug_string(), "Error(\"trailing comma\", line: 1, column: 4)");
    EXPECT_EQ(error.category(), Error::Category::Syntax);
}

TEST(JsonWriter, CompactAndPrettyTextsAreThoseOfSerdeJson) {
    // Raw text, so the escapes are decoded by the parser and not by the compiler. The numbers mix
    // integers, among them the largest 64-bit one, with floats on both sides of the switch to
    // exponents.
    const Value value =
        parse(
            R"({"s":"q\"b\\c\u0001\u001f\u007f/é","n":[-1,0,18446744073709551615,1.0,2.5,1e20,1e21,1.5e-7,0.001,-0.0],"e":{},"a":[],"t":true,"z":null})")
            .value();
    // Control characters below 0x20 come back as escapes, but 0x7F, the slash and é are written as
    // they are. 1.0 and -0.0 keep their fraction and so remain floating point when read again.
    EXPECT_EQ(json::to_string(value),
              "{\"s\":\"q\\\"b\\\\c\\u0001\\u001f\x7f/"
              "\xC3\xA9\",\"n\":[-1,0,18446744073709551615,1.0,2.5,"
              "1e20,1e21,1.5e-7,0.001,-0.0],\"e\":{},\"a\":[],\"t\":true,\"z\":null}");
    // Empty arrays and objects stay closed on one line at any depth, while filled ones put each
    // element on its own line, two spaces further in per level.
    EXPECT_EQ(json::to_string_pretty(parse(R"({"a":[1,{"b":[]}],"c":{}})").value()),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {}\n}");
    // JSON has no notation for NaN, so null takes its place.
    EXPECT_EQ(json::to_string(Value(std::nan(""))), "null");
    // The ill-formed byte becomes U+FFFD, so the output is valid UTF-8 whatever the string held.
    EXPECT_EQ(json::to_string(Value("bad \xFF byte")), "\"bad \xEF\xBF\xBD byte\"");

    // No `link_slot` member at all, and no null either; the next check shows it appears once it
    // has a value.
    EXPECT_EQ(json::to_string(MachineFile{"m", "s", std::nullopt}),
              R"({"machine_id":"m","slot":"s"})");
    EXPECT_EQ(json::to_string(MachineFile{"m", "s", "l"}),
              R"({"machine_id":"m","slot":"s","link_slot":"l"})");
    EXPECT_EQ(json::to_string(ServiceControl(ServiceRejected{"busy", "later\x1b"})),
              "{\"type\":\"rejected\",\"code\":\"busy\",\"message\":\"later\\u001b\"}");
    // A default record shows the contrast with `skip_if_none`: the status falls back to pending,
    // and the four empty optionals are written as null.
    EXPECT_EQ(
        json::to_string(PairPoll{}),
        R"({"status":"pending","invite_path":null,"relay_route":null,"relay_slot":null,"daemon_fingerprint":null})");
    // The tree built from a record keeps the order of its fields rather than sorting them; `code`
    // would otherwise come before `pairing_id`.
    EXPECT_EQ(to_value(PairRequested{"p", "c", "f"}).dump(),
              R"({"pairing_id":"p","code":"c","fingerprint":"f"})");
}

// The rows pin the points where the notation changes: 1e15 is written out but 1e16 is not, and
// 0.00001 is written out but 0.000001 becomes 1e-6. Whole numbers get ".0" so that they read back
// as floating point. The last two rows are the smallest positive and the largest finite `double`.
TEST(JsonWriter, FloatsPrintAsTheShortestTextThatReadsBack) {
    struct Row {
        double value;
        std::string_view text;
    };
    for (const Row row :
         {Row{1.0, "1.0"}, Row{2.5, "2.5"}, Row{0.1, "0.1"}, Row{1e3, "1000.0"},
          Row{1e15, "1000000000000000.0"}, Row{1e16, "1e16"}, Row{1e20, "1e20"},
          Row{123456789e7, "1234567890000000.0"}, Row{0.0001, "0.0001"}, Row{0.00001, "0.00001"},
          Row{0.000001, "1e-6"}, Row{-3.25e-10, "-3.25e-10"}, Row{5e-324, "5e-324"},
          Row{1.7976931348623157e308, "1.7976931348623157e308"}}) {
        EXPECT_EQ(format_float(row.value), row.text) << row.text;
    }
}

TEST(JsonSecrets, SecretFieldsReadAndWriteWithoutPlainCopies) {
    // The token contains an escape, so it cannot simply be taken over from the input and has to be
    // decoded on its way into the secret.
    const auto session =
        from_text<SessionFile>(R"({"token":"t\u00e9k","user_id":"u","device_id":"d"})");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->token.view(), "t\xC3\xA9k");
    // The output contains the token as well, so it is built in a `SecretString`, and the check
    // looks at it through a view. The é is written as its two UTF-8 bytes, not as the escape it
    // was read from.
    const SecretString text = to_secret_string(*session);
    EXPECT_EQ(text.view(), "{\"token\":\"t\xC3\xA9k\",\"user_id\":\"u\",\"device_id\":\"d\"}");
    // The message names only the missing member and the place of the closing brace; nothing of the
    // token appears in it.
    EXPECT_EQ(text_outcome<SessionFile>(R"({"token":"t","user_id":"u"})"),
              "missing field `device_id` at line 1 column 27");
}

} // namespace
} // namespace korvan::base::json
