// Throughput of the whole program: a shown (offscreen) window with one shell pane that `cat`s a
// file of each generated corpus, timed from the command until the title the shell sets after
// `cat` ends is seen; beside it the engine alone on the same bytes, in this process, in 64 KiB
// chunks at the pane's grid and history budget. Also prints the worst lateness of a 10 ms UI
// timer during each flood, the frames painted per second and how busy the UI thread was (near
// 100% the window is what holds the flood back; well below it, the supply of output is).
//   term_throughput [--mib=N] [--seed=N]

#include "term_bench.hpp"

#include <korvan/vt/terminal.hpp>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <unistd.h>

using namespace korvan;
using namespace std::chrono_literals;

namespace {

double engine_mib_per_second(const std::string& bytes, std::uint16_t cols, std::uint16_t rows) {
    auto terminal = vt::Terminal::create(cols, rows, 10 * 1024 * 1024, {});
    if (!terminal) {
        return 0;
    }
    const auto start = bench::Clock::now();
    for (std::size_t at = 0; at < bytes.size(); at += 64 * 1024) {
        terminal->write(std::string_view(bytes).substr(at, 64 * 1024));
    }
    const double seconds = bench::ms(bench::Clock::now() - start) / 1000;
    return static_cast<double>(bytes.size()) / (1024.0 * 1024.0) / seconds;
}

// CPU time of the calling thread.
double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t mib = 32;
    std::uint32_t seed = 12345;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--mib=", 6) == 0) {
            mib = std::strtoul(argv[i] + 6, nullptr, 10);
        } else if (std::strncmp(argv[i], "--seed=", 7) == 0) {
            seed = static_cast<std::uint32_t>(std::strtoul(argv[i] + 7, nullptr, 10));
        }
    }
    bench::bench_app();
    const bench::PaneWindow panes = bench::open_shells(1, {1200, 800});
    const app::TerminalLayout grid = *panes.view(0).layout;
    char folder[] = "/tmp/korvan-bench-corpora-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        return 1;
    }
    bench::LatenessProbe probe;

    std::printf("%u x %u pane, %zu MiB per corpus, seed %u\n", grid.cols, grid.rows, mib, seed);
    std::printf("%-14s %13s %13s %7s %12s %10s %8s\n", "corpus", "engine MiB/s", "window MiB/s",
                "ratio", "worst lag ms", "frames/s", "UI busy");
    int run = 0;
    for (const std::string& kind : bench::corpus_kinds()) {
        const std::string bytes = bench::corpus(kind, mib * 1024 * 1024, seed);
        const std::string path = std::string(folder) + "/" + kind;
        std::ofstream(path, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        const double engine = engine_mib_per_second(bytes, grid.cols, grid.rows);

        const std::string marker = fmt::format("korvan-bench-done-{}", ++run);
        const std::uint64_t frames_before = panes.window->frame_count();
        probe.start();
        const double cpu_before = thread_cpu_seconds();
        const auto start = bench::Clock::now();
        panes.write(0, fmt::format("cat {}; printf '\\033]2;{}\\007'\r", path, marker));
        const bool done = bench::run_until(
            [&] {
                return panes.update_view(0, [](app::TermView& v, ui::Context<app::TermView>&) {
                    return v.terminal_title();
                }) == marker;
            },
            300s);
        const double seconds = bench::ms(bench::Clock::now() - start) / 1000;
        const double busy = (thread_cpu_seconds() - cpu_before) / seconds;
        const double window = static_cast<double>(bytes.size()) / (1024.0 * 1024.0) / seconds;
        const double fps =
            static_cast<double>(panes.window->frame_count() - frames_before) / seconds;
        std::printf("%-14s %13.1f %13.1f %6.0f%% %12.1f %10.1f %7.0f%%%s\n", kind.c_str(), engine,
                    window, 100 * window / engine, probe.worst_ms(), fps, 100 * busy,
                    done ? "" : "  (timed out)");
        std::fflush(stdout);
        ::unlink(path.c_str());
        panes.write(0, "clear\r");
        bench::run_until([] { return false; }, 300ms);
    }
    ::rmdir(folder);
    return 0;
}
