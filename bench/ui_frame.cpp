// Frame costs of the UI layer and of the terminal element: layout plus paint of a tree of 2,000
// elements into a 1200 x 760 image; shaping 50 rows of 200 terminal cells per run of equal style
// through a text layout (with and without the shaped-line cache) and through the grid's glyph
// cache, per run and as one line a row; and whole frames of a 200 x 50 terminal view (prepare,
// shape, paint, raster into an image) with every row new (in runs of a colour, and with a colour
// for every cell), with one row new, scrolled by one line, and with nothing new; and the frame of
// a key's echo in the program's main window (sidebar, title bar, tab strip and two panes side by
// side, one cell new in one of them). Prints a summary at the end.

#include "term_bench.hpp"

#include <korvan/app/ui/assets.hpp>
#include <korvan/app/ui/root_app.hpp>
#include <korvan/app/ui/root_view.hpp>
#include <korvan/model/scripted_core.hpp>
#include <korvan/ui/div.hpp>
#include <korvan/ui/window.hpp>

#include <QByteArray>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

using namespace korvan::ui;

namespace {

App& app() {
    return korvan::bench::bench_app();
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

// The same rows as grid runs: each character one cluster in its own cell.
struct GridRow {
    std::vector<std::tuple<std::string, TextRun, std::vector<GridCluster>>> runs;
};

const std::vector<GridRow>& grid_rows_data() {
    static const std::vector<GridRow> rows = [] {
        std::vector<GridRow> out;
        for (const auto& row : terminal_rows_data().rows) {
            GridRow grid;
            for (const auto& [content, run] : row) {
                std::vector<GridCluster> clusters;
                for (std::uint32_t i = 0; i < content.size(); ++i) {
                    clusters.push_back(GridCluster{i, 1, i, 1});
                }
                grid.runs.emplace_back(content, run, std::move(clusters));
            }
            out.push_back(std::move(grid));
        }
        return out;
    }();
    return rows;
}

void BM_Shape50NewRowsOf200CellsFromTheGlyphCache(benchmark::State& state) {
    TextSystem& text = app().text_system();
    const float cell = *text.advance(mono(), 14, U'M');
    for (auto _ : state) {
        for (const GridRow& row : grid_rows_data()) {
            for (const auto& [content, run, clusters] : row.runs) {
                ShapedLine line = text.shape_grid(content, clusters, cell, 14, run);
                benchmark::DoNotOptimize(line);
            }
        }
    }
}
BENCHMARK(BM_Shape50NewRowsOf200CellsFromTheGlyphCache)->Unit(benchmark::kMillisecond);

// The same rows as the terminal element shapes them: each row one grid line with a style per run.
struct GridLine {
    std::string text;
    std::vector<GridCluster> clusters;
    std::vector<TextRun> styles;
};

const std::vector<GridLine>& grid_lines_data() {
    static const std::vector<GridLine> lines = [] {
        std::vector<GridLine> out;
        for (const GridRow& row : grid_rows_data()) {
            GridLine line;
            std::uint32_t column = 0;
            for (const auto& [content, run, clusters] : row.runs) {
                const auto offset = static_cast<std::uint32_t>(line.text.size());
                for (const GridCluster& cluster : clusters) {
                    line.clusters.push_back(GridCluster{cluster.start + offset, cluster.len,
                                                        cluster.column + column, cluster.columns});
                }
                column += static_cast<std::uint32_t>(clusters.size());
                line.text += content;
                line.styles.push_back(run);
            }
            out.push_back(std::move(line));
        }
        return out;
    }();
    return lines;
}

void BM_Shape50NewRowsOf200CellsAsOneGridLineEach(benchmark::State& state) {
    TextSystem& text = app().text_system();
    const float cell = *text.advance(mono(), 14, U'M');
    for (auto _ : state) {
        for (const GridLine& row : grid_lines_data()) {
            ShapedLine line =
                text.shape_grid(std::string(row.text), std::vector<GridCluster>(row.clusters), cell,
                                14, std::span<const TextRun>(row.styles));
            benchmark::DoNotOptimize(line);
        }
    }
}
BENCHMARK(BM_Shape50NewRowsOf200CellsAsOneGridLineEach)->Unit(benchmark::kMillisecond);

// A shown window holding one terminal view of exactly 200 x 50 cells over an idle shell; the
// frames are drawn into an image, the screen written straight into the view's terminal.
struct TermFrame {
    korvan::bench::PaneWindow panes;
    QImage image;
    std::uint64_t generation = 0;

    TermFrame() {
        const Font font{"JetBrains Mono", {}, font_weight::normal, FontStyle::Normal};
        const float cell = *app().text_system().advance(font, 14, U'M');
        const float line = korvan::app::terminal_line_height(1);
        panes = korvan::bench::open_shells(1, {static_cast<float>(terminal_columns) * cell + 0.5f,
                                               static_cast<float>(terminal_rows) * line + 0.5f});
        panes.window->render_to_image(image);
    }

    // A screen of rows never drawn before: coloured, bold and underlined runs of printable text.
    void write_new_screen() {
        ++generation;
        std::string bytes = "\x1b[H";
        for (int r = 0; r < terminal_rows; ++r) {
            int column = 0;
            int k = r + static_cast<int>(generation);
            while (column < terminal_columns) {
                const int length = std::min(terminal_columns - column, 4 + (k * 7) % 16);
                bytes += fmt::format("\x1b[{};3{}m", k % 4 == 0 ? 1 : 22, 1 + k % 6);
                for (int i = 0; i < length; ++i) {
                    bytes.push_back(static_cast<char>(
                        '!' + (r * 31 + column + i + static_cast<int>(generation) * 7) % 90));
                }
                column += length;
                ++k;
            }
            bytes += "\x1b[0m";
            if (r + 1 < terminal_rows) {
                bytes += "\r\n";
            }
        }
        write(bytes);
    }
    // A screen where every cell has a colour of its own, as a flood of coloured output leaves it.
    void write_new_screen_every_cell_its_own_colour() {
        ++generation;
        std::string bytes = "\x1b[H";
        std::uint32_t state = static_cast<std::uint32_t>(generation) * 2654435761U;
        const auto next = [&] {
            state = state * 1664525U + 1013904223U;
            return state >> 8;
        };
        for (int r = 0; r < terminal_rows; ++r) {
            for (int c = 0; c < terminal_columns; ++c) {
                if (next() % 2 == 0) {
                    bytes += fmt::format("\x1b[38;5;{}m", next() % 256);
                } else {
                    bytes += fmt::format("\x1b[38;2;{};{};{}m", next() % 256, next() % 256,
                                         next() % 256);
                }
                bytes.push_back(static_cast<char>('a' + next() % 26));
            }
            bytes += "\x1b[0m";
            if (r + 1 < terminal_rows) {
                bytes += "\r\n";
            }
        }
        write(bytes);
    }
    void write(std::string_view bytes) {
        panes.update_view(0, [&](korvan::app::TermView& v, Context<korvan::app::TermView>&) {
            v.feed_output(false, bytes);
        });
    }
    std::size_t rows_shaped() const { return panes.view(0).row_cache->shaped_last_frame; }
};

TermFrame& term_frame() {
    static TermFrame* frame = new TermFrame();
    return *frame;
}

// Full frames, each after `write` (untimed) has given every row new text.
void time_all_rows_new(benchmark::State& state, void (TermFrame::*write)()) {
    TermFrame& frame = term_frame();
    for (auto _ : state) {
        state.PauseTiming();
        (frame.*write)();
        state.ResumeTiming();
        frame.panes.window->render_to_image(frame.image);
    }
    state.counters["rows_shaped"] = static_cast<double>(frame.rows_shaped());
}

void BM_TermFrame200x50AllRowsNew(benchmark::State& state) {
    time_all_rows_new(state, &TermFrame::write_new_screen);
}
BENCHMARK(BM_TermFrame200x50AllRowsNew)->Unit(benchmark::kMillisecond);

void BM_TermFrame200x50AllRowsNewEveryCellItsOwnColour(benchmark::State& state) {
    time_all_rows_new(state, &TermFrame::write_new_screen_every_cell_its_own_colour);
}
BENCHMARK(BM_TermFrame200x50AllRowsNewEveryCellItsOwnColour)->Unit(benchmark::kMillisecond);

void BM_TermFrame200x50OneRowNew(benchmark::State& state) {
    TermFrame& frame = term_frame();
    frame.write_new_screen();
    frame.panes.window->render_to_image(frame.image);
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        frame.write(fmt::format("\x1b[25;{}H{}", 1 + i % terminal_columns,
                                static_cast<char>('a' + i % 26)));
        ++i;
        state.ResumeTiming();
        frame.panes.window->render_to_image(frame.image);
    }
    state.counters["rows_shaped"] = static_cast<double>(frame.rows_shaped());
}
BENCHMARK(BM_TermFrame200x50OneRowNew)->Unit(benchmark::kMillisecond);

// The frame of a stream of output: every row moves up one line and one new row comes in.
void BM_TermFrame200x50ScrolledOneLine(benchmark::State& state) {
    TermFrame& frame = term_frame();
    frame.write_new_screen();
    frame.panes.window->render_to_image(frame.image);
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string line = fmt::format("\x1b[{}H\r\n\x1b[3{}m", terminal_rows, 1 + i % 6);
        for (int c = 0; c < terminal_columns - 1; ++c) {
            line.push_back(static_cast<char>('!' + (i * 7 + c) % 90));
        }
        ++i;
        frame.write(line);
        state.ResumeTiming();
        frame.panes.window->render_to_image(frame.image);
    }
    state.counters["rows_shaped"] = static_cast<double>(frame.rows_shaped());
    // Rows of pixels moved instead of drawn by the last frame.
    const auto moved = frame.panes.window->last_scrolled();
    state.counters["moved_px"] = moved ? static_cast<double>(moved->size.height) : 0;
}
BENCHMARK(BM_TermFrame200x50ScrolledOneLine)->Unit(benchmark::kMillisecond);

