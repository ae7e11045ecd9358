// Frame costs of the UI layer: layout plus paint of a tree of 2,000 elements into a 1200 x 760
// image, and shaping 50 rows of 200 terminal cells (one line per run of equal style, as the
// terminal element does) with and without the shaped-line cache. Prints the ratio at the end.

#include "font_files.hpp"

#include <korvan/ui/div.hpp>
#include <korvan/ui/window.hpp>

#include <QByteArray>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace korvan::ui;

namespace {

App& app() {
    static App* instance = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        auto* created = new App();
        const auto fonts = testing::mono_font_files();
        (void)created->text_system().add_fonts(fonts);
        return created;
    }();
    return *instance;
}

Font mono() {
    return Font{"JetBrains Mono", {}, font_weight::normal, FontStyle::Normal};
}

constexpr int rows_in_tree = 100;
constexpr int cells_per_row = 19; // with its row: 100 x 20 = 2,000 elements

struct Grid {
    AnyElement render(Window&, Context<Grid>&) {
        std::vector<AnyElement> rows;
        for (int r = 0; r < rows_in_tree; ++r) {
            std::vector<AnyElement> cells;
            for (int c = 0; c < cells_per_row; ++c) {
                if (c % 2 == 0) {
                    cells.push_back(div().w(px(40)).h(px(6)).flex_none().rounded(2).bg(
                        rgba(0x60a5fa, 0.1f + 0.04f * static_cast<float>(c % 5))));
                } else {
                    cells.push_back(
                        div().min_w(px(0)).flex_1().overflow_hidden().text_ellipsis().child(
                            "cell " + std::to_string(r) + ":" + std::to_string(c)));
                }
            }
            rows.push_back(div()
                               .flex()
                               .items_center()
                               .gap(px(2))
                               .padding_x(px(4))
                               .h(px(7))
                               .border_b(1)
                               .border_color(rgb(0x211a37))
                               .children(std::move(cells)));
        }
        return div()
            .size_full()
            .flex()
            .flex_col()
            .bg(rgb(0x0b0716))
            .font(mono())
            .text_size(6)
            .text_color(rgb(0xcdc7e0))
            .children(std::move(rows));
    }
};

Window& grid_window() {
    static Window* window = [] {
        WindowOptions options;
        options.size = {1200, 760};
        options.show = false;
        return &Window::open(app(), options, [](Window&, App& a) {
            return AnyView(a.new_entity<Grid>([](Context<Grid>&) { return Grid{}; }));
        });
    }();
    return *window;
}

void BM_LayoutAndPaint2000Elements(benchmark::State& state) {
    Window& window = grid_window();
    QImage image;
    window.render_to_image(image);
    for (auto _ : state) {
        window.render_to_image(image);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["elements"] = rows_in_tree * (cells_per_row + 1) + 1;
}
BENCHMARK(BM_LayoutAndPaint2000Elements)->Unit(benchmark::kMillisecond);

constexpr int terminal_rows = 50;
constexpr int terminal_columns = 200;

// Rows of a busy terminal: text in runs of 4 to 19 cells in a few colours and weights.
struct TerminalRows {
    std::vector<std::vector<std::pair<std::string, TextRun>>> rows;

    TerminalRows() {
        static const std::uint32_t colours[] = {0xcdc7e0, 0x60a5fa, 0xe8c468, 0xe88a8a, 0x93c5fd};
        for (int r = 0; r < terminal_rows; ++r) {
            std::vector<std::pair<std::string, TextRun>> runs;
            int column = 0;
            int k = r;
            while (column < terminal_columns) {
                const int length = std::min(terminal_columns - column, 4 + (k * 7) % 16);
                std::string text;
                for (int i = 0; i < length; ++i) {
                    text.push_back(static_cast<char>('!' + (r * 31 + column + i) % 90));
                }
                TextRun run;
                run.len = text.size();
                run.font = mono();
                run.font.weight = k % 4 == 0 ? font_weight::bold : font_weight::normal;
                run.color = rgb(colours[k % 5]);
                if (k % 6 == 0) {
                    run.underline = UnderlineStyle{run.color, 1, false};
                }
                runs.emplace_back(std::move(text), run);
                column += length;
                ++k;
            }
            rows.push_back(std::move(runs));
        }
    }
};

const TerminalRows& terminal_rows_data() {
    static const TerminalRows data;
    return data;
}

void BM_Shape50RowsOf200CellsUncached(benchmark::State& state) {
    TextSystem& text = app().text_system();
    const auto& data = terminal_rows_data();
    for (auto _ : state) {
        for (const auto& row : data.rows) {
            for (const auto& [content, run] : row) {
                ShapedLine line = text.shape_line_uncached(content, 14, {&run, 1});
                benchmark::DoNotOptimize(line);
            }
        }
    }
}
BENCHMARK(BM_Shape50RowsOf200CellsUncached)->Unit(benchmark::kMillisecond);

void BM_Shape50RowsOf200CellsCached(benchmark::State& state) {
    TextSystem& text = app().text_system();
    const auto& data = terminal_rows_data();
    for (auto _ : state) {
        for (const auto& row : data.rows) {
            for (const auto& [content, run] : row) {
                ShapedLine line = text.shape_line(content, 14, {&run, 1});
                benchmark::DoNotOptimize(line);
            }
        }
        text.finish_frame();
    }
}
BENCHMARK(BM_Shape50RowsOf200CellsCached)->Unit(benchmark::kMillisecond);

// Keeps the mean time of every run to print the cache's effect after the table.
class Reporter final : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> nanoseconds;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // The adjusted time is in the run's unit; the multiplier is that unit per second.
            nanoseconds[run.benchmark_name()] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto uncached = reporter.nanoseconds.find("BM_Shape50RowsOf200CellsUncached");
    const auto cached = reporter.nanoseconds.find("BM_Shape50RowsOf200CellsCached");
    if (uncached != reporter.nanoseconds.end() && cached != reporter.nanoseconds.end() &&
        cached->second > 0) {
        std::printf(
            "shaping 50 x 200 cells: %.3f ms uncached, %.3f ms cached, cache speed-up %.1fx\n",
            uncached->second / 1e6, cached->second / 1e6, uncached->second / cached->second);
    }
    benchmark::Shutdown();
    return 0;
}
