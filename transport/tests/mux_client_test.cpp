/*
 * Runs the mux client over a fake transport while the test plays the daemon, delivering frames by
 * hand and reading back what the client sent. Lane choice and id matching are tested as plain
 * calls; the other tests are coroutines run by block_on with a ten second limit. Their usual order
 * is to start the mux, spawn the opening, deliver a marker on three lanes, spawn a request, wait
 * until its line appears among the sent frames, and then deliver the answer. Openings and most
 * requests are spawned because the same coroutine has to supply what they wait for.
 */
#include "support/fake_transport.hpp"

#include <korvan/transport/mux/mux_bridge.hpp>
#include <korvan/transport/mux/mux_client.hpp>
#include <korvan/transport/service/mux_codec.hpp>

#include <gtest/gtest.h>

// GCC 12 pairs some of this file's coroutine frames' aligned_alloc (inside Asio's frame
// allocator) with the frame's class operator delete, which frees them correctly: a false
// -Wmismatched-new-delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvan::transport {
namespace {

using namespace testing;
using Json = base::json::Value;

TEST(MuxLanes, CommandsChooseTheirLanes) {
    struct Case {
        const char* line;
        Lane lane;
    };
    // Fields other than the command can change the lane: copy moves to Bulk for a scrollback mode
    // but not for a scrollback scope, and paste-image leaves Bulk once its op is commit. A line
    // with no usable command, be it null, absent, given twice or not JSON at all, falls back to
    // Control.
    const Case cases[] = {
        {R"({"id":1,"cmd":"ping"})", Lane::Control},
        {R"({"id":1,"cmd":"send"})", Lane::Interactive},
        {R"({"id":1,"cmd":"resize-surface"})", Lane::Interactive},
        {R"({"id":1,"cmd":"read-scrollback"})", Lane::Bulk},
        {R"({"id":1,"cmd":"copy","mode":"scrollback"})", Lane::Bulk},
        {R"({"id":1,"cmd":"copy","scope":"scrollback"})", Lane::Interactive},
        {R"({"id":1,"cmd":"paste-image"})", Lane::Bulk},
        {R"({"id":1,"cmd":"paste-image","op":"chunk"})", Lane::Bulk},
        {R"({"id":1,"cmd":"paste-image","op":"commit"})", Lane::Interactive},
        {R"({"id":"a","cmd":"read-screen"})", Lane::Control},
        {R"({"id":1,"cmd":null})", Lane::Control},
        {R"({"id":1})", Lane::Control},
        {R"({"id":1,"cmd":"ping","cmd":"send"})", Lane::Control},
        {"not json\n", Lane::Control},
        {"{\"id\":1,\"cmd\":\"vt-state\"}\n", Lane::Bulk},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(mux_command_lane(row.line), row.lane) << row.line;
    }
    // The name alone gives less to go on than the whole line. An empty name yields Interactive,
    // while a line without a command yields Control above, and paste-image is Interactive here but
    // Bulk as a full line with no op.
    for (const char* name : {"ids", "wait-for", "list-agents", "process-info", "export-layout",
                             "pane-neighbor", "resolve-terminal", "paste-image", ""}) {
        EXPECT_EQ(mux_command_name_lane(name), Lane::Interactive) << name;
    }
    EXPECT_EQ(mux_command_name_lane("list-workspaces"), Lane::Control);
    EXPECT_EQ(mux_command_name_lane("attach-surface"), Lane::Bulk);
}

TEST(MuxLanes, ResponsesMatchByTheirIdValue) {
    EXPECT_TRUE(mux_response_id(R"({"id":7,"ok":true})", Json(7)).has_value());
    EXPECT_FALSE(mux_response_id(R"({"id":8})", Json(7)).has_value());
    EXPECT_TRUE(mux_response_id(R"({"id":null})", Json(nullptr)).has_value());
    // A missing id is not the same as a null id. Without this difference an event line would be
    // taken as the answer to a request whose id is null.
    EXPECT_FALSE(mux_response_id(R"({"event":"x"})", Json(nullptr)).has_value());
    EXPECT_TRUE(mux_response_id(R"({"id":"a"})", Json("a")).has_value());
    // Text that does not parse simply fails to match.
    EXPECT_FALSE(mux_response_id("{", Json(7)).has_value());
}

// The features text is put in as raw JSON, so it has to be a complete value such as an array with
// its brackets and quotes. Null leaves the key out altogether, which is not the same as passing an
// empty array.
Bytes marker(const char* features = nullptr) {
    std::string text = R"({"type":"opened","service":"mux-control")";
    if (features != nullptr) {
        text += std::string(R"(,"features":)") + features;
    }
    text += "}";
    return Bytes::copy_of(text);
}

// The defaults make a line that fits in one packet. To split a line, call this once per part with
// the same line id, an index counted from 0 and the full part count.
Bytes line_packet(std::uint64_t line_id, std::string line, std::uint32_t index = 0,
                  std::uint32_t count = 1) {
    return write_mux_line_packet(line_id, index, count, Bytes::copy_of(line).span());
}

// The daemon's side of a mux-control stream over the fake transport.
struct Daemon {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<ServiceMux> mux;