void BM_TermFrame200x50NothingNew(benchmark::State& state) {
    TermFrame& frame = term_frame();
    frame.write_new_screen();
    frame.panes.window->render_to_image(frame.image);
    for (auto _ : state) {
        frame.panes.window->render_to_image(frame.image);
    }
    state.counters["rows_shaped"] = static_cast<double>(frame.rows_shaped());
}
BENCHMARK(BM_TermFrame200x50NothingNew)->Unit(benchmark::kMillisecond);

// The program's main window at its start size over the self-test shell, split into two panes,
// signed out; frames drawn into an image, the echo written straight into the left pane's terminal.
struct MainWindowFrame {
    korvan::app::MainWindow main;
    QImage image;

    static korvan::app::MainWindow open() {
        App& a = app();
        const auto fonts = korvan::app::embedded_fonts();
        korvan::app::register_fonts(a, fonts);
        auto core = std::make_shared<korvan::model::ScriptedCore>();
        core->reply("version.check", korvan::model::Json{{"status", "ok"}});
        core->reply("machines.list",
                    std::unexpected(korvan::model::CoreErr("not_logged_in", "not signed in")));
        a.set_global(korvan::app::Services{core, korvan::model::Language::En});
        a.set_global(korvan::app::PaneHostOptions{
            korvan::app::powershell_extra_args(korvan::app::shell_spec_from_env().program)});
        return korvan::app::open_main_window(a);
    }

