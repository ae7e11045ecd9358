/*
 * Opens the set of secure links that carries the connection's lanes and joins them into one mux. A
 * plan first divides the four lanes among one, three or four links. The first link is brought up
 * alone, and the resume cursors it reports become the reference for the rest. The remaining links
 * then come up concurrently in spawned tasks that report through a queue, and each result is
 * checked and put in its plan slot. Any failure ends the whole open, so a caller gets either a
 * full set or an error.
 */
#include <korvan/rt/queue.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/transport/connection/lane_links.hpp>
#include <korvan/transport/lanes/lane_mux.hpp>

#include <algorithm>
#include <optional>
#include <sys/random.h>

namespace korvan::transport {

namespace asio = boost::asio;

namespace {

using LinkOutcome = std::expected<EstablishedLink, ConnectionError>;

// Abandons the bring-ups still running when the link set is given up.
struct BringUps {
    std::vector<rt::JoinHandle<void>> tasks;
    BringUps() = default;
    BringUps(const BringUps&) = delete;
    BringUps& operator=(const BringUps&) = delete;
    // Runs on every exit from the coroutine that holds it, so an early error return needs no
    // cleanup of its own. After success each task has already delivered its result.
    ~BringUps() {
        for (const auto& task : tasks) {
            task.abort();
        }
    }
};

// Takes its arguments by value because it runs as a separate task: the coroutine frame keeps its
// own copies and a share of the provider, even if the opener returns first.
asio::awaitable<void> bring_up(std::shared_ptr<TransportProvider> provider, ConnectionConfig config,
                               std::vector<Lane> lanes, std::uint64_t generation,
                               ConnectionAttempt attempt, std::optional<PublicKey32> pinned,
                               ResumeCursors resume, rt::UnboundedSender<LinkOutcome> finished) {
    // Copied first because the same call also receives config, which must keep its auth intact.
    auto auth = config.auth;
    auto outcome =
        co_await establish_secure_link(*provider, config, std::move(lanes), std::move(auth),
                                       generation, attempt, pinned, std::move(resume));
    (void)finished.send(std::move(outcome));
}

} // namespace

// Entry 0 is the link opened first, and it carries Interactive in every layout. Without multi-link
// support the layout is ignored and all four lanes share one link.
LanePlan plan_lane_links(std::uint8_t layout, bool multi_link) {
    const LinkLayout applied = link_layout_from_byte(layout);
    if (applied == LinkLayout::SingleLink || !multi_link) {
        return {{Lane::Interactive, Lane::Control, Lane::Bulk, Lane::Tunnel}};
    }
    if (applied == LinkLayout::LinkPerLane) {
        return {{Lane::Interactive}, {Lane::Control}, {Lane::Tunnel}, {Lane::Bulk}};
    }
    return {{Lane::Interactive}, {Lane::Control}, {Lane::Tunnel, Lane::Bulk}};
}

// GCC 12 pairs this coroutine frame's aligned_alloc (inside Asio's frame allocator) with the
// frame's class operator delete, which frees it correctly: a false -Wmismatched-new-delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<std::expected<OpenedLinkSet, ConnectionError>>
SecureLaneLinkOpener::open(std::shared_ptr<TransportProvider> provider, std::uint64_t generation,
                           ResumeCursors resume, std::optional<PublicKey32> pinned_daemon_key) {
    ConnectionAttempt attempt{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than requested, so each pass continues at the filled
    // offset: after 10 bytes, the next call writes from byte 10.
    while (filled < attempt.size()) {
        const auto got = getrandom(attempt.data() + filled, attempt.size() - filled, 0);
        if (got <= 0) {
            co_return std::unexpected(ConnectionError{ConnectionError::Crypto{
                HandshakeError{HandshakeError::Random{"system random generator failed"}}}});
        }
        filled += static_cast<std::size_t>(got);
    }
    const LanePlan plan = plan_lane_links(layout_, provider->capabilities().multi_link);
    auto primary = co_await establish_secure_link(*provider, config_, plan[0], config_.auth,
                                                  generation, attempt, pinned_daemon_key, resume);
    if (!primary) {
        co_return std::unexpected(std::move(primary).error());
    }
    const ResumeCursors daemon_resume = primary->daemon_resume;
    // Read before the link is moved into its slot below.
    const PublicKey32 daemon_key = primary->link->peer_static_key();
    // In plan order, whatever order the links finish in: the plan returned with the set names
    // the lanes of each mux link by its index, and the heartbeats probe links by that index.
    std::vector<std::optional<LaneMuxLink>> ordered(plan.size());
    ordered[0] = LaneMuxLink{std::move(primary->link), std::move(primary->lanes)};

    // The other links come up together; their results are taken in the order they finish.
    auto [finished_sender, finished] = rt::unbounded_queue<LinkOutcome>();
    BringUps bring_ups;
    // Starts at 1 since slot 0 is filled; a one-link plan skips both loops.
    for (std::size_t index = 1; index < plan.size(); ++index) {
        bring_ups.tasks.push_back(
            rt::spawn(bring_up(provider, config_, plan[index], generation, attempt,
                               pinned_daemon_key, resume, finished_sender)));
    }
    // Drops this coroutine's own sender, leaving only the tasks' copies. Otherwise recv could wait
    // forever if a task ended without sending.
    finished_sender = {};
    for (std::size_t done = 1; done < plan.size(); ++done) {
        auto outcome = co_await finished.recv();
        if (!outcome) {
            co_return std::unexpected(
                ConnectionError{ConnectionError::Link{LinkError{LinkError::Closed{}}}});
        }
        if (!*outcome) {
            co_return std::unexpected(std::move(*outcome).error());
        }
        if ((*outcome)->daemon_resume != daemon_resume) {
            co_return std::unexpected(ConnectionError{ConnectionError::Protocol{
                "daemon reported inconsistent resume cursors across lane links"}});
        }
        // Results carry no index, so the lane list identifies the slot: with one link per lane,
        // {Tunnel} gives 2. The comparison is order-sensitive. The end test must precede the slot
        // lookup, which also rejects a second link for the same lanes.
        const auto place = std::ranges::find(plan, (*outcome)->lanes);
        const auto index = static_cast<std::size_t>(place - plan.begin());
        if (place == plan.end() || ordered[index]) {
            co_return std::unexpected(ConnectionError{
                ConnectionError::Protocol{"a lane link came up for lanes outside the plan"}});
        }
        ordered[index] = LaneMuxLink{std::move((*outcome)->link), std::move((*outcome)->lanes)};
    }
    std::vector<LaneMuxLink> links;
    // Every slot holds a value here: each of the size-minus-one results filled a different empty
    // slot.
    for (auto& link : ordered) {
        links.push_back(std::move(*link));
    }
    auto mux = LaneMux::create("lanes+" + std::string(provider->name()), std::move(links));
    if (!mux) {
        co_return std::unexpected(ConnectionError{ConnectionError::Link{std::move(mux).error()}});
    }
    co_return OpenedLinkSet{std::move(*mux), daemon_key, daemon_resume, plan};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace korvan::transport