    // Stream 1 is the first one opened on the mux, which is the control stream in these tests.
    // Streams opened later get 3 and 5.
    void mark(Lane lane, const char* features = nullptr) {
        transport->deliver(lane, 1, FrameFlags(), marker(features));
    }
    // The request lines this side sent, reassembled.
    asio::awaitable<std::vector<std::pair<Lane, std::string>>> requests(std::size_t count) {
        // The count is a running total from the start of the test, not the number of new lines.
        // The outcome of the wait is dropped, so the list can be shorter than asked for when the
        // wait gives up.
        std::vector<std::pair<Lane, std::string>> lines;
        (void)co_await eventually([&] {
            // Each check reads the whole record again with a new assembler. Keeping either from
            // the check before would count lines twice or feed the same parts in again.
            lines.clear();
            MuxLineAssembler assembler;
            for (const auto& frame : transport->sent()) {
                // Only plain data frames with a payload can hold line packets, so frames with
                // flags, such as FINs and resets, are passed over.
                if (frame.stream != 1 || frame.flags != FrameFlags() || frame.payload.empty()) {
                    continue;
                }
                // There are two layers to test: the outer one is empty when the packet is bad, the
                // inner one when the packet is good but its line still lacks parts.
                if (auto line = assembler.push(frame.lane, frame.payload, {}); line && *line) {
                    lines.emplace_back((*line)->lane, std::string((*line)->line.text()));
                }
            }
            return lines.size() >= count;
        });
        co_return lines;
    }
};

asio::awaitable<std::shared_ptr<MuxClient>> ready_client(Daemon& daemon) {
    // The mux must be running before the opening is spawned, and the markers come after that. They
    // arrive here as Bulk, Interactive, Control, so the opening cannot depend on one fixed lane
    // order.
    daemon.mux = ServiceMux::start(daemon.transport, 0);
    auto opening = rt::spawn(open_mux_lanes(daemon.mux));
    daemon.mark(Lane::Bulk);
    // An event line waiting between the markers is kept for the first request.
    daemon.transport->deliver(Lane::Control, 1, FrameFlags(),
                              line_packet(50, "{\"event\":\"hello\"}\n"));
    daemon.mark(Lane::Interactive);
    daemon.mark(Lane::Control);
    // The join has a result of its own around the result of the opening. The value call unwraps
    // the first, and the check below looks at the second.
    auto opened = (co_await opening.join()).value();
    EXPECT_TRUE(opened.has_value());
    co_return opened.value_or(nullptr);
}

asio::awaitable<void> request_flow() {
    Daemon daemon;
    auto client = co_await ready_client(daemon);
    auto asking = rt::spawn(client->request(Json::parse(R"({"id":1,"cmd":"ping"})")));
    auto sent = co_await daemon.requests(1);
    EXPECT_EQ(sent.at(0).first, Lane::Control);
    EXPECT_EQ(sent.at(0).second, "{\"id\":1,\"cmd\":\"ping\"}\n");
    // A response interleaved with the packets of an event line.
    const std::string response = "{\"id\":1,\"ok\":true}\n";
    daemon.transport->deliver(Lane::Control, 1, FrameFlags(), line_packet(60, "{\"event\"", 0, 2));
    daemon.transport->deliver(Lane::Control, 1, FrameFlags(), line_packet(61, response));
    daemon.transport->deliver(Lane::Control, 1, FrameFlags(), line_packet(60, ":1}\n", 1, 2));
    auto answer = (co_await asking.join()).value();
    EXPECT_EQ(answer.value_or(Json()).dump(), R"({"id":1,"ok":true})");
    // Line ids start at 1, so one request sent leaves 2 as the next.
    EXPECT_EQ(client->next_line_id(), 2u);

    // A string id is still matched; a request without one never leaves.
    auto strings = rt::spawn(client->request(Json::parse(R"({"id":"a","cmd":"read-screen"})")));
    sent = co_await daemon.requests(2);
    EXPECT_EQ(sent.at(1).first, Lane::Control);
    // The request left on Control but its answer comes in on Bulk. Answers are matched by id,
    // whichever lane carries them.
    daemon.transport->deliver(Lane::Bulk, 1, FrameFlags(), line_packet(62, "{\"id\":\"a\"}\n"));
    EXPECT_TRUE((co_await strings.join()).value().has_value());
    auto no_id = co_await client->request(Json::parse(R"({"cmd":"ping"})"));
    EXPECT_EQ(to_string(no_id.error()),
              "remote service rejected the stream: mux request has no id");
    // Two lines have gone out and used ids 1 and 2. The request without an id was refused before
    // it took one.
    EXPECT_EQ(client->next_line_id(), 3u);

    // Something that is no line packet fails the request that reads it, and only that one.
    auto broken = rt::spawn(client->request(Json::parse(R"({"id":3,"cmd":"send"})")));
    (void)co_await daemon.requests(3);
    // These four bytes are too short to hold the line id, part index and part count of a packet.
    daemon.transport->deliver(Lane::Interactive, 1, FrameFlags(), Bytes::copy_of("late"));
    EXPECT_EQ(to_string((co_await broken.join()).value().error()), "invalid mux line packet");
    auto after = rt::spawn(client->request(Json::parse(R"({"id":4,"cmd":"send"})")));
    (void)co_await daemon.requests(4);
    // The answer rides on the delivery that ends the stream; afterwards the stream is closed.
    daemon.transport->deliver(Lane::Interactive, 1, FrameFlags(FrameFlag::Fin));
    // A stream ends only when its lanes have all finished. Two FINs come first, and the third
    // carries the answer, so the client has to hand over that payload before it acts on the end.
    daemon.transport->deliver(Lane::Control, 1, FrameFlags(FrameFlag::Fin));
    daemon.transport->deliver(Lane::Bulk, 1, FrameFlags(FrameFlag::Fin),
                              line_packet(64, "{\"id\":4}\n"));
    EXPECT_TRUE((co_await after.join()).value().has_value());
    auto ended = co_await client->request(Json::parse(R"({"id":5,"cmd":"send"})"));
    EXPECT_EQ(to_string(ended.error()), "service stream is closed");
}

TEST(MuxClient, RequestsGoOutOnTheirLaneAndMatchTheirResponse) {
    auto runtime = start_runtime();
    // The time limit turns an answer that never matches into a failed check rather than a test
    // that hangs.
    EXPECT_TRUE(runtime.block_on(request_flow(), 10s));
}

asio::awaitable<void> oversized_and_closing() {
    Daemon daemon;
    auto client = co_await ready_client(daemon);
    // {"id":1,"x":"..."} is 16777217 bytes of JSON with the filler below.
    Json big = Json::parse(R"({"id":1})");
    // The braces, keys, quotes, colons, comma and the digit take 15 bytes. The newline that ends
    // the line adds one more, which gives the 16777218 in the expected error.
    big["x"] = std::string(16777217 - 15, 'a');
    auto refused = co_await client->request(big);
    EXPECT_EQ(to_string(refused.error()), "mux control line is too large: 16777218");
    // The size is checked before a line id is taken, so a refused line leaves no gap in the
    // numbering.
    EXPECT_EQ(client->next_line_id(), 1u);
    EXPECT_TRUE((co_await client->close()));
    std::vector<Lane> fins;
    for (const auto& frame : daemon.transport->sent()) {
        if (frame.flags == FrameFlags(FrameFlag::Fin)) {
            fins.push_back(frame.lane);
        }
    }
    // Closing finishes the three lanes of the control stream in this fixed order and leaves Tunnel
    // out.
    EXPECT_EQ(fins, (std::vector<Lane>{Lane::Interactive, Lane::Control, Lane::Bulk}));
    // A second close must succeed without sending anything, so the number of sent frames is
    // compared before and after it.
    const auto count = daemon.transport->sent().size();
    EXPECT_TRUE((co_await client->close()));
    EXPECT_EQ(daemon.transport->sent().size(), count);
    // After a local close the error names the mux control stream. When the daemon ended the stream
    // in the earlier test, the text was that of a closed service stream.
    auto after = co_await client->request(Json::parse(R"({"id":2,"cmd":"ping"})"));
    EXPECT_EQ(to_string(after.error()),
              "remote service rejected the stream: mux control stream is closed");
}

TEST(MuxClient, OversizedLinesAndClosing) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(oversized_and_closing(), 10s));
}

