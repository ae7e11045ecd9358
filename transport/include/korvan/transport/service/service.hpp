#pragma once

// The service multiplexer: typed byte streams over one reconnecting connection. One reader task
// takes every inbound frame, charges it to the inbound byte budgets and offers it to its stream
// without waiting; stream handles send, finish and receive; dropped handles and undone opens
// reset the stream towards the peer in the background.

#include <korvan/rt/clock.hpp>
#include <korvan/rt/mutex.hpp>
#include <korvan/rt/queue.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/rt/semaphore.hpp>
#include <korvan/rt/watch.hpp>
#include <korvan/transport/session/session.hpp>
#include <korvan/transport/wire/bytes.hpp>
#include <korvan/transport/wire/errors.hpp>
#include <korvan/transport/wire/frame.hpp>
#include <korvan/transport/wire/records.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvan::transport {

// How the service layer drives the connection under it.
class ServiceTransport {
public:
    virtual ~ServiceTransport() = default;
    // The session sequence number the frame was sent with.
    virtual boost::asio::awaitable<std::expected<std::uint64_t, ServiceError>>
    send(std::optional<std::uint64_t> generation_pin, Lane lane, std::uint64_t stream,
         Bytes payload, FrameFlags flags) = 0;
    // None once the connection is closed. Abandoning a receive loses no frame.
    virtual boost::asio::awaitable<std::expected<std::optional<InboundFrame>, ServiceError>>
    recv() = 0;
    // A receiver of the current generation that has seen the value current now.
    virtual rt::WatchReceiver<std::uint64_t> watch_state() = 0;
    virtual boost::asio::awaitable<std::expected<void, ServiceError>> shutdown() = 0;
};

inline constexpr std::size_t max_streams = 256;
inline constexpr std::size_t delivery_queue_capacity = 32768;
inline constexpr std::size_t incoming_queue_capacity = 128;
inline constexpr std::size_t closed_ids_per_lane = 4096;
inline constexpr std::size_t max_background_resets = 64;
inline constexpr std::array<std::size_t, 4> inbound_budget_bytes = {33554432, 29360128, 25165824,
                                                                    20971520};

// Lane bits: 1 << lane.
constexpr std::uint8_t lane_bit(Lane lane) {
    return static_cast<std::uint8_t>(1u << lane_index(lane));
}

// Per service: the lanes an undone open releases, the primary lane and the lane of its open
// request.
std::uint8_t service_lane_mask(ServiceProtocol service);
Lane service_primary_lane(ServiceProtocol service);
Lane service_open_lane(ServiceProtocol service);
// The lanes this side's FIN goes out on, in order, and the lanes a retired handle releases.
std::vector<Lane> service_fin_lanes(ServiceProtocol service);
std::uint8_t service_release_mask(ServiceProtocol service);

struct StreamState {
    enum class Kind : std::uint8_t { GenerationChanged, Reset, Failed, Open };
    Kind kind = Kind::Open;
    std::uint64_t generation = 0; // GenerationChanged
    std::string text;             // Reset, Failed

    static StreamState open() { return {}; }
    static StreamState reset(std::string text) { return {Kind::Reset, 0, std::move(text)}; }
    static StreamState failed(std::string text) { return {Kind::Failed, 0, std::move(text)}; }
    static StreamState generation_changed(std::uint64_t generation) {
        return {Kind::GenerationChanged, generation, {}};
    }
};

// Close bits of a stream: 1 this side finished, 2 the peer finished, 4 reset or handle dropped.
using CloseState = std::atomic<std::uint8_t>;
inline constexpr std::uint8_t fully_closed = 7;

struct StreamLanes {
    explicit StreamLanes(ServiceProtocol service)
        : fin_required(service == ServiceProtocol::MuxControl ? 7 : 0) {}
    std::uint8_t fin_required;
    std::atomic<std::uint8_t> fin_sent{0};
    std::atomic<std::uint8_t> fin_received{0};
    std::atomic<bool> finished{false};

    void close() {
        fin_sent.store(0xff);
        fin_received.store(0xff);
        finished.store(true);
    }
};

// Nothing takes the streams the peer opens from the incoming queue, so whatever arrives for
// them stays charged to the shared inbound budgets: together they may hold no more than this
// per lane, or a peer could starve every other stream of its lane.
inline constexpr std::size_t peer_stream_hold_limit = 4 * 1024 * 1024;

// Four byte counts: one per lane, or one per inbound budget.
using ByteCounts = std::array<std::atomic<std::uint64_t>, 4>;
// Bytes held per lane by streams the peer opened.
using PeerStreamHolds = ByteCounts;

