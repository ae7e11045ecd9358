/*
 * Checks the relay client against a relay in Python that runs as a child process and prints what
 * it receives. The coroutine starts the child, learns its port from the first line, opens a
 * provider and a link, sends one frame and gets it back, closes both, and then collects the
 * remaining output. The test replaces the random lane tokens, takes the port from the output, and
 * compares the whole transcript in order.
 */
#include <korvan/rt/process.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/transport/relay/relay_provider.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korvan::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Lines the independent relay prints, read as they come.
class RelayOutput {
public:
    explicit RelayOutput(rt::PipeReader pipe) : pipe_(std::move(pipe)) {}

    // Returns the next line without its newline, or nothing once the pipe ends or fails. One read
    // may bring several lines or part of one, so the remainder stays in buffered_ for the next
    // call. Text left at the end without a newline is not returned.
    asio::awaitable<std::optional<std::string>> line() {
        for (;;) {
            if (const auto end = buffered_.find('\n'); end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                co_return line;
            }
            std::array<std::uint8_t, 4096> chunk{};
            auto read = co_await pipe_.read_some(chunk);
            if (!read || *read == 0) {
                co_return std::nullopt;
            }
            buffered_.append(reinterpret_cast<const char*>(chunk.data()), *read);
        }
    }

private:
    rt::PipeReader pipe_;
    std::string buffered_;
};

// The ticket given here has to show up twice in the transcript: in the first upgrade's
// Authorization header and in the connect message.
RelayConfig relay_config() {
    auto source = std::make_shared<RelayCredentialSource>(
        RelayCredentialSource{RelayCredentialSource::Value{base::SecretString("connect-ticket")}});
    return *RelayConfig::create("slot-1", base::SecretString(), 5s, 65535, std::move(source));
}

// Everything the client does against a relay written by someone else: the control upgrade, the
// circuit request, the data upgrade with the trimmed join ticket, the join with it untrimmed,
// one frame each way, and the two sockets' ends.
asio::awaitable<std::vector<std::string>> talk_to_independent_relay() {
    // Failures below use ADD_FAILURE and co_return, because the ASSERT macros contain a plain
    // return, which a coroutine may not have.
    std::vector<std::string> seen;
    rt::Command command;
    command.program = "/usr/bin/python3";
    command.args.emplace_back(KORVAN_INDEPENDENT_RELAY);
    // Without a pipe there would be no output for take_stdout to hand over below.
    command.output = rt::Stdio::Pipe;
    const auto executor = co_await asio::this_coro::executor;
    auto child = rt::ChildProcess::spawn(executor, command);
    if (!child) {
        ADD_FAILURE() << "python3 could not be started";
        co_return seen;
    }
    RelayOutput output(*child->take_stdout());
    const auto port = co_await output.line();
    if (!port || !port->starts_with("PORT ")) {
        ADD_FAILURE() << "the relay did not start (is python3-websockets installed?): "
                      << port.value_or("no output");
        co_return seen;
    }
    // Drops the five characters of "PORT ", so "PORT 40123" leaves "40123".
    const std::string route = "relay+ws://127.0.0.1:" + port->substr(5);
    const RelayRoute relay_route{*base::Url::parse(route)};
    const RelayConfig config = relay_config();
    auto provider = co_await RelayProvider::open(relay_route, config);
    if (!provider) {
        ADD_FAILURE() << to_string(provider.error());
        co_return seen;
    }
    auto link = co_await (*provider)->connect(7, Lane::Control);
    if (!link) {
        ADD_FAILURE() << to_string(link.error());
        co_return seen;
    }
    // The space ends the hex escape; directly after \x02 the f would be read as another hex digit.
    // The relay prints these eight bytes as 0102206672616d65.
    const std::string frame = "\x01\x02 frame";
    EXPECT_TRUE((co_await (*link)->send(Bytes::copy_of(frame))));
    auto echoed = co_await (*link)->recv();
    EXPECT_TRUE(echoed && *echoed && (*echoed)->text() == frame);
    EXPECT_TRUE((co_await (*link)->close()));
    EXPECT_TRUE((co_await (*provider)->close()));
    // Reads until the relay closes its output. The 10 s apply to each line and not to the whole
    // loop, so a silent relay ends it with the lines gathered so far.
    for (;;) {
        auto line = co_await rt::timeout(rt::Clock::system(), 10s, output.line());
        if (!line || !*line) {
            break;
        }
        seen.push_back(**line);
    }
    (void)co_await child->wait();
    co_return seen;
}

std::string without_lane_token(std::string line) {
    // The lane token is random: 32 base64url characters.
    const std::string key = "\"lane\":\"";
    // Lines without the key pass through unchanged. In the others the 32 characters after the key
    // are replaced, so the text around the token is still compared.
    if (const auto at = line.find(key); at != std::string::npos) {
        line.replace(at + key.size(), 32, "<token>");
    }
    return line;
}

TEST(IndependentRelay, UpgradesMessagesAndFramesAreWhatTheProtocolSays) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/python3"));
    auto runtime = std::move(*rt::Runtime::start({.worker_threads = 2}));
    // Limits the whole conversation to 30 s.
    auto seen = runtime.block_on(talk_to_independent_relay(), 30s);
    ASSERT_TRUE(seen.has_value());
    std::vector<std::string> lines;
    for (auto& line : *seen) {
        lines.push_back(without_lane_token(line));
    }
    std::string port;
    for (const auto& line : lines) {
        if (line.starts_with("HEADER Host: ")) {
            port = line.substr(line.find(':', 13) + 1);
            break;
        }
    }
    const std::string host = "HEADER Host: 127.0.0.1:" + port;
    // Messages are compared as text, so the order of the JSON keys counts as well. The same host
    // line is expected in both upgrades, which ties them to one port, and generation 7 must appear
    // in both the connect and the join message.
    const std::vector<std::string> expected = {
        "UPGRADE /v1/relay",
        host,
        "HEADER Upgrade: websocket",
        "HEADER Sec-WebSocket-Key: 16 bytes",
        "HEADER Sec-WebSocket-Version: 13",
        "HEADER Connection: Upgrade",
        "HEADER Authorization: Bearer connect-ticket",
        "TEXT "
        "{\"type\":\"connect\",\"protocol\":5,\"slot\":\"slot-1\",\"ticket\":\"connect-ticket\","
        "\"lane\":\"<token>\",\"generation\":7}",
        "UPGRADE /v1/relay",
        host,
        "HEADER Upgrade: websocket",
        "HEADER Sec-WebSocket-Key: 16 bytes",
        "HEADER Sec-WebSocket-Version: 13",
        "HEADER Connection: Upgrade",
        "HEADER Authorization: Bearer join-ticket-9",
        "TEXT {\"type\":\"join\",\"protocol\":5,\"slot\":\"slot-1\",\"circuit\":\"c-1\","
        "\"lane\":\"<token>\",\"generation\":7,\"ticket\":\" join-ticket-9 \",\"role\":\"client\"}",
        "BINARY 0102206672616d65",
        // Both sockets end with a Close frame that carries no status code.
        "END /v1/relay 1005",
        "END /v1/relay 1005",
    };
    EXPECT_EQ(lines, expected);
}

} // namespace
} // namespace korvan::transport
