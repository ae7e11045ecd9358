#pragma once

// Fake remote peers for the remote self-tests: a connector that hands out fake Macs, the Macs
// with their terminals and attach streams, an input recorder per attach, a core that only mints
// connect tickets, and the helpers the two remote stages share. They answer at once and never
// block; all their state is behind locks or atomics, since the session's threads call them while
// the test reads them.

#include <korvan/app/remote/registry.hpp>
#include <korvan/app/smoke/smoke.hpp>
#include <korvan/app/ui/term_remote.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvan::app::smoke {

// One attach stream's events; the receiver sees the end once every sending side is gone.
class FakeAttachChannel {
public:
    struct State {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<AttachEvent> events;
        std::size_t senders = 0;
    };
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state);
        ~Sender();
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        void send(AttachEvent event) const;

    private:
        std::shared_ptr<State> state_;
    };
    static std::pair<std::unique_ptr<Sender>, std::unique_ptr<AttachEventReceiver>> make();
};

class FakeMacInput final : public RemoteInput {
public:
    std::expected<void, RemoteError> send_input(std::string_view bytes) override;
    std::expected<void, RemoteError> resize(std::uint16_t cols, std::uint16_t rows) override;
    std::vector<std::string> writes() const;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes() const;

private:
    mutable std::mutex lock_;
    std::vector<std::string> writes_;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes_;
};

class FakeMac final : public RemoteMac {
public:
    struct AttachRecord {
        std::unique_ptr<FakeAttachChannel::Sender> events;
        std::string terminal_id;
        std::shared_ptr<FakeMacInput> input;
    };

    explicit FakeMac(std::string name) : name_(std::move(name)) {}

    std::string fingerprint() const override { return name_; }
    std::expected<std::vector<RemoteTerminalInfo>, RemoteError> list_workspaces() override;
    std::expected<RemoteTerminalInfo, RemoteError> open_terminal() override;
    std::expected<RemoteAttach, RemoteError>
    attach(std::string_view terminal_id, std::uint16_t cols, std::uint16_t rows) override;
    bool is_closed() const override { return closed_.load(); }

    RemoteTerminalInfo add_terminal();
    // From now on every attach is refused.
    void refuse_attaches(bool on) { refuse_attaches_.store(on); }
    // The relay went away: closed, and every attach stream ends with `message`.
    void drop_connection(const std::string& message);
    // Terminal "2" goes away and its attach streams are told so.
    void end_terminal_two();
    std::shared_ptr<FakeMacInput> input_recorder(std::size_t n) const;
    std::uint64_t opened_terminals() const { return opened_.load(); }
    std::uint64_t attach_calls() const { return attach_calls_.load(); }
    // The terminal id and recorder of every attach, in order.
    std::vector<std::pair<std::string, std::shared_ptr<FakeMacInput>>> attaches() const;

private:
    std::string name_;
    mutable std::mutex terminals_lock_;
    std::vector<RemoteTerminalInfo> terminals_;
    mutable std::mutex attaches_lock_;
    std::vector<AttachRecord> attaches_;
    std::atomic<std::uint64_t> opened_{0};
    std::atomic<std::uint64_t> attach_calls_{0};
    std::atomic<std::uint64_t> next_terminal_id_{1};
    std::atomic<bool> closed_{false};
    std::atomic<bool> refuse_attaches_{false};
};

// What the connector recorded for one connect.
struct SeenConnect {
    std::string device_name;
    std::optional<std::filesystem::path> invite_path;
    std::string relay_route;
    std::string relay_slot;
    std::vector<std::filesystem::path> tickets;
    std::string debug_string() const;
};
std::string debug_seen_connects(const std::vector<SeenConnect>& connects);

class FakeConnector final : public RemoteConnector {
public:
    FakeConnector(std::string name, std::uint64_t initial_terminals)
        : name_(std::move(name)), initial_terminals_(initial_terminals) {}

    bool is_enrolled(const std::filesystem::path&, std::string_view, std::string_view) override {
        return enrolled_.load();
    }
    std::expected<std::shared_ptr<RemoteMac>, RemoteError>
    connect(const ConnectSettings& settings) override;

