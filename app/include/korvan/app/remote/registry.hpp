#pragma once

// The window's table of remote panes: one session per Mac shared by all of its panes, the
// terminal each new pane should show, and the machines' online state passed to their sessions.
// Owned and used by one thread; everything it shares (sessions, slots, sinks) is thread-safe.

#include <korvan/app/remote/session.hpp>
#include <korvan/model/account_flow.hpp>
#include <korvan/model/core_api.hpp>
#include <korvan/model/links.hpp>
#include <korvan/model/remote_pane_error.hpp>
#include <korvan/model/tabs.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvan::app {

// Starts a session for a link, or gives the error's full text.
using SessionStarter =
    std::function<std::expected<std::shared_ptr<RemoteSession>, std::string>(model::RemoteLink)>;

class RemotePaneRegistry {
public:
    RemotePaneRegistry() = default;
    // A registry moved from is left empty.
    RemotePaneRegistry(RemotePaneRegistry&& other) noexcept;
    RemotePaneRegistry& operator=(RemotePaneRegistry&& other) noexcept;
    // Ends every session it holds: the window (or test) that owned it has gone, and a session
    // nobody can reach must not keep its connection and threads.
    ~RemotePaneRegistry();

    // The pane's remote terminal, or why it has none. `terminal_id` is the one last announced to
    // the pane (empty when none); `online` is the machine's state when it is listed.
    std::expected<OpenedRemotePane, model::RemotePaneError>
    open(model::PaneId pane, const std::string& machine_id, const std::string& terminal_id,
         const model::RemoteLink* link, std::optional<bool> online, PaneUpdateSink sink,
         const SessionStarter& starter);
    void remove(model::PaneId pane);
    // True once per session started for a link still to enrol, the first time a pane of it asks
    // after the enrolment ended (connected, or told to pair again): `links.json` changed.
    bool take_links_reload(model::PaneId pane);
    void sync_machines(const std::vector<model::MachineInfo>& machines);
    void set_target(model::PaneId pane, RemoteTarget target);
    // Ends every session and forgets every pane.
    void close_all();

    std::size_t pane_count() const { return panes_.size(); }
    std::size_t session_count() const { return sessions_.size(); }
    std::optional<RemoteTarget> target(model::PaneId pane) const;

private:
    struct MachineSessionEntry {
        std::shared_ptr<RemoteSession> session;
        std::optional<bool> online;
        bool links_reload_pending = false;
    };
    struct RegisteredPane {
        std::string machine_id;
        std::shared_ptr<RemoteSession> session;
        std::uint64_t pane_number = 0;
    };
    void prune();

    std::map<std::string, MachineSessionEntry> sessions_;
    std::map<model::PaneId, RegisteredPane> panes_;
    std::map<model::PaneId, RemoteTarget> targets_;
};

// The application's session for a link: the remote client behind the app's connector, the
// remote state folder for identity and links, the core's tickets folder, this PC's name.
std::expected<std::shared_ptr<RemoteSession>, std::string>
start_remote_session(model::RemoteLink link, std::shared_ptr<model::CoreApi> core);

// Compares the account state with the machine remembered: `LoggedIn` remembers its id and
// reports a change when another was remembered; `LoggedOut` forgets it and reports a change when
// one was remembered; any other state changes nothing.
bool track_signed_in_machine(std::optional<std::string>& remembered,
                             const model::AccountState& state);

// A further terminal on the machine of a remote pane: its spec and the target `New`.
std::optional<std::pair<model::PaneSpec, RemoteTarget>> new_terminal_spec(const model::Tabs& tabs,
                                                                          model::PaneId pane);

// The connector of the application, over the remote client.
std::shared_ptr<RemoteConnector> make_app_remote_connector();

} // namespace korvan::app
