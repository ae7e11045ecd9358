#include <korvan/rt/select.hpp>
#include <korvan/transport/service/service.hpp>

#include <limits>

namespace korvan::transport {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t min_inbound_charge = 1024;
constexpr Duration first_retry_delay = std::chrono::milliseconds(2);
constexpr Duration last_retry_delay = std::chrono::milliseconds(32);

bool is_tunnel(ServiceProtocol service) {
    return service == ServiceProtocol::TcpTunnel;
}

// The stream is finished as far as a background RESET is concerned.
bool finished(std::uint8_t bits, ServiceProtocol service) {
    return is_tunnel(service) ? (bits & 3) == 3 : (bits & 3) != 0;
}

Lane reset_lane(ServiceProtocol service) {
    return is_tunnel(service) ? Lane::Tunnel : Lane::Control;
}

ServiceError closed_error() {
    return ServiceError{ServiceError::Closed{}};
}

// The session error inside the three wrappings a background RESET looks through.
const SessionError* session_error_of(const ServiceError& error) {
    if (const auto* client = std::get_if<ServiceError::Client>(&error.value)) {
        if (const auto* session = std::get_if<ConnectionError::Session>(&client->error.value)) {
            return &session->error;
        }
    }
    if (const auto* daemon = std::get_if<ServiceError::Daemon>(&error.value)) {
        if (const auto* session = std::get_if<DaemonError::Session>(&daemon->error.value)) {
            return &session->error;
        }
        if (const auto* connection = std::get_if<DaemonError::Connection>(&daemon->error.value)) {
            if (const auto* session =
                    std::get_if<ConnectionError::Session>(&connection->error.value)) {
                return &session->error;
            }
        }
    }
    return nullptr;
}

const ConnectionError* connection_error_of(const ServiceError& error) {
    if (const auto* client = std::get_if<ServiceError::Client>(&error.value)) {
        return &client->error;
    }
    if (const auto* daemon = std::get_if<ServiceError::Daemon>(&error.value)) {
        if (const auto* connection = std::get_if<DaemonError::Connection>(&daemon->error.value)) {
            return &connection->error;
        }
    }
    return nullptr;
}

enum class ResetOutcome { Retry, Quiet, Escalate };

ResetOutcome classify_reset_failure(const ServiceError& error, bool pinned_tunnel) {
    if (const auto* session = session_error_of(error)) {
        if (session->is<SessionError::ReplayFull>() || session->is<SessionError::QueueFull>()) {
            return ResetOutcome::Retry;
        }
        if (pinned_tunnel) {
            const auto* link = std::get_if<SessionError::Link>(&session->value);
            if ((link != nullptr &&
                 (link->error.is<LinkError::Closed>() || link->error.is<LinkError::Transport>())) ||
                session->is<SessionError::LinkMessage>() ||
                session->is<SessionError::SchedulerClosed>()) {
                return ResetOutcome::Quiet;
            }
        }
    }
    if (error.is<ServiceError::Closed>() || error.is<ServiceError::GenerationChanged>()) {
        return ResetOutcome::Quiet;
    }
    if (const auto* connection = connection_error_of(error)) {
        if (connection->is<ConnectionError::GenerationChanged>() ||
            connection->is<ConnectionError::Closed>()) {
            return ResetOutcome::Quiet;
        }
    }
    if (const auto* daemon = std::get_if<ServiceError::Daemon>(&error.value)) {
        if (daemon->error.is<DaemonError::Generation>() ||
            daemon->error.is<DaemonError::Closed>()) {
            return ResetOutcome::Quiet;
        }
    }
    return ResetOutcome::Escalate;
}

asio::awaitable<void> run_transport_shutdown(std::shared_ptr<ServiceTransport> transport) {
    (void)co_await transport->shutdown();
}

asio::awaitable<void> shut_transport_down_once(const std::shared_ptr<ServiceCore>& core) {
    if (!core->control_limits->shutdown_requested.exchange(true)) {
        (void)co_await core->transport->shutdown();
    }
}

asio::awaitable<void> retry_reset(std::shared_ptr<ServiceCore> core,
                                  std::optional<std::uint64_t> pin, Lane lane, std::uint64_t id,
                                  std::optional<ResetCondition> condition) {
    const auto& limits = *core->control_limits;
    const auto deadline = core->clock.deadline_after(limits.retry_deadline);
    auto delay = first_retry_delay;
    const auto stream_finished = [&] {
        return condition && finished(condition->close_state->load(), condition->service);
    };
    for (;;) {
        if (limits.shutdown_requested.load() || stream_finished()) {
            co_return;
        }
        if (core->clock.now() >= deadline) {
            break;
        }
        auto sent = co_await rt::until(
            core->clock, deadline,
            core->transport->send(pin, lane, id, Bytes(), FrameFlags(FrameFlag::Reset)));
        if (!sent) {
            // The send was still pending at the deadline: the connection is busy reconnecting
            // or its link is stalled. Shutting the whole connection down for one undelivered
            // RESET would end every other stream; the peer's late frames for this id are
            // ignored as those of a closed stream, so giving up here is safe.
            co_return;
        }
        if (*sent) {
            co_return;
        }
        const ResetOutcome outcome =
            classify_reset_failure(sent->error(), pin && lane == Lane::Tunnel);
        if (outcome == ResetOutcome::Quiet) {
            co_return;
        }
        if (outcome == ResetOutcome::Retry && core->clock.now() < deadline) {
            co_await core->clock.sleep_for(delay);
            delay = std::min(delay * 2, last_retry_delay);
            continue;
        }
        break;
    }
    if (stream_finished()) {
        co_return;
    }
    co_await shut_transport_down_once(core);
}

asio::awaitable<void> run_stream_retry(std::shared_ptr<ServiceCore> core,
                                       std::optional<std::uint64_t> pin, Lane lane,
                                       std::uint64_t id, std::optional<ResetCondition> condition,
                                       rt::SemaphorePermit permit) {
    co_await retry_reset(std::move(core), pin, lane, id, std::move(condition));
    // Given back as soon as the RESET is settled, not when the task's frame goes.
    permit.release();
}

// How many budgets a frame of the lane is charged to: the lanes rank Interactive, Control,
// Tunnel, Bulk, and each is charged from budget 0 up to its rank.
std::size_t budget_depth(Lane lane) {
    switch (lane) {
    case Lane::Interactive:
        return 1;
    case Lane::Control:
        return 2;
    case Lane::Tunnel:
        return 3;
    case Lane::Bulk:
        return 4;
    }
    return 4;
}

// Takes `count` permits from every budget of the lane's rank, or none at all: then the error
// names the first budget that was short.
std::expected<InboundCharge, std::size_t>
charge_inbound_budget(const std::array<std::shared_ptr<rt::Semaphore>, 4>& budgets, Lane lane,
                      std::uint32_t count) {
    InboundCharge charge;
    for (std::size_t budget = 0; budget < budget_depth(lane); ++budget) {
        auto permit = budgets[budget]->try_acquire(count);
        if (!permit) {
            return std::unexpected(budget);
        }
        charge.permits.push_back(std::move(*permit));
    }
    return charge;
}

// Counts `count` bytes as undelivered on every budget the lane's frames are charged to.
HeldBytes count_undelivered(const std::shared_ptr<ByteCounts>& undelivered, Lane lane,
                            std::uint32_t count) {
    const std::size_t depth = budget_depth(lane);
    for (std::size_t budget = 0; budget < depth; ++budget) {
        (*undelivered)[budget].fetch_add(count);
    }
    return HeldBytes(undelivered, static_cast<std::uint8_t>((1u << depth) - 1), count);
}

// Drops what is queued for a stream that has left Open, unless a receive is under way: that one
// is woken by the state change and drops it itself.
void drop_queued(const StreamEntry& entry) {
    if (auto inbox = entry.inbox.lock()) {
        if (auto guard = inbox->lock.try_lock()) {
            inbox->drain();
        }
    }
}

constexpr std::string_view budget_exhausted = "incoming stream byte budget was exhausted";

asio::awaitable<void> run_stream_cleanup(std::shared_ptr<ServiceCore> core,
                                         std::optional<std::uint64_t> pin, std::uint64_t id,
                                         bool done, ServiceProtocol service,
                                         std::shared_ptr<CloseState> close_state) {
    {
        auto guard = co_await core->closed->lock.lock();
        release_stream(core->closed->memory, id, service_lane_mask(service));
    }
    {
        auto guard = co_await core->streams->lock.lock();
        core->streams->entries.erase(id);
    }
    if (!done) {
        spawn_background_reset(core, pin, reset_lane(service), id,
                               ResetCondition{std::move(close_state), service});
    }
}

// Forgets a stream's registration and resets it towards the peer, for an open that will not
// complete or a stream its handle ended.
asio::awaitable<void> undo_open(std::shared_ptr<ServiceCore> core, std::optional<std::uint64_t> pin,
                                std::uint64_t id, ServiceProtocol service) {
    {
        auto guard = co_await core->closed->lock.lock();
        release_stream(core->closed->memory, id, service_lane_mask(service));
    }
    {
        auto guard = co_await core->streams->lock.lock();
        core->streams->entries.erase(id);
    }
    spawn_background_reset(core, pin, reset_lane(service), id, std::nullopt);
}

using ReceiveResult = std::expected<std::optional<InboundFrame>, ServiceError>;

// Receives for the reader in a task of its own, so that the reader can wait on its watches
// beside the receive without ever abandoning a receive half-way.
asio::awaitable<void> run_receive_pump(std::shared_ptr<ServiceTransport> transport,
                                       rt::Sender<ReceiveResult> results) {
    for (;;) {
        auto received = co_await transport->recv();
        const bool last = !received || !*received;
        if (!co_await results.send(std::move(received))) {
            co_return;
        }
        if (last) {
            co_return;
        }
    }
}

class Reader {
public:
    Reader(std::shared_ptr<ServiceCore> core, rt::Sender<IncomingStream> incoming,
           rt::WatchReceiver<std::uint64_t> connection,
           std::array<std::shared_ptr<rt::Semaphore>, 4> budgets, std::uint8_t role)
        : core_(std::move(core)), incoming_(std::move(incoming)),
          connection_(std::move(connection)), budgets_(std::move(budgets)), role_bit_(role & 1) {}