    std::shared_ptr<FakeMac> mac(std::size_t n) const;
    std::size_t mac_count() const;
    std::vector<SeenConnect> seen_connects() const;
    // Every Mac it creates from now on refuses every attach.
    void refuse_attaches(bool on) { refuse_attaches_.store(on); }

private:
    std::string name_;
    std::atomic<bool> refuse_attaches_{false};
    std::uint64_t initial_terminals_;
    std::uint64_t ticket_reads_ = 1;
    mutable std::mutex connects_lock_;
    std::vector<SeenConnect> connects_;
    mutable std::mutex macs_lock_;
    std::vector<std::shared_ptr<FakeMac>> macs_;
    std::atomic<bool> enrolled_{false};
};

// A core that answers only "tickets.mint" with permission "connect", writing "ticket-<n>" to one
// file.
class FakeTicketCore final : public model::CoreApi {
public:
    explicit FakeTicketCore(std::filesystem::path ticket_path)
        : ticket_path_(std::move(ticket_path)) {}
    std::expected<model::Json, model::CoreErr> call(std::string_view method,
                                                    model::Json params) override;
    std::uint64_t mints() const { return mints_.load(); }
    std::vector<std::string> write_to_log() const;
    // From now on every mint fails, after the parameter check.
    void refuse_mints(bool on) { refuse_mints_.store(on); }

private:
    std::filesystem::path ticket_path_;
    std::atomic<bool> refuse_mints_{false};
    std::atomic<std::uint64_t> mints_{0};
    mutable std::mutex log_lock_;
    std::vector<std::string> write_to_log_;
};

// The relay route of the fixtures: a placeholder name, never connected to.
inline constexpr std::string_view fake_relay_route = "wss://relay.invalid/v2/relay";

// A pane's update channel: the sink the session calls and the side the test takes updates from.
class PaneUpdateReceiver {
public:
    struct State {
        std::mutex lock;
        std::deque<RemotePaneUpdate> updates;
        bool receiver_alive = true;
    };
    explicit PaneUpdateReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~PaneUpdateReceiver();
    PaneUpdateReceiver(PaneUpdateReceiver&&) = default;
    std::vector<RemotePaneUpdate> take_all();

private:
    std::shared_ptr<State> state_;
};
std::pair<PaneUpdateSink, PaneUpdateReceiver> make_event_channel();

// Applies every waiting update to the pane until an event satisfies `predicate`; fails after
// `limit` with "remote tabs smoke: timed out waiting for <what>".
SmokeResult smoke_wait_until(RemotePane& pane, PaneUpdateReceiver& updates, std::string_view what,
                             const std::function<bool(const RemoteSessionEvent&)>& predicate,
                             std::chrono::milliseconds limit = remote_wait_limit);
bool smoke_text_is_one(const RemoteSessionEvent& event);
bool smoke_text_is_two(const RemoteSessionEvent& event);
bool smoke_event_is_ended(const RemoteSessionEvent& event);

// The remote-tabs test's starter: counts every session it starts, each over the fakes with the
// test folder as identity and tickets folder and a clock 50 times faster.
SessionStarter start_fake_remote_session(std::shared_ptr<std::atomic<std::uint32_t>> counter,
                                         std::shared_ptr<model::CoreApi> core,
                                         std::shared_ptr<FakeConnector> connector,
                                         std::filesystem::path folder);

// Polls `condition` every 5 ms; fails after `limit` with "remote smoke: timed out waiting for
// <label>".
SmokeResult remote_smoke_wait(std::string_view label, const std::function<bool()>& condition,
                              std::chrono::milliseconds limit = remote_wait_limit);

// The RemotePane over a slot, as a smoke error when its terminal cannot be made.
std::expected<RemotePane, SmokeError> make_smoke_pane(std::shared_ptr<RemoteTerminalSlot> slot,
                                                      std::shared_ptr<RemoteSession> session);

// The stages, with the faults a test puts into their fakes and the limit of their waits.
std::expected<std::string, SmokeError>
run_remote_smoke(const RemoteFaults& faults = {},
                 std::chrono::milliseconds wait = remote_wait_limit);
SmokeResult run_remote_session_stage(SmokeOutput output, const RemoteFaults& faults = {},
                                     std::chrono::milliseconds wait = remote_wait_limit);
SmokeResult run_remote_tabs_smoke(SmokeOutput output, const RemoteFaults& faults = {},
                                  std::chrono::milliseconds wait = remote_wait_limit);

} // namespace korvan::app::smoke
