#pragma once

// A window whose root is one terminal view, for the terminal view's tests: a temporary HOME, the
// test font, the application's services, typing through the window's key dispatch and waiting
// for the screen.

#include "fonts.hpp"
#include "support.hpp"

#include <korvan/app/ui/term_element.hpp>
#include <korvan/app/ui/term_services.hpp>
#include <korvan/app/ui/term_view.hpp>
#include <korvan/test/test_folder.hpp>
#include <korvan/ui/window.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace korvan::app::testing {

// A fresh HOME for the shells the tests start, so no user file is read.
inline void use_temp_home() {
    static bool done = false;
    if (done) {
        return;
    }
    char folder[] = "/tmp/korvan-term-home-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    ::setenv("HOME", folder, 1);
    ::unsetenv("KORVAN_SHELL");
    done = true;
}

class TermWindow : public ::testing::Test {
protected:
    TermWindow() : app(ui::App::Options{nullptr, false}) {}

    void SetUp() override {
        use_temp_home();
        ui::testing::register_mono(app.text_system());
        app.set_global(Services{nullptr, model::Language::En});
    }

    // Opens the window with the view `make` builds, draws a frame and focuses the view.
    void open(std::function<TermView(ui::Window&, ui::Context<TermView>&)> make,
              ui::Size size = {640, 360}) {
        ui::WindowOptions options;
        options.size = size;
        window = &ui::Window::open(app, options, [&](ui::Window& w, ui::App& a) {
            view = a.new_entity<TermView>([&](ui::Context<TermView>& cx) { return make(w, cx); });
            return ui::AnyView(view);
        });
        subscription = view.update(app, [&](TermView&, ui::Context<TermView>& cx) {
            return cx.subscribe<TermViewEvent>(
                view, [this](TermView&, const ui::Entity<TermView>&, const TermViewEvent& event,
                             ui::Context<TermView>&) { events.push_back(event); });
        });
        frame();
        window->focus(read().focus_handle);
        frame();
    }

    // A view over the self-test shell (fixed prompt, no start-up files).
    void open_shell(ui::Size size = {640, 360}) {
        open(
            [](ui::Window& w, ui::Context<TermView>& cx) {
                return TermView::create_local(w, cx,
                                              powershell_extra_args(shell_spec_from_env().program));
            },
            size);
    }

    QImage frame() { return window->render_to_image(); }
    const TermView& read() { return view.read(app); }

    // The visible rows, wide-character halves left out, one line each.
    std::string screen() {
        std::string text;
        for (const std::string& row : read().row_texts) {
            for (const char c : row) {
                if (c != '\0') {
                    text += c;
                }
            }
            text += '\n';
        }
        return text;
    }

    bool wait_for_screen(const std::string& needle, int timeout_ms = 5000) {
        return ui::testing::run_until(
            [&] {
                frame();
                return screen().find(needle) != std::string::npos;
            },
            timeout_ms);
    }

    // The row and column of the first occurrence of `needle` on the screen.
    std::optional<model::GridPoint> find_on_screen(const std::string& needle) {
        const auto& rows = read().row_texts;
        for (std::size_t row = 0; row < rows.size(); ++row) {
            const auto at = rows[row].find(needle);
            if (at != std::string::npos) {
                return model::GridPoint{static_cast<std::uint16_t>(row),
                                        static_cast<std::uint16_t>(at)};
            }
        }
        return std::nullopt;
    }

    // The window position of the middle of a cell.
    ui::Point cell_centre(model::GridPoint cell) {
        const TerminalLayout& layout = *read().layout;
        return {layout.origin_x + (static_cast<float>(cell.col) + 0.5f) * layout.cell_width,
                layout.origin_y + (static_cast<float>(cell.row) + 0.5f) * layout.line_height};
    }

    bool key(std::string name, ui::Modifiers modifiers = {},
             std::optional<std::string> typed = std::nullopt) {
        ui::KeyDownEvent event;
        event.keystroke = ui::Keystroke{modifiers, std::move(name), std::move(typed)};
        return window->dispatch_key(event);
    }

    // Types `text` key by key, as a keyboard without an input method does.
    void type(std::string_view text) {
        for (const char c : text) {
            ui::Modifiers modifiers;
            std::string name(1, c);
            if (c == ' ') {
                name = "space";
            } else if (c >= 'A' && c <= 'Z') {
                modifiers.shift = true;
                name = std::string(1, static_cast<char>(c - 'A' + 'a'));
            }
            key(name, modifiers, std::string(1, c));
        }
    }

    void run_line(std::string_view command) {
        type(command);
        key("enter");
    }

    void mouse(const ui::MouseEvent& event) {
        window->dispatch_mouse(event);
        frame();
    }

    ui::App app;
    // Where a test saves its frames, for a look while debugging.
    korvan::test::TestFolder png_folder;
    ui::Window* window = nullptr;
    ui::Entity<TermView> view;
    ui::Subscription subscription;
    std::vector<TermViewEvent> events;
};

} // namespace korvan::app::testing
