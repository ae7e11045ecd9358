/*
 * Checks the service multiplexer over a fake transport: tests open streams, inject frames as the
 * peer would send them, then look at the frames sent back, the stream table and the memory of
 * closed ids. A reader takes the injected frames in order while the test runs on, so a test waits
 * with eventually() or uses a later frame as proof that an earlier one was read. Background RESET
 * tasks are followed through their permits, and their retry times through a manual clock. The
 * closing stress test runs several tasks on four threads against one multiplexer.
 */
#include "support/fake_transport.hpp"

#include <korvan/transport/service/service.hpp>

#include <gtest/gtest.h>

#include <set>

namespace korvan::transport {
namespace {

using namespace testing;

// A data frame has no flag set. The tests compare the flags as a whole, so a frame that carries
// Open and Fin together matches none of these four.
const FrameFlags data{};
const FrameFlags fin{FrameFlag::Fin};
const FrameFlags reset{FrameFlag::Reset};
const FrameFlags open_flag{FrameFlag::Open};

std::string text_of(const std::optional<ServiceError>& error) {
    return error ? to_string(*error) : std::string("none");
}

// A success reads as "ok" whatever it holds, so a recv() that found the end of the stream looks
// the same as one that got a frame.
template <class T>
std::string text_of(const std::expected<T, ServiceError>& result) {
    return result ? std::string("ok") : to_string(result.error());
}

Bytes open_payload(ServiceProtocol service) {
    return Bytes::copy_of(ServiceControl{ServiceControl::Open{service, {}}}.serialize());
}

// Joins a fake transport with a multiplexer that starts at the first open(). A test that needs
// another start argument, or frames from the peer before it opens a stream, sets mux itself first.
// With the argument 0 this side's ids are 1, 3, 5 and so on, and the peer uses even ones.
struct Fixture {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<ServiceMux> mux;

