#include <korvan/app/ui/root_remote.hpp>

namespace korvan::app {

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

void RemotePaneRegistry::remove(model::PaneId pane) {
    targets_.erase(pane);
}

bool RemotePaneRegistry::status(model::PaneId) {
    return false;
}

void RemotePaneRegistry::retain(const std::vector<model::MachineInfo>&) {}

void RemotePaneRegistry::stop_all() {
    targets_.clear();
}

PaneUpdateHook pane_host_channel_hook(ui::Sender<RemotePaneUpdate> sender) {
    return std::make_shared<const std::function<bool(RemotePaneUpdate)>>(
        [sender = std::move(sender)](RemotePaneUpdate update) mutable {
            return sender.send(std::move(update));
        });
}

RemoteOpenResult RemotePaneRegistry::open(model::PaneId, const std::string&, const std::string&,
                                          const model::RemoteLink* link, std::optional<bool>,
                                          PaneUpdateHook) {
    if (link == nullptr) {
        return std::unexpected(model::RemotePaneError::NoLink{});
    }
    return std::unexpected(
        model::RemotePaneError::Failed{"remote terminals are not available in this build"});
}

bool track_signed_in_machine(std::optional<std::string>& stored, const model::AccountState& state) {
    if (const auto* logged_in = state.get<model::AccountState::LoggedIn>()) {
        const bool changed = stored.has_value() && *stored != logged_in->machine_id;
        stored = logged_in->machine_id;
        return changed;
    }
    if (state.is<model::AccountState::LoggedOut>()) {
        const bool changed = stored.has_value();
        stored.reset();
        return changed;
    }
    return false;
}

} // namespace korvan::app
