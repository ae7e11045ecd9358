/*
 * Tests how LaneMux merges several physical links into one: sends are routed by lane, incoming
 * frames are queued per lane and handed out by priority, and a failure or a close settles what
 * later calls return. With TestLink the test pushes what the mux will read and inspects what it
 * sent. The fixture's runtime has no worker threads, so a typical test pushes frames, lets the
 * runtime go idle and then receives. The last test instead uses worker threads and in-memory links
 * that echo the traffic.
 */
#include <korvan/rt/queue.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/transport/lanes/lane_mux.hpp>
#include <korvan/transport/wire/memory_link.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace korvan::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A physical link driven by the test: frames it "receives" are pushed by the test, what the mux
// sends is recorded, and sends can be held until the test lets each one through.
class TestLink final : public Link {
public:
    explicit TestLink(std::string name, std::size_t limit = 65535)
        : name_(std::move(name)), limit_(limit) {
        // One queue holds frames and errors alike, so a pushed error is read after the frames
        // pushed before it.
        auto [sender, receiver] = rt::unbounded_queue<LinkReceive>();
        incoming_sender = std::move(sender);
        incoming_ = std::move(receiver);
        auto [gate_sender, gate_receiver] = rt::unbounded_queue<int>();
        gate_sender_ = std::move(gate_sender);
        gate_ = std::move(gate_receiver);
    }

    std::string_view name() const override { return name_; }
    std::size_t frame_limit() const override { return limit_; }
    bool is_draining() const override { return false; }
    asio::awaitable<LinkResult> send(Bytes frame) override {
        // Waits for one token per send. Tokens sent early stay in the queue, so a test may release
        // sends that have not started yet.
        if (held) {
            (void)co_await gate_.recv();
        }
        std::lock_guard guard(lock_);
        // Checked after the gate and before recording, so a failed frame does not show up in
        // sent().
        if (send_error) {
            co_return std::unexpected(*send_error);
        }
        sent_.push_back(std::move(frame));
        co_return LinkResult{};
    }
    asio::awaitable<LinkReceive> recv() override {
        auto next = co_await incoming_.recv();
        // The queue ends when the test drops its sender, which the mux sees as a normal end of the
        // link.
        if (!next) {
            co_return std::optional<Bytes>();
        }
        co_return std::move(*next);
    }
    // Counts the call and returns the preset result but does not end recv, so the mux has to stop
    // its own reading.
    asio::awaitable<LinkResult> close() override {
        ++closes;
        co_return close_result;
    }

    void push(Bytes frame) { (void)incoming_sender.send(std::optional<Bytes>(std::move(frame))); }
    void push_error(LinkError error) { (void)incoming_sender.send(std::unexpected(error)); }
    // Frames pushed but not yet read by the mux.
    std::size_t unread() const { return incoming_.size(); }
    void let_one_send_through() { (void)gate_sender_.send(1); }
    std::vector<Bytes> sent() {
        std::lock_guard guard(lock_);
        return sent_;
    }

    rt::UnboundedSender<LinkReceive> incoming_sender;
    bool held = false;
    std::optional<LinkError> send_error;
    LinkResult close_result;
    std::atomic<int> closes{0};

private:
    std::string name_;
    std::size_t limit_;
    rt::Receiver<LinkReceive> incoming_;
    rt::UnboundedSender<int> gate_sender_;
    rt::Receiver<int> gate_;
    std::mutex lock_;
    std::vector<Bytes> sent_;
};

// Encodes a 60-byte header plus the given number of payload bytes; a payload of 41 gives 101
// bytes. The arguments must be encodable, since the result is dereferenced directly.
Bytes frame(Lane lane, std::uint64_t sequence, std::size_t payload = 0) {
    SessionFrame value;
    value.lane = lane;
    value.flags = FrameFlag::Sequenced;
    value.generation = 1;
    value.sequence = sequence;
    value.payload.assign(payload, 0x5A);
    return *value.encode();
}

std::pair<Lane, std::uint64_t> lane_and_sequence(const Bytes& bytes) {
    auto decoded = SessionFrame::decode(bytes);
    EXPECT_TRUE(decoded.has_value());
    return {decoded->lane, decoded->sequence};
}

