/*
 * Starts a real shell behind a pseudo terminal and checks it end to end. Checks that need no shell
 * output come first: background, fonts and key encoding. Then the shell has to show a prompt,
 * after which commands are typed and their results looked for in the grid, before and after a
 * resize. A failed check ends the run with an error, except for the Unicode text and the width
 * seen by the shell, which only print a warning. The shell lives in one local object, so leaving
 * the run drops it.
 */
#include "shell_io.hpp"
#include "stages.hpp"

#include <korvan/app/cwd.hpp>
#include <korvan/app/local_pty.hpp>
#include <korvan/app/ui/assets.hpp>
#include <korvan/os/environment.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace korvan::app::smoke {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t shell_cols = 100;
constexpr std::uint16_t shell_rows = 30;

// The predicate keeps a view, not a copy, so the needle has to outlive it; the callers here pass
// string literals. A match has to lie within a single row.
RowPredicate contains(std::string_view needle) {
    return [needle](std::string_view row) { return row.find(needle) != std::string_view::npos; };
}

std::string since(Clock::time_point start) {
    return format_elapsed(Clock::now() - start);
}

// Looks for the folder before the first pump, because the sequence may already have come in with
// the prompt. Otherwise it pumps for up to 5 s. A URL that arrives but does not parse is an error
// of its own, told apart from one that never came.
std::expected<std::string, SmokeError>
check_osc7_cwd(ShellOutput& output, vt::TerminalCore& terminal, std::ostream& err) {
    const auto deadline = Clock::now() + exit_wait_limit;
    std::optional<std::string> url = terminal.terminal().pwd();
    while (!url) {
        if (Clock::now() > deadline) {
            auto rows = terminal.screen_lines();
            if (!rows) {
                return std::unexpected(from_terminal_error(rows.error()));
            }
            dump_grid(*rows, err);
            return std::unexpected(SmokeError{
                "no working directory (OSC 7) from PowerShell: the prompt hook did not run or "
                "ConPTY did not pass its OSC 7 through",
                {}});
        }
        pump_smoke_terminal(output, terminal);
        url = terminal.terminal().pwd();
    }
    std::optional<std::string> path = cwd_from_osc7(*url);
    if (!path) {
        return std::unexpected(SmokeError{
            fmt::format("OSC 7 URL from the PowerShell hook does not parse: {}", *url), {}});
    }
    return std::move(*path);
}

// One key and the bytes it has to encode to. The arrow key names no bytes because its sequence
// depends on the terminal's cursor key mode.
struct KeyCheck {
    std::string_view keystroke;
    std::optional<std::string_view> bytes; // none: any encoding will do
    std::string_view failure;
};

constexpr std::array<KeyCheck, 4> key_checks{{
    {"enter", "\r", "enter != CR"},
    {"ctrl+c", "\x03", "ctrl+c"},
    {"backspace", "\x7f", "bs"},
    {"up", std::nullopt, "up arrow not encodable"},
}};

// The shell of the stages: the terminal object over the shared host and the output channel.
// Dropping it drops the terminal's and the test's shares of the host, which ends the shell.
struct ShellUnderTest {
    // Held beside the terminal's own share so that the end of the run can ask whether the shell
    // has exited.
    std::shared_ptr<LocalPtyHost> host;
    vt::TerminalCore terminal;
    ShellOutput output;
};

std::expected<ShellUnderTest, SmokeError> start_shell(const ShellSpec& spec) {
    auto session =
        open_pty_session(spec, powershell_extra_args(spec.program), shell_cols, shell_rows);
    if (!session) {
        return std::unexpected(from_terminal_error(session.error()));
    }
    // The emulator gets the same 100 by 30 as the pseudo terminal; with different sizes the shell
    // would wrap lines at another column than the grid.
    auto terminal = vt::TerminalCore::create(session->host, shell_cols, shell_rows, true);
    if (!terminal) {
        return std::unexpected(from_terminal_error(terminal.error()));
    }
    // The sending end leaves with the reader and the receiving end stays with the test, so output
    // queues up until a pump collects it.
    auto [sender, receiver] = make_output_channel();
    spawn_pty_reader(std::move(session->reader), std::move(sender));
    return ShellUnderTest{std::move(session->host), std::move(*terminal),
                          ShellOutput{std::move(receiver)}};
}

} // namespace

