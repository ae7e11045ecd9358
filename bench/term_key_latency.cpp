// Key to paint: key presses posted to a shown (offscreen) window as the window system hands them
// over, into a focused pane running `cat`, each timed until the frame that shows its echo (the
// cursor one cell on) is painted. Once with a quiet neighbour pane, once while it runs `yes`.
// Prints the median, the 95th percentile and the worst of each.
//   term_key_latency [--keys=N]

#include "term_bench.hpp"

#include <QKeyEvent>
#include <QWindow>

#include <cstdio>
#include <cstring>

using namespace korvan;
using namespace std::chrono_literals;

namespace {

struct Figures {
    double median = 0;
    double p95 = 0;
    double worst = 0;
    std::size_t missed = 0;
};

Figures measure(const bench::PaneWindow& panes, int keys) {
    std::vector<double> times;
    std::optional<model::GridPoint> before;
    std::optional<bench::Clock::time_point> sent;
    std::optional<bench::Clock::time_point> painted;
    panes.set_on_paint([&] {
        if (!sent || painted) {
            return;
        }
        const auto& layout = panes.view(0).layout;
        if (layout && layout->cursor != before) {
            painted = bench::Clock::now();
        }
    });
    Figures figures;
    for (int i = 0; i < keys; ++i) {
        if (i % 50 == 0) {
            // A fresh line at the start and now and then, unmeasured, so the echo never wraps:
            // a character typed into the last column leaves the cursor where it was.
            QCoreApplication::postEvent(
                panes.window->native(),
                new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r"));
            bench::run_until([] { return false; }, 60ms);
        }
        bench::run_until([] { return false; }, 20ms);
        before = panes.view(0).layout->cursor;
        painted.reset();
        const char letter = static_cast<char>('a' + i % 26);
        sent = bench::Clock::now();
        QCoreApplication::postEvent(panes.window->native(),
                                    new QKeyEvent(QEvent::KeyPress, Qt::Key_A + i % 26,
                                                  Qt::NoModifier, QString(QChar(letter))));
        if (bench::run_until([&] { return painted.has_value(); }, 1000ms)) {
            times.push_back(bench::ms(*painted - *sent));
        } else {
            ++figures.missed;
        }
        sent.reset();
    }
    panes.set_on_paint(nullptr);
    if (times.empty()) {
        return figures;
    }
    std::sort(times.begin(), times.end());
    figures.median = times[times.size() / 2];
    figures.p95 = times[std::min(times.size() - 1, times.size() * 95 / 100)];
    figures.worst = times.back();
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    int keys = 200;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--keys=", 7) == 0) {
            keys = std::atoi(argv[i] + 7);
        }
    }
    bench::bench_app();
    const bench::PaneWindow panes = bench::open_shells(2, {1200, 700});
    panes.write(0, "exec cat\r");
    bench::run_until([] { return false; }, 300ms);
    panes.window->focus(panes.view(0).focus_handle);
    bench::run_until([] { return false; }, 100ms);

    std::printf("%-22s %9s %9s %9s %7s\n", "key to paint (ms)", "median", "p95", "worst", "missed");
    const Figures quiet = measure(panes, keys);
    std::printf("%-22s %9.2f %9.2f %9.2f %7zu\n", "quiet", quiet.median, quiet.p95, quiet.worst,
                quiet.missed);
    std::fflush(stdout);
    panes.write(1, "exec yes\r");
    bench::run_until([] { return false; }, 500ms);
    const Figures flooded = measure(panes, keys);
    std::printf("%-22s %9.2f %9.2f %9.2f %7zu\n", "neighbour runs yes", flooded.median, flooded.p95,
                flooded.worst, flooded.missed);
    std::printf("goals: median under 2 ms quiet, under 50 ms beside a flood\n");
    return 0;
}
