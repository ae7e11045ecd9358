/*
 * Lets a test follow a shell by its grid: chunks come from the channel, go into the emulator, and
 * are read back as rows of text. The emulator gets output only while a caller pumps, so a wait has
 * to alternate between looking and pumping.
 */
#include "shell_io.hpp"

#include <korvan/base/utf8.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <thread>

namespace korvan::app::smoke {

SmokeError from_terminal_error(const vt::TerminalError& error) {
    SmokeError smoke{error.message, {}};
    if (!error.cause.empty()) {
        smoke.causes.push_back(error.cause);
    }
    return smoke;
}

// Trailing blanks go first, so `PS C:\> ` ends in `>` and counts. A row with `PS ` anywhere counts
// too, even when its `>` has wrapped to the next row.
bool is_prompt_row(std::string_view row) {
    const std::string_view trimmed = base::trim_end_white_space(row);
    return (!trimmed.empty() && trimmed.back() == '>') || row.find("PS ") != std::string_view::npos;
}

void pump_smoke_terminal(ShellOutput& output, vt::TerminalCore& terminal) {
    // With the channel closed there is nothing to block on; the sleep keeps the loops around this
    // call from spinning.
    if (output.closed) {
        std::this_thread::sleep_for(poll_interval);
        return;
    }
    std::optional<std::string> chunk = output.receiver.receive(poll_interval);
    if (!chunk) {
        // No chunk means either a time-out or a closed channel, and only the second is remembered.
        if (output.receiver.is_closed()) {
            output.closed = true;
        }
        return;
    }
    terminal.terminal().write(*chunk);
    // Draining the queue puts a burst on the grid in one pump, so the caller need not rescan the
    // rows for each chunk.
    const std::string waiting = output.receiver.take_all();
    if (!waiting.empty()) {
        terminal.terminal().write(waiting);
    }
}

void dump_grid(const std::vector<std::string>& rows, std::ostream& err) {
    err << "---- grid ----\n";
    for (const std::string& row : rows) {
        if (!row.empty()) {
            err << row << '\n';
        }
    }
    err << "--------------\n" << std::flush;
}

std::expected<std::vector<std::string>, SmokeError>
wait_for_grid_text(ShellOutput& output, vt::TerminalCore& terminal, std::string_view label,
                   const RowPredicate& matches, std::ostream& err) {
    const auto deadline = std::chrono::steady_clock::now() + output_wait_limit;
    while (true) {
        auto rows = terminal.screen_lines();
        if (!rows) {
            return std::unexpected(from_terminal_error(rows.error()));
        }
        for (const std::string& row : *rows) {
            if (matches(row)) {
                return std::move(*rows);
            }
        }
        // Tested after the rows, so what the last pump brought in is still judged before giving
        // up.
        if (std::chrono::steady_clock::now() > deadline) {
            dump_grid(*rows, err);
            return std::unexpected(SmokeError{fmt::format("timed out waiting for {}", label), {}});
        }
        pump_smoke_terminal(output, terminal);
    }
}

void write_text(vt::TerminalCore& terminal, std::string_view text) {
    terminal.terminal().scroll_to_bottom();
    terminal.host()->write(text);
}

} // namespace korvan::app::smoke
