// Floods must not freeze the window: three shell panes side by side in a shown (offscreen)
// window painted by its own event loop. One pane gets random bytes, another `yes`, for a few
// seconds, while a 10 ms timer measures how late the UI thread lets it fire and a key is typed
// into the third; both delays must stay under 100 ms.

#include "term_support.hpp"

#include <korvan/ui/div.hpp>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace korvan::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Panes {
    std::vector<ui::Entity<TermView>> views;

    ui::AnyElement render(ui::Window&, ui::Context<Panes>&) {
        std::vector<ui::AnyElement> columns;
        for (const ui::Entity<TermView>& view : views) {
            columns.push_back(ui::div().flex_1().min_w(ui::px(0)).h_full().child(view));
        }
        return ui::div().size_full().flex().children(std::move(columns));
    }
};

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

class TermFlood : public ::testing::Test {
protected:
    TermFlood() : app(ui::App::Options{nullptr, false}) {}

    void SetUp() override {
        testing::use_temp_home();
        ui::testing::register_mono(app.text_system());
        app.set_global(Services{nullptr, model::Language::En});
        ui::WindowOptions options;
        options.size = {1200, 400};
        window = &ui::Window::open(app, options, [&](ui::Window& w, ui::App& a) {
            panes = a.new_entity<Panes>([&](ui::Context<Panes>&) {
                Panes made;
                for (int i = 0; i < 3; ++i) {
                    made.views.push_back(a.new_entity<TermView>([&](ui::Context<TermView>& cx) {
                        return TermView::create_local(
                            w, cx, powershell_extra_args(shell_spec_from_env().program));
                    }));
                }
                return made;
            });
            return ui::AnyView(panes);
        });
    }

    const TermView& pane(int i) {
        return panes.read(app).views[static_cast<std::size_t>(i)].read(app);
    }

    std::string screen(int i) {
        std::string text;
        for (const std::string& row : pane(i).row_texts) {
            text += row;
            text += '\n';
        }
        return text;
    }

    void write(int i, std::string_view bytes) {
        panes.read(app).views[static_cast<std::size_t>(i)].update(
            app, [&](TermView& v, ui::Context<TermView>&) { v.backend.write(bytes); });
    }

    ui::App app;
    ui::Window* window = nullptr;
    ui::Entity<Panes> panes;
};

TEST_F(TermFlood, RandomBytesAndYesInTwoPanesLeaveTimersAndKeysOnTime) {
    // The window paints itself: no frame is drawn by the test.
    ASSERT_TRUE(ui::testing::run_until(
        [&] {
            return screen(0).find("PS ") != std::string::npos &&
                   screen(1).find("PS ") != std::string::npos &&
                   screen(2).find("PS ") != std::string::npos;
        },
        10000))
        << screen(0) << screen(1) << screen(2);
    window->focus(pane(2).focus_handle);

    // `exec`, so that replies to sequences in the random bytes never reach a shell as input.
    write(0, "exec timeout 4 cat /dev/urandom\r");
    write(1, "exec timeout 4 yes\r");

    const auto interval = 10ms;
    Clock::time_point last = Clock::now();
    Clock::duration worst{};
    int ticks = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        worst = std::max(worst, now - last - interval);
        last = now;
        ++ticks;
    });
    ticker.start(interval);

    // The key goes in once both floods are well under way.
    std::optional<Clock::time_point> key_sent;
    std::optional<Clock::duration> key_time;
    const auto start = Clock::now();
    const auto flood_end = start + 4500ms;
    while (Clock::now() < flood_end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (!key_sent && Clock::now() - start > 1500ms) {
            ui::KeyDownEvent event;
            event.keystroke = ui::Keystroke{{}, "x", std::string("x")};
            key_sent = Clock::now();
            window->dispatch_key(event);
        }
        // The echo is on screen once a painted frame's row texts hold it.
        if (key_sent && !key_time && screen(2).find("> x") != std::string::npos) {
            key_time = Clock::now() - *key_sent;
        }
    }
    ticker.stop();

    std::printf("flood: worst timer lateness %.1f ms over %d ticks; key echo painted after %.1f "
                "ms\n",
                milliseconds(worst), ticks, key_time ? milliseconds(*key_time) : -1.0);
    // Both floods ran: `yes` filled its history, the random pane no longer shows its prompt.
    const auto yes_history = panes.read(app).views[1].update(
        app, [](TermView& v, auto&) { return v.backend.core()->terminal().scrollbar(); });
    ASSERT_TRUE(yes_history);
    EXPECT_GT(yes_history->total, 1000u) << screen(1);
    EXPECT_EQ(screen(0).find("exec timeout"), std::string::npos) << screen(0);

    ASSERT_TRUE(key_time) << screen(2);
    EXPECT_LT(milliseconds(*key_time), 100.0);
    EXPECT_LT(milliseconds(worst), 100.0);
    EXPECT_GT(ticks, 100);
}

} // namespace
} // namespace korvan::app
