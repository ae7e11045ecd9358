/*
 * Checks SecureLink, which wraps a carried link and turns payloads into Noise records, against a
 * scripted link held in memory. The tests send through the secure link and open the recorded
 * frames with the peer's keys, or seal records as the peer and queue them for the secure link to
 * receive. Sizes follow from a record being 24 bytes longer than its payload: 8 bytes of nonce in
 * front and 16 more from the sealing. Received results come back in the order in which they were
 * queued.
 */
#include <korvan/transport/noise/noise_record.hpp>
#include <korvan/transport/noise/secure_link.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <deque>

namespace korvan::transport {
namespace {

namespace asio = boost::asio;

// A carried link that records what is sent and replays what a test queued; it never waits.
class ScriptedLink final : public Link {
public:
    explicit ScriptedLink(std::size_t limit) : limit_(limit) {}
    std::string_view name() const override { return "scripted"; }
    std::size_t frame_limit() const override { return limit_; }
    bool is_draining() const override { return draining; }
    asio::awaitable<LinkResult> send(Bytes frame) override {
        // The error stays set after a send, so later sends fail too until the test clears it. A
        // refused frame is not recorded.
        if (send_error) {
            co_return std::unexpected(*send_error);
        }
        sent.push_back(std::move(frame));
        co_return LinkResult{};
    }
    asio::awaitable<LinkReceive> recv() override {
        // An exhausted script reads as the end of the link: a success that holds no frame, which
        // differs from a queued frame of zero bytes.
        if (incoming.empty()) {
            co_return std::optional<Bytes>();
        }
        LinkReceive next = std::move(incoming.front());
        incoming.pop_front();
        co_return next;
    }
    asio::awaitable<LinkResult> close() override {
        ++closes;
        co_return LinkResult{};
    }

