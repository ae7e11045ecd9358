#pragma once

// What the terminal window benchmarks share: an offscreen application with the test font and a
// temporary HOME, a shown window of terminal panes side by side with a hook that runs when a frame
// is painted, a timer that measures how late the UI thread lets it fire, and generated corpora.

#include "corpus.hpp"
#include "font_files.hpp"

#include <korvan/app/local_pty.hpp>
#include <korvan/app/ui/term_element.hpp>
#include <korvan/app/ui/term_services.hpp>
#include <korvan/app/ui/term_view.hpp>
#include <korvan/ui/div.hpp>
#include <korvan/ui/window.hpp>

#include <QCoreApplication>
#include <QTimer>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvan::bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The application, made once: offscreen unless a platform is named, the test font, the
// services the views read, and a fresh HOME so no user start-up file runs.
inline ui::App& bench_app() {
    static ui::App* instance = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        char home[] = "/tmp/korvan-bench-home-XXXXXX";
        if (::mkdtemp(home) != nullptr) {
            ::setenv("HOME", home, 1);
        }
        ::unsetenv("KORVAN_SHELL");
        auto* made = new ui::App(ui::App::Options{nullptr, false});
        const auto fonts = ui::testing::mono_font_files();
        if (!made->text_system().add_fonts(fonts)) {
            fmt::print(stderr, "JetBrains Mono could not be registered\n");
        }
        made->set_global(app::Services{nullptr, model::Language::En});
        return made;
    }();
    return *instance;
}

// Terminal panes side by side; `on_paint` runs in each frame's paint, after the panes painted.
struct Panes {
    std::vector<ui::Entity<app::TermView>> views;
    std::function<void()> on_paint;

    ui::AnyElement render(ui::Window&, ui::Context<Panes>&) {
        std::vector<ui::AnyElement> columns;
        for (const auto& view : views) {
            columns.push_back(ui::div().flex_1().min_w(ui::px(0)).h_full().child(view));
        }
        columns.push_back(ui::div().absolute().size(ui::px(1)).child(
            ui::canvas(nullptr, [hook = on_paint](ui::Bounds, const std::shared_ptr<void>&,
                                                  ui::Window&, ui::App&) {
                if (hook) {
                    hook();
                }
            })));
        return ui::div().relative_position().size_full().flex().children(std::move(columns));
    }
};

struct PaneWindow {
    ui::Window* window = nullptr;
    ui::Entity<Panes> panes;

    const app::TermView& view(std::size_t i) const {
        return panes.read(bench_app()).views.at(i).read(bench_app());
    }
    template <class F>
    decltype(auto) update_view(std::size_t i, F&& f) const {
        return panes.read(bench_app()).views.at(i).update(bench_app(), std::forward<F>(f));
    }
    void write(std::size_t i, std::string_view bytes) const {
        update_view(i, [&](app::TermView& v, ui::Context<app::TermView>&) {
            return v.backend.write(bytes);
        });
    }
    void set_on_paint(std::function<void()> hook) const {
        panes.update(bench_app(), [&](Panes& p, ui::Context<Panes>& cx) {
            p.on_paint = std::move(hook);
            cx.notify();
        });
    }
    std::string screen(std::size_t i) const {
        std::string text;
        for (const std::string& row : view(i).row_texts) {
            text += row;
            text += '\n';
        }
        return text;
    }
};

// Turns the event loop until `done` holds or `timeout` passes. The loop sleeps while no event
// is due, as the application's own does: one that polls without pause would spend the UI
// thread's time, and a core, on nothing. A 1 ms tick makes sure `done` is looked at.
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.start(1);
    const auto end = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A shown window of `count` self-test shells, each at its prompt.
inline PaneWindow open_shells(std::size_t count, ui::Size size) {
    ui::App& app = bench_app();
    PaneWindow out;
    ui::WindowOptions options;
    options.size = size;
    out.window = &ui::Window::open(app, options, [&](ui::Window& w, ui::App& a) {
        out.panes = a.new_entity<Panes>([&](ui::Context<Panes>&) {
            Panes made;
            for (std::size_t i = 0; i < count; ++i) {
                made.views.push_back(
                    a.new_entity<app::TermView>([&](ui::Context<app::TermView>& cx) {
                        return app::TermView::create_local(
                            w, cx, app::powershell_extra_args(app::shell_spec_from_env().program));
                    }));
            }
            return made;
        });
        return ui::AnyView(out.panes);
    });
    const bool ready = run_until(
        [&] {
            for (std::size_t i = 0; i < count; ++i) {
                if (out.screen(i).find("PS ") == std::string::npos) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(10));
    if (!ready) {
        fmt::print(stderr, "the shells did not start\n");
        std::exit(1);
    }
    return out;
}

// A 10 ms timer and the worst lateness of its ticks since the last reset.
class LatenessProbe {
public:
    LatenessProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            worst_ = std::max(worst_, now - last_ - std::chrono::milliseconds(10));
            last_ = now;
        });
    }
    void start() {
        worst_ = {};
        last_ = Clock::now();
        timer_.start(10);
    }
    double worst_ms() const { return ms(worst_); }

private:
    QTimer timer_;
    Clock::time_point last_;
    Clock::duration worst_{};
};

inline const std::vector<std::string>& corpus_kinds() {
    static const std::vector<std::string> kinds = {"ascii", "unicode", "sgr", "region_scroll"};
    return kinds;
}

} // namespace korvan::bench