// Where a line packet belongs: its line id, part index and part count.
struct PacketPlace {
    std::uint64_t line = 0;
    std::uint32_t index = 0;
    std::uint32_t count = 0;
};

// Reads the header fields in big-endian order: the line id from bytes 4 to 11, the part index from
// 12 to 15 and the part count from 16 to 19. The packet must have at least 20 bytes, as the length
// is not checked here.
PacketPlace place_of(const Bytes& packet) {
    const auto bytes = packet.span();
    PacketPlace place;
    for (std::size_t i = 4; i < 12; ++i) {
        // Each step moves what was read so far up by one byte and adds the next. If the last two
        // bytes are 1 and 2 and the rest are 0, the result is 1 * 256 + 2 = 258.
        place.line = (place.line << 8) | bytes[i];
    }
    for (std::size_t i = 12; i < 16; ++i) {
        place.index = (place.index << 8) | bytes[i];
    }
    for (std::size_t i = 16; i < 20; ++i) {
        place.count = (place.count << 8) | bytes[i];
    }
    return place;
}

// What a daemon that reads a lane's packets one line after another makes of the client's data
// frames on stream 1: the ids of the lines it read whole, or where a packet broke into a line
// that was not finished.
std::expected<std::vector<std::uint64_t>, std::string>
lines_in_order(const std::vector<SentFrame>& sent, Lane lane) {
    std::vector<std::uint64_t> lines;
    // Between lines only a part 0 may come next. Inside a line only the following part of that
    // same line may.
    bool inside = false;
    PacketPlace open;
    for (const auto& frame : sent) {
        if (frame.stream != 1 || frame.lane != lane || frame.flags != FrameFlags()) {
            continue;
        }
        const PacketPlace place = place_of(frame.payload);
        if (inside && (place.line != open.line || place.index != open.index + 1)) {
            return std::unexpected("line " + std::to_string(place.line) + " began inside line " +
                                   std::to_string(open.line) + " after part " +
                                   std::to_string(open.index));
        }
        if (!inside && place.index != 0) {
            return std::unexpected("line " + std::to_string(place.line) + " began at part " +
                                   std::to_string(place.index));
        }
        open = place;
        // Parts count from 0, so a line is whole when index + 1 equals the count. A line in a
        // single packet has index 0 and count 1 and never leaves the state between lines.
        inside = place.index + 1 != place.count;
        if (!inside) {
            lines.push_back(place.line);
        }
    }
    // Frames that run out in the middle of a line are an error too, so a cut line cannot pass just
    // because nothing followed it.
    if (inside) {
        return std::unexpected("line " + std::to_string(open.line) + " stopped after part " +
                               std::to_string(open.index));
    }
    return lines;
}

