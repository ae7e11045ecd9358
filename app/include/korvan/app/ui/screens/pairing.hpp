#pragma once

// Requesting access to another machine. `PairingService` is the state machine over the pairing
// flow and the saved links; its task steps it with one event at a time, starts one task per core
// call and one per wake-up, and publishes a full snapshot (`PairingView`) after every event. The
// pairing panel is the overlay that starts and cancels requests and shows the snapshots; the
// sidebar reads the saved links and the waiting code from it.

#include <korvan/app/remote/links_store.hpp>
#include <korvan/app/remote/names.hpp>
#include <korvan/model/core_api.hpp>
#include <korvan/model/core_replies.hpp>
#include <korvan/model/links.hpp>
#include <korvan/model/pairing_flow.hpp>
#include <korvan/ui/app.hpp>
#include <korvan/ui/channel.hpp>
#include <korvan/ui/element.hpp>
#include <korvan/ui/window.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvan::app {

struct PairingTarget {
    std::string machine_id;
    std::string machine_name;
    bool operator==(const PairingTarget&) const = default;
};

// The flow's state as the panel shows it.
struct PairingPhase {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Requesting {
        bool operator==(const Requesting&) const = default;
    };
    struct Waiting {
        std::string pairing_id;
        std::string code;
        std::uint64_t requested_at_ms = 0;
        bool operator==(const Waiting&) const = default;
    };
    struct Approved {
        std::string invite_path;
        std::string relay_route;
        std::string relay_slot;
        std::string daemon_fingerprint;
        bool operator==(const Approved&) const = default;
    };
    struct Denied {
        bool operator==(const Denied&) const = default;
    };
    struct Expired {
        bool operator==(const Expired&) const = default;
    };
    struct Failed {
        model::CoreErr error;
        bool operator==(const Failed&) const = default;
    };
    using Variant = std::variant<Idle, Requesting, Waiting, Approved, Denied, Expired, Failed>;

    template <class V>
    const V* get() const {
        return std::get_if<V>(&value);
    }
    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    bool operator==(const PairingPhase&) const = default;

    Variant value = Idle{};
};

// One complete snapshot of the pairing service.
struct PairingView {
    std::vector<model::RemoteLink> links;
    std::optional<PairingTarget> target;
    // This device's fingerprint, from the request's reply.
    std::optional<std::string> fingerprint;
    // Why the approved link could not be saved.
    std::optional<std::string> save_error;
    PairingPhase phase;
    // The target's machine id with the code, only while the request waits for approval.
    model::MachineTexts codes;
    std::uint64_t epoch = 0;
    bool operator==(const PairingView&) const = default;
};

// The result of one core call, with the generation of the command that made it.
struct PairingAnswer {
    struct Requested {
        std::expected<model::PairRequested, model::CoreErr> result;
        std::uint64_t generation = 0;
    };
    struct Polled {
        std::string pairing_id;
        std::expected<model::PairPoll, model::CoreErr> result;
        std::uint64_t generation = 0;
    };
    std::variant<Requested, Polled> value;
};

struct PairingEvent {
    // Read `links.json` again.
    struct LinksChanged {};
    struct Start {
        std::string machine_id;
        std::string machine_name;
        std::uint64_t epoch = 0;
    };
    struct Cancel {
        std::uint64_t epoch = 0;
    };
    // A wake-up timer set for `at_ms` fired.
    struct Tick {
        std::uint64_t at_ms = 0;
    };
    using Answer = PairingAnswer;
    std::variant<LinksChanged, Start, Cancel, Tick, Answer> value;
};

struct PairingCommand {
    struct Request {
        std::string machine_id;
        std::uint64_t generation = 0;
        bool operator==(const Request&) const = default;
    };
    struct Poll {
        std::string pairing_id;
        // The bare file name the core stores the invitation under once approved.
        std::string write_invite_to;
        std::uint64_t generation = 0;
        bool operator==(const Poll&) const = default;
    };
    std::variant<Request, Poll> value;
    bool operator==(const PairingCommand&) const = default;
};

