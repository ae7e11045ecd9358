#pragma once

// A main window with its root view over real shells, for the root view's tests: the self-test
// start-up file instead of the user's, a temporary home and state folder, a scripted core, and
// helpers that press keys, click elements and wait for the shells.

#include "scoped_environment.hpp"
#include "support.hpp"

#include <korvan/app/local_pty.hpp>
#include <korvan/app/ui/assets.hpp>
#include <korvan/app/ui/root_app.hpp>
#include <korvan/app/ui/root_view.hpp>
#include <korvan/model/scripted_core.hpp>
#include <korvan/test/test_folder.hpp>

#include <QImage>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvan::app::testing {

struct RootHarness {
    explicit RootHarness(model::Language language = model::Language::En,
                         std::optional<std::string> shell = std::nullopt,
                         model::Json version_reply = model::Json{{"status", "ok"}},
                         std::optional<std::string> computer_name = "  test-pc ") {
        environment.set("HOME", folder.text());
        environment.set("USERPROFILE", std::nullopt);
        environment.set("LOCALAPPDATA", folder.text() + "/appdata");
        environment.set("COMPUTERNAME", computer_name);
        environment.set("KORVAN_SHELL", shell);
        core->reply("version.check", std::move(version_reply));
        // Signed out: the account's first listing ends the flow without retries.
        core->reply("machines.list",
                    std::unexpected(model::CoreErr("not_logged_in", "not signed in")));
        app = std::make_unique<ui::App>(ui::App::Options{std::make_shared<Assets>(), false});
        const auto fonts = embedded_fonts();
        (void)app->text_system().add_fonts(fonts);
        app->set_global(Services{core, language});
        app->set_global(PaneHostOptions{powershell_extra_args(shell_spec_from_env().program)});
        MainWindow main = open_main_window(*app);
        window = &main.window;
        root = main.root;
        frame();
        // The account's start-up calls have answered, so that nothing overwrites what a test sets.
        EXPECT_TRUE(wait_for([&] {
            const AccountService& service = view().account.read(*app);
            return service.update_checked && service.state().is<model::AccountState::LoggedOut>();
        }));
    }
    ~RootHarness() {
        if (window != nullptr) {
            window->close();
        }
        root = {};
        app.reset();
    }

    const RootView& view() const { return root.read(*app); }

    // Ends the application as the program does once its window has closed: the closing is
    // handled, then the root view and the application go.
    void end_app() {
        QCoreApplication::processEvents();
        window = nullptr;
        root = {};
        app.reset();
    }

    template <class F>
    void update(F f) {
        root.update(*app, [&](RootView& r, ui::Context<RootView>& cx) { f(r, *window, cx); });
        frame();
    }

    // Puts the account where its flow would have put it after some calls, and notifies.
    void set_account(model::AccountState state, std::vector<model::MachineInfo> machines = {}) {
        view().account.update(*app, [&](AccountService& service, ui::Context<AccountService>& cx) {
            service.flow.state = std::move(state);
            service.flow.machines = std::move(machines);
            cx.notify();
        });
        frame();
    }
    void set_update_status(model::UpdateStatus status) {
        view().account.update(*app, [&](AccountService& service, ui::Context<AccountService>& cx) {
            service.update_status = std::move(status);
            cx.notify();
        });
        frame();
    }

    // Draws a frame, so that the next input meets this state's hitboxes and listeners.
    void frame() {
        QCoreApplication::processEvents();
        window->render_to_image(image);
    }

    void press(std::string key, ui::Modifiers modifiers = {}) {
        window->dispatch_key(ui::KeyDownEvent{ui::Keystroke{modifiers, std::move(key), {}}});
        frame();
    }

    void click(const ui::ElementId& id) {
        const auto bounds = window->element_bounds(id);
        ASSERT_TRUE(bounds.has_value()) << id.to_string();
        const ui::Point at{bounds->origin.x + bounds->size.width / 2,
                           bounds->origin.y + bounds->size.height / 2};
        window->dispatch_mouse(ui::MouseMoveEvent{at, std::nullopt, {}});
        window->dispatch_mouse(ui::MouseDownEvent{ui::MouseButton::Left, at, {}, 1});
        window->dispatch_mouse(ui::MouseUpEvent{ui::MouseButton::Left, at, {}, 1});
        frame();
    }

    bool wait_for(const std::function<bool()>& done, int timeout_ms = 5000) {
        return ui::testing::run_until(
            [&] {
                window->render_to_image(image);
                return done();
            },
            timeout_ms);
    }

    // The keys of the views, and the model's panes, ascending.
    std::vector<model::PaneId> view_keys() const {
        std::vector<model::PaneId> keys;
        for (const auto& [pane, entry] : view().term_views) {
            keys.push_back(pane);
        }
        return keys;
    }

    bool pane_runs_shell(model::PaneId pane) {
        const auto it = view().term_views.find(pane);
        if (it == view().term_views.end()) {
            return false;
        }
        return it->second.view.update(*app, [](TermView& term, ui::Context<TermView>&) {
            LocalBackend* local = term.backend.local();
            return local != nullptr && !term.start_error &&
                   !child_has_exited(*local->host->child());
        });
    }

    // Whether the pane's last frame shows the self-test prompt.
    bool shows_prompt(model::PaneId pane) {
        const auto it = view().term_views.find(pane);
        if (it == view().term_views.end()) {
            return false;
        }
        const auto& rows = it->second.view.read(*app).row_texts;
        return std::ranges::any_of(
            rows, [](const std::string& row) { return row.find("PS ") != std::string::npos; });
    }

    korvan::test::TestFolder folder;
    korvan::test::ScopedEnvironment environment;
    std::shared_ptr<model::ScriptedCore> core = std::make_shared<model::ScriptedCore>();
    std::unique_ptr<ui::App> app;
    ui::Window* window = nullptr;
    ui::Entity<RootView> root;
    QImage image;
};

// A Mac of the signed-in account, online.
inline model::MachineInfo online_mac(std::string id, std::string name) {
    model::MachineInfo mac;
    mac.machine_id = std::move(id);
    mac.name = std::move(name);
    mac.platform = "macos";
    mac.online = true;
    return mac;
}

inline constexpr ui::Modifiers ctrl_shift{true, false, true, false};
inline constexpr ui::Modifiers alt_shift{false, true, true, false};
inline constexpr ui::Modifiers alt{false, true, false, false};

} // namespace korvan::app::testing