// What follows a request cut off half-way through its line.
enum class AfterCut { NextRequest, RestFails, Close };

// A request cut off by its caller's limit while its line is half out. The rest of the line goes
// out before the next request's line or the close's FINs; when it cannot, the stream ends.
// Either way the daemon never reads what follows as the rest of a broken line.
asio::awaitable<void> cut_off_mid_line(AfterCut after) {
    Daemon daemon;
    auto client = co_await ready_client(daemon);
    Json big = Json::parse(R"({"id":1,"cmd":"send"})");
    // The filler alone is worth two full parts, and the JSON around it pushes the line into a
    // third.
    big["text"] = std::string(2 * max_mux_part_size, 'k'); // three packets
    // With sends held back the three packets cannot all leave, so the limit of 100ms runs out
    // while the line is still under way.
    daemon.transport->hold_sends_after(1);
    auto cut = co_await rt::timeout(rt::Clock::system(), 100ms, client->request(big));
    EXPECT_FALSE(cut.has_value()) << "the request was not cut off";
    if (after == AfterCut::RestFails) {
        // The failure has to be set while sends are still held. After the release the rest of the
        // line could already have gone out.
        daemon.transport->fail_sends(ServiceError{
            ServiceError::Client{ConnectionError{ConnectionError::ReconnectDeadlineExceeded{3}}}});
    }
    if (after == AfterCut::Close) {
        auto closing = rt::spawn(client->close());
        // Gives the spawned close a turn while sends are still held, so it meets the unfinished
        // line and not one that has already drained.
        co_await rt::yield_now();
        daemon.transport->release_sends();
        EXPECT_TRUE((co_await closing.join()).value().has_value());
        std::vector<std::string> wire;
        for (const auto& frame : daemon.transport->sent()) {
            if (frame.stream == 1 && frame.flags == FrameFlags(FrameFlag::Fin)) {
                wire.push_back("fin");
            } else if (frame.stream == 1 && frame.lane == Lane::Interactive) {
                wire.push_back("part " + std::to_string(place_of(frame.payload).index));
            }
        }
        // The missing parts go out before the first FIN, and each part appears once, so the line
        // is continued and not sent again from its start.
        EXPECT_EQ(wire,
                  (std::vector<std::string>{"part 0", "part 1", "part 2", "fin", "fin", "fin"}));
        co_return;
    }
    daemon.transport->release_sends();
    // This request takes line id 2, as the cut one has already used 1.
    auto next = rt::spawn(client->request(Json::parse(R"({"id":2,"cmd":"send"})")));
    if (after == AfterCut::NextRequest) {
        (void)co_await daemon.requests(2);
        daemon.transport->deliver(Lane::Interactive, 1, FrameFlags(),
                                  line_packet(70, "{\"id\":2,\"ok\":true}\n"));
        auto answered = (co_await next.join()).value();
        EXPECT_TRUE(answered.has_value()) << (answered ? "" : to_string(answered.error()));
        auto lines = lines_in_order(daemon.transport->sent(), Lane::Interactive);
        EXPECT_EQ(lines.value_or(std::vector<std::uint64_t>{}), (std::vector<std::uint64_t>{1, 2}))
            << (lines ? "" : lines.error());
        co_return;
    }
    auto answered = (co_await next.join()).value();
    // The request that comes next is the one that gets the error, since the caller of the broken
    // line has already left.
    EXPECT_EQ(answered ? std::string("answered") : to_string(answered.error()),
              "service stream was reset: mux control request line could not be finished");
    auto resets = 0;
    (void)co_await eventually([&] {
        resets = 0;
        for (const auto& frame : daemon.transport->sent()) {
            resets += frame.stream == 1 && frame.flags == FrameFlags(FrameFlag::Reset) ? 1 : 0;
        }
        return resets > 0;
    });
    EXPECT_EQ(resets, 1);
    // Nothing of the next request went out behind the broken line.
    for (const auto& frame : daemon.transport->sent()) {
        if (frame.stream == 1 && frame.flags == FrameFlags() && !frame.payload.empty() &&
            frame.lane == Lane::Interactive) {
            EXPECT_EQ(place_of(frame.payload).line, 1u);
        }
    }
}