// Picks the commands to type for a shell. The echo and width commands compute part of their
// result, so the typed line shown in the grid cannot pass for the answer: it holds `6*7`, and
// `korvan-ok-42` appears only once the shell has evaluated it. The returned reference stays valid,
// as both tables are static.
const ShellDialect& shell_dialect(std::string_view program) {
    static constexpr ShellDialect powershell{
        .echo = "Write-Output ('korvan-ok-' + (6*7))",
        .unicode = "Write-Output 'tiếng Việt'",
        .width = "Write-Output ('cols-' + $Host.UI.RawUI.WindowSize.Width)",
    };
    // The width comes from the terminal itself: $COLUMNS follows a resize only at the next
    // prompt.
    static constexpr ShellDialect posix{
        .echo = "echo korvan-ok-$((6*7))",
        .unicode = "echo 'tiếng Việt'",
        .width = "echo cols-$(stty size | cut -d' ' -f2)",
    };
    std::string lower(program);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    const bool is_powershell = lower.find("powershell") != std::string::npos ||
                               program.find("pwsh") != std::string_view::npos;
    return is_powershell ? powershell : posix;
}

// Looks at the first four bytes of each font only. An empty list passes, so the caller checks the
// count first.
bool check_font_header(std::span<const std::span<const std::byte>> fonts) {
    for (const std::span<const std::byte> font : fonts) {
        if (font.size() < 4) {
            return false;
        }
        const std::string_view tag(reinterpret_cast<const char*>(font.data()), 4);
        // The length is given because the tag begins with a zero byte: built from the bare
        // literal, the view would stop there and be empty. The other two tags are plain text.
        if (tag != std::string_view("\x00\x01\x00\x00", 4) && tag != "true" && tag != "OTTO") {
            return false;
        }
    }
    return true;
}

