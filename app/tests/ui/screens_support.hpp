/*
 * Gives each screen test an app whose services use a scripted core, plus helpers that act on a
 * window as a user would. Keys and mouse events go straight to the window, and the helpers redraw
 * around them, so lookups by element id see the current state. Results that arrive later are
 * awaited with run_until, while settle gives unwanted ones time to show up. GatedCore can be put
 * in front of the scripted core to stop one method midway.
 */
#pragma once

// What the screens' tests share: one application per test, the services record, a scripted core
// and turning the event loop until something has happened.

#include "support.hpp"

#include <korvan/app/ui/assets.hpp>
#include <korvan/app/ui/term_services.hpp>
#include <korvan/model/scripted_core.hpp>
#include <korvan/test/test_folder.hpp>
#include <korvan/ui/app.hpp>
#include <korvan/ui/window.hpp>

#include <QImage>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvan::app::testing {

using model::Json;

inline model::CoreErr core_err(std::string code, std::string message) {
    return model::CoreErr(std::move(code), std::move(message));
}

// The methods the scripted core has seen, in order.
inline std::vector<std::string> methods(const model::ScriptedCore& core) {
    std::vector<std::string> names;
    for (const auto& call : core.calls()) {
        names.push_back(call.method);
    }
    return names;
}

inline std::size_t count_calls(const model::ScriptedCore& core, std::string_view method) {
    // Kept in a local so that begin() and end() belong to the same container.
    const auto calls = core.calls();
    return static_cast<std::size_t>(std::count_if(
        calls.begin(), calls.end(), [&](const auto& call) { return call.method == method; }));
}

inline Json machine_json(std::string id, std::string name, std::string platform, bool online,
                         std::int64_t last_seen, bool is_this) {
    return Json{{"machine_id", id},
                {"name", name},
                {"platform", platform},
                {"online", online},
                {"last_seen_unix", last_seen},
                {"fingerprint", ""},
                {"is_this_machine", is_this}};
}

inline Json machines_reply(std::vector<Json> machines) {
    // Starting from an array makes an empty vector give an empty list rather than null.
    Json list = Json::array();
    for (auto& machine : machines) {
        list.push_back(std::move(machine));
    }
    return Json{{"machines", list}};
}

// Holds the calls of one method until released, to see what the screens show while a call runs.
class GatedCore final : public model::CoreApi {
public:
    explicit GatedCore(std::shared_ptr<model::ScriptedCore> inner) : inner_(std::move(inner)) {}
    ~GatedCore() override { release(); }

    // Holds one method at a time: a second call replaces the first name. It wakes no waiting call;
    // release() does that.
    void hold(std::string method) {
        std::lock_guard lock(mutex_);
        held_ = std::move(method);
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_.clear();
        }
        // Notified after the lock is dropped, so a woken call can take the mutex at once.
        released_.notify_all();
    }
    std::expected<Json, model::CoreErr> call(std::string_view method, Json params) override {
        {
            std::unique_lock lock(mutex_);
            // Blocks the calling thread, so a held method must not be called on the thread that is
            // to release it.
            released_.wait(lock, [&] { return held_.empty() || held_ != method; });
        }
        // The mutex is free again here, so a slow inner call does not block hold() or release().
        return inner_->call(method, std::move(params));
    }

private:
    std::shared_ptr<model::ScriptedCore> inner_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::string held_;
};

inline ui::App::Options app_options() {
    ui::App::Options options;
    options.assets = std::make_shared<Assets>();
    // Closing a window must not end the app while a test still turns its loop.
    options.quit_on_last_window_closed = false;
    return options;
}

class ScreensTest : public ::testing::Test {
protected:
    ScreensTest() : app(app_options()) {
        // Done in the body because `core` is declared after `app` and does not exist yet when
        // `app` is built. The pointer is shared, so replies scripted later reach the services too.
        app.set_global(Services{core, model::Language::En});
        // A static, so the fonts are added once per process, through the first test's app. Later
        // tests check the stored result again, and a failure therefore shows in each of them.
        static const bool fonts_registered = [this] {
            return app.text_system().add_fonts(embedded_fonts()).has_value();
        }();
        EXPECT_TRUE(fonts_registered);
    }

    bool run_until(const std::function<bool()>& done, int timeout_ms = 3000) {
        return ui::testing::run_until(done, timeout_ms);
    }
    // Lets queued tasks and effects run for a moment.
    void settle(int ms = 50) {
        (void)ui::testing::run_until([] { return false; }, ms);
    }

    template <class Build>
    void open_window(ui::Size size, Build build) {
        ui::WindowOptions options;
        options.size = size;
        window = &ui::Window::open(app, options, build);
        // Draws once, so that element bounds exist before the first lookup.
        frame();
    }
    void frame() { (void)window->render_to_image(); }
    // Saves the frame as `name` in this test's own folder, for a look while debugging.
    void save_png(const std::string& name) {
        // A relative name lands in png_folder; joining an absolute one gives that path itself.
        const std::string path = (png_folder / name).string();
        EXPECT_TRUE(window->render_to_image().save(QString::fromStdString(path))) << path;
    }

    // Answers whether a listener took the key.
    bool press(std::string key, bool shift = false) {
        ui::Keystroke stroke;
        stroke.key = std::move(key);
        stroke.modifiers.shift = shift;
        const bool taken = window->dispatch_key(ui::KeyDownEvent{stroke, false});
        frame();
        return taken;
    }
    void type(std::string_view text) {
        // Sends one stroke per byte, so use ASCII text: a letter of two bytes in UTF-8 would
        // arrive as two broken strokes.
        for (char c : text) {
            ui::Keystroke stroke;
            stroke.key = std::string(1, c);
            stroke.key_char = std::string(1, c);
            window->dispatch_key(ui::KeyDownEvent{stroke, false});
        }
        frame();
    }
    void press_at(ui::Point at) {
        ui::MouseDownEvent down;
        down.position = at;
        // Press and release go out with no frame between them, so both meet the layout of the same
        // drawing.
        window->dispatch_mouse(down);
        ui::MouseUpEvent up;
        up.position = at;
        window->dispatch_mouse(up);
        frame();
    }
    // Clicks the middle of the element drawn with the id in the last frame.
    bool click(const ui::ElementId& id) {
        frame();
        const auto bounds = window->element_bounds(id);
        // False means that the element is not drawn. True says only that the press was sent, not
        // that anything reacted: a click on the disabled sign-in button returns true as well.
        if (!bounds) {
            return false;
        }
        press_at(ui::Point{bounds->origin.x + bounds->size.width / 2,
                           bounds->origin.y + bounds->size.height / 2});
        return true;
    }
    bool drawn(const ui::ElementId& id) {
        frame();
        return window->element_bounds(id).has_value();
    }

    ui::App app;
    korvan::test::TestFolder png_folder; // this test's own frames
    ui::Window* window = nullptr;
    std::shared_ptr<model::ScriptedCore> core = std::make_shared<model::ScriptedCore>();
};

} // namespace korvan::app::testing
