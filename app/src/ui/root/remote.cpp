#include <korvan/app/ui/root_remote.hpp>

namespace korvan::app {

PaneUpdateHook pane_host_channel_hook(ui::Sender<RemotePaneUpdate> sender) {
    return std::make_shared<const std::function<bool(RemotePaneUpdate)>>(
        [sender = std::move(sender)](RemotePaneUpdate update) mutable {
            return sender.send(std::move(update));
        });
}

} // namespace korvan::app