    MainWindowFrame() : main(open()) {
        // Split right (Alt+Shift+=), then back to the left pane (Alt+Left), each key meeting
        // the listeners of a frame drawn before it.
        for (const auto& [modifiers, key] :
             {std::pair{Modifiers{false, true, true, false}, "="},
              std::pair{Modifiers{false, true, false, false}, "left"}}) {
            main.window.render_to_image(image);
            main.window.dispatch_key(KeyDownEvent{Keystroke{modifiers, key, {}}});
        }
        const auto& view = main.root.read(app());
        const auto pane = view.term_views.find(view.focused_pane());
        if (view.term_views.size() != 2 || pane == view.term_views.end()) {
            std::fprintf(stderr, "the main window did not split\n");
            std::exit(1);
        }
        left_view = pane->second.view;
        korvan::bench::run_until(
            [&] {
                main.window.render_to_image(image);
                return left_view.read(app()).row_texts.size() > 2 &&
                       left_view.read(app()).row_texts[0].find("PS ") != std::string::npos;
            },
            std::chrono::seconds(10));
        korvan::bench::run_until([] { return false; }, std::chrono::milliseconds(300));
        main.window.render_to_image(image);
        write("\r\n");
    }
    void write(std::string_view bytes) {
        left_view.update(app(), [&](korvan::app::TermView& v, Context<korvan::app::TermView>&) {
            v.feed_output(false, bytes);
        });
    }