SmokeResult run_shell_stages(SmokeOutput output, Clock::time_point clock_start) {
    const ShellSpec spec = shell_spec_from_env();
    const ShellDialect& dialect = shell_dialect(spec.program);
    auto started = start_shell(spec);
    if (!started) {
        return std::unexpected(started.error());
    }
    // `started` owns the shell until this function returns, so the early returns below drop it as
    // well.
    ShellUnderTest& shell = *started;
    vt::TerminalCore& terminal = shell.terminal;

    // Taken before the first pump, so nothing the shell prints can have changed the colours yet.
    auto snapshot = terminal.snapshot();
    if (!snapshot) {
        return std::unexpected(from_terminal_error(snapshot.error()));
    }
    if (!(snapshot->background == vt::kTerminalBackground)) {
        return std::unexpected(SmokeError{"default background is not TERM_BG", {}});
    }
    const auto fonts = embedded_fonts();
    if (fonts.size() != 5) {
        return std::unexpected(SmokeError{"expected 5 embedded fonts", {}});
    }
    if (!check_font_header(fonts)) {
        return std::unexpected(SmokeError{"an embedded font lacks a TrueType/OpenType header", {}});
    }
    output.out << "smoke: palette and fonts ok\n" << std::flush;

    for (const KeyCheck& check : key_checks) {
        const std::optional<std::string> bytes = terminal.encode_key(check.keystroke);
        // A key without any encoding fails in each case; the bytes are compared only where the
        // table names them.
        if (!bytes || (check.bytes && *bytes != *check.bytes)) {
            return std::unexpected(SmokeError{std::string(check.failure), {}});
        }
    }
    output.out << "smoke: key encoding ok\n" << std::flush;

    // Comes before any typing, and its pumping is also what first brings the shell's output into
    // the emulator.
    if (auto rows = wait_for_grid_text(shell.output, terminal, "the PowerShell prompt",
                                       is_prompt_row, output.err);
        !rows) {
        return std::unexpected(rows.error());
    }
    output.out << fmt::format("smoke: prompt after {}\n", since(clock_start)) << std::flush;

    // A KORVAN_SHELL of any value, even empty, may not report its folder.
    if (!os::env_var("KORVAN_SHELL")) {
        auto cwd = check_osc7_cwd(shell.output, terminal, output.err);
        if (!cwd) {
            return std::unexpected(cwd.error());
        }
        output.out << fmt::format("smoke: OSC 7 working directory {}\n", *cwd) << std::flush;
    }

    // The text carries no line end, so Enter follows as a key of its own and takes the terminal's
    // key path too.
    write_text(terminal, dialect.echo);
    if (!terminal.send_key("enter")) {
        return std::unexpected(SmokeError{"enter not sent", {}});
    }
    if (auto rows = wait_for_grid_text(shell.output, terminal, "korvan-ok-42",
                                       contains("korvan-ok-42"), output.err);
        !rows) {
        return std::unexpected(rows.error());
    }
    output.out << fmt::format("smoke: echo ok (korvan-ok-42 in grid) after {}\n",
                              since(clock_start))
               << std::flush;

    write_text(terminal, dialect.unicode);
    terminal.send_key("enter");
    // Any error here, a time-out included, becomes a warning and the run goes on, at the cost of
    // up to 45 s of waiting.
    if (auto rows = wait_for_grid_text(shell.output, terminal, "Vietnamese text",
                                       contains("tiếng Việt"), output.err)) {
        output.out << "smoke: unicode ok (tiếng Việt echoed by the shell)\n" << std::flush;
    } else {
        output.out << fmt::format("smoke: WARN unicode round-trip: {}\n", rows.error().alternate())
                   << std::flush;
    }

    if (auto resized = terminal.resize(120, 40, 8, 16); !resized) {
        return std::unexpected(from_terminal_error(resized.error()));
    }
    // Proves only the emulator's side of the resize. The width command below asks the shell: it
    // prints `cols-120` if the new size reached it, and would print `cols-100` with the starting
    // width.
    if (!(terminal.grid_size() == vt::GridSize{120, 40})) {
        return std::unexpected(SmokeError{"VT grid did not resize", {}});
    }
    write_text(terminal, dialect.width);
    // The result can be ignored: without Enter the command does not run, `cols-120` never shows,
    // and the wait ends in the warning.
    terminal.send_key("enter");
    if (auto rows = wait_for_grid_text(shell.output, terminal, "cols-120", contains("cols-120"),
                                       output.err)) {
        output.out << "smoke: resize ok (shell reports 120 columns)\n" << std::flush;
    } else {
        output.out << fmt::format("smoke: WARN resize not seen by shell: {}\n",
                                  rows.error().alternate())
                   << std::flush;
    }

    auto rows = terminal.screen_lines();
    if (!rows) {
        return std::unexpected(from_terminal_error(rows.error()));
    }
    // Reached on success as well, so the log shows the final screen even when nothing failed.
    dump_grid(*rows, output.err);

    write_text(terminal, "exit");
    terminal.send_key("enter");
    // A shell that outlives this wait is not a failure: dropping the host below ends it.
    const auto deadline = Clock::now() + exit_wait_limit;
    // Output is no longer pumped here; the loop only asks the host every 100 ms, for up to 5 s,
    // whether the shell has gone.
    while (!shell.host->is_closed() && Clock::now() < deadline) {
        std::this_thread::sleep_for(poll_interval);
    }
    return {};
}

} // namespace korvan::app::smoke