    std::vector<Bytes> sent;
    std::deque<LinkReceive> incoming;
    std::optional<LinkError> send_error;
    bool draining = false;
    int closes = 0;

private:
    std::size_t limit_;
};

// Drives one operation to its end on an io_context of its own. io.run() returns with the future
// ready because the scripted link never waits for anything outside; get() also rethrows an
// exception from the coroutine.
template <class T>
T run(asio::awaitable<T> operation) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return future.get();
}

// One key per direction. peers() swaps the two, so a record sealed with ours() opens with peers()
// and the other way round.
struct Keys {
    SecretKey32 to_peer, from_peer;
    Keys() {
        to_peer.data()[0] = 7;
        from_peer.data()[0] = 9;
    }
    noise::StatelessTransport ours() const { return {to_peer, from_peer}; }
    noise::StatelessTransport peers() const { return {from_peer, to_peer}; }
};

std::shared_ptr<SecureLink> make_link(std::shared_ptr<ScriptedLink> carried, const Keys& keys) {
    auto link = SecureLink::create(std::move(carried), keys.ours(), PublicKey32{1, 2, 3});
    EXPECT_TRUE(link.has_value());
    return link.value_or(nullptr);
}

TEST(SecureLink, FrameLimitFollowsTheCarriedLink) {
    const Keys keys;
    struct Case {
        std::size_t carried;
        std::optional<std::size_t> payload; // none: refused
    };
    // A record costs 24 bytes, so 1000 leaves 976, and 24 leaves 0, which is still accepted.
    // Records stop at 65535 bytes, so a carried limit of 1048576 also gives 65511.
    for (const Case c : {Case{23, std::nullopt}, Case{24, 0}, Case{1000, 976}, Case{65535, 65511},
                         Case{1 << 20, 65511}}) {
        auto carried = std::make_shared<ScriptedLink>(c.carried);
        auto link = SecureLink::create(carried, keys.ours(), PublicKey32{});
        if (!c.payload) {
            ASSERT_FALSE(link.has_value());
            EXPECT_EQ(to_string(link.error()),
                      "secure link failed: link frame limit is too small for Noise");
            EXPECT_EQ(carried.use_count(), 1) << "the carried link is released";
            continue;
        }
        ASSERT_TRUE(link.has_value()) << c.carried;
        EXPECT_EQ((*link)->frame_limit(), *c.payload);
        EXPECT_EQ((*link)->name(), "noise+scripted");
    }
}

TEST(SecureLink, SendsRecordsWithGrowingNoncesAndRefusesOversizedFramesWithoutTakingOne) {
    const Keys keys;
    auto carried = std::make_shared<ScriptedLink>(1000);
    auto link = make_link(carried, keys);
    EXPECT_TRUE(run(link->send(Bytes::copy_of("first"))).has_value());
    // One byte over 1000 - 24. The refusal must come before a nonce is taken, or the next record
    // would carry 2 and not 1.
    const auto refused = run(link->send(Bytes(std::vector<std::uint8_t>(977, 1))));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(to_string(refused.error()), "link frame is 977 bytes, maximum is 976");
    EXPECT_TRUE(run(link->send(Bytes(std::vector<std::uint8_t>(976, 2)))).has_value());
    EXPECT_TRUE(run(link->send(Bytes())).has_value());

    ASSERT_EQ(carried->sent.size(), 3u);
    const auto peer = keys.peers();
    for (std::size_t i = 0; i < carried->sent.size(); ++i) {
        const Bytes& record = carried->sent[i];
        for (std::size_t b = 0; b < 8; ++b) {
            // The nonce is big-endian: for the values 0 to 2 the last of the eight bytes holds it
            // and the others are zero.
            EXPECT_EQ(record.data()[b], b == 7 ? i : 0) << "record " << i;
        }
        EXPECT_TRUE(open_noise_record(peer, record).has_value());
    }
    EXPECT_EQ(carried->sent[2].size(), 24u);

    carried->send_error = LinkError{LinkError::Transport{"socket gone"}};
    EXPECT_EQ(to_string(run(link->send(Bytes::copy_of("x"))).error()),
              "link transport failed: socket gone");
}

TEST(SecureLink, ReceivesRecordsInAnyOrderAndPassesErrorsAndTheEndThrough) {
    const Keys keys;
    auto carried = std::make_shared<ScriptedLink>(65535);
    auto link = make_link(carried, keys);
    const auto peer = keys.peers();
    // The nonces go backwards and 4 comes twice, yet all four records are expected: receiving
    // neither sorts nor drops repeats.
    for (std::uint64_t nonce : {5, 3, 4, 4}) {
        carried->incoming.push_back(
            std::optional(*seal_noise_record(peer, nonce, Bytes::copy_of(std::to_string(nonce)))));
    }
    Bytes flipped = *seal_noise_record(peer, 6, Bytes::copy_of("six"));
    std::vector<std::uint8_t> bytes(flipped.data(), flipped.data() + flipped.size());
    // Byte 9 lies behind the 8-byte nonce, in the sealed part, so decryption has to fail.
    bytes[9] ^= 1;
    carried->incoming.push_back(std::optional(Bytes(std::move(bytes))));
    // 23 bytes are one short of the smallest record, and the 65536 that follow are one over the
    // link's limit. Neither failure stops the link, since the records behind them are still read.
    carried->incoming.push_back(std::optional(Bytes(std::vector<std::uint8_t>(23))));
    carried->incoming.push_back(std::optional(Bytes(std::vector<std::uint8_t>(65536))));
    carried->incoming.push_back(std::optional(*seal_noise_record(peer, 7, {})));
    carried->incoming.push_back(std::unexpected(LinkError{LinkError::Closed{}}));

    for (const char* expected : {"5", "3", "4", "4"}) {
        const auto frame = run(link->recv());
        ASSERT_TRUE(frame.has_value() && frame->has_value());
        EXPECT_EQ((*frame)->text(), expected);
    }
    EXPECT_TRUE(to_string(run(link->recv()).error())
                    .starts_with("link protocol failed: Noise decrypt failed: "));
    EXPECT_EQ(to_string(run(link->recv()).error()),
              "link protocol failed: Noise record is truncated");
    EXPECT_EQ(to_string(run(link->recv()).error()), "link frame is 65536 bytes, maximum is 65535");
    const auto empty = run(link->recv());
    ASSERT_TRUE(empty.has_value() && empty->has_value());
    EXPECT_TRUE((*empty)->empty());
    EXPECT_EQ(to_string(run(link->recv()).error()), "link is closed");
    const auto end = run(link->recv());
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());

    carried->draining = true;
    EXPECT_TRUE(link->is_draining());
    EXPECT_TRUE(run(link->close()).has_value());
    EXPECT_EQ(carried->closes, 1);
}

} // namespace
} // namespace korvan::transport