TEST(MuxClient, ARequestCutOffMidLineLeavesNoBrokenLineBehind) {
    const std::pair<AfterCut, const char*> cases[] = {
        {AfterCut::NextRequest, "the rest of the line goes out, then the next request"},
        {AfterCut::RestFails, "the rest of the line fails"},
        {AfterCut::Close, "the client closes"},
    };
    for (const auto& [after, name] : cases) {
        SCOPED_TRACE(name);
        // Each case gets its own runtime, and the coroutine makes its own daemon, so held or
        // failing sends do not carry over to the next case.
        auto runtime = start_runtime();
        EXPECT_TRUE(runtime.block_on(cut_off_mid_line(after), 10s));
    }
}

// An attach whose reader stopped while the Mac goes on sending holds budget 0 to within a few
// bytes, so the control stream's next answer no longer fits. It is the stalled stream that holds
// the budget, so it is the one reset, with its own error; the control stream answers every
// request and a second attach carries on.
asio::awaitable<void> stalled_attach() {
    Daemon daemon;
    auto client = co_await ready_client(daemon);
    // A first request takes what the opening left waiting for it.
    auto first = rt::spawn(client->request(Json::parse(R"({"id":0,"cmd":"ping"})")));
    (void)co_await daemon.requests(1);
    daemon.transport->deliver(Lane::Control, 1, FrameFlags(), line_packet(99, "{\"id\":0}\n"));
    EXPECT_TRUE((co_await first.join()).value().has_value());

    auto stalled = (co_await daemon.mux->open(ServiceProtocol::MuxControl, {})).value();
    auto second = (co_await daemon.mux->open(ServiceProtocol::MuxControl, {})).value();
    // Ids of streams opened from this side go up in twos, and the control stream already has 1.
    EXPECT_EQ(stalled->id(), 3u);
    EXPECT_EQ(second->id(), 5u);
    constexpr std::size_t kept_free = 512;
    std::size_t left = inbound_budget_bytes[0];
    // Fills the budget until exactly 512 bytes are free. Each frame is as large as allowed but
    // never goes past that mark: with 700 bytes left, a frame of at most 188 is sent. Nothing
    // reads stream 3, so its bytes stay counted.
    while (left > kept_free) {
        const std::size_t length = std::min<std::size_t>(max_frame_payload, left - kept_free);
        daemon.transport->deliver(Lane::Interactive, 3, FrameFlags(), filled(length));
        left -= length;
    }
    constexpr int requests = 20;
    int answered = 0;
    for (int i = 1; i <= requests; ++i) {
        // The Mac keeps writing to the stalled attach, and to the second one.
        daemon.transport->deliver(Lane::Interactive, 3, FrameFlags(), filled(max_frame_payload));
        // With 512 bytes free, these 4096 cannot fit until the stalled stream gives up its share.
        // The second attach must get them without being reset itself.
        daemon.transport->deliver(Lane::Interactive, 5, FrameFlags(), filled(4096));
        Json request = Json::parse(R"({"cmd":"list-workspaces"})");
        request["id"] = i;
        // The wait after this asks for i + 1 lines because the ping with id 0 was the first line
        // sent.
        auto asking = rt::spawn(client->request(request));
        (void)co_await daemon.requests(static_cast<std::size_t>(i) + 1);
        daemon.transport->deliver(Lane::Control, 1, FrameFlags(),
                                  line_packet(100 + static_cast<std::uint64_t>(i),
                                              "{\"id\":" + std::to_string(i) + ",\"ok\":true}\n"));
        auto answer = (co_await asking.join()).value();
        // Stops at the first failure, as later rounds would only repeat it.
        if (!answer) {
            ADD_FAILURE() << "request " << i << ": " << to_string(answer.error());
            break;
        }
        ++answered;
        // Reading one frame per round keeps the second attach from piling up data, so stream 3
        // stays the only one that holds on to the budget.
        auto output = co_await second->recv();
        EXPECT_TRUE(output && *output && (*output)->payload.size() == 4096);
    }
    EXPECT_EQ(answered, requests);
    EXPECT_TRUE((co_await second->send(Lane::Interactive, Bytes::copy_of("typed"))));
    // The reset is reported at once, ahead of the many frames that were delivered to this stream
    // and never read.
    auto ended = co_await stalled->recv();
    EXPECT_EQ(ended ? std::string("delivered") : to_string(ended.error()),
              "service stream was reset: incoming stream byte budget was exhausted");
    std::vector<std::uint64_t> reset_streams;
    (void)co_await eventually([&] {
        reset_streams.clear();
        for (const auto& frame : daemon.transport->sent()) {
            if (frame.flags == FrameFlags(FrameFlag::Reset)) {
                reset_streams.push_back(frame.stream);
            }
        }
        return !reset_streams.empty();
    });
    // The list must hold stream 3 once and nothing else. The frames that kept arriving for it
    // after the reset must not cause another one.
    EXPECT_EQ(reset_streams, std::vector<std::uint64_t>{3});
    // Running out of budget costs one stream, not the whole mux.
    EXPECT_FALSE(daemon.mux->failure().has_value());
}