    asio::awaitable<std::shared_ptr<ServiceStream>> open(ServiceProtocol service) {
        if (!mux) {
            mux = ServiceMux::start(transport, 0);
        }
        auto stream = co_await mux->open(service, {});
        // ASSERT_* leaves by a plain return, which a coroutine cannot contain. The coroutines
        // therefore check with EXPECT_*, run on after a failure, and have to guard later accesses
        // themselves.
        EXPECT_TRUE(stream.has_value());
        co_return stream.value_or(nullptr);
    }
    asio::awaitable<bool> in_table(std::uint64_t id) {
        // The guard has to live until the lookup is done, since the multiplexer changes this table
        // while the test runs.
        auto guard = co_await mux->core()->streams->lock.lock();
        co_return mux->core()->streams->entries.contains(id);
    }
    asio::awaitable<std::uint8_t> closed_mask(std::uint64_t id) {
        auto guard = co_await mux->core()->closed->lock.lock();
        const auto& lanes = mux->core()->closed->memory.closed_lanes;
        auto found = lanes.find(id);
        // The mask has one bit per lane: Interactive 1, Control 2, Bulk 4, Tunnel 8. An id that is
        // not remembered gives 0.
        co_return found == lanes.end() ? 0 : found->second;
    }
    // The frames sent with a flag, once at least `count` of them are there.
    asio::awaitable<std::vector<SentFrame>> sent_with(FrameFlags flags, std::size_t count) {
        std::vector<SentFrame> found;
        (void)co_await eventually([&] {
            // Each poll walks the whole send history, so the list must start empty or frames would
            // be counted twice.
            found.clear();
            for (auto& frame : transport->sent()) {
                if (frame.flags == flags) {
                    found.push_back(frame);
                }
            }
            return found.size() >= count;
        });
        // The outcome of the wait is dropped: when time runs out the caller gets fewer than count
        // frames, so callers check the size before they index.
        co_return found;
    }
};

// Runs a coroutine body on a fresh runtime, with a limit of 10 s so that a lost wakeup shows as a
// failed expectation and not as a hang. The closure is a parameter here and outlives the
// coroutine. That matters for bodies that capture, because a coroutine lambda reads its captures
// through the closure object and does not copy them into its frame.
template <class Body>
void run(Body body) {
    auto runtime = start_runtime();
    EXPECT_TRUE(runtime.block_on(body(), 10s));
}

TEST(ClosedStreams, ReleaseRemembersLanesWithinABound) {
    ClosedStreams closed;
    // release_stream() returns true when it records a lane that was not yet remembered for the id,
    // so an empty mask and a repeat both give false. Lanes add up: 1 and then 2 leave 3, with one
    // entry in the queue of each lane.
    EXPECT_FALSE(release_stream(closed, 5, 0));
    EXPECT_TRUE(closed.closed_ids.empty());
    EXPECT_TRUE(release_stream(closed, 5, 1));
    EXPECT_FALSE(release_stream(closed, 5, 1));
    EXPECT_TRUE(release_stream(closed, 5, 2));
    EXPECT_EQ(closed.closed_lanes[5], 3);
    EXPECT_EQ(closed.lane_fifos[0].size(), 1u);
    EXPECT_EQ(closed.lane_fifos[1].size(), 1u);
    // 4096 later closes on Interactive push 5 out there; it stays remembered on Control.
    for (std::uint64_t id = 100; id < 100 + closed_ids_per_lane; ++id) {
        release_stream(closed, id, 1);
    }
    // Id 5 was the oldest of 4097 entries on Interactive, so bit 1 is gone and 3 becomes 2. The id
    // itself stays for as long as one lane still holds it.
    EXPECT_EQ(closed.closed_lanes[5], 2);
    EXPECT_TRUE(closed.closed_ids.contains(5));
    // The oldest Interactive-only id is forgotten entirely after one more.
    release_stream(closed, 99999, 1);
    // Id 100 had the Interactive bit alone, so losing it removes the id from both containers. The
    // queue stays at its bound because a new id pushes the oldest one out.
    EXPECT_FALSE(closed.closed_ids.contains(100));
    EXPECT_FALSE(closed.closed_lanes.contains(100));
    EXPECT_EQ(closed.lane_fifos[0].size(), closed_ids_per_lane);
}

TEST(ServiceStream, StateErrorsNameTheGenerationsAndReasons) {
    struct Case {
        StreamState state;
        std::optional<std::uint64_t> pin;
        std::string expected;
    };
    // The pin is the generation a stream was opened in. A pinned stream names it as the old
    // generation, as in 4 to 5; without a pin the new generation stands on both sides of the text,
    // which is why 5 to 5 is expected.
    const Case cases[] = {
        {StreamState::open(), std::nullopt, "none"},
        {StreamState::generation_changed(5), 4, "service stream generation changed from 4 to 5"},
        {StreamState::generation_changed(5), std::nullopt,
         "service stream generation changed from 5 to 5"},
        {StreamState::reset("remote peer reset the stream"), std::nullopt,
         "service stream was reset: remote peer reset the stream"},
        {StreamState::failed("remote session closed"), std::nullopt,
         "service transport failed: remote session closed"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(text_of(state_error(row.state, row.pin)), row.expected);
    }
}

// A local open, data in both directions, and the three-lane FIN of mux-control.
TEST(ServiceMux, OpensAStreamAndDeliversUntilTheFinalFin) {
    run([]() -> asio::awaitable<void> {
        Fixture f;
        auto stream = co_await f.open(ServiceProtocol::MuxControl);
        EXPECT_EQ(stream->id(), 1u);
        // The open request is the first frame sent. It goes out on Control and carries no pin,
        // because a mux-control stream, unlike a tunnel, is not tied to one generation of the
        // connection.
        auto request = f.transport->sent().at(0);
        EXPECT_EQ(request.lane, Lane::Control);
        EXPECT_FALSE(request.pin.has_value());
        EXPECT_TRUE(request.flags == open_flag);
        EXPECT_EQ(request.payload.text(),
                  R"({"type":"open","service":"mux-control","metadata":{}})");
        // Ids advance by two, which keeps them apart from the even ids of the peer.
        EXPECT_EQ((co_await f.open(ServiceProtocol::WorkspaceRpc))->id(), 3u);

        f.transport->deliver(Lane::Interactive, 1, data, Bytes::copy_of("hello"));
        // The peer ends each of the three lanes separately. The FINs on Interactive and Control
        // are not handed to the caller of recv(). The one that completes the set, here on Bulk,
        // arrives as an empty frame with fin set, and the recv() after it reports the end.
        f.transport->deliver(Lane::Interactive, 1, fin);
        f.transport->deliver(Lane::Control, 1, fin);
        f.transport->deliver(Lane::Bulk, 1, fin);
        auto first = (co_await stream->recv()).value();
        EXPECT_EQ(first->payload.text(), "hello");
        EXPECT_EQ(first->lane, Lane::Interactive);
        auto last = (co_await stream->recv()).value();
        EXPECT_TRUE(last->fin);
        EXPECT_EQ(last->lane, Lane::Bulk);
        EXPECT_TRUE(last->payload.empty());
        EXPECT_FALSE((co_await stream->recv()).value().has_value());
        // The peer has finished and this side has not, which reads as 3. A stream that was reset
        // reads as 7, as the next test expects.
        EXPECT_EQ(stream->close_bits(), 3);
    });
}

// The reader's verdicts on frames of a known stream: which close it, and whether a RESET goes
// back.
TEST(ServiceMux, ReaderClosesMisbehavingStreams) {
    struct Case {
        const char* name;
        // The frames are injected in this order on stream 1. reset_back is the lane of the RESET
        // expected in answer, or none where the peer itself reset the stream.
        std::vector<std::pair<Lane, FrameFlags>> frames;
        std::string error;
        std::optional<Lane> reset_back;
    };
    const std::vector<Case> cases = {
        {"reset",
         {{Lane::Control, reset}},
         "service stream was reset: remote peer reset the stream",
         std::nullopt},
        {"after fin",
         {{Lane::Interactive, fin}, {Lane::Interactive, data}},
         "service stream was reset: peer sent a frame after FIN on the same lane",
         Lane::Interactive},
        {"reset after fin",
         {{Lane::Control, fin}, {Lane::Control, fin}, {Lane::Control, reset}},
         "service stream was reset: peer sent a frame after FIN on the same lane",
         Lane::Control},
        {"tunnel lane",
         {{Lane::Tunnel, data}},
         "service stream was reset: mux-control frame used the tunnel lane",
         Lane::Tunnel},
    };
    for (const auto& row : cases) {
        // row can be captured by reference because run() blocks until the body has ended.
        run([&row]() -> asio::awaitable<void> {
            Fixture f;
            auto stream = co_await f.open(ServiceProtocol::MuxControl);
            for (const auto& [lane, flags] : row.frames) {
                f.transport->deliver(lane, 1, flags);
            }
            std::string error;
            // Frames that came ahead of the breach may still be delivered, so reading goes on
            // until the error shows.
            for (;;) {
                auto received = co_await stream->recv();
                if (!received) {
                    error = to_string(received.error());
                    break;
                }
            }
            EXPECT_EQ(error, row.error) << row.name;
            // Two separate values are 7 here. This one is the state of the closed stream; the mask
            // below is 1 + 2 + 4, so all three mux-control lanes are remembered although no row
            // used all of them. The Tunnel bit stays out even in the row that misused that lane.
            EXPECT_EQ(stream->close_bits(), 7) << row.name;
            EXPECT_FALSE(co_await f.in_table(1)) << row.name;
            EXPECT_EQ(co_await f.closed_mask(1), 7) << row.name;
            if (row.reset_back) {
                auto resets = co_await f.sent_with(reset, 1);
                EXPECT_EQ(resets.size(), 1u) << row.name;
                EXPECT_EQ(resets.empty() ? Lane::Interactive : resets[0].lane, *row.reset_back)
                    << row.name;
            } else {
                // A RESET the reader sends back goes out through a task of its own. A witness
                // stream that earns one, sent after this row's frames, proves that one for
                // stream 1 would have been seen by now.
                auto witness = co_await f.open(ServiceProtocol::MuxControl);
                // FIN and then data on the same lane is the breach of the second row, so the
                // reader owes the witness, stream 3, a RESET.
                f.transport->deliver(Lane::Interactive, witness->id(), fin);
                f.transport->deliver(Lane::Interactive, witness->id(), data);
                auto resets = co_await f.sent_with(reset, 1);
                EXPECT_EQ(resets.size(), 1u) << row.name;
                EXPECT_EQ(resets.empty() ? 0 : resets[0].stream, witness->id()) << row.name;
            }
        });
    }
}

// Breaches that end the whole multiplexer; every stream then reports the message.
TEST(ServiceMux, ProtocolBreachesEndTheMultiplexer) {
    struct Case {
        const char* name;
        std::function<void(FakeTransport&)> peer;
        std::string message;
    };
    // The ids are chosen against the start argument 0: the peer may open even ids, so 3 has the
    // wrong parity. 4 is acceptable in itself, and its rows fail through the flags, the payload,
    // the lane or the repetition. Open combined with Fin is reported with the same text as a wrong
    // id.
    const std::vector<Case> cases = {
        {"unknown stream",
         [](FakeTransport& t) {
             t.deliver(Lane::Bulk, 9, fin);
             t.deliver(Lane::Interactive, 9, data);
         },
         "frame for unknown stream 9"},
        {"peer parity",
         [](FakeTransport& t) {
             t.deliver(Lane::Control, 3, open_flag, open_payload(ServiceProtocol::WorkspaceRpc));
         },
         "invalid peer stream id 3"},
        {"open with fin",
         [](FakeTransport& t) {
             t.deliver(Lane::Control, 4, open_flag | FrameFlag::Fin,
                       open_payload(ServiceProtocol::WorkspaceRpc));
         },
         "invalid peer stream id 4"},
        {"not an open",
         [](FakeTransport& t) { t.deliver(Lane::Control, 4, open_flag, Bytes::copy_of("{}")); },
         "invalid service open frame"},
        {"tunnel open on control",
         [](FakeTransport& t) {
             t.deliver(Lane::Control, 4, open_flag, open_payload(ServiceProtocol::TcpTunnel));
         },
         "service open frame used an invalid lane"},
        {"opened twice",
         [](FakeTransport& t) {
             t.deliver(Lane::Control, 4, open_flag, open_payload(ServiceProtocol::WorkspaceRpc));
             t.deliver(Lane::Control, 4, open_flag, open_payload(ServiceProtocol::WorkspaceRpc));
         },
         "stream 4 was opened twice"},
        {"end of input", [](FakeTransport& t) { t.end_input(); }, "remote session closed"},
        {"transport error",
         [](FakeTransport& t) {
             // The transport's error is reduced to its own text, so failure() is "connection is
             // closed" and the streams put a single prefix in front of it.
             t.deliver_result(std::unexpected(
                 ServiceError{ServiceError::Client{ConnectionError{ConnectionError::Closed{}}}}));
         },
         "connection is closed"},
    };
    for (const auto& row : cases) {
        run([&row]() -> asio::awaitable<void> {
            Fixture f;
            auto stream = co_await f.open(ServiceProtocol::MuxControl);
            row.peer(*f.transport);
            // recv() waits until the reader has met the breach, so the checks below it see an
            // ended multiplexer. failure() holds the bare message, while the existing stream and a
            // new open() report it behind the same prefix.
            auto received = co_await stream->recv();
            EXPECT_EQ(text_of(received), "service transport failed: " + row.message) << row.name;
            EXPECT_EQ(f.mux->failure().value_or(""), row.message) << row.name;
            auto again = co_await f.mux->open(ServiceProtocol::WorkspaceRpc, {});
            EXPECT_EQ(text_of(again), "service transport failed: " + row.message) << row.name;
            EXPECT_EQ(text_of(co_await stream->send(Lane::Control, Bytes::copy_of("x"))),
                      "service transport failed: " + row.message);
        });
    }
}

// A process stream (Interactive and Control) retired by either side: a late data frame on
// either lane is ignored, not taken for a frame of an unknown stream, which would end the
// multiplexer. A later stream's delivery proves the late frame was read.
TEST(ServiceMux, ClosedIdsAreRememberedOnEveryLaneOfTheirService) {
    struct Case {
        const char* name;
        bool reset_by_peer;
        Lane late_lane;
    };
    const Case cases[] = {
        {"finished both ways, late on Control", false, Lane::Control},
        {"finished both ways, late on Interactive", false, Lane::Interactive},
        {"reset by the peer, late on Control", true, Lane::Control},
        {"reset by the peer, late on Interactive", true, Lane::Interactive},
    };
    for (const auto& row : cases) {
        run([&row]() -> asio::awaitable<void> {
            Fixture f;
            auto stream = co_await f.open(ServiceProtocol::ProcessStream);
            auto witness = co_await f.open(ServiceProtocol::ProcessStream);
            if (row.reset_by_peer) {
                // A RESET on Interactive has to close both lanes. If that lane alone were
                // remembered, late data on Control would count as a frame of an unknown stream.
                f.transport->deliver(Lane::Interactive, 1, reset);
                EXPECT_TRUE(co_await eventually([&] { return stream->state_error().has_value(); }));
            } else {
                // finish() is enough to retire the stream and record its lanes, so the peer's FIN
                // below already meets a closed id and has to be tolerated as well.
                EXPECT_TRUE((co_await stream->finish()).has_value());
                f.transport->deliver(Lane::Interactive, 1, fin);
                (void)co_await stream->recv();
            }
            // co_await binds tighter than &, so the mask applies to the awaited value. 3 is
            // Interactive and Control, the two lanes of a process stream.
            EXPECT_EQ(co_await f.closed_mask(1) & 3, 3) << row.name;
            f.transport->deliver(row.late_lane, 1, data, Bytes::copy_of("late"));
            f.transport->deliver(Lane::Interactive, 3, data, Bytes::copy_of("after"));
            auto after = co_await witness->recv();
            // Both checks are needed before the payload is read: the first rules out an error, the
            // second a stream that ended without a frame.
            EXPECT_EQ(after && *after ? (*after)->payload.text() : "", "after") << row.name;
            EXPECT_EQ(f.mux->failure().value_or("running"), "running") << row.name;
        });
    }
}

TEST(ServiceStream, SendsCutPayloadsIntoFrameChunks) {
    run([]() -> asio::awaitable<void> {
        Fixture f;
        auto stream = co_await f.open(ServiceProtocol::ProcessStream);
        auto tunnel = co_await f.open(ServiceProtocol::TcpTunnel);
        struct Case {
            std::size_t length;
            std::vector<std::size_t> chunks;
        };
        // Payloads are cut at 49152 bytes. 49153 leaves a second frame of one byte, and 98304
        // makes two full frames with no empty one behind them. An empty payload still sends one
        // empty frame.
        const Case cases[] = {
            {0, {0}}, {49152, {49152}}, {49153, {49152, 1}}, {98304, {49152, 49152}}};
        for (const auto& row : cases) {
            // The history already holds the two open requests and the frames of earlier rows, so
            // the row's own frames are those from this index on.
            const auto before = f.transport->sent().size();
            EXPECT_TRUE((co_await stream->send(Lane::Control, filled(row.length))));
            const auto sent = f.transport->sent();
            std::vector<std::size_t> chunks;
            for (std::size_t i = before; i < sent.size(); ++i) {
                chunks.push_back(sent[i].payload.size());
                EXPECT_EQ(sent[i].lane, Lane::Control);
                EXPECT_TRUE(sent[i].flags == data);
            }
            EXPECT_EQ(chunks, row.chunks);
        }
        // A tunnel stream sends on Tunnel with its pin whatever lane it is given.
        EXPECT_TRUE((co_await tunnel->send(Lane::Interactive, filled(3))));
        // The pin is the generation in which the tunnel was opened, 0 here. The Interactive lane
        // given to send() has no effect.
        const auto last = f.transport->sent().back();
        EXPECT_EQ(last.lane, Lane::Tunnel);
        EXPECT_EQ(last.pin, std::optional<std::uint64_t>(0));
    });
}

TEST(ServiceStream, FinishSendsFinOncePerLaneAndRetiresTheStream) {
    run([]() -> asio::awaitable<void> {
        Fixture f;
        auto stream = co_await f.open(ServiceProtocol::MuxControl);
        // The Control FIN fails first; the retry sends only what is missing.
        f.transport->fail_sends(ServiceError{ServiceError::Transport{"gone"}});
        (void)co_await stream->send(Lane::Interactive, filled(1));
        // The earlier failure was used up by the one-byte send above. This one meets the first FIN
        // that finish() sends, and finish() stops there with the error.
        f.transport->fail_sends(ServiceError{ServiceError::Transport{"gone"}});
        const auto start = f.transport->sent().size();
        EXPECT_TRUE((co_await stream->finish()).has_value() == false);
        // Interactive's FIN was refused by the fake; nothing went out as sent.
        EXPECT_EQ(text_of(co_await stream->send(Lane::Bulk, filled(1))),
                  "service stream is closed");
        // A failed finish() leaves the stream closed for data but can be called again, and it then
        // goes on with the lanes whose FIN has not been sent.
        EXPECT_TRUE((co_await stream->finish()).has_value());
        std::vector<Lane> lanes;
        const auto sent = f.transport->sent();
        for (std::size_t i = start; i < sent.size(); ++i) {
            if (sent[i].flags == fin) {
                lanes.push_back(sent[i].lane);
            }
        }
        // The fake lists refused sends too, so the first Interactive is the failed attempt. The
        // retry adds Interactive, Control and Bulk once each. The refused Bulk data above left no
        // frame behind.
        EXPECT_EQ(lanes, (std::vector<Lane>{Lane::Interactive, Lane::Interactive, Lane::Control,
                                            Lane::Bulk}));
        // The stream leaves the table although the peer has not sent a single FIN: finishing this
        // side is enough.
        EXPECT_FALSE(co_await f.in_table(1));
        EXPECT_EQ(co_await f.closed_mask(1), 7);
        const auto count = f.transport->sent().size();
        // Finishing again is a success that sends nothing, as the unchanged frame count shows.
        EXPECT_TRUE((co_await stream->finish()).has_value());
        EXPECT_EQ(f.transport->sent().size(), count);
        // Deliveries end cleanly once this side finished.
        EXPECT_FALSE((co_await stream->recv()).value().has_value());
    });
}

TEST(ServiceStream, DroppingAnUnfinishedStreamResetsItInTheBackground) {
    run([]() -> asio::awaitable<void> {
        Fixture f;
        auto rpc = co_await f.open(ServiceProtocol::WorkspaceRpc);
        auto tunnel = co_await f.open(ServiceProtocol::TcpTunnel);
        auto done = co_await f.open(ServiceProtocol::WorkspaceRpc);
        // The contrast case: a stream that finished before it is dropped owes no RESET, so three
        // dropped streams make two.
        EXPECT_TRUE((co_await done->finish()));
        rpc.reset();
        tunnel.reset();
        done.reset();
        auto resets = co_await f.sent_with(reset, 2);
        EXPECT_EQ(resets.size(), 2u);
        // Each RESET is sent by a task of its own, so their order is not fixed and the frames are
        // told apart by stream id.
        for (const auto& frame : resets) {
            if (frame.stream == 1) {
                EXPECT_EQ(frame.lane, Lane::Control);
                EXPECT_FALSE(frame.pin.has_value());
            } else {
                EXPECT_EQ(frame.stream, 3u);
                EXPECT_EQ(frame.lane, Lane::Tunnel);
                EXPECT_EQ(frame.pin, std::optional<std::uint64_t>(0));
            }
        }
        // The masks name the lane of each service: 2 for Control, which workspace-rpc uses, and 8
        // for Tunnel.
        EXPECT_EQ(co_await f.closed_mask(1), 2);
        EXPECT_EQ(co_await f.closed_mask(3), 8);
        EXPECT_FALSE(co_await f.in_table(1));
        EXPECT_FALSE(co_await f.in_table(3));
        EXPECT_EQ((co_await f.sent_with(reset, 2)).size(), 2u);
        // No third RESET: the tasks that sent the two have ended and given back their permits.
        EXPECT_TRUE(co_await eventually([&] {
            return f.mux->core()->control_limits->permits->available() == max_background_resets;
        }));
        EXPECT_EQ((co_await f.sent_with(reset, 2)).size(), 2u);
    });
}

TEST(ServiceMux, OpenRefusalsAndUndoneOpens) {
    run([]() -> asio::awaitable<void> {
        Fixture f;
        f.mux = ServiceMux::start(f.transport, 1);
        EXPECT_EQ(f.mux->next_stream_id(), 2u);
        // This is 2^64 - 3. After the next open the counter stands at 2^64 - 1, where another step
        // of two would overflow, so that value is not handed out and the counter stays there when
        // open() refuses.
        f.mux->set_next_stream_id(18446744073709551613ull);
        auto last = co_await f.mux->open(ServiceProtocol::WorkspaceRpc, {});
        EXPECT_EQ(last.value()->id(), 18446744073709551613ull);
        EXPECT_EQ(text_of(co_await f.mux->open(ServiceProtocol::WorkspaceRpc, {})),
                  "service stream identifiers exhausted");
        EXPECT_EQ(f.mux->next_stream_id(), 18446744073709551615ull);

        Fixture g;
        std::vector<std::shared_ptr<ServiceStream>> streams;
        for (int i = 0; i < 256; ++i) {
            // The vector keeps the handles alive. A dropped stream would be reset and give back
            // its place under the limit of 256.
            streams.push_back(co_await g.open(ServiceProtocol::ProcessStream));
        }
        EXPECT_EQ(text_of(co_await g.mux->open(ServiceProtocol::ProcessStream, {})),
                  "too many open service streams");
        // finish() on this side frees the place at once, without a FIN from the peer.
        EXPECT_TRUE((co_await streams.back()->finish()));
        EXPECT_TRUE((co_await g.mux->open(ServiceProtocol::ProcessStream, {})).has_value());

        // A failed open request undoes the registration and resets the stream.
        Fixture h;
        // Started by hand because the fixture's open() expects success, while this test needs to
        // see the error.
        h.mux = ServiceMux::start(h.transport, 0);
        h.transport->fail_sends(ServiceError{ServiceError::Transport{"down"}});
        EXPECT_EQ(text_of(co_await h.mux->open(ServiceProtocol::ProcessStream, {})),
                  "service transport failed: down");
        EXPECT_FALSE(co_await h.in_table(1));
        // Both process-stream lanes are remembered, 1 + 2. The injected failure hit one send only,
        // so the RESET that follows the failed open still goes out.
        EXPECT_EQ(co_await h.closed_mask(1), 3);
        auto resets = co_await h.sent_with(reset, 1);
        EXPECT_EQ(resets.size(), 1u);
        EXPECT_EQ(resets.empty() ? Lane::Bulk : resets[0].lane, Lane::Control);
    });
}

TEST(ServiceMux, PeerOpensAreAcceptedUpToTheirBounds) {
    run([]() -> asio::awaitable<void> {
        Fixture f;
        f.mux = ServiceMux::start(f.transport, 0);
        // The ids run from 2 to 258 in steps of two. Nothing accepts these streams, so 128 of them
        // fill the queue, and i = 128 with id 2 * 129 = 258 finds no room.
        for (std::uint64_t i = 0; i < 129; ++i) {
            f.transport->deliver(Lane::Control, 2 * (i + 1), open_flag,
                                 open_payload(ServiceProtocol::WorkspaceRpc));
        }
        // The 129th waits for nobody: it is reset and a RESET goes back on Control.
        auto resets = co_await f.sent_with(reset, 1);
        EXPECT_EQ(resets.size(), 1u);
        EXPECT_EQ(resets.empty() ? 0 : resets[0].stream, 258u);
        EXPECT_EQ(co_await f.closed_mask(258), 2);
        // A tunnel open of an earlier generation is ignored.
        f.transport->set_generation(1);
        f.transport->deliver(Lane::Tunnel, 1000, open_flag,
                             open_payload(ServiceProtocol::TcpTunnel), 0);
        // Data for the ignored open has to be dropped as well. Taken for a frame of an unknown
        // stream, it would end the multiplexer.
        f.transport->deliver(Lane::Tunnel, 1000, data, filled(1), 0);
        // The reader takes frames in order: once a later open has been refused (the queue is
        // still full, so it is reset back), the ignored ones were read, and could have ended
        // the multiplexer.
        f.transport->set_generation(0);
        f.transport->deliver(Lane::Control, 1002, open_flag,
                             open_payload(ServiceProtocol::WorkspaceRpc));
        EXPECT_TRUE(co_await eventually([&] {
            // sent_with() would be satisfied by the RESET for 258 that is already in the history,
            // so this wait looks for the id itself.
            for (const auto& frame : f.transport->sent()) {
                if (frame.flags == reset && frame.stream == 1002) {
                    return true;
                }
            }
            return false;
        }));
        EXPECT_FALSE(f.mux->failure().has_value());
        EXPECT_FALSE(co_await f.in_table(1000));
        EXPECT_TRUE(co_await f.in_table(2));
    });
}

TEST(ServiceMux, GenerationChangeRetiresPinnedTunnelStreams) {
    run([]() -> asio::awaitable<void> {
        Fixture f;
        auto tunnel = co_await f.open(ServiceProtocol::TcpTunnel);
        auto control = co_await f.open(ServiceProtocol::MuxControl);
        f.transport->set_generation(1);
        // The change of generation wakes recv() by itself; the peer sends nothing for this.
        auto received = co_await tunnel->recv();
        EXPECT_EQ(text_of(received), "service stream generation changed from 0 to 1");
        EXPECT_EQ(text_of(tunnel->state_error()), "service stream generation changed from 0 to 1");
        EXPECT_EQ(text_of(control->state_error()), "none");
        // A late tunnel frame of the old generation for it is ignored.
        f.transport->deliver(Lane::Tunnel, 1, data, filled(1), 0);
        // The unpinned stream goes on receiving under the new generation. This frame was queued
        // second, so its delivery also shows that the late tunnel frame has been read.
        f.transport->deliver(Lane::Interactive, 3, data, filled(1), 1);
        EXPECT_TRUE((co_await control->recv()).value().has_value());
        EXPECT_FALSE(f.mux->failure().has_value());
    });
}

// Undelivered Bulk payloads hold the Bulk budget; other lanes keep theirs.
TEST(ServiceMux, InboundBudgetsRankTheLanes) {
    run([]() -> asio::awaitable<void> {
        Fixture f;
        auto bulk = co_await f.open(ServiceProtocol::MuxControl);
        auto other = co_await f.open(ServiceProtocol::MuxControl);
        constexpr std::size_t chunk = 49152;
        // The number of whole chunks the Bulk budget holds. The loop sends one more while nobody
        // reads the stream, so the budget must run out. The budget table is not in the order of
        // the lane bits: index 3 is used for Bulk here, and index 0 for Control in the next test.
        const std::size_t fitting = inbound_budget_bytes[3] / chunk;
        for (std::size_t i = 0; i < fitting + 1; ++i) {
            f.transport->deliver(Lane::Bulk, 1, data, filled(chunk));
        }
        f.transport->deliver(Lane::Interactive, 3, data, filled(10));
        f.transport->deliver(Lane::Control, 3, data, filled(10));
        // These two frames were queued behind all the Bulk ones. Once they are received, the
        // reader has already run into the Bulk limit, so the other stream is reset before its
        // first recv() and the count below does not depend on timing.
        EXPECT_TRUE((co_await other->recv()).value().has_value());
        EXPECT_TRUE((co_await other->recv()).value().has_value());
        std::size_t delivered = 0;
        std::string error;
        for (;;) {
            auto received = co_await bulk->recv();
            if (!received) {
                error = to_string(received.error());
                break;
            }
            ++delivered;
        }
        EXPECT_EQ(error, "service stream was reset: incoming stream byte budget was exhausted");
        // The reset throws away what was queued, so not even the chunks that fitted are delivered.
        EXPECT_EQ(delivered, 0u);
    });
}

// Nothing reads the streams the peer opens, so what arrives for them must not pin the shared
// budget: past their bound such a stream is reset, and this side's stream on the lane still
// receives.
TEST(ServiceMux, PeerOpenedStreamsCannotPinTheBudget) {
    run([]() -> asio::awaitable<void> {
        Fixture f;
        auto mine = co_await f.open(ServiceProtocol::MuxControl);
        f.transport->deliver(Lane::Control, 2, open_flag,
                             open_payload(ServiceProtocol::WorkspaceRpc));
        constexpr std::size_t chunk = 49152;
        // One chunk more than the whole Control budget holds. The bound for peer-opened streams
        // has to stop stream 2 before that, or the chunk for stream 1 below would find no room.
        for (std::size_t i = 0; i < inbound_budget_bytes[0] / chunk + 1; ++i) {
            f.transport->deliver(Lane::Control, 2, data, filled(chunk));
        }
        f.transport->deliver(Lane::Control, 1, data, filled(chunk));
        auto received = co_await mine->recv();
        EXPECT_TRUE(received && received->has_value())
            << (received ? "ended" : to_string(received.error()));
        auto resets = co_await f.sent_with(reset, 1);
        EXPECT_EQ(resets.size(), 1u);
        EXPECT_EQ(resets.empty() ? 0 : resets[0].stream, 2u);
        EXPECT_EQ(resets.empty() ? Lane::Bulk : resets[0].lane, Lane::Control);
        EXPECT_FALSE(f.mux->failure().has_value());
        EXPECT_LE((*f.mux->core()->peer_holds)[lane_index(Lane::Control)].load(),
                  peer_stream_hold_limit);
    });
}

TEST(ServiceMux, ShutdownFailsTheStreamsAndIsIdempotent) {
    run([]() -> asio::awaitable<void> {
        Fixture f;
        auto stream = co_await f.open(ServiceProtocol::MuxControl);
        // Whether this task is already waiting when shutdown() runs is left open. Either way it
        // must come back with the error and not hang.
        auto waiting = rt::spawn(stream->recv());
        co_await f.mux->shutdown();
        co_await f.mux->shutdown();
        auto woken = (co_await waiting.join()).value();
        EXPECT_EQ(text_of(woken), "service transport failed: service multiplexer reader stopped");
        EXPECT_EQ(text_of(co_await stream->finish()),
                  "service transport failed: service multiplexer reader stopped");
    });
}

// A RESET held up by a full queue is retried after 2, 4, 8, 16, 32, 32 ms; after 2 s the
// transport is shut down, once.
TEST(BackgroundReset, RetriesThenShutsTheTransportDownOnce) {
    auto runtime = start_runtime();
    rt::ManualClock manual;
    auto transport = std::make_shared<FakeTransport>(manual.clock());
    // Kept outside the coroutine so that the multiplexer is still alive while the loop below moves
    // the clock.
    std::shared_ptr<ServiceMux> mux;
    EXPECT_TRUE(runtime.block_on([](std::shared_ptr<FakeTransport> transport, rt::Clock clock,
                                    std::shared_ptr<ServiceMux>* mux) -> asio::awaitable<void> {
        *mux = ServiceMux::start(transport, 0, clock);
        auto stream = co_await (*mux)->open(ServiceProtocol::WorkspaceRpc, {});
        // The second argument makes the failure last, so each retry meets the full queue again.
        transport->fail_sends(
            ServiceError{ServiceError::Client{ConnectionError{
                ConnectionError::Session{SessionError{SessionError::QueueFull{Lane::Control}}}}}},
            true);
        // The arrow reaches through the result to the shared_ptr, so this drops the handle of the
        // unfinished stream. That is what starts the background RESET.
        stream->reset();
    }(transport, manual.clock(), &mux)));
    // The loop ends at the first shutdown; the 200 steps just keep it finite should none come.
    for (int step = 0; step < 200 && transport->shutdowns() == 0; ++step) {
        settle_and_advance(manual);
    }
    EXPECT_EQ(transport->shutdowns(), 1u);
    std::vector<rt::Instant> attempts;
    for (const auto& frame : transport->sent()) {
        if (frame.flags == reset) {
            attempts.push_back(frame.at);
        }
    }
    // The pauses double up to 32 ms and then stay there, so attempts fall at 0, 2, 6, 14, 30, 62
    // and 94 ms after the first. Refused attempts are in the history with their times, which is
    // what makes this comparable.
    const std::vector<Duration> expected = {2ms, 4ms, 8ms, 16ms, 32ms, 32ms};
    // Six pauses need seven attempts; without this check a short history would pass with fewer
    // comparisons.
    EXPECT_GT(attempts.size(), expected.size());
    for (std::size_t i = 0; i < expected.size() && i + 1 < attempts.size(); ++i) {
        EXPECT_EQ(attempts[i + 1] - attempts[i], expected[i]);
    }
    EXPECT_LE(attempts.back() - attempts.front(), 2s);
    runtime.shutdown();
}

// A RESET whose send is still pending after 2 s (the connection is reconnecting) is given up
// without shutting the connection down.
TEST(BackgroundReset, APendingSendAtTheDeadlineLeavesTheConnectionUp) {
    auto runtime = start_runtime();
    rt::ManualClock manual;
    auto transport = std::make_shared<FakeTransport>(manual.clock());
    // The core is built by hand, without a multiplexer or a reader: a background reset needs the
    // transport, the clock and the limits.
    auto core = std::make_shared<ServiceCore>();
    core->transport = transport;
    core->clock = manual.clock();
    // A held send neither succeeds nor fails, so the task stays in its first attempt and just the
    // deadline can end it.
    transport->hold_sends = true;
    EXPECT_TRUE(runtime.block_on(
        [](std::shared_ptr<ServiceCore> core) -> asio::awaitable<void> {
            spawn_background_reset(core, std::nullopt, Lane::Control, 1, std::nullopt);
            co_return;
        }(core),
        5s));
    // Moving the clock takes the task past its deadline. That it has ended is seen from the full
    // permit count below, and value_or(false) turns a wait that ran out of time into a failure.
    settle_and_advance(manual);
    EXPECT_TRUE(runtime
                    .block_on(
                        [](std::shared_ptr<ServiceCore> core) -> asio::awaitable<bool> {
                            co_return co_await eventually([&] {
                                return core->control_limits->permits->available() ==
                                       max_background_resets;
                            });
                        }(core),
                        5s)
                    .value_or(false));
    EXPECT_EQ(transport->shutdowns(), 0u);
    EXPECT_FALSE(core->control_limits->shutdown_requested.load());
    runtime.shutdown();
}

TEST(BackgroundReset, GivesUpQuietlyOnAClosedConnectionAndBoundsWhatIsInFlight) {
    run([]() -> asio::awaitable<void> {
        auto transport = std::make_shared<FakeTransport>();
        auto core = std::make_shared<ServiceCore>();
        core->transport = transport;
        transport->fail_sends(
            ServiceError{ServiceError::Client{ConnectionError{ConnectionError::Closed{}}}});
        spawn_background_reset(core, std::nullopt, Lane::Control, 1, std::nullopt);
        // A refused send is listed too, so a count of 1 means one attempt: a closed connection is
        // not retried, unlike a full queue.
        EXPECT_TRUE(co_await eventually([&] { return transport->sent().size() == 1; }));
        // The retry task has ended (its permit is back): it gave up without a shutdown.
        EXPECT_TRUE(co_await eventually(
            [&] { return core->control_limits->permits->available() == max_background_resets; }));
        EXPECT_EQ(transport->shutdowns(), 0u);
        EXPECT_FALSE(core->control_limits->shutdown_requested.load());

        // With all 64 permits held, one more request shuts the transport down; later ones
        // are dropped.
        EXPECT_TRUE(co_await eventually(
            [&] { return core->control_limits->permits->available() == max_background_resets; }));
        // Taking the full number works only while no task holds a permit, hence the wait before
        // it.
        auto held = core->control_limits->permits->try_acquire(max_background_resets);
        EXPECT_TRUE(held.has_value());
        spawn_background_reset(core, std::nullopt, Lane::Control, 3, std::nullopt);
        // The request before this one has already asked for the shutdown, so this one must not ask
        // again; the count is still 1 at the end.
        spawn_background_reset(core, std::nullopt, Lane::Control, 5, std::nullopt);
        EXPECT_TRUE(co_await eventually([&] { return transport->shutdowns() == 1; }));
        // With the permits free again, the next request is refused because of the earlier shutdown
        // and not because of the limit.
        held.reset();
        // Refused at once, without a task: nothing could be sent later.
        spawn_background_reset(core, std::nullopt, Lane::Control, 7, std::nullopt);
        // Checked without a wait, since no task may have been started that takes a permit. The
        // send count below is still the single attempt for stream 1, so nothing went out for 3, 5
        // or 7.
        EXPECT_EQ(core->control_limits->permits->available(), max_background_resets);
        EXPECT_EQ(transport->sent().size(), 1u);
        EXPECT_EQ(transport->shutdowns(), 1u);
    });
}

TEST(ServiceOpen, ResponsesAreCheckedAgainstTheExpectedService) {
    struct Case {
        const char* payload;
        std::string expected;
    };
    // A successful parse yields a bool: whether the features array names mux-input-v1. A missing
    // list, or a plain string in its place, gives false and no error. A rejection passes on the
    // peer's message, while another service or another message type counts as an invalid response.
    const Case cases[] = {
        {R"({"type":"opened","service":"mux-control","features":["mux-input-v1"]})", "true"},
        {R"({"type":"opened","service":"mux-control"})", "false"},
        {R"({"type":"opened","service":"mux-control","features":"mux-input-v1"})", "false"},
        {R"({"type":"rejected","code":"busy","message":"later"})",
         "remote service rejected the stream: later"},
        {R"({"type":"opened","service":"tcp-tunnel"})",
         "remote service rejected the stream: invalid service-open response"},
        {R"({"type":"open","service":"mux-control","metadata":{}})",
         "remote service rejected the stream: invalid service-open response"},
    };
    for (const auto& row : cases) {
        // The Bytes is a temporary that dies at the end of this statement, so the result must not
        // keep a view into the payload.
        auto parsed = parse_service_open_response(Bytes::copy_of(row.payload).span(),
                                                  ServiceProtocol::MuxControl);
        EXPECT_EQ(parsed ? (*parsed ? "true" : "false") : to_string(parsed.error()), row.expected)
            << row.payload;
    }
    // Input that is not JSON also comes back as an error value.
    EXPECT_FALSE(
        parse_service_open_response(Bytes::copy_of("not json").span(), ServiceProtocol::MuxControl)
            .has_value());
}

} // namespace
} // namespace korvan::transport

namespace korvan::transport {
namespace {

// Streams opened, fed, finished or dropped from several tasks on four threads while the reader
// delivers: every delivery reaches its stream once, and every dropped unfinished stream is reset
// exactly once.
asio::awaitable<std::size_t> churn(std::shared_ptr<ServiceMux> mux,
                                   std::shared_ptr<FakeTransport> transport, int rounds,
                                   bool finish) {
    std::size_t delivered = 0;
    for (int i = 0; i < rounds; ++i) {
        auto stream = co_await mux->open(ServiceProtocol::WorkspaceRpc, {});
        // A refused open ends the task early with a low count, which the caller's check of the sum
        // then reports.
        if (!stream) {
            co_return delivered;
        }
        const auto id = (*stream)->id();
        // Delivering starts after open() has returned, so the id is already registered. Frames
        // sent earlier would belong to an unknown stream and end the multiplexer for every task.
        for (int k = 0; k < 3; ++k) {
            transport->deliver(Lane::Control, id, FrameFlags(), filled(16));
        }
        // One recv() per injected frame, so the loop neither waits for a fourth nor leaves one
        // behind. An error or an early end is not counted.
        for (int k = 0; k < 3; ++k) {
            auto received = co_await (*stream)->recv();
            if (received && *received) {
                ++delivered;
            }
        }
        // Without finish() the handle goes away at the end of this round with the stream still
        // open, which causes one background RESET.
        if (finish) {
            (void)co_await (*stream)->finish();
        }
    }
    co_return delivered;
}

asio::awaitable<void> concurrent_streams() {
    auto transport = std::make_shared<FakeTransport>();
    auto mux = ServiceMux::start(transport, 0);
    constexpr int rounds = 40;
    std::vector<rt::JoinHandle<std::size_t>> tasks;
    // Eight tasks of 40 rounds make 320 streams. The tasks with an even t finish theirs, the other
    // four drop 4 * 40 = 160.
    for (int t = 0; t < 8; ++t) {
        tasks.push_back(rt::spawn(churn(mux, transport, rounds, t % 2 == 0)));
    }
    for (auto& task : tasks) {
        // Three frames in each of 40 rounds make 120 per task. A task that did not complete counts
        // as 0.
        EXPECT_EQ((co_await task.join()).value_or(0), 3u * rounds);
    }
    // Half the streams were dropped unfinished: one RESET each, none for the finished ones.
    std::vector<SentFrame> resets;
    (void)co_await eventually([&] {
        resets.clear();
        for (const auto& frame : transport->sent()) {
            if (frame.flags == FrameFlags(FrameFlag::Reset)) {
                resets.push_back(frame);
            }
        }
        return resets.size() >= 4u * rounds;
    });
    // Every RESET task has ended (all permits are back), so no duplicate is still to come.
    EXPECT_TRUE(co_await eventually([&] {
        return mux->core()->control_limits->permits->available() == max_background_resets;
    }));
    // Collected afresh, because a surplus RESET could have been sent after the first wait had
    // already reached 160.
    resets.clear();
    for (const auto& frame : transport->sent()) {
        if (frame.flags == FrameFlags(FrameFlag::Reset)) {
            resets.push_back(frame);
        }
    }
    std::set<std::uint64_t> ids;
    for (const auto& frame : resets) {
        // insert() reports false for an id seen before, so a stream that was reset twice is named
        // here.
        EXPECT_TRUE(ids.insert(frame.stream).second) << "stream " << frame.stream;
    }
    EXPECT_EQ(ids.size(), 4u * rounds);
    EXPECT_FALSE(mux->failure().has_value());
    // The table is read under its lock, as the runtime's other threads are still active. It must
    // be empty, because finished and dropped streams both leave it.
    auto guard = co_await mux->core()->streams->lock.lock();
    EXPECT_TRUE(mux->core()->streams->entries.empty());
}

TEST(ServiceMux, ConcurrentStreamsOnFourThreads) {
    // Four threads let the opens, drops and deliveries overlap with the reader, which a single
    // thread would not show.
    auto runtime = start_runtime(4);
    EXPECT_TRUE(runtime.block_on(concurrent_streams(), 15s));
}

} // namespace
} // namespace korvan::transport