    // A failure message ends the reader; `stop` ends it without one.
    struct Verdict {
        std::optional<std::string> failure;
        bool stop = false;
    };

    asio::awaitable<Verdict> handle(InboundFrame frame);
    asio::awaitable<void> sweep(std::uint64_t generation);
    rt::WatchReceiver<std::uint64_t>& connection() { return connection_; }

private:
    asio::awaitable<Verdict> handle_data(InboundFrame& frame);
    asio::awaitable<Verdict> handle_open(InboundFrame& frame);
    asio::awaitable<std::optional<InboundCharge>> charge_or_end_stalled(std::uint64_t id, Lane lane,
                                                                        std::uint32_t cost);
    void reset_back(std::optional<std::uint64_t> pin, Lane lane, std::uint64_t id) {
        spawn_background_reset(core_, pin, lane, id, std::nullopt);
    }
    asio::awaitable<void> retire(std::uint64_t id, std::uint8_t lanes) {
        {
            auto guard = co_await core_->streams->lock.lock();
            core_->streams->entries.erase(id);
        }
        auto guard = co_await core_->closed->lock.lock();
        release_stream(core_->closed->memory, id, lanes);
    }

    std::shared_ptr<ServiceCore> core_;
    rt::Sender<IncomingStream> incoming_;
    rt::WatchReceiver<std::uint64_t> connection_;
    std::array<std::shared_ptr<rt::Semaphore>, 4> budgets_;
    std::uint8_t role_bit_;
};

Reader::Verdict failure(std::string text) {
    return Reader::Verdict{std::move(text), false};
}

asio::awaitable<void> Reader::sweep(std::uint64_t generation) {
    std::vector<StreamEntry> removed;
    {
        auto guard = co_await core_->streams->lock.lock();
        auto& entries = core_->streams->entries;
        for (auto it = entries.begin(); it != entries.end();) {
            if (is_tunnel(it->second.service) && it->second.generation_pin != generation) {
                removed.push_back(std::move(it->second));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& entry : removed) {
        entry.lanes->close();
        entry.close_state->store(fully_closed);
        entry.state.send_replace(StreamState::generation_changed(generation));
        drop_queued(entry);
    }
}

// The budgets are shared by every stream, but a stream whose receiver stopped taking its
// deliveries is what holds them: when a frame does not fit, the stream with the most undelivered
// bytes on the budget that was short is reset, not whichever stream's frame came next (the
// mux-control stream that every request uses, say). The frame's own stream is reset instead when
// it holds the most itself, or when no other stream's queue would free enough.
asio::awaitable<std::optional<InboundCharge>>
Reader::charge_or_end_stalled(std::uint64_t id, Lane lane, std::uint32_t cost) {
    auto charge = charge_inbound_budget(budgets_, lane, cost);
    if (charge) {
        co_return std::move(*charge);
    }
    const std::size_t budget = charge.error();
    std::optional<std::pair<std::uint64_t, StreamEntry>> holder;
    {
        auto guard = co_await core_->streams->lock.lock();
        std::uint64_t most = 0;
        for (const auto& [candidate, entry] : core_->streams->entries) {
            const std::uint64_t held = (*entry.undelivered)[budget].load();
            if (held > most) {
                most = held;
                holder.emplace(candidate, entry);
            }
        }
        if (most < cost) {
            holder.reset();
        }
    }
    if (!holder || holder->first == id) {
        co_return std::nullopt;
    }
    const auto& [stalled, entry] = *holder;
    co_await close_stream(core_, stalled, service_primary_lane(entry.service),
                          std::string(budget_exhausted));
    reset_back(entry.generation_pin, reset_lane(entry.service), stalled);
    charge = charge_inbound_budget(budgets_, lane, cost);
    if (!charge) {
        co_return std::nullopt;
    }
    co_return std::move(*charge);
}

asio::awaitable<Reader::Verdict> Reader::handle(InboundFrame frame) {
    if (frame.flags.contains(FrameFlag::Open)) {
        co_return co_await handle_open(frame);
    }
    co_return co_await handle_data(frame);
}

asio::awaitable<Reader::Verdict> Reader::handle_data(InboundFrame& frame) {
    const Lane lane = frame.lane;
    const std::uint8_t bit = lane_bit(lane);
    const std::uint64_t id = frame.stream;
    std::optional<StreamEntry> entry;
    {
        auto guard = co_await core_->streams->lock.lock();
        if (auto found = core_->streams->entries.find(id); found != core_->streams->entries.end()) {
            entry = found->second;
        }
    }
    const bool fin = frame.flags.contains(FrameFlag::Fin);
    const bool reset = frame.flags.contains(FrameFlag::Reset);
    if (!entry) {
        if (fin || reset) {
            co_return Verdict{};
        }
        {
            auto guard = co_await core_->closed->lock.lock();
            const auto& lanes = core_->closed->memory.closed_lanes;
            if (auto found = lanes.find(id); found != lanes.end() && (found->second & bit) != 0) {
                co_return Verdict{};
            }
        }
        if (lane == Lane::Tunnel && frame.generation != connection_.borrow()) {
            co_return Verdict{};
        }
        co_return failure("frame for unknown stream " + std::to_string(id));
    }
    const ServiceProtocol service = entry->service;
    const auto pin = entry->generation_pin;
    const bool peer_opened = entry->peer_opened;
    if (service == ServiceProtocol::MuxControl && lane == Lane::Tunnel) {
        co_await close_stream(core_, id, Lane::Tunnel, "mux-control frame used the tunnel lane");
        reset_back(pin, Lane::Tunnel, id);
        co_return Verdict{};
    }
    if (is_tunnel(service) && (lane != Lane::Tunnel || !pin || *pin != frame.generation)) {
        co_return failure("tunnel stream frame crossed its generation boundary");
    }
    if ((entry->lanes->fin_received.load() & bit) != 0) {
        if (fin && !reset && frame.payload.empty()) {
            co_return Verdict{};
        }
        co_await close_stream(core_, id, lane, "peer sent a frame after FIN on the same lane");
        reset_back(pin, lane, id);
        co_return Verdict{};
    }
    if (reset) {
        co_await close_stream(core_, id, lane, "remote peer reset the stream");
        co_return Verdict{};
    }
    bool final_fin = false;
    if (fin) {
        const std::uint8_t before = entry->lanes->fin_received.fetch_or(bit);
        const std::uint8_t required = entry->lanes->fin_required;
        final_fin = required == 0 || (required & static_cast<std::uint8_t>(~(before | bit))) == 0;
        if (!final_fin && frame.payload.empty()) {
            co_return Verdict{};
        }
    }
    if (frame.payload.size() >= (std::uint64_t{1} << 32)) {
        co_await close_stream(core_, id, lane,
                              "incoming frame length exceeded the stream budget representation");
        co_return Verdict{};
    }
    const auto cost =
        static_cast<std::uint32_t>(std::max<std::size_t>(frame.payload.size(), min_inbound_charge));
    std::optional<HeldBytes> peer_hold;
    if (peer_opened) {
        auto& held = (*core_->peer_holds)[lane_index(lane)];
        if (held.fetch_add(cost) + cost > peer_stream_hold_limit) {
            held.fetch_sub(cost);
        } else {
            peer_hold.emplace(core_->peer_holds, lane_bit(lane), cost);
        }
    }
    std::optional<InboundCharge> charge;
    if (!peer_opened || peer_hold) {
        charge = co_await charge_or_end_stalled(id, lane, cost);
    }
    if (!charge) {
        co_await close_stream(core_, id, lane, std::string(budget_exhausted));
        reset_back(pin, lane, id);
        co_return Verdict{};
    }
    if (peer_hold) {
        charge->peer_hold = std::move(*peer_hold);
    }
    charge->undelivered = count_undelivered(entry->undelivered, lane, cost);
    std::uint8_t was = 0;
    if (final_fin) {
        was = entry->close_state->fetch_or(2);
    }
    // Every lane the service may carry frames on: a late frame on any of them is then ignored
    // rather than taken for a frame of an unknown stream, which ends the multiplexer.
    const std::uint8_t release_lanes = static_cast<std::uint8_t>(service_lane_mask(service) | bit);
    auto offered = entry->deliveries.try_send(Delivery{std::move(*charge), std::move(frame.payload),
                                                       frame.sequence, lane, final_fin, false});
    if (!offered) {
        if (offered.error() == rt::TrySendError::Full) {
            co_await close_stream(core_, id, lane, "incoming stream delivery queue was full");
            reset_back(pin, lane, id);
        } else {
            co_await retire(id, release_lanes);
        }
        co_return Verdict{};
    }
    if (final_fin && ((was & 1) != 0 || is_tunnel(service))) {
        co_await retire(id, release_lanes);
    }
    co_return Verdict{};
}

asio::awaitable<Reader::Verdict> Reader::handle_open(InboundFrame& frame) {
    const std::uint64_t id = frame.stream;
    const Lane lane = frame.lane;
    if (frame.flags.contains(FrameFlag::Fin) || frame.flags.contains(FrameFlag::Reset) ||
        ((id ^ role_bit_) & 1) != 0) {
        co_return failure("invalid peer stream id " + std::to_string(id));
    }
    auto control = ServiceControl::deserialize(frame.payload.span());
    const auto* open = control ? std::get_if<ServiceControl::Open>(&control->value) : nullptr;
    if (open == nullptr) {
        co_return failure("invalid service open frame");
    }
    const ServiceProtocol service = open->service;
    if (is_tunnel(service) != (lane == Lane::Tunnel)) {
        co_return failure("service open frame used an invalid lane");
    }
    std::optional<std::uint64_t> pin;
    if (is_tunnel(service)) {
        if (frame.generation != connection_.borrow()) {
            co_return Verdict{};
        }
        pin = frame.generation;
    }
    {
        auto guard = co_await core_->closed->lock.lock();
        if (core_->closed->memory.closed_ids.contains(id)) {
            co_return failure("closed stream " + std::to_string(id) + " was opened again");
        }
    }
    auto [delivery_sender, delivery_receiver] =
        rt::bounded_queue<Delivery>(delivery_queue_capacity);
    auto inbox = std::make_shared<StreamInbox>(std::move(delivery_receiver));
    auto [state_sender, state_receiver] = rt::watch(StreamState::open());
    (void)state_receiver;
    auto close_state = std::make_shared<CloseState>(0);
    auto lanes = std::make_shared<StreamLanes>(service);
    // The service's own lane bit, not its mask: what a refused open is remembered on.
    const std::uint8_t own_bit = service == ServiceProtocol::MuxControl     ? 7
                                 : service == ServiceProtocol::WorkspaceRpc ? 2
                                 : is_tunnel(service)                       ? 8
                                                                            : 1;
    const std::uint8_t refused_lanes = own_bit | lane_bit(lane);
    bool full = false;
    bool twice = false;
    {
        auto guard = co_await core_->streams->lock.lock();
        auto& entries = core_->streams->entries;
        if (entries.size() >= max_streams) {
            full = true;
        } else {
            twice = !entries
                         .emplace(id, StreamEntry{pin, delivery_sender, state_sender, close_state,
                                                  lanes, service, true, inbox})
                         .second;
        }
    }
    if (full) {
        {
            auto guard = co_await core_->closed->lock.lock();
            release_stream(core_->closed->memory, id, refused_lanes);
        }
        reset_back(pin, reset_lane(service), id);
        co_return Verdict{};
    }
    if (twice) {
        co_return failure("stream " + std::to_string(id) + " was opened twice");
    }
    auto permit = incoming_.try_reserve();
    if (!permit) {
        if (permit.error() == rt::TrySendError::Closed) {
            co_return Verdict{std::nullopt, true};
        }
        {
            auto guard = co_await core_->closed->lock.lock();
            release_stream(core_->closed->memory, id, refused_lanes);
        }
        {
            auto guard = co_await core_->streams->lock.lock();
            core_->streams->entries.erase(id);
        }
        lanes->close();
        close_state->store(fully_closed);
        state_sender.send_replace(StreamState::reset("too many pending service streams"));
        reset_back(pin, reset_lane(service), id);
        co_return Verdict{};
    }
    auto stream = std::make_shared<ServiceStream>(core_, id, service, pin, std::move(inbox),
                                                  state_sender, close_state, lanes);
    permit->send(IncomingStream{std::move(stream), service, open->metadata});
    co_return Verdict{};
}

asio::awaitable<void>
run_service_reader(std::shared_ptr<ServiceCore> core, rt::Sender<IncomingStream> incoming,
                   rt::WatchSender<std::optional<std::string>> failure_sender,
                   rt::WatchReceiver<std::uint64_t> connection, rt::WatchReceiver<bool> shutdown,
                   std::array<std::shared_ptr<rt::Semaphore>, 4> budgets, std::uint8_t role) {
    auto [results, received] = rt::bounded_queue<ReceiveResult>(1);
    auto pump = rt::spawn(run_receive_pump(core->transport, std::move(results)));
    Reader reader(core, std::move(incoming), std::move(connection), std::move(budgets), role);
    std::optional<std::string> published;
    const auto publish = [&](std::string message) {
        if (failure_sender.send(message)) {
            published = std::move(message);
        }
    };
    for (;;) {
        auto picked =
            co_await rt::select(shutdown.changed(), reader.connection().changed(), received.recv());
        if (picked.index() == 0) {
            break;
        }
        if (picked.index() == 1) {
            if (!std::get<1>(picked)) {
                break;
            }
            co_await reader.sweep(reader.connection().borrow_and_update());
            continue;
        }
        auto result = std::get<2>(std::move(picked));
        if (!result) {
            publish("remote session closed");
            break;
        }
        if (!*result) {
            publish(to_string(result->error()));
            break;
        }
        if (!**result) {
            publish("remote session closed");
            break;
        }
        auto verdict = co_await reader.handle(std::move(***result));
        if (verdict.failure) {
            publish(std::move(*verdict.failure));
            break;
        }
        if (verdict.stop) {
            break;
        }
    }
    pump.abort();
    const std::string message = published.value_or("service multiplexer reader stopped");
    failure_sender.send_replace(message);
    std::vector<StreamEntry> taken;
    {
        auto guard = co_await core->streams->lock.lock();
        for (auto& [id, entry] : core->streams->entries) {
            taken.push_back(std::move(entry));
        }
        core->streams->entries.clear();
    }
    for (auto& entry : taken) {
        entry.lanes->close();
        entry.close_state->store(fully_closed);
        entry.state.send_replace(StreamState::failed(message));
        drop_queued(entry);
    }
}

} // namespace

std::uint8_t service_lane_mask(ServiceProtocol service) {
    switch (service) {
    case ServiceProtocol::MuxControl:
        return 7;
    case ServiceProtocol::WorkspaceRpc:
        return 2;
    case ServiceProtocol::TcpTunnel:
        return 8;
    default:
        return 3;
    }
}

Lane service_primary_lane(ServiceProtocol service) {
    switch (service) {
    case ServiceProtocol::WorkspaceRpc:
        return Lane::Control;
    case ServiceProtocol::TcpTunnel:
        return Lane::Tunnel;
    default:
        return Lane::Interactive;
    }
}

Lane service_open_lane(ServiceProtocol service) {
    return reset_lane(service);
}

std::vector<Lane> service_fin_lanes(ServiceProtocol service) {
    if (service == ServiceProtocol::MuxControl) {
        return {Lane::Interactive, Lane::Control, Lane::Bulk};
    }
    return {service_primary_lane(service)};
}

std::uint8_t service_release_mask(ServiceProtocol service) {
    std::uint8_t mask = 0;
    for (const Lane lane : service_fin_lanes(service)) {
        mask = static_cast<std::uint8_t>(mask | lane_bit(lane));
    }
    return mask;
}

bool release_stream(ClosedStreams& closed, std::uint64_t id, std::uint8_t lanes) {
    if (lanes == 0) {
        return false;
    }
    std::uint8_t previous = 0;
    if (auto found = closed.closed_lanes.find(id); found != closed.closed_lanes.end()) {
        previous = found->second;
    } else {
        closed.closed_ids.insert(id);
    }
    const auto added = static_cast<std::uint8_t>(lanes & ~previous);
    if (added == 0) {
        if (previous == 0) {
            closed.closed_ids.erase(id);
        }
        return false;
    }
    closed.closed_lanes[id] = static_cast<std::uint8_t>(previous | lanes);
    for (const Lane lane : all_lanes) {
        const std::uint8_t bit = lane_bit(lane);
        if ((added & bit) == 0) {
            continue;
        }
        auto& fifo = closed.lane_fifos[lane_index(lane)];
        fifo.push_back(id);
        while (fifo.size() > closed_ids_per_lane) {
            const std::uint64_t oldest = fifo.front();
            fifo.pop_front();
            auto found = closed.closed_lanes.find(oldest);
            if (found == closed.closed_lanes.end()) {
                continue;
            }
            found->second = static_cast<std::uint8_t>(found->second & ~bit);
            if (found->second == 0) {
                closed.closed_lanes.erase(found);
                closed.closed_ids.erase(oldest);
            }
        }
    }
    return true;
}

asio::awaitable<bool> close_stream(std::shared_ptr<ServiceCore> core, std::uint64_t id, Lane lane,
                                   std::string reason) {
    std::optional<StreamEntry> entry;
    {
        auto guard = co_await core->streams->lock.lock();
        if (auto found = core->streams->entries.find(id); found != core->streams->entries.end()) {
            entry = std::move(found->second);
            core->streams->entries.erase(found);
        }
    }
    std::uint8_t lanes = lane_bit(lane);
    if (entry) {
        lanes = entry->service == ServiceProtocol::MuxControl
                    ? 7
                    : static_cast<std::uint8_t>(service_lane_mask(entry->service) | lane_bit(lane));
    }
    {
        auto guard = co_await core->closed->lock.lock();
        release_stream(core->closed->memory, id, lanes);
    }
    if (!entry) {
        co_return false;
    }
    entry->lanes->close();
    entry->close_state->store(fully_closed);
    entry->state.send_replace(StreamState::reset(std::move(reason)));
    drop_queued(*entry);
    co_return true;
}

void spawn_background_reset(std::shared_ptr<ServiceCore> core,
                            std::optional<std::uint64_t> generation_pin, Lane lane,
                            std::uint64_t id, std::optional<ResetCondition> condition) {
    auto& limits = *core->control_limits;
    if (limits.shutdown_requested.load()) {
        return;
    }
    const auto runtime = rt::Handle::current();
    if (!runtime) {
        return;
    }
    if (auto permit = limits.permits->try_acquire(1)) {
        rt::spawn(*runtime, run_stream_retry(core, generation_pin, lane, id, std::move(condition),
                                             std::move(*permit)));
        return;
    }
    if (!limits.shutdown_requested.exchange(true)) {
        rt::spawn(*runtime, run_transport_shutdown(core->transport));
    }
}

std::optional<ServiceError> state_error(const StreamState& state,
                                        std::optional<std::uint64_t> generation_pin) {
    switch (state.kind) {
    case StreamState::Kind::Open:
        return std::nullopt;
    case StreamState::Kind::GenerationChanged:
        return ServiceError{ServiceError::GenerationChanged{
            generation_pin.value_or(state.generation), state.generation}};
    case StreamState::Kind::Reset:
        return ServiceError{ServiceError::Reset{state.text}};
    case StreamState::Kind::Failed:
        return ServiceError{ServiceError::Transport{state.text}};
    }
    return std::nullopt;
}

ServiceStream::ServiceStream(std::shared_ptr<ServiceCore> core, std::uint64_t id,
                             ServiceProtocol service, std::optional<std::uint64_t> generation_pin,
                             std::shared_ptr<StreamInbox> inbox,
                             rt::WatchSender<StreamState> state_sender,
                             std::shared_ptr<CloseState> close_state,
                             std::shared_ptr<StreamLanes> lanes)
    : generation_pin_(generation_pin), core_(std::move(core)),
      state_sender_(std::move(state_sender)), close_state_(std::move(close_state)),
      lanes_(std::move(lanes)), id_(id), inbox_(std::move(inbox)),
      state_(state_sender_.subscribe()), primary_lane_(service_primary_lane(service)),
      service_(service) {}

ServiceStream::~ServiceStream() {
    const std::uint8_t before = close_state_->fetch_or(4);
    const bool done = is_tunnel(service_) ? (before & 3) == 3 : (before & 7) != 0;
    if (const auto runtime = rt::Handle::current()) {
        rt::spawn(*runtime,
                  run_stream_cleanup(core_, generation_pin_, id_, done, service_, close_state_));
        return;
    }
    if (auto guard = core_->streams->lock.try_lock()) {
        core_->streams->entries.erase(id_);
    }
}

void ServiceStream::reset(std::string reason) {
    const std::uint8_t before = close_state_->fetch_or(4);
    if ((before & 4) != 0) {
        return; // reset or closed already
    }
    close_state_->store(fully_closed);
    lanes_->close();
    state_sender_.send_replace(StreamState::reset(std::move(reason)));
    if (auto guard = inbox_->lock.try_lock()) {
        inbox_->drain();
    }
    const auto runtime = rt::Handle::current();
    if (!runtime) {
        return;
    }
    if (finished(before, service_)) {
        rt::spawn(*runtime,
                  run_stream_cleanup(core_, generation_pin_, id_, true, service_, close_state_));
    } else {
        rt::spawn(*runtime, undo_open(core_, generation_pin_, id_, service_));
    }
}

std::optional<ServiceError> ServiceStream::state_error() const {
    return transport::state_error(state_sender_.borrow(), generation_pin_);
}

asio::awaitable<std::expected<void, ServiceError>> ServiceStream::send(Lane lane, Bytes payload) {
    const Lane used = is_tunnel(service_) ? Lane::Tunnel : lane;
    auto guard = co_await send_locks_[lane_index(used)].lock();
    if (auto error = state_error()) {
        co_return std::unexpected(std::move(*error));
    }
    const std::uint8_t bits = close_state_->load();
    if (lanes_->finished.load() || (is_tunnel(service_) ? (bits & 5) != 0 : bits != 0)) {
        co_return std::unexpected(closed_error());
    }
    std::size_t offset = 0;
    do {
        const std::size_t length = std::min(payload.size() - offset, max_frame_payload);
        auto sent = co_await core_->transport->send(generation_pin_, used, id_,
                                                    payload.slice(offset, length), FrameFlags());
        if (!sent) {
            co_return std::unexpected(std::move(sent).error());
        }
        offset += length;
    } while (offset < payload.size());
    co_return std::expected<void, ServiceError>{};
}

asio::awaitable<std::expected<void, ServiceError>> ServiceStream::finish() {
    if (auto error = state_error()) {
        co_return std::unexpected(std::move(*error));
    }
    if ((close_state_->load() & 1) != 0) {
        co_return std::expected<void, ServiceError>{};
    }
    lanes_->finished.store(true);
    for (const Lane lane : service_fin_lanes(service_)) {
        auto guard = co_await send_locks_[lane_index(lane)].lock();
        if ((lanes_->fin_sent.load() & lane_bit(lane)) != 0) {
            continue;
        }
        auto sent = co_await core_->transport->send(generation_pin_, lane, id_, Bytes(),
                                                    FrameFlags(FrameFlag::Fin));
        if (!sent) {
            co_return std::unexpected(std::move(sent).error());
        }
        lanes_->fin_sent.fetch_or(lane_bit(lane));
    }
    if (auto error = state_error()) {
        co_return std::unexpected(std::move(*error));
    }
    const std::uint8_t previous = close_state_->fetch_or(is_tunnel(service_) ? 1 : 3);
    if ((previous & 2) != 0 || !is_tunnel(service_)) {
        {
            auto closed = co_await core_->closed->lock.lock();
            release_stream(core_->closed->memory, id_, service_lane_mask(service_));
        }
        auto streams = co_await core_->streams->lock.lock();
        core_->streams->entries.erase(id_);
    }
    co_return std::expected<void, ServiceError>{};
}

asio::awaitable<std::expected<std::optional<Delivery>, ServiceError>> ServiceStream::recv() {
    using Result = std::expected<std::optional<Delivery>, ServiceError>;
    auto guard = co_await inbox_->lock.lock();
    // Deliveries still queued are never handed out once the state has left Open.
    if (auto error = transport::state_error(state_.borrow_and_update(), generation_pin_)) {
        inbox_->drain();
        co_return Result(std::unexpected(std::move(*error)));
    }
    if (ended_) {
        co_return std::optional<Delivery>();
    }
    auto picked = co_await rt::select(state_.changed(), inbox_->deliveries.recv());
    if (picked.index() == 1) {
        if (auto delivery = std::get<1>(std::move(picked))) {
            delivery->charge.undelivered.release();
            if (delivery->fin || delivery->reset) {
                ended_ = true;
                if (is_tunnel(service_)) {
                    close_state_->fetch_or(delivery->reset ? 6 : 2);
                } else {
                    close_state_->store(delivery->reset ? 7 : 3);
                }
            }
            co_return std::move(delivery);
        }
    }
    if (auto error = transport::state_error(state_.borrow_and_update(), generation_pin_)) {
        inbox_->drain();
        co_return std::unexpected(std::move(*error));
    }
    if ((close_state_->load() & 7) == 3) {
        co_return std::optional<Delivery>();
    }
    co_return std::unexpected(ServiceError{
        ServiceError::Transport{"service stream delivery ended without FIN or RESET"}});
}

ServiceMux::ServiceMux(std::shared_ptr<ServiceCore> core, std::uint8_t role)
    : core_(std::move(core)), next_stream_id_(std::uint64_t{role} + 1) {}

std::shared_ptr<ServiceMux> ServiceMux::start(std::shared_ptr<ServiceTransport> transport,
                                              std::uint8_t role, rt::Clock clock) {
    auto core = std::make_shared<ServiceCore>();
    core->transport = std::move(transport);
    core->clock = std::move(clock);
    auto [incoming_sender, incoming_receiver] =
        rt::bounded_queue<IncomingStream>(incoming_queue_capacity);
    auto [failure_sender, failure_receiver] = rt::watch<std::optional<std::string>>(std::nullopt);
    std::array<std::shared_ptr<rt::Semaphore>, 4> budgets;
    for (std::size_t i = 0; i < budgets.size(); ++i) {
        budgets[i] = std::make_shared<rt::Semaphore>(inbound_budget_bytes[i]);
    }
    auto connection = core->transport->watch_state();
    auto [shutdown_sender, shutdown_receiver] = rt::watch(false);
    auto mux = std::make_shared<ServiceMux>(core, role);
    mux->connection_state_ = connection;
    mux->failure_ = std::move(failure_receiver);
    mux->shutdown_signal_ = std::move(shutdown_sender);
    mux->incoming_ = std::move(incoming_receiver);
    mux->reader_task_ = rt::spawn(run_service_reader(
        core, std::move(incoming_sender), std::move(failure_sender), std::move(connection),
        std::move(shutdown_receiver), std::move(budgets), role));
    return mux;
}

ServiceMux::~ServiceMux() {
    shutdown_signal_.send_replace(true);
}

asio::awaitable<void> ServiceMux::shutdown() {
    shutdown_signal_.send_replace(true);
    std::optional<rt::JoinHandle<void>> task;
    {
        std::lock_guard guard(reader_lock_);
        task = std::exchange(reader_task_, std::nullopt);
    }
    if (task) {
        (void)co_await task->join();
    }
}

namespace {

// Undoes the registration of an open that will not complete.
class OpenGuard {
public:
    OpenGuard(std::shared_ptr<ServiceCore> core, std::optional<std::uint64_t> pin,
              rt::WatchSender<StreamState> state, std::shared_ptr<CloseState> close_state,
              std::uint64_t id, ServiceProtocol service)
        : core_(std::move(core)), pin_(pin), state_(std::move(state)),
          close_state_(std::move(close_state)), id_(id), service_(service) {}
    OpenGuard(const OpenGuard&) = delete;
    OpenGuard& operator=(const OpenGuard&) = delete;

    ~OpenGuard() {
        if (!armed_) {
            return;
        }
        armed_ = false;
        close_state_->store(fully_closed);
        state_.send_replace(StreamState::reset("service open was cancelled"));
        if (const auto runtime = rt::Handle::current()) {
            rt::spawn(*runtime, undo_open(core_, pin_, id_, service_));
            return;
        }
        if (auto guard = core_->streams->lock.try_lock()) {
            core_->streams->entries.erase(id_);
        }
    }

    asio::awaitable<void> fail(std::string message) {
        if (!armed_) {
            co_return;
        }
        close_state_->store(fully_closed);
        state_.send_replace(StreamState::reset(std::move(message)));
        armed_ = false;
        co_await undo_open(core_, pin_, id_, service_);
    }
    void disarm() { armed_ = false; }

private:
    std::shared_ptr<ServiceCore> core_;
    std::optional<std::uint64_t> pin_;
    rt::WatchSender<StreamState> state_;
    std::shared_ptr<CloseState> close_state_;
    std::uint64_t id_;
    ServiceProtocol service_;
    bool armed_ = true;
};

} // namespace

asio::awaitable<std::expected<std::shared_ptr<ServiceStream>, ServiceError>>
ServiceMux::open(ServiceProtocol service, std::map<std::string, std::string> metadata) {
    std::uint64_t id = next_stream_id_.load();
    do {
        if (id > max_u64 - 2) {
            co_return std::unexpected(ServiceError{ServiceError::StreamIdsExhausted{}});
        }
    } while (!next_stream_id_.compare_exchange_weak(id, id + 2));
    auto [delivery_sender, delivery_receiver] =
        rt::bounded_queue<Delivery>(delivery_queue_capacity);
    auto inbox = std::make_shared<StreamInbox>(std::move(delivery_receiver));
    std::optional<std::uint64_t> pin;
    if (is_tunnel(service)) {
        pin = connection_state_.borrow();
    }
    auto [state_sender, state_receiver] = rt::watch(StreamState::open());
    (void)state_receiver;
    auto close_state = std::make_shared<CloseState>(0);
    auto lanes = std::make_shared<StreamLanes>(service);
    {
        auto guard = co_await core_->streams->lock.lock();
        if (auto message = failure_.borrow()) {
            co_return std::unexpected(ServiceError{ServiceError::Transport{std::move(*message)}});
        }
        if (core_->streams->entries.size() >= max_streams) {
            co_return std::unexpected(ServiceError{ServiceError::TooManyStreams{}});
        }
        core_->streams->entries.emplace(id, StreamEntry{pin, delivery_sender, state_sender,
                                                        close_state, lanes, service, false, inbox});
    }
    OpenGuard guard(core_, pin, state_sender, close_state, id, service);
    const std::string request =
        ServiceControl{ServiceControl::Open{service, std::move(metadata)}}.serialize();
    auto sent = co_await core_->transport->send(
        pin, service_open_lane(service), id, Bytes::copy_of(request), FrameFlags(FrameFlag::Open));
    if (!sent) {
        co_await guard.fail("service open failed before completion");
        co_return std::unexpected(std::move(sent).error());
    }
    guard.disarm();
    co_return std::make_shared<ServiceStream>(core_, id, service, pin, std::move(inbox),
                                              state_sender, close_state, lanes);
}

std::expected<bool, MuxClientError>
parse_service_open_response(std::span<const std::uint8_t> payload, ServiceProtocol expected) {
    auto value = base::json::parse(as_text(payload));
    if (!value) {
        return std::unexpected(MuxClientError{MuxClientError::Json{std::move(value).error()}});
    }
    bool mux_input = false;
    if (value->is_object()) {
        if (auto features = value->find("features");
            features != value->end() && features->is_array()) {
            for (const auto& feature : *features) {
                if (feature.is_string() &&
                    feature.get_ref<const std::string&>() == "mux-input-v1") {
                    mux_input = true;
                }
            }
        }
    }
    auto control = ServiceControl::deserialize(*value);
    if (!control) {
        return std::unexpected(MuxClientError{MuxClientError::Json{std::move(control).error()}});
    }
    if (const auto* opened = std::get_if<ServiceControl::Opened>(&control->value);
        opened != nullptr && opened->service == expected) {
        return mux_input;
    }
    if (const auto* rejected = std::get_if<ServiceControl::Rejected>(&control->value)) {
        return std::unexpected(MuxClientError{MuxClientError::ServiceRejected{rejected->message}});
    }
    return std::unexpected(
        MuxClientError{MuxClientError::ServiceRejected{"invalid service-open response"}});
}

} // namespace korvan::transport
