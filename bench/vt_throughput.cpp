// Throughput of the engine against libvterm over fixed corpora, fed in 64 KiB chunks as the
// pty reader hands them over, both terminals 120x40 with the same 10 MiB scrollback budget. Prints
// MiB/s for both and the ratio, then the cell size and the resident memory after 100,000 lines of
// history.

#include "reference_terminal.hpp"

#include <korvan/vt/terminal.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace {

using korvan::vt::Terminal;
using korvan::vt::testing::ReferenceTerminal;

constexpr int kCols = 120;
constexpr int kRows = 40;
constexpr std::uint64_t kScrollback = 10 * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kCorpusBytes = 8 * 1024 * 1024;

// A small deterministic generator, so every run measures the same bytes.
struct Lcg {
    std::uint32_t state = 12345;
    // The product wraps modulo 2^32. The low bits of such a generator repeat quickly (bit 0 simply
    // alternates), so they are shifted out before callers apply `%`. From the seed 12345 the first
    // step gives state 87628868 and returns 342300.
    std::uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

// Lines of 20 to 119 printable characters, always short of `kCols`, so none wraps and each costs
// one line feed. The first draw, 342300, gives length 20 + 0 = 20. Size is tested only between
// lines, so the corpus ends on a whole line slightly past `kCorpusBytes`.
std::string ascii_lines() {
    std::string out;
    Lcg rng;
    while (out.size() < kCorpusBytes) {
        const std::size_t length = 20 + rng.next() % 100;
        for (std::size_t i = 0; i < length; ++i) {
            out.push_back(static_cast<char>(0x20 + rng.next() % 95));
        }
        out += "\r\n";
    }
    return out;
}

// Puts a colour change before every letter, chosen by a coin toss between the indexed and the
// direct RGB form. Rows stop at 100 letters, below the 120 columns, and reset the attributes
// before the line break.
std::string sgr_per_cell() {
    std::string out;
    Lcg rng;
    std::size_t column = 0;
    while (out.size() < kCorpusBytes) {
        if (rng.next() % 2 == 0) {
            out += fmt::format("\x1b[38;5;{}m", rng.next() % 256);
        } else {
            out += fmt::format("\x1b[38;2;{};{};{}m", rng.next() % 256, rng.next() % 256,
                               rng.next() % 256);
        }
        out.push_back(static_cast<char>('a' + rng.next() % 26));
        if (++column == 100) {
            out += "\x1b[0m\r\n";
            column = 0;
        }
    }
    return out;
}

std::string unicode_text() {
    // CJK (wide), accented Latin (precomposed and combining) and emoji.
    const char* const words[] = {"\xe4\xbd\xa0\xe5\xa5\xbd",
                                 "\xe4\xb8\x96\xe7\x95\x8c",
                                 "caf\xc3\xa9",
                                 "cafe\xcc\x81",
                                 "\xc3\xa0\xc3\xa7\xc3\xb1",
                                 "\xf0\x9f\x98\x80",
                                 "\xf0\x9f\x9a\x80",
                                 "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"};
    std::string out;
    Lcg rng;
    std::size_t words_on_line = 0;
    while (out.size() < kCorpusBytes) {
        out += words[rng.next() % std::size(words)];
        out.push_back(' ');
        // The widest word takes 6 columns, so twelve words with their spaces need at most 12 * 7 =
        // 84 columns and never wrap.
        if (++words_on_line == 12) {
            out += "\r\n";
            words_on_line = 0;
        }
    }
    return out;
}

std::string region_scrolling() {
    // Sets the scroll region to rows 5 to 35 and parks the cursor on its bottom row. Every later
    // line feed therefore scrolls those 31 rows and not the whole screen. Lines of 20 to 109
    // letters keep wrapping out of the measurement.
    std::string out = "\x1b[5;35r\x1b[35;1H";
    Lcg rng;
    while (out.size() < kCorpusBytes) {
        const std::size_t length = 20 + rng.next() % 90;
        for (std::size_t i = 0; i < length; ++i) {
            out.push_back(static_cast<char>('a' + rng.next() % 26));
        }
        out += "\r\n";
    }
    return out;
}

std::string long_osc_strings() {
    std::string out;
    Lcg rng;
    while (out.size() < kCorpusBytes) {
        std::string title(1000 + rng.next() % 3000, 'x');
        for (char& c : title) {
            c = static_cast<char>('a' + rng.next() % 26);
        }
        // The title (1000 to 3999 bytes) ends with BEL, while the hyperlink below ends with ESC
        // and a backslash, so both OSC terminators are exercised. Only the word "link" reaches the
        // screen.
        out += "\x1b]2;" + title + "\x07";
        out += "\x1b]8;;https://example.invalid/" + title.substr(0, 200) +
               "\x1b\\link\x1b]8;;\x1b\\\r\n";
    }
    return out;
}

const std::map<std::string, std::string>& corpora() {
    // Built once, on the first call, which `main` makes while registering; generation thus stays
    // outside the timed loops. The returned reference is valid until the program exits.
    static const std::map<std::string, std::string> all = {
        {"ascii", ascii_lines()},         {"sgr", sgr_per_cell()},
        {"unicode", unicode_text()},      {"region_scroll", region_scrolling()},
        {"long_osc", long_osc_strings()},
    };
    return all;
}

template <class Feed>
void feed_chunks(const std::string& corpus, Feed&& feed) {
    // `substr` clamps the last piece to what is left. Boundaries fall at fixed offsets, so a chunk
    // may end inside an escape sequence or a UTF-8 character, and the terminal has to carry its
    // parser state into the next write.
    for (std::size_t at = 0; at < corpus.size(); at += kChunk) {
        feed(std::string_view(corpus).substr(at, kChunk));
    }
}

void BM_korvan(benchmark::State& state, const std::string& name) {
    const std::string& corpus = corpora().at(name);
    for (auto _ : state) {
        // A new terminal per iteration keeps history from one pass out of the next; its creation
        // and destruction are part of the measured time.
        auto terminal = Terminal::create(kCols, kRows, kScrollback, {});
        feed_chunks(corpus, [&](std::string_view chunk) { terminal->write(chunk); });
        // Using a result of the parsed state keeps the optimiser from discarding the work.
        benchmark::DoNotOptimize(terminal->cursor_position());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
}

void BM_libvterm(benchmark::State& state, const std::string& name) {
    const std::string& corpus = corpora().at(name);
    for (auto _ : state) {
        ReferenceTerminal terminal(kCols, kRows, kScrollback);
        feed_chunks(corpus, [&](std::string_view chunk) { terminal.write(chunk); });
        benchmark::DoNotOptimize(terminal.history_rows());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
}

// Keeps every run's bytes per second to print the side-by-side table at the end.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // The library derives this counter from `SetBytesProcessed`; a run without it leaves
            // no entry in `rates`.
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) {
                rates[run.benchmark_name()] = it->second.value / (1024.0 * 1024.0);
            }
        }
    }
    std::map<std::string, double> rates;
};

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0;
    std::size_t resident = 0;
    statm >> total >> resident;
    // The second field of statm counts pages, not bytes: 2560 pages of 4096 bytes are 10 MiB. If
    // the file can't be read, the result is 0.
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void report_memory() {
    std::string lines;
    for (int i = 0; i < 100'000; ++i) {
        // The unsigned product wraps and varies the line endings: 1 gives 9e3779b1, 2 gives
        // 3c6ef362. A line has at most 59 characters, so it fills exactly one 80-column row.
        lines += fmt::format("{:06} the quick brown fox jumps over the lazy dog {:x}\r\n", i,
                             i * 2654435761u);
    }
    // Taken once `lines` is complete, so the text itself doesn't count towards the growth.
    const std::size_t before = resident_bytes();
    {
        // A budget large enough to keep all 100,000 lines.
        auto terminal = Terminal::create(80, 24, std::uint64_t{1} << 32, {});
        feed_chunks(lines, [&](std::string_view chunk) { terminal->write(chunk); });
        // Must be read while `terminal` is alive, since leaving the block frees its history.
        const std::size_t after = resident_bytes();
        const auto bar = terminal->scrollbar();
        std::printf("memory: %zu bytes per cell; 100,000 lines of history (80 columns, %llu rows "
                    "kept): resident %.1f MiB (+%.1f MiB)\n",
                    sizeof(korvan::vt::Cell),
                    static_cast<unsigned long long>(bar->total - bar->len),
                    static_cast<double>(after) / (1024.0 * 1024.0),
                    static_cast<double>(after - before) / (1024.0 * 1024.0));
    }
    // The same lines under the benchmark's budget; the large terminal is already destroyed here.
    auto bounded = Terminal::create(80, 24, kScrollback, {});
    feed_chunks(lines, [&](std::string_view chunk) { bounded->write(chunk); });
    const auto bar = bounded->scrollbar();
    std::printf("memory: with the default 10 MiB budget %llu of those lines stay in history\n",
                static_cast<unsigned long long>(bar->total - bar->len));
}

} // namespace

int main(int argc, char** argv) {
    for (const auto& [name, corpus] : corpora()) {
        benchmark::RegisterBenchmark(("korvan/" + name).c_str(), BM_korvan, name)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("libvterm/" + name).c_str(), BM_libvterm, name)
            ->Unit(benchmark::kMillisecond);
    }
    // Parses the benchmark flags, such as a filter, so it has to precede the run.
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-14s %12s %12s %8s\n", "corpus", "korvan MiB/s", "libvterm", "ratio");
    for (const auto& [name, corpus] : corpora()) {
        // `operator[]` yields 0 for a benchmark that was filtered out; the ratio then prints as
        // 0.00 instead of dividing by zero.
        const double ours = reporter.rates["korvan/" + name];
        const double theirs = reporter.rates["libvterm/" + name];
        std::printf("%-14s %12.1f %12.1f %7.2fx\n", name.c_str(), ours, theirs,
                    theirs > 0 ? ours / theirs : 0.0);
    }
    // The corpora, about 40 MiB together, are still loaded, so they are included in the absolute
    // resident figure but not in the increase.
    report_memory();
    benchmark::Shutdown();
    return 0;
}
