/*
 * Keeps track of which remote session serves each pane, with at most one current session per
 * machine that its panes share. Opening a pane reuses the machine's session while it is unfinished
 * and otherwise starts a new one; panes of a replaced session keep hold of the old one until they
 * are removed. Targets set beforehand wait in their own map until the pane opens. The free
 * functions build the settings of a real session, follow the signed-in machine and describe a new
 * terminal on the same machine as a pane.
 */
#include <korvan/app/remote/registry.hpp>
#include <korvan/os/environment.hpp>
#include <korvan/os/state_folders.hpp>

#include <algorithm>
#include <utility>

namespace korvan::app {

// The exchanges leave `other` with empty maps, so that its destructor ends none of the sessions
// that moved here.
RemotePaneRegistry::RemotePaneRegistry(RemotePaneRegistry&& other) noexcept
    : sessions_(std::exchange(other.sessions_, {})), panes_(std::exchange(other.panes_, {})),
      targets_(std::exchange(other.targets_, {})) {}

RemotePaneRegistry& RemotePaneRegistry::operator=(RemotePaneRegistry&& other) noexcept {
    if (this != &other) {
        // The sessions held so far are ended before their entries are overwritten. Without the
        // self check above, assigning a registry to itself would end its own sessions.
        close_all();
        sessions_ = std::exchange(other.sessions_, {});
        panes_ = std::exchange(other.panes_, {});
        targets_ = std::exchange(other.targets_, {});
    }
    return *this;
}

RemotePaneRegistry::~RemotePaneRegistry() {
    close_all();
}

std::expected<OpenedRemotePane, model::RemotePaneError>
RemotePaneRegistry::open(model::PaneId pane, const std::string& machine_id,
                         const std::string& terminal_id, const model::RemoteLink* link,
                         std::optional<bool> online, PaneUpdateSink sink,
                         const SessionStarter& starter) {
    // A target set with `set_target` wins over the terminal id and is used up by this call. With
    // neither, the target keeps its default value.
    RemoteTarget target;
    if (const auto it = targets_.find(pane); it != targets_.end()) {
        target = std::move(it->second);
        targets_.erase(it);
    } else if (!terminal_id.empty()) {
        target = RemoteTarget{RemoteTarget::Terminal{terminal_id}};
    }
    if (const auto it = sessions_.find(machine_id);
        it != sessions_.end() && !it->second.session->status().finished) {
        std::shared_ptr<RemoteSession> session = it->second.session;
        // `target` and `sink` are passed as copies here, because both are needed again if this
        // session refuses the pane.
        if (auto opened = session->open_terminal(target, 80, 24, sink)) {
            panes_.insert_or_assign(pane, RegisteredPane{machine_id, session, opened->pane_number});
            return OpenedRemotePane{std::move(session), std::move(opened->slot),
                                    opened->pane_number};
        }
        // A session that refuses the pane is finishing: a new one takes over below.
    }
    // The link matters just when a session has to be started: a pane can join a running session
    // without one.
    if (link == nullptr) {
        return std::unexpected(model::RemotePaneError::NoLink{});
    }
    auto started = starter(*link);
    if (!started) {
        return std::unexpected(model::RemotePaneError::Failed{std::move(started.error())});
    }
    std::shared_ptr<RemoteSession> session = std::move(*started);
    // Sent before the pane is opened, so the session's queue delivers the online state ahead of
    // the pane. An unknown state is not sent at all.
    if (online) {
        session->set_online(*online);
    }
    // A link that isn't enrolled yet, or still has an invitation, may change on disk once the
    // session connects, so its reload is marked as pending for `take_links_reload`.
    sessions_.insert_or_assign(
        machine_id,
        MachineSessionEntry{session, online, !link->enrolled || link->invite_path.has_value()});
    auto opened = session->open_terminal(std::move(target), 80, 24, std::move(sink));
    if (!opened) {
        return std::unexpected(model::RemotePaneError::Failed{std::move(opened.error())});
    }
    panes_.insert_or_assign(pane, RegisteredPane{machine_id, session, opened->pane_number});
    return OpenedRemotePane{std::move(session), std::move(opened->slot), opened->pane_number};
}

void RemotePaneRegistry::remove(model::PaneId pane) {
    targets_.erase(pane);
    if (const auto it = panes_.find(pane); it != panes_.end()) {
        it->second.session->close_pane(it->second.pane_number);
        panes_.erase(it);
    }
    prune();
}

void RemotePaneRegistry::prune() {
    // Sessions are compared by pointer, not by machine id, since a pane may still hold a session
    // that a newer one replaced. An unfinished session stays even without panes, and a finished
    // one stays while a pane can still ask for its status.
    std::erase_if(sessions_, [this](const auto& entry) {
        const std::shared_ptr<RemoteSession>& session = entry.second.session;
        const bool used = std::ranges::any_of(
            panes_, [&](const auto& registered) { return registered.second.session == session; });
        return !used && session->status().finished;
    });
}

// Answers true once per session: when it first is seen connected or in need of pairing, the
// pending mark is cleared. A pane whose session has been replaced gets false, so it can't use up
// the mark of the new session.
bool RemotePaneRegistry::take_links_reload(model::PaneId pane) {
    const auto registered = panes_.find(pane);
    if (registered == panes_.end()) {
        return false;
    }
    const auto entry = sessions_.find(registered->second.machine_id);
    if (entry == sessions_.end() || !entry->second.links_reload_pending ||
        entry->second.session != registered->second.session) {
        return false;
    }
    const SessionStatus status = entry->second.session->status();
    const bool needs_pairing =
        status.error && std::holds_alternative<LinkCheckError::NeedsPairing>(status.error->value);
    if (needs_pairing || status.phase.is<RemoteConnectionState::Connected>()) {
        entry->second.links_reload_pending = false;
        return true;
    }
    return false;
}

void RemotePaneRegistry::sync_machines(const std::vector<model::MachineInfo>& machines) {
    prune();
    for (auto& [machine_id, entry] : sessions_) {
        const auto listed = std::ranges::find_if(machines, [&](const model::MachineInfo& info) {
            return info.machine_id == machine_id;
        });
        // A machine missing from the list keeps its last state. An unknown state differs from both
        // true and false, so the first listing is sent on.
        if (listed == machines.end() || entry.online == listed->online) {
            continue;
        }
        entry.online = listed->online;
        entry.session->set_online(listed->online);
    }
}

void RemotePaneRegistry::set_target(model::PaneId pane, RemoteTarget target) {
    targets_.insert_or_assign(pane, std::move(target));
}

std::optional<RemoteTarget> RemotePaneRegistry::target(model::PaneId pane) const {
    const auto it = targets_.find(pane);
    if (it == targets_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void RemotePaneRegistry::close_all() {
    for (auto& [machine_id, entry] : sessions_) {
        entry.session->end();
    }
    // Panes may hold sessions that are no longer in `sessions_`. Ending a session twice does no
    // harm, as `end` merely queues a message.
    for (auto& [pane, registered] : panes_) {
        registered.session->end();
    }
    sessions_.clear();
    panes_.clear();
    targets_.clear();
}

std::expected<std::shared_ptr<RemoteSession>, std::string>
start_remote_session(model::RemoteLink link, std::shared_ptr<model::CoreApi> core) {
    std::shared_ptr<RemoteConnector> connector = make_app_remote_connector();
    auto remote_dir = os::state_subfolder("remote");
    if (!remote_dir) {
        return std::unexpected(remote_dir.error());
    }
    auto core_dir = os::state_subfolder("core");
    if (!core_dir) {
        return std::unexpected(core_dir.error());
    }
    std::string client_name = os::computer_name();
    std::filesystem::path links_path = *remote_dir / "links.json";
    return RemoteSession::start(RemoteSessionSettings{
        .link = std::move(link),
        .identity_dir = *remote_dir,
        .tickets_dir = *core_dir / "tickets",
        .client_name = std::move(client_name),
        .links_path = std::move(links_path),
        .core = std::move(core),
        .connector = std::move(connector),
        .time_scale = 1,
    });
}

// Tells whether the account moved away from the remembered machine. Starting with none, signing in
// as A gives false, then B gives true, signing out gives true and signing out again gives false.
// Other account states change nothing.
bool track_signed_in_machine(std::optional<std::string>& remembered,
                             const model::AccountState& state) {
    if (const auto* logged_in = state.get<model::AccountState::LoggedIn>()) {
        const bool changed = remembered.has_value() && *remembered != logged_in->machine_id;
        remembered = logged_in->machine_id;
        return changed;
    }
    if (state.is<model::AccountState::LoggedOut>()) {
        const bool changed = remembered.has_value();
        remembered.reset();
        return changed;
    }
    return false;
}

// The empty terminal id keeps the old terminal out of the new pane's spec; the target that goes
// with it asks for a new one. Gives nothing for a pane that is missing or not remote.
std::optional<std::pair<model::PaneSpec, RemoteTarget>> new_terminal_spec(const model::Tabs& tabs,
                                                                          model::PaneId pane) {
    const model::PaneSpec* spec = tabs.pane_spec(pane);
    if (spec == nullptr || spec->remote() == nullptr) {
        return std::nullopt;
    }
    return std::pair{model::PaneSpec{model::PaneSpec::Remote{spec->remote()->machine, ""}},
                     RemoteTarget{RemoteTarget::New{}}};
}

} // namespace korvan::app
