#include <korvan/app/remote/registry.hpp>
#include <korvan/remote/store.hpp>

namespace korvan::app {

namespace {

// The application's connector. The enrolment question goes to the client's slot store; connecting
// needs the remote client's connect, which this build does not have yet, so every attempt fails
// with a text the pane shows and the session retries with back-off.
class AppRemoteConnector final : public RemoteConnector {
public:
    bool is_enrolled(const std::filesystem::path& identity_dir,
                     std::string_view daemon_fingerprint) override {
        return remote::is_fingerprint_enrolled(identity_dir, daemon_fingerprint);
    }

    std::expected<std::shared_ptr<RemoteMac>, RemoteError>
    connect(const ConnectSettings&) override {
        return std::unexpected(RemoteError::of("the remote client is not in this build"));
    }
};

} // namespace

std::shared_ptr<RemoteConnector> make_app_remote_connector() {
    return std::make_shared<AppRemoteConnector>();
}

} // namespace korvan::app
