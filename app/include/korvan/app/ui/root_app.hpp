#pragma once

// The application start: the language of the run, the core client and the `Services` global
// every view reads, and the main window with its root view.

#include <korvan/app/ui/term_services.hpp>
#include <korvan/model/core_api.hpp>
#include <korvan/model/ui_text.hpp>
#include <korvan/ui/app.hpp>
#include <korvan/ui/window.hpp>

#include <cstddef>
#include <memory>
#include <span>

namespace korvan::app {

// KORVAN_LANG, else the system's interface language.
model::Language language_from_env();

// 1200 x 760, centred, at least 720 x 420, titled "Korvan", without the system title bar.
ui::WindowOptions main_window_options();

class RootView;

struct MainWindow {
    ui::Window& window;
    ui::Entity<RootView> root;
};

// Opens the main window with a new root view and gives the focus to its pane or overlay. Needs
// `Services`.
MainWindow open_main_window(ui::App& app);

// Registers the fonts with the text system; a refusal is one diagnostic line on standard error
// ("korvan: failed to register the embedded fonts: " and the causes), and start-up goes on with
// the system's fonts.
void register_fonts(ui::App& app, std::span<const std::span<const std::byte>> fonts);

// The start closure of the application: fonts, language, device information, core client,
// `Services`, the main window, and quitting when the last window has closed.
void launch_app(ui::App& app);

} // namespace korvan::app
