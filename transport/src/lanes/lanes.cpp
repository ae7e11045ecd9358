/*
 * Lists a set's lanes in the order of all_lanes, and checks the lanes proposed for one physical
 * link.
 */
#include <korvan/transport/lanes/lanes.hpp>

#include <algorithm>

namespace korvan::transport {

std::vector<Lane> LaneSet::lanes() const {
    std::vector<Lane> out;
    out.reserve(size());
    for (const Lane lane : all_lanes) {
        if (contains(lane)) {
            out.push_back(lane);
        }
    }
    return out;
}

std::expected<void, HandshakeError> validate_physical_link_lanes(Lane primary,
                                                                 std::span<const Lane> lanes) {
    // An empty list fails here too, since no primary can be found in it.
    if (std::ranges::find(lanes, primary) == lanes.end()) {
        return std::unexpected(HandshakeError{
            HandshakeError::BadPrelude{"physical link lanes must include the primary lane"}});
    }
    // Sorting drops repeats: three entries with one lane named twice come back as two.
    if (sorted_lanes(lanes).size() != lanes.size()) {
        return std::unexpected(
            HandshakeError{HandshakeError::BadPrelude{"physical link lanes contain duplicates"}});
    }
    return {};
}

} // namespace korvan::transport