// Bytes added to some of the counts of a `ByteCounts` (a mask of their indexes), given back on
// destruction or `release`. Whoever makes one has already added the bytes.
class HeldBytes {
public:
    HeldBytes() = default;
    HeldBytes(std::shared_ptr<ByteCounts> counts, std::uint8_t slots, std::uint64_t bytes)
        : counts_(std::move(counts)), slots_(slots), bytes_(bytes) {}
    HeldBytes(HeldBytes&& other) noexcept
        : counts_(std::move(other.counts_)), slots_(other.slots_), bytes_(other.bytes_) {}
    HeldBytes& operator=(HeldBytes&& other) noexcept {
        if (this != &other) {
            release();
            counts_ = std::move(other.counts_);
            slots_ = other.slots_;
            bytes_ = other.bytes_;
        }
        return *this;
    }
    ~HeldBytes() { release(); }

    void release() {
        if (!counts_) {
            return;
        }
        for (std::size_t slot = 0; slot < counts_->size(); ++slot) {
            if ((slots_ & (1u << slot)) != 0) {
                (*counts_)[slot].fetch_sub(bytes_);
            }
        }
        counts_.reset();
    }

private:
    std::shared_ptr<ByteCounts> counts_;
    std::uint8_t slots_ = 0;
    std::uint64_t bytes_ = 0;
};

// The inbound budget permits of one frame; dropping it gives them back.
struct InboundCharge {
    std::vector<rt::SemaphorePermit> permits;
    HeldBytes peer_hold;
    // The frame's share of its stream's undelivered bytes, per budget charged: given back when
    // the stream's receiver takes the delivery.
    HeldBytes undelivered;
};

struct Delivery {
    InboundCharge charge;
    Bytes payload;
    std::uint64_t sequence = 0;
    Lane lane = Lane::Interactive;
    bool fin = false;
    bool reset = false;
};

// A stream's delivery queue as its handle reads it. When the reader ends a stream it empties the
// queue if no receive is under way (one that is will empty it itself), so that a handle nobody
// reads any more holds none of what was queued.
struct StreamInbox {
    explicit StreamInbox(rt::Receiver<Delivery> receiver) : deliveries(std::move(receiver)) {}
    rt::AsyncMutex lock;
    // Under `lock`.
    rt::Receiver<Delivery> deliveries;

    // Under `lock`: no delivery is taken any more, and those queued are dropped.
    void drain() {
        deliveries.close();
        while (deliveries.try_recv()) {
        }
    }
};

struct StreamEntry {
    std::optional<std::uint64_t> generation_pin;
    rt::Sender<Delivery> deliveries;
    rt::WatchSender<StreamState> state;
    std::shared_ptr<CloseState> close_state;
    std::shared_ptr<StreamLanes> lanes;
    ServiceProtocol service = ServiceProtocol::MuxControl;
    bool peer_opened = false;
    std::weak_ptr<StreamInbox> inbox;
    // Per inbound budget, what is charged for deliveries queued to the stream and not yet taken
    // by its receiver: what a reader that stopped reading holds.
    std::shared_ptr<ByteCounts> undelivered = std::make_shared<ByteCounts>();
};

struct StreamTable {
    rt::AsyncMutex lock;
    // Read and changed only while `lock` is held.
    std::unordered_map<std::uint64_t, StreamEntry> entries;
};

// The bounded memory of recently closed stream ids, per lane.
struct ClosedStreams {
    std::array<std::deque<std::uint64_t>, 4> lane_fifos;
    std::unordered_set<std::uint64_t> closed_ids;
    std::unordered_map<std::uint64_t, std::uint8_t> closed_lanes;
};

struct ClosedStreamsLock {
    rt::AsyncMutex lock;
    ClosedStreams memory;
};

struct ControlSendLimits {
    Duration retry_deadline = std::chrono::seconds(2);
    std::shared_ptr<rt::Semaphore> permits = std::make_shared<rt::Semaphore>(max_background_resets);
    std::atomic<bool> shutdown_requested{false};
};

// What the reader, the streams and the cleanup tasks share.
struct ServiceCore {
    std::shared_ptr<ServiceTransport> transport;
    std::shared_ptr<StreamTable> streams = std::make_shared<StreamTable>();
    std::shared_ptr<ClosedStreamsLock> closed = std::make_shared<ClosedStreamsLock>();
    std::shared_ptr<ControlSendLimits> control_limits = std::make_shared<ControlSendLimits>();
    std::shared_ptr<PeerStreamHolds> peer_holds = std::make_shared<PeerStreamHolds>();
    rt::Clock clock = rt::Clock::system();
};

// Records `id` closed on `lanes`; the caller holds the memory's lock. True when a lane was new.
bool release_stream(ClosedStreams& closed, std::uint64_t id, std::uint8_t lanes);

// Retires a stream the reader ended; sends nothing. True when it was in the table.
boost::asio::awaitable<bool> close_stream(std::shared_ptr<ServiceCore> core, std::uint64_t id,
                                          Lane lane, std::string reason);

struct ResetCondition {
    std::shared_ptr<CloseState> close_state;
    ServiceProtocol service = ServiceProtocol::MuxControl;
};

