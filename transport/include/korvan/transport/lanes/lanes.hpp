#pragma once

// Lane lists and lane sets of physical links. A connection spreads its four lanes over one or
// more physical links; each link has a lane list in plan order whose first lane is its primary
// lane, and a lane set: its distinct lanes in ascending order.

#include <korvan/transport/wire/errors.hpp>
#include <korvan/transport/wire/frame.hpp>

#include <array>
#include <bit>
#include <cstddef>
#include <expected>
#include <span>
#include <utility>
#include <vector>

namespace korvan::transport {

class LaneSet {
public:
    LaneSet() = default;
    void insert(Lane lane) { mask_ = static_cast<std::uint8_t>(mask_ | bit(lane)); }
    bool contains(Lane lane) const { return (mask_ & bit(lane)) != 0; }
    std::size_t size() const { return static_cast<std::size_t>(std::popcount(mask_)); }
    bool empty() const { return mask_ == 0; }
    // The lanes in ascending order.
    std::vector<Lane> lanes() const;
    friend bool operator==(LaneSet, LaneSet) = default;

private:
    static std::uint8_t bit(Lane lane) {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(lane));
    }
    std::uint8_t mask_ = 0;
};

// The lane set of a list: its distinct lanes, walked in ascending order.
template <class LaneRange>
LaneSet sorted_lanes(const LaneRange& lanes) {
    LaneSet set;
    for (const Lane lane : lanes) {
        set.insert(lane);
    }
    return set;
}

// The list must hold the primary lane and no lane twice; the first fault wins. Fails with
// `BadPrelude` and "physical link lanes must include the primary lane" or "physical link lanes
// contain duplicates".
std::expected<void, HandshakeError> validate_physical_link_lanes(Lane primary,
                                                                 std::span<const Lane> lanes);

// A new sender handle of the link's egress queue for each lane of `lanes`, ascending. `senders`
// holds the link's four queue senders indexed by lane value; copying a sender makes a new handle
// that the queue counts.
template <class Sender>
std::vector<std::pair<Lane, Sender>> lane_egress_senders(LaneSet lanes,
                                                         const std::array<Sender, 4>& senders) {
    std::vector<std::pair<Lane, Sender>> pairs;
    pairs.reserve(lanes.size());
    for (const Lane lane : lanes.lanes()) {
        pairs.emplace_back(lane, senders[lane_index(lane)]);
    }
    return pairs;
}

} // namespace korvan::transport
