/*
 * Starts the desktop program: it registers the embedded fonts, picks the language, creates the
 * core, publishes both as one global and opens the main window. The global has to be set before
 * the window is opened, because the root view reads its language from there when it draws.
 */
#include <korvan/app/ui/assets.hpp>
#include <korvan/app/ui/root_app.hpp>
#include <korvan/app/ui/root_view.hpp>
#include <korvan/base/result.hpp>
#include <korvan/core/core_service.hpp>
#include <korvan/model/core_client.hpp>
#include <korvan/os/environment.hpp>
#include <korvan/os/system_info.hpp>
#include <korvan/ui/text.hpp>

namespace korvan::app {

// The variable is passed on as none when it is unset, so resolve_language can tell that from a
// given value. The system's language id goes along in both cases.
model::Language language_from_env() {
    const auto value = os::env_text("KORVAN_LANG");
    return model::resolve_language(value ? std::optional<std::string_view>(*value) : std::nullopt,
                                   os::ui_language_id());
}

ui::WindowOptions main_window_options() {
    ui::WindowOptions options;
    options.title = "Korvan";
    options.size = {1200, 760};
    options.min_size = ui::Size{720, 420};
    options.centered = true;
    options.frameless = true;
    options.app_id = "app.korvan.Desktop";
    return options;
}

// The root handle is declared outside because the builder callback fills it while the window
// opens.
MainWindow open_main_window(ui::App& app) {
    ui::Entity<RootView> root;
    ui::Window& window =
        ui::Window::open(app, main_window_options(), [&root](ui::Window& w, ui::App& a) {
            root = a.new_entity<RootView>(
                [&](ui::Context<RootView>& cx) { return RootView::create(w, cx); });
            return ui::AnyView(root);
        });
    // Focus is set after the window has opened, since it needs both the window and the finished
    // view.
    root.update(app,
                [&](RootView& view, ui::Context<RootView>& cx) { view.focus_current(window, cx); });
    return MainWindow{window, root};
}

void register_fonts(ui::App& app, std::span<const std::span<const std::byte>> fonts) {
    // A failure is only reported; the start goes on without these fonts.
    if (auto registered = app.text_system().add_fonts(fonts); !registered) {
        base::diagnostic("failed to register the embedded fonts: " +
                         registered.error().to_string());
    }
}

void launch_app(ui::App& app) {
    const auto fonts = embedded_fonts();
    register_fonts(app, fonts);
    const model::Language language = language_from_env();
    const std::string os_version = os::os_version();
    const std::string device_name = os::computer_name();
    std::shared_ptr<model::CoreApi> core = model::ConfiguredCore::create(
        std::make_unique<core::CoreService>(), os_version, device_name);
    app.set_global(Services{std::move(core), language});
    open_main_window(app).window.activate();
}

} // namespace korvan::app
