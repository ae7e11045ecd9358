// The client's request lines, the answer reader, the workspace tree reader, the attach event
// reader and the relay route, as tables; and the checks an attach makes before it sends
// anything.

#include <korvan/remote/client.hpp>

#include <gtest/gtest.h>

namespace korvan::remote {
namespace {

using base::json::Value;

// Unwraps the parse at once, so the tables that use it can hold well-formed JSON only. The attach
// event tables pass raw text instead, because that reader does its own parsing and has to cope
// with lines that are not JSON.
Value json(std::string_view text) {
    return base::json::parse(text).value();
}

// The fields keep the order in which they were set: cmd, name, kind is not alphabetical, so an
// object that sorted its keys would fail here. The id is passed separately and lands after the
// caller's fields.
TEST(MuxRequestLine, CmdFirstFieldsInOrderIdLastCompactWithNewline) {
    Value info = Value::object();
    info["cmd"] = "set-client-info";
    info["name"] = "PC test";
    info["kind"] = "korvan-windows";
    EXPECT_EQ(mux_request_line(info, 2),
              "{\"cmd\":\"set-client-info\",\"name\":\"PC test\",\"kind\":\"korvan-windows\","
              "\"id\":2}\n");
    Value list = Value::object();
    list["cmd"] = "list-workspaces";
    EXPECT_EQ(mux_request_line(list, 3), "{\"cmd\":\"list-workspaces\",\"id\":3}\n");
    // This is 2^64 - 1, the largest 64-bit id. It must be written as an integer with every digit,
    // since a double would round it to 18446744073709551616.
    EXPECT_EQ(mux_request_line(list, 18446744073709551615u),
              "{\"cmd\":\"list-workspaces\",\"id\":18446744073709551615}\n");
}

// An answer counts as a success only when ok is the boolean true; the string "true" and the number
// 1 are both refusals. On success a stray error field is ignored and absent data gives a default
// Value.
TEST(MuxResponse, DataOrRefusalText) {
    struct Case {
        std::string_view answer;
        std::expected<Value, std::string> expected;
    };
    // The refusal text is picked in steps: a string error is used as it is, an object gives its
    // message if that is a string, and other errors are written out as compact JSON. So
    // {"message":5} comes back whole, and a null error reads "null". The stock sentence appears
    // only when there is no error field.
    const Case cases[] = {
        {R"({"id":3,"ok":true,"data":{"a":1}})", json(R"({"a":1})")},
        {R"({"id":3,"ok":true})", Value()},
        {R"({"id":3,"ok":true,"data":5,"error":"ignored"})", Value(5)},
        {R"({"id":3,"ok":"true","error":"no"})", std::unexpected(std::string("no"))},
        {R"({"id":3})", std::unexpected(std::string("daemon rejected the request"))},
        {R"({"id":3,"ok":false,"error":{"message":"busy","code":7}})",
         std::unexpected(std::string("busy"))},
        {R"({"id":3,"ok":false,"error":{"code":7}})",
         std::unexpected(std::string(R"({"code":7})"))},
        {R"({"id":3,"ok":false,"error":{"message":5}})",
         std::unexpected(std::string(R"({"message":5})"))},
        {R"({"id":3,"ok":false,"error":42})", std::unexpected(std::string("42"))},
        {R"({"id":3,"ok":false,"error":null})", std::unexpected(std::string("null"))},
        {R"({"id":3,"ok":false,"error":[1,"x"]})", std::unexpected(std::string(R"([1,"x"])"))},
        {R"({"id":3,"ok":1})", std::unexpected(std::string("daemon rejected the request"))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_mux_response(json(c.answer)), c.expected) << c.answer;
    }
}

// A tab is listed when its kind is "pty", its surface is a non-negative integer and dead is not
// the boolean true. Surface 0 is therefore a valid id, and "dead":"true" does not hide a tab.
TEST(WorkspaceList, WalksTheTreeInOrderAndSkipsWhatItCannotRead) {
    // Malformed branches sit beside good ones here: a panes string in "two" and a screens object
    // in "three". Each must be skipped without losing the tabs already read.
    const auto tree = json(R"({"workspaces":[
      {"name":"one","screens":[{"panes":[{"tabs":[
        {"kind":"pty","surface":7,"name":"","title":"vim","size":{"cols":80,"rows":24}},
        {"surface":8,"name":"no kind"}]}]}]},
      {"name":"two","screens":[{"panes":[{"tabs":[
        {"kind":"pty","surface":0},
        {"kind":"pty","surface":9,"name":"","title":"","size":{"cols":70000,"rows":40}},
        {"kind":"pty","surface":10,"dead":true},
        {"kind":"pty","surface":11,"dead":"true","name":"kept"},
        {"kind":"pty","surface":-1},{"kind":"pty","surface":1.5},{"kind":"pty","surface":"7"},
        {"kind":"pty","surface":7,"name":"again"}]}]},
        {"panes":"not an array"}]},
      {"name":"three","screens":{"panes":[]}}]})");
    // The title falls back from the tab's name to its title and then to the workspace name, with
    // empty strings passed over: surface 7 becomes "vim", surface 9 becomes "two". Columns and
    // rows are read separately, so 70000, too large for 16 bits, turns into 0 while rows stays 40.
    // Surface 7 appears twice because duplicates are kept.
    const std::vector<RemoteTerminalInfo> expected = {
        {"7", "vim", 80, 24}, {"0", "two", 0, 0},   {"9", "two", 0, 40},
        {"11", "kept", 0, 0}, {"7", "again", 0, 0},
    };
    EXPECT_EQ(parse_workspace_list(tree), expected);
    // A workspaces value that is not an array, or a document that is not an object, gives an empty
    // list and not a failure.
    EXPECT_TRUE(parse_workspace_list(json(R"({"workspaces":{"name":"x"}})")).empty());
    EXPECT_TRUE(parse_workspace_list(json("null")).empty());
}