// Starts one RESET in the background and returns at once; from a runtime thread.
void spawn_background_reset(std::shared_ptr<ServiceCore> core,
                            std::optional<std::uint64_t> generation_pin, Lane lane,
                            std::uint64_t id, std::optional<ResetCondition> condition);

// Why a stream can no longer be used, from its published state.
std::optional<ServiceError> state_error(const StreamState& state,
                                        std::optional<std::uint64_t> generation_pin);

class ServiceStream {
public:
    ServiceStream(std::shared_ptr<ServiceCore> core, std::uint64_t id, ServiceProtocol service,
                  std::optional<std::uint64_t> generation_pin, std::shared_ptr<StreamInbox> inbox,
                  rt::WatchSender<StreamState> state_sender,
                  std::shared_ptr<CloseState> close_state, std::shared_ptr<StreamLanes> lanes);
    ServiceStream(const ServiceStream&) = delete;
    ServiceStream& operator=(const ServiceStream&) = delete;
    // Retires the stream in the background and, unless it was done, resets it towards the peer.
    ~ServiceStream();

    // Data frames of at most 49152 bytes; a tcp-tunnel stream always sends on Tunnel.
    boost::asio::awaitable<std::expected<void, ServiceError>> send(Lane lane, Bytes payload);
    // This side's FIN on each of the stream's FIN lanes not yet finished.
    boost::asio::awaitable<std::expected<void, ServiceError>> finish();
    // The next delivery, or none once the stream has ended.
    boost::asio::awaitable<std::expected<std::optional<Delivery>, ServiceError>> recv();
    // Ends the stream from this side at once, for a fault of its own use: every operation then
    // fails with `Reset` and the reason, what is queued is dropped, and the peer gets a RESET in
    // the background unless the stream had already finished. From a runtime thread.
    void reset(std::string reason);
    std::optional<ServiceError> state_error() const;

    std::uint64_t id() const { return id_; }
    ServiceProtocol service() const { return service_; }
    Lane primary_lane() const { return primary_lane_; }
    std::optional<std::uint64_t> generation_pin() const { return generation_pin_; }
    std::uint8_t close_bits() const { return close_state_->load(); }
    const StreamLanes& lanes() const { return *lanes_; }

private:
    std::optional<std::uint64_t> generation_pin_;
    std::shared_ptr<ServiceCore> core_;
    rt::WatchSender<StreamState> state_sender_;
    std::shared_ptr<CloseState> close_state_;
    std::shared_ptr<StreamLanes> lanes_;
    std::uint64_t id_;
    std::shared_ptr<StreamInbox> inbox_;
    rt::WatchReceiver<StreamState> state_;
    bool ended_ = false;
    std::array<rt::AsyncMutex, 4> send_locks_;
    Lane primary_lane_;
    ServiceProtocol service_;
};

struct IncomingStream {
    std::shared_ptr<ServiceStream> stream;
    ServiceProtocol service = ServiceProtocol::MuxControl;
    std::map<std::string, std::string> metadata;
};

class ServiceMux {
public:
    // Builds the multiplexer and starts its reader; from a runtime thread.
    static std::shared_ptr<ServiceMux> start(std::shared_ptr<ServiceTransport> transport,
                                             std::uint8_t role,
                                             rt::Clock clock = rt::Clock::system());
    ~ServiceMux();

    // Registers a local stream and sends its open request; does not wait for the answer.
    boost::asio::awaitable<std::expected<std::shared_ptr<ServiceStream>, ServiceError>>
    open(ServiceProtocol service, std::map<std::string, std::string> metadata);
    // Stops the reader and waits for it.
    boost::asio::awaitable<void> shutdown();

    std::optional<std::string> failure() const { return failure_.borrow(); }
    // A receiver of the end reason: absent while the multiplexer runs, set once when it stops.
    rt::WatchReceiver<std::optional<std::string>> watch_failure() const { return failure_; }
    const std::shared_ptr<ServiceCore>& core() const { return core_; }
    std::uint64_t next_stream_id() const { return next_stream_id_.load(); }
    // Starts local ids elsewhere, so that a test reaches the end of the id space.
    void set_next_stream_id(std::uint64_t id) { next_stream_id_.store(id); }

    ServiceMux(std::shared_ptr<ServiceCore> core, std::uint8_t role);

private:
    std::shared_ptr<ServiceCore> core_;
    rt::WatchReceiver<std::uint64_t> connection_state_;
    rt::WatchReceiver<std::optional<std::string>> failure_;
    rt::WatchSender<bool> shutdown_signal_;
    std::mutex reader_lock_;
    std::optional<rt::JoinHandle<void>> reader_task_;
    rt::AsyncMutex incoming_lock_;
    rt::Receiver<IncomingStream> incoming_;
    std::atomic<std::uint64_t> next_stream_id_;
};

// Checks the peer's answer to an open; true when it advertised "mux-input-v1".
std::expected<bool, MuxClientError>
parse_service_open_response(std::span<const std::uint8_t> payload, ServiceProtocol expected);

} // namespace korvan::transport
