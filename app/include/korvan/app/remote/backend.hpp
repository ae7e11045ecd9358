#pragma once

// The three interfaces through which remote sessions reach a paired Mac: the connector that
// reaches one, the connected Mac, and the input end of one attached terminal. The application
// forwards them to the remote client; the self-tests put fakes behind them. Every implementation
// is shared across threads and must be internally synchronised.

#include <korvan/remote/client.hpp>
#include <korvan/remote/error.hpp>
#include <korvan/remote/ticket.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvan::app {

using remote::RemoteError;

// One terminal of the Mac; `cols` and `rows` are 0 when the Mac gave no usable size.
using remote::RemoteTerminalInfo;
// What one connect needs: identity folder, client name, relay route and slot, the invitation of
// a first connect, and the connect-ticket source.
using remote::ConnectSettings;

// What an attach stream delivers to the session, in order; `Detached` or `Ended` comes last.
struct AttachEvent {
    struct Replay {
        std::string bytes;
    };
    struct Output {
        std::string bytes;
    };
    struct Resized {
        std::uint16_t cols = 0;
        std::uint16_t rows = 0;
    };
    struct Detached {};
    struct Ended {
        std::string message;
    };
    std::variant<Replay, Output, Resized, Detached, Ended> value;
};

// The receiving end of one attach stream.
class AttachEventReceiver {
public:
    virtual ~AttachEventReceiver() = default;
    // Waits for the next event; none once the stream is closed and drained.
    virtual std::optional<AttachEvent> receive() = 0;
};

class RemoteInput {
public:
    virtual ~RemoteInput() = default;
    // Both only queue a command for the attach stream and return at once.
    virtual std::expected<void, RemoteError> send_input(std::string_view bytes) = 0;
    virtual std::expected<void, RemoteError> resize(std::uint16_t cols, std::uint16_t rows) = 0;
};

struct RemoteAttach {
    std::shared_ptr<RemoteInput> input;
    std::unique_ptr<AttachEventReceiver> events;
};

// One connected Mac; the connection closes when the last holder lets go.
class RemoteMac {
public:
    virtual ~RemoteMac() = default;
    virtual std::string fingerprint() const = 0;
    // These three block on the network.
    virtual std::expected<std::vector<RemoteTerminalInfo>, RemoteError> list_workspaces() = 0;
    virtual std::expected<RemoteTerminalInfo, RemoteError> open_terminal() = 0;
    virtual std::expected<RemoteAttach, RemoteError>
    attach(std::string_view terminal_id, std::uint16_t cols, std::uint16_t rows) = 0;
    // Never blocks.
    virtual bool is_closed() const = 0;
    // Ends the connection for every holder at once, without waiting: calls under way on other
    // threads give up and later ones fail. The session calls it when it is done with the Mac,
    // so that a job still talking to it lets go at once. Nothing by default.
    virtual void stop() {}
};

class RemoteConnector {
public:
    virtual ~RemoteConnector() = default;
    // Whether this PC is enrolled with the Mac of that key fingerprint on that relay slot, by the
    // trust stores in `identity_dir`: the lookups an enrolled connect on the slot makes, so that
    // a Mac that kept its key but moved slot counts as not enrolled there.
    virtual bool is_enrolled(const std::filesystem::path& identity_dir, std::string_view relay_slot,
                             std::string_view daemon_fingerprint) = 0;
    // Blocks until the Mac is connected or the connect failed.
    virtual std::expected<std::shared_ptr<RemoteMac>, RemoteError>
    connect(const ConnectSettings& settings) = 0;
};

} // namespace korvan::app