// One line can yield several events, and their order matters: the resize comes before the replay
// that is drawn at that size. A resized line prefers replay over data, so "a" plus pending "c"
// gives "ac" and "b" is dropped; vt-state takes data and ignores replay, giving "bc". With no
// bytes at all an empty replay is still emitted. An unknown event name is of kind Events with an
// empty list, not Ignored.
TEST(AttachEventLine, EventsRepliesAndIgnoredLines) {
    struct Case {
        std::string_view line;
        std::vector<AttachEvent> events;
    };
    // "YQ==" is "a", "Yg==" is "b", "Yw==" is "c".
    const Case cases[] = {
        {R"({"event":"output","data":"YQ=="})", {AttachEvent::output({'a'})}},
        {R"({"event":"output"})", {AttachEvent::output({})}},
        {R"({"event":"output","data":null})", {AttachEvent::output({})}},
        {R"({"event":"resized","cols":100,"rows":30,"replay":"YQ==","data":"Yg==","pending":"Yw=="})",
         {AttachEvent::resized(100, 30), AttachEvent::replay({'a', 'c'})}},
        {R"({"event":"resized","cols":100,"rows":30,"data":"Yg=="})",
         {AttachEvent::resized(100, 30), AttachEvent::replay({'b'})}},
        {R"({"event":"resized","cols":100,"rows":30})",
         {AttachEvent::resized(100, 30), AttachEvent::replay({})}},
        {R"({"event":"vt-state","cols":80,"rows":24,"replay":"YQ==","data":"Yg==","pending":"Yw=="})",
         {AttachEvent::resized(80, 24), AttachEvent::replay({'b', 'c'})}},
        {R"({"event":"vt-state","cols":80,"rows":24})",
         {AttachEvent::resized(80, 24), AttachEvent::replay({})}},
        // Sizes from the Mac are clamped to what a pane can hold.
        {R"({"event":"resized","cols":65535,"rows":65535})",
         {AttachEvent::resized(max_remote_cols, max_remote_rows), AttachEvent::replay({})}},
        {R"({"event":"vt-state","cols":0,"rows":0})",
         {AttachEvent::resized(2, 1), AttachEvent::replay({})}},
        {R"({"event":"detached"})", {AttachEvent::detached()}},
        {R"({"event":"overflow"})", {AttachEvent::ended("attach stream overflowed")}},
        {R"({"event":"something-new","data":5})", {}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_attach_event(c.line);
        ASSERT_EQ(parsed.kind, AttachLine::Kind::Events) << c.line;
        EXPECT_EQ(parsed.events, c.events) << c.line;
    }

    // A line with no event and an unsigned id is a reply, and its ok, data and error fields lead
    // to the same data-or-refusal result as in parse_mux_response.
    const auto reply = parse_attach_event(R"({"id":7,"ok":true,"data":{}})");
    EXPECT_EQ(reply.kind, AttachLine::Kind::Reply);
    EXPECT_EQ(reply.id, 7u);
    EXPECT_EQ(reply.reply, Value::object());
    // The trailing newline checks that a line may be passed with its terminator still attached.
    const auto refused = parse_attach_event(R"({"id":8,"ok":false,"error":"no"})"
                                            "\n");
    EXPECT_EQ(refused.kind, AttachLine::Kind::Reply);
    EXPECT_EQ(refused.reply, std::unexpected(std::string("no")));
    // These are valid JSON but neither an event nor a reply: the id is a string or negative, the
    // document is an array, or event is not a string. They are dropped without an error.
    for (const std::string_view ignored :
         {R"({"id":"7","ok":true})", R"({"id":-1})", "[1,2]", R"({"event":5,"x":1})"}) {
        EXPECT_EQ(parse_attach_event(ignored).kind, AttachLine::Kind::Ignored) << ignored;
    }
}

// A cause is attached when a parser underneath failed, on JSON or base64. A wrong type or an
// out-of-range number is described fully by the message, so it has none.
TEST(AttachEventLine, ErrorsCarryTheFieldAndTheCause) {
    struct Case {
        std::string_view line;
        std::string message;
        bool has_cause;
    };
    // 70000 does not fit 16 bits and is an error, whereas 65535 in the table above fits and is
    // clamped. "YQ" fails for its missing padding and "Y-==" because "-" is outside the standard
    // base64 alphabet. The last two rows have valid sizes, so the failure comes from the named
    // field.
    const Case cases[] = {
        {"not json", "daemon sent a non-JSON mux line", true},
        {R"({"event":"resized","cols":70000,"rows":24})", "attach event has no valid cols", false},
        {R"({"event":"resized","cols":-1,"rows":24})", "attach event has no valid cols", false},
        {R"({"event":"vt-state","cols":80.5,"rows":24})", "attach event has no valid cols", false},
        {R"({"event":"vt-state","cols":80,"rows":"24"})", "attach event has no valid rows", false},
        {R"({"event":"vt-state","rows":24})", "attach event has no valid cols", false},
        {R"({"event":"output","data":5})", "attach event field data is not a string", false},
        {R"({"event":"output","data":"YQ"})", "attach event field data is not base64", true},
        {R"({"event":"resized","cols":1,"rows":1,"replay":"Y-=="})",
         "attach event field replay is not base64", true},
        {R"({"event":"resized","cols":1,"rows":1,"pending":[]})",
         "attach event field pending is not a string", false},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_attach_event(c.line);
        ASSERT_EQ(parsed.kind, AttachLine::Kind::Error) << c.line;
        EXPECT_EQ(parsed.error.message, c.message) << c.line;
        EXPECT_EQ(parsed.error.causes.size(), c.has_cause ? 1u : 0u) << c.line;
    }
}

// Secure schemes become relay+wss and ws becomes relay+ws, while plain http is refused. The
// default port 443 is dropped and others stay. A bare host gains a "/" when its scheme is
// rewritten, but a route already in relay+ws form keeps its text without one.
TEST(RelayRoute, CanonicalRelaySchemes) {
    struct Case {
        std::string_view route;
        RemoteResult<std::string> expected;
    };
    // Surrounding whitespace is trimmed before parsing, yet the error quotes the route as it was
    // given, which is why the last message has a double space after "route".
    const Case cases[] = {
        {"https://relay.example", std::string("relay+wss://relay.example/")},
        {"wss://relay.example:443", std::string("relay+wss://relay.example/")},
        {"  wss://relay.example:8443/v1 \n", std::string("relay+wss://relay.example:8443/v1")},
        {"relay+https://relay.example:444/x?y", std::string("relay+wss://relay.example:444/x?y")},
        {"ws://127.0.0.1:9000", std::string("relay+ws://127.0.0.1:9000/")},
        {"relay+ws://127.0.0.1:9000", std::string("relay+ws://127.0.0.1:9000")},
        {"http://relay.example",
         std::unexpected(RemoteError::of("relay route scheme http is not a relay"))},
        {"relay+wss:relay.example",
         std::unexpected(RemoteError::caused_by("invalid relay route relay+wss:relay.example",
                                                "the route names no relay host"))},
        {" wss://bad host ",
         std::unexpected(RemoteError::caused_by("invalid relay route  wss://bad host ",
                                                "invalid domain character"))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_relay_route(c.route), c.expected) << c.route;
    }
}

TEST(ClientEntry, AttachChecksTheIdThenTheGridThenTheClient) {
    // The test keeps its own pointer to the state it hands to the client, so it can set the closed
    // flag from outside later.
    auto shared = std::make_shared<RemoteClientShared>();
    RemoteClient client(RemoteClient::start_runtime().value(), shared);
    struct Case {
        std::string_view id;
        std::uint16_t cols;
        std::string message;
    };
    // The row "x" with 0 columns has both faults and must report the id, which fixes the order of
    // the checks. "+7" is accepted as an id and so reaches the grid check, while a lone "+", a
    // leading space and 2^64, one past the largest id, are refused.
    const Case cases[] = {
        {"", 80, "invalid terminal id "},
        {"-1", 80, "invalid terminal id -1"},
        {"+", 80, "invalid terminal id +"},
        {"7a", 80, "invalid terminal id 7a"},
        {" 7", 80, "invalid terminal id  7"},
        {"18446744073709551616", 80, "invalid terminal id 18446744073709551616"},
        {"x", 0, "invalid terminal id x"},
        {"+7", 0, "attach needs a non-empty grid"},
    };
    for (const auto& c : cases) {
        auto attached = client.attach(c.id, c.cols, 24);
        ASSERT_FALSE(attached) << c.id;
        EXPECT_EQ(attached.error().message, c.message) << c.id;
    }
    // A closed client refuses before anything is sent; the flag alone is enough.
    shared->closed.store(true);
    EXPECT_TRUE(client.is_closed());
    // "+7" with 80 columns passes the id and grid checks, so the closed check is the one that
    // answers for attach.
    for (auto result : {client.attach("+7", 80, 24).error(), client.list_workspaces().error(),
                        client.open_terminal().error()}) {
        EXPECT_EQ(result.message, "the connection to the Mac is closed");
    }
}

} // namespace
} // namespace korvan::remote
