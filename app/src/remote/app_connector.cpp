/*
 * Adapts the remote library's client, attachment and event stream to the interfaces the app's
 * sessions work with. The connector makes a client, the client lists, opens and attaches to
 * terminals, and an attach yields an input side and an event side. Each adapter owns the library
 * object it wraps, so connection and attach live as long as the app's pointers to them.
 */
#include <korvan/app/remote/registry.hpp>
#include <korvan/remote/client.hpp>
#include <korvan/remote/store.hpp>

namespace korvan::app {

namespace {

// Turns one library event into the app's variant per call. An empty result means the stream gave
// no event, which the pump job in jobs.cpp takes as its end.
class AppAttachEvents final : public AttachEventReceiver {
public:
    explicit AppAttachEvents(remote::AttachEventReceiver events) : events_(std::move(events)) {}

    std::optional<AttachEvent> receive() override {
        auto event = events_.recv();
        if (!event) {
            return std::nullopt;
        }
        using Kind = remote::AttachEvent::Kind;
        // Called only for the two kinds that carry terminal bytes; the others never pay for the
        // copy. The bytes go over unchanged, so a character split between two events stays split.
        const auto text = [&] { return std::string(event->bytes.begin(), event->bytes.end()); };
        switch (event->kind) {
        case Kind::Replay:
            return AttachEvent{AttachEvent::Replay{text()}};
        case Kind::Output:
            return AttachEvent{AttachEvent::Output{text()}};
        case Kind::Resized:
            return AttachEvent{AttachEvent::Resized{event->cols, event->rows}};
        case Kind::Detached:
            return AttachEvent{AttachEvent::Detached{}};
        case Kind::Ended:
            break;
        }
        // Ended leaves the switch to get here, and so would a kind the switch does not list, so an
        // event that was received always produces an answer.
        return AttachEvent{AttachEvent::Ended{std::move(event->message)}};
    }

private:
    remote::AttachEventReceiver events_;
};

// Dropping the last holder ends the attach on the Mac's side.
class AppRemoteInput final : public RemoteInput {
public:
    explicit AppRemoteInput(remote::RemoteAttachment attachment)
        : attachment_(std::move(attachment)) {}
    std::expected<void, RemoteError> send_input(std::string_view bytes) override {
        return attachment_.send_input(bytes);
    }
    std::expected<void, RemoteError> resize(std::uint16_t cols, std::uint16_t rows) override {
        return attachment_.resize(cols, rows);
    }

private:
    remote::RemoteAttachment attachment_;
};

// The connected client; the last holder's release closes it.
class AppRemoteMac final : public RemoteMac {
public:
    explicit AppRemoteMac(remote::RemoteClient client) : client_(std::move(client)) {}

    std::string fingerprint() const override { return client_.fingerprint(); }
    std::expected<std::vector<RemoteTerminalInfo>, RemoteError> list_workspaces() override {
        return client_.list_workspaces();
    }
    std::expected<RemoteTerminalInfo, RemoteError> open_terminal() override {
        return client_.open_terminal();
    }
    std::expected<RemoteAttach, RemoteError>
    attach(std::string_view terminal_id, std::uint16_t cols, std::uint16_t rows) override {
        auto attached = client_.attach(terminal_id, cols, rows);
        if (!attached) {
            return std::unexpected(std::move(attached.error()));
        }
        // Input and events are separate objects so that a pump holding the events does not keep
        // the input alive, whose release ends the attach.
        return RemoteAttach{std::make_shared<AppRemoteInput>(std::move(attached->attachment)),
                            std::make_unique<AppAttachEvents>(std::move(attached->events))};
    }
    bool is_closed() const override { return client_.is_closed(); }
    void stop() override { client_.stop(); }

private:
    remote::RemoteClient client_;
};

// Keeps no state: each connect builds a client of its own, so one connector can serve several
// sessions.
class AppRemoteConnector final : public RemoteConnector {
public:
    bool is_enrolled(const std::filesystem::path& identity_dir, std::string_view relay_slot,
                     std::string_view daemon_fingerprint) override {
        return remote::is_enrolled_on_slot(identity_dir, relay_slot, daemon_fingerprint);
    }

    std::expected<std::shared_ptr<RemoteMac>, RemoteError>
    connect(const ConnectSettings& settings) override {
        auto client = remote::RemoteClient::connect(settings);
        if (!client) {
            return std::unexpected(std::move(client.error()));
        }
        return std::make_shared<AppRemoteMac>(std::move(*client));
    }
};

} // namespace

std::shared_ptr<RemoteConnector> make_app_remote_connector() {
    return std::make_shared<AppRemoteConnector>();
}

} // namespace korvan::app
