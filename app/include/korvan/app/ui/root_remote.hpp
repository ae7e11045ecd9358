#pragma once

// What the root view uses of remote panes: the registry that shares one session per Mac among its
// panes, and the sink that carries a session's updates to a pane's view.

#include <korvan/app/remote/registry.hpp>
#include <korvan/app/ui/term_remote.hpp>
#include <korvan/ui/channel.hpp>

namespace korvan::app {

using PaneUpdateHook = PaneUpdateSink;

// How many updates may wait for a pane's view before a Mac's output waits for the view: a Mac
// that writes faster than the pane draws must not grow memory without limit.
inline constexpr std::size_t pane_update_backlog = 64;

// The sink over the sending end of a pane's update channel. Output and replayed screens wait
// while `backlog` updates are queued (the pump thread, and with it the attach stream, waits
// too); nothing is dropped. The session's own small updates never wait.
PaneUpdateHook pane_host_channel_hook(ui::Sender<RemotePaneUpdate> sender,
                                      std::size_t backlog = pane_update_backlog);

} // namespace korvan::app
