#include <korvan/app/ui/root_remote.hpp>

#include <chrono>
#include <thread>

namespace korvan::app {

PaneUpdateHook pane_host_channel_hook(ui::Sender<RemotePaneUpdate> sender, std::size_t backlog) {
    return std::make_shared<const std::function<bool(RemotePaneUpdate)>>(
        [sender = std::move(sender), backlog](RemotePaneUpdate update) mutable {
            const bool data = update.get<RemotePaneUpdate::Output>() != nullptr ||
                              update.get<RemotePaneUpdate::Replay>() != nullptr;
            // A gone view empties the queue, which ends the wait; the send then reports it.
            while (data && sender.queued() >= backlog) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return sender.send(std::move(update));
        });
}

} // namespace korvan::app
