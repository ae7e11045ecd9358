/*
 * Creates terminal views as entities in local, held or remote form, and answers small questions
 * about them, so the root view need not reach into their fields. The queries read the entity's
 * current state and keep nothing here.
 */
#include "term_bridge.hpp"

#include <korvan/app/ui/root_view.hpp>

namespace korvan::app::root_detail {

ui::Entity<TermView> new_local_view(ui::Window& window, ui::App& app) {
    std::vector<std::string> extra;
    // The pane options are an optional global; without them the shell gets no extra arguments.
    if (const PaneHostOptions* options = app.try_global<PaneHostOptions>()) {
        extra = options->shell_extra_args;
    }
    return app.new_entity<TermView>(
        [&](ui::Context<TermView>& cx) { return TermView::create_local(window, cx, extra); });
}

ui::Entity<TermView> new_held_view(ui::Window& window, ui::App& app) {
    return app.new_entity<TermView>([&](ui::Context<TermView>& cx) {
        TermView view = TermView::create(window, cx);
        // Set before the view becomes an entity, so nobody can observe it as not held.
        view.held = true;
        return view;
    });
}

ui::Entity<TermView> new_remote_view(RemoteOpenResult opened,
                                     ui::Receiver<RemotePaneUpdate> updates, ui::Window& window,
                                     ui::App& app) {
    return app.new_entity<TermView>([&](ui::Context<TermView>& cx) {
        return TermView::create_remote(std::move(opened), std::move(updates), window, cx);
    });
}

ui::FocusHandle view_focus(const ui::Entity<TermView>& view, ui::App& app) {
    return view.read(app).focus_handle;
}

// Reports that a selection exists, not that it contains text.
bool view_has_selection(const ui::Entity<TermView>& view, ui::App& app) {
    return view.read(app).selection.has_value();
}

// True while an input method has unfinished text in the view.
bool view_composing(const ui::Entity<TermView>& view, ui::App& app) {
    return view.read(app).preedit.has_value();
}

void view_clipboard(const ui::Entity<TermView>& view, model::UiCommand command, ui::Window&,
                    ui::App& app) {
    term_view_clipboard_listener(view, command, app);
}

} // namespace korvan::app::root_detail
