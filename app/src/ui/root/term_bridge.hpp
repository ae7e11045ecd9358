#pragma once

// The few things the root view asks of a terminal view, in one place.

#include <korvan/app/ui/term_view.hpp>
#include <korvan/model/remote_pane_error.hpp>
#include <korvan/model/shortcuts.hpp>

#include <expected>
#include <optional>
#include <string>

namespace korvan::app::root_detail {

ui::Entity<TermView> new_local_view(ui::Window& window, ui::App& app);
// A view without a shell, waiting for a key to retry.
ui::Entity<TermView> new_held_view(ui::Window& window, ui::App& app);
ui::Entity<TermView> new_remote_view(RemoteOpenResult opened,
                                     ui::Receiver<RemotePaneUpdate> updates, ui::Window& window,
                                     ui::App& app);

ui::FocusHandle view_focus(const ui::Entity<TermView>& view, ui::App& app);
bool view_has_selection(const ui::Entity<TermView>& view, ui::App& app);
bool view_composing(const ui::Entity<TermView>& view, ui::App& app);
void view_clipboard(const ui::Entity<TermView>& view, model::UiCommand command, ui::Window& window,
                    ui::App& app);

} // namespace korvan::app::root_detail
