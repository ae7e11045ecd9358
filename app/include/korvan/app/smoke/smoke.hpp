#pragma once

// The self-test modes of the executable: `--smoke-ui-assets`, `--smoke-panes` and `--smoke`.
// Each runs without a window against real shells and the real in-process core, prints what it
// verified and answers success or the first failure. Every stage works in a folder of its own
// under the system temporary folder and never reaches the user's state folder or the network.

#include <korvan/model/ui_text.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::app::smoke {

// The one error of every self-test routine and stage: a message and the chain of causes under
// it, outermost first, each shown by its own text.
struct SmokeError {
    std::string message;
    std::vector<std::string> causes;

    // `context` over a lower error: the lower message and its causes become the causes.
    static SmokeError over(std::string context, SmokeError lower);
    // The message followed, for every cause in turn, by ": " and the cause.
    std::string alternate() const;
};

using SmokeResult = std::expected<void, SmokeError>;

// Where a routine writes: stage lines, WARN lines and the PASS line to `out`; grid dumps to `err`.
struct SmokeOutput {
    std::ostream& out;
    std::ostream& err;
};

// An elapsed time in the largest of s, ms, µs and ns in which it is at least 1, with every
// significant digit of the fraction and no trailing zeros: "4.2501337s", "5s", "850ms"; "0ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// The UI assets test over any icon table and text table, so a broken asset can be shown failing.
using IconLookup = std::function<std::optional<std::string_view>(std::string_view path)>;
using TextLookup = std::function<std::string_view(model::Language, model::TextKey)>;

// Whether an icon document is UTF-8 and, after byte-order marks, white space, an XML declaration
// and comments, starts with "<svg" and has "viewBox" somewhere after that.
bool is_svg_with_view_box(std::string_view bytes);
// Every icon of the program's set, then the checked texts in Vietnamese, then in English; the
// first failure ends the check. Prints the two success lines.
SmokeResult check_ui_assets(const IconLookup& icons, const TextLookup& texts, SmokeOutput output);
// The number of texts the UI assets test checks in each language.
std::size_t checked_text_count();

// Whether every font begins with a TrueType (00 01 00 00, "true") or OpenType ("OTTO") tag.
bool check_font_header(std::span<const std::span<const std::byte>> fonts);

// Whether a grid row shows a prompt: non-empty after trailing white space is removed and ending
// with ">", or containing "PS " anywhere.
bool is_prompt_row(std::string_view row);

// The command texts the shell stages type, in the syntax of the shell under test.
struct ShellDialect {
    std::string_view echo;    // prints "korvan-ok-42" computed by the shell
    std::string_view unicode; // prints "tiếng Việt"
    std::string_view width;   // prints "cols-" and the width the shell sees
};
// PowerShell's for a program naming powershell or pwsh, a POSIX shell's for any other.
const ShellDialect& shell_dialect(std::string_view program);

// How long a wait of the remote stages lasts before it fails.
inline constexpr std::chrono::milliseconds remote_wait_limit = std::chrono::seconds(10);

// What the fake peers of a remote stage get wrong, so that a test sees the run fail there.
struct RemoteFaults {
    bool mint_fails = false;  // the fake core refuses every "tickets.mint"
    bool mac_refuses = false; // every fake Mac refuses every attach
};
struct SmokeFaults {
    RemoteFaults remote_session;
    RemoteFaults remote_tabs;
    // How long each wait of the remote stages lasts; a test shortens it.
    std::chrono::milliseconds remote_wait = remote_wait_limit;
};

// The routines the command line runs.
SmokeResult run_ui_assets_smoke(SmokeOutput output);
SmokeResult run_panes_smoke(SmokeOutput output);
SmokeResult run_smoke(SmokeOutput output);
// The same run with faults put into the remote stages' fakes.
SmokeResult run_smoke(SmokeOutput output, const SmokeFaults& faults);

} // namespace korvan::app::smoke