LinkError transport_error(std::string text) {
    return LinkError{LinkError::Transport{std::move(text)}};
}

// The order is used: the routing test sends in this order and expects Bulk ahead of Tunnel on the
// shared link.
const std::vector<Lane> every_lane = {Lane::Interactive, Lane::Control, Lane::Bulk, Lane::Tunnel};

class LaneMuxTest : public ::testing::Test {
protected:
    // With no workers, tasks advance while the test is inside block_on or run_until_idle, so the
    // order of reads and sends is repeatable.
    LaneMuxTest() : runtime_(std::move(*rt::Runtime::start({.worker_threads = 0}))) {}

    std::expected<std::shared_ptr<LaneMux>, LinkError> build(std::vector<LaneMuxLink> links) {
        // create runs inside a coroutine on the runtime the mux is to live on. The links come in
        // as a parameter, so they are stored in the coroutine frame.
        auto made = [](std::vector<LaneMuxLink> links)
            -> asio::awaitable<std::expected<std::shared_ptr<LaneMux>, LinkError>> {
            co_return LaneMux::create("lanes+test", std::move(links));
        };
        return runtime_.block_on(made(std::move(links)), 5s).value();
    }

    std::shared_ptr<LaneMux> mux(std::vector<LaneMuxLink> links) {
        auto built = build(std::move(links));
        EXPECT_TRUE(built.has_value());
        return built.value_or(nullptr);
    }

    LinkReceive recv(LaneMux& mux) {
        // Lets the mux read what has been pushed before a frame is picked. Otherwise the priority
        // among lanes would depend on which frame happened to be read first.
        runtime_.run_until_idle();
        auto received = runtime_.block_on(mux.recv(), 5s);
        EXPECT_TRUE(received.has_value());
        return received.value_or(std::unexpected(LinkError{}));
    }

    // On an error or the end of the link it records a failure and returns empty bytes, so the
    // caller does not dereference a missing frame.
    Bytes recv_frame(LaneMux& mux) {
        auto received = recv(mux);
        EXPECT_TRUE(received.has_value() && received->has_value())
            << (received ? "end of link" : to_string(received.error()));
        return received && *received ? **received : Bytes();
    }

    // Runs the body up to its first real wait before returning, so tasks started one after another
    // queue up in that order.
    template <class T>
    rt::JoinHandle<T> start(asio::awaitable<T> body) {
        auto task = rt::spawn(runtime_.handle(), std::move(body));
        runtime_.run_until_idle();
        return task;
    }

    template <class T>
    T finish(rt::JoinHandle<T>& task) {
        runtime_.run_until_idle();
        return runtime_.block_on(task.join(), 5s).value().value();
    }

    rt::Runtime runtime_;
};

TEST_F(LaneMuxTest, RefusesLaneAssignmentsThatDoNotCoverEveryLaneExactlyOnce) {
    auto a = std::make_shared<TestLink>("a");
    auto b = std::make_shared<TestLink>("b");
    struct Case {
        std::vector<LaneMuxLink> links;
        std::string text;
    };
    // With Bulk and Tunnel both absent, Bulk is the one named. A link without lanes is refused
    // even though the other link covers all four.
    const std::vector<Case> cases = {
        {{}, "lane mux requires at least one link"},
        {{{a, every_lane}, {b, {}}}, "physical link has no assigned lanes"},
        {{{a, {Lane::Interactive}}, {b, {Lane::Control, Lane::Interactive}}},
         "lane interactive is assigned twice"},
        {{{a, {Lane::Tunnel, Lane::Control}}, {b, {Lane::Tunnel, Lane::Bulk}}},
         "lane tunnel is assigned twice"},
        {{{a, {Lane::Interactive}}, {b, {Lane::Control}}}, "lane bulk has no physical link"},
        {{{a, {Lane::Bulk, Lane::Interactive}}, {b, {Lane::Control}}},
         "lane tunnel has no physical link"},
    };
    for (const auto& c : cases) {
        auto built = build(c.links);
        ASSERT_FALSE(built.has_value()) << c.text;
        EXPECT_TRUE(built.error().is<LinkError::Protocol>());
        EXPECT_EQ(std::get<LinkError::Protocol>(built.error().value).text, c.text);
    }
    // A lane listed twice in one link counts once.
    auto accepted = build(
        {{a, {Lane::Control, Lane::Control, Lane::Interactive}}, {b, {Lane::Bulk, Lane::Tunnel}}});
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ((*accepted)->name(), "lanes+test");
}