class PairingService {
public:
    explicit PairingService(std::expected<std::filesystem::path, std::string> links_location);

    std::vector<PairingCommand> handle(PairingEvent event, std::uint64_t now_ms);
    PairingView view() const;

    std::optional<std::uint64_t> wake;
    model::Links links;
    model::PairingFlow flow;
    std::optional<PairingTarget> target;
    std::optional<std::string> fingerprint;
    std::optional<std::string> save_error;
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;

private:
    void cancel(std::vector<PairingCommand>& commands);
    void apply(std::vector<model::PairingFlowEffect> effects,
               std::vector<PairingCommand>& commands);
    void save_approved_link();

    LinksStore links_store() const;

    std::expected<std::filesystem::path, std::string> links_location_;
    // The generation whose approved link has been saved (or tried).
    std::optional<std::uint64_t> saved_generation_;
};

// One command as a blocking typed core call; a failed call is the error inside the answer.
PairingEvent run_pairing_command(model::CoreApi& core, PairingCommand command);

// The clock of the pairing tasks: milliseconds since the service task started, and how long to
// sleep for a span of that clock. Tests run it faster than real time.
struct PairingClock {
    std::function<std::uint64_t()> now_ms;
    std::function<std::chrono::milliseconds(std::uint64_t)> real_delay;

    static PairingClock monotonic();
};

// The long-lived task that owns the service. It ends after the first event it handles once the
// panel has stopped receiving snapshots.
ui::Task<void> pairing_service_task(ui::AsyncApp app, ui::Receiver<PairingEvent> inbox,
                                    ui::Sender<PairingEvent> inbox_sender,
                                    ui::Sender<PairingView> snapshots,
                                    std::shared_ptr<model::CoreApi> core, PairingClock clock,
                                    std::expected<std::filesystem::path, std::string> links_file);

struct PairingPanelEvent {
    // The user chose to open the machine that was just linked.
    struct OpenMachine {
        std::string machine_id;
    };
    struct Closed {};
    std::variant<OpenMachine, Closed> value;
};

class PairingPanel {
public:
    // Starts the pairing service task and the panel's receive loop, and asks for the saved links
    // at once. `links_file` and `clock` are for tests; normally the remote folder's `links.json`
    // and the monotonic clock.
    static PairingPanel
    create(ui::Context<PairingPanel>& cx, std::shared_ptr<model::CoreApi> core,
           std::optional<std::expected<std::filesystem::path, std::string>> links_file = {},
           std::optional<PairingClock> clock = {});

    // Starts a request for the machine and shows "Sending the request…" at once.
    void open_for(std::string machine_id, std::string machine_name, ui::Window& window,
                  ui::Context<PairingPanel>& cx);
    // Hides the panel; a running request is cancelled.
    void close(ui::Context<PairingPanel>& cx);
    void on_key_down(const ui::KeyDownEvent& event, ui::Window& window,
                     ui::Context<PairingPanel>& cx);
    ui::AnyElement render(ui::Window& window, ui::Context<PairingPanel>& cx);
    // Takes a snapshot unless it is older than the last open or cancel.
    void receive(PairingView snapshot, ui::Context<PairingPanel>& cx);

    PairingView view;
    ui::FocusHandle focus_handle;
    std::optional<ui::Sender<PairingEvent>> inbox;
    std::uint64_t epoch = 0;
    bool open = false;
    // The sidebar's request-access picker is showing.
    bool picker_open = false;
};

// Updates of the panel entity for the root view and the sidebar.
void pairing_open_update(const ui::Entity<PairingPanel>& panel, std::string machine_id,
                         std::string machine_name, ui::Window& window, ui::App& app);
// Clears `picker_open` when set.
void picker_close_update(const ui::Entity<PairingPanel>& panel, ui::App& app);
void picker_toggle_update(const ui::Entity<PairingPanel>& panel, ui::App& app);
inline void close_pairing_picker(const ui::Entity<PairingPanel>& panel, ui::App& app) {
    picker_close_update(panel, app);
}

} // namespace korvan::app
