#pragma once

// What the shell stages and the panes test share: the error of a terminal, moving a shell's
// output into its terminal without a view, and reading the grid back.

#include <korvan/app/output_channel.hpp>
#include <korvan/app/smoke/smoke.hpp>
#include <korvan/vt/terminal_core.hpp>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::app::smoke {

inline constexpr std::chrono::milliseconds poll_interval{100};
inline constexpr std::chrono::seconds output_wait_limit{45};
inline constexpr std::chrono::seconds exit_wait_limit{5};

SmokeError from_terminal_error(const vt::TerminalError& error);

// The test's end of one shell's output.
struct ShellOutput {
    OutputReceiver receiver;
    bool closed = false; // the channel was found disconnected; never goes back
};

// Moves pending output into the emulator, blocking at most 100 ms.
void pump_smoke_terminal(ShellOutput& output, vt::TerminalCore& terminal);

using RowPredicate = std::function<bool(std::string_view row)>;

// Waits up to 45 s for a row that matches, pumping the output in between; the grid is judged
// before the first pump. On time-out the grid goes to `err` before the error is returned.
std::expected<std::vector<std::string>, SmokeError>
wait_for_grid_text(ShellOutput& output, vt::TerminalCore& terminal, std::string_view label,
                   const RowPredicate& matches, std::ostream& err);

// The non-empty rows between two rulers.
void dump_grid(const std::vector<std::string>& rows, std::ostream& err);

// Types a text as it is (no line end), at the bottom of the scroll-back.
void write_text(vt::TerminalCore& terminal, std::string_view text);

} // namespace korvan::app::smoke
