/*
 * Checks the URL parser, its setters and percent decoding against fixed expectations and against
 * Node's own URL class. The broadest test reads a JSON table of inputs, has a Node script work out
 * the same components, and compares the two answers entry by entry through one helper that turns a
 * URL into JSON. The remaining tests need no outside program: they pin scheme-dependent
 * normalisation, error texts, decoding and path editing with small tables and literal values.
 */
#include <korvan/base/json.hpp>
#include <korvan/base/url.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace korvan::base {
namespace {

const std::string data_folder = KORVAN_BASE_TEST_DATA;

// A file that cannot be opened yields an empty string, so a missing table shows up as a parse
// failure in the caller.
std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The components the URL API shows, plus the text left after clearing the user name, password,
// path, query and fragment (what the relay's display names are made of).
json::Value components(std::string_view input) {
    const auto parsed = Url::parse(input);
    if (!parsed) {
        // A refused input becomes JSON null, so a refusal is compared with the reference like any
        // other answer.
        return nullptr;
    }
    Url url = *parsed;
    json::Value parts = json::Value::object();
    parts["href"] = url.href();
    parts["protocol"] = url.protocol();
    parts["username"] = url.username();
    parts["password"] = url.password();
    parts["host"] = url.host_and_port();
    parts["hostname"] = url.hostname();
    parts["port"] = url.port_text();
    parts["pathname"] = url.path();
    parts["search"] = url.search();
    parts["hash"] = url.hash();
    // Clearing comes after every component has been read, since these setters change the same
    // object. Their results are ignored because a URL without a host refuses credentials, and the
    // href is recorded either way.
    url.set_username("");
    url.set_password(std::nullopt);
    url.set_path("");
    url.set_query(std::nullopt);
    url.set_fragment(std::nullopt);
    parts["redacted"] = url.href();
    return parts;
}

TEST(Url, TheTableMatchesNodesUrlInEveryComponent) {
    const std::string table_path = data_folder + "/url_cases.json";
    const json::Expected<json::Value> table = json::parse(read_whole(table_path));
    ASSERT_TRUE(table) << table.error().to_string();
    // Guards against a cut-down table, with which the loop below would pass while checking little.
    ASSERT_GT(table->size(), 100U);

    const char* node = "/usr/bin/node";
    if (::access(node, X_OK) != 0) {
        // The skip leaves the test here, after the table's own checks, so a broken table fails
        // even on a machine without Node.
        GTEST_SKIP() << "node is not installed: the table is not compared with Node's URL";
    }
    const std::string command =
        std::string(node) + " " + data_folder + "/url_reference.js " + table_path;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    // Reads until fread returns 0, which drains the pipe before pclose waits for the child; a
    // child blocked on a full pipe would never exit.
    while (const std::size_t count = std::fread(chunk, 1, sizeof chunk, pipe)) {
        output.append(chunk, count);
    }
    // The exit status is checked before the output is parsed, so a crashed script is reported as
    // such and not as bad JSON.
    ASSERT_EQ(::pclose(pipe), 0) << "node failed";
    const json::Expected<json::Value> expected = json::parse(output);
    ASSERT_TRUE(expected) << expected.error().to_string();
    // Answers are paired with inputs by index alone, so the counts must agree before the loop.
    ASSERT_EQ(expected->size(), table->size());

    for (std::size_t i = 0; i < table->size(); ++i) {
        const std::string& input = (*table)[i].get_ref<const std::string&>();
        EXPECT_EQ(json::to_string(components(input)), json::to_string((*expected)[i]))
            << "input: " << input;
    }
}

TEST(Url, RelayRoutesParseAsTheirSchemeDemands) {
    struct Row {
        std::string_view input, href, host, path;
    };
    // The first two rows differ mainly in scheme: relay+wss keeps the host's capitals, port 443
    // and an empty path, while wss lowers the host, drops its default port and gains "/". Dot
    // segments are resolved under both kinds of scheme.
    const Row rows[] = {
        {"RELAY+WSS://Relay.Example:443", "relay+wss://Relay.Example:443", "Relay.Example", ""},
        {"wss://Relay.Example:443", "wss://relay.example/", "relay.example", "/"},
        {"https://relay.example/a/../b", "https://relay.example/b", "relay.example", "/b"},
        {"relay+do://r.example/a/../b", "relay+do://r.example/b", "r.example", "/b"},
        {"wss://[0:0::1]:9000", "wss://[::1]:9000/", "[::1]", "/"},
    };
    for (const Row& row : rows) {
        const auto url = Url::parse(row.input);
        ASSERT_TRUE(url) << row.input;
        EXPECT_EQ(url->href(), row.href);
        EXPECT_EQ(url->hostname(), row.host);
        EXPECT_EQ(url->path(), row.path);
    }
    EXPECT_EQ(Url::parse("relay+wss://h:9000").value().port(), 9000);
    // port() reports only a port kept in the URL; the scheme's default comes from
    // port_or_known_default().
    EXPECT_EQ(Url::parse("wss://h").value().port(), std::nullopt);
    EXPECT_EQ(Url::parse("wss://h").value().port_or_known_default(), 443);
    EXPECT_EQ(Url::parse("RELAY+WSS://h").value(), Url::parse("relay+wss://h").value());
}

TEST(Url, FailuresCarryTheParsersReason) {
    struct Row {
        std::string_view input, error;
    };
    // Several rows sit just past a limit: 65536 is one above the largest port, 256 one above the
    // largest IPv4 octet, and a second "::" is one too many.
    const Row rows[] = {
        {"relay-route", "relative URL without a base"},
        {"https://", "empty host"},
        {"https://user@/", "empty host"},
        {"https://h:65536/", "invalid port number"},
        {"https://h:1x/", "invalid port number"},
        {"https://256.0.0.1/", "invalid IPv4 address"},
        {"https://[1::2::3]/", "invalid IPv6 address"},
        {"https://a<b/", "invalid domain character"},
        {"relay+wss://a b/", "invalid domain character"},
        {"https://xn--a.com/", "invalid international domain name"},
    };
    for (const Row& row : rows) {
        const auto url = Url::parse(row.input);
        ASSERT_FALSE(url) << row.input;
        EXPECT_EQ(url.error().to_string(), row.error) << row.input;
    }
    EXPECT_EQ(Url::parse("x").error().debug_string(), "RelativeUrlWithoutBase");
}

TEST(PercentDecode, DecodesOnlyAPercentSignWithTwoHexadecimalDigits) {
    struct Row {
        std::string_view text, decoded;
    };
    // In "%%41" the first percent sign is followed by "%4", not two digits, so it stays; decoding
    // resumes at the next character, where "%41" gives "A".
    const Row rows[] = {
        {"a%20b%C3%A9", "a b\xC3\xA9"},
        {"%2541", "%41"}, // one pass only
        {"%4a%4A", "JJ"},
        {"%zz%4", "%zz%4"},
        {"100%", "100%"},
        {"%%41", "%A"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(percent_decode(row.text), row.decoded) << row.text;
    }
}

TEST(Url, PathSegmentsAreReplacedAndPushedPercentEncoded) {
    Url url = Url::parse("wss://relay.example:8443/old/path?q=1#f").value();
    ASSERT_TRUE(url.clear_path_segments());
    EXPECT_EQ(url.path(), "/");
    // "." and ".." are accepted but add nothing, so five pushes leave three segments. The slash in
    // the third is encoded as %2F and therefore does not split it.
    for (std::string_view segment : {"v1", "circuits", "a/b c%d?e#f", ".", ".."}) {
        ASSERT_TRUE(url.push_path_segment(segment));
    }
    url.set_query(std::nullopt);
    url.set_fragment(std::nullopt);
    EXPECT_EQ(url.href(), "wss://relay.example:8443/v1/circuits/a%2Fb%20c%25d%3Fe%23f");

    // With an empty path the push supplies the leading slash itself.
    Url bare = Url::parse("relay+do://h").value();
    ASSERT_TRUE(bare.push_path_segment("v1"));
    EXPECT_EQ(bare.href(), "relay+do://h/v1");

    // A mailto URL has no segment list, so each edit must return false and leave the text as it
    // was, which the last line confirms.
    Url opaque = Url::parse("mailto:x").value();
    EXPECT_TRUE(opaque.cannot_be_a_base());
    EXPECT_FALSE(opaque.clear_path_segments());
    EXPECT_FALSE(opaque.push_path_segment("v1"));
    EXPECT_FALSE(opaque.set_username("u")) << "no host, no credentials";
    EXPECT_EQ(opaque.href(), "mailto:x");
}

} // namespace
} // namespace korvan::base
