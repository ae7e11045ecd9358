#pragma once

// One remote session per paired Mac: a thread named "korvan-session-<machine id>" that alone
// holds the session's state (its flow, its connection, its table of panes) and does its slow
// work on short-lived job threads that report back as messages. The UI side holds the handle:
// it opens and closes panes, passes the machine's online state, ends the session and reads a
// status snapshot.

#include <korvan/app/remote/backend.hpp>
#include <korvan/app/remote/flow.hpp>
#include <korvan/app/remote/slot.hpp>
#include <korvan/model/core_api.hpp>
#include <korvan/model/links.hpp>
#include <korvan/model/ui_text.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace korvan::app {

// Why the session refused the Mac for good.
struct LinkCheckError {
    // The connected Mac's key fingerprint is not the one saved in the link.
    struct FingerprintMismatch {
        std::string expected;
        std::string got;
        bool operator==(const FingerprintMismatch&) const = default;
    };
    // The Mac no longer accepts this PC; the connection's failure text.
    struct NeedsPairing {
        std::string text;
        bool operator==(const NeedsPairing&) const = default;
    };
    std::variant<FingerprintMismatch, NeedsPairing> value;
    bool operator==(const LinkCheckError&) const = default;
    std::string debug_string() const;
};

struct SessionStatus {
    RemoteConnectionState phase;
    // The status text the flow last asked to show; none while connected.
    std::optional<model::TextKey> shown;
    // Why the last connection attempt failed.
    std::optional<std::string> reason;
    // Set once, never cleared.
    std::optional<LinkCheckError> error;
    // The failure of the last enrolment bookkeeping.
    std::optional<std::string> save_error;
    // The text of the last failed attach of any pane.
    std::optional<std::string> attach_error;
    // No new pane can be opened on the session.
    bool finished = false;
    bool operator==(const SessionStatus&) const = default;
    // SessionStatus { phase: Connected, shown: None, reason: None, error: None, ... }
    std::string debug_string() const;
};

struct RemoteSessionSettings {
    model::RemoteLink link;
    // The remote client's identity and trust stores.
    std::filesystem::path identity_dir;
    // The core's tickets folder: invitations and connect tickets live there.
    std::filesystem::path tickets_dir;
    std::string client_name;
    std::optional<std::filesystem::path> links_path;
    std::shared_ptr<model::CoreApi> core;
    std::shared_ptr<RemoteConnector> connector;
    // The session clock runs this many times faster than real time (the self-tests' timers);
    // below 1 counts as 1.
    std::uint64_t time_scale = 1;
};

struct OpenedTerminal {
    std::shared_ptr<RemoteTerminalSlot> slot;
    std::uint64_t pane_number = 0;
};

class RemoteSession {
public:
    // Starts the session's thread; the flow starts with the first pane.
    static std::expected<std::shared_ptr<RemoteSession>, std::string>
    start(RemoteSessionSettings settings);

    virtual ~RemoteSession();
    RemoteSession(const RemoteSession&) = delete;
    RemoteSession& operator=(const RemoteSession&) = delete;

    // A copy taken under the status lock.
    virtual SessionStatus status() const;
    // A new pane of the session, at least 2 x 1; fails with "this remote session has finished".
    std::expected<OpenedTerminal, std::string>
    open_terminal(RemoteTarget target, std::uint16_t cols, std::uint16_t rows, PaneUpdateSink sink);
    // A send to a session whose thread has gone is ignored.
    void close_pane(std::uint64_t pane_number);
    void set_online(bool online);
    // Also when the last handle goes: nobody could end the session after that.
    void end();

    const std::string& machine_id() const;

    struct Shared;

protected:
    // A session without a thread, which refuses every pane: for views under test.
    RemoteSession();

private:
    explicit RemoteSession(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

// Waits until every session thread started so far has ended and every remote client has closed,
// or `limit` passed; answers whether all have. The program calls it after its window has gone,
// once the sessions were told to end.
bool wait_for_remote_sessions(std::chrono::milliseconds limit);

// How long that wait may take when every session was ended at once: a session's last pass (its
// loop waits at most `session_max_wait` for its next message), then the longest close of its
// client, with a margin for the threads to be scheduled.
inline constexpr std::chrono::milliseconds session_max_wait{500};
std::chrono::milliseconds remote_quit_limit();

// What the registry hands a pane it could open.
struct OpenedRemotePane {
    std::shared_ptr<RemoteSession> session;
    std::shared_ptr<RemoteTerminalSlot> slot;
    std::uint64_t pane_number = 0;
};

} // namespace korvan::app