TEST_F(LaneMuxTest, RoutesEachLaneToTheLinkThatCarriesIt) {
    // Three different limits, so the check below shows that the mux takes the smallest, 50000.
    auto interactive = std::make_shared<TestLink>("i", 60000);
    auto control = std::make_shared<TestLink>("c", 65535);
    auto rest = std::make_shared<TestLink>("tb", 50000);
    auto lanes = mux({{interactive, {Lane::Interactive}},
                      {control, {Lane::Control}},
                      {rest, {Lane::Tunnel, Lane::Bulk}}});
    EXPECT_EQ(lanes->frame_limit(), 50000u);

    for (const Lane lane : every_lane) {
        auto sent = runtime_.block_on(lanes->send(frame(lane, 7)), 5s).value();
        EXPECT_TRUE(sent.has_value()) << to_string(sent.error());
    }
    ASSERT_EQ(interactive->sent().size(), 1u);
    ASSERT_EQ(control->sent().size(), 1u);
    ASSERT_EQ(rest->sent().size(), 2u);
    EXPECT_EQ(lane_and_sequence(interactive->sent()[0]).first, Lane::Interactive);
    EXPECT_EQ(lane_and_sequence(control->sent()[0]).first, Lane::Control);
    EXPECT_EQ(lane_and_sequence(rest->sent()[0]).first, Lane::Bulk);
    EXPECT_EQ(lane_and_sequence(rest->sent()[1]).first, Lane::Tunnel);

    // Incoming frames keep their bytes; the shared buffer is handed on, not copied.
    const Bytes bulk = frame(Lane::Bulk, 3, 10);
    // Bulk is pushed first, yet Control comes out first: priority, not arrival, decides between
    // lanes.
    rest->push(bulk);
    control->push(frame(Lane::Control, 4));
    EXPECT_EQ(lane_and_sequence(recv_frame(*lanes)), std::pair(Lane::Control, std::uint64_t{4}));
    const Bytes received = recv_frame(*lanes);
    EXPECT_EQ(received.data(), bulk.data());

    // A frame on a lane its link does not carry ends the whole mux.
    control->push(frame(Lane::Interactive, 9));
    auto refused = recv(*lanes);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(to_string(refused.error()),
              "link protocol failed: lane interactive arrived on the wrong physical link");
    // The link that carries Bulk is healthy, but the mux has failed as a whole, so the send gets
    // the same error and nothing more reaches that link.
    auto later = runtime_.block_on(lanes->send(frame(Lane::Bulk, 8)), 5s).value();
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(to_string(later.error()), to_string(refused.error()));
    EXPECT_EQ(rest->sent().size(), 2u);
}

TEST_F(LaneMuxTest, IngressFailuresOfALink) {
    struct Case {
        std::function<void(TestLink&)> feed;
        std::string text;
    };
    // An error keeps its own text, the end of the input becomes "link is closed", and bytes that
    // do not decode are a protocol error: "not a frame" has 11 bytes, fewer than the 60-byte
    // header.
    const std::vector<Case> cases = {
        {[](TestLink& link) { link.push_error(transport_error("socket reset")); },
         "link transport failed: socket reset"},
        {[](TestLink& link) { link.incoming_sender = {}; }, "link is closed"},
        {[](TestLink& link) { link.push(Bytes::copy_of(std::string_view("not a frame"))); },
         "link protocol failed: frame needs at least 60 bytes, got 11"},
    };
    for (const auto& c : cases) {
        auto link = std::make_shared<TestLink>("one");
        auto lanes = mux({{link, every_lane}});
        c.feed(*link);
        auto received = recv(*lanes);
        ASSERT_FALSE(received.has_value());
        EXPECT_EQ(to_string(received.error()), c.text);
        auto failure = lanes->failure();
        ASSERT_TRUE(failure && failure->failed_link);
        EXPECT_EQ(failure->failed_link->index, 0u);
    }
}

