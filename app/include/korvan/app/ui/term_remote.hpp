#pragma once

// What a terminal view needs of a remote pane: the pane itself (its terminal object over the slot
// it shares with the session's threads, fed by the updates the session sends) and the helpers of
// its status line.

#include <korvan/app/remote/session.hpp>
#include <korvan/app/remote/slot.hpp>
#include <korvan/model/remote_pane_error.hpp>
#include <korvan/model/ui_text.hpp>
#include <korvan/vt/terminal_core.hpp>
#include <korvan/vt/terminal_host.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvan::app {

// What applying an update did.
struct RemoteSessionEvent {
    struct Reset {
        bool operator==(const Reset&) const = default;
    };
    struct Fed {
        bool newline = false;
        bool operator==(const Fed&) const = default;
    };
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct Retargeted {
        std::string identifier;
        bool operator==(const Retargeted&) const = default;
    };
    struct Ended {
        bool operator==(const Ended&) const = default;
    };
    template <class V>
    RemoteSessionEvent(V v) : value(std::move(v)) {}
    template <class V>
    const V* get() const {
        return std::get_if<V>(&value);
    }
    bool operator==(const RemoteSessionEvent&) const = default;

    std::variant<Reset, Fed, Status, Retargeted, Ended> value;
};

// What the remote pane registry gives for a pane that it could open.
using RemoteTerminalHandle = OpenedRemotePane;

using RemoteOpenResult = std::expected<RemoteTerminalHandle, model::RemotePaneError>;

// A paste refused or taken by a remote pane. `Busy`: the Mac has not taken the input queued
// before it, and the attachment's input budget is spent; nothing of the paste was queued.
enum class RemotePasteResult : std::uint8_t { Done = 0, NotAttached = 1, TooLarge = 2, Busy = 3 };

// The largest prepared paste a remote pane takes: 8 MiB. The attachment's input budget is at
// least twice that, so a paste always fits while nothing else waits.
inline constexpr std::size_t kRemotePasteLimit = 8 * 1024 * 1024;
static_assert(remote::ClientLimits{}.input_budget >= 2 * kRemotePasteLimit);

// The terminal state of one remote pane.
struct RemotePane {
    vt::TerminalCore core;
    std::shared_ptr<RemoteTerminalSlot> slot;
    SessionStatus status;
    std::optional<std::string> title;
    std::shared_ptr<RemoteSession> session;

    // The pane's terminal at the slot's size over a host on that slot, answering no queries.
    static std::expected<vt::TerminalCore, vt::TerminalError>
    create_core(const std::shared_ptr<RemoteTerminalSlot>& slot);

    std::expected<RemoteSessionEvent, vt::TerminalError>
    apply_update(const RemotePaneUpdate& update);
    RemotePasteResult paste(std::string_view text);
    // False when no input can be delivered or the input refused the bytes; true otherwise, the
    // bytes written in one call.
    bool send_input(std::string_view bytes);
};

// Trimmed; over 200 characters cut to its first 200 and "…".
std::string remote_tab_title(std::string_view text);

} // namespace korvan::app
