// Throughput of the whole program: a shown (offscreen) window with one shell pane that `cat`s a
// file of each generated corpus, timed from the command until the title the shell sets after
// `cat` ends is seen. Beside it, in the same run: the engine alone on the same bytes, in this
// process, in 64 KiB chunks at the pane's grid and history budget; and the pseudo-terminal
// alone, a shell started as the pane's is (so with the termios it keeps for its commands) that
// `cat`s the same file to a thread reading 64 KiB at a time and discarding it. The kernel's
// output processing (each line feed becomes CR LF) costs per line, so for corpora of short lines
// the pseudo-terminal, not the window, sets the pace; the window is measured against the lower
// of the two as well. That figure is a rate, not a hard bound: it moves with how the scheduler
// places reader, writer and the kernel's worker, and a reader that takes larger reads can beat
// it. Also prints the worst lateness of a 10 ms UI timer during each flood, the frames painted
// per second, how busy the UI thread was (near 100% the window is what holds the flood back;
// well below it, the supply of output is) and the share of the time it spent painting.
//   term_throughput [--mib=N] [--seed=N] [--corpus=NAME] [--window-only]
// --window-only leaves out the engine and the pseudo-terminal alone, so that a profile of the
// run holds the window's flood and little else.

#include "term_bench.hpp"

#include <korvan/vt/terminal.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>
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

// Reads the shell's output 64 KiB at a time, discarding it, until `needle` has gone by; false
// when the output ends first.
bool read_until(pty::PtyReader& reader, std::string_view needle) {
    std::vector<char> buffer(64 * 1024);
    // The last bytes of the previous read, so a needle split between two reads is still seen.
    std::string tail;
    while (true) {
        auto count = reader.read(buffer);
        if (!count || *count == 0) {
            return false;
        }
        const std::string_view got(buffer.data(), *count);
        tail.append(got.substr(0, std::min(got.size(), needle.size())));
        if (tail.find(needle) != std::string::npos || got.find(needle) != std::string_view::npos) {
            return true;
        }
        tail.assign(got.substr(got.size() - std::min(got.size(), needle.size() - 1)));
    }
}

// The pseudo-terminal's ceiling for `cat path` of `size` bytes, in MiB/s: the shell is started
// as the pane's, and the time runs from the command to the title sequence printed after `cat`,
// as the window's does. Zero when the shell does not start or its output ends early.
double pty_ceiling_mib_per_second(const std::string& path, std::size_t size, std::uint16_t cols,
                                  std::uint16_t rows, const std::string& marker) {
    const std::string program = app::shell_spec_from_env().program;
    auto session = app::open_pty_session(app::shell_spec_from_env(),
                                         app::powershell_extra_args(program), cols, rows);
    if (!session) {
        return 0;
    }
    if (!read_until(session->reader, "PS ")) {
        return 0;
    }
    double seconds = 0;
    bool seen = false;
    const auto start = bench::Clock::now();
    std::thread reader([&] {
        seen = read_until(session->reader, fmt::format("\033]2;{}\007", marker));
        seconds = bench::ms(bench::Clock::now() - start) / 1000;
    });
    session->host->write(fmt::format("cat {}; printf '\\033]2;{}\\007'\r", path, marker));
    reader.join();
    session->host->write("exit\r");
    return seen ? static_cast<double>(size) / (1024.0 * 1024.0) / seconds : 0;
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
    std::string only;
    bool references = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--mib=", 6) == 0) {
            mib = std::strtoul(argv[i] + 6, nullptr, 10);
        } else if (std::strncmp(argv[i], "--seed=", 7) == 0) {
            seed = static_cast<std::uint32_t>(std::strtoul(argv[i] + 7, nullptr, 10));
        } else if (std::strncmp(argv[i], "--corpus=", 9) == 0) {
            only = argv[i] + 9;
        } else if (std::strcmp(argv[i], "--window-only") == 0) {
            references = false;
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
    std::printf("MiB/s of the engine alone, of the pseudo-terminal alone (pty) and of the window;\n"
                "the window's share of the engine and of the lower of engine and pty\n");
    std::printf("%-14s %8s %8s %8s %7s %9s %12s %9s %8s %9s\n", "corpus", "engine", "pty", "window",
                "/engine", "/min(e,p)", "worst lag ms", "frames/s", "UI busy", "painting");
    int run = 0;
    for (const std::string& kind : bench::corpus_kinds()) {
        if (!only.empty() && kind != only) {
            continue;
        }
        const std::string bytes = bench::corpus(kind, mib * 1024 * 1024, seed);
        const std::string path = std::string(folder) + "/" + kind;
        std::ofstream(path, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        double engine = 0;
        double ceiling = 0;
        if (references) {
            engine = engine_mib_per_second(bytes, grid.cols, grid.rows);
            // The ceiling moves with how the scheduler places reader, writer and the kernel's
            // worker from one run to the next; the better of two runs is the nearer to it.
            for (int attempt = 0; attempt < 2; ++attempt) {
                ceiling =
                    std::max(ceiling, pty_ceiling_mib_per_second(
                                          path, bytes.size(), grid.cols, grid.rows,
                                          fmt::format("korvan-bench-pty-{}-{}", run, attempt)));
            }
        }

        const std::string marker = fmt::format("korvan-bench-done-{}", ++run);
        const std::uint64_t frames_before = panes.window->frame_count();
        const auto painted_before = panes.window->paint_time();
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
        const double painting = (panes.window->paint_time() - painted_before).count() / seconds;
        const double window = static_cast<double>(bytes.size()) / (1024.0 * 1024.0) / seconds;
        const double fps =
            static_cast<double>(panes.window->frame_count() - frames_before) / seconds;
        const char* timed_out = done ? "" : "  (timed out)";
        if (references) {
            const double bound = ceiling > 0 ? std::min(engine, ceiling) : engine;
            std::printf(
                "%-14s %8.1f %8.1f %8.1f %6.0f%% %8.0f%% %12.1f %9.1f %7.0f%% %8.0f%%%s%s\n",
                kind.c_str(), engine, ceiling, window, 100 * window / engine, 100 * window / bound,
                probe.worst_ms(), fps, 100 * busy, 100 * painting, timed_out,
                ceiling > 0 ? "" : "  (pty ceiling not measured)");
        } else {
            std::printf("%-14s %8s %8s %8.1f %7s %9s %12.1f %9.1f %7.0f%% %8.0f%%%s\n",
                        kind.c_str(), "-", "-", window, "-", "-", probe.worst_ms(), fps, 100 * busy,
                        100 * painting, timed_out);
        }
        std::fflush(stdout);
        ::unlink(path.c_str());
        panes.write(0, "clear\r");
        bench::run_until([] { return false; }, 300ms);
    }
    ::rmdir(folder);
    return 0;
}