TEST_F(LaneMuxTest, SaturatedInteractiveLaneStillLetsBulkThroughByRotation) {
    auto link = std::make_shared<TestLink>("one");
    auto lanes = mux({{link, every_lane}});
    for (std::uint64_t i = 1; i <= 100; ++i) {
        link->push(frame(Lane::Interactive, i));
    }
    for (std::uint64_t i = 1; i <= 3; ++i) {
        link->push(frame(Lane::Bulk, i));
    }
    runtime_.run_until_idle();
    // By pick 65 Interactive has given 65 frames; pick 66 goes to Bulk, and picks 67 to 101 give
    // the other 35. That leaves 102 and 103 for Bulk.
    std::vector<std::size_t> bulk_picks;
    for (std::size_t pick = 1; pick <= 103; ++pick) {
        if (lane_and_sequence(recv_frame(*lanes)).first == Lane::Bulk) {
            bulk_picks.push_back(pick);
        }
    }
    // Pick 33 rotates onto Interactive itself; pick 66 rotates past the empty Control and
    // Tunnel onto Bulk; pick 99 rotates onto Interactive again. The other Bulk frames come once
    // the Interactive lane has run dry.
    EXPECT_EQ(bulk_picks, (std::vector<std::size_t>{66, 102, 103}));
}

TEST_F(LaneMuxTest, AfterALinkFailsControlFramesThenThatLinksFramesThenTheError) {
    auto control = std::make_shared<TestLink>("c");
    auto rest = std::make_shared<TestLink>("rest");
    auto lanes =
        mux({{control, {Lane::Control}}, {rest, {Lane::Interactive, Lane::Bulk, Lane::Tunnel}}});
    control->push(frame(Lane::Control, 1));
    control->push(frame(Lane::Control, 2));
    // The Control frames must be in the mux before the other link fails, because frames read from
    // a healthy link after that are not handed out.
    runtime_.run_until_idle();
    rest->push(frame(Lane::Bulk, 1));
    rest->push(frame(Lane::Tunnel, 1));
    rest->push(frame(Lane::Interactive, 1));
    rest->push(frame(Lane::Bulk, 2));
    rest->push(frame(Lane::Interactive, 2));
    rest->push_error(transport_error("circuit dropped"));
    runtime_.run_until_idle();
    // Frames queued later on a healthy link are never handed out.
    control->push(frame(Lane::Control, 3));
    runtime_.run_until_idle();

    // Draining lasts as long as Control frames read before the failure are left: true with two and
    // with one, false with none, though five frames of the failed link are still to come.
    EXPECT_TRUE(lanes->is_draining());
    EXPECT_EQ(lane_and_sequence(recv_frame(*lanes)), std::pair(Lane::Control, std::uint64_t{1}));
    EXPECT_TRUE(lanes->is_draining());
    EXPECT_EQ(lane_and_sequence(recv_frame(*lanes)), std::pair(Lane::Control, std::uint64_t{2}));
    EXPECT_FALSE(lanes->is_draining());
    std::vector<std::pair<Lane, std::uint64_t>> drained;
    for (int i = 0; i < 5; ++i) {
        drained.push_back(lane_and_sequence(recv_frame(*lanes)));
    }
    // By lane priority and not in the order pushed, where Bulk 1 came first; within a lane the
    // sequence is kept.
    EXPECT_EQ(drained, (std::vector<std::pair<Lane, std::uint64_t>>{{Lane::Interactive, 1},
                                                                    {Lane::Interactive, 2},
                                                                    {Lane::Tunnel, 1},
                                                                    {Lane::Bulk, 1},
                                                                    {Lane::Bulk, 2}}));
    for (int i = 0; i < 2; ++i) {
        auto after = recv(*lanes);
        ASSERT_FALSE(after.has_value());
        EXPECT_EQ(to_string(after.error()), "link transport failed: circuit dropped");
    }
}