TEST(MuxClient, AStalledAttachIsResetWhileTheControlStreamAnswers) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(stalled_attach(), 10s));
}

asio::awaitable<void> open_with(std::function<void(Daemon&)> script, std::string error,
                                bool finished, std::string name) {
    Daemon daemon;
    daemon.mux = ServiceMux::start(daemon.transport, 0);
    auto opening = rt::spawn(open_mux_lanes(daemon.mux));
    // A JSON object of another type is data, not a marker.
    daemon.transport->deliver(Lane::Control, 1, FrameFlags(), Bytes::copy_of(R"({"type":"open"})"));
    // The script runs once the opening has been spawned and plays the daemon's part up to the
    // point where the opening should fail.
    script(daemon);
    auto opened = (co_await opening.join()).value();
    EXPECT_EQ(opened ? std::string("ok") : to_string(opened.error()), error) << name;
    std::vector<Lane> fins;
    for (const auto& frame : daemon.transport->sent()) {
        if (frame.flags == FrameFlags(FrameFlag::Fin)) {
            fins.push_back(frame.lane);
        }
    }
    const std::vector<Lane> all = {Lane::Interactive, Lane::Control, Lane::Bulk};
    // Either the FINs of all three lanes go out, in the same order as for a close, or none do. A
    // partial set fails the row.
    EXPECT_EQ(fins, finished ? all : std::vector<Lane>{}) << name;
}

