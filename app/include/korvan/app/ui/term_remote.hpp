#pragma once

// What a terminal view needs of a remote pane: the slot it shares with the session's threads, the
// backend that hands input to the attached remote terminal, the session's status record, the
// updates the session sends per pane, and the pane itself (its terminal object fed by them).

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

enum class RemoteConnectionState : std::uint8_t {
    Disconnected,
    Connecting,
    Connected,
    Reconnecting,
    Offline,
    Ended,
};

// Why the session refused the saved link.
struct LinkCheckError {
    struct FingerprintMismatch {
        std::string expected;
        std::string received;
        bool operator==(const FingerprintMismatch&) const = default;
    };
    struct NeedsPairing {
        std::string text;
        bool operator==(const NeedsPairing&) const = default;
    };
    std::variant<FingerprintMismatch, NeedsPairing> value;
    bool operator==(const LinkCheckError&) const = default;
};

struct SessionStatus {
    RemoteConnectionState phase = RemoteConnectionState::Disconnected;
    // The status the session last asked to show.
    std::optional<model::TextKey> shown;
    std::optional<std::string> reason;
    std::optional<LinkCheckError> error;
    std::optional<std::string> save_error;
    std::optional<std::string> attach_error;
    bool operator==(const SessionStatus&) const = default;
};

// A session with a paired machine, as the pane sees it.
class RemoteSession {
public:
    virtual ~RemoteSession() = default;
    // A copy of the session's shared status, taken under its lock.
    virtual SessionStatus status() const = 0;
};

// The input end of one attached remote terminal.
class RemoteInput {
public:
    virtual ~RemoteInput() = default;
    virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
    virtual std::expected<void, std::string> resize(std::uint16_t cols, std::uint16_t rows) = 0;
};

// Shared between the session's threads and the pane; every field is read and written under `lock`.
struct RemoteTerminalSlot {
    std::mutex lock;
    bool closed = false;
    std::shared_ptr<RemoteInput> input;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;

    // Not closed and an input is present.
    bool is_attached();
    // A second handle on the attached input, or none when closed or detached.
    std::shared_ptr<RemoteInput> attached_input();
};

// The terminal backend of a remote pane.
class RemoteTerminalHost final : public vt::TerminalHost {
public:
    explicit RemoteTerminalHost(std::shared_ptr<RemoteTerminalSlot> slot)
        : slot_(std::move(slot)) {}

    // Nothing for an empty input, a closed slot or no attached input; the input's error is dropped.
    void write(std::string_view bytes) override;
    // At least 2 x 1; a new size is stored and passed to the attached input. Never fails.
    std::expected<void, vt::TerminalError> resize(std::uint16_t cols, std::uint16_t rows,
                                                  std::uint32_t cell_width_px,
                                                  std::uint32_t cell_height_px) override;
    bool is_closed() override;

    const std::shared_ptr<RemoteTerminalSlot>& slot() const { return slot_; }

private:
    std::shared_ptr<RemoteTerminalSlot> slot_;
};

// One update on a remote pane's channel, in the order the session sends them.
struct RemotePaneUpdate {
    struct Reset {
        std::uint16_t cols = 0;
        std::uint16_t rows = 0;
        bool operator==(const Reset&) const = default;
    };
    struct Replay {
        std::string bytes;
        bool operator==(const Replay&) const = default;
    };
    struct Output {
        std::string bytes;
        bool operator==(const Output&) const = default;
    };
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct Retarget {
        std::string identifier;
        bool operator==(const Retarget&) const = default;
    };
    struct Ended {
        bool operator==(const Ended&) const = default;
    };
    using Value = std::variant<Reset, Replay, Output, Status, Retarget, Ended>;

    RemotePaneUpdate(Value value) : value(std::move(value)) {}
    template <class V>
    RemotePaneUpdate(V v) : value(std::move(v)) {}
    template <class V>
    const V* get() const {
        return std::get_if<V>(&value);
    }
    bool operator==(const RemotePaneUpdate&) const = default;

    Value value;
};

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
struct RemoteTerminalHandle {
    std::shared_ptr<RemoteSession> session;
    std::shared_ptr<RemoteTerminalSlot> slot;
    std::uint32_t pane_number = 0;
};

using RemoteOpenResult = std::expected<RemoteTerminalHandle, model::RemotePaneError>;

// A paste refused or taken by a remote pane.
enum class RemotePasteResult : std::uint8_t { Done = 0, NotAttached = 1, TooLarge = 2 };

// The largest prepared paste a remote pane takes: 8 MiB.
inline constexpr std::size_t kRemotePasteLimit = 8 * 1024 * 1024;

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
    // False when no input can be delivered; true otherwise, the bytes written in one call.
    bool send_input(std::string_view bytes);
};

// Trimmed; over 200 characters cut to its first 200 and "…".
std::string remote_tab_title(std::string_view text);

} // namespace korvan::app