TEST_F(LaneMuxTest, AFullLaneStopsReadingFromItsLink) {
    struct Case {
        std::size_t frames;
        std::size_t payload;
        // How many frames the mux reads: what fits, plus one waiting for room.
        std::size_t read;
    };
    const std::size_t large = 49152;
    // How many large frames fit into the lane's byte budget, header included. Integer division
    // drops the part of a frame that does not fit.
    const std::size_t per_large = lane_ingress_budget / (frame_header_size + large);
    // The surplus of 10 or 5 frames leaves some unread after reading stops. With per_large + 5
    // pushed and per_large + 1 read, 4 remain, and 3 after one is handed out.
    const std::vector<Case> cases = {
        // Small frames each hold the minimum charge, so the record limit comes first.
        {lane_ingress_capacity + 10, 100, lane_ingress_capacity + 1},
        {per_large + 5, large, per_large + 1},
    };
    for (const auto& c : cases) {
        auto link = std::make_shared<TestLink>("one");
        auto lanes = mux({{link, every_lane}});
        for (std::size_t i = 1; i <= c.frames; ++i) {
            link->push(frame(Lane::Bulk, i, c.payload));
        }
        runtime_.run_until_idle();
        EXPECT_EQ(link->unread(), c.frames - c.read);
        // Handing one out makes room for the one that waited, and the next is read.
        EXPECT_EQ(lane_and_sequence(recv_frame(*lanes)).second, 1u);
        runtime_.run_until_idle();
        EXPECT_EQ(link->unread(), c.frames - c.read - 1);
    }
}

TEST_F(LaneMuxTest, AnAbandonedReceiveLosesNoFrame) {
    auto link = std::make_shared<TestLink>("one");
    auto lanes = mux({{link, every_lane}});
    rt::ManualClock clock;
    // start() lets the receive really begin and wait, so the timeout drops one that is already
    // under way. The manual clock passes the 1s limit without real waiting.
    auto waiting = start(rt::timeout(clock.clock(), 1s, lanes->recv()));
    clock.advance(2s);
    EXPECT_FALSE(finish(waiting).has_value());
    link->push(frame(Lane::Tunnel, 5));
    // The dropped receive must not have kept a claim on the next frame, or this one would go to
    // nobody.
    EXPECT_EQ(lane_and_sequence(recv_frame(*lanes)), std::pair(Lane::Tunnel, std::uint64_t{5}));
}

TEST_F(LaneMuxTest, SendRefusesFramesItCannotRoute) {
    auto link = std::make_shared<TestLink>("one", 100);
    auto lanes = mux({{link, every_lane}});
    // 60 header bytes and 41 of payload make 101, one over the link's limit.
    auto too_large = runtime_.block_on(lanes->send(frame(Lane::Bulk, 1, 41)), 5s).value();
    ASSERT_FALSE(too_large.has_value());
    auto* limit = std::get_if<LinkError::FrameTooLarge>(&too_large.error().value);
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->actual, 101u);
    EXPECT_EQ(limit->maximum, 100u);

    // Long enough for a header, so the length check passes and the one on the magic fails.
    std::vector<std::uint8_t> bad(60, 0);
    auto invalid = runtime_.block_on(lanes->send(Bytes(std::move(bad))), 5s).value();
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(to_string(invalid.error()), "link protocol failed: frame has invalid magic");
    EXPECT_TRUE(link->sent().empty());
    // A frame refused before it reaches a link is the caller's error, so the mux stays usable.
    EXPECT_FALSE(lanes->failure().has_value());
}

TEST_F(LaneMuxTest, TunnelGoesBeforeBulkOnceTheLinkIsFree) {
    auto link = std::make_shared<TestLink>("itb");
    auto control = std::make_shared<TestLink>("c");
    link->held = true;
    auto lanes =
        mux({{link, {Lane::Interactive, Lane::Tunnel, Lane::Bulk}}, {control, {Lane::Control}}});
    auto first = start(lanes->send(frame(Lane::Interactive, 1)));
    // Bulk is queued before Tunnel while the Interactive frame is held in the link. Tunnel still
    // overtakes it, because the next frame is chosen when the link becomes free.
    auto bulk = start(lanes->send(frame(Lane::Bulk, 1)));
    auto tunnel = start(lanes->send(frame(Lane::Tunnel, 1)));
    EXPECT_FALSE(first.is_finished());
    for (int i = 0; i < 3; ++i) {
        link->let_one_send_through();
    }
    EXPECT_TRUE(finish(first).has_value());
    EXPECT_TRUE(finish(bulk).has_value());
    EXPECT_TRUE(finish(tunnel).has_value());
    std::vector<Lane> order;
    for (const auto& sent : link->sent()) {
        order.push_back(lane_and_sequence(sent).first);
    }
    EXPECT_EQ(order, (std::vector<Lane>{Lane::Interactive, Lane::Tunnel, Lane::Bulk}));
}

