/*
 * Checks three lane helpers as plain calls, with no connection behind them: validating the lane
 * list of a handshake, reducing a list to an ascending set, and pairing that set with sender
 * handles. The third builds on the second, as lane_egress_senders takes the result of sorted_lanes
 * and its pairs come out in that order.
 */
#include <korvan/transport/lanes/lanes.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace korvan::transport {
namespace {

using enum Lane;

TEST(PhysicalLinkLanes, PrimaryLaneFirstThenDuplicates) {
    struct Case {
        Lane primary;
        std::vector<Lane> lanes;
        std::string text; // empty: valid
    };
    const std::string missing = "invalid handshake prelude: physical link lanes must include the "
                                "primary lane";
    const std::string duplicates = "invalid handshake prelude: physical link lanes contain "
                                   "duplicates";
    // An empty list counts as a missing primary. The last row has both faults, a missing primary
    // and a repeated lane, and expects the missing-primary text, so that check has to win.
    const std::vector<Case> cases = {
        {Control, {Control}, ""},
        {Tunnel, {Tunnel, Bulk}, ""},
        {Interactive, {Interactive, Control, Bulk, Tunnel}, ""},
        {Interactive, {}, missing},
        {Bulk, {Interactive, Control}, missing},
        {Control, {Control, Interactive, Control}, duplicates},
        {Bulk, {Control, Control}, missing},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto result = validate_physical_link_lanes(cases[i].primary, cases[i].lanes);
        if (cases[i].text.empty()) {
            EXPECT_TRUE(result.has_value()) << "row " << i;
        } else {
            ASSERT_FALSE(result.has_value()) << "row " << i;
            EXPECT_TRUE(result.error().is<HandshakeError::BadPrelude>());
            EXPECT_EQ(to_string(result.error()), cases[i].text) << "row " << i;
        }
    }
}

TEST(PhysicalLinkLanes, SortedLanesWalkAscendingWithoutRepeats) {
    const std::vector<Lane> tunnel_bulk = {Tunnel, Bulk};
    EXPECT_EQ(sorted_lanes(tunnel_bulk).lanes(), (std::vector<Lane>{Bulk, Tunnel}));
    const std::array<Lane, 2> twice = {Control, Control};
    EXPECT_EQ(sorted_lanes(twice).size(), 1u);
}

TEST(PhysicalLinkLanes, EgressSendersAreNewHandlesOfTheLanesQueues) {
    // A sender handle that the queue counts: the shared count goes up with every copy.
    using Sender = std::shared_ptr<int>;
    std::array<Sender, 4> senders;
    // Each sender holds its own slot number, so the value read through a returned pair tells which
    // slot it came from: Bulk reads 2.
    for (std::size_t i = 0; i < 4; ++i) {
        senders[i] = std::make_shared<int>(static_cast<int>(i));
    }
    auto pairs = lane_egress_senders(sorted_lanes(std::vector<Lane>{Tunnel, Bulk}), senders);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, Bulk);
    EXPECT_EQ(*pairs[0].second, 2);
    EXPECT_EQ(pairs[1].first, Tunnel);
    // One count is the handle in the array and one is the copy in the pairs. Lanes that were not
    // asked for stay at 1.
    EXPECT_EQ(senders[lane_index(Bulk)].use_count(), 2);
    EXPECT_EQ(senders[lane_index(Tunnel)].use_count(), 2);
    EXPECT_EQ(senders[lane_index(Interactive)].use_count(), 1);
    EXPECT_EQ(senders[lane_index(Control)].use_count(), 1);
}

} // namespace
} // namespace korvan::transport