    Entity<korvan::app::TermView> left_view;
};

MainWindowFrame& main_window_frame() {
    static MainWindowFrame* frame = new MainWindowFrame();
    return *frame;
}

// One timed frame, apart from the frames of the set-up: a profile counts it alone with
// `valgrind --tool=callgrind --toggle-collect='*draw_main_window_frame*'`.
[[gnu::noinline]] void draw_main_window_frame(MainWindowFrame& frame) {
    frame.main.window.render_to_image(frame.image);
}

void BM_MainWindowFrameOfAKeysEcho(benchmark::State& state) {
    MainWindowFrame& frame = main_window_frame();
    TextSystem& text = app().text_system();
    const std::uint64_t layouts = text.text_layouts_made();
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A line's worth of echo, then back to its start.
        frame.write(i % 60 == 59 ? std::string("\r")
                                 : std::string(1, static_cast<char>('a' + i % 26)));
        ++i;
        state.ResumeTiming();
        draw_main_window_frame(frame);
    }
    state.counters["text_layouts"] =
        static_cast<double>(text.text_layouts_made() - layouts) / static_cast<double>(i);
}
BENCHMARK(BM_MainWindowFrameOfAKeysEcho)->Unit(benchmark::kMillisecond);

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
    const auto figure = [&](const char* name) {
        const auto found = reporter.nanoseconds.find(name);
        return found == reporter.nanoseconds.end() ? -1.0 : found->second / 1e6;
    };
    std::printf("\n%-52s %9s %9s\n", "frame path (ms)", "measured", "goal");
    std::printf("%-52s %9.3f %9s\n", "50 new rows of 200 cells, text layout per run",
                figure("BM_Shape50RowsOf200CellsUncached"), "");
    std::printf("%-52s %9.3f %9s\n", "50 rows of 200 cells, shaped-line cache hit",
                figure("BM_Shape50RowsOf200CellsCached"), "");
    std::printf("%-52s %9.3f %9s\n", "50 new rows of 200 cells, grid glyph cache",
                figure("BM_Shape50NewRowsOf200CellsFromTheGlyphCache"), "2");
    std::printf("%-52s %9.3f %9s\n", "50 new rows of 200 cells, one grid line a row",
                figure("BM_Shape50NewRowsOf200CellsAsOneGridLineEach"), "2");
    std::printf("%-52s %9.3f %9s\n", "200x50 frame, all rows new (prepare..raster)",
                figure("BM_TermFrame200x50AllRowsNew"), "4");
    std::printf("%-52s %9.3f %9s\n", "200x50 frame, all rows new, a colour every cell",
                figure("BM_TermFrame200x50AllRowsNewEveryCellItsOwnColour"), "");
    std::printf("%-52s %9.3f %9s\n", "200x50 frame, one row new",
                figure("BM_TermFrame200x50OneRowNew"), "");
    std::printf("%-52s %9.3f %9s\n", "200x50 frame, scrolled one line (rows shaped: 1)",
                figure("BM_TermFrame200x50ScrolledOneLine"), "");
    std::printf("%-52s %9.3f %9s\n", "200x50 frame, nothing new (rows shaped: 0)",
                figure("BM_TermFrame200x50NothingNew"), "");
    std::printf("%-52s %9.3f %9s\n", "main window, two panes, the frame of a key's echo",
                figure("BM_MainWindowFrameOfAKeysEcho"), "");
    benchmark::Shutdown();
    return 0;
}