TEST_F(LaneMuxTest, ALinkSendFailureFailsTheMuxAndDrainsOnlyControl) {
    auto control = std::make_shared<TestLink>("c");
    auto rest = std::make_shared<TestLink>("rest");
    auto lanes =
        mux({{control, {Lane::Control}}, {rest, {Lane::Interactive, Lane::Bulk, Lane::Tunnel}}});
    control->push(frame(Lane::Control, 1));
    rest->push(frame(Lane::Interactive, 1));
    runtime_.run_until_idle();
    rest->send_error = transport_error("write failed");
    auto sent = runtime_.block_on(lanes->send(frame(Lane::Bulk, 1)), 5s).value();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(to_string(sent.error()), "link transport failed: write failed");
    EXPECT_EQ(lane_and_sequence(recv_frame(*lanes)).first, Lane::Control);
    // The Interactive frame read earlier is dropped. After a send failure the failed link's frames
    // are not handed out, unlike after a receive failure.
    auto after = recv(*lanes);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(to_string(after.error()), "link transport failed: write failed");
}

TEST_F(LaneMuxTest, CloseStopsEverythingAndSharesOneResult) {
    auto first = std::make_shared<TestLink>("first");
    auto second = std::make_shared<TestLink>("second");
    auto third = std::make_shared<TestLink>("third");
    // Two links fail to close, and the one listed first gives the result.
    second->close_result = std::unexpected(transport_error("second close failed"));
    third->close_result = std::unexpected(transport_error("third close failed"));
    // No token is sent in this test, so a Bulk send can end only through close.
    second->held = true;
    auto lanes = mux({{first, {Lane::Interactive, Lane::Control}},
                      {second, {Lane::Bulk}},
                      {third, {Lane::Tunnel}}});
    first->push(frame(Lane::Control, 1));
    first->push(frame(Lane::Interactive, 1));
    runtime_.run_until_idle();

    // The Bulk link never completes a send: one frame in flight, then the queue fills.
    std::vector<rt::JoinHandle<LinkResult>> bulk;
    // Starts lane_egress_capacity + 2 sends: one in flight, a full queue, and one still waiting
    // for room.
    for (std::size_t i = 0; i <= lane_egress_capacity + 1; ++i) {
        bulk.push_back(start(lanes->send(frame(Lane::Bulk, i + 1))));
    }
    EXPECT_FALSE(bulk.back().is_finished());

    auto one = start(lanes->close());
    // The second call gets the first one's result and does not close the links again, as the total
    // of three closes shows.
    auto two = start(lanes->close());
    for (auto* close : {&one, &two}) {
        auto result = finish(*close);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()), "link transport failed: second close failed");
    }
    EXPECT_EQ(first->closes.load() + second->closes.load() + third->closes.load(), 3);
    // The send in flight, the queued ones and the one waiting for room end with the same error;
    // none is left hanging.
    for (auto& waiting : bulk) {
        auto result = finish(waiting);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()), "link is closed");
    }
    // The receive side is shut: queued frames are gone.
    auto received = recv(*lanes);
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(to_string(received.error()), "link is closed");
    // Close discards the queued Control frame, so there is nothing left to drain.
    EXPECT_FALSE(lanes->is_draining());
}

TEST_F(LaneMuxTest, CloseAfterALinkFailureKeepsThatFailure) {
    auto link = std::make_shared<TestLink>("one");
    auto lanes = mux({{link, every_lane}});
    link->push_error(transport_error("gone"));
    runtime_.run_until_idle();
    // Close still closes the link and succeeds, but it does not replace the earlier failure with
    // "link is closed".
    auto closed = runtime_.block_on(lanes->close(), 5s).value();
    EXPECT_TRUE(closed.has_value());
    EXPECT_EQ(link->closes.load(), 1);
    auto sent = runtime_.block_on(lanes->send(frame(Lane::Control, 1)), 5s).value();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(to_string(sent.error()), "link transport failed: gone");
    auto received = recv(*lanes);
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(to_string(received.error()), "link transport failed: gone");
}

