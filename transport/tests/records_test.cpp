/*
 * Pins the JSON wire text of the transport records in both directions: what the serializers write
 * byte for byte, and which inputs the deserializers take or refuse. The reading tests are mostly
 * tables of literal texts run through one loop, with `bytes` turning each text into the byte span
 * that most readers take. `sixteen` and `counting_session` build the same sixteen-byte id as JSON
 * and as a value, so that the two sides can be compared. The exact error messages, with their line
 * and column, are part of what is checked, so rewording one in a reader breaks a test here.
 */
#include <korvan/transport/wire/records.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace korvan::transport {
namespace {

namespace json = base::json;

// The span only points into `text`. Callers may pass a temporary string, since it lives until the
// end of the full expression and so outlasts the deserialize call, but the span must not be stored
// beyond that.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Writes sixteen consecutive numbers as a JSON array without spaces, so `sixteen(100)` is
// `[100,101,` and so on up to `115]`. It has to match the compact form of the serializer, because
// the expected text is compared whole.
std::string sixteen(int first) {
    std::string text = "[";
    for (int i = 0; i < 16; ++i) {
        text += (i ? "," : "") + std::to_string(first + i);
    }
    return text + "]";
}

// The value that `sixteen(first)` spells out: byte i holds first + i, so `counting_session(100)`
// ends in 115.
SessionId counting_session(std::uint8_t first) {
    SessionId id;
    for (std::size_t i = 0; i < 16; ++i) {
        id.bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return id;
}

TEST(TransportRecords, WritersAreCompactInDeclarationOrder) {
    // The metadata goes in as b, a and comes out as a, b: its keys are written in sorted order,
    // while the record's own members keep their declared order.
    ServiceControl open{
        ServiceControl::Open{ServiceProtocol::MuxControl, {{"b", "1"}, {"a", "2"}}}};
    EXPECT_EQ(open.serialize(),
              R"({"type":"open","service":"mux-control","metadata":{"a":"2","b":"1"}})");
    // A default Open names mux-control, and empty metadata is still written as `{}` rather than
    // left out. The reader needs that member, as the next test shows.
    EXPECT_EQ((ServiceControl{ServiceControl::Open{}}).serialize(),
              R"({"type":"open","service":"mux-control","metadata":{}})");
    EXPECT_EQ((ServiceControl{ServiceControl::Opened{ServiceProtocol::TcpTunnel}}).serialize(),
              R"({"type":"opened","service":"tcp-tunnel"})");
    // Only the quote, the newline and the control byte 0x01 are escaped. The slash, the byte 0x7f
    // and the two UTF-8 bytes of é go out unchanged.
    EXPECT_EQ(
        (ServiceControl{ServiceControl::Rejected{"busy", "a \"quote\"\n\x01/\x7f é"}}).serialize(),
        "{\"type\":\"rejected\",\"code\":\"busy\",\"message\":\"a \\\"quote\\\"\\n\\u0001/"
        "\x7f é\"}");

    HandshakePrelude prelude;
    prelude.session = counting_session(0);
    prelude.lane = Lane::Interactive;
    // The lane list keeps the order given here, with control ahead of bulk, unlike the resume
    // cursors further down, which are written in an order of their own.
    prelude.lanes = {Lane::Interactive, Lane::Control, Lane::Bulk, Lane::Tunnel};
    prelude.generation = 1;
    prelude.connection_attempt = counting_session(100).bytes;
    EXPECT_EQ(prelude.serialize(),
              R"({"name":"zarn-remote-noise","protocol":5,"auth":"enrolled","invitation_id":null,)"
              R"("session":)" +
                  sixteen(0) +
                  R"(,"lane":"interactive","lanes":["interactive","control","bulk","tunnel"],)"
                  R"("generation":1,"connection_attempt":)" +
                  sixteen(100) + "}");
    // Without an invitation the member was written as null above; once set, it is a plain string
    // in the same place, right after `auth`.
    prelude.auth = ClientAuth::Invitation;
    prelude.invitation_id = "inv-7";
    EXPECT_NE(prelude.serialize().find(R"("auth":"invitation","invitation_id":"inv-7")"),
              std::string::npos);

    // Control is inserted first but interactive is written first, so the cursors follow the order
    // of the lanes and not the order of insertion.
    EXPECT_EQ((LinkHello{"PC test", {{Lane::Control, 3}, {Lane::Interactive, 12}}}).serialize(),
              R"({"device_name":"PC test","resume":{"interactive":12,"control":3}})");
    EXPECT_EQ((LinkHello{"PC test", {}}).serialize(), R"({"device_name":"PC test","resume":{}})");
}

TEST(TransportRecords, ServiceControlReading) {
    // For a text that must not read, `service` and `variant` are placeholders that the loop never
    // looks at. The variant numbers are the positions in the record's variant: 0 Open, 1 Opened, 2
    // Rejected.
    struct Case {
        std::string text;
        std::optional<ServiceProtocol> service; // for Open and Opened
        std::size_t variant;                    // expected alternative, when it reads
        bool reads;
    };
    // The tag may stand at any place in the object, and unknown members such as `features` are
    // ignored. A service may also be an object with one member whose value is null or `{}`, and a
    // record may be an array of the tag followed by its fields. Refused are missing or repeated
    // members, names in another case or with a trailing space, metadata values that are not
    // strings, and text after the record.
    const std::vector<Case> cases = {
        {R"({"service":"tcp-tunnel","metadata":{},"type":"open"})", ServiceProtocol::TcpTunnel, 0,
         true},
        {R"({"type":"opened","service":"mux-control","features":["mux-input-v1"]})",
         ServiceProtocol::MuxControl, 1, true},
        {R"({"type":"opened","service":{"mux-control":null}})", ServiceProtocol::MuxControl, 1,
         true},
        {R"({"type":"opened","service":{"computer-use":{}}})", ServiceProtocol::ComputerUse, 1,
         true},
        {R"({"type":"opened","service":{}})", {}, 0, false},
        {R"(["open","mux-control",{}])", ServiceProtocol::MuxControl, 0, true},
        {R"( {"type":"rejected","code":"x","message":"y"} )", std::nullopt, 2, true},
        {R"({"type":"open","service":"mux-control"})", {}, 0, false},
        {R"({"type":"rejected","code":"x"})", {}, 0, false},
        {R"({"type":"open","type":"open","service":"mux-control","metadata":{}})", {}, 0, false},
        {R"({"type":"Open","service":"mux-control","metadata":{}})", {}, 0, false},
        {R"({"type":"open","service":"mux-control","metadata":{"a":1}})", {}, 0, false},
        {R"({"type":"open","service":"mux-control","metadata":{"a":null}})", {}, 0, false},
        {R"({"type":"opened","service":"workspace-rpc","service":"mux-control"})", {}, 0, false},
        {R"({"type":"opened","service":"mux-control "})", {}, 0, false},
        {R"(["open","mux-control"])", {}, 0, false},
        {R"("open")", {}, 0, false},
        {R"({"type":"opened","service":"mux-control"}x)", {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto control = ServiceControl::deserialize(bytes(c.text));
        // This can fail because a text was read that should have been refused, and then there is
        // no error to print, so the error is asked for only when there is one.
        ASSERT_EQ(control.has_value(), c.reads) << (control ? "" : control.error().to_string());
        if (!c.reads) {
            continue;
        }
        ASSERT_EQ(control->value.index(), c.variant);
        // Rejected carries no service, so for it the index check above is the whole test.
        if (const auto* open = std::get_if<ServiceControl::Open>(&control->value)) {
            EXPECT_EQ(open->service, *c.service);
        } else if (const auto* opened = std::get_if<ServiceControl::Opened>(&control->value)) {
            EXPECT_EQ(opened->service, *c.service);
        }
    }
    const auto not_a_record = ServiceControl::deserialize(bytes("5"));
    EXPECT_NE(not_a_record.error().to_string().find("internally tagged enum ServiceControl"),
              std::string::npos)
        << not_a_record.error().to_string();

    // Metadata is a map and not a record, so a repeated key is no error: the later `"a":"2"`
    // replaces `"a":"1"`. A repeated member of the record itself is refused, as the table above
    // shows.
    const auto metadata = ServiceControl::deserialize(
        bytes(R"({"type":"open","service":"mux-control","metadata":{"b":"x","a":"1","a":"2"}})"));
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(std::get<ServiceControl::Open>(metadata->value).metadata,
              (std::map<std::string, std::string>{{"a", "2"}, {"b", "x"}}));

    // Through a parsed value a repeated member has already collapsed to its last value.
    const auto parsed =
        json::parse(R"({"type":"opened","service":"workspace-rpc","service":"mux-control"})");
    ASSERT_TRUE(parsed.has_value());
    // The same text is refused when read directly from bytes, as one of the cases above. Here the
    // parser has already dropped the first service, so the reader sees only mux-control and cannot
    // notice the repeat.
    const auto from_value = ServiceControl::deserialize(*parsed);
    ASSERT_TRUE(from_value.has_value());
    EXPECT_EQ(std::get<ServiceControl::Opened>(from_value->value).service,
              ServiceProtocol::MuxControl);
    EXPECT_FALSE(ServiceControl::deserialize(json::Value(nullptr)).has_value());
}

TEST(TransportRecords, ServerWelcomeReading) {
    // `accepted` has a default so that the rows that must not read can leave it out; it is
    // compared only for those that do.
    struct Case {
        std::string text;
        bool reads;
        bool accepted = false;
    };
    // The array form needs all five elements, with null for the absent ones, so `[true]` is
    // refused. In the object form only `accepted` is required. A repeat of it is refused even when
    // both values agree.
    const std::vector<Case> cases = {
        {R"({"accepted":true})", true, true},
        {"{\"accepted\":true}\n", true, true},
        {R"({"accepted":false,"error":null})", true, false},
        {R"([true,null,null,null,null])", true, true},
        {R"({"accepted":true,"unknown":{"deep":[[[]]]}})", true, true},
        {R"({"accepted":"true"})", false},
        {R"({})", false},
        {R"([true])", false},
        {R"({"accepted":true}x)", false},
        {R"({"accepted":true,"accepted":true})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto welcome = ServerWelcome::deserialize(bytes(c.text));
        ASSERT_EQ(welcome.has_value(), c.reads);
        if (c.reads) {
            EXPECT_EQ(welcome->accepted, c.accepted);
            EXPECT_FALSE(welcome->error.has_value());
        }
    }
    // Members a direct reader skips unread may nest deeper than collected ones.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_TRUE(ServerWelcome::deserialize(bytes(R"({"accepted":true,"x":)" + deep + "}")));
    EXPECT_TRUE(MuxEnvelope::deserialize(R"({"x":)" + deep + "}"));
    // The same 200 levels that the two readers above skip are too deep here. The tag of a
    // ServiceControl may come last, so its members have to be kept until the tag is known, and
    // kept values have a depth limit.
    EXPECT_FALSE(ServiceControl::deserialize(
        bytes(R"({"type":"opened","service":"mux-control","x":)" + deep + "}")));
    // With the enclosing object, 126 arrays make 127 levels, which must still read. Together with
    // the 200 above this brackets the limit without pinning its exact value.
    const std::string limit = std::string(126, '[') + std::string(126, ']');
    EXPECT_TRUE(ServiceControl::deserialize(
        bytes(R"({"type":"opened","service":"mux-control","x":)" + limit + "}")));

    const auto short_form = ServerWelcome::deserialize(bytes("[true]"));
    EXPECT_NE(short_form.error().to_string().find("struct ServerWelcome with 5 elements"),
              std::string::npos)
        << short_form.error().to_string();
    // The generation is 2^64 - 1, the largest value of the field. A reader that went through a
    // double or a signed integer could not return it exactly.
    const auto with_reason = ServerWelcome::deserialize(bytes(
        R"({"accepted":false,"error":"revoked","revocation_generation":18446744073709551615})"));
    ASSERT_TRUE(with_reason.has_value());
    EXPECT_EQ(with_reason->error, "revoked");
    EXPECT_EQ(with_reason->revocation_generation, ~std::uint64_t{0});
}

TEST(TransportRecords, LinkHandshakeResponseIsToldApartByShape) {
    const std::string session = sixteen(0);
    // When no shape fits, the reader gives this one message whatever the reason, so the cases
    // marked -1 cannot tell one cause from another.
    const std::string neither = "data did not match any variant of untagged enum "
                                "LinkHandshakeResponse";
    struct Case {
        std::string text;
        int variant; // 0 ready, 1 rejected, -1 neither, -2 a syntax error
    };
    // A text with all the members of a ready response is read as ready, even if it also has
    // `rejected`. A ready response that is broken in any way, such as a session of 15 numbers, a
    // lane named `Control`, a generation of 2^64 or `1.0`, or a repeated generation, matches
    // neither shape. Text after the record is a syntax error and not a mismatch.
    const std::vector<Case> cases = {
        {R"({"session":)" + session + R"(,"generation":4,"daemon_resume":{"interactive":7}})", 0},
        {R"({"session":)" + session +
             R"(,"generation":4,"daemon_resume":{},"rejected":"session-unavailable"})",
         0},
        {R"({"session":)" + session + R"(,"generation":18446744073709551615,"daemon_resume":{}})",
         0},
        {R"({"rejected":"session-unavailable","extra":1})", 1},
        {R"({"rejected":{"session-unavailable":null}})", 1},
        {R"({"rejected":"gone"})", -1},
        {R"({"session":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14],"generation":4,"daemon_resume":{}})",
         -1},
        {R"({"session":)" + session + R"(,"generation":4,"daemon_resume":{"Control":1}})", -1},
        {R"({"session":)" + session + R"(,"generation":18446744073709551616,"daemon_resume":{}})",
         -1},
        {R"({"session":)" + session + R"(,"generation":1.0,"daemon_resume":{}})", -1},
        {R"({"session":)" + session + R"(,"generation":4,"generation":4,"daemon_resume":{}})", -1},
        {R"({"rejected":"session-unavailable"} x)", -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto response = LinkHandshakeResponse::deserialize(bytes(c.text));
        if (c.variant < 0) {
            ASSERT_FALSE(response.has_value());
            // For -2 only the refusal is checked, not its message.
            if (c.variant == -1) {
                EXPECT_EQ(response.error().to_string(), neither);
            }
            continue;
        }
        ASSERT_TRUE(response.has_value()) << response.error().to_string();
        EXPECT_EQ(static_cast<int>(response->value.index()), c.variant);
    }
    // The cursors behave like the metadata of a ServiceControl: control appears twice and the
    // later value, 2, wins, whereas a repeated `generation` spoils the whole record.
    const auto repeated = LinkHandshakeResponse::deserialize(
        bytes(R"({"session":)" + session +
              R"(,"generation":2,"daemon_resume":{"control":1,"control":2}})"));
    ASSERT_TRUE(repeated.has_value());
    const auto& ready = std::get<LinkReady>(repeated->value);
    EXPECT_EQ(ready.session, counting_session(0));
    EXPECT_EQ(ready.daemon_resume, (ResumeCursors{{Lane::Control, 2}}));
}

TEST(TransportRecords, ReaderMessagesNameTheRecordAndThePlace) {
    using Reader = std::function<std::string(std::string_view)>;
    const Reader control = [](std::string_view text) {
        return ServiceControl::deserialize(bytes(text)).error().to_string();
    };
    const Reader welcome = [](std::string_view text) {
        return ServerWelcome::deserialize(bytes(text)).error().to_string();
    };
    const Reader envelope = [](std::string_view text) {
        return MuxEnvelope::deserialize(text).error().to_string();
    };
    const Reader response = [](std::string_view text) {
        return LinkHandshakeResponse::deserialize(bytes(text)).error().to_string();
    };
    // `read` is a reference to one of the readers declared above, which outlive the table. Each of
    // them calls `error()` without a check, so only texts that fail to read belong here.
    const struct {
        const Reader& read;
        const char* text;
        const char* message;
    } cases[] = {
        {control, "5",
         "invalid type: integer `5`, expected internally tagged enum ServiceControl at line 1 "
         "column 1"},
        {control, R"(["open","mux-control"])",
         "invalid length 1, expected struct variant ServiceControl::Open with 2 elements"},
        {control, R"(["opened"])",
         "invalid length 0, expected struct variant ServiceControl::Opened with 1 element"},
        {control, R"(["rejected","c"])",
         "invalid length 1, expected struct variant ServiceControl::Rejected with 2 elements"},
        {welcome, "5",
         "invalid type: integer `5`, expected struct ServerWelcome at line 1 column 1"},
        {welcome, "[true]",
         "invalid length 1, expected struct ServerWelcome with 5 elements at line 1 column 6"},
        {welcome, "{\"accepted\":true}x", "trailing characters at line 1 column 18"},
        {envelope, "5",
         "invalid type: integer `5`, expected struct MuxEnvelope at line 1 column 1"},
        {envelope, "[1]",
         "invalid length 1, expected struct MuxEnvelope with 6 elements at line 1 column 3"},
        {envelope, R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
        {response, "[]", "data did not match any variant of untagged enum LinkHandshakeResponse"},
        {response, "{", "EOF while parsing an object at line 1 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(c.text), c.message) << c.text;
    }
}

TEST(TransportRecords, MuxEnvelopeBorrowsUnescapedStrings) {
    // The raw literal keeps the backslash, so the value of `op` holds a JSON escape. `line` has to
    // outlive the envelope, because `cmd` points into it.
    const std::string line = R"({"id":7,"cmd":"read-screen","surface":3,"op":"a\"b"})";
    const auto envelope = MuxEnvelope::deserialize(line);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->id, 7u);
    ASSERT_TRUE(envelope->cmd.has_value());
    EXPECT_EQ(envelope->cmd->view(), "read-screen");
    EXPECT_TRUE(envelope->cmd->borrows());
    // The view must lie inside the input itself; equal text alone would not show that nothing was
    // copied.
    EXPECT_GE(envelope->cmd->view().data(), line.data());
    EXPECT_LT(envelope->cmd->view().data(), line.data() + line.size());
    EXPECT_EQ(envelope->op->view(), "a\"b");
    // The escaped value is one character shorter than its source text, so there is no run of input
    // bytes to point to and the string has to own its decoded form.
    EXPECT_FALSE(envelope->op->borrows());
    EXPECT_FALSE(envelope->event.has_value());

    // A null counts as absent, while a value of the wrong type, such as the number 5 below, is an
    // error.
    EXPECT_FALSE(MuxEnvelope::deserialize(R"({"cmd":null})")->cmd.has_value());
    for (const char* bad : {R"({"id":-1})", R"({"id":"7"})", R"({"id":1,"id":2})", R"({"cmd":5})",
                            R"([1])", "{} {}"}) {
        EXPECT_FALSE(MuxEnvelope::deserialize(bad).has_value()) << bad;
    }
    EXPECT_EQ(deserialize_lane(R"("bulk")"), Lane::Bulk);
    EXPECT_FALSE(deserialize_lane(R"("Bulk")").has_value());
}

} // namespace
} // namespace korvan::transport