// What ends the wait for the three markers, and how.
TEST(MuxBridge, OpeningFailsOnBadMarkersAndFinishesTheStream) {
    struct Case {
        const char* name;
        std::function<void(Daemon&)> daemon;
        std::string error;
        bool finished; // this side sends its FINs
    };
    // A lane whose marker has no features key does not agree with lanes that list one. A rejection
    // passes on its message and not its code. A marker on Tunnel resets the stream, so no FINs
    // follow. In the last row Control is marked twice, which does not make up for the markers
    // missing on the other two lanes.
    const std::vector<Case> cases = {
        {"inconsistent features",
         [](Daemon& d) {
             d.mark(Lane::Interactive, R"(["mux-input-v1"])");
             d.mark(Lane::Control, R"(["mux-input-v1"])");
             d.mark(Lane::Bulk);
         },
         "remote service rejected the stream: mux lanes advertised inconsistent open features",
         true},
        {"rejected",
         [](Daemon& d) {
             d.transport->deliver(
                 Lane::Control, 1, FrameFlags(),
                 Bytes::copy_of(R"({"type":"rejected","code":"x","message":"no"})"));
         },
         "remote service rejected the stream: no", true},
        {"tunnel marker",
         [](Daemon& d) { d.transport->deliver(Lane::Tunnel, 1, FrameFlags(), marker()); },
         "service stream was reset: mux-control frame used the tunnel lane", false},
        {"ended early",
         [](Daemon& d) {
             d.mark(Lane::Control);
             d.mark(Lane::Control);
             d.transport->deliver(Lane::Interactive, 1, FrameFlags(FrameFlag::Fin));
             d.transport->deliver(Lane::Control, 1, FrameFlags(FrameFlag::Fin));
             d.transport->deliver(Lane::Bulk, 1, FrameFlags(FrameFlag::Fin));
         },
         "remote service rejected the stream: stream closed before every mux lane was ready",
         false},
    };
    for (const auto& row : cases) {
        auto runtime = start_runtime();
        EXPECT_TRUE(
            runtime.block_on(open_with(row.daemon, row.error, row.finished, row.name), 10s));
    }
}

} // namespace
} // namespace korvan::transport
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