TEST_F(LaneMuxTest, DroppingTheMuxStopsItsTasksWithoutClosingLinks) {
    auto link = std::make_shared<TestLink>("one");
    {
        auto lanes = mux({{link, every_lane}});
        // Gets the mux's tasks waiting on the link before the mux goes away, which is the state in
        // which they have to be stopped.
        runtime_.run_until_idle();
    }
    runtime_.run_until_idle();
    EXPECT_EQ(link->closes.load(), 0);
    // Only the test holds the link now: the tasks released it.
    EXPECT_EQ(link.use_count(), 1);
}

// The far end of a link: returns frames in the order they came and stops at an error or when the
// link ends.
asio::awaitable<void> echo(std::shared_ptr<MemoryLink> peer) {
    for (;;) {
        auto frame = co_await peer->recv();
        if (!frame || !*frame) {
            co_return;
        }
        if (!co_await peer->send(std::move(**frame))) {
            co_return;
        }
    }
}

// Waits for each send before the next, so a lane's frames leave in sequence order from 1 to count.
asio::awaitable<bool> send_lane(std::shared_ptr<LaneMux> lanes, Lane lane, int count) {
    for (int i = 1; i <= count; ++i) {
        const Bytes next = frame(lane, static_cast<std::uint64_t>(i), 100);
        if (!co_await lanes->send(next)) {
            co_return false;
        }
    }
    co_return true;
}

// Every frame echoed back, each lane in its own order.
asio::awaitable<bool> receive_all(std::shared_ptr<LaneMux> lanes, int per_lane) {
    std::array<std::uint64_t, 4> last{};
    for (int i = 0; i < 4 * per_lane; ++i) {
        auto received = co_await lanes->recv();
        if (!received || !*received) {
            co_return false;
        }
        auto decoded = SessionFrame::decode(**received);
        // Needs the exact successor, so a lost, repeated or reordered frame fails, while lanes may
        // interleave freely.
        if (!decoded || decoded->sequence != last[lane_index(decoded->lane)] + 1) {
            co_return false;
        }
        last[lane_index(decoded->lane)] = decoded->sequence;
    }
    co_return true;
}

asio::awaitable<bool> traffic(std::shared_ptr<LaneMux> lanes, int per_lane) {
    std::vector<rt::JoinHandle<bool>> senders;
    for (const Lane lane : every_lane) {
        senders.push_back(rt::spawn(send_lane(lanes, lane, per_lane)));
    }
    // Receiving runs beside the senders, since echoed frames that nobody takes would fill the
    // lanes and stop the mux from reading.
    auto receiver = rt::spawn(receive_all(lanes, per_lane));
    bool ok = true;
    for (auto& sender : senders) {
        // Joined even after an earlier failure, so no sender is skipped when the results are
        // gathered.
        auto sent = co_await sender.join();
        ok = ok && sent && *sent;
    }
    auto received = co_await receiver.join();
    co_return ok&& received&&* received;
}

TEST(LaneMuxThreads, ConcurrentSendersAndAReceiverOnSeveralThreads) {
    // Worker threads let senders, receiver and echo tasks overlap for real, which the
    // single-threaded fixture cannot show.
    auto runtime = std::move(*rt::Runtime::start({.worker_threads = 4}));
    auto [first, first_peer] = memory_link_pair();
    auto [second, second_peer] = memory_link_pair();
    auto build = [](std::shared_ptr<Link> a,
                    std::shared_ptr<Link> b) -> asio::awaitable<std::shared_ptr<LaneMux>> {
        co_return *LaneMux::create("lanes+threads", {{a, {Lane::Interactive, Lane::Control}},
                                                     {b, {Lane::Bulk, Lane::Tunnel}}});
    };
    auto lanes = runtime.block_on(build(first, second), 5s).value();
    auto echo_first = rt::spawn(runtime.handle(), echo(first_peer));
    auto echo_second = rt::spawn(runtime.handle(), echo(second_peer));
    EXPECT_TRUE(runtime.block_on(traffic(lanes, 300), 15s).value());
    EXPECT_TRUE(runtime.block_on(lanes->close(), 5s).value().has_value());
    EXPECT_EQ(first->close_calls(), 1u);
    EXPECT_EQ(second->close_calls(), 1u);
    runtime.shutdown(5s);
}

} // namespace
} // namespace korvan::transport
