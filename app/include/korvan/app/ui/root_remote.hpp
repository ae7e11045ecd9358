#pragma once

// What the root view uses of remote panes: the registry that shares one session per Mac among its
// panes, and the sink that carries a session's updates to a pane's view.

#include <korvan/app/remote/registry.hpp>
#include <korvan/app/ui/term_remote.hpp>
#include <korvan/ui/channel.hpp>

namespace korvan::app {

using PaneUpdateHook = PaneUpdateSink;

// The sink over the sending end of a pane's update channel.
PaneUpdateHook pane_host_channel_hook(ui::Sender<RemotePaneUpdate> sender);

} // namespace korvan::app
