#pragma once

// What the root view keeps about remote panes: which terminal each pane wants and the check that
// notices a change of the signed-in machine. Remote sessions themselves are not built yet, so the
// registry holds no session: opening a pane answers that the machine has no saved link, or that
// remote sessions are not available when it has one.

#include <korvan/app/ui/term_remote.hpp>
#include <korvan/model/account_flow.hpp>
#include <korvan/model/core_api.hpp>
#include <korvan/model/links.hpp>
#include <korvan/model/remote_pane_error.hpp>
#include <korvan/model/tabs.hpp>
#include <korvan/ui/channel.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvan::app {

// Which remote terminal a pane wants.
struct RemoteTarget {
    // The machine's first terminal, a new one when it has none.
    struct First {
        bool operator==(const First&) const = default;
    };
    struct Terminal {
        std::string id;
        bool operator==(const Terminal&) const = default;
    };
    struct New {
        bool operator==(const New&) const = default;
    };
    std::variant<First, Terminal, New> value;
    bool operator==(const RemoteTarget&) const = default;
};

// Delivers one update to a remote pane's view from any thread; false once the view is gone (the
// update is then dropped).
using PaneUpdateHook = std::shared_ptr<const std::function<bool(RemotePaneUpdate)>>;

// The hook over the sending end of a pane's update channel. It never waits: the channel is
// unbounded.
PaneUpdateHook pane_host_channel_hook(ui::Sender<RemotePaneUpdate> sender);

class RemotePaneRegistry {
public:
    void set_target(model::PaneId pane, RemoteTarget target);
    std::optional<RemoteTarget> target(model::PaneId pane) const;
    void remove(model::PaneId pane);
    // Whether the pane's session asks for the saved links to be read again; no session does yet.
    bool status(model::PaneId pane);
    // Passes each machine's online state on to its session.
    void retain(const std::vector<model::MachineInfo>& machines);
    // Stops every session and forgets every pane.
    void stop_all();
    // The remote terminal of a new pane, or why it has none. `title` names the terminal to
    // attach to when the pane has no target; `online` is the machine's state when it is listed;
    // the session feeds the pane through `hook`.
    RemoteOpenResult open(model::PaneId pane, const std::string& machine_id,
                          const std::string& title, const model::RemoteLink* link,
                          std::optional<bool> online, PaneUpdateHook hook);

    std::size_t size() const { return targets_.size(); }

private:
    std::map<model::PaneId, RemoteTarget> targets_;
};

// Compares the account state with the machine signed in before: `LoggedIn` stores its id and
// reports a change when another id was stored; `LoggedOut` clears it and reports a change when
// one was stored; any other state changes nothing.
bool track_signed_in_machine(std::optional<std::string>& stored, const model::AccountState& state);

} // namespace korvan::app
