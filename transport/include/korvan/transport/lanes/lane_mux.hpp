#pragma once

// The lane mux: the four session lanes carried over one to four physical links, each link
// carrying a fixed set of lanes and every lane carried by exactly one link, presented to the
// session as a single link.
//
// The mux lives for one failure: the first error of any link, or a close, ends every task of
// every link, and every later send and receive reports it. Frames that had arrived before are
// still handed out first: every Control-lane frame, then the frames the failed link had queued.

#include <korvan/rt/watch.hpp>
#include <korvan/transport/wire/frame.hpp>
#include <korvan/transport/wire/link.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvan::transport {

// One physical link and the lanes it carries. A lane listed twice counts once.
struct LaneMuxLink {
    std::shared_ptr<Link> link;
    std::vector<Lane> lanes;
};

// The first failure of a mux.
struct LaneFailure {
    struct FailedLink {
        std::size_t index = 0;
        // How many frames that link had queued for `recv` when it failed.
        std::uint64_t ingress_ordinal = 0;
    };
    // Present only when a link's receive path failed.
    std::optional<FailedLink> failed_link;
    LinkError error;
    // Per link, how many Control-lane frames had been queued when the failure was recorded.
    std::vector<std::uint64_t> control_snapshot;
};

// Per-lane limits of the receive side.
inline constexpr std::size_t lane_ingress_capacity = 8192;
inline constexpr std::size_t lane_ingress_budget = 8 * 1024 * 1024;
// A queued frame holds at least this much of its lane's byte budget.
inline constexpr std::size_t lane_ingress_min_charge = 1024;
inline constexpr std::size_t lane_egress_capacity = 128;

namespace lane_mux_detail {
struct Core;
// The tasks of every lane mux alive now (ingress, egress, shutdown, link closes): a mux whose
// peer went away must leave none behind.
std::size_t live_tasks();
} // namespace lane_mux_detail

class LaneMux final : public Link {
public:
    // Starts two tasks per link, so it must run on the runtime. Fails with `LinkError::Protocol`:
    // "lane mux requires at least one link", "physical link has no assigned lanes", "lane {} is
    // assigned twice", "lane {} has no physical link" (in that order of checking; lanes by their
    // wire names).
    static std::expected<std::shared_ptr<LaneMux>, LinkError>
    create(std::string label, std::vector<LaneMuxLink> links);

    // Records `Closed` and stops every task, without closing the links.
    ~LaneMux() override;
    LaneMux(const LaneMux&) = delete;
    LaneMux& operator=(const LaneMux&) = delete;

    std::string_view name() const override;
    // The smallest frame limit of the links.
    std::size_t frame_limit() const override;
    // True after a failure while Control-lane frames that arrived before it still wait for
    // `recv`.
    bool is_draining() const override;
    // Routes the frame to the link carrying its lane and completes once that link has sent it,
    // or once the mux has failed. A link that queues its sends (a batching circuit) reports
    // success when queued, and so does the mux.
    boost::asio::awaitable<LinkResult> send(Bytes frame) override;
    // Frames of all lanes by priority (Interactive, Control, Tunnel, Bulk) with a rotation pick
    // after 32 priority picks. Abandoning a waiting receive loses no frame.
    boost::asio::awaitable<LinkReceive> recv() override;
    // Records `Closed` (an earlier failure stays), stops the tasks, shuts the receive side and
    // closes every link. Every caller gets the same result: success, or the close error of the
    // first failing link in link order. An earlier link failure does not make it fail.
    boost::asio::awaitable<LinkResult> close() override;

    // The recorded failure, if any.
    std::optional<LaneFailure> failure() const;
    // How many frames each link has received, in link order: a link that stays silent while
    // the others talk shows here.
    std::vector<std::uint64_t> received_counts() const;
    // Changes whenever any link receives a frame.
    rt::WatchReceiver<std::uint64_t> watch_received() const;

    explicit LaneMux(std::shared_ptr<lane_mux_detail::Core> core);

private:
    std::shared_ptr<lane_mux_detail::Core> core_;
};

} // namespace korvan::transport
